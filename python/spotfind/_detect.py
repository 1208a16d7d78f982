"""Detection and rendering on numpy arrays."""

from __future__ import annotations

import sys
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike

from . import _convert, _core

if TYPE_CHECKING:  # pragma: no cover
    import pandas


#: The front ends' parameter defaults (the library's).
DEFAULTS = dict(_core.DEFAULTS)


def _run(image: np.ndarray, ibuffer: Optional[np.ndarray], dmax: float, cmin: float,
         amin: int, minc: float, miter: int, lowsc: int, roi_side: int, verbose: bool):
    if verbose:
        # The library writes to the C stream; keep Python's buffered text first.
        sys.stdout.flush()
    return _core.detect(image, ibuffer, dmax, cmin, roi_side, miter, lowsc, minc, amin, verbose)


def spotscan(im0: ArrayLike, dmax: float, cmin: float = DEFAULTS["cmin"],
             amin: float = DEFAULTS["amin"],
             ic0: Optional[ArrayLike] = None, *,
             verbose: bool = False) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Find blobs of nearly uniform colour in an image: ``mvec, pvec, Limg``.

    The same call as the MATLAB function ``spotscan``.

    Parameters
    ----------
    im0 : array, rows x cols or rows x cols x planes
        The image. float64 is used as it is (no copy when Fortran-ordered;
        a C-ordered array is converted once), uint8 is scaled by
        0.00392156862745098 (as the PNM reader does), uint16 by 1/65535, any
        other numeric type is converted to float64.
    dmax : float
        Colour distance limit (Euclidean over all planes).
    cmin : float
        Fraction of a coarse pixel's full support that must agree.
    amin : float
        A kept blob has more than ``amin`` pixels; truncated toward zero.
    ic0 : integer array, rows x cols, optional
        Per-pixel member counts (uint32; other integer types and bool are
        converted). Pixels with 0 take part in no blob. Default: all ones.
    verbose : bool
        Print the library's stage log and timings on standard output.

    Returns
    -------
    mvec : float64, 6 x N
        Per blob: area, mean x, mean y (1-based: x = column + 1,
        y = row + 1), variance of x, covariance of x and y, variance of y.
    pvec : float64, planes x N
        Mean colour of each blob, in the scaled value range.
    Limg : uint32, rows x cols
        0 for no blob, k for the blob in column k - 1.
    """
    img, _ = _convert.image(im0, "im0")
    ib = None if ic0 is None else _convert.weights(ic0, "ic0", img.shape[0], img.shape[1])
    mvec, pvec, limg, _ = _run(img, ib, _convert.real(dmax, "dmax"), _convert.real(cmin, "cmin"),
                               _convert.int32(amin, "amin", truncate=True), DEFAULTS["minc"],
                               DEFAULTS["miter"], DEFAULTS["lowsc"], DEFAULTS["roi_side"],
                               bool(verbose))
    return mvec, pvec, limg


def spotpaint(Limg: ArrayLike, mvec: ArrayLike, pvec: ArrayLike) -> Tuple[np.ndarray, np.ndarray]:
    """Draw a detection: ``Bimg, Simg``.

    The same call as the MATLAB function ``spotpaint``.

    Parameters
    ----------
    Limg : integer array, rows x cols
        Label image as ``spotscan`` returns it (uint32; int32 is read as it
        is; other integer types are converted, labels outside 1 .. 2**31 - 1
        meaning no blob).
    mvec : real array, 6 x N
    pvec : real array, planes x M with M >= N

    Returns
    -------
    Bimg : float64, rows x cols x planes
        Every blob of ``mvec``/``pvec`` as a filled ellipse of its colour at
        twice its standard deviation, largest first, on the background
        (black for one plane; planes 0, 1, 2 = 0, 1, 0 otherwise).
    Simg : float64, rows x cols x planes
        Every labelled pixel in its blob's colour, on the same background.
    """
    limg = _convert.label_image(Limg, "Limg")
    mv = _convert.matrix(mvec, "mvec")
    pv = _convert.matrix(pvec, "pvec")
    if mv.shape[0] != 6:
        raise ValueError(f"mvec must have 6 rows, not {mv.shape[0]}")
    if pv.shape[0] < 1:
        raise ValueError("pvec must have at least one row (one per picture plane)")
    if pv.shape[1] < mv.shape[1]:
        raise ValueError(f"pvec must have at least as many columns as mvec ({mv.shape[1]}), "
                         f"not {pv.shape[1]}")
    return _core.paint(limg, mv, pv)


@dataclass(frozen=True)
class Blob:
    """One blob, with the fields of the per-image JSON.

    ``x``, ``y`` are the centroid in 0-based pixel coordinates (column, row),
    ``mean_x``, ``mean_y`` the same 1-based as in ``mvec``. ``semi_major``
    and ``semi_minor`` are the ellipse's semi-axes at twice the standard
    deviation, ``orientation_deg`` the angle of the major axis from +x
    (columns to the right) toward +y (rows down), in (-90, 90]. ``colour``
    is the mean colour in the input's value range.
    """

    index: int
    area: int
    x: float
    y: float
    mean_x: float
    mean_y: float
    var_x: float
    cov_xy: float
    var_y: float
    semi_major: float
    semi_minor: float
    orientation_deg: float
    colour: Tuple[float, ...]
    seed_level: int

    def to_dict(self) -> dict:
        """The blob as a dict in the JSON's key order (colour as a list)."""
        d = {name: getattr(self, name) for name in _BLOB_FIELDS}
        d["colour"] = list(self.colour)
        return d


