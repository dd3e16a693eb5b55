#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The peer benchmark, in one command: bench/peers/run.sh
#
# Installs what it needs from Debian (only what is missing), builds the Release programs into
# build/peers, then measures inside a private network namespace of its own (unshare -n, with
# its loopback up), so that every datagram stays on that namespace's 127.0.0.1 and nothing
# meets a log server of the machine:
#   - per-call costs: time(NULL), a bare sendto() of a record, writeLogInfo() emitted and
#     filtered out, spdlog (synchronous with a flush per record, asynchronous with the block
#     policy, filtered out), on 1 and 8 threads;
#   - for each server (the dazozeva server, rsyslog with imudp, the floor loop): a sweep of
#     offered rates, with the default receive buffer and with 8 MiB asked for, giving the
#     delivered fraction, the kernel's drops, the highest rate without loss (refined by
#     bisection) and the rate written at full speed, with CPU per record and peak memory;
#   - cost growth at full speed with 1..1000 modules, idle modules, 1/4/8 sender threads and
#     1/4 sender processes; a burst of 1M records twice, for peak and retained memory.
# Prints a table with ratios and draws delivered fraction against offered rate as a PNG.
# Results go to build/peers/results (points.tsv, table.md, delivered.png).
#
# Environment: PEERS_BUILD (build dir), PEERS_OUT (results dir), PEERS_SECONDS (load per
# point, default 2), PEERS_RATES (offered rates of the sweep, records/s), PEERS_QUICK=1 (a
# short smoke run), PEERS_SERVERS (default "dz rsyslog floor"), PEERS_RS_THREADS (imudp
# input threads, default 1), PEERS_TRIALS (trials per offered rate until one loses nothing,
# default 1), PEERS_PUBLISH=1 (copy the table and the plot beside this script,
# as latest.md and latest-delivered.png).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BUILD="${PEERS_BUILD:-$ROOT/build/peers}"
OUT="${PEERS_OUT:-$BUILD/results}"
QUICK="${PEERS_QUICK:-0}"
if [ "$QUICK" = 1 ]; then
    LOAD_S="${PEERS_SECONDS:-0.5}"
    RATES="${PEERS_RATES:-100000 400000}"
else
    LOAD_S="${PEERS_SECONDS:-2}"
    RATES="${PEERS_RATES:-100000 200000 300000 400000 500000 650000 800000 1000000 1250000}"
fi
SERVERS="${PEERS_SERVERS:-dz rsyslog floor}"
RS_THREADS="${PEERS_RS_THREADS:-1}"
TRIALS="${PEERS_TRIALS:-1}"   # trials per offered rate of the sweep
RS_PORT=19514      # rsyslog's imudp input
FLOOR_PORT=19515   # the floor loop
DZ_PORT=1977       # fixed by the library
ASK_BUF=8388608    # the receive buffer asked for in the "8m" configuration

log() { printf '[peers %s] %s\n' "$(date +%T)" "$*" >&2; }

# ---------------------------------------------------------------------------------------
# Outside the namespace: packages and the build (both may need the network or the disk only).

