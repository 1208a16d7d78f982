"""Batches: detection over many files, on threads or on a dask.distributed cluster."""

from __future__ import annotations

import concurrent.futures
import json
import math
import os
from typing import Any, Iterable, List, Optional

import numpy as np

from . import _convert, _core
from ._detect import DEFAULTS, DetectionResult, find_blobs
from ._io import PathLike, read_image

_PARAMETERS = ("dmax", "cmin", "amin", "minc", "miter", "lowsc", "roi_side", "mask")


def _parameters(params: dict) -> dict:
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
        checked["mask"] = os.fspath(p["mask"])
    return checked


def _json_value(v: Any) -> Any:
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if isinstance(v, list):
        return [_json_value(x) for x in v]
    return v


def blobs_document(result: DetectionResult, file: str, parameters: dict) -> dict:
    """The per-image JSON document (as a dict, keys in order) of one detection."""
    rows, cols = result.Limg.shape
    return {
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


def detect_image_file(path: str, parameters: dict, threads: int = 0) -> DetectionResult:
    """find_blobs on an image file, its colours in the file's sample range."""
    image, value_max = read_image(path)
    mask = None if parameters["mask"] is None else read_mask(parameters["mask"])
    args = {k: v for k, v in parameters.items() if k != "mask"}
    args["threads"] = threads
    if np.asarray(image).dtype.kind == "f":
        # Already divided by the file's maxval; the maxval only scales the colours.
        result = find_blobs(image, mask=mask, **args)
        result.value_max = value_max
        return result
    return find_blobs(image, mask=mask, value_max=value_max, **args)


def detect_file(path: str, parameters: dict, threads: int = 0) -> str:
    """Detect the blobs of one image file; returns its JSON text."""
    result = detect_image_file(path, parameters, threads)
    doc = blobs_document(result, path, parameters)
    return json.dumps(doc, indent=2, allow_nan=False, ensure_ascii=False) + "\n"


def _write(path: str, text: str) -> None:
    # The library's writer: a file under the name is complete, links are followed.
    _core.write_file(os.fsencode(path), text.encode("utf-8", "surrogateescape"))


def output_name(path: PathLike) -> str:
    """``<name>.blobs.json`` for ``.../<name>.<ext>``."""
    stem = os.path.splitext(os.path.basename(os.fspath(path)))[0]
    return stem + ".blobs.json"


def detect_files(paths: Iterable[PathLike], out_dir: PathLike, client: Any = None, *,
                 max_workers: Optional[int] = None, threads: int = 1,
                 **params: Any) -> List[str]:
    """Detect the blobs of many image files and write one JSON file per image.

    Each image ``.../<name>.<ext>`` gives ``out_dir/<name>.blobs.json`` in the
    same format as ``spots detect --json``. PGM/PPM files are read with the
    library's reader, other formats with Pillow.

    Parameters
    ----------
    paths : iterable of paths
        The images; their base names without extension must differ.
    out_dir : path
        Folder for the JSON files (created when missing).
    client : dask.distributed.Client, optional
        Run the detections on that cluster. Every worker must be able to
        import ``spotfind`` and read the image (and mask) paths; the JSON
        files are written here, by the calling process. Without a client the
        images are processed on ``max_workers`` local threads (the detector
        releases the GIL).
    max_workers : int, optional
        Threads of the local run (default: concurrent.futures' choice).
    threads : int
        Threads for each image (0: every core). The default, 1, keeps the
        workers (local threads or a cluster's) from competing for cores;
        the results are the same for every count.
    **params
        ``dmax``, ``cmin``, ``amin``, ``minc``, ``miter``, ``lowsc``,
        ``roi_side`` as for ``find_blobs``, and ``mask``: the path of a grey
        mask image of the same size as every image, its sample values the
        per-pixel member counts (pixels that are 0 take part in no blob).

    Returns
    -------
    list of str
        The JSON files written, in the order of ``paths``.

    Raises the first error (in the order of ``paths``) once every other
    image is done and written.
    """
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a list of paths, not a single path")
    files = [os.fspath(p) for p in paths]
    parameters = _parameters(params)
    threads = _convert.int32(threads, "threads", minimum=0)
    out = os.fspath(out_dir)
    targets = [os.path.join(out, output_name(p)) for p in files]
    seen: dict = {}
    for f, t in zip(files, targets):
        if t in seen:
            raise ValueError(f"{seen[t]} and {f} would both be written to {t}")
        seen[t] = f
    os.makedirs(out, exist_ok=True)

    errors: List[Optional[BaseException]] = [None] * len(files)
    if client is None:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max_workers) as pool:
            futures = {pool.submit(detect_file, f, parameters, threads): i
                       for i, f in enumerate(files)}
            for fut in concurrent.futures.as_completed(futures):
                i = futures[fut]
                try:
                    _write(targets[i], fut.result())
                except Exception as exc:  # reported after the others are done
                    errors[i] = exc
    else:
        from distributed import as_completed

        futures = client.map(detect_file, files, parameters=parameters, threads=threads, pure=False)
        index = {fut.key: i for i, fut in enumerate(futures)}
        for fut in as_completed(futures):
            i = index[fut.key]
            try:
                _write(targets[i], fut.result())
            except Exception as exc:
                errors[i] = exc
    for i, exc in enumerate(errors):
        if exc is not None:
            exc.add_note(f"while detecting the blobs of {files[i]}")
            raise exc
    return targets
