"""Batches: detection over many files, on threads or on a dask.distributed cluster."""

from __future__ import annotations

import concurrent.futures
import decimal
import io
import json as json_module
import math
import os
import re
import sys
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np

from . import _convert, _core
from ._detect import DEFAULTS, DetectionResult, find_blobs
from ._io import (MAX_PIXELS, PathLike, _read_weights, file_path, read_image, read_weights,
                  reader_options, shown_path)

_PARAMETERS = ("dmax", "cmin", "amin", "minc", "miter", "lowsc", "roi_side", "mask")


def _parameters(params: dict) -> dict:
    if not isinstance(params, dict):
        raise TypeError(f"parameters must be a dict of detector parameters, not "
                        f"{type(params).__name__}")
    unknown = sorted(set(params) - set(_PARAMETERS))
    if unknown:
        raise TypeError(f"detect_files got unknown parameter(s) {', '.join(unknown)}; "
                        f"known: {', '.join(_PARAMETERS)}")
    p = {**DEFAULTS, "mask": None, **params}
    checked = {
        "dmax": _convert.real(p["dmax"], "dmax"),
        "cmin": _convert.real(p["cmin"], "cmin"),
        "amin": _convert.int32(p["amin"], "amin", truncate=True),
        "minc": _convert.real(p["minc"], "minc"),
        "miter": _convert.int32(p["miter"], "miter", minimum=0),
        "lowsc": _convert.int32(p["lowsc"], "lowsc", minimum=1),
        "roi_side": _convert.roi_side(p["roi_side"]),
        "mask": None,
    }
    if p["mask"] is not None:
        if not isinstance(p["mask"], (str, os.PathLike)):
            raise TypeError(f"mask must be the path of a mask image, not {type(p['mask']).__name__}")
        checked["mask"] = os.fsdecode(file_path(p["mask"], "mask"))
    return checked


def _json_value(v: Any) -> Any:
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, list):
        return [_json_value(x) for x in v]
    return v


def blobs_document(result: DetectionResult, file: str, parameters: dict,
                   orientation: Optional[Tuple[int, bool]] = None) -> dict:
    """The per-image JSON document (as a dict, keys in order) of one
    detection; ``orientation``: the file's and whether it was applied, as
    the reader reports it."""
    rows, cols = result.Limg.shape
    doc = {
        "format": "spots-blobs",
        "version": 1,
        "image": {
            "file": file,
            "rows": int(rows),
            "cols": int(cols),
            "planes": int(result.pvec.shape[0]),
            "value_max": result.value_max,
        },
        "parameters": {name: parameters[name] for name in _PARAMETERS},
        "blob_count": len(result),
        "blobs": [{k: _json_value(v) for k, v in blob.to_dict().items()} for blob in result.blobs],
    }
    if orientation is not None:
        doc["image"]["orientation"] = {"stored": int(orientation[0]), "applied": bool(orientation[1])}
    return doc


def read_mask(path: PathLike) -> np.ndarray:
    """A grey mask image as per-pixel member counts: its sample values (0 to
    255 for 8-bit files, 0 to 65535 for 16-bit ones); 0 leaves a pixel out
    of every blob."""
    image, value_max = read_image(path)
    pixels = np.asarray(image)
    if pixels.ndim != 2:
        raise ValueError(f"mask must be a grey image, but {os.fspath(path)} has "
                         f"{pixels.shape[2]} planes")
    if pixels.dtype.kind == "f":
        pixels = np.rint(pixels * value_max)
    return pixels.astype(np.uint32, order="F")


def _with_file_weights(weights: Optional[np.ndarray], mask: Optional[np.ndarray]) -> Any:
    """The mask's counts with the pixels the file itself rules out (alpha 0,
    blank samples) at 0, as spots combines them; the file's weights alone
    without a mask."""
    if weights is None:
        return mask
    if mask is None:
        return weights
    if mask.shape != weights.shape:
        return mask  # find_blobs names the mismatch
    return np.where(weights == 0, 0, mask).astype(np.uint32, order="F")


