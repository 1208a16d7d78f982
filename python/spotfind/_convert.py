"""Argument checks and conversions into the layouts the extension takes.

Every function names the argument it checks in its exception, so that a bad
call says which argument is wrong and why.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np

# The PNM reader's factor for 8-bit samples (the double nearest to 1/255);
# uint8 arrays are scaled by the same multiplication so that an array and the
# file it came from give the same detection.
U8_SCALE = 0.00392156862745098

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_UINT32_MAX = 2**32 - 1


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


def roi_side(value: Any) -> int:
    side = int32(value, "roi_side")
    # Odd sides have no centred window; above 18 the binomial weights overflow.
    if side < 0 or side % 2 != 0 or side > 18:
        raise ValueError(f"roi_side must be 0 or an even number from 2 to 18, not {side}")
    return side


def image(value: Any, name: str) -> tuple[np.ndarray, int]:
    """The float64 Fortran-ordered image and its full-scale value.

    float64 is used as it is (no copy when already Fortran-ordered), uint8 is
    scaled by U8_SCALE, uint16 by 1/65535, anything else numeric is converted
    to float64 unscaled.
    """
    a = np.asarray(value)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{name} must be a numeric array, not dtype {a.dtype}")
    if a.ndim not in (2, 3):
        raise ValueError(
            f"{name} must be 2-D (rows x cols) or 3-D (rows x cols x planes), not {a.ndim}-D"
        )
    if a.size == 0:
        raise ValueError(f"{name} must not be empty, got shape {a.shape}")
    if max(a.shape) > _INT32_MAX:
        raise ValueError(f"{name} is too large: shape {a.shape}")
    unsigned = a.dtype.kind == "u"
    if unsigned and a.dtype.itemsize == 1:
        out, full = np.multiply(a, U8_SCALE, dtype=np.float64, order="F"), 255
    elif unsigned and a.dtype.itemsize == 2:  # either byte order
        # Divided, as the PNM reader and spots do, so that 16-bit samples give
        # the same doubles whichever way they arrive.
        out, full = np.divide(a, 65535.0, dtype=np.float64, order="F"), 65535
    else:
        out, full = np.require(a, np.float64, ["F_CONTIGUOUS", "ALIGNED"]), 1
    # min and max carry NaN and infinities through, without a temporary array.
    if a.dtype.kind == "f" and not (math.isfinite(out.min()) and math.isfinite(out.max())):
        raise ValueError(f"{name} must not contain NaN or infinite values")
    return out, full


def weights(value: Any, name: str, rows: int, cols: int) -> np.ndarray:
    """ic0 or mask: per-pixel member counts (0: the pixel takes part in no
    blob), uint32, Fortran order, the image's rows x cols. bool gives 0 and 1."""
    a = np.asarray(value)
    if a.ndim != 2:
        raise ValueError(f"{name} must be 2-D (rows x cols), not {a.ndim}-D")
    if a.dtype.kind not in "biu":
        raise TypeError(f"{name} must be an array of uint32 (or another integer type, or bool), "
                        f"not dtype {a.dtype}")
    if a.shape != (rows, cols):
        raise ValueError(f"{name} must have the image's rows and columns ({rows} x {cols}), "
                         f"not {a.shape[0]} x {a.shape[1]}")
    if a.dtype == np.uint32:
        return np.require(a, None, ["F_CONTIGUOUS", "ALIGNED"])
    if a.dtype.kind != "b" and a.size and (a.min() < 0 or a.max() > _UINT32_MAX):
        raise ValueError(f"{name} values must lie in 0 .. {_UINT32_MAX}")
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
