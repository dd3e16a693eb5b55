#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Check of the server with Debian's logrotate: contrib/logrotate/check.sh
#
# In a private network namespace of its own (loopback only), it starts dazozeva-server, sends
# a paced load (lr_load.c: MODULES x RECORDS records, "lrMM seq S") and, while the load runs,
# forces ROTATIONS rotations with `logrotate -f` in create mode, with a configuration written
# for the run's log directory whose postrotate sends SIGHUP to that server's PID. Then it
# checks, for every module, that each record sent is in exactly one of its files, whole
# (header, text, empty line), in order from the oldest file to <module>.log and numbered on
# without a gap, and that after every SIGHUP the server let go of the moved files, so nothing
# could be written into them after the reopen. Prints the counts (records sent, found, per
# file), one line per check and "N passed, N failed" last; exits 0 only when every check holds.
#
# Environment: DZ_LR_MODULES (4), DZ_LR_RECORDS (per module, 10000), DZ_LR_RATE (records/s in
# total, 5000), DZ_LR_ROTATIONS (4), DZ_LR_BUILD (a build tree with the library and
# dazozeva-server; default build/dev, built with the dev preset when missing), DZ_LR_KEEP=1
# (keep the run directory). Installs logrotate with apt-get when it is missing and the script
# runs as root.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${DZ_LR_BUILD:-$ROOT/build/dev}"
MODULES="${DZ_LR_MODULES:-4}"
RECORDS="${DZ_LR_RECORDS:-10000}"
RATE="${DZ_LR_RATE:-5000}"
ROTATIONS="${DZ_LR_ROTATIONS:-4}"

log() { printf '[logrotate %s] %s\n' "$(date +%T)" "$*" >&2; }

case "${1:-}" in
    "") ;;
    --inside) ;;
    -h|--help) sed -n '3,/^set -euo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "check.sh: unknown argument '$1'; try --help" >&2; exit 2 ;;
esac

if [ "${1:-}" != "--inside" ]; then
    PATH="$PATH:/usr/sbin"
    if ! command -v logrotate >/dev/null 2>&1; then
        if [ "$(id -u)" != 0 ]; then
            log "logrotate is missing; install the Debian package logrotate (as root)"
            echo "0 passed, 1 failed"
            exit 1
        fi
        log "installing logrotate"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq --no-install-recommends logrotate >/dev/null
    fi
    if [ ! -x "$BUILD/tools/dazozeva-server" ] || [ ! -e "$BUILD/libdazozeva.so" ]; then
        if [ -n "${DZ_LR_BUILD:-}" ]; then
            log "$BUILD holds no built library and dazozeva-server"
            exit 1
        fi
        log "building the dev preset"
        (cd "$ROOT" && cmake --preset dev >/dev/null && cmake --build --preset dev >/dev/null)
    fi
    mkdir -p "$BUILD/contrib-logrotate"
    "${CC:-cc}" -std=c99 -O2 -Wall -Wextra -Werror -I"$ROOT/include" "$HERE/lr_load.c" \
        -o "$BUILD/contrib-logrotate/lr_load" -L"$BUILD" -ldazozeva -Wl,-rpath,"$BUILD"
    # Root makes the namespace directly; anyone else gets one inside a user namespace.
    for how in "-n" "-r -n"; do
        # shellcheck disable=SC2086
        if unshare $how true 2>/dev/null; then
            # shellcheck disable=SC2086
            exec unshare $how -- bash "${BASH_SOURCE[0]}" --inside
        fi
    done
    log "no private network namespace can be made here: not running beside the machine's ports"
    echo "0 passed, 1 failed"
    exit 1
fi

# ---------------------------------------------------------------------------------------
# Inside the namespace.

ip link set lo up
PATH="$PATH:/usr/sbin"
LOAD="$BUILD/contrib-logrotate/lr_load"
SERVER="$BUILD/tools/dazozeva-server"
RUN="$(mktemp -d "${TMPDIR:-/tmp}/dz-logrotate.XXXXXX")"
LOGS="$RUN/logs"
PASSED=0
FAILED=0
SERVER_PID=
LOAD_PID=

