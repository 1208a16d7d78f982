#!/usr/bin/env python3
"""Runs spots and checks its JSON against the schema in the repository, loads
it with Python's json module, reads the CSV with the csv module, and watches
the progress line through a pseudo-terminal.

Exit status 0 when all checks pass, 1 on a failure, 77 when python3-jsonschema
is missing (CTest reports the test as skipped)."""

import csv
import io
import json
import math
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile

from checks import check, options, summary

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed; skipping", file=sys.stderr)
    sys.exit(77)

TOP_KEYS = ["format", "version", "image", "parameters", "blob_count", "blobs"]
IMAGE_KEYS = ["file", "rows", "cols", "planes", "value_max"]
PARAMETER_KEYS = ["dmax", "cmin", "amin", "minc", "miter", "lowsc", "roi_side", "mask"]
BLOB_KEYS = ["index", "area", "x", "y", "mean_x", "mean_y", "var_x", "cov_xy", "var_y",
             "semi_major", "semi_minor", "orientation_deg", "colour", "seed_level"]

def run(spots, *args, **kwargs):
    return subprocess.run([spots, *args], capture_output=True, check=False, **kwargs)


def check_document(doc, validator, where):
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.path))
    for e in errors:
        check(False, f"{where}: schema: {'/'.join(map(str, e.path))}: {e.message}")
    check(list(doc) == TOP_KEYS, f"{where}: key order {list(doc)}")
    check(list(doc["image"]) == IMAGE_KEYS, f"{where}: image key order")
    check(list(doc["parameters"]) == PARAMETER_KEYS, f"{where}: parameter key order")
    check(doc["blob_count"] == len(doc["blobs"]), f"{where}: blob_count")
    for k, b in enumerate(doc["blobs"]):
        here = f"{where}: blob {k + 1}"
        check(list(b) == BLOB_KEYS, f"{here}: key order {list(b)}")
        check(b["index"] == k + 1, f"{here}: index")
        check(b["x"] == b["mean_x"] - 1 and b["y"] == b["mean_y"] - 1, f"{here}: 0-based centroid")
        check(0 <= b["x"] < doc["image"]["cols"] and 0 <= b["y"] < doc["image"]["rows"],
              f"{here}: centroid outside the image")
        a, c, cov = b["var_x"], b["var_y"], b["cov_xy"]
        d = math.sqrt(4 * cov * cov + (a - c) ** 2)
        major, minor = 2 * math.sqrt((a + c + d) / 2), 2 * math.sqrt((a + c - d) / 2)
        check(math.isclose(b["semi_major"], major, rel_tol=1e-12), f"{here}: semi_major")
        check(math.isclose(b["semi_minor"], minor, rel_tol=1e-9, abs_tol=1e-12), f"{here}: semi_minor")
        angle = math.degrees(0.5 * math.atan2(2 * cov, a - c))
        if angle <= -90:
            angle += 180
        check(math.isclose(b["orientation_deg"], angle, rel_tol=1e-12, abs_tol=1e-12),
              f"{here}: orientation {b['orientation_deg']} vs {angle}")
        check(len(b["colour"]) == doc["image"]["planes"], f"{here}: colour planes")
        check(all(0 <= v <= doc["image"]["value_max"] for v in b["colour"]), f"{here}: colour range")


def check_csv(text, doc, where):
    rows = list(csv.reader(io.StringIO(text)))
    planes = doc["image"]["planes"]
    header = (["index", "area", "x", "y", "mean_x", "mean_y", "var_x", "cov_xy", "var_y",
               "semi_major", "semi_minor", "orientation_deg"]
              + [f"colour_{p}" for p in range(planes)] + ["seed_level"])
    check(rows and rows[0] == header, f"{where}: CSV header {rows[:1]}")
    check(len(rows) == len(doc["blobs"]) + 1, f"{where}: CSV rows")
    for row, b in zip(rows[1:], doc["blobs"]):
        values = [b[k] for k in header[:12]] + b["colour"] + [b["seed_level"]]
        check([float(f) for f in row] == [float(v) for v in values], f"{where}: CSV row {row[0]}")