def _detect_image(image: Any, value_max: Any, weights: Optional[np.ndarray], parameters: dict,
                  threads: int) -> DetectionResult:
    mask = None if parameters["mask"] is None else read_mask(parameters["mask"])
    mask = _with_file_weights(weights, mask)
    args = {k: v for k, v in parameters.items() if k != "mask"}
    args["threads"] = threads
    if np.asarray(image).dtype.kind == "f":
        # Already divided by the file's maxval; the maxval only scales the colours.
        result = find_blobs(image, mask=mask, **args)
        result.value_max = value_max
        return result
    return find_blobs(image, mask=mask, value_max=value_max, **args)


def _write(path: str, data: Any) -> None:
    # The library's writer: a file under the name is complete, links are followed.
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    _core.write_file(os.fsencode(path), data)


def output_name(path: PathLike) -> str:
    """``<file>.blobs.json`` for ``.../<file>``: the default JSON name, which
    keeps the extension as ``spots`` does."""
    return expand_name(DEFAULT_NAMES["json"], path)


# ---------------------------------------------------------------------------
# Output names: the placeholders of spots.

#: Default name of each output, as ``spots`` names them.
DEFAULT_NAMES = {"json": "{file}.blobs.json", "csv": "{file}.blobs.csv",
                 "overlay": "{file}.overlay.png"}
_PLACEHOLDER = re.compile(r"\{([^{}]*)\}")


def expand_name(template: str, image: PathLike) -> str:
    """An output name for an image: ``{name}`` (the file name without its
    last extension), ``{ext}`` (that extension, without the dot), ``{file}``
    (the whole file name) and ``{dir}`` (the image's folder, ``.`` if none)."""
    path = os.fspath(image)
    file = os.path.basename(path)
    name, ext = os.path.splitext(file)
    values = {"name": name, "ext": ext[1:], "file": file, "dir": os.path.dirname(path) or "."}

    def value(match: "re.Match[str]") -> str:
        if match.group(1) not in values:
            raise ValueError(f"'{template}': unknown placeholder {match.group(0)} "
                             "(known: {name}, {ext}, {file}, {dir})")
        return values[match.group(1)]

    return _PLACEHOLDER.sub(value, template)


def _templates(json_name: Any, csv: Any, overlay: Any) -> dict:
    templates = {}
    for kind, given in (("json", json_name), ("csv", csv), ("overlay", overlay)):
        if given is None or given is False:
            continue
        if given is True:
            given = DEFAULT_NAMES[kind]
        if not isinstance(given, (str, os.PathLike)):
            raise TypeError(f"{kind} must be a name template (str), True or None, not "
                            f"{type(given).__name__}")
        templates[kind] = os.fspath(given)
    if not templates:
        raise ValueError("nothing to write: json=None and no csv= or overlay=")
    return templates


def _output_paths(files: List[str], out: str, templates: dict, mask: Optional[str]) -> list:
    """Per image, {kind: path}; refuses two outputs on one file and an
    output over an input, as spots does."""
    inputs = {os.path.realpath(f): f for f in files}
    if mask is not None:
        inputs[os.path.realpath(mask)] = mask
    written: dict = {}
    paths = []
    for f in files:
        outputs = {}
        for kind, template in templates.items():
            path = os.path.join(out, expand_name(template, f))
            key = os.path.realpath(path)
            if key in inputs:
                raise ValueError(f"{kind} {path}: would overwrite the input {inputs[key]}")
            if key in written:
                other, other_kind, _ = written[key]
                hint = ("; put {file} or {name} in the name" if not _PLACEHOLDER.search(template)
                        else "; {file} or {ext} tells files of the same name apart"
                        if "{file}" not in template and "{ext}" not in template else "")
                also = f" (also by {other_kind})" if other_kind != kind else ""
                raise ValueError(f"{kind} {path}: would be written for {other} and for {f}"
                                 f"{also}{hint}")
            written[key] = (f, kind, template)
            outputs[kind] = path
        paths.append(outputs)
    return paths


