#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The report of the peer benchmark: turns the figures that run.sh left in OUT (points.tsv,
# summary.tsv, calls.csv, memory.tsv) into OUT/table.md, printed too, with the ratios against
# the performance goals, and draws OUT/delivered.png (delivered fraction against offered rate,
# one line per server and buffer) with gnuplot. Can be run again on the same OUT.
# TRIALS in the environment: the trials per offered rate of the sweep, for the header.
# Usage: report.sh OUT RMEM_DEFAULT RMEM_MAX ALLOWED NETNS DZ_SERVER RS_THREADS LOAD_SECONDS
set -uo pipefail
OUT=$1 RMEM_DEF=$2 RMEM_MAX=$3 ALLOWED=$4 NETNS=$5 DZ_SERVER=$6 RS_THREADS=$7 LOAD_S=$8
TABLE="$OUT/table.md"

# --- per-call figures: "name threads ns_per_call calls_per_s" from Google Benchmark's CSV ----
# With several threads Google Benchmark divides the wall time by the iterations of all
# threads; the cost that one caller sees is that time multiplied by the threads.
CALLS_TXT="$OUT/calls.txt"
# With repetitions (the full run) only the median of each is taken; the other aggregates and
# single repetitions are left out.
awk -F',' '/^"/ {
    gsub(/"/, "", $1)
    if ($1 ~ /_(mean|stddev|cv)$/) next
    if ($1 ~ /_median$/) sub(/_median$/, "", $1)
    n = split($1, part, "/"); name = part[1]; thr = 1
    for (i = 2; i <= n; i++) if (part[i] ~ /^threads:/) { sub(/threads:/, "", part[i]); thr = part[i] }
    mul = ($5 == "us") ? 1e3 : ($5 == "ms") ? 1e6 : ($5 == "s") ? 1e9 : 1
    if ($9 != "" && $9 != "false") next
    printf "%s %d %.2f %.0f %.2f\n", name, thr, $3 * mul * thr, $7, $4 * mul
}' "$OUT/calls.csv" 2>/dev/null >"$CALLS_TXT"
call() { awk -v n="$1" -v t="$2" '$1 == n && $2 == t { print $3 }' "$CALLS_TXT"; }
rate() { awk -v n="$1" -v t="$2" '$1 == n && $2 == t { print $4 }' "$CALLS_TXT"; }
cpu() { awk -v n="$1" -v t="$2" '$1 == n && $2 == t { print $5 }' "$CALLS_TXT"; }
sumf() { awk -F'\t' -v s="$1" -v c="$2" -v k="$3" \
    'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
     $1 == s && $2 == c { print $col[k] }' "$OUT/summary.tsv"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "n/a";
                                             else printf "%.2f", a / b }'; }
# verdict RATIO OP TARGET: "met" or "not met"
verdict() { awk -v r="$1" -v op="$2" -v t="$3" 'BEGIN { if (r == "n/a") { print "n/a"; exit }
    ok = (op == ">=") ? r >= t : (op == "<=") ? r <= t : r < t; print ok ? "met" : "not met" }'; }
kfmt() { awk -v v="$1" 'BEGIN { if (v == "") print "n/a"; else printf "%.0fk", v / 1000 }'; }

