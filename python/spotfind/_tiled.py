"""Tiled detection: an image too large to hold, detected tile by tile, locally
or with each tile a task on a dask.distributed cluster."""

from __future__ import annotations

import concurrent.futures
import os
import sys
from typing import Any, Dict, List, Optional

import numpy as np

from . import _convert, _core
from ._batch import _client, _parameters, _progress_wanted
from ._io import MAX_PIXELS, PathLike, file_path, reader_options, shown_path

#: The default tile side and overlap, as for ``spots detect --tile``.
TILE = 2048
OVERLAP = 256


def detect_tile(path: str, read: dict, tile: tuple, width: int, height: int, parameters: dict,
                threads: int, coarse: Optional[tuple] = None, level: int = 0) -> Dict[str, Any]:
    """One tile's kept blobs as table columns (a task of ``detect_tiled``):
    the worker reads its own region of ``path``; only the columns travel.
    With ``coarse`` (``label_slide``'s labels of level ``level``) the tile
    starts from the slide's labels."""
    if coarse is None:
        return _core.detect_tile(path, read, tuple(tile), width, height, parameters, threads)
    return _core.detect_seeded_tile(path, read, tuple(tile), width, height, coarse, level, parameters, threads)


def coarse_tile(path: str, read: dict, tile: tuple, level: int, parameters: dict, threads: int) -> tuple:
    """Level ``level`` of a tile's core (a task of the first pass of ``slide_seeds``)."""
    return _core.coarse_tile(path, read, tuple(tile), level, parameters, threads)


def _table(parts: List[Dict[str, Any]], planes: int) -> "pandas.DataFrame":
    import pandas

    names = (["area", "x", "y", "mean_x", "mean_y", "var_x", "cov_xy", "var_y", "semi_major",
              "semi_minor", "orientation_deg"] + [f"colour_{p}" for p in range(planes)]
             + ["seed_level"])
    parts = sorted(parts, key=lambda part: part["tile"])
    count = sum(len(part["area"]) for part in parts)
    columns: Dict[str, Any] = {"index": np.arange(1, count + 1, dtype=np.int64)}
    for name in names:
        pieces = [part[name] for part in parts]
        columns[name] = np.concatenate(pieces) if pieces else np.zeros(0)
    columns["area"] = columns["area"].astype(np.int64)
    columns["seed_level"] = columns["seed_level"].astype(np.int32)
    columns["tile"] = np.concatenate([np.full(len(part["area"]), part["tile"], dtype=np.int32)
                                      for part in parts]) if parts else np.zeros(0, np.int32)
    columns["cut"] = (np.concatenate([part["cut"] for part in parts]) if parts
                      else np.zeros(0, bool)).astype(bool)
    return pandas.DataFrame(columns)