peers_install() {
    local need=() p
    for p in cmake ninja-build g++ libbenchmark-dev libspdlog-dev rsyslog gnuplot-nox \
             iproute2 util-linux; do
        dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
    done
    [ ${#need[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        log "missing packages (${need[*]}); run as root or install them"
        return 1
    fi
    log "installing ${need[*]}"
    # The rsyslog package must not start the machine's syslog service: a policy-rc.d that
    # refuses all starts is put in place for the install when there is none.
    local policy=/usr/sbin/policy-rc.d placed=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        placed=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
    local rc=$?
    [ "$placed" = 1 ] && rm -f "$policy"
    return $rc
}

peers_build() {
    mkdir -p "$BUILD"
    local gen=()
    command -v ninja >/dev/null && [ ! -f "$BUILD/CMakeCache.txt" ] && gen=(-G Ninja)
    log "configuring $BUILD (Release)"
    cmake -S "$ROOT" -B "$BUILD" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DDAZOZEVA_BUILD_BENCH=ON -DDAZOZEVA_BUILD_TESTS=OFF -DDAZOZEVA_BUILD_TOOLS=ON \
        >"$BUILD/peers-configure.log" 2>&1 || { cat "$BUILD/peers-configure.log"; return 1; }
    local t
    for t in peers_load peers_floor peers_count peers_calls peers_stocklimit; do
        cmake --build "$BUILD" --target "$t" >"$BUILD/peers-build-$t.log" 2>&1 ||
            { cat "$BUILD/peers-build-$t.log"; return 1; }
    done
    # The library's programs build only once the library is complete; without them the
    # dazozeva rows are left out (or sent as composed records, when only the client is missing).
    for t in dazozeva-server peers_host peers_load_dz peers_calls_dz; do
        if ! cmake --build "$BUILD" --target "$t" >"$BUILD/peers-build-$t.log" 2>&1; then
            log "$t does not build yet (see $BUILD/peers-build-$t.log): left out"
        fi
    done
}

if [ "${1:-}" != "--measure" ]; then
    peers_install
    peers_build
    if unshare -n true 2>/dev/null; then
        log "measuring in a private network namespace"
        PEERS_NETNS=1 unshare -n -- bash "${BASH_SOURCE[0]}" --measure &
        child=$!
        trap 'kill -TERM "$child" 2>/dev/null; wait "$child" 2>/dev/null' INT TERM
        wait "$child"
        exit $?
    fi
    log "no private network namespace here (needs root): measuring on the machine's loopback"
    for p in $DZ_PORT $RS_PORT $FLOOR_PORT; do
        if ss -Huln "sport = :$p" | grep -q .; then
            log "UDP port $p is in use on this machine: refusing to measure beside it"
            exit 1
        fi
    done
    PEERS_NETNS=0 exec bash "${BASH_SOURCE[0]}" --measure
fi

# ---------------------------------------------------------------------------------------
# Inside the namespace: the measurements.

# From here on a failed measurement is recorded and the run goes on, rather than ending it.
set +e
[ "${PEERS_NETNS:-0}" = 1 ] && ip link set lo up
BIN="$BUILD/bench/peers"
RUN="$OUT/run"
TSV="$OUT/points.tsv"
rm -rf "$RUN"
mkdir -p "$RUN/conf" "$OUT"
TICK="$(getconf CLK_TCK)"
RMEM_MAX="$(cat /proc/sys/net/core/rmem_max)"
RMEM_DEF="$(cat /proc/sys/net/core/rmem_default)"
# What a request of ASK_BUF is granted without privilege: the kernel caps it at rmem_max.
ALLOWED=$((ASK_BUF < RMEM_MAX ? ASK_BUF : RMEM_MAX))

STOCK_SHIM="$BUILD/bench/peers/peers_stocklimit.so"
DZ_SERVER=""
if [ -x "$BUILD/tools/dazozeva-server" ]; then
    DZ_SERVER="$BUILD/tools/dazozeva-server"
elif [ -x "$BIN/peers_host" ]; then
    DZ_SERVER="$BIN/peers_host"
fi
case " $SERVERS " in
    *" dz "*) [ -n "$DZ_SERVER" ] || { log "no dazozeva server built: left out";
                                        SERVERS="${SERVERS//dz/}"; } ;;
esac
case " $SERVERS " in
    *" rsyslog "*) command -v rsyslogd >/dev/null || { log "no rsyslogd: left out";
                                                   SERVERS="${SERVERS//rsyslog/}"; } ;;
esac

SRV_PID=""   # the one server running now, started by this script
SRV_PORT=""
peers_cleanup() {
    if [ -n "$SRV_PID" ] && kill -0 "$SRV_PID" 2>/dev/null; then
        kill -TERM "$SRV_PID" 2>/dev/null || true
        local i
        for i in $(seq 50); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$SRV_PID" 2>/dev/null || true
        wait "$SRV_PID" 2>/dev/null || true
    fi
    SRV_PID=""
}
trap peers_cleanup EXIT
trap 'exit 130' INT TERM

# Key k of a "k=v k=v" line.
kv() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1"; }
udp_drops() { awk '/^Udp:/ { if (++n == 2) print $6 }' /proc/net/snmp; }
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
vm_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
rcv_buf() { ss -Humln "sport = :$1" | grep -o 'rb[0-9]*' | head -n 1 | tr -d 'rb'; }