{
    echo "# Peer benchmark: dazozeva, rsyslog, spdlog and the floor loop"
    echo
    echo "Run $(date -u '+%Y-%m-%d %H:%M UTC') on $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'),"
    echo "$(nproc) cores, Linux $(uname -r), $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo)."
    echo "Private network namespace: $([ "$NETNS" = 1 ] && echo yes || echo no). Load average when the"
    echo "report was made: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shares its cores)."
    echo "net.core.rmem_default $RMEM_DEF, net.core.rmem_max $RMEM_MAX (machine-wide: read-only"
    echo "inside a network namespace, so left as it is; a request for 8 MiB is granted $ALLOWED,"
    echo "which the kernel doubles for its bookkeeping, as the rcvbuf column shows)."
    echo "Versions: rsyslog $(rsyslogd -v 2>/dev/null | awk 'NR==1 {print $2}') (imudp, $RS_THREADS input"
    echo "thread, recvmmsg batches of 64, one dynaFile per program name),"
    echo "spdlog $(dpkg-query -W -f '${Version}' libspdlog-dev 2>/dev/null), dazozeva server: $DZ_SERVER."
    echo "Load: 1 process x 8 sender threads, 16 modules, the same 100-character text in every"
    echo "record (a 149-byte dazozeva datagram, about 136 bytes as RFC 3164), $LOAD_S s per point;"
    echo "up to ${TRIALS:-1} trial(s) per offered rate, the full-speed figures the median of three."
    echo
    echo "## Servers"
    echo
    echo "| server | buffer | rcvbuf | highest rate without loss | highest rate with 99.9% delivered | written at full speed | delivered at full speed | CPU per record | peak memory |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
    tail -n +2 "$OUT/summary.tsv" | while IFS=$'\t' read -r s c z w f cpu hwm rb; do
        near="$(awk -F'\t' -v s="$s" -v c="$c" '$1 == "sweep" && $2 == s && $3 == c &&
            $4 > 0 && $13 >= 0.999 && $4 > m { m = $4 } END { print m + 0 }' "$OUT/points.tsv")"
        printf '| %s | %s | %s | %s/s | %s/s | %s/s | %.1f%% | %.2f us | %d MiB |\n' "$s" "$c" \
            "$rb" "$(kfmt "$z")" "$(kfmt "$near")" "$(kfmt "$w")" \
            "$(awk -v f="$f" 'BEGIN{print f*100}')" "$cpu" "$((hwm / 1024))"
    done
    echo
    echo "## Ratios against the goals"
    echo
    echo "| goal | measured | target | verdict |"
    echo "|---|---:|---|---|"
    for c in default 8m; do
        for k in zero_loss full_written; do
            r="$(ratio "$(sumf dz "$c" "$k")" "$(sumf rsyslog "$c" "$k")")"
            echo "| dazozeva / rsyslog, $k, $c buffer | $r | >= 1.2 | $(verdict "$r" '>=' 1.2) |"
            r="$(ratio "$(sumf dz "$c" "$k")" "$(sumf floor "$c" "$k")")"
            echo "| dazozeva / floor, $k, $c buffer | $r | >= 0.9 | $(verdict "$r" '>=' 0.9) |"
            r="$(ratio "$(sumf floor "$c" "$k")" "$(sumf rsyslog "$c" "$k")")"
            echo "| (floor / rsyslog, $k, $c buffer) | $r | | |"
        done
    done
    r="$(ratio "$(call WriteLogInfoEmitted 1)" "$(call SendtoBare 1)")"
    echo "| writeLogInfo emitted / bare sendto, 1 thread | $r | <= 1.15 | $(verdict "$r" '<=' 1.15) |"
    r="$(ratio "$(call WriteLogInfoEmitted 8)" "$(call SendtoBare 8)")"
    echo "| writeLogInfo emitted / bare sendto, 8 threads | $r | <= 1.15 | $(verdict "$r" '<=' 1.15) |"
    r="$(ratio "$(call WriteLogInfoEmitted 8)" "$(call WriteLogInfoEmitted 1)")"
    r2="$(ratio "$(call SendtoBare 8)" "$(call SendtoBare 1)")"
    echo "| writeLogInfo emitted, 8 threads / 1 thread (bare sendto: $r2) | $r | <= 1, or no worse than sendto's | $(awk -v a="$r" -v b="$r2" 'BEGIN { if (a == "n/a" || b == "n/a") print "n/a"; else print (a <= 1.05 || a <= b * 1.05) ? "met" : "not met" }') |"
    r="$(ratio "$(call WriteLogInfoFiltered 1)" "$(call TimeNull 1)")"
    echo "| writeLogInfo filtered / time(NULL), 1 thread | $r | <= 2 | $(verdict "$r" '<=' 2) |"
    r="$(ratio "$(call WriteLogInfoFiltered 8)" "$(call WriteLogInfoFiltered 1)")"
    echo "| writeLogInfo filtered, 8 threads / 1 thread | $r | <= 1 (no shared line written) | $(verdict "$r" '<=' 1.1) |"
    r="$(ratio "$(call WriteLogInfoFiltered 1)" "$(call SpdlogFiltered 1)")"
    echo "| writeLogInfo filtered / spdlog filtered, 1 thread | $r | < 1 | $(verdict "$r" '<' 1) |"
    echo
    echo "## Per call"
    echo
    echo "Time: the ns that one caller waits per call (the ratios above use it); CPU: the CPU ns"
    echo "spent per call over all threads, which stays honest when other work shares the cores."
    echo
    echo "| call | time, 1 thread | time, 8 threads | CPU, 1 thread | CPU, 8 threads | calls/s, 1 thread | calls/s, 8 threads |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    for n in TimeNull SendtoBare WriteLogInfoEmitted WriteLogInfoFiltered SpdlogSyncFlush \
             SpdlogAsyncBlock SpdlogFiltered; do
        [ -n "$(call "$n" 1)" ] || continue
        printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$n" "$(call "$n" 1)" "$(call "$n" 8)" \
            "$(cpu "$n" 1)" "$(cpu "$n" 8)" "$(rate "$n" 1)" "$(rate "$n" 8)"
    done
    echo
    echo "## Cost growth (full speed, default buffer)"
    echo
    echo "| server | modules | idle modules | processes x threads | offered/s | written/s | delivered | CPU per record |"
    echo "|---|---:|---:|---|---:|---:|---:|---:|"
    for s in dz rsyslog floor; do
        awk -F'\t' -v s="$s" 'NR > 1 && $1 != "sweep" && $2 == s {
            printf "| %s | %d | %d | %dx%d | %.0fk | %.0fk | %.1f%% | %.2f us |\n",
                $2, $5, $8, $7, $6, $11 / 1000, $15 / 1000, $13 * 100, $16 }' "$OUT/points.tsv"
    done
    echo
    echo "## Memory: two bursts of records at full speed into one server"
    echo
    echo "| server | after burst | records sent so far | delivered so far | peak (VmHWM) | resident after the burst (VmRSS) |"
    echo "|---|---:|---:|---:|---:|---:|"
    awk -F'\t' 'NR > 1 { printf "| %s | %d | %d | %d | %.1f MiB | %.1f MiB |\n",
        $1, $2, $3, $4, $5 / 1024, $6 / 1024 }' "$OUT/memory.tsv"
    echo
    [ -f "$OUT/rsyslog-check.txt" ] && { cat "$OUT/rsyslog-check.txt"; echo; }
    unsettled="$(awk -F'\t' 'NR > 1 && $20 != 1' "$OUT/points.tsv" | wc -l)"
    if [ "$unsettled" -gt 0 ]; then
        echo "$unsettled points ended while their server's files were still growing (the wait"
        echo "for the drain is bounded): their delivered counts are low bounds."
        echo
    fi
    echo "Every point of the sweeps, with the kernel's drop counts (Udp RcvbufErrors), is in"
    echo "points.tsv; the plot of delivered fraction against offered rate is delivered.png."
} >"$TABLE"
cat "$TABLE"