# ---------------------------------------------------------------------------
# One image: what a worker does.

def _shortest(v: float) -> str:
    """The shortest text that reads back as v, spelt as C++'s std::to_chars
    spells it (fixed or scientific, whichever is shorter; fixed on a tie), so
    that the CSV matches spots' byte for byte."""
    if not math.isfinite(v):
        return ""
    sign, digits, exponent = decimal.Decimal(repr(v)).normalize().as_tuple()
    text = "".join(map(str, digits)) if digits != (0,) else "0"
    if text == "0":
        return "-0" if sign else "0"
    point = len(text) + exponent  # digits before the decimal point
    if point <= 0:
        fixed = "0." + "0" * -point + text
    elif point >= len(text):
        fixed = text + "0" * (point - len(text))
    else:
        fixed = text[:point] + "." + text[point:]
    e = point - 1
    sci = (text[0] + ("." + text[1:] if len(text) > 1 else "") +
           ("e-" if e < 0 else "e+") + f"{abs(e):02d}")
    return ("-" if sign else "") + (fixed if len(fixed) <= len(sci) else sci)


def blobs_csv(result: DetectionResult) -> str:
    """The blob table as CSV, the columns and numbers of ``spots --csv``."""
    planes = result.pvec.shape[0]
    header = ("index,area,x,y,mean_x,mean_y,var_x,cov_xy,var_y,semi_major,semi_minor,"
              "orientation_deg" + "".join(f",colour_{p}" for p in range(planes)) + ",seed_level")
    lines = [header]
    for blob in result.blobs:
        numbers = (float(blob.area), blob.x, blob.y, blob.mean_x, blob.mean_y, blob.var_x,
                   blob.cov_xy, blob.var_y, blob.semi_major, blob.semi_minor,
                   blob.orientation_deg, *blob.colour)
        lines.append(",".join([str(blob.index), *map(_shortest, numbers), str(blob.seed_level)]))
    return "\n".join(lines) + "\n"


def _overlay_png(result: DetectionResult, image: np.ndarray) -> bytes:
    """The picture of ``spots --overlay`` (outlines over the photo) as PNG."""
    try:
        from PIL import Image
    except ImportError as exc:  # pragma: no cover - depends on the machine
        raise ImportError("overlay pictures need Pillow (Debian: python3-pil)") from exc
    img = _convert.image(image, "image", unit_range=False)
    samples = _core.overlay(img.pixels, img.maxval, result.mvec, result.pvec)
    if samples.ndim == 3 and samples.shape[2] == 1:
        samples = samples[:, :, 0]
    out = io.BytesIO()
    Image.fromarray(np.ascontiguousarray(samples)).save(out, format="PNG")
    return out.getvalue()


def detect_outputs(path: str, parameters: dict, kinds: tuple = ("json",),
                   threads: int = 0, read: Optional[dict] = None) -> Tuple[int, dict]:
    """Detect the blobs of one image file: ``(blob count, {kind: contents})``
    for the kinds ``json``, ``csv`` and ``overlay``; ``read`` holds the options
    of ``read_image`` (``reader_options``)."""
    image, value_max, weights, orientation = _read_weights(path, read or {})
    result = _detect_image(image, value_max, weights, parameters, threads)
    contents: dict = {}
    if "json" in kinds:
        doc = blobs_document(result, path, parameters, orientation)
        contents["json"] = json_module.dumps(doc, indent=2, allow_nan=False, ensure_ascii=False) + "\n"
    if "csv" in kinds:
        contents["csv"] = blobs_csv(result)
    if "overlay" in kinds:
        contents["overlay"] = _overlay_png(result, image)
    return len(result), contents


