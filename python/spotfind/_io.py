"""Reading images: PNM with the library's reader, other formats with Pillow."""

from __future__ import annotations

import os
from typing import Tuple, Union

import numpy as np

from . import _core

PathLike = Union[str, "os.PathLike[str]"]


def read_pnm(path: PathLike) -> np.ndarray:
    """Read a binary PGM (P5) or PPM (P6) file with the library's reader.

    Returns float64 values in [0, 1] (samples / maxval), Fortran-ordered:
    rows x cols for PGM, rows x cols x 3 (red, green, blue) for PPM.
    Raises ``spotfind.PnmError`` (an ``OSError``) with the reader's message
    for a missing, truncated or unsupported file.
    """
    return _core.read_pnm(os.fspath(path))


def _is_pnm(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(2) in (b"P5", b"P6")
    except OSError:
        # Let the reader report it in its own words.
        return path.lower().endswith((".pgm", ".ppm", ".pnm"))


def _pillow_array(path: str) -> Tuple[np.ndarray, float]:
    try:
        from PIL import Image
    except ImportError as exc:  # pragma: no cover - depends on the machine
        raise ImportError(f"reading {path} needs Pillow (Debian: python3-pil); "
                          "without it only PGM/PPM files can be read") from exc
    with Image.open(path) as im:
        mode = im.mode
        if mode in ("I;16", "I;16B", "I;16L"):
            return np.asarray(im).astype(np.uint16), 65535
        if mode == "I":
            a = np.asarray(im)
            # 16-bit grey PNGs arrive as mode I on some Pillow versions.
            if a.size and a.min() >= 0 and a.max() <= 65535:
                return a.astype(np.uint16), 65535
            return a.astype(np.float64), 1
        if mode == "F":
            return np.asarray(im, dtype=np.float64), 1
        if mode in ("1", "L", "LA"):
            return np.asarray(im.convert("L")), 255
        return np.asarray(im.convert("RGB")), 255


def read_image(path: PathLike) -> Tuple[np.ndarray, float]:
    """Read an image file: ``(image, value_max)``.

    PGM/PPM files (recognised by their magic) go through the library's
    reader and come back as float64 in [0, 1] with ``value_max`` = the file's
    maxval. Other formats (PNG, JPEG, TIFF, ...) need Pillow and come back as
    uint8 (``value_max`` 255) or uint16 (65535) arrays, rows x cols for grey
    pictures and rows x cols x 3 for colour ones (alpha is dropped).
    Either result can be passed to ``find_blobs`` as it is.
    """
    p = os.fspath(path)
    if _is_pnm(p):
        header = _core.read_pnm_header(p)
        return _core.read_pnm(p), int(header["maxval"])
    return _pillow_array(p)
