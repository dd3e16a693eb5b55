#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end check of shipping the log files with rsyslog: contrib/forwarding/check.sh
#
# In a private network namespace of its own (loopback only), it starts dazozeva-server, a
# collector (collector.conf) and a shipper (shipper.conf), each an ordinary rsyslog instance
# with its own configuration, work directory and PID file; sends 16 modules x 5000 records
# through the library's client at a paced rate, across several rotations of every module's
# file; and checks that the collector holds every entry exactly once, whole (header, text, rows
# of raw bytes) and in order per module. Everything it started is stopped by its PID. Prints
# one line per check and "N passed, N failed" last; exits 0 only when every check holds.
#
#   check.sh                 one run at DZ_SHIP_RATE records/s in total (default 8000)
#   check.sh --rate-sweep    the highest paced rate at which shipping loses nothing: doubling
#                            from 4000/s to the first loss, then three bisection steps; each
#                            rate is held for DZ_SHIP_SWEEP_SECONDS (10), at least 5000
#                            records per module, since a short burst hides the limit
#
# Environment: DZ_SHIP_RATE, DZ_SHIP_MODULES (16), DZ_SHIP_RECORDS (per module, 5000),
# DZ_SHIP_BUILD (a build tree with the library and dazozeva-server; default build/dev, built
# with the dev preset when missing), DZ_SHIP_KEEP=1 (keep the run directory).
# Installs rsyslog with apt-get when it is missing and the script runs as root; the package is
# installed without starting the machine's syslog service.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${DZ_SHIP_BUILD:-$ROOT/build/dev}"
MODULES="${DZ_SHIP_MODULES:-16}"
RECORDS="${DZ_SHIP_RECORDS:-5000}"
RATE="${DZ_SHIP_RATE:-8000}"
SWEEP_SECONDS="${DZ_SHIP_SWEEP_SECONDS:-10}"
COLLECT_PORT=10514   # the collector's TCP port, on the namespace's loopback
ROTATE_AT=524288     # the server's rotation threshold, in characters
MODE=check

log() { printf '[ship %s] %s\n' "$(date +%T)" "$*" >&2; }

case "${1:-}" in
    "") ;;
    --rate-sweep) MODE=sweep ;;
    --inside) MODE="$2" ;;
    -h|--help) sed -n '3,/^set -euo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) echo "check.sh: unknown argument '$1'; try --help" >&2; exit 2 ;;
esac

# ---------------------------------------------------------------------------------------
# Outside the namespace: rsyslog, the build, the probe.

ship_install() {
    command -v rsyslogd >/dev/null 2>&1 || [ -x /usr/sbin/rsyslogd ] && return 0
    if [ "$(id -u)" != 0 ]; then
        log "rsyslogd is missing; install the Debian package rsyslog (as root)"
        return 1
    fi
    log "installing rsyslog"
    # The package must not start the machine's syslog service: a policy-rc.d that refuses all
    # starts is put in place for the install when there is none.
    local policy=/usr/sbin/policy-rc.d placed=0 rc=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        placed=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends rsyslog >/dev/null; } ||
        rc=$?
    [ "$placed" = 1 ] && rm -f "$policy"
    return $rc
}

ship_build() {
    if [ ! -x "$BUILD/tools/dazozeva-server" ] || [ ! -e "$BUILD/libdazozeva.so" ]; then
        if [ -n "${DZ_SHIP_BUILD:-}" ]; then
            log "$BUILD holds no built library and dazozeva-server"
            return 1
        fi
        log "building the dev preset"
        (cd "$ROOT" && cmake --preset dev >/dev/null && cmake --build --preset dev >/dev/null)
    fi
    mkdir -p "$BUILD/contrib-forwarding"
    "${CC:-cc}" -std=c99 -O2 -Wall -Wextra -Werror -I"$ROOT/include" \
        "$HERE/ship_probe.c" -o "$BUILD/contrib-forwarding/ship_probe" \
        -L"$BUILD" -ldazozeva -Wl,-rpath,"$BUILD"
}

