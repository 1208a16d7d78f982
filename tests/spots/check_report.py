"""Opens the HTML reports of spots in headless Chromium, through the DevTools
protocol on a pipe: every card and table loads with no console error, the
tables sort and filter, and hovering a blob of the overlay shows its row.

Usage: check_report.py --spots PROGRAM --data FIXTURES --photo PPM --out DIR
Exits 77 (skipped) when Chromium is not installed. Leaves screenshots of the
reports in DIR.
"""
import base64
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from checks import check, options, summary


class browser:
    """Headless Chromium driven over --remote-debugging-pipe (fd 3 in, fd 4 out)."""

    def __init__(self, program, profile):
        to_child, self.to_browser = os.pipe()
        self.from_browser, from_child = os.pipe()
        # Above 4, so that placing them on 3 and 4 cannot overwrite one.
        high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (to_child, from_child)]
        os.close(to_child)
        os.close(from_child)
        to_child, from_child = high

        def pipes():
            os.dup2(to_child, 3)
            os.dup2(from_child, 4)

        self.proc = subprocess.Popen(
            [program, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=pipes, close_fds=False)
        os.close(to_child)
        os.close(from_child)
        self.buffer = b""
        self.next_id = 0
        self.events = []
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        while True:
            reply = self.receive(60)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def receive(self, timeout):
        deadline = time.time() + timeout
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise RuntimeError("no answer from Chromium")
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed the pipe")
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\0", 1)
        message = json.loads(text)
        if "method" in message:
            self.events.append(message)
        return message

    def wait_for(self, method, timeout=60):
        deadline = time.time() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["method"] == method:
                    return self.events.pop(i)
            self.receive(max(0.1, deadline - time.time()))

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        for domain in ("Page", "Runtime", "Log"):
            self.send(domain + ".enable")
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 860, "deviceScaleFactor": 1, "mobile": False})
        self.events.clear()
        self.send("Page.navigate", {"url": url})
        self.wait_for("Page.loadEventFired")

    def js(self, expression):
        r = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                           "awaitPromise": True})
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expression[:60]}...: {r['exceptionDetails']}")
        return r["result"].get("value")

    def console_errors(self):
        # Drain what has arrived, then pick the errors.
        while b"\0" in self.buffer:
            self.receive(1)
        errors = []
        for e in self.events:
            p = e.get("params", {})
            if e["method"] == "Runtime.exceptionThrown":
                errors.append(p["exceptionDetails"].get("text", "exception"))
            elif e["method"] == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                errors.append(json.dumps(p.get("args")))
            elif e["method"] == "Log.entryAdded" and p["entry"]["level"] == "error":
                errors.append(p["entry"]["text"] + " " + p["entry"].get("url", ""))
        return errors

    def screenshot(self, path):
        png = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# Waits in the page until every picture that is shown has loaded (or failed).
WAIT_FOR_PICTURES = """new Promise((done) => {
  const check = () => [...document.images].filter((i) => i.offsetParent !== null && i.getAttribute("src"))
    .every((i) => i.complete) ? done(true) : setTimeout(check, 50);
  check();
})"""


def check_page(b, page, name, expected_cards, shots):
    b.open("file://" + os.path.abspath(page))
    b.js(WAIT_FOR_PICTURES)
    check(b.js("document.body.dataset.ready") == "yes", f"{name}: the page script did not finish")
    data = b.js("JSON.parse(document.getElementById('spots-data').textContent)")
    entries = data["entries"]
    check(len(entries) == expected_cards, f"{name}: {len(entries)} entries, expected {expected_cards}")
    cards = b.js("[...document.querySelectorAll('.card')].map((c) => ({"
                 "thumb: c.querySelector('img') ? c.querySelector('img').naturalWidth : -1,"
                 "error: c.querySelector('.error') ? c.querySelector('.error').textContent : '',"
                 "text: c.textContent}))")
    check(len(cards) == expected_cards, f"{name}: {len(cards)} cards shown")
    for e, c in zip(entries, cards):
        if e["error"]:
            check(c["error"] == e["error"], f"{name}: card of {e['title']} shows {c['error']!r}")
        else:
            check(c["thumb"] > 0, f"{name}: thumbnail of {e['title']} did not load")
            check(f"{e['blob_count']} blob" in c["text"], f"{name}: card of {e['title']} lacks its count")
    histogram = b.js("Number(document.getElementById('histogram-plot').dataset.blobs)")
    check(histogram == sum(e["blob_count"] for e in entries),
          f"{name}: the histogram holds {histogram} blobs")
    b.screenshot(os.path.join(shots, name + "-gallery.png"))

    hovered = False
    for i, e in enumerate(entries, start=1):
        b.js(f"location.hash = '#image-{i}'")
        b.js(WAIT_FOR_PICTURES)
        rows = b.js("document.querySelectorAll('#rows tr').length")
        if e["error"]:
            check(e["error"] in b.js("document.getElementById('view-error').textContent"),
                  f"{name}: view of {e['title']} lacks its error")
            continue
        check(rows == e["blob_count"], f"{name}: table of {e['title']} has {rows} rows of {e['blob_count']}")
        width = b.js("document.getElementById('full').naturalWidth")
        check(width == e["cols"], f"{name}: overlay of {e['title']} is {width} wide, expected {e['cols']}")
        if not hovered and e["blob_count"] >= 3:
            check_table_and_hover(b, name, e)
            b.screenshot(os.path.join(shots, name + "-view.png"))
            hovered = True
    check(hovered, f"{name}: no image with three blobs to hover")
    errors = b.console_errors()
    check(not errors, f"{name}: console errors {errors}")


