"""Batches: detection over many files, on threads or on a dask.distributed cluster."""

from __future__ import annotations

import concurrent.futures
import json as json_module
import os
import sys
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Tuple

import numpy as np

from . import _convert, _core
from ._detect import DEFAULTS, DetectionResult, _pandas, blob_frame
from ._io import MAX_PIXELS, PathLike, file_path, reader_options, shown_path

_PARAMETERS = ("dmax", "cmin", "amin", "minc", "miter", "lowsc", "roi_side", "mask")


def _parameters(params: dict, caller: str = "detect_files") -> dict:
    if not isinstance(params, dict):
        raise TypeError(f"parameters must be a dict of detector parameters, not "
                        f"{type(params).__name__}")
    known = [k for k in _PARAMETERS if k != "mask" or caller == "detect_files"]
    unknown = sorted(set(params) - set(known))
    if unknown:
        raise TypeError(f"{caller} got unknown parameter(s) {', '.join(unknown)}; "
                        f"known: {', '.join(known)}")
    p = {**DEFAULTS, "mask": None, **params}
    checked = _convert.parameters(p["dmax"], p["cmin"], p["amin"], p["minc"], p["miter"],
                                  p["lowsc"], p["roi_side"])
    checked["mask"] = None
    if p["mask"] is not None:
        if not isinstance(p["mask"], (str, os.PathLike)):
            raise TypeError(f"mask must be the path of a mask image, not {type(p['mask']).__name__}")
        checked["mask"] = os.fsdecode(file_path(p["mask"], "mask"))
    return checked


def _core_parameters(parameters: dict) -> dict:
    """Checked parameters as the extension takes them (the mask path as bytes)."""
    mask = parameters["mask"]
    return {**parameters, "mask": None if mask is None else os.fsencode(mask)}


def _table(kind: str, result: DetectionResult, file: PathLike, parameters: dict,
           orientation: Optional[Tuple[int, bool]] = None) -> bytes:
    vm = result.value_max
    if isinstance(vm, (bool, np.bool_)) or not float(vm).is_integer() or not 1 <= vm < 2**31:
        raise ValueError(f"value_max must be a whole number from 1 for the tables of spots, not "
                         f"{vm!r}")
    rows, cols = result.Limg.shape
    return _core.blob_table(
        kind, os.fsencode(file), int(rows), int(cols), int(vm),
        _core_parameters(_parameters(parameters)),
        np.require(result.mvec, np.float64, ["F_CONTIGUOUS", "ALIGNED"]),
        np.require(result.pvec, np.float64, ["F_CONTIGUOUS", "ALIGNED"]),
        np.require(result.seed_levels, np.int32, ["F_CONTIGUOUS", "ALIGNED"]), True,
        None if orientation is None else (int(orientation[0]), bool(orientation[1])))


def blobs_document(result: DetectionResult, file: str, parameters: dict,
                   orientation: Optional[Tuple[int, bool]] = None) -> dict:
    """The per-image JSON document of one detection (as a dict, keys in
    order), as ``spots detect --json`` writes it; ``orientation``: the
    file's and whether it was applied, as the reader reports it."""
    return json_module.loads(_table("json", result, file, parameters, orientation))


def blobs_csv(result: DetectionResult) -> str:
    """The blob table as CSV, the columns and numbers of ``spots --csv``."""
    return _table("csv", result, "", dict(result.parameters)).decode("utf-8")


def read_mask(path: PathLike, autorotate: bool = True) -> np.ndarray:
    """A grey mask image as per-pixel member counts, as ``spots --mask``
    reads it: its sample values (0 to 255 for 8-bit files, 0 to 65535 for
    16-bit ones); 0 leaves a pixel out of every blob. Turned by the file's
    orientation unless ``autorotate`` is False, as ``read_image`` does:
    read a mask as its image is read."""
    autorotate = _convert.flag(autorotate, "autorotate")
    raw = file_path(path, "mask")
    return _core.read_mask(raw, shown_path(raw), autorotate)


def _write(path: str, data: bytes) -> None:
    # The library's writer: a file under the name is complete, links are followed.
    _core.write_file(os.fsencode(path), data)


def output_name(path: PathLike) -> str:
    """``<file>.blobs.json`` for ``.../<file>``: the default JSON name, which
    keeps the extension as ``spots`` does."""
    return expand_name(DEFAULT_NAMES["json"], path)


# ---------------------------------------------------------------------------
# Output names: the templates and clash rules of spots.

#: Default name of each output, as ``spots`` names them.
DEFAULT_NAMES = dict(_core.DEFAULT_NAMES)


def expand_name(template: str, image: PathLike) -> str:
    """An output name for an image: ``{name}`` (the file name without its
    last extension), ``{ext}`` (that extension, without the dot), ``{file}``
    (the whole file name) and ``{dir}`` (the image's folder, ``.`` if none)."""
    return os.fsdecode(_core.expand_pattern(os.fsencode(template), os.fsencode(image)))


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