_BLOB_FIELDS = tuple(Blob.__dataclass_fields__)


def _blob(j: int, mvec: np.ndarray, pvec: np.ndarray, seed_levels: np.ndarray,
          value_max: float) -> Blob:
    area, mean_x, mean_y, a, b, c = (float(v) for v in mvec[:, j])
    semi_major, semi_minor, orientation = _core.ellipse_shape(a, b, c)
    return Blob(
        index=j + 1,
        area=int(area),
        x=mean_x - 1.0,
        y=mean_y - 1.0,
        mean_x=mean_x,
        mean_y=mean_y,
        var_x=a,
        cov_xy=b,
        var_y=c,
        semi_major=semi_major,
        semi_minor=semi_minor,
        orientation_deg=orientation,
        colour=tuple(float(v) * value_max for v in pvec[:, j]),
        seed_level=int(seed_levels[j]),
    )


@dataclass(eq=False)
class DetectionResult:
    """What ``find_blobs`` returns.

    Attributes
    ----------
    mvec : float64, 6 x N    (as ``spotscan``)
    pvec : float64, planes x N, colours in the scaled range [0, 1] for
           integer images
    Limg : uint32, rows x cols
    seed_levels : int32, (N,)
        Pyramid level + 1 at which each blob was seeded.
    value_max : float
        Full scale of the input: 255 for uint8, 65535 for uint16, 1 for
        float arrays; ``blobs`` colours are ``pvec * value_max``.
    """

    mvec: np.ndarray
    pvec: np.ndarray
    Limg: np.ndarray
    seed_levels: np.ndarray
    value_max: float = 1
    _blobs: Optional[list] = field(default=None, init=False, repr=False)

    def __len__(self) -> int:
        return int(self.mvec.shape[1])

    @property
    def blobs(self) -> list[Blob]:
        """One ``Blob`` per column of ``mvec``, in label order."""
        if self._blobs is None:
            self._blobs = [_blob(j, self.mvec, self.pvec, self.seed_levels, self.value_max)
                           for j in range(len(self))]
        return self._blobs

    def to_dataframe(self) -> "pandas.DataFrame":
        """The blobs as a pandas DataFrame, one row per blob; the colour in
        columns colour_0, colour_1, ... (needs pandas)."""
        try:
            import pandas
        except ImportError as exc:  # pragma: no cover - depends on the machine
            raise ImportError("to_dataframe needs pandas (Debian: python3-pandas)") from exc
        planes = self.pvec.shape[0]
        columns = [n for n in _BLOB_FIELDS if n not in ("colour", "seed_level")]
        columns += [f"colour_{p}" for p in range(planes)] + ["seed_level"]
        rows = []
        for blob in self.blobs:
            d = blob.to_dict()
            colour = d.pop("colour")
            d.update({f"colour_{p}": colour[p] for p in range(planes)})
            rows.append(d)
        return pandas.DataFrame(rows, columns=columns)


def find_blobs(image: ArrayLike, dmax: float = DEFAULTS["dmax"], cmin: float = DEFAULTS["cmin"],
               amin: float = DEFAULTS["amin"], minc: float = DEFAULTS["minc"],
               miter: int = DEFAULTS["miter"], lowsc: int = DEFAULTS["lowsc"],
               roi_side: int = DEFAULTS["roi_side"],
               mask: Optional[ArrayLike] = None, verbose: bool = False, *,
               value_max: Optional[float] = None) -> DetectionResult:
    """Find blobs of nearly uniform colour, with every parameter of the detector.

    Parameters
    ----------
    image : array, rows x cols or rows x cols x planes
        As ``im0`` of ``spotscan`` (float64 as is, uint8 / 255, uint16 / 65535).
    dmax : float
        Colour distance limit.
    cmin : float
        Fraction of a coarse pixel's full support that must agree.
    amin : float
        A kept blob has more than ``amin`` pixels (truncated toward zero).
    minc : float
        Contact threshold factor for merging touching blobs.
    miter : int
        Reweighting passes per coarse pixel (0 or more).
    lowsc : int
        Lowest pyramid level (1 or more) at which blobs are seeded.
    roi_side : int
        0: the twelve-member support filter; 2, 4, ..., 18: a square
        binomial window of that side.
    mask : integer or bool array, rows x cols, optional
        Per-pixel member counts, as ``ic0`` of ``spotscan``: pixels with 0
        (False) take part in no blob; a bool mask keeps the others with
        count 1. Default: all ones.
    verbose : bool
        Print the library's stage log and timings on standard output.
    value_max : float, optional
        Full scale of the input for the colours of ``blobs``; default from
        the dtype (255 for uint8, 65535 for uint16, else 1).

    Returns
    -------
    DetectionResult
        ``mvec``, ``pvec``, ``Limg``, ``seed_levels``, ``blobs`` and
        ``to_dataframe()``.
    """
    img, full = _convert.image(image, "image")
    ib = None if mask is None else _convert.weights(mask, "mask", img.shape[0], img.shape[1])
    if value_max is not None:
        full = _convert.full_scale(value_max, "value_max")
    mvec, pvec, limg, seeds = _run(
        img, ib, _convert.real(dmax, "dmax"), _convert.real(cmin, "cmin"),
        _convert.int32(amin, "amin", truncate=True), _convert.real(minc, "minc"),
        _convert.int32(miter, "miter", minimum=0), _convert.int32(lowsc, "lowsc", minimum=1),
        _convert.roi_side(roi_side), bool(verbose))
    return DetectionResult(mvec, pvec, limg, seeds, full)