if [ "${1:-}" != "--inside" ]; then
    ship_install
    ship_build
    # Root makes the namespace directly; anyone else gets one inside a user namespace.
    for how in "-n" "-r -n"; do
        # shellcheck disable=SC2086
        if unshare $how true 2>/dev/null; then
            # shellcheck disable=SC2086
            exec unshare $how -- bash "${BASH_SOURCE[0]}" --inside "$MODE"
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
PROBE="$BUILD/contrib-forwarding/ship_probe"
SERVER="$BUILD/tools/dazozeva-server"
RUN="$(mktemp -d "${TMPDIR:-/tmp}/dz-ship.XXXXXX")"
PASSED=0
FAILED=0

result() { # result ok|fail TEXT...
    local how=$1
    shift
    if [ "$how" = ok ]; then PASSED=$((PASSED + 1)); echo "ok   $*"
    else FAILED=$((FAILED + 1)); echo "FAIL $*"; fi
}

# The processes of the current trial, each stopped by its PID.
PIDS=()
stop_pid() { # stop_pid PID: SIGTERM, up to 15 s for it to end, then SIGKILL. 0 when it ended.
    local pid=$1
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 1
    fi
    wait "$pid" 2>/dev/null || true
    return 0
}
stop_all() {
    local p
    for p in "${PIDS[@]}"; do stop_pid "$p" || true; done
    PIDS=()
}
cleanup() {
    stop_all
    if [ "${DZ_SHIP_KEEP:-0}" = 1 ]; then log "kept $RUN"; else rm -rf "$RUN"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

udp_drops() { awk '/^Udp:/ { if (++n == 2) print $6 }' /proc/net/snmp; }

# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds; 1 on timeout.
wait_for() {
    local n=$(($1 * 10))
    shift
    for _ in $(seq "$n"); do "$@" && return 0; sleep 0.1; done
    return 1
}
tcp_listening() { ss -Htln "sport = :$1" | grep -q .; }
# The one host directory the collector made, or nothing.
host_dir() { find "$1" -mindepth 1 -maxdepth 1 -type d | head -n 1; }
ready_arrived() { local h; h="$(host_dir "$1")"; [ -n "$h" ] && [ -s "$h/shipready.log" ]; }
# Entries the collector holds for the load's modules.
collected() {
    local h
    h="$(host_dir "$1")"
    [ -n "$h" ] || { echo 0; return; }
    cat "$h"/ship[0-9]*.log 2>/dev/null | grep -c '^[0-9]' || true
}
# Whether any of the PIDs holds a file of the machine's own logging.
holds_system_logging() {
    local p fd
    for p in "$@"; do
        for fd in /proc/"$p"/fd/*; do
            case "$(readlink "$fd" 2>/dev/null)" in
                /var/log/*|/dev/log|/dev/kmsg|/run/systemd/journal/*) return 0 ;;
            esac
        done
    done
    return 1
}

# trial RATE REPORT RECORDS: one run of the whole path at RATE records/s, RECORDS per module.
# With REPORT=1 every check is counted and printed; otherwise it only sets TRIAL_OK (1 when
# shipping lost nothing) and TRIAL_WHY.
TRIAL=0
trial() {
    local rate=$1 report=$2
    local RECORDS=$3
    TRIAL=$((TRIAL + 1))
    local t="$RUN/t$TRIAL"
    mkdir -p "$t/logs" "$t/conf" "$t/ship-work" "$t/collect" "$t/collect-work"
    TRIAL_OK=0
    TRIAL_WHY=""
    local total=$((MODULES * RECORDS))

    DZ_COLLECT_DIR="$t/collect" DZ_COLLECT_WORK="$t/collect-work" DZ_COLLECT_ADDRESS=127.0.0.1 \
        DZ_COLLECT_PORT=$COLLECT_PORT \
        rsyslogd -n -f "$HERE/collector.conf" -i "$t/collector.pid" >"$t/collector.out" 2>&1 &
    local collector=$!
    PIDS+=("$collector")
    "$SERVER" --log-dir "$t/logs" >"$t/server.out" 2>&1 &
    local server=$!
    PIDS+=("$server")
    DZ_SHIP_FILES="$t/logs/*.log" DZ_SHIP_WORK="$t/ship-work" DZ_COLLECTOR_HOST=127.0.0.1 \
        DZ_COLLECTOR_PORT=$COLLECT_PORT \
        rsyslogd -n -f "$HERE/shipper.conf" -i "$t/shipper.pid" >"$t/shipper.out" 2>&1 &
    local shipper=$!
    PIDS+=("$shipper")

    local started=1
    wait_for 10 tcp_listening $COLLECT_PORT ||
        { started=0; TRIAL_WHY="the collector did not listen"; }
    # Its start-up line, not the port: the server binds the port for a moment at start to see
    # whether it is free, and a record sent then is lost.
    wait_for 10 grep -q 'listening on 127.0.0.1:1977' "$t/server.out" ||
        { started=0; TRIAL_WHY="the server did not start listening on 127.0.0.1:1977"; }
    # The whole path is ready once one record has gone from the client to the collector.
    if [ "$started" = 1 ]; then
        CONF_DIR="$t/conf" "$PROBE" one shipready "ready" >/dev/null ||
            { started=0; TRIAL_WHY="the probe could not send"; }
        [ "$started" = 1 ] && { wait_for 20 ready_arrived "$t/collect" ||
            { started=0; TRIAL_WHY="a first record did not reach the collector within 20 s"; }; }
    fi
    if [ "$report" = 1 ]; then
        if [ "$started" = 1 ]; then
            result ok "server, shipper and collector started; a first record went through"
        else
            result fail "start-up: $TRIAL_WHY (see $t/*.out)"
        fi
    fi
    if [ "$started" = 0 ]; then
        stop_all
        return 0
    fi

    local d0 sent_line
    d0="$(udp_drops)"
    sent_line="$(CONF_DIR="$t/conf" timeout 150 "$PROBE" send "$MODULES" "$RECORDS" "$rate")" ||
        true
    log "rate $rate: $sent_line"
    # Until the collector holds the whole load, or nothing more arrived for 8 s; at most 90 s.
    local last=-1 still=0 got=0
    for _ in $(seq 450); do
        got="$(collected "$t/collect")"
        [ "$got" -ge "$total" ] && break
        if [ "$got" = "$last" ]; then still=$((still + 1)); else still=0; last=$got; fi
        [ "$still" -ge 40 ] && break
        sleep 0.2
    done
    local d1
    d1="$(udp_drops)"

    local foreign=0
    holds_system_logging "$shipper" "$collector" && foreign=1
    local stopped_ok=1
    stop_pid "$shipper" || stopped_ok=0
    stop_pid "$collector" || stopped_ok=0
    stop_pid "$server" || stopped_ok=0
    PIDS=()

    # The server's side: every record received, every module rotated several times.
    local short=0 rotated=0 m name lastnum
    for m in $(seq 0 $((MODULES - 1))); do
        name="$(printf 'ship%02d' "$m")"
        lastnum="$(grep -E '^[0-9]+ *\[' "$t/logs/$name.log" 2>/dev/null | tail -n 1 |
            awk '{print $1}')"
        [ "${lastnum:-0}" = "$RECORDS" ] || short=$((short + 1))
        [ -e "$t/logs/$name.log.bak" ] && rotated=$((rotated + 1))
    done
    local host out rc=0
    host="$(host_dir "$t/collect")"
    out="$("$PROBE" check "${host:-$t/collect/none}" "$MODULES" "$RECORDS")" || rc=$?
    local bytes rotations
    bytes="$(sed -n 's/^checked: .* bytes=\([0-9]*\)$/\1/p' <<<"$out")"
    rotations=$(( ${bytes:-0} / MODULES / ROTATE_AT ))

    [ "$rc" = 0 ] && TRIAL_OK=1
    if [ "$TRIAL_OK" = 0 ]; then
        if [ "$((d1 - d0))" -gt 0 ] || [ "$short" -gt 0 ]; then
            TRIAL_WHY="the server itself lost records ($((d1 - d0)) kernel drops)"
        else
            TRIAL_WHY="$(grep -c '^FAIL' <<<"$out") modules incomplete at the collector"
        fi
    fi
    if [ "$report" != 1 ]; then
        [ "${DZ_SHIP_KEEP:-0}" = 1 ] || rm -rf "$t"
        return 0
    fi

    if [ "$((d1 - d0))" = 0 ] && [ "$short" = 0 ]; then
        result ok "the server received and wrote all $total records ($sent_line)"
    else
        result fail "the server: $((d1 - d0)) datagrams dropped by the kernel, $short modules short"
    fi
    if [ "$rotated" = "$MODULES" ] && [ "$rotations" -ge 3 ]; then
        result ok "every module's file was rotated, about $rotations times each"
    else
        result fail "rotation: $rotated of $MODULES modules rotated, about $rotations times each"
    fi
    if [ -n "$host" ] && [ "$(find "$t/collect" -mindepth 1 -maxdepth 1 | wc -l)" = 1 ]; then
        result ok "the collector wrote one directory for the sending host ($(basename "$host"))"
    else
        result fail "the collector's directories: $(find "$t/collect" -mindepth 1 -maxdepth 1 -printf '%f ')"
    fi
    local line
    while IFS= read -r line; do
        case "$line" in
            "ok   "*) result ok "collector: ${line#ok   }" ;;
            "FAIL "*) result fail "collector: ${line#FAIL }" ;;
        esac
    done <<<"$out"
    if [ "$foreign" = 0 ]; then
        result ok "shipper and collector held no file of the machine's own logging"
    else
        result fail "shipper or collector held /dev/log, /dev/kmsg, the journal or /var/log"
    fi
    if [ "$stopped_ok" = 1 ]; then result ok "server, shipper and collector stopped on SIGTERM"
    else result fail "a process had to be killed (see $t/*.out)"; fi
    [ "$TRIAL_OK" = 1 ] || DZ_SHIP_KEEP=1
    return 0
}

if [ "$MODE" = check ]; then
    log "$MODULES modules x $RECORDS records at $RATE records/s; run directory $RUN"
    trial "$RATE" 1 "$RECORDS"
else
    # The sweep: rates doubling from 4000/s up to the first that loses, then three bisection
    # steps between the highest rate without loss and the lowest with. A loss the server itself
    # caused (kernel drops) ends the sweep too and is named as such.
    sweep_records() {
        local n=$(($1 * SWEEP_SECONDS / MODULES))
        echo $((n > RECORDS ? n : RECORDS))
    }
    best=0 worst=0 r=4000 lowest=""
    note() { echo "     $*"; }
    while [ "$r" -le 1024000 ]; do
        trial "$r" 0 "$(sweep_records "$r")"
        [ -n "$lowest" ] || lowest=$TRIAL_OK
        if [ "$TRIAL_OK" = 1 ]; then
            note "rate $r/s: nothing lost"
            best=$r
            r=$((r * 2))
        else
            note "rate $r/s: lost entries ($TRIAL_WHY)"
            worst=$r
            break
        fi
    done
    if [ "$worst" -gt 0 ] && [ "$best" -gt 0 ]; then
        for _ in 1 2 3; do
            mid=$(((best + worst) / 2))
            trial "$mid" 0 "$(sweep_records "$mid")"
            if [ "$TRIAL_OK" = 1 ]; then note "rate $mid/s: nothing lost"; best=$mid
            else note "rate $mid/s: lost entries ($TRIAL_WHY)"; worst=$mid; fi
        done
    fi
    if [ "$lowest" = 1 ]; then result ok "shipping lost nothing at 4000 records/s"
    else result fail "shipping lost entries already at 4000 records/s"; fi
    if [ "$best" -gt 0 ]; then
        above="none found"
        [ "$worst" = 0 ] || above="$worst/s"
        result ok "highest paced rate without loss: $best records/s in total," \
            "$((best / MODULES))/s per module (lowest rate with loss: $above)"
    fi
fi
echo "$PASSED passed, $FAILED failed"
[ "$FAILED" = 0 ]