def _output_paths(images: list, out: str, templates: dict, mask: Optional[str]) -> list:
    """Per image ((input, error, subfolder) of ``_core.list_images``),
    {kind: path}, named by spots' rules, which refuse two outputs on one
    file and an output over an input or the mask."""
    names = _core.output_names(images, os.fsencode(out),
                               [(k, os.fsencode(t)) for k, t in templates.items()],
                               None if mask is None else os.fsencode(mask))
    return [dict(zip(templates, map(os.fsdecode, paths))) for paths in names]


# ---------------------------------------------------------------------------
# One image: what a worker does.

def detect_outputs(path: str, parameters: dict, kinds: tuple = ("json",),
                   threads: int = 0, read: Optional[dict] = None) -> Tuple[int, dict, tuple]:
    """Detect the blobs of one image file by the job of ``spots detect``:
    ``(blob count, {kind: bytes}, table)`` for the kinds ``json``, ``csv``
    and ``overlay``, where table is (rows, cols, planes, value_max, mvec,
    pvec, seed_levels, bbox); ``parameters`` are checked ones (``_parameters``)
    and ``read`` holds the options of ``read_image`` (``reader_options``)."""
    o = read or reader_options()
    raw = file_path(path)
    return _core.run_job(raw, shown_path(raw), raw, _core_parameters(parameters), list(kinds),
                         threads, o["page"], o["level"], o["region"], o["alpha"], o["range"],
                         o["max_pixels"], o["autorotate"])


def _job(path: str, parameters: dict, kinds: tuple, threads: int, read: dict) -> tuple:
    """detect_outputs as a task: ``(True, outcome)``, or ``(False, exception)``
    for a failure, so that a failing image ends its task like the others
    (a cluster's progress goes on, and its log does not repeat the task)."""
    try:
        return True, detect_outputs(path, parameters, kinds, threads, read)
    except Exception as exc:  # the others go on
        return False, exc


def detect_file(path: str, parameters: dict, threads: int = 0, read: Optional[dict] = None) -> str:
    """Detect the blobs of one image file; returns its JSON text.
    ``parameters`` holds those of ``detect_files`` (missing ones take their
    defaults); ``read`` the options of ``read_image``."""
    parameters = _parameters(parameters)
    read = reader_options(**(read or {}))
    return detect_outputs(os.fsdecode(file_path(path)), parameters, ("json",), threads,
                          read)[1]["json"].decode("utf-8", "surrogateescape")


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
    # (rows, cols, planes, value_max, mvec, pvec, seed_levels, bbox) of a detection
    table: Optional[tuple] = field(default=None, repr=False, compare=False)

    @property
    def ok(self) -> bool:
        return self.error is None


class BatchSummary(list):
    """``FileSummary`` records in the order of the paths; ``failed`` lists
    those that failed, ``blobs()`` and ``images()`` are the batch's tables.

    Examples
    --------
    >>> summary = spotfind.detect_files(["examples/chelsea.ppm"], out_dir)
    >>> summary
    <BatchSummary: 1 files, 1 done (119 blobs), 0 failed>
    >>> summary.blobs()[["file", "label", "area"]].head(2)
                       file  label   area
    0  examples/chelsea.ppm      1  34072
    1  examples/chelsea.ppm      2   5374
    >>> summary.images()[["file", "ok", "blob_count", "rows", "cols"]]
                       file    ok  blob_count  rows  cols
    0  examples/chelsea.ppm  True         119   300   451
    """

    #: Files of the folders given that are not images, and folders inside
    #: them left out (without ``recursive``), as ``spots`` lists them.
    skipped: List[str] = []
    passed_over: List[str] = []

    @property
    def failed(self) -> List[FileSummary]:
        return [s for s in self if not s.ok]

    def blobs(self) -> "pandas.DataFrame":
        """Every blob of the batch, one row each, in the order of the files:
        a ``file`` column first, then the columns of
        ``DetectionResult.to_dataframe()`` (needs pandas)."""
        pandas = _pandas("blobs")
        frames, planes = [], 1
        for s in self:
            if s.table is None:
                continue
            _, _, _, value_max, mvec, pvec, seeds, bbox = s.table
            frame = blob_frame(mvec, pvec, seeds, value_max, bbox)
            frame.insert(0, "file", s.file)
            frames.append(frame)
            planes = max(planes, pvec.shape[0])
        # The columns of the image with the most planes (others' colours are
        # NaN), and their kinds where there is no blob.
        empty = blob_frame(np.zeros((6, 0)), np.zeros((planes, 0)), np.zeros(0, np.int32), 1,
                           np.zeros((4, 0), np.int64))
        empty.insert(0, "file", pandas.Series([], dtype=object))
        if not frames:
            return empty
        return pandas.concat(frames, ignore_index=True).reindex(columns=list(empty.columns))

    def images(self) -> "pandas.DataFrame":
        """One row per image: ``file``, ``ok``, ``blob_count``, ``error``,
        ``rows``, ``cols``, ``planes``, ``value_max`` and the path of each
        output written (needs pandas)."""
        pandas = _pandas("images")
        kinds = sorted({k for s in self for k in s.outputs})
        rows = []
        for s in self:
            size = s.table[:4] if s.table is not None else (None,) * 4
            rows.append([s.file, s.ok, s.blob_count, s.error, *size,
                         *(s.outputs.get(k) for k in kinds)])
        return pandas.DataFrame(rows, columns=["file", "ok", "blob_count", "error", "rows", "cols",
                                               "planes", "value_max", *kinds])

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