# Writes rsyslog's configuration for one run: imudp on RS_PORT in recvmmsg batches of 64, one
# file per program name in DIR/logs, its work directory in DIR/work; no local socket input,
# no kernel log input, so it touches neither /dev/log nor /var/log.
rsyslog_conf() {
    local dir=$1 cfg=$2 mods=$3 rcv=""
    [ "$cfg" = 8m ] && rcv=" rcvbufSize=\"$ALLOWED\""
    # The file cache holds the file of every module under load, as the dazozeva server and
    # the floor keep theirs open (a smaller cache closes and reopens files as modules take
    # turns); idle modules fall out of it, which is rsyslog's best case, as its cache is
    # searched entry by entry.
    local cache=$((mods + 16))
    mkdir -p "$dir/work"
    cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir/work" net.enableDNS="off" maxMessageSize="8k")
module(load="imudp" threads="$RS_THREADS" batchSize="64")
input(type="imudp" address="127.0.0.1" port="$RS_PORT"$rcv)
template(name="peers_file" type="string" string="$dir/logs/%programname%.log")
action(type="omfile" dynaFile="peers_file" dynaFileCacheSize="$cache")
EOF
}

# Starts server srv in configuration cfg ("default" or "8m") writing into DIR/logs; sets
# SRV_PID and SRV_PORT once it has bound its port. Returns 1 when it did not bind in 5 s.
start_server() {
    local srv=$1 cfg=$2 dir=$3 mods=$4
    mkdir -p "$dir/logs"
    case $srv in
        dz)
            SRV_PORT=$DZ_PORT
            # The server asks for 8 MiB itself; under the stock limits of the "default"
            # configuration it gets rmem_default, as the shim makes it.
            local pre=""
            [ "$cfg" = default ] && [ -f "$STOCK_SHIM" ] && pre="$STOCK_SHIM"
            if [ "$(basename "$DZ_SERVER")" = dazozeva-server ]; then
                LD_PRELOAD="$pre" "$DZ_SERVER" --log-dir "$dir/logs" --quiet \
                    >"$dir/server.out" 2>&1 &
            else
                LD_PRELOAD="$pre" LOG_DIR="$dir/logs" "$DZ_SERVER" >"$dir/server.out" 2>&1 &
            fi
            SRV_PID=$! ;;
        rsyslog)
            SRV_PORT=$RS_PORT
            rsyslog_conf "$dir" "$cfg" "$mods"
            rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslog.pid" >"$dir/server.out" 2>&1 &
            SRV_PID=$! ;;
        floor)
            SRV_PORT=$FLOOR_PORT
            local ask=()
            [ "$cfg" = 8m ] && ask=(--rcvbuf "$ASK_BUF")
            "$BIN/peers_floor" --port "$FLOOR_PORT" --dir "$dir/logs" "${ask[@]}" \
                >"$dir/server.out" 2>&1 &
            SRV_PID=$! ;;
    esac
    local i
    for i in $(seq 100); do
        ss -Huln "sport = :$SRV_PORT" | grep -q . && return 0
        kill -0 "$SRV_PID" 2>/dev/null || break
        sleep 0.05
    done
    log "$srv did not bind port $SRV_PORT: $(tail -n 3 "$dir/server.out" 2>/dev/null)"
    peers_cleanup
    return 1
}

stop_server() {
    local srv=$1 i
    [ -n "$SRV_PID" ] || return 0
    if [ "$srv" = rsyslog ]; then
        kill -TERM "$SRV_PID" 2>/dev/null || true
    else
        "$BIN/peers_load" --stop "$SRV_PORT" || true
    fi
    for i in $(seq 100); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.05; done
    peers_cleanup
}

# The generator for srv, as an array in LOAD.
load_cmd() {
    case $1 in
        dz) if [ -x "$BIN/peers_load_dz" ]; then
                LOAD=("$BIN/peers_load_dz" --proto dz --conf "$RUN/conf")
            else
                LOAD=("$BIN/peers_load" --proto rec --port "$DZ_PORT")
            fi ;;
        rsyslog) LOAD=("$BIN/peers_load" --proto rfc3164 --port "$RS_PORT") ;;
        floor) LOAD=("$BIN/peers_load" --proto rec --port "$FLOOR_PORT") ;;
    esac
}

# Records of our generator in the server's files. The dazozeva server rotates its files, so
# its count is the sum of the last entry numbers (a fresh server numbers from 1).
delivered() {
    if [ "$1" = dz ]; then "$BIN/peers_count" entries "$2"; else "$BIN/peers_count" marks "$2"; fi
}

