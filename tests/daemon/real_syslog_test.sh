#!/bin/sh
# The operator log reaches a real syslog daemon (rsyslog) under the facility that
# LOG_OPER_FACILITY names. The test starts its own rsyslogd on /dev/log when no syslog daemon
# serves it, and stops it afterwards; it skips (77) when another one is in charge.
set -u
korvend=$1
command -v rsyslogd >/dev/null || { echo "rsyslogd is not installed"; exit 77; }
if pgrep -x rsyslogd >/dev/null || pgrep -x syslog-ng >/dev/null || pgrep -x systemd-journal >/dev/null; then
    echo "another syslog daemon serves /dev/log"; exit 77
fi
[ "$(id -u)" = 0 ] || { echo "needs root to serve /dev/log"; exit 77; }

dir=$(mktemp -d /tmp/korven-syslog-XXXXXX)
daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null
    [ -f "$dir/rsyslog.pid" ] && kill "$(cat "$dir/rsyslog.pid")" 2>/dev/null
    sleep 0.2
    rm -f /dev/log
    rm -rf "$dir"
}
trap cleanup EXIT

cat > "$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir")
module(load="imuxsock" SysSock.Name="/dev/log")
local5.* $dir/local5.log
local0.* $dir/local0.log
CONF
rsyslogd -f "$dir/rsyslog.conf" -i "$dir/rsyslog.pid" || exit 1
i=0; while [ ! -S /dev/log ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done

# A queue whose .scheduled is a file: nothing moves into it, which the daemon reports.
mkdir -p "$dir/q" && : > "$dir/q/.scheduled"
echo "exit 0" > "$dir/q/0001.20240101120000.x.sh"
printf 'QUEUE_A="%s/q 1 1"\n' "$dir" > "$dir/korvend.rc"
HOME=$dir KORVEND_HOME=$dir LOG_OPER_FACILITY=local5 "$korvend" -c "$dir/korvend.rc" >"$dir/out" 2>&1 &
daemon_pid=$!

i=0
while ! grep -q "Queue subdirectory" "$dir/local5.log" 2>/dev/null && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
kill -TERM "$daemon_pid"; wait "$daemon_pid"; daemon_pid=

grep "korvend\[[0-9]*\]: Queue subdirectory $dir/q/.scheduled " "$dir/local5.log" || {
    echo "no entry under local5"; cat "$dir/local5.log" "$dir/local0.log" 2>/dev/null; exit 1; }
if grep -q korvend "$dir/local0.log" 2>/dev/null; then echo "entry also under local0"; exit 1; fi
echo "operator log entry arrived under local5"
