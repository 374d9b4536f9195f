#!/bin/sh
# fuzz.sh - builds the libFuzzer targets with clang++ (address and undefined-behaviour sanitizers)
# and runs each for a while on a corpus seeded from tests/fuzz/corpus/<target>.
#
#   tests/fuzz/fuzz.sh [-t SECONDS | -n RUNS] [-b BUILD_DIR] [-j JOBS] [TARGET...]
#
# -t  run each target for SECONDS (default 30); -n  run each target for RUNS executions instead.
# -b  where targets, corpora and crash inputs go (default build-fuzz at the top of the tree).
# -j  parallel fuzzing processes per target (default 1).
# Targets: filename config properties jobfile javareply (default: all). Prints one line per
# target with its executions; exits non-zero when a target finds a fault (the input that shows it
# is kept as BUILD_DIR/<target>/crash-*).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
seconds=30
runs=
build="$top/build-fuzz"
jobs=1
while getopts t:n:b:j: option; do
    case $option in
        t) seconds=$OPTARG ;;
        n) runs=$OPTARG ;;
        b) build=$OPTARG ;;
        j) jobs=$OPTARG ;;
        *) sed -n '4,13p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
targets=${*:-filename config properties jobfile javareply}

cxx=${CLANGXX:-}
if [ -z "$cxx" ]; then
    for candidate in clang++-14 clang++; do
        if command -v "$candidate" >/dev/null 2>&1; then cxx=$candidate; break; fi
    done
fi
if [ -z "$cxx" ]; then echo "fuzz.sh: clang++ not found" >&2; exit 77; fi

flags="-std=c++17 -g -O1 -D_GNU_SOURCE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I$here -I$top/format -I$top/include -I$top/javaclient -I$top/alerts -I$top/common -I$top/qvutils/src"

sources() {
    case $1 in
        filename) echo "$top/format/fileparser.cpp" ;;
        config) echo "$top/format/configreader.cpp $top/format/configline.cpp $top/format/configcheck.cpp" ;;
        properties) echo "$top/qvutils/src/QVProperties.cpp $top/qvutils/src/QVException.cpp" ;;
        jobfile) echo "$top/jobs/jobregistry.cpp" ;;
        javareply) echo "$top/javaclient/javacall.cpp $top/javaclient/peercheck.cpp" ;;
        *) echo "fuzz.sh: unknown target $1" >&2; exit 2 ;;
    esac
}

status=0
for target in $targets; do
    dir="$build/$target"
    mkdir -p "$dir/corpus"
    src=$(sources "$target")
    # shellcheck disable=SC2086
    $cxx $flags -o "$dir/fuzz_$target" "$here/fuzz_$target.cpp" $src -ldl -lpthread
    if [ -d "$here/corpus/$target" ]; then cp -n "$here/corpus/$target"/* "$dir/corpus/" 2>/dev/null || true; fi
    if [ -n "$runs" ]; then limit="-runs=$runs"; else limit="-max_total_time=$seconds"; fi
    # One process fuzzes in place; more run as libFuzzer workers, each logging to fuzz-N.log.
    parallel=
    if [ "$jobs" -gt 1 ]; then parallel="-jobs=$jobs -workers=$jobs"; rm -f "$dir"/fuzz-*.log; fi
    log="$dir/last-run.log"
    set +e
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        ./"fuzz_$target" $limit $parallel -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/" corpus) >"$log" 2>&1
    rc=$?
    set -e
    if [ "$jobs" -gt 1 ]; then cat "$dir"/fuzz-*.log >>"$log" 2>/dev/null || true; fi
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | awk '{s+=$1} END {print s+0}')
    corpus=$(ls "$dir/corpus" | wc -l)
    if [ $rc -eq 0 ]; then
        echo "$target: $executions executions, corpus $corpus, no fault"
    else
        echo "$target: FAULT after $executions executions (exit $rc); input and log in $dir"
        grep -E "ERROR|fuzz:|SUMMARY|runtime error" "$log" | head -5
        status=1
    fi
done
exit $status
