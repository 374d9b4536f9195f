#!/bin/sh
# package_test.sh - the Debian package's life on this machine, as an administrator lives it.
#   package_test.sh <source dir> <build dir>
# Makes the package from the build tree (./package) twice, as its version and as the next one,
# checks it with lintian (no errors, no warnings), installs it with dpkg, checks the installed unit
# with systemd-analyze (exposure at most 4.5, verify clean), starts the daemon (where systemd runs,
# as the service; elsewhere as the unit starts it: its account, group, umask, environment file,
# working directory and commands, through setpriv), upgrades to the next version and sees the
# daemon run the new program (systemd restarts the service; elsewhere the maintainer scripts say
# that the daemon runs the replaced program and how to restart it, and the test restarts it so),
# keeps the edited configuration, submits tasks as a new member of the service's group from an
# empty environment, with korvsubmit and with a producer built from parvex.pc, sees them run as
# the service's account, starts the web console korvweb as its own unit starts it (exposure at
# most 2.5) and fetches its overview, stops the daemon, removes the package (configuration and data stay),
# purges it and finds nothing left. The account stays after the purge, as Debian policy has it;
# this test then removes it, and the member, so that the machine ends as it began.
# Needs root; exit 77 (skipped) without it, without dpkg, or when korvend is installed already.
set -u
src=$1
build=$2
service=korvend
program=/usr/sbin/korvend
unit=/lib/systemd/system/korvend.service
web_unit=/lib/systemd/system/korvweb.service
max_exposure=4.5
max_web_exposure=2.5

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
command -v dpkg >/dev/null || skip "no dpkg"
if dpkg-query -W -f='${db:Status-Status}' "$service" 2>/dev/null | grep -qx installed; then
    skip "a korvend package is installed on this machine; this test installs and purges its own"
fi
with_systemd=no
[ -d /run/systemd/system ] && with_systemd=yes

tmp=$(mktemp -d)
chmod 755 "$tmp"
member=kvpkg$$
account_existed=no
getent passwd "$service" >/dev/null && account_existed=yes
daemon=
web=
failures=0

fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

cleanup() {
    if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then kill -KILL "$daemon"; fi
    if [ -n "$web" ] && kill -0 "$web" 2>/dev/null; then kill -KILL "$web"; fi
    rm -rf /run/korvweb
    if dpkg-query -W -f='${db:Status-Status}' "$service" 2>/dev/null | grep -qvx not-installed; then
        dpkg --purge "$service" >/dev/null 2>&1
    fi
    getent passwd "$member" >/dev/null && userdel "$member" 2>/dev/null
    if [ "$account_existed" = no ]; then
        getent passwd "$service" >/dev/null && userdel "$service" 2>/dev/null
        getent group "$service" >/dev/null && groupdel "$service" 2>/dev/null
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
    seconds=$1
    shift
    while ! "$@"; do
        [ "$seconds" -gt 0 ] || return 1
        sleep 1
        seconds=$((seconds - 1))
    done
}

# The value of the first "<key>=" line of the installed unit (or of the unit $2).
unit_value() {
    sed -n "s/^$1=//p" "${2:-$unit}" | head -n 1
}

# Runs a command line as the unit runs its commands: the service's account and groups, its umask,
# its environment file alone, its working directory. The process execs along, so that its
# number is the command's.
unit_runner='set -a; . "$1"; set +a; cd "$2" && umask "$3" &&
    exec setpriv --reuid="$4" --regid="$5" --init-groups /bin/sh -c "exec $6"'
as_unit() {
    exec env -i /bin/sh -c "$unit_runner" as_unit "$(unit_value EnvironmentFile)" "$(unit_value WorkingDirectory)" \
        "$(unit_value UMask)" "$(unit_value User)" "$(unit_value Group)" "$1"
}

# Runs a command line as korvweb's unit runs it: the same, from /, with the directory systemd would
# make for it (RuntimeDirectory=korvweb, mode 0750).
as_web_unit() {
    install -d -m 0750 -o "$(unit_value User "$web_unit")" -g "$(unit_value Group "$web_unit")" /run/korvweb
    exec env -i /bin/sh -c "$unit_runner" as_unit "$(unit_value EnvironmentFile "$web_unit")" / \
        "$(unit_value UMask "$web_unit")" "$(unit_value User "$web_unit")" "$(unit_value Group "$web_unit")" "$1"
}

