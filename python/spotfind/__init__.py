"""spotfind: blobs of nearly uniform colour in still images, on numpy arrays.

The detector finds regions of nearly uniform colour and returns, per blob,
its area, centroid, second moments and mean colour, plus a label image.

Functions
---------
spotscan(im0, dmax, cmin=0.5, amin=20, ic0=None) -> mvec, pvec, Limg
    The MATLAB ``spotscan`` call.
spotpaint(Limg, mvec, pvec) -> Bimg, Simg
    The MATLAB ``spotpaint`` call: ellipses and painted labels.
find_blobs(image, dmax=0.16, ...) -> DetectionResult
    Every parameter, with per-blob records (``blobs``) and ``to_dataframe()``
    (scikit-image's regionprops_table names, and the JSON's).
overlay(result, image) -> uint8 picture
    The outlines of spots --overlay over the image.
read_pnm(path), read_image(path)
    Every format with the reader of spots (PGM/PPM by the library's own).
detect_files(paths, out_dir, client=None, json=..., csv=None, overlay=None, **params)
    JSON (and CSV, overlay) files per image, written and named as spots
    writes and names them, on local threads or a dask.distributed cluster;
    returns a BatchSummary, whose blobs() and images() are DataFrames.
detect_tiled(path, tile=2048, overlap=256, client=None, **params) -> DataFrame
    One image too large to hold, tile by tile (each a dask task on a
    cluster), in the image's coordinates.
"""

try:
    from ._core import PnmError, __version__
except ImportError as exc:  # pragma: no cover - the source folder, not a build
    raise ImportError(
        f"spotfind's extension module is missing next to {__file__}: import the built "
        "package (PYTHONPATH=<build folder>/python) or an installed one") from exc
from ._batch import (BatchSummary, FileSummary, blobs_csv, blobs_document, detect_file,
                     detect_files, expand_name, output_name, read_mask)
from ._detect import DEFAULTS, Blob, DetectionResult, find_blobs, overlay, spotpaint, spotscan
from ._io import ImageError, read_image, read_pnm, read_weights
from ._tiled import detect_tiled

__all__ = [
    "BatchSummary",
    "FileSummary",
    "blobs_csv",
    "expand_name",
    "DEFAULTS",
    "Blob",
    "DetectionResult",
    "ImageError",
    "PnmError",
    "blobs_document",
    "detect_file",
    "detect_files",
    "detect_tiled",
    "find_blobs",
    "output_name",
    "overlay",
    "read_image",
    "read_mask",
    "read_pnm",
    "read_weights",
    "spotpaint",
    "spotscan",
]
