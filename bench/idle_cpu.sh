#!/usr/bin/env bash
# CPU time of the logger waiting for data on an idle line, as a fraction of one core.
#
# Runs crv on the default PC with nothing on COM1's line (PC_COM1=idle), lets it start, then
# measures the CPU time (user + system, all threads) it uses over the next SECONDS seconds of
# waiting, and ends it with Ctrl-C's signal. The logger polls its receive queue without pause;
# the modelled CPU halts when the polling finds nothing, so the figure shows what that wait
# costs the host. Target: under 1% of one core.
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

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

PC_COM1=idle "$crv" >"$work/out.txt" 2>&1 &
pid=$!

# utime + stime of the whole process, in clock ticks (fields 14 and 15 of /proc/PID/stat;
# the command name in field 2 is in parentheses and has no spaces here).
cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$pid/stat"
}

sleep "$settle"
if ! kill -0 "$pid" 2>/dev/null; then
    echo "idle_cpu: crv ended during its start:" >&2
    cat "$work/out.txt" >&2
    exit 2
fi
start_ticks=$(cpu_ticks)
start_ns=$(date +%s%N)
sleep "$seconds"
end_ticks=$(cpu_ticks)
end_ns=$(date +%s%N)
kill -INT "$pid"
wait "$pid" || true

hz=$(getconf CLK_TCK)
awk -v ticks=$((end_ticks - start_ticks)) -v hz="$hz" -v ns=$((end_ns - start_ns)) '
    BEGIN {
        cpu = ticks / hz
        wall = ns / 1e9
        share = 100 * cpu / wall
        printf "idle_cpu: %.2f s CPU over %.2f s waiting: %.2f%% of one core (target < 1%%)\n",
               cpu, wall, share
        exit share < 1 ? 0 : 1
    }'