# Runs a program as the new member with an empty environment.
as_member() {
    (cd / && setpriv --reuid="$member" --regid="$member" --init-groups env -i "$@")
}

# The processes that run the installed daemon, and what each runs ("/usr/sbin/korvend", or
# "/usr/sbin/korvend (deleted)" for a program an upgrade replaced).
daemons() {
    for exe in /proc/[0-9]*/exe; do
        case $(readlink "$exe" 2>/dev/null) in "$program" | "$program (deleted)") ;; *) continue ;; esac
        pid=${exe#/proc/}
        echo "${pid%/exe}"
    done
}
exe_of() { readlink "/proc/$1/exe" 2>/dev/null; }

# The service's daemon under systemd: its main process once the service is active (korvend says
# READY=1 once it serves its queues).
service_daemon() {
    systemctl is-active --quiet "$service" || return 1
    pid=$(systemctl show -p MainPID --value "$service")
    [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "${1:-}" ] && echo "$pid"
}

# Starts the daemon as the unit starts it, without a service manager; its output in $1.
start_as_unit() {
    pre=$(unit_value ExecStartPre)
    case $pre in -*) pre=${pre#-} ;; esac
    (as_unit "$pre") || fail "ExecStartPre failed: $pre"
    (as_unit "$(unit_value ExecStart)") >"$1" 2>&1 </dev/null &
    daemon=$!
    wait_for 30 grep -q "Korvend started" "$1" || fail "korvend did not start: $(cat "$1")"
}

# Stops the daemon started here and waits for its end (it waits for its running tasks).
stop_daemon() {
    kill -TERM "$daemon"
    wait_for 60 sh -c "! kill -0 $daemon 2>/dev/null" || fail "korvend did not stop"
    wait "$daemon" 2>/dev/null
    daemon=
}

# The path of the package among the lines of ./package.
package_of() {
    deb=$(echo "$1" | grep "/${service}_[^/]*\.deb$" | head -n 1)
    [ -f "$deb" ] || { echo "no $service package among: $1" >&2; exit 1; }
    echo "$deb"
}

echo "== ./package"
debs=$("$src/package" "$build" "$tmp/out") || { echo "./package failed"; exit 1; }
echo "$debs"
deb=$(package_of "$debs") || exit 1
dpkg -c "$deb"
version=$(dpkg-deb -f "$deb" Version)
next=$version+1
echo "== ./package as version $next"
debs=$(KORVEN_PACKAGE_VERSION=$next "$src/package" "$build" "$tmp/next") || { echo "./package as $next failed"; exit 1; }
echo "$debs"
next_deb=$(package_of "$debs") || exit 1
[ "$(dpkg-deb -f "$next_deb" Version)" = "$next" ] || fail "the package of version $next says $(dpkg-deb -f "$next_deb" Version)"

echo "== lintian"
if command -v lintian >/dev/null; then
    lintian "$deb" >"$tmp/lintian" 2>&1
    cat "$tmp/lintian"
    if grep -q '^E:' "$tmp/lintian"; then fail "lintian reports errors"; fi
    if grep -q '^W:' "$tmp/lintian"; then fail "lintian reports warnings"; fi
else
    fail "lintian is not installed (.ci/install-packages installs it)"
fi

echo "== install"
if ! dpkg -i "$deb" >"$tmp/install" 2>&1; then
    cat "$tmp/install"
    echo "dpkg -i failed"
    exit 1
fi
cat "$tmp/install"
getent passwd "$service" >/dev/null || fail "no account $service"
uid=$(id -u "$service")
[ -f /usr/lib/sysusers.d/korvend.conf ] || fail "no sysusers.d file for the account"
if [ "$with_systemd" = yes ]; then
    wait_for 30 service_daemon >/dev/null || fail "the installation did not start the service"
    # The producers' counter of the default keys goes with the daemon that made it.
    systemctl stop "$service"
    /usr/bin/korvsem remove >/dev/null 2>&1
