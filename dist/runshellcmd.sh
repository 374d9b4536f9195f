#!/bin/sh
# runshellcmd.sh - reference wrapper that korvend runs for every shell task:
#   runshellcmd.sh -s -r <retry> -R -f <task file>
# It runs the task file with /bin/sh and passes its exit code through, which korvend reads as:
#   0 done; 1-90 retry after that many minutes; 91-110 after (code-90) hours;
#   111-124 after (code-110) days; 125-255 failed for good.
# The retry number is exported to the task as KORVEND_RETRY.
#
# With KORVEND_TASK_OUTPUT set (etc/korvend.env), the task's standard output and error go to
# $KORVEND_TASK_OUTPUT/<task file name>.out, one file per attempt (the name carries the retry
# number), ending with a line "runshellcmd.sh: exit <code>"; korvend's own output stays its own.
# Files older than KORVEND_TASK_OUTPUT_DAYS days (default 7) are removed now and then: at the
# first task after the marker .pruned is gone, and at about one task in 64 after that.
retry=0
file=
while [ $# -gt 0 ]; do
    case "$1" in
        -r) retry=$2; shift 2 ;;
        -f) file=$2; shift 2 ;;
        -s|-R) shift ;;
        *) shift ;;
    esac
done
if [ -z "$file" ] || [ ! -r "$file" ]; then
    echo "runshellcmd.sh: cannot read task file '$file'" >&2
    exit 125
fi
KORVEND_RETRY=$retry
export KORVEND_RETRY

out=${KORVEND_TASK_OUTPUT:-}
if [ -n "$out" ]; then
    log="$out/${file##*/}.out"
    # Output files 0640 in a directory 0750, whatever korvend's umask (the task keeps it).
    if { [ -d "$out" ] || (umask 027 && mkdir -p -- "$out"); } 2>/dev/null &&
        { (umask 027 && : > "$log") && chmod 0640 -- "$log"; } 2>/dev/null; then
        /bin/sh "$file" > "$log" 2>&1
        code=$?
        echo "runshellcmd.sh: exit $code" >> "$log"
        days=${KORVEND_TASK_OUTPUT_DAYS:-7}
        case $days in ''|*[!0-9]*) days=7 ;; esac
        if [ ! -e "$out/.pruned" ] || [ $(($$ % 64)) -eq 0 ]; then
            find "$out" -maxdepth 1 -type f -name '*.out' -mmin +$((days * 1440)) -exec rm -f -- {} + 2>/dev/null
            : > "$out/.pruned" 2>/dev/null
        fi
        exit $code
    fi
    echo "runshellcmd.sh: cannot write '$log'; the task's output goes to korvend's" >&2
fi
/bin/sh "$file"
exit $?