# run_point PHASE SRV CFG RATE MODULES THREADS PROCS IDLE COUNT
# Runs one load against a fresh server and appends its figures to TSV; sets LAST_LOSSLESS.
POINT=0
run_point() {
    local phase=$1 srv=$2 cfg=$3 rate=$4 mods=$5 thr=$6 procs=$7 idle=$8 count=$9
    POINT=$((POINT + 1))
    local dir="$RUN/p$POINT-$srv-$cfg"
    LAST_LOSSLESS=0
    start_server "$srv" "$cfg" "$dir" "$mods" || return 0
    local rb
    rb="$(rcv_buf "$SRV_PORT")"
    load_cmd "$srv"
    if [ "$idle" -gt 0 ]; then
        timeout 120 "${LOAD[@]}" --modules "$idle" --prefix i --threads 1 --rate 200000 \
            --count "$idle" >/dev/null
        "$BIN/peers_count" watch "$dir/logs" 300 30000 >/dev/null
    fi
    local c0 d0 cpu0 out
    c0="$(delivered "$srv" "$dir/logs")"
    d0="$(udp_drops)"
    cpu0="$(cpu_ticks "$SRV_PID")"
    local shape=(--modules "$mods" --threads "$thr" --procs "$procs" --rate "$rate")
    if [ "$count" -gt 0 ]; then shape+=(--count "$count"); else shape+=(--seconds "$LOAD_S"); fi
    out="$(timeout 120 "${LOAD[@]}" "${shape[@]}")" || true
    local w
    w="$("$BIN/peers_count" watch "$dir/logs" 400 40000)"
    local cpu1 hwm rss d1 c1
    cpu1="$(cpu_ticks "$SRV_PID")"
    hwm="$(vm_kb "$SRV_PID" VmHWM)"
    rss="$(vm_kb "$SRV_PID" VmRSS)"
    d1="$(udp_drops)"
    c1="$(delivered "$srv" "$dir/logs")"
    stop_server "$srv"
    local sent start secs changed settled
    sent="$(kv "$out" sent)"; start="$(kv "$out" start)"; secs="$(kv "$out" seconds)"
    changed="$(kv "$w" changed_at)"; settled="$(kv "$w" settled)"
    [ -n "$sent" ] || { log "point $POINT: the generator printed nothing"; return 0; }
    local row
    row="$(awk -v ph="$phase" -v s="$srv" -v c="$cfg" -v r="$rate" -v m="$mods" -v t="$thr" \
        -v p="$procs" -v i="$idle" -v sent="$sent" -v secs="$secs" -v c0="$c0" -v c1="$c1" \
        -v d0="$d0" -v d1="$d1" -v st="$start" -v ch="$changed" -v k0="$cpu0" -v k1="$cpu1" \
        -v tick="$TICK" -v hwm="$hwm" -v rss="$rss" -v rb="$rb" -v ok="$settled" 'BEGIN {
            del = c1 - c0; span = ch - st; if (span < secs) span = secs
            frac = sent > 0 ? del / sent : 0
            cpu = del > 0 ? (k1 - k0) / tick / del * 1e6 : 0
            printf "%s\t%s\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%.3f\t%.0f\t%d\t%.4f\t%d\t%.0f\t%.2f\t%d\t%d\t%d\t%d\n",
                ph, s, c, r, m, t, p, i, sent, secs, sent / secs, del, frac, d1 - d0,
                del / span, cpu, hwm, rss, rb, ok }')"
    printf '%s\n' "$row" >>"$TSV"
    awk -F'\t' '{ printf "  %-7s %-7s %-6s rate %7s  sent %8d  delivered %8d (%.4f)  drops %7d  written %7.0f/s  cpu %.2f us/rec  hwm %d kB\n",
        $1, $2, $3, ($4 == 0 ? "full" : $4), $9, $12, $13, $14, $15, $16, $17 }' <<<"$row" >&2
    awk -v s="$sent" -v d="$((c1 - c0))" 'BEGIN { exit !(s > 0 && d >= s) }' && LAST_LOSSLESS=1
    rm -rf "$dir/logs" "$dir/work"
    return 0
}

printf 'phase\tserver\tcfg\trate\tmodules\tthreads\tprocs\tidle\tsent\tseconds\toffered\tdelivered\tfraction\tkernel_drops\twritten_per_s\tcpu_us_per_rec\thwm_kb\trss_kb\trcvbuf\tsettled\n' >"$TSV"

