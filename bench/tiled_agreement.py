#!/usr/bin/env python3
"""How closely `spots detect --tile` reproduces the whole image's blobs.

For each image (default: the 16-megapixel colour series image of
bench_stages --write-series and a shared photo scaled up to 16 megapixels,
both made here as tiled TIFF with vips), runs spots on the whole image and
tiled with every tile side and overlap asked for, and prints by blob area
(<= 100, <= 1000, <= 10000 px, larger) the share of the whole image's blobs
that the tiled table holds exactly (same area, centroid within 1e-6 px: the
tile's offset is added to a centroid computed in the tile) and within 1% of
area and 1 px of centroid. The whole image's blobs that are not reproduced
exactly are put in one of these classes, the first that fits:

  seeded above   seeded at a level above the top seeding level of a tile
  at a seam      the blob's ellipse reaches past a seam between tile cores
  inside         neither: its labels came down from coarse blobs that the
                 tile seeded otherwise (a seam or a seeding level away)

and the tiled blobs without a match in the whole image are counted.

  bench/tiled_agreement.py --build build/release [--images a.tif,b.tif]
      [--tiles 1024,2048,4096] [--overlaps 64,128,256,512] [--slide-seeds] [--work DIR]
"""

from __future__ import annotations

import argparse
import csv
import math
import os
import shutil
import subprocess
import sys
import tempfile
from collections import defaultdict

CLASSES = ((100, "<= 100"), (1000, "<= 1000"), (10000, "<= 10000"), (math.inf, "larger"))


def read_table(path: str) -> list:
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    out = []
    for r in rows:
        out.append({"area": int(r["area"]), "x": float(r["x"]), "y": float(r["y"]),
                    "seed": int(r["seed_level"]), "major": float(r["semi_major"] or 0.0),
                    "cut": r.get("cut") == "1"})
    return out


def spots(build: str, args: list) -> None:
    subprocess.run([os.path.join(build, "cli", "spots", "spots"), "detect", "-q"] + args, check=True)


def levels(side: int) -> int:
    n, k = max(side, 1), 0
    while (1 << k) < n:
        k += 1
    return k + 1


