"""crv's live page in a real browser: headless Chromium driven through its WebDriver, against
the real crv, the test playing the board on the pty that PC_COM1=pty makes (or the simulated
board), crv's console on a pseudo-terminal as on a screen.

Usage: browser_test.py CRV_BINARY [TEST_NAME]
With CRV_PAGE_SCREENSHOTS=DIR set, the page is also saved as screenshots of a phone-sized and
a desktop-sized window, light and dark, into DIR.
"""

import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CRV = None
WAIT = 20  # seconds for anything that should come at once

# The sensors' line colours in the drawing, as the plot library strokes them (percent).
COLOURS = [(0.0, 44.7, 69.8), (83.5, 36.9, 0.0), (0.0, 62.0, 45.1), (80.0, 47.5, 65.5)]


def wait_until(what, timeout=WAIT, step=0.05):
    """Calls what() until it gives something true; gives that, or None after timeout."""
    until = time.monotonic() + timeout
    while True:
        got = what()
        if got or time.monotonic() > until:
            return got
        time.sleep(step)


class Crv:
    """crv --metrics on a free port in a directory of its own, its console on a pty."""

    def __init__(self, board, args=("1", "1"), files=None):
        self.dir = tempfile.mkdtemp(prefix="crv_page_")
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w", newline="") as f:
                f.write(text)
        master, slave = pty.openpty()
        env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS") or k == "PATH"}
        env.update(TZ="UTC", PC_COM1=board)
        self.err_path = os.path.join(self.dir, "stderr.txt")
        with open(self.err_path, "w") as err:
            self.process = subprocess.Popen(
                [CRV, "--metrics=127.0.0.1:0", *args], cwd=self.dir, env=env,
                stdin=slave, stdout=slave, stderr=err, start_new_session=True)
        os.close(slave)
        self.master = master
        self.out = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        found = wait_until(lambda: re.search(r"Selected metrics at http://127\.0\.0\.1:(\d+)/",
                                             self.text()))
        assert found, self.text() + self.err()
        self.url = "http://127.0.0.1:%s" % found.group(1)
        self.board = None
        if board == "pty":
            line = wait_until(lambda: re.search(r"COM1: (/dev/pts/\d+)", self.err()))
            assert line, self.err()
            self.board = os.open(line.group(1), os.O_RDWR | os.O_NOCTTY)
        assert wait_until(lambda: "Awaiting data" in self.text()), self.text()

    def _read(self):
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    return
                if not data:
                    return
                with self.lock:
                    self.out += data.decode("utf-8", "replace")

    def text(self):
        with self.lock:
            return self.out

    def err(self):
        with open(self.err_path) as f:
            return f.read()

    def send(self, line):
        os.write(self.board, (line + "\r\n").encode())

    def cells(self):
        """The four cells of the console's last table row, blanks cut ('' for an empty one)."""
        rows = re.findall(r"\| \d{4}-\d{3} \d\d:\d\d:\d\d \|(.{36})\r", self.text())
        return [c.strip() for c in rows[-1].split("|")[:4]] if rows else None

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=5) as answer:
            return answer.read().decode()

    def readings(self):
        return json.loads(self.get("/readings.json"))

    def json_cells(self):
        """The sensors of the page's JSON as cells: '' for a sensor without a value."""
        return [v or "" for v in self.readings()["sensors"]]

    def records(self):
        """The day's log records, as lists of their nine fields."""
        out = []
        for name in sorted(os.listdir(self.dir)):
            if name.endswith(".log"):
                with open(os.path.join(self.dir, name), newline="") as f:
                    out += [r.split(",") for r in f.read().split("\r\n") if r]
        return out

    def stop(self):
        if self.board is not None:
            os.close(self.board)
        os.killpg(self.process.pid, 2)
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        shutil.rmtree(self.dir, ignore_errors=True)


def browser(width, height, scripts=True, scale=1):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
                     "--window-size=%d,%d" % (width, height),
                     "--force-device-scale-factor=%g" % scale):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    if not scripts:
        driver.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
    return driver


def page_values(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('.sensors .value')].map(e => e.textContent)")