def detect_file(path: str, parameters: dict, threads: int = 0, read: Optional[dict] = None) -> str:
    """Detect the blobs of one image file; returns its JSON text.
    ``parameters`` holds those of ``detect_files`` (missing ones take their
    defaults); ``read`` the options of ``read_image``."""
    parameters = _parameters(parameters)
    read = reader_options(**(read or {}))
    return detect_outputs(os.fsdecode(file_path(path)), parameters, ("json",), threads,
                          read)[1]["json"]


# ---------------------------------------------------------------------------
# Many images.

@dataclass(frozen=True)
class FileSummary:
    """What ``detect_files`` did with one image: the files written (kind to
    path), the number of blobs, or the error (its message names the file)."""

    file: str
    outputs: Dict[str, str]
    blob_count: Optional[int] = None
    error: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.error is None


class BatchSummary(list):
    """``FileSummary`` records in the order of the paths; ``failed`` lists
    those that failed."""

    @property
    def failed(self) -> List[FileSummary]:
        return [s for s in self if not s.ok]

    def __repr__(self) -> str:
        blobs = sum(s.blob_count or 0 for s in self)
        return (f"<BatchSummary: {len(self)} files, {len(self) - len(self.failed)} done "
                f"({blobs} blobs), {len(self.failed)} failed>")


def _naming_file(exc: BaseException, file: str) -> BaseException:
    """exc, or one of its type whose message starts with the file's name."""
    shown = shown_path(os.fsencode(file))
    if shown in str(exc) or file in str(exc):
        return exc
    try:
        named = type(exc)(f"{shown}: {exc}")
    except Exception:  # a type that takes other arguments
        exc.add_note(f"while detecting the blobs of {shown}")
        return exc
    named.__cause__ = exc
    return named


class _Progress:
    """A line on standard error (a terminal or a notebook's output): images
    done, failed, and the last one."""

    def __init__(self, total: int, shown: bool):
        self.total, self.done, self.failed, self.shown = total, 0, 0, shown

    def step(self, file: str, ok: bool) -> None:
        self.done += 1
        self.failed += not ok
        if self.shown:
            failed = f", {self.failed} failed" if self.failed else ""
            end = "\n" if self.done == self.total else ""
            sys.stderr.write(f"\r{self.done}/{self.total} images{failed}; last: "
                             f"{os.path.basename(file)}\x1b[K{end}")
            sys.stderr.flush()


def _progress_wanted(progress: Optional[bool], count: int) -> bool:
    if progress is not None:
        return bool(progress)
    in_notebook = "ipykernel" in sys.modules
    return count > 1 and (in_notebook or (hasattr(sys.stderr, "isatty") and sys.stderr.isatty()))


