#!/usr/bin/env python3
"""Times spotfind's detector against the detectors a user would otherwise
pick, on the same images: OpenCV's MSER on the colour image (its colour
mode) and on the grey image, and OpenCV's SimpleBlobDetector on the grey
image. Prints each one's time per pixel and its ratio to ours, in two
tables: everything on one thread, then every side with its default
threading (ours on every core, OpenCV with its own default thread count).
A third table times whole runs as a user would, each with its default
threading: our spotfind (read, detect, both pictures written as PPM) and
spots detect (the JSON and a PNG overlay) against cv2.imread +
SimpleBlobDetector + cv2.imwrite of the keypoints drawn as a PNG, and against
cv2.imread + MSER on colour + cv2.imwrite of its regions drawn as a PNG, on
the tiled astronaut series and on a sparse image (a shared photo scaled up).

    python3 bench/peers.py BUILD_DIR [--sizes 0.25,1,4,16] [--repeat 3]
                                     [--only detectors|whole-runs]

BUILD_DIR holds bench/bench_stages (cmake --build BUILD_DIR --target bench_stages),
spotfind and cli/spots/spots.
Skips cleanly (exit 0) when OpenCV (Debian: python3-opencv) is missing.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

try:
    import numpy as np
    import cv2
except ImportError as e:  # pragma: no cover - depends on the machine
    print(f"peers.py: skipped, {e.name} is not installed (Debian: python3-opencv)")
    sys.exit(0)

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.join(HERE, "..", "..", "shared", "images")


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(maxsplit=4)
    w, h = int(parts[1]), int(parts[2])
    planes = 3 if parts[0] == b"P6" else 1
    raster = np.frombuffer(parts[4][: w * h * planes], np.uint8)
    return raster.reshape(h, w, planes) if planes == 3 else raster.reshape(h, w)


def write_ppm(path, img):
    with open(path, "wb") as f:
        kind = b"P6" if img.ndim == 3 else b"P5"
        f.write(b"%s\n%d %d\n255\n" % (kind, img.shape[1], img.shape[0]))
        f.write(np.ascontiguousarray(img).tobytes())


def mirror_tile(img, side):
    reps = (side + img.shape[0] - 1) // img.shape[0] + 1
    tile = img
    row = [tile if i % 2 == 0 else tile[:, ::-1] for i in range(reps)]
    band = np.concatenate(row, axis=1)
    col = [band if i % 2 == 0 else band[::-1] for i in range(reps)]
    return np.concatenate(col, axis=0)[:side, :side].copy()


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def ours_ns_per_pixel(bench, path, repeat, threads):
    out = subprocess.run([bench, "--repeat", str(repeat), "--threads", str(threads), "--image", path],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith(path):
            fields = line[len(path):].split("|")
            return float(fields[1].split()[5])  # the "detect" column
    raise RuntimeError("no result line from bench_stages:\n" + out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--sizes", default="0.25,1,4,16")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=("detectors", "whole-runs"))
    args = ap.parse_args()
    bench = os.path.join(args.build_dir, "bench", "bench_stages")
    opencv_default = cv2.getNumThreads()
    base = read_ppm(os.path.join(SHARED, "astronaut.ppm"))
    sizes = [float(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        if args.only != "detectors":
            whole_runs(args.build_dir, base, tmp, sizes, args.repeat, opencv_default)
        if args.only == "whole-runs":
            return
        for ours_threads, cv_threads, title in ((1, 1, "one thread"),
                                                (0, opencv_default, "default threading: ours every "
                                                 f"core, OpenCV {opencv_default} threads")):
            cv2.setNumThreads(cv_threads)
            print(f"{'image':>14} {'ours':>8} {'MSER col':>9} {'ratio':>6} {'MSER grey':>9} {'ratio':>6}"
                  f" {'SimpleBlob':>10} {'ratio':>6} {'ours grey':>9}   (ns per pixel, {title};"
                  " ratio = peer / ours on colour)")
            for mp in sizes:
                run_size(bench, base, tmp, mp, args.repeat, ours_threads)
            print()


def best_run(cmd, repeat):
    return best_time(lambda: subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL), repeat)


def whole_runs(build_dir, base, tmp, sizes, repeat, cv_threads):
    spotfind = os.path.join(build_dir, "spotfind")
    spots = os.path.join(build_dir, "cli", "spots", "spots")
    cv2.setNumThreads(cv_threads)
    sparse = read_ppm(os.path.join(SHARED, "coffee.ppm"))
    print(f"{'image':>22} {'spotfind':>9} {'spots':>7} {'SBD run':>8} {'ratio':>6} {'ratio':>6}"
          f" {'MSER run':>9} {'ratio':>6} {'ratio':>6}   (seconds, whole runs, default threading:"
          f" ours every core, OpenCV {cv_threads} threads; ratio = peer / spotfind, peer / spots)")
    for mp in sizes:
        for name, img in (("astronaut tiled", None), ("coffee scaled", sparse)):
            side = int(round((mp * 1e6) ** 0.5))
            if img is None:
                colour = mirror_tile(base, side)
            else:
                scale = (mp * 1e6 / (img.shape[0] * img.shape[1])) ** 0.5  # the same pixel count
                colour = cv2.resize(img, (round(img.shape[1] * scale), round(img.shape[0] * scale)),
                                    interpolation=cv2.INTER_LINEAR)
            path = os.path.join(tmp, f"whole-{name.split()[0]}-{mp:g}MP.ppm")
            write_ppm(path, colour)
            rep = 2 if mp >= 8 else repeat
            out = lambda f: os.path.join(tmp, f)
            t_spotfind = best_run([spotfind, path, out("e.ppm"), out("l.ppm")], rep)
            t_spots = best_run([spots, "detect", "-q", "--json", out("b.json"), "--overlay",
                                out("o.png"), path], rep)

            def sbd_run():
                bgr = cv2.imread(path)
                grey = cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)
                keys = cv2.SimpleBlobDetector_create().detect(grey)
                cv2.imwrite(out("sbd.png"), cv2.drawKeypoints(bgr, keys, None, (0, 0, 255),
                                                              cv2.DRAW_MATCHES_FLAGS_DRAW_RICH_KEYPOINTS))

            def mser_run():
                bgr = cv2.imread(path)
                regions, _ = cv2.MSER_create().detectRegions(bgr)
                hulls = [cv2.convexHull(r.reshape(-1, 1, 2)) for r in regions]
                cv2.imwrite(out("mser.png"), cv2.polylines(bgr, hulls, True, (0, 0, 255)))

            t_sbd = best_time(sbd_run, rep)
            t_mser = best_time(mser_run, rep)
            label = f"{mp:g} MP {name}"
            print(f"{label:>22} {t_spotfind:9.2f} {t_spots:7.2f} {t_sbd:8.2f} {t_sbd / t_spotfind:6.1f}"
                  f" {t_sbd / t_spots:6.1f} {t_mser:9.2f} {t_mser / t_spotfind:6.1f}"
                  f" {t_mser / t_spots:6.1f}", flush=True)
    print()


def run_size(bench, base, tmp, mp, repeat, ours_threads):
    side = int(round((mp * 1e6) ** 0.5))
    colour = mirror_tile(base, side)
    grey = cv2.cvtColor(colour, cv2.COLOR_RGB2GRAY)
    path = os.path.join(tmp, f"colour-{mp:g}MP.ppm")
    write_ppm(path, colour)
    grey_path = os.path.join(tmp, f"grey-{mp:g}MP.pgm")
    write_ppm(grey_path, grey)
    px = side * side
    rep = 1 if mp >= 8 else repeat
    ours = ours_ns_per_pixel(bench, path, rep, ours_threads)
    ours_grey = ours_ns_per_pixel(bench, grey_path, rep, ours_threads)
    bgr = cv2.cvtColor(colour, cv2.COLOR_RGB2BGR)
    mser = cv2.MSER_create()
    t_mc = best_time(lambda: mser.detectRegions(bgr), rep) * 1e9 / px
    t_mg = best_time(lambda: mser.detectRegions(grey), rep) * 1e9 / px
    sbd = cv2.SimpleBlobDetector_create()
    t_sb = best_time(lambda: sbd.detect(grey), rep) * 1e9 / px
    print(f"{f'{mp:g} MP colour':>14} {ours:8.1f} {t_mc:9.1f} {t_mc / ours:6.1f}"
          f" {t_mg:9.1f} {t_mg / ours:6.1f} {t_sb:10.1f} {t_sb / ours:6.2f}"
          f" {ours_grey:9.1f}", flush=True)


if __name__ == "__main__":
    main()
