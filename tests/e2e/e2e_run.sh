#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end check of a Windows build under Wine: the DLL's exports, the server program, the
# client program of this directory and dazozeva-ctl together. Records must land in their
# files (in text mode, with CR LF line ends), a level stored while a client runs must reach it,
# a file grown past the rotation threshold must move to its backup, and the server must stop
# after writing everything both on the stop datagram (dazozeva-ctl stop) and on Ctrl-C (Wine
# turns SIGINT into the console's Ctrl-C event). Every wait is bounded.
#
# Usage: e2e_run.sh BIN_DIR HEADER   (BIN_DIR: the build's bin/ with the DLL and the programs)
# Runs on the loopback of the network namespace it is started in; .ci/windows gives it a
# private one. Needs wine and the cross binutils. Prints one line per check and a summary;
# exits 1 when a check failed.
set -uo pipefail
bin=$(cd "$1" && pwd)
header=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/dazozeva-e2e.XXXXXX")
export WINEDEBUG=${WINEDEBUG:--all}
export CONF_DIR="Z:$work/conf"
mkdir -p "$work/conf" "$work/logs"
passed=0 failed=0 skipped=0
server_pid=

cleanup() {
    if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
        kill -KILL "$server_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }
skip() { echo "SKIP $1: $2"; skipped=$((skipped + 1)); }
check() { # check NAME WHY-IF-FAILED COMMAND...
    local name=$1 why=$2
    shift 2
    if "$@"; then pass "$name"; else fail "$name" "$why"; fi
}

ctl() { wine "$bin/dazozeva-ctl.exe" "$@"; }
client() { wine "$bin/dazozeva-e2e-client.exe" "$@"; }
entries() { # the number of entry header lines in the given files
    cat "$@" 2>/dev/null | grep -c '^[0-9-][0-9]* *\[[A-Za-z]*\] *: (' || true
}
# Waits up to $1 tenths of a second for the command to succeed.
wait_for() {
    local tenths=$1
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
server_up() { grep -q 'listening on 127.0.0.1:1977' "$work/server.err"; }
server_gone() { ! kill -0 "$server_pid" 2>/dev/null; }

start_server() {
    : >"$work/server.err"
    wine "$bin/dazozeva-server.exe" --log-dir "Z:$work/logs" >"$work/server.out" \
        2>"$work/server.err" &
    server_pid=$!
    wait_for 300 server_up
}
# Waits up to 30 s for the server to end; sets rc to its exit status, or empty.
server_end() {
    rc=
    wait_for 300 server_gone || return 0
    wait "$server_pid"
    rc=$?
}

# ---- The DLL exports exactly the header's functions ----
want=$(grep '^DAZOZEVA_API' "$header" | sed 's/(.*//; s/.*[ *]//' | sort | tr '\n' ' ')
have=$(x86_64-w64-mingw32-objdump -p "$bin/dazozeva.dll" |
       sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[/ {print $3}' |
       sort | tr '\n' ' ')
check dll-exports-the-header "exports [$have], the header declares [$want]" \
    test -n "$want" -a "$want" = "$have"

# ---- Run 1: records, a level reloaded, rotation, the stop datagram ----
ctl set e2e run >/dev/null && ctl set rot run >/dev/null && ctl set ctrlc run >/dev/null &&
    ctl set reload warn >/dev/null
check ctl-stores-levels "log.cfg lacks the levels set" grep -q 'reload' "$work/conf/log.cfg"
if start_server; then
    pass server-starts
    client e2e emit 10 50
    check client-records-sent "the client could not send" test $? -eq 0

    # The client's first look at log.cfg finds warn; the change to debug reaches it while it
    # runs (the library looks again at most once a second, after the file changed).
    client reload reload 20 >"$work/reload.out" &
    reload_pid=$!
    wait_for 200 grep -q '^level' "$work/reload.out"
    check level-before-change "the client saw '$(cat "$work/reload.out")'" \
        grep -q '^level 3' "$work/reload.out"
    sleep 1.1 # a new modification time, whatever the file system's resolution
    ctl set reload debug >/dev/null
    reload_rc=1
    if wait_for 250 bash -c "! kill -0 $reload_pid 2>/dev/null"; then
        wait "$reload_pid"
        reload_rc=$?
    else
        kill -KILL "$reload_pid" 2>/dev/null
    fi
    check level-reloaded-while-running "the running client never saw the new level" \
        test "$reload_rc" -eq 0

    # 140 entries of some 4 KB pass the rotation threshold of 524288 characters once.
    client rot emit 140 4000
    check rotation-records-sent "the client could not send" test $? -eq 0

    # status names the server's process (from the system's UDP table: no /proc here).
    st=$(ctl status 2>&1)
    st_rc=$?
    check status-names-server "status $st_rc: $st" \
        sh -c '[ "$1" = 0 ] && echo "$2" | grep -q "is held by process [0-9]* (dazozeva-server.exe)"' \
        sh "$st_rc" "$st"

    ctl stop >/dev/null
    server_end
    check stop-datagram-ends-server "exit status '${rc:-still running}'" test "${rc:-x}" = 0
    check records-in-file "e2e.log holds $(entries "$work/logs/e2e.log") entries, not 10" \
        test "$(entries "$work/logs/e2e.log")" -eq 10
    check text-mode-crlf "e2e.log has no CR LF line ends" grep -q $'\r$' "$work/logs/e2e.log"
    check reloaded-level-record "reload.log lacks the record sent after the change" \
        grep -q 'debug after the change' "$work/logs/reload.log"
    check rotation-moves-to-backup "no rot.log.bak" test -s "$work/logs/rot.log.bak"
    n=$(entries "$work/logs/rot.log" "$work/logs/rot.log.bak")
    check rotation-keeps-every-entry "rot.log and its backup hold $n entries, not 140" \
        test "$n" -eq 140
else
    fail server-starts "no start-up line: $(cat "$work/server.err")"
fi

# ---- Run 2: Ctrl-C stops the server after writing what it received ----
if start_server; then
    client ctrlc emit 5 20
    check ctrl-c-records-sent "the client could not send" test $? -eq 0
    sleep 0.5 # the records are on their way; the stop must not overtake what was received
    # The launcher execs the Windows process, so this is the process Wine gives the Ctrl-C.
    kill -INT "$server_pid"
    server_end
    check ctrl-c-ends-server "exit status '${rc:-still running}'" test "${rc:-x}" = 0
    n=$(entries "$work/logs/ctrlc.log")
    check ctrl-c-writes-everything "ctrlc.log holds $n entries, not 5" test "$n" -eq 5
else
    fail server-starts-again "no start-up line: $(cat "$work/server.err")"
fi

# The help names what stops the server here: console events, not POSIX signals.
help=$(wine "$bin/dazozeva-server.exe" --help 2>&1)
check help-names-console-stop "the server's help: $(echo "$help" | tail -n 5)" \
    sh -c 'echo "$1" | grep -q "Ctrl-Break" && ! echo "$1" | grep -q SIGTERM' sh "$help"

st=$(ctl status 2>&1)
st_rc=$?
check status-without-server "status $st_rc: $st" \
    sh -c '[ "$1" = 3 ] && echo "$2" | grep -q "^server: none"' sh "$st_rc" "$st"

echo "e2e: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
