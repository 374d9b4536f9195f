#!/bin/sh
# alertfailed.sh - korvend's failure hook as an alert: the sample korvend.rc names it in ON_FAILURE,
#   ON_FAILURE="<KORVEND_HOME>/alertfailed.sh"
# and korvend then runs it, without a shell, for every task failed for good (moved to .failed):
#   alertfailed.sh <queue name> <task file name in .failed> <detail of the last attempt>
# It raises one ERROR alert of level NONE through the alert script $PELIKON_HOME/addmessage.sh
# (this script's own directory when PELIKON_HOME is unset). The texts are only ever passed as
# arguments, never evaluated. Exit codes: those of addmessage.sh; 2 for bad arguments.
if [ $# -ne 3 ]; then
    echo "usage: alertfailed.sh <queue> <task file> <detail>" >&2
    exit 2
fi
alerts=${PELIKON_HOME:-$(dirname "$0")}
exec "$alerts/addmessage.sh" -i korvend -t ERROR -l NONE "task $2 of queue $1 failed for good${3:+ ($3)}"