def _client(client: Any) -> Any:
    """None, or something with a dask.distributed.Client's submit and gather."""
    if client is not None and not (hasattr(client, "submit") and hasattr(client, "gather")):
        raise TypeError(f"client must be a dask.distributed.Client or None, not {type(client).__name__}")
    return client


def _progress_wanted(progress: Optional[bool], count: int) -> bool:
    if progress is not None:
        return _convert.flag(progress, "progress")
    in_notebook = "ipykernel" in sys.modules
    return count > 1 and (in_notebook or (hasattr(sys.stderr, "isatty") and sys.stderr.isatty()))


def detect_files(paths: Iterable[PathLike], out_dir: PathLike, client: Any = None, *,
                 json: Any = DEFAULT_NAMES["json"], csv: Any = None, overlay: Any = None,
                 max_workers: Optional[int] = None, threads: int = 1,
                 progress: Optional[bool] = None, raise_on_error: bool = False,
                 page: int = 0, level: int = 0, region: Optional[Tuple[int, int, int, int]] = None,
                 alpha: str = "drop", range: Any = None, max_pixels: Optional[int] = MAX_PIXELS,
                 autorotate: bool = True, recursive: bool = False,
                 **params: Any) -> BatchSummary:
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
        The images; a folder stands for its image files (by extension or
        content, sorted by name, hidden files left out), as for ``spots
        detect``. Its folders are passed over with a warning naming them,
        unless ``recursive``.
    recursive : bool
        Go into the folders inside the folders given, at any depth (as
        ``spots detect -r``): relative output names without ``{dir}`` keep
        each file's folder below the one given, so two ``chelsea.jpg`` of
        different folders never clash.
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
        photo with the outline of every blob, as spots draws it).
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
    recursive = _convert.flag(recursive, "recursive")
    raise_on_error = _convert.flag(raise_on_error, "raise_on_error")
    client = _client(client)
    images, skipped, passed_over, skipped_line, passed_line = _core.list_images(
        [file_path(p) for p in paths], recursive)
    for line in (skipped_line, passed_line):
        if line:
            warnings.warn(shown_path(line), stacklevel=2)
    files = [os.fsdecode(image[0]) for image in images]
    parameters = _parameters(params)
    read = reader_options(page, level, region, alpha, range, max_pixels, autorotate)
    threads = _convert.int32(threads, "threads", minimum=0)
    templates = _templates(json, csv, overlay)
    kinds = tuple(templates)
    out = os.fspath(out_dir)
    targets = _output_paths(images, out, templates, parameters["mask"])
    os.makedirs(out, exist_ok=True)
    shown = _progress_wanted(progress, len(files))

    summaries: List[Optional[FileSummary]] = [None] * len(files)
    errors: List[Optional[BaseException]] = [None] * len(files)
    bar = _Progress(len(files), shown and client is None)

    def finish(i: int, outcome: Any) -> None:
        try:
            if images[i][1]:  # the listing's reason
                raise ValueError(shown_path(images[i][1]))
            done, value = outcome()
            if not done:
                raise value
            count, contents, table = value
            for kind in kinds:
                target = targets[i][kind]
                os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
                _write(target, contents[kind])
            summaries[i] = FileSummary(files[i], dict(targets[i]), count, table=table)
        except Exception as exc:  # the others go on
            errors[i] = _naming_file(exc, files[i])
            summaries[i] = FileSummary(files[i], {}, None, str(errors[i]))
        bar.step(files[i], errors[i] is None)

    if client is None:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max_workers) as pool:
            futures = {pool.submit(_job, f, parameters, kinds, threads, read): i
                       for i, f in enumerate(files) if not images[i][1]}
            for i in (i for i, image in enumerate(images) if image[1]):
                finish(i, None)
            for fut in concurrent.futures.as_completed(futures):
                finish(futures[fut], fut.result)
    else:
        from distributed import as_completed
        from distributed import progress as dask_progress

        for i in (i for i, image in enumerate(images) if image[1]):
            finish(i, None)
        runs = [i for i, image in enumerate(images) if not image[1]]
        futures = client.map(_job, [files[i] for i in runs], parameters=parameters, kinds=kinds,
                             threads=threads, read=read, pure=False)
        if shown:
            dask_progress(futures)
        index = {fut.key: i for i, fut in zip(runs, futures)}
        for fut in as_completed(futures):
            finish(index[fut.key], fut.result)
    if raise_on_error:
        for exc in errors:
            if exc is not None:
                raise exc
    summary = BatchSummary(summaries)
    summary.skipped = [os.fsdecode(n) for n in skipped]
    summary.passed_over = [os.fsdecode(n) for n in passed_over]
    return summary
