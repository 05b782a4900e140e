#!/usr/bin/env bash
# CPU time of the logger waiting for data on an idle line, as a fraction of one core, next to
# `cat` reading an idle pty over the same seconds.
#
# Runs crv on the default PC with nothing on COM1's line (PC_COM1=idle), lets it start, then
# measures the CPU time (all threads) it uses over the next SECONDS seconds of
# waiting, and ends it with Ctrl-C's signal. The logger polls its receive queue without pause;
# the modelled CPU halts when the polling finds nothing and wakes for the system timer's ticks
# (18.2 a second), running as many ticks at a time as the lag budget lets it (PC_LAG from the
# environment; unset: the logger's default), so the figure shows what that wait costs the
# host. Also shown: the wake-ups a second of each (the times their threads were put on a CPU)
# and crv's largest lag of machine time behind host time (PC_STATS). Target: under 0.03% of
# one core at the logger's default, 0.08% with PC_LAG=4ms. Set PC_COM1 to measure with
# something else on the line (PC_COM1=board: the logger at work on the simulated board's
# readings).
#
# Usage: bench/idle_cpu.sh [CRV_BINARY [SECONDS]]   (default build/logger/crv, 10)
# Exit status: 0 when under the target, 1 above it, 2 when the run failed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
crv="${1:-$root/build/logger/crv}"
seconds="${2:-10}"
settle=1  # seconds for the start (boot, opening the port) before measuring

if [ ! -x "$crv" ]; then
    echo "idle_cpu: no crv binary at $crv (build it first)" >&2
    exit 2
fi
crv="$(cd "$(dirname "$crv")" && pwd)/$(basename "$crv")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

PC_COM1="${PC_COM1:-idle}" PC_STATS="$work/crv.stats" "$crv" >"$work/out.txt" 2>&1 &
pid=$!
# The anchor: cat of a pty nobody writes to (python3 holds the master open).
python3 -c 'import os, pty, sys, time
m, s = pty.openpty()
print(os.ttyname(s), flush=True)
time.sleep(3600)' >"$work/pty.txt" &
holder=$!
trap 'kill $holder 2>/dev/null; rm -rf "$work"' EXIT
for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ -s "$work/pty.txt" ] && break
    sleep 0.1
done
cat "$(head -1 "$work/pty.txt")" >/dev/null &
cat_pid=$!

# CPU time of all the process's threads in nanoseconds: the first field of each thread's
# /proc/PID/task/TID/schedstat (time spent on a CPU).
cpu_ns() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%d\n", sum }'
}
# The times all its threads were put on a CPU (the third field).
wakes() {
    cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $3 } END { printf "%d\n", sum }'
}

sleep "$settle"
if ! kill -0 "$pid" 2>/dev/null; then
    echo "idle_cpu: crv ended during its start:" >&2
    cat "$work/out.txt" >&2
    exit 2
fi
start_cpu=$(cpu_ns "$pid")
start_cat=$(cpu_ns "$cat_pid")
start_wakes=$(wakes "$pid")
start_cat_wakes=$(wakes "$cat_pid")
start_ns=$(date +%s%N)
sleep "$seconds"
end_cpu=$(cpu_ns "$pid")
end_cat=$(cpu_ns "$cat_pid")
end_wakes=$(wakes "$pid")
end_cat_wakes=$(wakes "$cat_pid")
end_ns=$(date +%s%N)
kill -INT "$pid"
wait "$pid" || true
kill "$cat_pid" 2>/dev/null || true

lag=$(awk '$1 == "lag_max_us" { printf "%.3f", $2 / 1000 }' "$work/crv.stats" 2>/dev/null || true)
target=0.03
[ "${PC_LAG:-}" = 4ms ] && target=0.08

awk -v cpu_ns=$((end_cpu - start_cpu)) -v cat_ns=$((end_cat - start_cat)) \
    -v ns=$((end_ns - start_ns)) -v crv_wakes=$((end_wakes - start_wakes)) \
    -v cat_wakes=$((end_cat_wakes - start_cat_wakes)) -v lag="${lag:-?}" -v target=$target \
    -v budget="${PC_LAG:-}" '
    BEGIN {
        wall = ns / 1e9
        share = 100 * cpu_ns / 1e9 / wall
        printf "idle_cpu: crv %.4f s CPU over %.2f s waiting: %.4f%% of one core (target < %s%%)\n",
               cpu_ns / 1e9, wall, share, target
        printf "idle_cpu: cat of an idle pty: %.4f%% of one core\n", 100 * cat_ns / 1e9 / wall
        printf "idle_cpu: wake-ups a second: crv %.1f, cat %.1f\n", crv_wakes / wall, cat_wakes / wall
        printf "idle_cpu: crv machine time lag max %s ms (PC_LAG=%s)\n", lag, budget
        exit share < target ? 0 : 1
    }'
