"""Detection and rendering on numpy arrays."""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Optional, Tuple

import numpy as np
from numpy.typing import ArrayLike

from . import _convert, _core

if TYPE_CHECKING:  # pragma: no cover
    import pandas


#: The front ends' parameter defaults (the library's).
DEFAULTS = dict(_core.DEFAULTS)


def _run(image: "_convert.ImageInput", ibuffer: Optional[np.ndarray], dmax: float, cmin: float,
         amin: int, minc: float, miter: int, lowsc: int, roi_side: int, verbose: bool,
         threads: Any = 0, checked: bool = True):
    if verbose:
        # The library writes to the C stream; keep Python's buffered text first.
        sys.stdout.flush()
    return _core.detect(image.pixels, ibuffer, dmax, cmin, roi_side, miter, lowsc, minc, amin,
                        verbose, _convert.int32(threads, "threads", minimum=0), image.maxval,
                        checked)


def spotscan(im0: ArrayLike, dmax: float, cmin: float = DEFAULTS["cmin"],
             amin: float = DEFAULTS["amin"],
             ic0: Optional[ArrayLike] = None, *,
             verbose: bool = False, threads: int = 0) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Find blobs of nearly uniform colour in an image: ``mvec, pvec, Limg``.

    The same call as the MATLAB function ``spotscan``.

    Parameters
    ----------
    im0 : array-like, rows x cols or rows x cols x planes
        The image, converted as for ``find_blobs`` except that
        floating-point values are taken as they are, in any range, NaN
        included (as MATLAB's ``spotscan`` does; ``dmax`` is in their
        units).
    dmax : float
        Colour distance limit (Euclidean over all planes).
    cmin : float
        Fraction of a coarse pixel's full support that must agree.
    amin : float
        A kept blob has more than ``amin`` pixels; truncated toward zero.
    ic0 : integer array, rows x cols, optional
        Per-pixel member counts (uint32; other integer types, whole-number
        floats and bool are converted). Pixels with 0 take part in no blob.
        Default: all ones.
    verbose : bool
        Print the library's stage log and timings on standard output.
    threads : int
        Threads for the detection (0: every core the process may use); the
        results are the same for every count.

    Returns
    -------
    mvec : float64, 6 x N
        Per blob: area, mean x, mean y (1-based: x = column + 1,
        y = row + 1), variance of x, covariance of x and y, variance of y.
    pvec : float64, planes x N
        Mean colour of each blob, in the scaled value range.
    Limg : uint32, rows x cols
        0 for no blob, k for the blob in column k - 1.

    Examples
    --------
    >>> image, _ = spotfind.read_image("examples/chelsea.ppm")
    >>> mvec, pvec, Limg = spotfind.spotscan(image, 0.16)
    >>> mvec.shape, pvec.shape, Limg.dtype
    ((6, 119), (3, 119), dtype('uint32'))
    """
    img = _convert.image(im0, "im0", unit_range=False, offer_value_max=False, nan_blank=False)
    ib = None if ic0 is None else _convert.weights(ic0, "ic0", *img.pixels.shape[:2])
    mvec, pvec, limg, _ = _run(img, ib, _convert.real(dmax, "dmax"), _convert.real(cmin, "cmin"),
                               _convert.int32(amin, "amin", truncate=True), DEFAULTS["minc"],
                               DEFAULTS["miter"], DEFAULTS["lowsc"], DEFAULTS["roi_side"],
                               bool(verbose), threads, checked=False)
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
        float arrays, or the ``value_max`` given; ``blobs`` colours are
        ``pvec * value_max``.
    parameters : dict
        The detector's parameters of the run.
    image : array or None
        The image the blobs were found in, as given (not copied), for
        ``plot``.
    """

    mvec: np.ndarray
    pvec: np.ndarray
    Limg: np.ndarray
    seed_levels: np.ndarray
    value_max: float = 1
    parameters: dict = field(default_factory=dict)
    image: Optional[np.ndarray] = field(default=None, repr=False)
    _blobs: Optional[list] = field(default=None, init=False, repr=False)

    def __len__(self) -> int:
        return int(self.mvec.shape[1])

    def __repr__(self) -> str:
        rows, cols = self.Limg.shape
        size = f"{rows} x {cols}" + (f" x {self.pvec.shape[0]}" if self.pvec.shape[0] > 1 else "")
        shown = "".join(f", {k}={v!r}" for k, v in self.parameters.items())
        return (f"<DetectionResult: {len(self)} blobs in {size}{shown}, "
                f"value_max={self.value_max!r}>")

    def plot(self, ax: Any = None, *, linewidth: float = 1.0, color: Any = None) -> Any:
        """Draws the image and every blob's ellipse (at twice its standard
        deviation) over it with matplotlib; returns the axes.

        ``ax`` defaults to a new figure's axes. Each outline is black over a
        light blob and white over a dark one (luminance above one half, as
        ``spots --overlay`` decides), unless ``color`` names one colour.
        """
        try:
            import matplotlib.pyplot as plt
            from matplotlib.patches import Ellipse
        except ImportError as exc:  # pragma: no cover - depends on the machine
            raise ImportError("plot needs matplotlib (Debian: python3-matplotlib)") from exc
        if ax is None:
            _, ax = plt.subplots()
        if self.image is not None:
            _show_image(ax, self.image, self.value_max)
        for blob, colour in zip(self.blobs, self.pvec.T):
            light = (colour[0] if colour.size < 3 else
                     0.2126 * colour[0] + 0.7152 * colour[1] + 0.0722 * colour[2]) > 0.5
            # x, y are imshow's coordinates; the angle runs from +x toward +y, down the picture.
            ax.add_patch(Ellipse((blob.x, blob.y), 2 * blob.semi_major, 2 * blob.semi_minor,
                                 angle=blob.orientation_deg, fill=False, linewidth=linewidth,
                                 edgecolor=color or ("black" if light else "white")))
        rows, cols = self.Limg.shape
        ax.set_xlim(-0.5, cols - 0.5)
        ax.set_ylim(rows - 0.5, -0.5)
        return ax

    @property
    def blobs(self) -> list[Blob]:
        """One ``Blob`` per column of ``mvec``, in label order."""
        if self._blobs is None:
            self._blobs = [_blob(j, self.mvec, self.pvec, self.seed_levels, self.value_max)
                           for j in range(len(self))]
        return self._blobs

    def to_dataframe(self) -> "pandas.DataFrame":
        """The blobs as a pandas DataFrame, one row per blob (needs pandas).

        The columns of scikit-image's ``regionprops_table`` where the
        quantity is the same, in its conventions: ``label`` (the blob's
        number in ``Limg``), ``centroid-0`` and ``centroid-1``
        (row and column), ``bbox-0`` .. ``bbox-3`` (min row, min column,
        max row + 1, max column + 1, from ``Limg``), ``eccentricity`` and
        ``orientation`` (radians in (-pi/2, pi/2], from the rows axis to
        the major axis, which is pi/2 minus ``orientation_deg`` in
        radians). Then the fields of ``Blob`` under their names of the JSON
        (``index`` = ``label``, ``area`` as in both, ``x`` = ``centroid-1``,
        ``y`` = ``centroid-0``, ...), the colour in ``colour_0``, ``colour_1``, ...
        (for cv2's BGR arrays ``colour_0`` is blue) and ``seed_level``.

        Examples
        --------
        >>> image, value_max = spotfind.read_image("examples/chelsea.ppm")
        >>> table = spotfind.find_blobs(image).to_dataframe()
        >>> table[["label", "area", "centroid-0", "centroid-1"]].head(2).round(2)
           label   area  centroid-0  centroid-1
        0      1  34072      164.27      155.05
        1      2   5374      262.15       70.29
        >>> table[["bbox-0", "bbox-1", "bbox-2", "bbox-3"]].iloc[1].tolist()
        [197, 25, 300, 127]
        >>> bool((table["label"] == table["index"]).all())
        True
        """
        return blob_frame(self.mvec, self.pvec, self.seed_levels, self.value_max,
                          _core.bounding_boxes(np.require(self.Limg, None, ["F_CONTIGUOUS",
                                                                           "ALIGNED"]), len(self)))


