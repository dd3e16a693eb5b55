#!/bin/sh
# Runs a test program of the Windows build under Wine: ctest's emulator for those programs
# (tests/CMakeLists.txt), called as wine_run.sh WINE PROGRAM ARGS... Wine now and then fails to
# create a process at all (seen about once in 600 starts). Such a program never ran: it did not
# make the file that DZTEST_STARTED names, which every test program makes first thing
# (test_started_win.cpp). Only such a start is made again, up to three times; a program that
# ran is never run again, whatever its result.
wine=$1
shift
mark=$(mktemp "${TMPDIR:-/tmp}/dztest-started.XXXXXX") || exit 1
rm -f "$mark"
tries=0
while :; do
    tries=$((tries + 1))
    DZTEST_STARTED="Z:$mark" "$wine" "$@"
    rc=$?
    if [ -e "$mark" ] || [ "$tries" -ge 3 ]; then
        rm -f "$mark"
        exit "$rc"
    fi
    echo "wine_run.sh: $1 did not start (status $rc); starting it again" >&2
done
