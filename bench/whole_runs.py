#!/usr/bin/env python3
"""Times whole runs of one or more builds, alternating them round by round,
against the detector's own time: spotfind writing both pictures (PPM) beside
its "Total time" line, and spots detect writing the JSON and a PNG overlay
beside the same detector time. Prints the median of the rounds per build and
image, and the ratio of each whole run to the detector.

    python3 bench/whole_runs.py [--rounds 5] BUILD_DIR... -- IMAGE.ppm...

Each BUILD_DIR holds spotfind and cli/spots/spots (spots is skipped where it
is missing).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def timed(cmd):
    t = time.perf_counter()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return time.perf_counter() - t, out


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit(__doc__)
    split = argv.index("--")
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("builds", nargs="+")
    args = ap.parse_args(argv[:split])
    images = argv[split + 1:]
    with tempfile.TemporaryDirectory() as tmp:
        out = lambda f: os.path.join(tmp, f)
        # results[(build, image)] = lists of seconds
        results = {}
        for _ in range(args.rounds):
            for image in images:
                for build in args.builds:
                    r = results.setdefault((build, image), {"spotfind": [], "detector": [], "spots": []})
                    wall, log = timed([os.path.join(build, "spotfind"), image, out("e.ppm"), out("l.ppm")])
                    r["spotfind"].append(wall)
                    r["detector"].append(float(re.search(r"Total time:\s+([0-9.eE+-]+)", log).group(1)))
                    spots = os.path.join(build, "cli", "spots", "spots")
                    if os.path.exists(spots):
                        wall, _ = timed([spots, "detect", "-q", "--json", out("b.json"), "--overlay",
                                         out("o.png"), image])
                        r["spots"].append(wall)
    print(f"{'build':>32} {'image':>18} {'detector':>9} {'spotfind':>9} {'ratio':>6} {'spots':>7} {'ratio':>6}"
          f"   (seconds, median of {args.rounds} alternated rounds)")
    for (build, image), r in results.items():
        det = statistics.median(r["detector"])
        sf = statistics.median(r["spotfind"])
        line = f"{build[-32:]:>32} {os.path.basename(image)[-18:]:>18} {det:9.3f} {sf:9.3f} {sf / det:6.2f}"
        if r["spots"]:
            sp = statistics.median(r["spots"])
            line += f" {sp:7.3f} {sp / det:6.2f}"
        print(line)


if __name__ == "__main__":
    main()
