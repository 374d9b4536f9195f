#!/bin/sh
# producer_abi_check.sh - a native producer's time_t against the installed jobregistry.h.
#   producer_abi_check.sh <c++ compiler> <cmake> <build dir> <producer source>
# Installs the build into a temporary home and compiles (never runs) the producer against
# the installed header: for i386 with the default 32-bit time_t it must be refused with a message
# naming the flags, with those flags it must compile, and so must a producer for the host.
# Exit 77 (skipped) when the compiler cannot target i386 at all.
set -u
cxx=$1 cmake=$2 build=$3 source=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flags="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"

echo '#include <time.h>' > "$tmp/probe.cpp"
if ! "$cxx" -m32 -fsyntax-only "$tmp/probe.cpp" >/dev/null 2>&1; then
    echo "$cxx cannot compile for i386 (g++-multilib missing)"
    exit 77
fi

"$cmake" --install "$build" --prefix "$tmp/home" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
compile() {
    "$cxx" -std=c++17 -c "$@" -I"$tmp/home/include" "$source" -o "$tmp/producer.o" >"$tmp/compile.log" 2>&1
}

failed=0
if compile -m32; then
    echo "FAIL: a producer built with -m32 and a 32-bit time_t compiled against jobregistry.h"
    failed=1
elif ! grep -q -e "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" "$tmp/compile.log"; then
    cat "$tmp/compile.log"
    echo "FAIL: the refusal does not name the flags $flags"
    failed=1
else
    echo "refused as it should be:"
    grep -m1 -e "static assertion failed" -e "static_assert" "$tmp/compile.log"
fi
# shellcheck disable=SC2086  # $flags is a word list
if ! compile -m32 $flags; then
    cat "$tmp/compile.log"
    echo "FAIL: a producer built with -m32 $flags did not compile"
    failed=1
fi
if ! compile; then
    cat "$tmp/compile.log"
    echo "FAIL: a producer built for the host did not compile"
    failed=1
fi
exit $failed