def detect_tiled(path: PathLike, tile: int = TILE, overlap: int = OVERLAP, client: Any = None, *,
                 max_workers: Optional[int] = None, threads: int = 1,
                 progress: Optional[bool] = None, raise_on_error: bool = False,
                 page: int = 0, level: int = 0, alpha: str = "drop",
                 max_pixels: Optional[int] = MAX_PIXELS, autorotate: bool = True,
                 slide_seeds: bool = False, **params: Any) -> "pandas.DataFrame":
    """Detect the blobs of an image file tile by tile, in the image's coordinates.

    The image is cut into tiles of at most ``tile`` x ``tile`` pixels,
    neighbours sharing ``overlap`` pixels, each read as a region of the file
    (so the whole image is never decoded at once, for TIFF and slide files)
    and detected on its own. A blob is kept by the tile whose core (the tile
    less half the overlap on each side facing a neighbour) holds its
    centroid. ``tile - overlap`` must be a multiple of ``2 ** lowsc``. The
    result is that of ``spots detect --tile``, the same for every worker and
    thread count, locally or on a cluster; an image within one tile gives
    the untiled result.

    Parameters
    ----------
    path : path
        The image file; on a cluster every worker must be able to read it.
    tile, overlap : int
        The tiles' side and the pixels neighbours share.
    client : dask.distributed.Client, optional
        Run each tile as a task on that cluster (a lost worker's tiles are
        run again elsewhere). Without one, the tiles run on ``max_workers``
        local threads (default: the cores the process may use).
    threads : int
        Threads for each tile (0: every core).
    progress : bool, optional
        dask's progress bar on a cluster, a line on standard error locally.
        Default: on a terminal or in a notebook.
    raise_on_error : bool
        Raise ``RuntimeError`` naming every failed tile and its region once
        the others are done, instead of returning without them.
    page, level, alpha, max_pixels, autorotate
        How the file is read, as for ``read_image`` (each tile's pixel count
        against ``max_pixels``; the tiles cut the picture as turned by the
        file's orientation unless ``autorotate`` is False).
    slide_seeds : bool
        Label the coarse pyramid levels once for the whole image and seed
        every tile from them (``spots detect --slide-seeds``): a first pass
        over the tiles hands their cores' coarse level to this process,
        which labels it and sends the labels to every worker; each tile is
        then read and filtered a second time. A tile failing in the first
        pass ends the run with ``RuntimeError``.
    **params
        ``dmax``, ``cmin``, ``amin``, ``minc``, ``miter``, ``lowsc``,
        ``roi_side`` as for ``find_blobs``.

    Returns
    -------
    pandas.DataFrame
        One row per blob, the columns of ``find_blobs(...).to_dataframe()``
        (``index`` numbering the image's blobs from 1) then ``tile`` (the
        tile's number, by rows of tiles) and ``cut`` (True when the blob
        touches an inner edge of its tile: a larger overlap would see it
        whole). ``attrs["failed"]`` lists the tiles that failed, each a dict
        of ``tile``, ``region`` (x, y, width, height) and ``error``; a line
        on standard error names each.
    """
    if "mask" in params:
        raise TypeError("detect_tiled takes no mask")
    # The path as the system's bytes (a NUL refused), to the workers too.
    file = file_path(path)
    name = shown_path(file)
    parameters = _parameters(params, "detect_tiled")
    client = _client(client)
    raise_on_error = _convert.flag(raise_on_error, "raise_on_error")
    slide_seeds = _convert.flag(slide_seeds, "slide_seeds")
    tile = _convert.int32(tile, "tile", minimum=1)
    overlap = _convert.int32(overlap, "overlap", minimum=0)
    threads = _convert.int32(threads, "threads", minimum=0)
    if max_workers is not None:
        max_workers = _convert.int32(max_workers, "max_workers", minimum=1)
    checked = reader_options(page=page, level=level, alpha=alpha, max_pixels=max_pixels,
                             autorotate=autorotate)
    read = {k: checked[k] for k in ("page", "level", "alpha", "max_pixels", "autorotate")}
    width, height = _core.image_extent(file, read["page"], read["level"], read["autorotate"])
    try:
        tiles = _core.tile_grid(width, height, tile, overlap, parameters["lowsc"])
    except ValueError as exc:
        raise ValueError(str(exc).replace("--tile", "tile").replace("--overlap", "overlap")) from None
    shown = _progress_wanted(progress, len(tiles))

    def run(task: Any, args: tuple, count_failed: bool) -> List[Any]:
        """task(file, read, tile, *args) for every tile; the results in tile
        order, None for a failed tile (named on standard error)."""
        results: List[Any] = [None] * len(tiles)
        done = 0
        line = shown and client is None  # the local progress line

        def finish(i: int, outcome: Any) -> None:
            nonlocal done
            try:
                results[i] = outcome()
            except Exception as exc:  # the other tiles go on
                index, region, _ = tiles[i]
                if count_failed:
                    failed.append({"tile": index, "region": tuple(region), "error": str(exc)})
                sys.stderr.write(("\n" if line and done else "") +
                                 f"spotfind: {name}: tile {index} (x {region[0]}, y {region[1]}, "
                                 f"{region[2]} x {region[3]}): {exc}\n")
            done += 1
            if line:
                end = "\n" if done == len(tiles) else ""
                sys.stderr.write(f"\r{done}/{len(tiles)} tiles\x1b[K{end}")
                sys.stderr.flush()

        if client is None:
            workers = max_workers or len(os.sched_getaffinity(0))
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                futures = {pool.submit(task, file, read, t, *args): i for i, t in enumerate(tiles)}
                for fut in concurrent.futures.as_completed(futures):
                    finish(futures[fut], fut.result)
        else:
            from distributed import as_completed
            from distributed import progress as dask_progress

            futures = [client.submit(task, file, read, t, *args, pure=False) for t in tiles]
            if shown:
                dask_progress(futures)
            index = {fut.key: i for i, fut in enumerate(futures)}
            for fut in as_completed(futures):
                finish(index[fut.key], fut.result)
                fut.release()
        return results

    failed: List[Dict[str, Any]] = []
    level = _core.shared_level(width, height, tile, overlap) if slide_seeds else 0
    coarse: Any = None
    if level > 0:
        blocks = run(coarse_tile, (level, parameters, threads), False)
        if any(b is None for b in blocks):
            raise RuntimeError(f"{name}: {sum(b is None for b in blocks)} of {len(tiles)} tiles failed "
                               "in the first pass of slide_seeds")
        coarse = _core.label_slide(blocks, width, height, level, parameters)
        del blocks
        if client is not None:
            coarse = client.scatter([coarse], broadcast=True)[0]
    parts = [p for p in run(detect_tile, (width, height, parameters, threads, coarse, level), True)
             if p is not None]
    planes = parts[0]["planes"] if parts else 1
    failed.sort(key=lambda f: f["tile"])
    if raise_on_error and failed:
        raise RuntimeError(f"{name}: {len(failed)} of {len(tiles)} tiles failed: " + "; ".join(
            f"tile {f['tile']} {f['region']}: {f['error']}" for f in failed))
    table = _table(parts, planes)
    table.attrs["failed"] = failed
    table.attrs["value_max"] = parts[0]["value_max"] if parts else None
    return table