def column(b, index):
    return b.js(f"[...document.querySelectorAll('#rows tr')].map((r) => Number(r.children[{index}].textContent))")


def check_table_and_hover(b, name, e):
    # Sorting: by area up, then down; by index back.
    b.js("document.querySelector('th[data-key=area]').click()")
    areas = column(b, 1)
    check(areas == sorted(areas) and len(areas) == e["blob_count"], f"{name}: area not sorted up")
    check(b.js("document.querySelector('th[data-key=area]').getAttribute('aria-sort')") == "ascending",
          f"{name}: area header not marked ascending")
    b.js("document.querySelector('th[data-key=area]').click()")
    check(column(b, 1) == sorted(areas, reverse=True), f"{name}: area not sorted down")
    b.js("document.querySelector('th[data-key=seed_level]').click()")
    seeds = column(b, 8)
    check(seeds == sorted(seeds), f"{name}: seed level not sorted")
    # Filtering.
    median = sorted(blob["area"] for blob in e["blobs"])[len(e["blobs"]) // 2]
    b.js(f"{{ const f = document.getElementById('filter'); f.value = 'area > {median}';"
         "f.dispatchEvent(new Event('input')); }")
    kept = column(b, 1)
    check(len(kept) == sum(blob["area"] > median for blob in e["blobs"]) and all(a > median for a in kept),
          f"{name}: filter area > {median} kept {len(kept)} rows")
    b.js("{ const f = document.getElementById('filter'); f.value = ''; f.dispatchEvent(new Event('input'));"
         "document.querySelector('th[data-key=index]').click(); }")
    check(column(b, 0) == list(range(1, e["blob_count"] + 1)), f"{name}: index order not restored")

    # Hover: the centre of the largest blob that is not inside a smaller one.
    def inside(blob, x, y):
        det = blob["var_x"] * blob["var_y"] - blob["cov_xy"] ** 2
        dx, dy = x - blob["x"], y - blob["y"]
        return det > 0 and (blob["var_y"] * dx * dx - 2 * blob["cov_xy"] * dx * dy
                            + blob["var_x"] * dy * dy) / det <= 4

    target = None
    for blob in sorted(e["blobs"], key=lambda bl: -bl["area"]):
        if not any(o["area"] < blob["area"] and inside(o, blob["x"], blob["y"]) for o in e["blobs"]):
            target = blob
            break
    if not check(target is not None, f"{name}: no blob to hover"):
        return
    box = b.js("(() => { const r = document.getElementById('full').getBoundingClientRect();"
               " return [r.left, r.top, r.width, r.height]; })()")
    x = box[0] + (target["x"] + 0.5) / e["cols"] * box[2]
    y = box[1] + (target["y"] + 0.5) / e["rows"] * box[3]
    b.send("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
    tip = b.js("document.getElementById('tip').textContent")
    shown = b.js("getComputedStyle(document.getElementById('tip')).display")
    check(shown == "block", f"{name}: no tip on hover")
    check(f"blob {target['index']}: {target['area']} pixels" in tip,
          f"{name}: hover at blob {target['index']} shows {tip!r}")
    check("centre x" in tip and "axes" in tip and "orientation" in tip and "colour" in tip,
          f"{name}: tip lacks a field: {tip!r}")
    hot = b.js("(document.querySelector('#rows tr.hot') || {dataset: {}}).dataset.index")
    check(hot == str(target["index"]), f"{name}: row {hot} marked, expected {target['index']}")


def main():
    opts = options("spots", "data", "photo", "out")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium is not installed; skipped")
        return 77
    os.makedirs(opts.out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="spots-report-")
    try:
        photos = os.path.join(tmp, "photos")
        os.makedirs(photos)
        for f in ("rgb8.png", "grey8.pgm", "rgb.jpg", "rgb16-tiles.tif"):
            shutil.copy(os.path.join(opts.data, f), photos)
        shutil.copy(opts.photo, photos)
        with open(os.path.join(opts.data, "rgb8.png"), "rb") as f:
            head = f.read(100)
        with open(os.path.join(photos, "cut.png"), "wb") as f:
            f.write(head)
        shutil.copy(opts.photo, os.path.join(tmp, "chelsea.ppm"))
        # Relative names, as a user would type them (they show on the cards).
        batch = os.path.join(tmp, "results", "index.html")
        r = subprocess.run([opts.spots, "detect", "-q", "--report", "results/index.html", "photos"],
                           capture_output=True, text=True, cwd=tmp)
        check(r.returncode == 1 and "cut.png" in r.stderr, f"batch: exit {r.returncode}, {r.stderr!r}")

        sweep = os.path.join(tmp, "sweep", "index.html")
        r = subprocess.run([opts.spots, "sweep", "--report", "sweep/index.html", "--dmax", "0.08:0.24:0.08",
                            "--amin", "20,50", "chelsea.ppm"], capture_output=True, text=True, cwd=tmp)
        check(r.returncode == 0, f"sweep: exit {r.returncode}, {r.stderr!r}")

        b = browser(chromium, os.path.join(tmp, "profile"))
        try:
            check_page(b, batch, "batch", 6, opts.out)
            b.session = None
            if os.path.exists(sweep):
                check_page(b, sweep, "sweep", 6, opts.out)
        finally:
            b.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
