"""Reading images with the reader of ``spots`` (the extension module's)."""

from __future__ import annotations

import numbers
import os
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

from . import _convert, _core

PathLike = Union[str, "os.PathLike[str]"]

try:
    from ._core import ImageError
except ImportError:  # pragma: no cover - built without libvips
    class ImageError(OSError):
        """An image file that cannot be read."""

#: The default pixel limit of ``read_image``: 2**30 pixels, the reader's own.
MAX_PIXELS = getattr(_core, "DEFAULT_MAX_PIXELS", 2 ** 30)


def file_path(path: Any, name: str = "path") -> bytes:
    """A file's path as the bytes the system takes: str (non-UTF-8 names
    as os.fsdecode gives them), bytes or os.PathLike. A NUL byte is refused
    with ValueError, as open() refuses it."""
    try:
        raw = os.fsencode(path)
    except TypeError:
        raise TypeError(f"{name} must be a path (str, bytes or os.PathLike), not "
                        f"{type(path).__name__}") from None
    if b"\0" in raw:
        raise ValueError(f"{name} must not contain a NUL byte: {shown_path(raw)!r}")
    return raw


def shown_path(raw: bytes) -> str:
    """A path for messages: bytes that are not UTF-8 written as \\xNN."""
    return raw.decode("utf-8", "backslashreplace")


def read_pnm(path: PathLike) -> np.ndarray:
    """Read a binary PGM (P5) or PPM (P6) file with the library's reader.

    Returns float64 values in [0, 1] (samples / maxval), Fortran-ordered:
    rows x cols for PGM, rows x cols x 3 (red, green, blue) for PPM.
    Raises ``spotfind.PnmError`` (an ``OSError``) with the reader's message
    for a missing, truncated or unsupported file.
    """
    return _core.read_pnm(file_path(path))


#: The keyword options of ``read_image``.
READER_OPTIONS = ("page", "level", "region", "alpha", "range", "max_pixels", "autorotate")


_MOST = 2**31 - 1  # spots' bound on --page, --level and each --region value


def _region(value: Any) -> Optional[Tuple[int, int, int, int]]:
    if value is None:
        return None
    expected = ("region must be (x, y, width, height): four integers, x and y from 0, width "
                f"and height from 1, each at most {_MOST}")
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__"):
        raise TypeError(f"{expected}, not {value!r}")
    if len(value) != 4:
        raise ValueError(f"{expected}, not {len(value)} values")
    out = []
    for v, low in zip(value, (0, 0, 1, 1)):
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Integral):
            raise TypeError(f"{expected}, not {type(v).__name__} {v!r}")
        if not low <= int(v) <= _MOST:
            raise ValueError(f"{expected}, not {tuple(int(x) for x in value)}")
        out.append(int(v))
    return tuple(out)


def _range(value: Any) -> Union[None, str, Tuple[float, float]]:
    if value is None:
        return None
    expected = "range must be (lo, hi) with finite lo below hi, or 'auto'"
    if isinstance(value, str):
        if value != "auto":
            raise ValueError(f"{expected}, not {value!r}")
        return value
    if isinstance(value, bytes) or not hasattr(value, "__len__"):
        raise TypeError(f"{expected}, not {value!r}")
    if len(value) != 2:
        raise ValueError(f"{expected}, not {len(value)} values")
    lo, hi = (_convert.real(v, "range") for v in value)
    if not lo < hi:
        raise ValueError(f"{expected}, not ({lo!r}, {hi!r})")
    return (lo, hi)


def reader_options(page: int = 0, level: int = 0, region: Optional[Sequence[int]] = None,
                   alpha: str = "drop", range: Union[None, str, Sequence[float]] = None,
                   max_pixels: Optional[int] = MAX_PIXELS, autorotate: bool = True) -> dict:
    """The options of ``read_image`` checked and normalised, for ``_read``
    (and for ``detect_files`` to send to its workers). Each refusal names
    its argument; non-integers are not truncated."""
    _convert.flag(autorotate, "autorotate")
    if not isinstance(alpha, str) or alpha not in ("drop", "mask"):
        raise ValueError(f"alpha must be 'drop' or 'mask', not {alpha!r}")
    limit = 0
    if max_pixels is not None:
        if isinstance(max_pixels, (bool, np.bool_)) or not isinstance(max_pixels, numbers.Integral):
            raise TypeError(f"max_pixels must be an integer or None, not "
                            f"{type(max_pixels).__name__}")
        limit = int(max_pixels)
        if not 0 <= limit < 2**64:
            raise ValueError(f"max_pixels must lie in 0 .. {2**64 - 1} (0 or None: no limit), "
                             f"not {limit}")
    return {"page": _convert.int32(page, "page", minimum=0),
            "level": _convert.int32(level, "level", minimum=0),
            "region": _region(region), "alpha": alpha, "range": _range(range),
            "max_pixels": limit, "autorotate": bool(autorotate)}


def _read(source, options: dict):
    """``(pixels, value_max, weights, format, orientation)`` of a path or
    bytes; orientation is None or (the file's orientation, whether applied)."""
    if not hasattr(_core, "read_image_file"):  # pragma: no cover - built without libvips
        raise ImportError("spotfind was built without its image reader (Debian: libvips-dev); "
                          "only read_pnm is available")
    o = options
    settings = (o["page"], o["level"], o["region"], o["alpha"], o["range"], o["max_pixels"],
                o["autorotate"])
    if isinstance(source, (bytes, bytearray, memoryview)):
        return _core.read_image_bytes(bytes(source), *settings)
    raw = file_path(source)
    return _core.read_image_file(raw, shown_path(raw), *settings)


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
    reason; a damaged or cut file always fails. Options that are not what
    they must be raise ``TypeError``/``ValueError`` naming the option.

    Examples
    --------
    >>> image, value_max = spotfind.read_image("examples/chelsea.ppm", region=(10, 20, 100, 50))
    >>> image.shape, image.dtype, value_max
    ((50, 100, 3), dtype('uint8'), 255)
    >>> spotfind.read_image("examples/chelsea.ppm", page=1.5)
    Traceback (most recent call last):
    ...
    TypeError: page must be an integer, not float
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
