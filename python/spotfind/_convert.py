"""Argument checks and conversions into the layouts the extension takes.

Every function names the argument it checks in its exception, so that a bad
call says which argument is wrong and why.
"""

from __future__ import annotations

import math
import numbers
import os
import warnings
from typing import Any, Optional

import numpy as np

from . import _core

# What an 8-bit sample stands for in the library (the double nearest to
# 1/255): float arrays of value_max 255 are scaled by the same multiplication.
# Integer arrays go to the library as samples.
U8_SCALE = _core.sample_value(1, 255)

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
# Member counts are the detector's 32-bit signed integers.
_COUNT_MAX = 2**31 - 1


def _type_name(value: Any) -> str:
    return type(value).__name__


def real(value: Any, name: str) -> float:
    """A finite real number (Python or numpy scalar, or a 0-d array)."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {_type_name(value)}")
    result = float(value)
    if not math.isfinite(result):
        raise ValueError(f"{name} must be a finite number, not {result!r}")
    return result


def flag(value: Any, name: str) -> bool:
    """A True/False argument, refused when it is anything else (a string "no"
    would be true)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, not {value!r}")
    return bool(value)


def int32(value: Any, name: str, *, truncate: bool = False, minimum: int | None = None) -> int:
    """A 32-bit signed integer; with truncate, real numbers are cut toward zero."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not bool")
    if isinstance(value, numbers.Integral):
        result = int(value)
    elif truncate and isinstance(value, numbers.Real):
        as_float = float(value)
        if not math.isfinite(as_float):
            raise ValueError(f"{name} must be a finite number, not {as_float!r}")
        result = math.trunc(as_float)
    else:
        kind = "a real number" if truncate else "an integer"
        raise TypeError(f"{name} must be {kind}, not {_type_name(value)}")
    low = _INT32_MIN if minimum is None else minimum
    if not low <= result <= _INT32_MAX:
        raise ValueError(f"{name} must lie in {low} .. {_INT32_MAX}, not {result}")
    return result


def full_scale(value: Any, name: str) -> float:
    """A positive full-scale value; integers stay integers (255, not 255.0)."""
    if isinstance(value, numbers.Integral) and not isinstance(value, (bool, np.bool_)):
        result: float = int(value)
    else:
        result = real(value, name)
    if result <= 0:
        raise ValueError(f"{name} must be positive, not {result!r}")
    return result


def parameters(dmax: Any, cmin: Any, amin: Any, minc: Any, miter: Any, lowsc: Any,
               roi_side: Any) -> dict:
    """The detector's parameters as numbers (amin cut toward zero), in the
    order of the blob lists, refused by the library's one rule of their
    ranges (``detector_parameters::check``) with its words."""
    p = {"dmax": real(dmax, "dmax"), "cmin": real(cmin, "cmin"),
         "amin": int32(amin, "amin", truncate=True), "minc": real(minc, "minc"),
         "miter": int32(miter, "miter"), "lowsc": int32(lowsc, "lowsc"),
         "roi_side": int32(roi_side, "roi_side")}
    _core.check_parameters(**p)
    return p


# PIL modes whose array is not what its pixels look like (palette indices,
# CMYK inks, premultiplied alpha), and what they are converted to first.
_PIL_CONVERSIONS = {"P": "RGB", "PA": "RGBA", "CMYK": "RGB", "YCbCr": "RGB", "LAB": "RGB",
                    "HSV": "RGB", "RGBa": "RGBA", "La": "LA", "RGBX": "RGB"}


def _as_array(value: Any, name: str) -> np.ndarray:
    """numpy.asarray of anything that holds pixels: arrays, nested lists,
    PIL images (palette and other colour models converted to RGB first)."""
    if isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{name} must be an array of pixels, not a file name ({value!r}): read "
                        f"the file first, image, value_max = spotfind.read_image(path), and pass "
                        f"find_blobs(image, value_max=value_max) (or spotfind.detect_files for "
                        f"files)")
    if type(value).__module__.startswith("PIL.") and hasattr(value, "convert"):
        mode = getattr(value, "mode", None)
        target = _PIL_CONVERSIONS.get(mode)
        if mode == "P" and "transparency" in getattr(value, "info", {}):
            target = "RGBA"
        if target:
            value = value.convert(target)
    try:
        return np.asarray(value)
    except (TypeError, ValueError) as exc:  # ragged lists, objects numpy cannot read
        raise ValueError(f"{name} must be an array of pixels (rows x cols [x planes]); "
                         f"numpy.asarray cannot make one from it: {exc}") from exc


def _scaled(a: np.ndarray, full: float) -> np.ndarray:
    """Floating-point values divided by full scale as the library divides
    samples (times U8_SCALE for 255), float64 in Fortran order; float64 in
    [0, 1] is not copied."""
    if full == 255:
        return np.multiply(a, U8_SCALE, dtype=np.float64, order="F")
    if full == 1:
        return np.require(a, np.float64, ["F_CONTIGUOUS", "ALIGNED"])
    return np.divide(a, float(full), dtype=np.float64, order="F")


def _sample_maxval(a: np.ndarray, full: float) -> int:
    """The maxval of an integer (or bool) array whose values lie in
    0 .. full when the library can take it as samples of that maxval (a
    whole full scale of at most 65535), else 0."""
    if a.dtype.kind not in "biu" or not float(full).is_integer() or not 1 <= full <= 65535:
        return 0
    return int(full)


def _samples(a: np.ndarray, maxval: int) -> np.ndarray:
    """The samples in the library's layout: uint8 for maxval up to 255,
    uint16 above, Fortran order; not copied when they are already so."""
    if a.dtype.kind == "b":
        a = a.view(np.uint8)
    return np.require(a, np.uint8 if maxval <= 255 else np.uint16, ["F_CONTIGUOUS", "ALIGNED"])


def _value_range(a: np.ndarray) -> tuple:
    lo, hi = a.min(), a.max()
    return (lo.item(), hi.item())


def _blanks(a: np.ndarray, name: str) -> Any:
    """For a floating-point image: None when every value is finite, else the
    rows x cols map of pixels with a NaN plane, which take part in no blob
    (as the reader's FITS blanks and NaN samples). Infinities are refused."""
    if math.isfinite(a.min()) and math.isfinite(a.max()):
        return None  # min and max carry NaN and infinities through, without a temporary array
    if np.isinf(a).any():
        raise ValueError(f"{name} must not contain infinite values")
    nan = np.isnan(a)
    return nan.any(axis=2) if nan.ndim == 3 else nan


class ImageInput:
    """A checked image: ``pixels`` as the detector takes them (Fortran
    order: float64 values in [0, 1] with ``maxval`` 0, or uint8/uint16
    samples of ``maxval``), ``value_max`` (full scale of the input's
    values), ``source`` (the input array, for display), ``alpha`` (the
    alpha plane, or None) and ``blanks`` (None, or the rows x cols map of
    NaN pixels, whose weight must be 0)."""

    __slots__ = ("pixels", "maxval", "value_max", "source", "alpha", "blanks")

    def __init__(self, pixels, value_max, source, alpha, maxval=0, blanks=None):
        self.pixels, self.value_max, self.source, self.alpha = pixels, value_max, source, alpha
        self.maxval, self.blanks = maxval, blanks

    def weights(self, given: Optional[np.ndarray]) -> Optional[np.ndarray]:
        """The ibuffer: ``given`` (uint32 or None) with the blank pixels at 0."""
        if self.blanks is None:
            return given
        counts = np.ones(self.blanks.shape, np.uint32) if given is None else given
        return np.where(self.blanks, np.uint32(0), counts).astype(np.uint32, order="F")


def _input(a: np.ndarray, full: float, source: np.ndarray, alpha: Any) -> ImageInput:
    """a, whose values lie in 0 .. full, as samples where the library can
    take them so (the same bits as dividing), else divided here."""
    maxval = _sample_maxval(a, full)
    if maxval:
        return ImageInput(_samples(a, maxval), full, source, alpha, maxval)
    return ImageInput(_scaled(a, full), full, source, alpha)


def image(value: Any, name: str, *, value_max: Any = None, unit_range: bool = True,
          offer_value_max: bool = True, nan_blank: bool = True) -> ImageInput:
    """The image of any array-like, with scikit-image's img_as_float rules.

    bool gives 0 and 1; unsigned integers are divided by their type's range
    (uint8 by 255, uint16 by 65535, ...); signed integers need ``value_max``;
    floating-point values must lie in [0, 1] (with ``unit_range``; otherwise
    they are taken as they are, as MATLAB's spotscan does). ``value_max``
    overrides the full scale of every type. A fourth plane (RGBA) or second
    plane (grey + alpha) is alpha and is dropped; an array that looks like
    planes x rows x cols is refused. Without ``offer_value_max`` (a call
    that has no such argument) the messages suggest dividing instead. A
    pixel with a NaN plane is blank: value 0 and weight 0, as the reader
    takes NaN and FITS blanks (with ``nan_blank``; otherwise NaN is passed
    on as it is, as the spotscan plug-in does).
    """
    given_list = isinstance(value, (list, tuple))
    a = _as_array(value, name)
    kind = a.dtype.kind
    if kind == "c":
        raise TypeError(f"{name} must be real, not complex ({a.dtype}): pass its real part "
                        f"({name}.real) or magnitude (np.abs({name}))")
    if kind not in "biuf":
        raise TypeError(f"{name} must be an array of numbers, not dtype {a.dtype}")
    if a.ndim not in (2, 3):
        raise ValueError(
            f"{name} must be 2-D (rows x cols) or 3-D (rows x cols x planes), not {a.ndim}-D "
            f"(shape {a.shape})")
    if a.ndim == 3 and a.shape[0] <= 4 and a.shape[2] > 4:
        raise ValueError(
            f"{name} has shape {a.shape}, which looks like planes x rows x cols; the detector "
            f"takes rows x cols x planes: pass np.moveaxis({name}, 0, -1) "
            f"(shape {a.shape[1:] + a.shape[:1]})")
    alpha = None
    if a.ndim == 3 and a.shape[2] in (2, 4):
        # As the command line reads RGBA and grey + alpha files.
        alpha = a[:, :, -1]
        a = a[:, :, 0] if a.shape[2] == 2 else a[:, :, :3]
    if a.size == 0:
        raise ValueError(f"{name} must not be empty, got shape {a.shape}")
    if max(a.shape) > _INT32_MAX:
        raise ValueError(f"{name} is too large: shape {a.shape}")

    blanks = _blanks(a, name) if kind == "f" else None
    if blanks is not None:
        if nan_blank:
            a = np.where(blanks[..., None] if a.ndim == 3 else blanks, 0.0, a)
        else:
            blanks = None
    result = _checked(a, name, kind, value_max, unit_range, offer_value_max, given_list, alpha,
                      nan_blank)
    result.blanks = blanks
    return result


def _checked(a: np.ndarray, name: str, kind: str, value_max: Any, unit_range: bool,
             offer_value_max: bool, given_list: bool, alpha: Any, nan_blank: bool) -> ImageInput:
    if value_max is not None:
        full = full_scale(value_max, "value_max")
        lo, hi = _value_range(a)
        if lo < 0 or hi > full:
            raise ValueError(f"{name} holds values from {lo:g} to {hi:g}, outside 0 .. "
                             f"value_max = {full:g}")
        if kind == "f" and full > 1 and 0 < hi <= 1:
            # Such as read_image's PGM/PPM result, already divided by its maxval.
            warnings.warn(f"{name} holds values only up to {hi:g}, as if already divided by its "
                          f"full scale, but value_max={full:g} divides it again: leave value_max "
                          f"out for an image in [0, 1]", stacklevel=4)
        return _input(a, full, a, alpha)
    if kind == "b":
        return _input(a, 1, a, alpha)
    if kind == "u":
        full = int(np.iinfo(a.dtype).max)
        if a.dtype.itemsize > 2 and a.max() <= 65535:
            fix = "pass value_max= (the value of white)" if offer_value_max else "divide it"
            warnings.warn(
                f"{name} has dtype {a.dtype} but values only up to {a.max()}: divided by its "
                f"type's range ({full}) they are all nearly black; {fix}, or convert it to "
                f"uint8 or uint16 if it holds 8- or 16-bit samples", stacklevel=4)
        return _input(a, full, a, alpha)
    if kind == "i":
        made = " (numpy.asarray makes int64 of a list of whole numbers)" if given_list else ""
        fix = ("pass value_max= (the value of white: 255 for 8-bit samples, 65535 for 16-bit "
               "ones such as Pillow's mode I)" if offer_value_max else
               f"divide it by the value of white ({name} / 255 for 8-bit samples, / 65535 for "
               "16-bit ones such as Pillow's mode I)")
        raise TypeError(f"{name} has dtype {a.dtype}{made}, a signed integer type whose full "
                        f"scale is ambiguous: {fix}, or convert it to uint8 or uint16")
    if unit_range:
        lo, hi = _value_range(a) if nan_blank else (np.nanmin(a).item(), np.nanmax(a).item())
        if lo < 0 or hi > 1:
            raise ValueError(
                f"{name} holds values from {lo:g} to {hi:g}, but floating-point images must lie "
                f"in [0, 1]: divide it by 255 ({name} / 255) if it holds 8-bit values, or pass "
                f"value_max= with the value of white (value_max=255)")
    return ImageInput(_scaled(a, 1), 1, a, alpha)


# White of 8- and 16-bit pictures: a mask of 0 and these alone is a picture.
_PICTURE_WHITE = (255, 65535)


def weights(value: Any, name: str, rows: int, cols: int) -> np.ndarray:
    """ic0 or mask: per-pixel member counts (0: the pixel takes part in no
    blob), uint32, Fortran order, the image's rows x cols. bool gives 0 and 1;
    floating-point counts must be whole numbers. A mask that looks like a
    black-and-white picture (0 and 255, or 0 and 65535) is refused: it would
    weigh every kept pixel 255 times."""
    a = _as_array(value, name)
    if a.ndim != 2:
        raise ValueError(f"{name} must be 2-D (rows x cols), not {a.ndim}-D (shape {a.shape})")
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be an array of uint32 (or another integer type, or bool), "
                        f"not dtype {a.dtype}")
    if a.shape != (rows, cols):
        raise ValueError(f"{name} must have the image's rows and columns ({rows} x {cols}), "
                         f"not {a.shape[0]} x {a.shape[1]}")
    if a.dtype.kind == "b" or a.size == 0:
        return a.astype(np.uint32, order="F")
    lo, hi = _value_range(a)
    if not (math.isfinite(lo) and math.isfinite(hi)) or lo < 0 or hi > _COUNT_MAX:
        raise ValueError(f"{name} values must lie in 0 .. {_COUNT_MAX} (2**31 - 1), "
                         f"not {lo:g} .. {hi:g}")
    if a.dtype.kind == "f" and not np.array_equal(a, np.floor(a)):
        raise ValueError(f"{name} holds fractional values, but its values are member counts "
                         f"(whole numbers): pass {name} > 0.5 for a keep/drop mask")
    if hi in _PICTURE_WHITE:
        low_nonzero = a[a != 0].min()
        if low_nonzero == hi:
            held = f"0 and {hi:g}" if lo == 0 else f"only {hi:g}"
            raise ValueError(
                f"{name} holds {held}, like a black-and-white picture, but its values are member "
                f"counts (0 leaves a pixel out, 1 keeps it, more weighs it more): pass "
                f"{name} > 0 for a keep/drop mask")
    if a.dtype == np.uint32:
        return np.require(a, None, ["F_CONTIGUOUS", "ALIGNED"])
    return a.astype(np.uint32, order="F")


def label_image(value: Any, name: str) -> np.ndarray:
    """Limg: uint32 or int32 as it is; other integer types with labels outside
    1 .. 2**31 - 1 mapped to 0, which paints as no blob either way."""
    a = np.asarray(value)
    if a.dtype.kind not in "iu":
        raise TypeError(f"{name} must be an integer array (uint32 as spotscan returns it), "
                        f"not dtype {a.dtype}")
    if a.ndim != 2:
        raise ValueError(f"{name} must be 2-D (rows x cols), not {a.ndim}-D")
    if a.dtype in (np.uint32, np.int32):
        return np.require(a, None, ["F_CONTIGUOUS", "ALIGNED"])
    wide = a.astype(np.int64)
    wide[(wide < 0) | (wide > _INT32_MAX)] = 0
    return wide.astype(np.int32, order="F")


def matrix(value: Any, name: str) -> np.ndarray:
    """mvec, pvec: 2-D real matrices as float64, Fortran order."""
    a = np.asarray(value)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be a real array, not dtype {a.dtype}")
    if a.ndim != 2:
        raise ValueError(f"{name} must be 2-D, not {a.ndim}-D")
    return np.require(a, np.float64, ["F_CONTIGUOUS", "ALIGNED"])