result() { # result ok|fail TEXT...
    local how=$1
    shift
    if [ "$how" = ok ]; then PASSED=$((PASSED + 1)); echo "ok   $*"
    else FAILED=$((FAILED + 1)); echo "FAIL $*"; fi
}
stop_pid() { # stop_pid PID: SIGTERM, up to 30 s for it to end, then SIGKILL. 0 when it ended.
    local pid=$1
    [ -n "$pid" ] || return 0
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 1
    fi
    wait "$pid" 2>/dev/null || true
    return 0
}
cleanup() {
    stop_pid "$LOAD_PID" || true
    stop_pid "$SERVER_PID" || true
    if [ "${DZ_LR_KEEP:-0}" = 1 ]; then log "kept $RUN"; else rm -rf "$RUN"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds; 1 on timeout.
wait_for() {
    local n=$(($1 * 10))
    shift
    for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
    return 1
}
# Whether the server holds any moved log file (<module>.log.N) open.
holds_moved() {
    local fd
    for fd in /proc/"$SERVER_PID"/fd/*; do
        case "$(readlink "$fd" 2>/dev/null)" in "$LOGS"/*.log.[0-9]*) return 0 ;; esac
    done
    return 1
}
let_go_of_moved() { ! holds_moved; }
udp_drops() { awk '/^Udp:/ { if (++n == 2) print $6 }' /proc/net/snmp; }

log "$MODULES modules x $RECORDS records at $RATE records/s, $ROTATIONS forced rotations; run directory $RUN"
mkdir -p "$RUN/conf"
# The server's own rotation is kept out of the way: logrotate is in charge here.
"$SERVER" --log-dir "$LOGS" --rotate-size 1G >"$RUN/server.out" 2>&1 &
SERVER_PID=$!
if wait_for 10 grep -q 'listening on 127.0.0.1:1977' "$RUN/server.out"; then
    result ok "the server started (PID $SERVER_PID)"
else
    result fail "the server did not start (see $RUN/server.out)"
    DZ_LR_KEEP=1
    echo "$PASSED passed, $FAILED failed"
    exit 1
fi

# As contrib/logrotate/dazozeva, for this run's directory and server; no compression, so that
# the check reads every file.
cat >"$RUN/logrotate.conf" <<CONF
$LOGS/*.log {
    rotate $((ROTATIONS + 2))
    missingok
    create
    sharedscripts
    postrotate
        kill -HUP $SERVER_PID
    endscript
}
CONF

d0="$(udp_drops)"
CONF_DIR="$RUN/conf" "$LOAD" "$MODULES" "$RECORDS" "$RATE" >"$RUN/load.out" 2>&1 &
LOAD_PID=$!
load_secs=$(((MODULES * RECORDS + RATE - 1) / RATE))
gap=$(awk -v s="$load_secs" -v r="$ROTATIONS" 'BEGIN { printf "%.2f", s / (r + 1) }')
let_go=0
for r in $(seq "$ROTATIONS"); do
    sleep "$gap"
    logrotate -f -s "$RUN/logrotate.state" "$RUN/logrotate.conf" 2>>"$RUN/logrotate.err" ||
        log "logrotate -f failed (see $RUN/logrotate.err)"
    # The reopen is the server's answer to the SIGHUP: it goes on, and no moved file stays open.
    wait_for 10 let_go_of_moved && kill -0 "$SERVER_PID" 2>/dev/null && let_go=$((let_go + 1))
done
load_ok=1
wait "$LOAD_PID" || load_ok=0
LOAD_PID=
# The server has written everything once every module's last record is in its file.
last_written() {
    local m
    for m in $(seq 0 $((MODULES - 1))); do
        grep -q "^$(printf 'lr%02d' "$m") seq $((RECORDS - 1))\$" "$LOGS/$(printf 'lr%02d' "$m").log" ||
            return 1
    done
}
wait_for 30 last_written || true
d1="$(udp_drops)"
stopped=1
stop_pid "$SERVER_PID" || stopped=0
SERVER_PID=

if [ "$load_ok" = 1 ]; then result ok "the load sent: $(cat "$RUN/load.out")"
else result fail "the load: $(cat "$RUN/load.out")"; fi
if [ "$let_go" = "$ROTATIONS" ]; then
    result ok "after each of the $ROTATIONS rotations the server went on and let go of the moved files"
else
    result fail "the server went on and let go of the moved files after $let_go of $ROTATIONS rotations"
fi
[ "$stopped" = 1 ] && result ok "the server stopped on SIGTERM" ||
    result fail "the server had to be killed"

# Every module: its files from the oldest (<module>.log.N) to <module>.log, read as one stream
# of entries that must be whole and run from seq 0 to RECORDS - 1, entry number seq + 1.
sent=$((MODULES * RECORDS))
found=0
bad=0
per_file=""
for m in $(seq 0 $((MODULES - 1))); do
    name="$(printf 'lr%02d' "$m")"
    files=()
    for n in $(seq $((ROTATIONS + 2)) -1 1); do
        [ -e "$LOGS/$name.log.$n" ] && files+=("$LOGS/$name.log.$n")
    done
    files+=("$LOGS/$name.log")
    out="$(awk -v name="$name" -v want="$RECORDS" '
        function fail(why) { if (!failed) print "FAIL " name ": " why " (" FILENAME " line " FNR ")"; failed = 1 }
        FNR == 1 { if (state != 0) fail("an entry cut at the end of the file before"); state = 0; files[++nf] = FILENAME }
        state == 0 {
            # "%-8d%-10s: (%s) -- (%s)": 76 characters with two 24-character times.
            if (length($0) != 76 || $0 !~ /^[0-9]+ +\[Normal\]  : \([^()]*\) -- \([^()]*\)$/) {
                fail("not a header line"); next
            }
            num = $1 + 0; state = 1; next
        }
        state == 1 {
            if ($1 != name || $2 != "seq" || NF != 3) { fail("not a record of the load"); next }
            if ($3 + 0 != seq) fail("seq " $3 " where " seq " was due")
            if (num != seq + 1) fail("entry " num " for seq " seq)
            seq++; count[FILENAME]++; state = 2; next
        }
        state == 2 { if ($0 != "") fail("no empty line after an entry"); state = 0 }
        END {
            if (state == 1) fail("the last entry is cut")
            if (seq != want) fail("found " seq " of " want)
            line = ""
            for (i = 1; i <= nf; i++) { f = files[i]; sub(/.*\//, "", f); line = line " " f "=" (count[files[i]] + 0) }
            print "found " seq + 0 line
        }' "${files[@]}")" || true
    if grep -q '^FAIL' <<<"$out"; then bad=$((bad + 1)); echo "$out" | grep '^FAIL' | head -3; fi
    n="$(sed -n 's/^found \([0-9]*\).*/\1/p' <<<"$out")"
    found=$((found + ${n:-0}))
    per_file="$per_file$(sed -n 's/^found [0-9]*//p' <<<"$out")"
done
echo "     records sent $sent, found $found; per file:$per_file"
echo "     kernel drops during the run: $((d1 - d0))"
if [ "$bad" = 0 ] && [ "$found" = "$sent" ]; then
    result ok "every record in exactly one file, whole, in order, numbered on ($found of $sent)"
else
    result fail "$bad modules with records missing, repeated, cut or out of order ($found of $sent)"
    DZ_LR_KEEP=1
fi
rotated=$(find "$LOGS" -name 'lr*.log.[0-9]*' | wc -l)
if [ "$rotated" -ge $((MODULES * ROTATIONS)) ]; then
    result ok "logrotate moved $rotated files in $ROTATIONS forced rotations"
else
    result fail "logrotate moved $rotated files, $((MODULES * ROTATIONS)) expected"
fi
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
