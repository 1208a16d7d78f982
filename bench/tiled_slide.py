#!/usr/bin/env python3
"""A slide larger than memory, detected in tiles by spots and by detect_tiled on dask.

Makes a SIDE x SIDE tiled pyramidal BigTIFF (default 65536: 4.3 gigapixels,
12.9 GB of pixels) by tiling a shared photo with vips, in a scratch folder,
then:
  1. spots detect --tile on it (peak resident memory and time, /usr/bin/time);
  2. an untiled spots run on a region of SIDE_UNTILED x SIDE_UNTILED pixels of
     the same file (--region), for the time per pixel without tiles;
  3. spotfind.detect_tiled on a LocalCluster of WORKERS processes, whose table
     must equal spots' CSV number for number;
  4. optionally a picture of a slide region where four tiles meet: the pixels,
     the tile cores' seams and every kept blob's ellipse (cut ones in red).
Everything it makes is removed at the end, also on failure.

  bench/tiled_slide.py --build build/release [--side 65536] [--untiled 32768]
      [--tile 2048] [--overlap 256] [--workers 4] [--picture seams.png]
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


def timed(cmd: list, env=None, fatal: bool = True) -> tuple:
    """(seconds, peak kB) of a command under /usr/bin/time -v; None when it
    fails and is not fatal."""
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, capture_output=True, text=True, env=env)
    seconds = time.monotonic() - start
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        if not fatal:
            return None
        raise SystemExit(f"failed: {' '.join(cmd)}")
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    return seconds, peak


def make_slide(photo: str, side: int, path: str) -> None:
    width = int(subprocess.run(["vipsheader", "-f", "width", photo], capture_output=True, text=True,
                               check=True).stdout)
    height = int(subprocess.run(["vipsheader", "-f", "height", photo], capture_output=True, text=True,
                                check=True).stdout)
    across, down = -(-side // width), -(-side // height)
    target = path + "[tile,tile-width=256,tile-height=256,pyramid,bigtiff]"
    if across * width == side and down * height == side:
        subprocess.run(["vips", "replicate", photo, target, str(across), str(down)], check=True)
        return
    tiled = path + ".v"
    subprocess.run(["vips", "replicate", photo, tiled, str(across), str(down)], check=True)
    subprocess.run(["vips", "crop", tiled, target, "0", "0", str(side), str(side)], check=True)
    os.remove(tiled)


def picture(slide: str, table, tile: int, overlap: int, out: str) -> None:
    """The region around the first point where four tile cores meet."""
    import numpy as np
    from PIL import Image, ImageDraw

    import spotfind

    step = tile - overlap
    seam = step + overlap // 2
    half = 384
    x0, y0 = seam - half, seam - half
    pixels, _ = spotfind.read_image(slide, region=(x0, y0, 2 * half, 2 * half))
    img = Image.fromarray(np.ascontiguousarray(pixels)).convert("RGB")
    draw = ImageDraw.Draw(img)
    for s in (seam - 0.5 - x0,):
        draw.line([(s, 0), (s, 2 * half)], fill=(255, 255, 0), width=1)
        draw.line([(0, s), (2 * half, s)], fill=(255, 255, 0), width=1)
    near = table[(table.x > x0 - 50) & (table.x < x0 + 2 * half + 50) &
                 (table.y > y0 - 50) & (table.y < y0 + 2 * half + 50)]
    for row in near.itertuples():
        a, b, c = row.var_x, row.cov_xy, row.var_y
        if not (a > 0 and c > 0 and a * c - b * b > 0):
            continue
        colour = (255, 0, 0) if row.cut else (0, 255, 255)
        angle = np.radians(row.orientation_deg)
        t = np.linspace(0, 2 * np.pi, 64)
        px = row.x - x0 + row.semi_major * np.cos(t) * np.cos(angle) - row.semi_minor * np.sin(t) * np.sin(angle)
        py = row.y - y0 + row.semi_major * np.cos(t) * np.sin(angle) + row.semi_minor * np.sin(t) * np.cos(angle)
        draw.line(list(zip(px, py)) + [(px[0], py[0])], fill=colour, width=1)
    img.save(out)


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--side", type=int, default=65536)
    ap.add_argument("--untiled", type=int, default=32768)
    ap.add_argument("--tile", type=int, default=2048)
    ap.add_argument("--overlap", type=int, default=256)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--memory", type=int, default=4000, help="spots --memory, MB")
    ap.add_argument("--photo", default=os.path.join(here, "..", "..", "shared", "images", "astronaut.ppm"))
    ap.add_argument("--picture", default="")
    ap.add_argument("--scratch", default=None, help="folder for the slide (default: the system's)")
    a = ap.parse_args()
    spots = os.path.abspath(os.path.join(a.build, "cli", "spots", "spots"))
    work = tempfile.mkdtemp(prefix="tiled-slide-", dir=a.scratch)
    try:
        slide = os.path.join(work, "slide.tif")
        start = time.monotonic()
        make_slide(a.photo, a.side, slide)
        print(f"slide {a.side} x {a.side} made in {time.monotonic() - start:.0f} s, "
              f"{os.path.getsize(slide) / 1e9:.1f} GB")
        pixels = a.side * a.side
        csv = os.path.join(work, "tiled.csv")
        tiled_s, tiled_kb = timed([spots, "detect", "-q", "--tile", str(a.tile), "--overlap", str(a.overlap),
                                   "--memory", str(a.memory), "--csv", csv, slide])
        blobs = sum(1 for _ in open(csv)) - 1
        print(f"| spots --tile {a.tile} --overlap {a.overlap} | {pixels:,} | {tiled_s:.1f} | {tiled_kb:,} | "
              f"{tiled_kb * 1024 / pixels:.3f} | {tiled_s * 1e9 / pixels:.1f} | {blobs:,} |", flush=True)
        # The untiled run on the largest region that fits the memory there is
        # (spots refuses a run it estimates beyond it).
        for side in [a.untiled, a.untiled * 2 // 3, a.untiled // 2] if a.untiled else []:
            side -= side % 256
            region = f"0,0,{side},{side}"
            whole_csv = os.path.join(work, "whole.csv")
            got = timed([spots, "detect", "-q", "--region", region, "--csv", whole_csv, slide], fatal=False)
            if got is None:
                continue
            whole_s, whole_kb = got
            n = side * side
            whole_blobs = sum(1 for _ in open(whole_csv)) - 1
            print(f"| spots untiled, --region {region} | {n:,} | {whole_s:.1f} | {whole_kb:,} | "
                  f"{whole_kb * 1024 / n:.3f} | {whole_s * 1e9 / n:.1f} | {whole_blobs:,} |", flush=True)
            print(f"tiled time per pixel / untiled: {(tiled_s / pixels) / (whole_s / n):.2f}")
            os.remove(whole_csv)
            break

        import pandas
        from distributed import Client, LocalCluster

        import spotfind

        expected = pandas.read_csv(csv, float_precision="round_trip")
        cores = len(os.sched_getaffinity(0))
        start = time.monotonic()
        with LocalCluster(n_workers=a.workers, threads_per_worker=max(1, cores // a.workers), processes=True,
                          host="127.0.0.1", dashboard_address="127.0.0.1:0",
                          worker_dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
            table = spotfind.detect_tiled(slide, tile=a.tile, overlap=a.overlap, client=client, progress=False)
        dask_s = time.monotonic() - start
        same = list(table.columns) == list(expected.columns) and all(
            (table[c].to_numpy() == expected[c].to_numpy()).all() for c in expected.columns)
        print(f"| detect_tiled, LocalCluster of {a.workers} processes | {pixels:,} | {dask_s:.1f} | | | "
              f"{dask_s * 1e9 / pixels:.1f} | {len(table):,} |")
        print("detect_tiled's table equals spots' CSV:", same)
        if a.picture:
            picture(slide, table, a.tile, a.overlap, a.picture)
            print("picture:", a.picture)
        return 0 if same else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