def detect_files(paths: Iterable[PathLike], out_dir: PathLike, client: Any = None, *,
                 json: Any = DEFAULT_NAMES["json"], csv: Any = None, overlay: Any = None,
                 max_workers: Optional[int] = None, threads: int = 1,
                 progress: Optional[bool] = None, raise_on_error: bool = False,
                 page: int = 0, level: int = 0, region: Optional[Tuple[int, int, int, int]] = None,
                 alpha: str = "drop", range: Any = None, max_pixels: Optional[int] = MAX_PIXELS,
                 autorotate: bool = True, **params: Any) -> BatchSummary:
    """Detect the blobs of many image files and write their tables and pictures.

    Each image gives, under ``out_dir``, the outputs named by the templates
    ``json``, ``csv`` and ``overlay``, in the formats of ``spots detect
    --json/--csv/--overlay``, with its blobs: the files are read as
    ``read_image`` reads them (the reader of spots), and the pixels the file
    itself rules out (FITS blanks and NaN; alpha 0 with ``alpha='mask'``)
    take part in no blob, together with ``mask``.

    Parameters
    ----------
    paths : iterable of paths
        The images.
    out_dir : path
        Folder for the outputs (created when missing); templates that are
        absolute paths ignore it.
    client : dask.distributed.Client, optional
        Run the detections on that cluster. Every worker must be able to
        import ``spotfind`` and read the image (and mask) paths; the files
        are written here, by the calling process. Without a client the
        images are processed on ``max_workers`` local threads (the detector
        releases the GIL).
    json, csv, overlay : str, True or None
        Name templates, with the placeholders of ``spots``: ``{name}`` (the
        file name without its extension), ``{ext}``, ``{file}`` (the whole
        file name), ``{dir}``. True gives the default name, None writes
        nothing of that kind. Defaults: ``{file}.blobs.json`` (so
        ``a.jpg`` and ``a.png`` do not clash), no CSV
        (``{file}.blobs.csv``), no overlay (``{file}.overlay.png``, the
        photo with the outline of every blob; needs Pillow).
    max_workers : int, optional
        Threads of the local run (default: concurrent.futures' choice).
    threads : int
        Threads for each image (0: every core). The default, 1, keeps the
        workers (local threads or a cluster's) from competing for cores;
        the results are the same for every count.
    progress : bool, optional
        Show progress: a line on standard error locally, dask's progress bar
        on a cluster. Default: with more than one image, on a terminal or in
        a notebook.
    raise_on_error : bool
        Raise the first error (in the order of ``paths``, its message
        naming the file) once every other image is done and written,
        instead of reporting it in the summary.
    page, level, region, alpha, range, max_pixels, autorotate
        How each file is read, as for ``read_image`` (``spots detect
        --page/--level/--region/--alpha/--range/--max-pixels/--no-rotate``).
    **params
        ``dmax``, ``cmin``, ``amin``, ``minc``, ``miter``, ``lowsc``,
        ``roi_side`` as for ``find_blobs``, and ``mask``: the path of a grey
        mask image of the same size as every image, its sample values the
        per-pixel member counts (pixels that are 0 take part in no blob).

    Returns
    -------
    BatchSummary
        One ``FileSummary`` per image, in the order of ``paths``: its
        outputs, its blob count or its error. Before anything is read, a
        run in which two outputs would land on one file, or an output on
        an input, is refused with ``ValueError``.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a list of paths, not a single path")
    files = [os.fsdecode(file_path(p)) for p in paths]
    parameters = _parameters(params)
    read = reader_options(page, level, region, alpha, range, max_pixels, autorotate)
    threads = _convert.int32(threads, "threads", minimum=0)
    templates = _templates(json, csv, overlay)
    kinds = tuple(templates)
    out = os.fspath(out_dir)
    targets = _output_paths(files, out, templates, parameters["mask"])
    os.makedirs(out, exist_ok=True)
    shown = _progress_wanted(progress, len(files))

    summaries: List[Optional[FileSummary]] = [None] * len(files)
    errors: List[Optional[BaseException]] = [None] * len(files)
    bar = _Progress(len(files), shown and client is None)

    def finish(i: int, outcome: Any) -> None:
        try:
            count, contents = outcome()
            for kind in kinds:
                target = targets[i][kind]
                os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
                _write(target, contents[kind])
            summaries[i] = FileSummary(files[i], dict(targets[i]), count)
        except Exception as exc:  # the others go on
            errors[i] = _naming_file(exc, files[i])
            summaries[i] = FileSummary(files[i], {}, None, str(errors[i]))
        bar.step(files[i], errors[i] is None)

    if client is None:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max_workers) as pool:
            futures = {pool.submit(detect_outputs, f, parameters, kinds, threads, read): i
                       for i, f in enumerate(files)}
            for fut in concurrent.futures.as_completed(futures):
                finish(futures[fut], fut.result)
    else:
        from distributed import as_completed
        from distributed import progress as dask_progress

        futures = client.map(detect_outputs, files, parameters=parameters, kinds=kinds,
                             threads=threads, read=read, pure=False)
        if shown:
            dask_progress(futures)
        index = {fut.key: i for i, fut in enumerate(futures)}
        for fut in as_completed(futures):
            finish(index[fut.key], fut.result)
    if raise_on_error:
        for exc in errors:
            if exc is not None:
                raise exc
    return BatchSummary(summaries)
