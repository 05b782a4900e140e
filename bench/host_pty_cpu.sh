#!/usr/bin/env bash
# CPU time of the logger on a pty line carrying a reading every 100 ms, as a fraction of one
# core, measured side by side with a plain `cat` of another pty fed the same way and with tio,
# a serial terminal, logging a third one to a file.
#
# Makes three pty pairs. crv runs with PC_COM1 set to the first slave; cat reads the second
# (set raw, as the logger's line end sets its own); tio (2400 8N2, muted, logging to a file,
# its own terminal a fourth pty) reads the third. One writer puts the same reading line on
# every master every 100 ms, the board's line forms in turn. After a settling second, the CPU
# time of every thread of each (schedstat) is taken over SECONDS seconds, with the times each
# thread was put on a CPU (its wake-ups). crv's figure is what bridging a host line costs on
# top of the logger's own work: the halted CPU thread waking for each arrival, reading it and
# running the events and interrupts, and the I/O thread's checks of the device. crv runs with
# the environment's PC_LAG (unset: the logger's default) and reports, through PC_STATS, the
# largest lag of its machine time behind host time. Target: crv at most 1.5 times tio.
#
# Needs python3 (for the ptys and the writer) and tio (Debian package tio: installed here with
# apt-get when run as root, otherwise `apt-get install tio` first).
# Usage: bench/host_pty_cpu.sh [CRV_BINARY [SECONDS]]   (default build/logger/crv, 10)
# Exit status: 0 when measured, 2 when the run failed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
crv="${1:-$root/build/logger/crv}"
seconds="${2:-10}"

if [ ! -x "$crv" ]; then
    echo "host_pty_cpu: no crv binary at $crv (build it first)" >&2
    exit 2
fi
if ! command -v python3 >/dev/null; then
    echo "host_pty_cpu: needs python3" >&2
    exit 2
fi
if ! command -v tio >/dev/null; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        apt-get install -y tio >/dev/null || true
    fi
    if ! command -v tio >/dev/null; then
        echo "host_pty_cpu: needs tio (apt-get install tio)" >&2
        exit 2
    fi
fi
crv="$(cd "$(dirname "$crv")" && pwd)/$(basename "$crv")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

CRV="$crv" SECONDS_TO_MEASURE="$seconds" python3 - <<'EOF'
import os, pty, signal, subprocess, sys, time, tty

crv = os.environ["CRV"]
seconds = float(os.environ["SECONDS_TO_MEASURE"])
settle = 1.0     # boot, opening the port, the first lines
period = 0.1     # one reading line every 100 ms

def make_pty():
    master, slave = pty.openpty()
    name = os.ttyname(slave)
    os.close(slave)
    return master, name

def sched(pid):
    # Per thread: CPU time (ns) and the times it was put on a CPU, from schedstat.
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                fields = f.read().split()
            threads[tid] = (int(fields[0]), int(fields[2]))
        except OSError:
            pass  # a thread that ended meanwhile
    return threads

def cpu_ns(pid):
    return sum(ns for ns, _ in sched(pid).values())

def wakes_by_thread(before, after):
    return sorted((after[t][1] - before.get(t, (0, 0))[1] for t in after), reverse=True)

crv_master, crv_slave = make_pty()
cat_master, cat_slave = make_pty()
tio_master, tio_slave = make_pty()
keep = os.open(cat_slave, os.O_RDWR | os.O_NOCTTY)
tty.setraw(keep)  # cat reads the line as the logger's line end does: raw
term_master, term_slave = pty.openpty()  # tio's own terminal

env = dict(os.environ, PC_COM1=crv_slave, TZ="UTC", PC_STATS=os.path.abspath("crv.stats"))
logger = subprocess.Popen([crv, "1", "1"], env=env, stdout=subprocess.DEVNULL,
                          stderr=open("crv.err", "w"))
cat = subprocess.Popen(["cat", cat_slave], stdout=subprocess.DEVNULL)
tio = subprocess.Popen(["tio", "-b", "2400", "-s", "2", "--mute", "-l", "--log-file",
                        "tio.log", tio_slave], stdin=term_slave, stdout=term_slave,
                       stderr=term_slave)
masters = [crv_master, cat_master, tio_master]

def line(n):
    sensor = n % 4 + 1
    value = "%.2f" % (20 + (n % 50) / 10.0)
    if n % 2:
        return ("%d DS%d temp = %s\r\n" % (sensor, sensor, value)).encode()
    return ("%d %s\r\n" % (sensor, value)).encode()

def drain(fd):
    # The logger writes nothing, but a pty echo or a stray byte must not fill the master.
    try:
        os.set_blocking(fd, False)
        while os.read(fd, 4096):
            pass
    except (BlockingIOError, OSError):
        pass

def feed(until, n):
    next_at = time.monotonic()
    while time.monotonic() < until:
        data = b"R 2.1\r\n" if n == 0 else line(n)
        for fd in masters:
            os.write(fd, data)
        for fd in masters + [term_master]:
            drain(fd)
        n += 1
        next_at += period
        time.sleep(max(0.0, next_at - time.monotonic()))
    return n

n = feed(time.monotonic() + settle, 0)
if logger.poll() is not None:
    sys.stderr.write("host_pty_cpu: crv ended during its start:\n" + open("crv.err").read())
    sys.exit(2)
start_wall = time.monotonic_ns()
before = [sched(p.pid) for p in (logger, cat, tio)]
n = feed(time.monotonic() + seconds, n)
after = [sched(p.pid) for p in (logger, cat, tio)]
wall = (time.monotonic_ns() - start_wall) / 1e9
start = [sum(ns for ns, _ in b.values()) for b in before]
end = [sum(ns for ns, _ in a.values()) for a in after]
wakes = [wakes_by_thread(b, a) for b, a in zip(before, after)]

logger.send_signal(signal.SIGINT)
cat.terminate()
tio.terminate()
for p in (logger, cat, tio):
    p.wait(timeout=10)

crv_share, cat_share, tio_share = (100.0 * (e - s) / 1e9 / wall for s, e in zip(start, end))
lines = int(seconds / period)
print("host_pty_cpu: %d reading lines over %.2f s, one every %d ms" % (lines, wall, period * 1000))
print("host_pty_cpu: crv on the pty:      %.3f%% of one core" % crv_share)
print("host_pty_cpu: cat of a pty:        %.3f%% of one core" % cat_share)
print("host_pty_cpu: tio logging a pty:   %.3f%% of one core" % tio_share)
if tio_share > 0:
    print("host_pty_cpu: crv / tio = %.2f (target at most 1.5)" % (crv_share / tio_share))
def per_second(counts):
    return "%.1f (%s)" % (sum(counts) / wall, " + ".join("%.1f" % (c / wall) for c in counts if c))
print("host_pty_cpu: wake-ups a second: crv %s, cat %s, tio %s"
      % (per_second(wakes[0]), per_second(wakes[1]), per_second(wakes[2])))
try:
    stats = dict(line.split() for line in open("crv.stats"))
    print("host_pty_cpu: crv's machine time lag max %.3f ms (PC_LAG=%s)"
          % (float(stats["lag_max_us"]) / 1e3, os.environ.get("PC_LAG", "")))
except OSError:
    print("host_pty_cpu: crv wrote no PC_STATS file (a crv before it)")
EOF
