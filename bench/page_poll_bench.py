#!/usr/bin/env python3
"""The cost of the live page for the logger, measured on a running crv --metrics (the simulated
board every 100 ms, a record every second):

- one poll of the page's JSON: the CPU time of all of crv's threads over 10,000 back-to-back
  GET /readings.json on one kept-alive connection, divided by 10,000, next to GET /metrics
  measured the same way in the same run (the order alternating), and crv's own CPU over the
  same wall time without requests, so that its own work (the board, the modelled PC) can be
  told apart;
- drawing a day of 2,880 records on request: the response time of /plot.svg for a day whose
  file has just grown (drawn anew), next to the same request answered from the kept drawing;
- whether every interval kept its record meanwhile.

Three runs; min/median/max of each figure.
Usage: bench/page_poll_bench.py [CRV_BINARY [REQUESTS]]  (default build/logger/crv, 10000)
Exit status: 0 when measured, 2 when a run failed or a record was missed.
"""

import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

DAY = "2026300"  # the day of 2,880 records the benchmark writes


def cpu_ns(pid):
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def get(sock, path):
    """One GET on a kept-alive connection; gives the body's length."""
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    got = b""
    while True:
        head = got.find(b"\r\n\r\n")
        if head >= 0:
            length = int(re.search(rb"Content-Length: (\d+)", got[:head]).group(1))
            if len(got) >= head + 4 + length:
                return length
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise RuntimeError("connection closed")
        got += chunk


def many(pid, port, path, count):
    """CPU microseconds of crv per request, and the wall time taken."""
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        before = cpu_ns(pid)
        start = time.monotonic()
        for _ in range(count):
            get(sock, path)
        wall = time.monotonic() - start
        return (cpu_ns(pid) - before) / 1000 / count, wall


def day_of_records():
    lines = []
    for t in range(0, 86400, 30):
        lines.append("2026,300,%02d,%02d,%02d,%.2f,%.2f,%.2f,%.2f\r\n" % (
            t // 3600, t // 60 % 60, t % 60, 21 + 2 * math.sin(t / 9000),
            18 + 3 * math.cos(t / 7000), 25 + math.sin(t / 5000), 4 + math.cos(t / 11000)))
    return "".join(lines)


def every_interval_recorded(folder):
    seconds = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".log") and not name.startswith(DAY):
            with open(os.path.join(folder, name), newline="") as f:
                for record in f.read().split("\r\n"):
                    fields = record.split(",")
                    if len(fields) == 9:
                        seconds.append(int(fields[2]) * 3600 + int(fields[3]) * 60 +
                                       int(fields[4]))
    ok = len(seconds) > 0 and all(b == (a + 1) % 86400 for a, b in zip(seconds, seconds[1:]))
    return ok, len(seconds)


def one_run(crv, count, metrics_first):
    folder = tempfile.mkdtemp(prefix="crv_page_bench_")
    with open(os.path.join(folder, DAY + ".log"), "w", newline="") as f:
        f.write(day_of_records())
    out = open(os.path.join(folder, "out.txt"), "w")
    env = dict(os.environ, PC_COM1="board,period=100ms", TZ="UTC")
    process = subprocess.Popen([crv, "--metrics=127.0.0.1:0", "1", "1"], cwd=folder, env=env,
                               stdout=out, stderr=subprocess.STDOUT)
    try:
        port = 0
        for _ in range(400):
            with open(os.path.join(folder, "out.txt")) as f:
                found = re.search(r"Selected metrics at http://127\.0\.0\.1:(\d+)/", f.read())
            if found:
                port = int(found.group(1))
                break
            time.sleep(0.05)
        if not port:
            raise RuntimeError("crv did not start")
        result = {}
        order = ["/metrics", "/readings.json"] if metrics_first else ["/readings.json",
                                                                      "/metrics"]
        walls = []
        for path in order:
            result[path], wall = many(process.pid, port, path, count)
            walls.append(wall)
        before = cpu_ns(process.pid)
        time.sleep(sum(walls) / 2)
        result["idle"] = (cpu_ns(process.pid) - before) / 1000 / count

        # The drawing: the day's file grown by one record (drawn anew), then the same request
        # again (the drawing kept). Times of one request, from sending to the last byte.
        drawn, kept = [], []
        with socket.create_connection(("127.0.0.1", port)) as sock:
            for n in range(5):
                with open(os.path.join(folder, DAY + ".log"), "a", newline="") as f:
                    f.write("2026,300,23,59,59,21.00,18.00,25.00,4.00\r\n")
                start = time.monotonic()
                get(sock, "/plot.svg?day=" + DAY)
                drawn.append(time.monotonic() - start)
                start = time.monotonic()
                get(sock, "/plot.svg?day=" + DAY)
                kept.append(time.monotonic() - start)
        result["drawn"] = statistics.median(drawn) * 1000
        result["kept"] = statistics.median(kept) * 1000

        # At least five intervals in the log, so that a missed one would show.
        for _ in range(100):
            if every_interval_recorded(folder)[1] >= 5:
                break
            time.sleep(0.1)
    finally:
        process.send_signal(signal.SIGINT)
        process.wait()
        out.close()
    result["recorded"], result["records"] = every_interval_recorded(folder)
    shutil.rmtree(folder, ignore_errors=True)
    return result


def report(what, values, unit):
    values = sorted(values)
    print("%-50s min %8.2f  median %8.2f  max %8.2f %s" % (
        what, values[0], values[len(values) // 2], values[-1], unit))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    crv = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(here, "..", "build", "logger", "crv"))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    runs = []
    for r in range(3):
        run = one_run(crv, count, r % 2 == 1)
        print("run %d: JSON %.2f us CPU/request, /metrics %.2f us, idle %.2f us per request's "
              "time; a day drawn %.1f ms, kept %.2f ms; %d records%s" % (
                  r + 1, run["/readings.json"], run["/metrics"], run["idle"], run["drawn"],
                  run["kept"], run["records"], ", none missed" if run["recorded"]
                  else ", SOME INTERVAL MISSED"))
        runs.append(run)
    print("%d requests of each per run, 3 runs" % count)
    report("crv, CPU per GET /readings.json (all threads)", [r["/readings.json"] for r in runs],
           "us")
    report("crv, CPU per GET /metrics (all threads)", [r["/metrics"] for r in runs], "us")
    report("crv's own CPU over a request's time", [r["idle"] for r in runs], "us")
    report("a 2,880-record day drawn on request", [r["drawn"] for r in runs], "ms")
    report("the same, from the kept drawing", [r["kept"] for r in runs], "ms")
    recorded = all(r["recorded"] for r in runs)
    print("every interval recorded meanwhile: %s" % ("yes" if recorded else "NO"))
    return 0 if recorded else 2


if __name__ == "__main__":
    sys.exit(main())