else
    grep -q "start it with:" "$tmp/install" || fail "the installation did not say how to start korvend without systemd"
fi

# The producers' own IPC keys of this run, set as an operator sets them in the environment file.
key=$((0x31000000 + ($$ % 0x00ffffff) * 2))
sed -i "s/^SHARED_KORVEND_TASKID=.*/SHARED_KORVEND_TASKID=$key/; s/^SEMAPHORE_KORVEND_TASKID=.*/SEMAPHORE_KORVEND_TASKID=$((key + 1))/" \
    /etc/korvend/korvend.env

for path in /usr/sbin/korvend /usr/bin/korvctl /usr/bin/korvsubmit /usr/bin/korvsem /usr/lib/korvend/runshellcmd.sh \
    /usr/lib/korvend/addmessage.sh /usr/lib/korvend/alertfailed.sh /usr/lib/korvend/lib/parvex.so \
    /usr/include/korven/submitloader.h /usr/bin/korvweb "$web_unit" \
    /etc/korvend/korvend.rc /etc/korvend/korvend.env "$unit"; do
    [ -e "$path" ] || fail "$path is not installed"
done
[ -e /usr/include/pelikon.h ] && fail "a generic header at the top of /usr/include"
for entry in "/var/spool/korvend/taskqueue 3770" "/var/spool/korvend/tmp 3770" "/run/korvend 2770" \
    "/var/lib/korvend/korvend 2770" "/var/lib/korvend 750" "/var/log/korvend 750"; do
    set -- $entry
    found=$(stat -c '%a %U:%G' "$1" 2>/dev/null)
    [ "$found" = "$2 $service:$service" ] || fail "$1 is '$found', not '$2 $service:$service'"
done
man -w korvend 2>/dev/null | grep -q '^/usr/share/man/man8/korvend\.8\.gz$' || fail "man korvend does not find the page"

echo "== systemd-analyze"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze security --offline=true "$unit" >"$tmp/security" 2>&1
    exposure=$(sed -n 's/.*Overall exposure level for korvend.service: \([0-9.]*\).*/\1/p' "$tmp/security")
    echo "overall exposure: ${exposure:-none}"
    if [ -z "$exposure" ] || ! awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
        cat "$tmp/security"
        fail "exposure ${exposure:-unknown} is above $max_exposure"
    fi
    systemd-analyze verify "$unit" >"$tmp/verify" 2>&1
    rc=$?
    cat "$tmp/verify"
    if [ $rc -ne 0 ] || grep -q korvend "$tmp/verify"; then fail "systemd-analyze verify found fault with $unit"; fi
    systemd-analyze security --offline=true "$web_unit" >"$tmp/web-security" 2>&1
    exposure=$(sed -n 's/.*Overall exposure level for korvweb.service: \([0-9.]*\).*/\1/p' "$tmp/web-security")
    echo "korvweb overall exposure: ${exposure:-none}"
    if [ -z "$exposure" ] || ! awk -v e="$exposure" -v m="$max_web_exposure" 'BEGIN { exit !(e <= m) }'; then
        cat "$tmp/web-security"
        fail "korvweb's exposure ${exposure:-unknown} is above $max_web_exposure"
    fi
else
    fail "systemd-analyze is not installed"
fi

if [ "$with_systemd" = yes ]; then
    echo "== the service"
    systemctl start "$service" || fail "systemctl start $service"
    wait_for 30 service_daemon >/dev/null || fail "the service did not start: $(systemctl status "$service" 2>&1)"
    daemon=$(service_daemon)
else
    echo "== the daemon as the unit runs it"
    start_as_unit "$tmp/korvend.out"
fi
[ "$(stat -c %U "/proc/$daemon" 2>/dev/null)" = "$service" ] || fail "korvend does not run as $service"

echo "== upgrade to $next"
old=$daemon
if ! dpkg -i "$next_deb" >"$tmp/upgrade" 2>&1; then
    cat "$tmp/upgrade"
    echo "dpkg -i of version $next failed"
    exit 1
