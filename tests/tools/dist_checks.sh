#!/bin/sh
# dist_checks.sh - the unit file and the manual page as the outside tools see them.
#   dist_checks.sh unit <cmake> <build dir>   systemd-analyze verify on an installed unit
#   dist_checks.sh exposure <unit template> <most>  systemd-analyze security rates the unit (its
#                                             paths filled in as the package does) at most <most>
#   dist_checks.sh man <manual page> [<text>] man -l renders the page without a warning
#                                             and with <text> (its NAME line) in it
# Exit 77 (skipped) when the tool is not installed.
set -u
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

case $check in
unit)
    command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed"; exit 77; }
    "$2" --install "$3" --prefix "$tmp/home" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
    unit="$tmp/home/lib/systemd/system/korvend.service"
    # Documentation=man:korvend(8) is checked too, against the installed page.
    MANPATH="$tmp/home/share/man" systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1
    rc=$?
    cat "$tmp/verify.log"
    if [ $rc -ne 0 ] || grep -q korvend "$tmp/verify.log"; then
        echo "systemd-analyze verify found fault with $unit"
        exit 1
    fi
    ;;
exposure)
    command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not installed"; exit 77; }
    systemd-analyze security --help 2>/dev/null | grep -q -- --offline || { echo "systemd-analyze has no --offline"; exit 77; }
    name=$(basename "$2" .in)
    sed -e 's|@KORVEN_CONFDIR@|/etc/korvend|g; s|@KORVEN_PREFIX@|/usr|g; s|@KORVEN_VARDIR@|/var/lib/korvend|g' \
        "$2" >"$tmp/$name"
    # --threshold counts tenths: 25 is an exposure of 2.5.
    most=$(echo "$3" | awk '{ printf "%d", $1 * 10 }')
    systemd-analyze security --offline=yes --threshold="$most" "$tmp/$name" >"$tmp/security.log" 2>&1
    rc=$?
    tail -1 "$tmp/security.log"
    if [ $rc -ne 0 ]; then
        cat "$tmp/security.log"
        echo "systemd-analyze security rates $name above $3"
        exit 1
    fi
    ;;
man)
    command -v man >/dev/null 2>&1 || { echo "man not installed"; exit 77; }
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$2" >"$tmp/page" 2>"$tmp/warnings"
    rc=$?
    cat "$tmp/warnings"
    if [ $rc -ne 0 ] || [ -s "$tmp/warnings" ] || ! grep -q "${3:-korvend - serve queue directories}" "$tmp/page"; then
        echo "man -l $2 did not render cleanly"
        exit 1
    fi
    ;;
*)
    echo "unknown check $check"
    exit 2
    ;;
esac
exit 0
