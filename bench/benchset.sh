# shellcheck shell=sh
# benchset.sh - the benchmarks of bench/ and their sizes, shared by bench/run and bench/compare.
# Sourced, not run.
#   bench_sizes quick|full    sets the sizes of the quick or the documented set
#   bench_each DIR FN         calls FN NAME PROGRAM ARGS... for each benchmark built under DIR
#                             (a build directory's bench/); a benchmark not built is left out

bench_sizes() {
    if [ "$1" = quick ]; then
        shell=2000 plugin=20000 java=2000 scan=10000 backlog=20000 retry=10000 top=10000 startup="1000 10000" journal=2 pickup=5
        web="10000 2 100"
    else
        shell=2000 plugin=50000 java=20000 scan=100000 backlog=1000000 retry=100000 top=100000 journal=20 pickup=20
        web="100000 20 300"
        startup="1000 100000 1000000"
    fi
}

bench_each() {
    _b=$1
    _fn=$2
    "$_fn" shell "$_b/shell/shell_bench" "$shell"
    "$_fn" plugin "$_b/plugin/plugin_bench" "$plugin" 8
    "$_fn" java "$_b/java/java_bench" "$java" 4
    [ -x "$_b/submit/createfile_bench" ] && "$_fn" submit "$_b/submit/createfile_bench"
    "$_fn" scale "$_b/scale/scale_bench" "$scan" "$backlog" "$retry"
    # shellcheck disable=SC2086   # one argument per backlog size
    "$_fn" startup "$_b/startup/startup_bench" $startup
    [ -x "$_b/top/top_bench" ] && "$_fn" top "$_b/top/top_bench" "$top"
    [ -x "$_b/journal/journal_bench" ] && "$_fn" journal "$_b/journal/journal_bench" "$journal"
    [ -x "$_b/pickup/pickup_bench" ] && "$_fn" pickup "$_b/pickup/pickup_bench" "$pickup"
    # shellcheck disable=SC2086   # waiting files, journal megabytes, quick tasks
    [ -x "$_b/web/web_bench" ] && "$_fn" web "$_b/web/web_bench" $web
    return 0
}