def seams(n: int, tile: int, overlap: int) -> list:
    step = tile - overlap
    count = 1 if n <= tile else (n - tile + step - 1) // step + 1
    return [(i + 1) * step + overlap // 2 - 0.5 for i in range(count - 1)]


def compare(whole: list, tiled: list, width: int, height: int, tile: int, overlap: int, seeded: bool):
    grid = defaultdict(list)
    for j, b in enumerate(tiled):
        grid[(int(b["x"]), int(b["y"]))].append(j)
    used = [0] * len(tiled)
    xs, ys = seams(width, tile, overlap), seams(height, tile, overlap)
    # seed_level of a tile's first seeds; with slide seeds, the whole image's
    top_seed = levels(max(width, height) if seeded else min(tile, max(width, height))) - 1
    stats = {label: [0, 0, 0] for _, label in CLASSES}  # count, exact, near
    why = defaultdict(int)
    for b in whole:
        label = next(lab for limit, lab in CLASSES if b["area"] <= limit)
        s = stats[label]
        s[0] += 1
        cx, cy = int(b["x"]), int(b["y"])
        exact = near = None
        for gx in (cx - 1, cx, cx + 1):
            for gy in (cy - 1, cy, cy + 1):
                for j in grid.get((gx, gy), ()):
                    t = tiled[j]
                    d = math.hypot(t["x"] - b["x"], t["y"] - b["y"])
                    if t["area"] == b["area"] and d < 1e-6:
                        exact = j
                    elif abs(t["area"] - b["area"]) <= 0.01 * b["area"] and d <= 1.0:
                        near = j
        if exact is not None:
            s[1] += 1
            s[2] += 1
            used[exact] += 1
            continue
        if near is not None:
            s[2] += 1
            used[near] += 1
        if b["seed"] > top_seed:
            why["seeded above"] += 1
        elif any(abs(b["x"] - x) <= b["major"] for x in xs) or any(abs(b["y"] - y) <= b["major"] for y in ys):
            why["at a seam"] += 1
        else:
            why["inside"] += 1
    unmatched = sum(1 for u in used if u == 0)
    return stats, why, unmatched


def make_images(build: str, work: str, shared: str) -> list:
    series = os.path.join(work, "series")
    os.makedirs(series, exist_ok=True)
    subprocess.run([os.path.join(build, "bench", "bench_stages"), "--write-series", series],
                   check=True, stdout=subprocess.DEVNULL)
    images = []
    astronaut = os.path.join(work, "astronaut-16MP.tif")
    subprocess.run(["vips", "tiffsave", os.path.join(series, "colour-16MP.ppm"), astronaut, "--tile",
                    "--tile-width", "256", "--tile-height", "256"], check=True)
    images.append(astronaut)
    shutil.rmtree(series)
    photo = os.path.join(shared, "images", "coffee.ppm")
    if os.path.exists(photo):
        coffee = os.path.join(work, "coffee-16MP.tif")
        subprocess.run(["vips", "resize", photo, coffee + "[tile,tile-width=256,tile-height=256]",
                        "8.165"], check=True)
        images.append(coffee)
    return images


def size_of(path: str) -> tuple:
    w = subprocess.run(["vipsheader", "-f", "width", path], capture_output=True, text=True, check=True)
    h = subprocess.run(["vipsheader", "-f", "height", path], capture_output=True, text=True, check=True)
    return int(w.stdout), int(h.stdout)


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--images", default="")
    ap.add_argument("--tiles", default="1024,2048,4096")
    ap.add_argument("--overlaps", default="64,128,256,512")
    ap.add_argument("--work", default="")
    ap.add_argument("--slide-seeds", action="store_true",
                    help="also run spots with --slide-seeds (a row marked 'seeded')")
    ap.add_argument("--shared", default=os.path.join(here, "..", "..", "shared"))
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="tiled-agreement-")
    os.makedirs(work, exist_ok=True)
    try:
        images = a.images.split(",") if a.images else make_images(a.build, work, a.shared)
        print("| image | tile | overlap | blobs | " +
              " | ".join(f"{lab} exact / 1% 1px" for _, lab in CLASSES) +
              " | not exact: seeded above / at a seam / inside | tiled blobs unmatched | cut |")
        print("|---" * 9 + "|")
        for image in images:
            width, height = size_of(image)
            whole_csv = os.path.join(work, "whole.csv")
            spots(a.build, ["--csv", whole_csv, image])
            whole = read_table(whole_csv)
            for tile in (int(v) for v in a.tiles.split(",")):
                for overlap in (int(v) for v in a.overlaps.split(",")):
                    if overlap >= tile:
                        continue
                    for seeded in ([False, True] if a.slide_seeds else [False]):
                        tiled_csv = os.path.join(work, "tiled.csv")
                        spots(a.build, ["--tile", str(tile), "--overlap", str(overlap), "--csv", tiled_csv]
                              + (["--slide-seeds"] if seeded else []) + [image])
                        tiled = read_table(tiled_csv)
                        stats, why, unmatched = compare(whole, tiled, width, height, tile, overlap, seeded)
                        cells = []
                        for _, lab in CLASSES:
                            n, exact, near = stats[lab]
                            cells.append(f"{100 * exact / n:.2f}% / {100 * near / n:.2f}% of {n}" if n else "-")
                        cut = sum(b["cut"] for b in tiled)
                        print(f"| {os.path.basename(image)} | {tile} | {overlap}{' seeded' if seeded else ''} | "
                              f"{len(whole)} / {len(tiled)} | " + " | ".join(cells) +
                              f" | {why['seeded above']} / {why['at a seam']} / {why['inside']} | {unmatched} | {cut} |",
                              flush=True)
    finally:
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
