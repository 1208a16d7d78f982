"""Reading images with the reader of ``spots`` (the extension module's)."""

from __future__ import annotations

import os
from typing import Optional, Sequence, Tuple, Union

import numpy as np

from . import _core

PathLike = Union[str, "os.PathLike[str]"]

try:
    from ._core import ImageError
except ImportError:  # pragma: no cover - built without libvips
    class ImageError(OSError):
        """An image file that cannot be read."""

#: The default pixel limit of ``read_image``: 2**30 pixels, the reader's own.
MAX_PIXELS = getattr(_core, "DEFAULT_MAX_PIXELS", 2 ** 30)


def read_pnm(path: PathLike) -> np.ndarray:
    """Read a binary PGM (P5) or PPM (P6) file with the library's reader.

    Returns float64 values in [0, 1] (samples / maxval), Fortran-ordered:
    rows x cols for PGM, rows x cols x 3 (red, green, blue) for PPM.
    Raises ``spotfind.PnmError`` (an ``OSError``) with the reader's message
    for a missing, truncated or unsupported file.
    """
    return _core.read_pnm(os.fspath(path))


#: The keyword options of ``read_image``.
READER_OPTIONS = ("page", "level", "region", "alpha", "range", "max_pixels", "autorotate")


def reader_options(page: int = 0, level: int = 0, region: Optional[Sequence[int]] = None,
                   alpha: str = "drop", range: Union[None, str, Sequence[float]] = None,
                   max_pixels: Optional[int] = MAX_PIXELS, autorotate: bool = True) -> dict:
    """The options of ``read_image`` checked and normalised, for ``_read``
    (and for ``detect_files`` to send to its workers)."""
    if not isinstance(autorotate, bool):
        raise TypeError(f"autorotate must be True or False, not {autorotate!r}")
    if alpha not in ("drop", "mask"):
        raise ValueError(f"alpha must be 'drop' or 'mask', not {alpha!r}")
    limit = 0 if max_pixels is None else int(max_pixels)
    if limit < 0:
        raise ValueError("max_pixels must be at least 0 (0 or None: no limit)")
    return {"page": int(page), "level": int(level),
            "region": None if region is None else tuple(int(v) for v in region),
            "alpha": alpha,
            "range": range if range is None or isinstance(range, str)
            else tuple(float(v) for v in range),
            "max_pixels": limit, "autorotate": autorotate}


def _read(source, options: dict):
    """``(pixels, value_max, weights, format, orientation)`` of a path or
    bytes; orientation is None or (the file's orientation, whether applied)."""
    if not hasattr(_core, "read_image"):  # pragma: no cover - built without libvips
        raise ImportError("spotfind was built without its image reader (Debian: libvips-dev); "
                          "only read_pnm is available")
    if not isinstance(source, (bytes, bytearray, memoryview)):
        source = os.fspath(source)
    else:
        source = bytes(source)
    o = options
    return _core.read_image(source, o["page"], o["level"], o["region"], o["alpha"], o["range"],
                            o["max_pixels"], o["autorotate"])


def read_image(path: Union[PathLike, bytes], *, page: int = 0, level: int = 0,
               region: Optional[Sequence[int]] = None, alpha: str = "drop",
               range: Union[None, str, Sequence[float]] = None,
               max_pixels: Optional[int] = MAX_PIXELS,
               autorotate: bool = True) -> Tuple[np.ndarray, float]:
    """Read an image file (or the bytes of one): ``(image, value_max)``.

    The same reader as ``spots``: the format is recognised by the content
    (binary PGM/PPM through the library's reader; PNG, JPEG, TIFF, WebP,
    HEIF/AVIF, JPEG 2000, GIF, FITS and whole-slide files through libvips),
    so both give the same pixels and blobs for every file.

    ``image`` is Fortran-ordered, rows x cols for grey pictures and
    rows x cols x 3 for colour ones (alpha dropped): uint8 or uint16 samples
    (``value_max`` 255 or 65535), or float64 values in [0, 1] (PNM of another
    maxval, with ``value_max`` that maxval; floating-point files, with
    ``value_max`` 1). Either can be passed to ``find_blobs`` as it is.

    page, level : int
        Page of a multi-page file; resolution level of a pyramidal TIFF or
        whole-slide file (0: full resolution).
    region : (x, y, width, height), optional
        Read only this rectangle of the page or level.
    alpha : 'drop' or 'mask'
        With 'mask', pixels of alpha 0 are left out (see ``read_weights``).
    range : (lo, hi) or 'auto', optional
        Map sample values lo..hi to 0..1, values outside clipped; 'auto' uses
        the image's finite minimum and maximum. Floating-point images outside
        [0, 1] are refused without it.
    max_pixels : int or None
        Refuse images of more pixels, before decoding (0 or None: no limit).
    autorotate : bool
        Turn the pixels as the file's EXIF or TIFF orientation says, as
        viewers (and cv2.imread, skimage.io.imread) show them; False keeps
        the stored order.

    Raises ``spotfind.ImageError`` (an ``OSError``) naming the file and the
    reason; a damaged or cut file always fails.
    """
    image, value_max, _, _, _ = _read(path, reader_options(page, level, region, alpha, range,
                                                           max_pixels, autorotate))
    return image, value_max


def read_weights(path: Union[PathLike, bytes], **options) -> Tuple[np.ndarray, float, Optional[np.ndarray]]:
    """``read_image`` with the weights the file itself brings: ``(image,
    value_max, weights)``, weights None or a uint32 rows x cols array (0 for
    FITS blank or NaN samples, and with ``alpha='mask'`` for alpha 0, else 1),
    to pass as ``mask`` to ``find_blobs``."""
    image, value_max, weights, _ = _read_weights(path, options)
    return image, value_max, weights


def _read_weights(path: Union[PathLike, bytes], options: dict):
    """``read_weights`` and the orientation ``_read`` reports."""
    unknown = sorted(set(options) - set(READER_OPTIONS))
    if unknown:
        raise TypeError(f"read_weights got unknown option(s) {', '.join(unknown)}")
    image, value_max, weights, _, orientation = _read(path, reader_options(**options))
    return image, value_max, weights, orientation
