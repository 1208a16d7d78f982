"""Shared fixtures: the shared photos and their reference results, spotfind."""

from __future__ import annotations

import functools
import json
import os
from pathlib import Path

import numpy as np
import pytest

import spotfind

REPO = Path(__file__).resolve().parents[2]
SHARED = Path(os.environ.get("SPOT_SHARED_DIR", REPO.parent / "shared"))
PHOTOS = ["astronaut.ppm", "chelsea.ppm", "coffee.ppm", "coins.pgm"]

# dask's worker processes import spotfind afresh: hand them the folder this
# interpreter found it in.
_package_parent = str(Path(spotfind.__file__).resolve().parents[1])
if _package_parent not in os.environ.get("PYTHONPATH", "").split(os.pathsep):
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (_package_parent, os.environ.get("PYTHONPATH")) if p)


def shared_present() -> bool:
    return (SHARED / "images").is_dir()


@pytest.fixture
def shared() -> Path:
    if not shared_present():
        pytest.skip("shared photos not present")
    return SHARED


def photo_path(name: str) -> Path:
    if not shared_present():
        pytest.skip("shared photos not present")
    return SHARED / "images" / name


@functools.lru_cache(maxsize=None)
def _photo(name: str) -> np.ndarray:
    image = spotfind.read_pnm(SHARED / "images" / name)
    image.setflags(write=False)
    return image


def photo(name: str) -> np.ndarray:
    """A shared photo as the library reads it (read-only, cached)."""
    photo_path(name)
    return _photo(name)


@functools.lru_cache(maxsize=None)
def _reference(stem: str) -> dict:
    with open(SHARED / "reference" / stem / "dump.json", encoding="utf-8") as f:
        d = json.load(f)
    m, planes = d["M"], d["planes"]
    return {
        "mvec": np.array(d["mvec"], dtype=np.float64).reshape(6, m),
        "pvec": np.array(d["pvec"], dtype=np.float64).reshape(planes, m),
        "seed_levels": np.array(d["seed_levels"], dtype=np.int32),
        "Limg": np.array(d["Limg"], dtype=np.uint32).reshape(
            (d["Limg_rows"], d["Limg_cols"]), order="F"),
    }


def reference(name: str) -> dict:
    """Final mvec, pvec, seed_levels and Limg of the reference run of a photo."""
    photo_path(name)
    return _reference(Path(name).stem)


@pytest.fixture
def spotfind_exe() -> str:
    exe = os.environ.get("SPOTFIND", "")
    if not exe or not os.access(exe, os.X_OK):
        pytest.skip("SPOTFIND does not name the built spotfind program")
    return exe


def write_pnm(path: Path, samples: np.ndarray) -> Path:
    """A binary PGM (rows x cols) or PPM (rows x cols x 3) file of 8- or 16-bit samples."""
    wide = samples.dtype.itemsize == 2
    magic = "P5" if samples.ndim == 2 else "P6"
    header = f"{magic}\n{samples.shape[1]} {samples.shape[0]}\n{65535 if wide else 255}\n"
    path.write_bytes(header.encode() + samples.astype(">u2" if wide else np.uint8).tobytes())
    return path


def picture_bytes(picture: np.ndarray) -> np.ndarray:
    """The bytes the PNM writer stores for a picture: floor(v * 255.5) mod 256."""
    return (np.floor(picture * 255.5).astype(np.int64) % 256).astype(np.uint8)