# --- per-call costs ------------------------------------------------------------------------
CALLS="$OUT/calls.csv"
calls_bin="$BIN/peers_calls"
[ -x "$BIN/peers_calls_dz" ] && calls_bin="$BIN/peers_calls_dz"
log "per-call costs ($(basename "$calls_bin"))"
mkdir -p "$RUN/calls"
calls_args=(--benchmark_format=csv)
# Five repetitions in random order, the median of each: a call of the kernel (the sendto
# figures) moves by tens of percent from one moment to the next, and the ratios compare
# benchmarks that would otherwise run one after the other.
if [ "$QUICK" = 1 ]; then
    calls_args+=(--benchmark_min_time=0.05)
else
    calls_args+=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
                 --benchmark_report_aggregates_only=true)
fi
PEERS_DIR="$RUN/calls" timeout 300 "$calls_bin" "${calls_args[@]}" >"$CALLS" 2>"$OUT/calls.err" ||
    log "the per-call benchmark failed (see $OUT/calls.err)"
rm -rf "$RUN/calls"

# --- rate sweeps ----------------------------------------------------------------------------
SUMMARY="$OUT/summary.tsv"
printf 'server\tcfg\tzero_loss\tfull_written\tfull_fraction\tfull_cpu_us\tfull_hwm_kb\trcvbuf\n' \
    >"$SUMMARY"
# The servers take turns at every rate, so that other work on the machine, which comes and
# goes, weighs on all of them alike. Per server: the coarse rates up to the second one with
# loss, then three bisection steps between the last rate without loss and the first with
# loss, then full speed.
# One offered rate, tried up to TRIALS times until a trial loses nothing: a loss in one trial
# can be a busy moment of the machine rather than the server's limit.
try_rate() {
    local t
    for t in $(seq "$TRIALS"); do
        run_point sweep "$1" "$2" "$3" 16 8 1 0 0
        [ "$LAST_LOSSLESS" = 1 ] && return 0
    done
    return 0
}
sweep_all() {
    local cfg=$1 r srv i
    declare -A zero=() fail=() bad=() lo=() hi=()
    log "sweep: $SERVERS, $cfg receive buffer"
    for srv in $SERVERS; do zero[$srv]=0; fail[$srv]=""; bad[$srv]=0; done
    for r in $RATES; do
        for srv in $SERVERS; do
            [ "${bad[$srv]}" -ge 2 ] && continue
            try_rate "$srv" "$cfg" "$r"
            if [ "$LAST_LOSSLESS" = 1 ]; then
                [ -z "${fail[$srv]}" ] && zero[$srv]=$r
            else
                [ -z "${fail[$srv]}" ] && fail[$srv]=$r
                bad[$srv]=$((bad[$srv] + 1))
            fi
        done
    done
    if [ "$QUICK" != 1 ]; then
        for srv in $SERVERS; do lo[$srv]=${zero[$srv]}; hi[$srv]=${fail[$srv]}; done
        for i in 1 2 3; do
            for srv in $SERVERS; do
                [ -n "${hi[$srv]}" ] || continue
                local mid=$(((lo[$srv] + hi[$srv]) / 2))
                try_rate "$srv" "$cfg" "$mid"
                if [ "$LAST_LOSSLESS" = 1 ]; then lo[$srv]=$mid; else hi[$srv]=$mid; fi
            done
        done
        for srv in $SERVERS; do zero[$srv]=${lo[$srv]}; done
    fi
    # Full speed three times, the servers taking turns; the summary takes the run with the
    # median written rate.
    for i in 1 2 3; do
        for srv in $SERVERS; do run_point sweep "$srv" "$cfg" 0 16 8 1 0 0; done
    done
    for srv in $SERVERS; do
        awk -F'\t' -v s="$srv" -v c="$cfg" -v z="${zero[$srv]}" \
            '$1 == "sweep" && $2 == s && $3 == c && $4 == 0 { row[n++] = $0; w[n - 1] = $15 }
             END {
                 if (n == 0) exit
                 for (i = 0; i < n; i++) for (j = i + 1; j < n; j++)
                     if (w[j] < w[i]) { t = w[i]; w[i] = w[j]; w[j] = t
                                        t = row[i]; row[i] = row[j]; row[j] = t }
                 split(row[int((n - 1) / 2)], f, "\t")
                 printf "%s\t%s\t%d\t%.0f\t%.4f\t%.2f\t%d\t%d\n",
                     s, c, z, f[15], f[13], f[16], f[17], f[19] }' "$TSV" >>"$SUMMARY"
    done
}
for cfg in default 8m; do sweep_all "$cfg"; done