def _pandas(what: str) -> Any:
    try:
        import pandas
    except ImportError as exc:  # pragma: no cover - depends on the machine
        raise ImportError(f"{what} needs pandas (Debian: python3-pandas)") from exc
    return pandas


#: The columns of ``to_dataframe`` named as ``regionprops_table`` names them
#: (and not as the JSON does), before those of the JSON; ``area`` is both.
REGIONPROPS_COLUMNS = ("label", "centroid-0", "centroid-1", "bbox-0", "bbox-1", "bbox-2",
                       "bbox-3", "eccentricity", "orientation")
_WHOLE_COLUMNS = ("label", "bbox-0", "bbox-1", "bbox-2", "bbox-3", "index", "area", "seed_level")


def blob_frame(mvec: np.ndarray, pvec: np.ndarray, seed_levels: np.ndarray, value_max: float,
               bbox: np.ndarray) -> "pandas.DataFrame":
    """The DataFrame of ``to_dataframe`` for a blob list and its bounding
    boxes (4 x N, as ``_core.bounding_boxes`` gives them)."""
    pandas = _pandas("to_dataframe")
    blobs = [_blob(j, mvec, pvec, seed_levels, value_max) for j in range(mvec.shape[1])]
    planes = pvec.shape[0]
    columns = {"label": [b.index for b in blobs], "centroid-0": [b.y for b in blobs],
               "centroid-1": [b.x for b in blobs]}
    for k in range(4):
        columns[f"bbox-{k}"] = [int(v) for v in bbox[k]]
    columns["eccentricity"] = [
        math.sqrt(max(0.0, 1.0 - (b.semi_minor / b.semi_major) ** 2))
        if b.semi_major > 0 and math.isfinite(b.semi_minor) else math.nan for b in blobs]
    columns["orientation"] = [_regionprops_orientation(b.orientation_deg) for b in blobs]
    for name in _BLOB_FIELDS:
        if name == "colour":
            for p in range(planes):
                columns[f"colour_{p}"] = [b.colour[p] for b in blobs]
        elif name != "seed_level":
            columns[name] = [getattr(b, name) for b in blobs]
    columns["seed_level"] = [b.seed_level for b in blobs]
    # Whole numbers stay whole numbers in a table without blobs too.
    return pandas.DataFrame(columns).astype({c: "int64" for c in _WHOLE_COLUMNS})


