#!/usr/bin/env python3
"""Shows that the detector runs in parallel on Python threads (the GIL is
released while it works): two detections one after the other, then the same
two on two threads at once.

    PYTHONPATH=build/python /usr/bin/python3 python/bench_threads.py [image] [--repeat N]

The image defaults to the shared astronaut photo, else examples/chelsea.ppm.
Prints the wall times and their ratio; on a machine with two free cores the
threaded run takes about half as long.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The source folder holds the package without its compiled part: take the
# built one from PYTHONPATH instead.
sys.path = [p for p in sys.path if Path(p or ".").resolve() != HERE]

import spotfind  # noqa: E402


def default_image() -> Path:
    for candidate in (HERE.parent.parent / "shared" / "images" / "astronaut.ppm",
                      HERE.parent / "examples" / "chelsea.ppm"):
        if candidate.is_file():
            return candidate
    raise SystemExit("no image found: pass one on the command line")


def best_of(repeat: int, run) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image", nargs="?", type=Path, default=None)
    parser.add_argument("--repeat", type=int, default=5, help="runs of each kind; the best counts")
    args = parser.parse_args()
    path = args.image or default_image()
    image, value_max = spotfind.read_image(path)
    spotfind.find_blobs(image, value_max=value_max)  # warm up

    def one_after_the_other():
        spotfind.find_blobs(image)
        spotfind.find_blobs(image)

    def two_threads():
        threads = [threading.Thread(target=spotfind.find_blobs, args=(image,)) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    sequential = best_of(args.repeat, one_after_the_other)
    threaded = best_of(args.repeat, two_threads)
    print(f"image: {path} ({' x '.join(map(str, image.shape))}), cores: {os.cpu_count()}")
    print(f"two detections, one after the other: {sequential:.3f} s")
    print(f"two detections on two threads:       {threaded:.3f} s")
    print(f"threaded / sequential:               {threaded / sequential:.2f}")


if __name__ == "__main__":
    main()