def stale(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('.sensors .value')]"
        ".map(e => e.classList.contains('stale'))")


def sensor_paths(svg):
    """Stroked paths in each sensor's colour."""
    counts = [0, 0, 0, 0]
    for element in re.findall(r"<path[^>]*>", svg):
        stroke = re.search(r"stroke:rgb\(([\d.]+)%,([\d.]+)%,([\d.]+)%\)", element)
        if not stroke or ' d="' not in element:
            continue
        rgb = [float(v) for v in stroke.groups()]
        for i, colour in enumerate(COLOURS):
            if all(abs(a - b) < 0.6 for a, b in zip(rgb, colour)):
                counts[i] += 1
    return counts


def day_of(t):
    tm = time.gmtime(t)
    return tm.tm_year, tm.tm_yday - 1


def earlier_day_log(year, yday, records, skip=()):
    """A log file's text: records every 30 s from midnight, four sensors, some left empty."""
    lines = []
    for n in range(records):
        t = n * 30
        values = ["%.2f" % (20 + i * 3 + ((n * (i + 1)) % 40) / 10) if i not in skip else ""
                  for i in range(4)]
        lines.append("%04d,%03d,%02d,%02d,%02d,%s\r\n" %
                     (year, yday, t // 3600, t // 60 % 60, t % 60, ",".join(values)))
    return "".join(lines)


class LivePage(unittest.TestCase):
    def browser_errors(self, driver):
        return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]

    def test_the_page_follows_the_board_and_the_console(self):
        now = time.time()
        year, yday = day_of(now)
        yyear, yyday = day_of(now - 86400)
        # Today's file already holds the morning's records (the logger appends to it), and
        # yesterday has a file; the day before has none.
        seconds_today = int(now % 86400)
        files = {"%04d%03d.log" % (year, yday): earlier_day_log(year, yday,
                                                                  max(seconds_today // 30 - 10, 2)),
                 "%04d%03d.log" % (yyear, yyday): earlier_day_log(yyear, yyday, 2880, skip=(2,))}
        crv = Crv("pty", files=files)
        driver = browser(1280, 900)
        try:
            crv.send("R 2.1")
            for line in ("1 21.25", "2 18.50", "3 25.00", "4 4.75"):
                crv.send(line)
            assert wait_until(lambda: crv.readings()["sensors"][3] == "4.75"), crv.text()
            # One more reading in a new second: its record carries all four values.
            time.sleep(1.1)
            crv.send("1 -3.50")
            assert wait_until(lambda: crv.readings()["sensors"][0] == "-3.50")
            driver.get(crv.url + "/")
            expected = ["-3.50", "18.50", "25.00", "4.75"]
            self.assertEqual(page_values(driver), expected)
            self.assertEqual(crv.json_cells(), expected)
            wait_until(lambda: crv.cells() == expected)
            self.assertEqual(crv.cells(), expected)
            self.assertEqual(crv.records()[-1][5:], expected)
            self.assertEqual(driver.find_element("id", "board").text, "Board up: lines arriving")
            last = crv.readings()["last"]
            self.assertEqual(driver.find_element("id", "last").text, last)

            # A changed value is on the page within 2 s.
            crv.send("3 30.25")
            sent = time.monotonic()
            self.assertTrue(wait_until(lambda: page_values(driver)[2] == "30.25", 2.5))
            self.assertLess(time.monotonic() - sent, 2.0)

            # DS2 stops reporting: its cell empties on the page when the console's does.
            lines = ("2 18.75", "1 21.00", "3 30.00", "4 5.00", "1 21.50", "3 29.75")
            for i, line in enumerate(lines):
                crv.send(line)
                value = line.split()[1]
                assert wait_until(lambda: value in (crv.cells() or [])), crv.text()
                console = crv.cells()
                self.assertEqual(console[1] == "", i >= 5, console)  # shown in 5 rows
                self.assertTrue(wait_until(lambda: page_values(driver) == console, 2.5),
                                (page_values(driver), console))

            # Today's curves: one line per sensor in the drawing the page shows, loaded.
            src = driver.find_element("id", "plot").get_attribute("src")
            self.assertIn("/plot.svg?day=%04d%03d" % (year, yday), src)
            self.assertTrue(driver.execute_script(
                "const p = document.getElementById('plot'); return p.complete && "
                "p.naturalWidth > 0"))
            self.assertEqual(sensor_paths(crv.get(src[len(crv.url):])), [1, 1, 1, 1])
            # Beside each value: its age and today's lowest and highest reading.
            self.assertTrue(wait_until(lambda: driver.find_element("id", "DS1-range").text ==
                                       "today -3.50 to 21.50"),
                            driver.find_element("id", "DS1-range").text)
            self.assertRegex(driver.find_element("id", "DS3-age").text, r"^\d+ s ago$")
            # The links: today and yesterday, which have files; yesterday's DS3 had no value.
            links = [a.get_attribute("href") for a in
                     driver.find_elements("css selector", ".days a")]
            self.assertEqual([h[len(crv.url):] for h in links],
                             ["/day?day=%04d%03d" % (year, yday),
                              "/day?day=%04d%03d" % (yyear, yyday)])
            # Yesterday's page: its drawing, the way to today and back; no day before it.
            driver.get(links[1])
            self.assertEqual(sensor_paths(crv.get(
                "/plot.svg?day=%04d%03d" % (yyear, yyday))), [1, 1, 0, 1])
            self.assertTrue(wait_until(lambda: driver.execute_script(
                "const p = document.getElementById('plot'); return p.complete && "
                "p.naturalWidth > 0")))
            self.assertEqual(driver.find_element("id", "previous").tag_name, "span")
            driver.find_element("id", "next").click()
            self.assertEqual(driver.current_url, links[0])
            driver.find_element("id", "previous").click()
            self.assertEqual(driver.current_url, links[1])
            # In dark colours by the system's setting, the drawing's white turned dark too.
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            self.assertEqual(driver.execute_script(
                "return getComputedStyle(document.body).backgroundColor"), "rgb(20, 20, 20)")
            self.assertIn("invert", driver.execute_script(
                "return getComputedStyle(document.getElementById('plot')).filter"))
            driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
            driver.find_element("id", "back").click()
            self.assertTrue(wait_until(lambda: page_values(driver) == crv.cells()))

            self.assertEqual(self.browser_errors(driver), [])

            # Scripts off: the page as served shows the values of its moment.
            quiet = browser(390, 844, scripts=False)
            try:
                quiet.get(crv.url + "/")
                # (By now the board may be silent: the values as the table shows them, current
                # or greyed.)
                self.assertEqual(page_values(quiet), crv.cells())
                self.assertEqual(page_values(quiet), [l["value"] if l and l["table"] else ""
                                                      for l in crv.readings()["latest"]])
                self.assertEqual(quiet.find_element("id", "last").text, crv.readings()["last"])
                self.assertEqual(self.browser_errors(quiet), [])
            finally:
                quiet.quit()

            shots = os.environ.get("CRV_PAGE_SCREENSHOTS")
            if shots:
                take_screenshots(crv.url, shots)
        finally:
            driver.quit()
            crv.stop()

    def test_a_silent_board_looks_silent(self):
        crv = Crv("pty")
        driver = browser(390, 844)
        try:
            crv.send("R 2.1")
            for line in ("1 21.25", "2 18.50", "3 25.00", "4 4.75"):
                crv.send(line)
            assert wait_until(lambda: crv.json_cells()[3] == "4.75"), crv.text()
            driver.get(crv.url + "/")
            values = ["21.25", "18.50", "25.00", "4.75"]
            self.assertEqual(page_values(driver), values)
            # Silent past its window: the console keeps its row; the page greys the last
            # values with their time, and the JSON has nulls with the last values beside.
            self.assertTrue(wait_until(lambda: driver.find_element("id", "board").text
                                       .startswith("Board silent for"), 10))
            self.assertEqual(crv.cells(), values)
            readings = crv.readings()
            self.assertEqual(readings["sensors"], [None] * 4)
            self.assertEqual([l["value"] for l in readings["latest"]], values)
            self.assertTrue(wait_until(lambda: stale(driver) == [True] * 4))
            self.assertEqual(page_values(driver), values)
            for i, name in enumerate(("DS1", "DS2", "DS3", "DS4")):
                self.assertEqual(driver.find_element("id", name + "-age").text,
                                 "last at " + readings["latest"][i]["at"])
                self.assertRegex(readings["latest"][i]["at"], r"^\d\d:\d\d:\d\d$")
            # So does the page as served, without scripts.
            quiet = browser(390, 844, scripts=False)
            try:
                quiet.get(crv.url + "/")
                self.assertEqual(stale(quiet), [True] * 4)
                self.assertEqual(page_values(quiet), values)
            finally:
                quiet.quit()

            # A version line brings the board back, not its values; DS2's own reading, DS2's.
            crv.send("R 2.1")
            self.assertTrue(wait_until(lambda: driver.find_element("id", "board").text ==
                                       "Board up: lines arriving"))
            self.assertEqual(stale(driver), [True] * 4)
            crv.send("2 19.00")
            self.assertTrue(wait_until(lambda: stale(driver) == [True, False, True, True]))
            self.assertEqual(page_values(driver), crv.cells())
            self.assertEqual(crv.json_cells(), ["", "19.00", "", ""])
            self.assertRegex(driver.find_element("id", "DS2-age").text, r"^\d+ s ago$")
            self.assertEqual(self.browser_errors(driver), [])
        finally:
            driver.quit()
            crv.stop()

    def test_the_simulated_board_with_three_sensors(self):
        crv = Crv("board,period=100ms,sensors=3")
        driver = browser(390, 844)
        try:
            driver.get(crv.url + "/")
            # Within a few periods the script has the board's values: three sensors, DS4 empty
            # as on the console; the first record's day has its drawing on the page.
            self.assertTrue(wait_until(
                lambda: all(page_values(driver)[:3]) and crv.readings()["records"] > 0))
            self.assertEqual(page_values(driver)[3], "")
            self.assertEqual(wait_until(crv.cells)[3], "")
            self.assertEqual(driver.find_element("id", "board").text, "Board up: lines arriving")
            self.assertTrue(wait_until(
                lambda: driver.find_elements("id", "plot") and driver.execute_script(
                    "return document.getElementById('plot').naturalWidth > 0")))
            # On a phone's width the page shows the narrow drawing, and at a device-pixel ratio
            # of 1 its smallest text, the legend's ranges (two pixels under the axes' labels,
            # which it draws at 15), is 10 CSS pixels or more as shown.
            src = driver.execute_script("return document.getElementById('plot').currentSrc")
            self.assertIn("&size=narrow", src)
            view_width = float(re.search(r'viewBox="0 0 ([\d.]+) ',
                                         crv.get(src[len(crv.url):])).group(1))
            shown_width = driver.execute_script(
                "return document.getElementById('plot').getBoundingClientRect().width")
            self.assertGreaterEqual((15 - 2) * shown_width / view_width, 10,
                                    (shown_width, view_width))
            self.assertEqual(self.browser_errors(driver), [])
        finally:
            driver.quit()
            crv.stop()


def take_screenshots(url, folder):
    os.makedirs(folder, exist_ok=True)
    for name, width, height, scale in (("phone", 390, 844, 2), ("desktop", 1280, 900, 1)):
        driver = browser(width, height, scale=scale)
        try:
            for scheme in ("light", "dark"):
                driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                driver.get(url + "/")
                wait_until(lambda: driver.execute_script(
                    "const p = document.getElementById('plot'); return !p || p.complete"))
                time.sleep(1.2)  # one poll of the script
                height_all = driver.execute_script("return document.body.scrollHeight")
                driver.set_window_size(width, max(height, height_all + 140))
                driver.save_screenshot(os.path.join(folder, "%s-%s.png" % (name, scheme)))
                driver.set_window_size(width, height)
        finally:
            driver.quit()


if __name__ == "__main__":
    CRV = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