def progress_output(spots, args):
    """Standard error of a run whose standard error is a terminal."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen([spots, *args], stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    chunks = []
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        if not ready:
            break
        try:
            data = os.read(leader, 4096)
        except OSError:  # the terminal closes with the program
            break
        if not data:
            break
        chunks.append(data)
    proc.wait(timeout=60)
    os.close(leader)
    return proc.returncode, b"".join(chunks).decode(errors="replace")


def main():
    opts = options("spots", "schema", "data", "photo")

    with open(opts.schema, encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)

    tmp = tempfile.mkdtemp(prefix="spots-python-")
    try:
        data = lambda name: os.path.join(opts.data, name)
        runs = [
            ([opts.photo], "photo"),
            ([data("rgb16.png")], "16-bit PNG"),
            ([data("grey8-tiles.tif")], "grey TIFF"),
            ([data("rgb.jpg")], "JPEG"),
            (["--mask", data("mask.png"), "--roi-side", "6", "--lowsc", "1", data("rgb8.ppm")], "mask"),
            (["--amin", "100000", data("rgb8.png")], "no blobs"),
        ]
        for k, (args, where) in enumerate(runs):
            out_json = os.path.join(tmp, f"{k}.json")
            out_csv = os.path.join(tmp, f"{k}.csv")
            r = run(opts.spots, "detect", "--json", out_json, "--csv", out_csv, *args)
            check(r.returncode == 0, f"{where}: exit {r.returncode}: {r.stderr.decode()}")
            if r.returncode != 0:
                continue
            with open(out_json, encoding="utf-8") as f:
                doc = json.load(f)
            check_document(doc, validator, where)
            with open(out_csv, encoding="utf-8", newline="") as f:
                check_csv(f.read(), doc, where)
        # The schema is not a formality: a broken document fails it.
        bad = {"format": "spots-blobs", "version": 1, "blobs": []}
        check(not validator.is_valid(bad), "schema accepts a document without image")

        # Several images on standard output: one JSON document per line.
        r = run(opts.spots, "detect", "-j", "4", data("rgb8.png"), data("grey16.pgm"), opts.photo)
        check(r.returncode == 0, f"JSON Lines: exit {r.returncode}")
        lines = r.stdout.decode().splitlines()
        check(len(lines) == 3, f"JSON Lines: {len(lines)} lines")
        for line in lines:
            check_document(json.loads(line), validator, "JSON Lines")

        # The progress line: only for several images, on a terminal, without --quiet.
        status, text = progress_output(opts.spots, ["detect", "--out-dir", tmp, "--json",
                                                    "{name}.json", data("rgb8.png"), opts.photo])
        check(status == 0, f"progress run: exit {status}")
        # "[1/2] 50%  3.1 images/s  about 1 s left  <file>", then "[2/2] 100% ...".
        check(re.search(r"\[1/2\] 50%  [0-9.]+ images/s  about [0-9]+ s left  \S+(chelsea.ppm|rgb8.png)",
                        text) is not None, f"no progress line in {text!r}")
        check(re.search(r"\[2/2\] 100%  [0-9.]+ images/s  \S+(chelsea.ppm|rgb8.png)", text) is not None,
              f"no final progress line in {text!r}")
        status, text = progress_output(opts.spots, ["detect", "-q", "--out-dir", tmp, "--json",
                                                    "{name}.json", data("rgb8.png"), opts.photo])
        check(status == 0 and text == "", f"--quiet still printed {text!r}")
        status, text = progress_output(opts.spots, ["detect", "--json", os.path.join(tmp, "one.json"),
                                                    data("rgb8.png")])
        check(status == 0 and text == "", f"one image printed {text!r}")
    finally:
        shutil.rmtree(tmp)

    return summary()


if __name__ == "__main__":
    sys.exit(main())