# --- cost growth at full speed, default buffers -----------------------------------------------
log "cost growth"
GROWTH_MODS="1 16 256 1000"
GROWTH_IDLE="1000 10000"
GROWTH_SHAPES="1x1 1x4 1x8 4x1 4x4 4x8"   # processes x threads
if [ "$QUICK" = 1 ]; then GROWTH_MODS="1 1000"; GROWTH_IDLE="1000"; GROWTH_SHAPES="4x2"; fi
for m in $GROWTH_MODS; do
    for srv in $SERVERS; do run_point modules "$srv" default 0 "$m" 8 1 0 0; done
done
for i in $GROWTH_IDLE; do
    for srv in $SERVERS; do run_point idle "$srv" default 0 16 8 1 "$i" 0; done
done
for sh in $GROWTH_SHAPES; do
    for srv in $SERVERS; do run_point senders "$srv" default 0 16 "${sh#*x}" "${sh%x*}" 0 0; done
done

# --- memory: two bursts of 1M records at full speed into one server -------------------------
MEM="$OUT/memory.tsv"
printf 'server\tburst\trecords\tdelivered\thwm_kb\trss_after_kb\n' >"$MEM"
burst=1000000
[ "$QUICK" = 1 ] && burst=100000
log "memory: 2 bursts of $burst records"
for srv in $SERVERS; do
    dir="$RUN/mem-$srv"
    start_server "$srv" default "$dir" 16 || continue
    load_cmd "$srv"
    for b in 1 2; do
        timeout 120 "${LOAD[@]}" --modules 16 --threads 8 --rate 0 --count "$burst" >/dev/null || true
        "$BIN/peers_count" watch "$dir/logs" 400 60000 >/dev/null
        printf '%s\t%d\t%d\t%s\t%s\t%s\n' "$srv" "$b" "$((burst * b))" \
            "$(delivered "$srv" "$dir/logs")" "$(vm_kb "$SRV_PID" VmHWM)" \
            "$(vm_kb "$SRV_PID" VmRSS)" >>"$MEM"
    done
    # rsyslog's descriptors, looked at once: no /dev/log, no /var/log.
    if [ "$srv" = rsyslog ]; then
        if ls -l "/proc/$SRV_PID/fd" 2>/dev/null | grep -qE '/var/log|/dev/log|/dev/kmsg'; then
            RS_FDS="rsyslog held a file of the machine's own logging: $(ls -l "/proc/$SRV_PID/fd" |
                grep -E '/var/log|/dev/log|/dev/kmsg' | awk '{print $NF}' | tr '\n' ' ')"
        else
            RS_FDS="rsyslog's open files checked: no /dev/log, /dev/kmsg or /var/log"
        fi
        printf '%s\n' "$RS_FDS" >"$OUT/rsyslog-check.txt"
    fi
    stop_server "$srv"
    rm -rf "$dir/logs"
done

# --- the table and the plot ----------------------------------------------------------------
TRIALS="$TRIALS" bash "$HERE/report.sh" "$OUT" "$RMEM_DEF" "$RMEM_MAX" "$ALLOWED" "${PEERS_NETNS:-0}" \
    "$(basename "${DZ_SERVER:-none}")" "$RS_THREADS" "$LOAD_S"

# With PEERS_PUBLISH=1 the table and the plot also replace latest.md and latest-delivered.png
# beside this script, for the README.
if [ "${PEERS_PUBLISH:-0}" = 1 ] && [ -f "$OUT/table.md" ]; then
    {
        echo "<!-- SPDX-License-Identifier: MIT -->"
        echo "<!-- Written by bench/peers/run.sh with PEERS_PUBLISH=1: the latest run's table. -->"
        echo
        cat "$OUT/table.md"
    } >"$HERE/latest.md"
    [ -f "$OUT/delivered.png" ] && cp "$OUT/delivered.png" "$HERE/latest-delivered.png"
    log "published $HERE/latest.md and latest-delivered.png"
fi
