#!/bin/sh
# runshellcmd.sh - reference wrapper that korvend runs for every shell task:
#   runshellcmd.sh -s -r <retry> -R -f <task file>
# It runs the task file with /bin/sh and passes its exit code through, which korvend reads as:
#   0 done; 1-90 retry after that many minutes; 91-110 after (code-90) hours;
#   111-124 after (code-110) days; 125-255 failed for good.
# The retry number is exported to the task as KORVEND_RETRY.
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
/bin/sh "$file"
exit $?
