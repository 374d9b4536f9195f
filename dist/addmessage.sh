#!/bin/sh
# addmessage.sh - reference alert script: korvend runs it for every alert a plug-in raises,
#   $PELIKON_HOME/addmessage.sh -i "<id>" -t <READY|ERROR|WARNING> -l <NONE|TMP|VAR> "<message>"
# Installed in place of the Pelikon alert service's own script, it makes alerts visible without
# that service: one line per alert in the system log (tag "pelikon", facility $LOG_OPER_FACILITY,
# local0 by default), or on standard error when PELIKON_OUTPUT=stderr, when logger is missing or
# fails, or when no syslog daemon listens (no socket at $SYSLOG_SOCKET, default /dev/log: logger
# would then drop the line and still report success).
# ERROR goes out at priority err, WARNING at warning, READY at notice. The texts are only ever
# passed as arguments, never evaluated. The flag files of the levels TMP and VAR are the alert
# service's business; this script neither reads nor writes them.
# Exit codes: 0 written, 2 bad arguments.
usage() {
    echo "usage: addmessage.sh -i <id> -t READY|ERROR|WARNING -l NONE|TMP|VAR <message>" >&2
    exit 2
}

id=
type=
level=
# The message is always the last argument and may begin with "-" (it is a plug-in's text), so
# only the arguments before it are read as options.
while [ $# -gt 1 ]; do
    [ $# -ge 3 ] || usage
    case $1 in
        -i) id=$2 ;;
        -t) type=$2 ;;
        -l) level=$2 ;;
        *) usage ;;
    esac
    shift 2
done
[ $# -eq 1 ] || usage
message=$1

case $type in
    ERROR) priority=err ;;
    WARNING) priority=warning ;;
    READY) priority=notice ;;
    *) echo "addmessage.sh: unknown type '$type'" >&2; usage ;;
esac
case $level in
    NONE|TMP|VAR) ;;
    *) echo "addmessage.sh: unknown level '$level'" >&2; usage ;;
esac
# The same facilities korvend's operator log accepts; anything else is local0, as there.
case ${LOG_OPER_FACILITY:-} in
    local[0-7]) facility=$LOG_OPER_FACILITY ;;
    *) facility=local0 ;;
esac

line="alert $type [$id] level $level: $message"
if [ "${PELIKON_OUTPUT:-syslog}" != stderr ] && [ -e "${SYSLOG_SOCKET:-/dev/log}" ] &&
    command -v logger >/dev/null 2>&1; then
    # "--" keeps a message that begins with "-" from being read as an option of logger.
    if logger -t pelikon -p "$facility.$priority" -- "$line"; then
        exit 0
    fi
fi
printf 'addmessage.sh: %s\n' "$line" >&2
exit 0