def _regionprops_orientation(degrees: float) -> float:
    """regionprops' orientation of an axis at ``degrees`` from +x toward +y."""
    if not math.isfinite(degrees):
        return math.nan
    angle = 90.0 - degrees  # from the rows axis toward the columns axis
    if angle > 90.0:
        angle -= 180.0
    return math.radians(angle)


def overlay(result: DetectionResult, image: Optional[ArrayLike] = None, *, line_width: int = 0,
            line_colour: Optional[str] = None, numbers: bool = False) -> np.ndarray:
    """The picture of ``spots detect --overlay``: the image with the outline
    of every blob's ellipse (at twice its standard deviation), as the bytes
    its PNG holds.

    ``image`` defaults to the one ``result`` was found in, and is read as
    ``find_blobs`` read it (with the result's ``value_max``). Outlines are
    black over light blobs and white over dark ones, unless ``line_colour``
    names one (black, white, red, green, blue, yellow, cyan, magenta,
    orange or #rrggbb); ``line_width`` 0 is about one pixel per 500 of the
    longer side; ``numbers`` writes each blob's label beside it, as
    ``--numbers`` does.

    Returns uint8 rows x cols x 3 for a colour image or a coloured line,
    rows x cols for a grey one.

    Examples
    --------
    >>> image, _ = spotfind.read_image("examples/chelsea.ppm")
    >>> picture = spotfind.overlay(spotfind.find_blobs(image), image)
    >>> picture.shape, picture.dtype
    ((300, 451, 3), dtype('uint8'))
    >>> bool((picture == image).all(axis=2).mean() > 0.5)  # outlines over the photo
    True
    """
    if not isinstance(result, DetectionResult):
        raise TypeError(f"result must be what find_blobs returns, not {type(result).__name__}")
    if image is None:
        image = result.image
        if image is None:
            raise ValueError("overlay needs the image: pass image= (the result holds none)")
    img = _convert.image(image, "image", value_max=result.value_max)
    width = _convert.int32(line_width, "line_width", minimum=0)
    if line_colour is not None and not isinstance(line_colour, str):
        raise TypeError(f"line_colour must be a colour name or #rrggbb, not "
                        f"{type(line_colour).__name__}")
    mvec = np.require(result.mvec, np.float64, ["F_CONTIGUOUS", "ALIGNED"])
    pvec = np.require(result.pvec, np.float64, ["F_CONTIGUOUS", "ALIGNED"])
    picture = _core.overlay(img.pixels, img.maxval, mvec, pvec, width, line_colour, bool(numbers))
    return picture[:, :, 0] if picture.shape[2] == 1 else picture


def _show_image(ax: Any, image: np.ndarray, value_max: float) -> None:
    if image.ndim == 2 or image.shape[2] == 1:
        ax.imshow(image.reshape(image.shape[:2]), cmap="gray", vmin=0, vmax=value_max)
    elif image.dtype == np.uint8 and value_max == 255:
        ax.imshow(image[:, :, :3])
    else:
        ax.imshow(np.clip(image[:, :, :3] / value_max, 0.0, 1.0))