fi
cat "$tmp/upgrade"
[ "$(dpkg-query -W -f='${Version}' "$service")" = "$next" ] || fail "version $next is not installed"
grep -qx "SHARED_KORVEND_TASKID=$key" /etc/korvend/korvend.env || fail "the upgrade replaced the edited korvend.env"
if [ "$with_systemd" = yes ]; then
    # The service restarted on the new program (the old daemon first waited for its tasks).
    if wait_for 60 service_daemon "$old" >/dev/null; then
        daemon=$(service_daemon "$old")
    else
        fail "the upgrade did not restart the service (still $old)"
        daemon=$old
    fi
else
    # Nothing restarts the daemon: it runs the replaced program, and the scripts say so and how to
    # restart it; the test restarts it as they say.
    case $(exe_of "$old") in
        *" (deleted)") ;;
        *) fail "the daemon does not run the replaced program after the upgrade: $(exe_of "$old")" ;;
    esac
    grep -q "process $old still runs the programs this upgrade replaced" "$tmp/upgrade" ||
        fail "the upgrade did not say that process $old runs the replaced programs"
    grep -q "kill -TERM $old" "$tmp/upgrade" || fail "the upgrade did not say how to stop process $old"
    advice=$(sed -n '/start it again:$/{n;p;}' "$tmp/upgrade")
    [ -n "$advice" ] || fail "the upgrade did not say how to start korvend again"
    stop_daemon
    (sh -c "$advice") >"$tmp/korvend.out" 2>&1 </dev/null &
    wait_for 30 grep -q "Korvend started" "$tmp/korvend.out" || fail "korvend did not start as advised: $(cat "$tmp/korvend.out")"
    daemon=$(daemons | head -n 1)
fi
[ -n "$daemon" ] || fail "no korvend runs after the upgrade"
echo "after the upgrade: process $daemon runs $(exe_of "$daemon")"
[ "$(exe_of "$daemon")" = "$program" ] || fail "korvend runs '$(exe_of "$daemon")', not the upgrade's $program"
[ "$daemon" != "$old" ] || fail "korvend was not restarted"
[ "$(stat -c %U "/proc/$daemon" 2>/dev/null)" = "$service" ] || fail "korvend does not run as $service"
[ "$(daemons | wc -l)" = 1 ] || fail "more than one korvend runs: $(daemons | tr '\n' ' ')"