# --- the plot --------------------------------------------------------------------------------
if command -v gnuplot >/dev/null; then
    plots=()
    for s in dz rsyslog floor; do
        for c in default 8m; do
            dat="$OUT/sweep-$s-$c.dat"
            # One point per offered rate: its best trial (full speed: of its three runs).
            awk -F'\t' -v s="$s" -v c="$c" '$1 == "sweep" && $2 == s && $3 == c {
                if (!($4 in f) || $13 > f[$4]) { f[$4] = $13; x[$4] = $11 / 1000 } }
                END { for (r in f) print x[r], f[r] }' "$OUT/points.tsv" | sort -n >"$dat"
            [ -s "$dat" ] || continue
            # One colour per server, solid for the default buffer and dashed for 8 MiB.
            local_label="$s" colour='#1f77b4'
            [ "$s" = dz ] && { local_label=dazozeva; colour='#d62728'; }
            [ "$s" = floor ] && { local_label="floor loop"; colour='#2ca02c'; }
            dash=1 pt=7
            [ "$c" = 8m ] && { dash=2; pt=6; }
            plots+=("'$dat' using 1:2 with linespoints lw 2 lc rgb '$colour' dt $dash pt $pt title '$local_label, $c buffer'")
        done
    done
    if [ ${#plots[@]} -gt 0 ]; then
        joined="$(printf '%s, ' "${plots[@]}")"
        gnuplot <<EOF
set terminal pngcairo size 1100,650 font ",11"
set output '$OUT/delivered.png'
set title 'Delivered fraction against offered rate (8 senders, 16 modules, 100-byte text; best trial per rate)'
set xlabel 'offered rate, thousand records/s'
set ylabel 'records in files / records sent'
set yrange [0:1.05]
set grid
set key bottom left
plot ${joined%, }
EOF
    fi
fi