def find_blobs(image: ArrayLike, dmax: float = DEFAULTS["dmax"], cmin: float = DEFAULTS["cmin"],
               amin: float = DEFAULTS["amin"], minc: float = DEFAULTS["minc"],
               miter: int = DEFAULTS["miter"], lowsc: int = DEFAULTS["lowsc"],
               roi_side: int = DEFAULTS["roi_side"],
               mask: Optional[ArrayLike] = None, verbose: bool = False, *,
               value_max: Optional[float] = None, alpha_as_mask: bool = False,
               threads: int = 0) -> DetectionResult:
    """Find blobs of nearly uniform colour, with every parameter of the detector.

    Parameters
    ----------
    image : array-like, rows x cols or rows x cols x planes
        Anything ``numpy.asarray`` makes an image of (arrays, nested lists,
        PIL images), converted as scikit-image's ``img_as_float`` does:
        floating-point values must lie in [0, 1]; unsigned integers are
        divided by their type's range (uint8 by 255, uint16 by 65535); bool
        is 0 and 1; signed integers need ``value_max``. A fourth plane
        (RGBA) or a second one (grey + alpha) is alpha and is dropped, as
        the command line does. Planes come last: a planes x rows x cols
        array is refused. A pixel with NaN in any plane takes part in no
        blob (weight 0, value 0), as ``spots`` and ``read_weights`` take
        FITS blanks and NaN samples; infinities are refused.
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
        count 1. Default: all ones. A mask of only 0 and one larger value
        (a black-and-white picture of 0 and 255) is refused: pass
        ``mask > 0``.
    verbose : bool
        Print the library's stage log and timings on standard output.
    value_max : float, optional
        The value of white in ``image``, for any dtype: pixels are divided
        by it (float64 in 0..255 with ``value_max=255`` gives what uint8
        gives) and must lie in 0 .. ``value_max``; the colours of ``blobs``
        are in its range. Default: from the dtype (255 for uint8, 65535 for
        uint16, 1 for floats).
    alpha_as_mask : bool
        Use the alpha plane of an RGBA (or grey + alpha) image as the mask:
        pixels of alpha 0 take part in no blob.
    threads : int
        Threads for the detection (0: every core the process may use); the
        results are the same for every count.

    Returns
    -------
    DetectionResult
        ``mvec``, ``pvec``, ``Limg``, ``seed_levels``, ``blobs``,
        ``to_dataframe()`` and ``plot()``.

    Raises ``ValueError`` naming the parameter for values outside the
    detector's ranges, in the words of ``spots``; a file name is refused
    with a pointer to ``read_image``. Colours are in the array's plane
    order: for OpenCV's ``cv2.imread`` (BGR) ``colour_0`` is blue; pass
    ``cv2.cvtColor(img, cv2.COLOR_BGR2RGB)`` for red first.

    Examples
    --------
    >>> image, value_max = spotfind.read_image("examples/chelsea.ppm")
    >>> image.dtype, image.shape, value_max
    (dtype('uint8'), (300, 451, 3), 255)
    >>> result = spotfind.find_blobs(image, dmax=0.16)
    >>> result
    <DetectionResult: 119 blobs in 300 x 451 x 3, dmax=0.16, cmin=0.5, amin=20, minc=0.5, miter=5, lowsc=2, roi_side=0, value_max=255>
    >>> result.blobs[1].area, result.Limg.shape
    (5374, (300, 451))
    >>> spotfind.find_blobs(image, dmax=0)
    Traceback (most recent call last):
    ...
    ValueError: dmax must be a number above 0 (a colour distance, samples being 0..1)
    """
    img = _convert.image(image, "image", value_max=value_max)
    rows, cols = img.pixels.shape[:2]
    if alpha_as_mask:
        if mask is not None:
            raise ValueError("give either mask= or alpha_as_mask=True, not both")
        if img.alpha is None:
            raise ValueError(f"alpha_as_mask=True needs an image with alpha (rows x cols x 4 or "
                             f"x 2), not shape {np.shape(img.source)}")
        mask = img.alpha != 0
    ib = img.weights(None if mask is None else _convert.weights(mask, "mask", rows, cols))
    parameters = _convert.parameters(dmax, cmin, amin, minc, miter, lowsc, roi_side)
    mvec, pvec, limg, seeds = _run(img, ib, verbose=bool(verbose), threads=threads,
                                   **parameters)
    return DetectionResult(mvec, pvec, limg, seeds, img.value_max, parameters, img.source)