echo "== a new member of the group submits"
useradd -M -G "$service" -s /bin/sh "$member" || fail "useradd $member"
job=$(as_member /usr/bin/korvsubmit -p normal -c 'id -u; id -un') || fail "korvsubmit as $member: $job"
echo "korvsubmit: $job"
ran_as() {
    grep -l "runshellcmd.sh: exit 0" /var/log/korvend/*.out 2>/dev/null | head -n 1 | grep -q .
}
if wait_for 60 ran_as; then
    output=$(grep -l "runshellcmd.sh: exit 0" /var/log/korvend/*.out | head -n 1)
    cat "$output"
    [ "$(head -n 1 "$output")" = "$uid" ] || fail "the task ran as $(head -n 1 "$output"), not $uid ($service)"
else
    fail "the task did not run: $(cat "$tmp/korvend.out" 2>/dev/null)"
fi
# The journal's end line follows the wrapper's last output line by a moment.
history_done() {
    as_member /usr/bin/korvctl history MAIN | grep -q ' done '
}
wait_for 30 history_done || true
history=$(as_member /usr/bin/korvctl history MAIN) || fail "korvctl history as $member: $history"
echo "$history"
echo "$history" | grep -q ' done ' || fail "korvctl history shows no done task"

# A producer built with parvex.pc alone, run in the environment the installation describes.
cat >"$tmp/producer.cpp" <<'SOURCE'
#include <submitloader.h>
int main() { return createTaskFile("normal", "id -u > /dev/null", "sh", nullptr, "PC", nullptr, nullptr, 0) == 0 ? 0 : 1; }
SOURCE
if g++ -std=c++17 -o "$tmp/producer" "$tmp/producer.cpp" $(pkg-config --cflags --libs parvex); then
    env -i /bin/sh -c 'set -a; . /etc/korvend/korvend.env; set +a; cd / && exec setpriv --reuid="$1" --regid="$1" --init-groups "$2"' \
        producer "$member" "$tmp/producer" || fail "the producer built with parvex.pc did not submit"
    done_twice() { [ "$(grep -l "runshellcmd.sh: exit 0" /var/log/korvend/*.out | wc -l)" -ge 2 ]; }
    wait_for 60 done_twice || fail "the producer's task did not run"
else
    fail "no producer builds with pkg-config --cflags --libs parvex"
fi

echo "== korvweb as its unit runs it"
(as_web_unit "$(unit_value ExecStart "$web_unit")") >"$tmp/korvweb.out" 2>&1 &
web=$!
if wait_for 30 grep -q "^korvweb: token in /run/korvweb/token$" "$tmp/korvweb.out"; then
    [ "$(stat -c '%a %G' /run/korvweb/token)" = "640 $service" ] || fail "the token file is $(stat -c '%a %G' /run/korvweb/token)"
    overview=$(curl -sf http://127.0.0.1:8470/api/overview) || fail "no overview from korvweb"
    echo "$overview"
    echo "$overview" | grep -q '"name":"MAIN"' || fail "the overview shows no queue MAIN"
    echo "$overview" | grep -q '"served":true' || fail "the overview does not show MAIN served"
    page=$(curl -sf http://127.0.0.1:8470/) || fail "no overview page from korvweb"
    echo "$page" | grep -q "<title>Overview - korvweb</title>" || fail "the overview page is not korvweb's"
else
    fail "korvweb did not start: $(cat "$tmp/korvweb.out")"
fi
kill -TERM "$web"
wait_for 20 sh -c "! kill -0 $web 2>/dev/null" || fail "korvweb did not stop"
wait "$web" 2>/dev/null
web=
cat "$tmp/korvweb.out"
rm -rf /run/korvweb

echo "== stop, purge"
if [ "$with_systemd" = yes ]; then
    daemon=   # the removal stops the service
else
    stop_daemon
    cat "$tmp/korvend.out"
fi
dpkg --remove "$service" || fail "dpkg --remove"
[ -z "$(daemons)" ] || fail "korvend still runs after the removal: $(daemons | tr '\n' ' ')"
for path in /etc/korvend/korvend.env /var/lib/korvend/journal /var/spool/korvend/taskqueue; do
    [ -e "$path" ] || fail "the removal took $path, which only a purge removes"
done
[ -e /usr/sbin/korvend ] && fail "the removal left /usr/sbin/korvend"
dpkg --purge "$service" || fail "dpkg --purge"
getent passwd "$service" >/dev/null || fail "the purge removed the account, which Debian policy keeps"
member_uid=$(id -u "$member")
userdel "$member" || fail "userdel $member"

echo "== nothing left"
for path in /etc/korvend /var/lib/korvend /var/log/korvend /var/spool/korvend /run/korvend /usr/lib/korvend \
    /usr/include/korven /usr/sbin/korvend /usr/bin/korvctl /usr/bin/korvweb "$unit" "$web_unit" \
    /usr/lib/tmpfiles.d/korvend.conf /usr/lib/sysusers.d/korvend.conf /run/korvweb \
    /var/lib/systemd/deb-systemd-helper-enabled/korvend.service.dsh-also \
    /var/lib/systemd/deb-systemd-helper-masked/korvend.service; do
    [ -e "$path" ] || [ -L "$path" ] && fail "$path is left"
done
left=$(find /etc /var /run /tmp /dev/shm /srv /opt /home /root -xdev \( -user "$uid" -o -group "$service" -o -user "$member_uid" \) 2>/dev/null)
[ -z "$left" ] || fail "files of $service or $member are left: $left"
for k in $key $((key + 1)); do
    hex=$(printf '0x%08x' "$k")
    ipcs -m -s | grep -q "^$hex " && fail "an IPC object with key $k is left"
done

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "the package installs, upgrades onto its new programs, serves a member of its group, and purges cleanly"
exit 0
