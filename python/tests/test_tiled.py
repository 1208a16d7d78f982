"""detect_tiled: one table for an image detected tile by tile, locally and on
a dask cluster, through failed tiles and a killed worker."""

from __future__ import annotations

import os
import signal
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import spotfind

pandas = pytest.importorskip("pandas")

REPO = Path(__file__).resolve().parents[2]
PHOTO = REPO / "examples" / "chelsea.ppm"


@pytest.fixture(scope="module")
def slide(tmp_path_factory) -> str:
    """The example photo repeated into a 1200 x 1100 TIFF."""
    image = pytest.importorskip("PIL.Image")
    photo, _ = spotfind.read_image(PHOTO)
    picture = np.ascontiguousarray(np.tile(photo, (4, 4, 1))[:1100, :1200])
    path = tmp_path_factory.mktemp("tiled") / "slide.tif"
    image.fromarray(picture).save(path, format="TIFF")
    return str(path)


def _cluster(distributed, workers: int):
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                    worker_dashboard_address="127.0.0.1:0")


def test_within_one_tile_is_the_untiled_table():
    image, value_max = spotfind.read_image(PHOTO)
    whole = spotfind.find_blobs(image, value_max=value_max).to_dataframe()
    # A tiled table has the columns named as in the JSON (no label image for bbox).
    whole = whole.drop(columns=list(spotfind._detect.REGIONPROPS_COLUMNS))
    tiled = spotfind.detect_tiled(PHOTO, tile=1024)
    assert list(tiled.columns) == list(whole.columns) + ["tile", "cut"]
    assert (tiled["tile"] == 0).all() and not tiled["cut"].any()
    pandas.testing.assert_frame_equal(tiled[whole.columns], whole, check_exact=True,
                                      check_dtype=False)


def test_thread_counts_give_the_same_table(slide):
    first = spotfind.detect_tiled(slide, tile=256, overlap=32, max_workers=1)
    assert first["tile"].nunique() > 20 and first["cut"].any() and not first["cut"].all()
    assert (first["index"] == np.arange(1, len(first) + 1)).all()
    other = spotfind.detect_tiled(slide, tile=256, overlap=32, max_workers=5, threads=3)
    assert first.to_csv() == other.to_csv()


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_dask_gives_the_local_bytes_also_when_a_worker_is_killed(slide):
    distributed = pytest.importorskip("distributed")
    local = spotfind.detect_tiled(slide, tile=128, overlap=32).to_csv()
    with _cluster(distributed, 2) as cluster, distributed.Client(cluster) as client:
        assert spotfind.detect_tiled(slide, tile=128, overlap=32, client=client,
                                     progress=True).to_csv() == local
        pids = client.run(os.getpid)
        result = {}
        run = threading.Thread(target=lambda: result.update(
            table=spotfind.detect_tiled(slide, tile=128, overlap=32, client=client)))
        run.start()
        killed = None
        deadline = time.monotonic() + 60
        while killed is None and run.is_alive() and time.monotonic() < deadline:
            for address, keys in client.processing().items():
                if keys and address in pids:
                    os.kill(pids[address], signal.SIGKILL)
                    killed = address
                    break
            time.sleep(0.002)
        run.join()
    assert killed is not None, "the run ended before a worker could be killed"
    assert result["table"].to_csv() == local


def test_a_failed_tile_is_named_with_its_region_and_the_others_go_on(slide, capfd):
    # Tiles of 256 x 256 are above the pixel limit; the narrow ones at the
    # right and bottom edges are not.
    table = spotfind.detect_tiled(slide, tile=256, overlap=32, max_pixels=60000)
    full = spotfind.detect_tiled(slide, tile=256, overlap=32)
    failed = table.attrs["failed"]
    grid = spotfind._core.tile_grid(1200, 1100, 256, 32, 2)
    too_large = [(i, tuple(read)) for i, read, _ in grid if read[2] * read[3] > 60000]
    assert [(f["tile"], f["region"]) for f in failed] == too_large
    assert "limit" in failed[0]["error"]
    err = capfd.readouterr().err
    i, (x, y, w, h) = too_large[0]
    assert f"tile {i} (x {x}, y {y}, {w} x {h}): " in err
    kept = full[~full["tile"].isin([i for i, _ in too_large])].drop(columns="index")
    pandas.testing.assert_frame_equal(table.drop(columns="index"), kept.reset_index(drop=True))
    with pytest.raises(RuntimeError, match=f"{len(too_large)} of {len(grid)} tiles failed"):
        spotfind.detect_tiled(slide, tile=256, overlap=32, max_pixels=60000, raise_on_error=True)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"tile": 100, "overlap": 30}, ValueError, "tile 100 less overlap 30 is 70"),
    ({"tile": 64, "overlap": 64}, ValueError, "overlap 64 must be smaller than tile 64"),
    ({"tile": 0}, ValueError, "tile"),
    ({"mask": "m.png"}, TypeError, "takes no mask"),
    ({"page": 1.7}, TypeError, "page must be an integer, not float"),
    ({"level": True}, TypeError, "level must be an integer, not bool"),
    ({"page": 2**40}, ValueError, "page must lie in 0 .. 2147483647"),
    ({"page": -1}, ValueError, "page must lie in 0"),
    ({"max_pixels": -1}, ValueError, "max_pixels must lie in 0"),
    ({"max_pixels": 2**70}, ValueError, "max_pixels must lie in 0"),
    ({"max_pixels": 1.5}, TypeError, "max_pixels must be an integer or None"),
    ({"max_workers": 0}, ValueError, "max_workers must lie in 1"),
    ({"max_workers": True}, TypeError, "max_workers must be an integer, not bool"),
    ({"autorotate": "no"}, TypeError, "autorotate must be True or False"),
    ({"slide_seeds": "no"}, TypeError, "slide_seeds must be True or False, not 'no'"),
    ({"raise_on_error": 1}, TypeError, "raise_on_error must be True or False, not 1"),
    ({"progress": "off"}, TypeError, "progress must be True or False, not 'off'"),
    ({"client": "x"}, TypeError, "client must be a dask.distributed.Client or None, not str"),
    ({"range": "auto"}, TypeError, r"detect_tiled got unknown parameter\(s\) range; known: dmax, "
                                   r"cmin, amin, minc, miter, lowsc, roi_side$"),
    ({"page": 1}, spotfind.ImageError, "chelsea.ppm: PNM files have one page"),
])
def test_refusals(kwargs, error, text):
    with pytest.raises(error, match=text):
        spotfind.detect_tiled(PHOTO, **kwargs)


def test_a_tile_too_small_for_the_image_is_refused_before_any_read(tmp_path):
    header_only = tmp_path / "huge.pgm"
    header_only.write_bytes(b"P5\n100000 100000\n255\n")
    with pytest.raises(ValueError, match="tile 4 makes 625000000 tiles of this 100000 x 100000 "
                                         "image, more than 16777216; give a larger tile$"):
        spotfind.detect_tiled(header_only, tile=4, overlap=0)


@pytest.mark.parametrize("path, error, text", [
    (str(PHOTO) + "\0x", ValueError, "must not contain a NUL byte"),
    ("missing.png", spotfind.ImageError, "^missing.png: No such file"),
    (os.fsdecode(b"missing\xe9.png"), spotfind.ImageError, r"^missing\\xe9.png: No such file"),
    (str(REPO), spotfind.ImageError, "a folder, not an image file"),
    (5, TypeError, "path must be a path"),
])
def test_bad_paths_are_refused_by_name(path, error, text):
    with pytest.raises(error, match=text):
        spotfind.detect_tiled(path, tile=256, overlap=0)


def test_tiles_cut_the_picture_as_the_reader_turns_it(tmp_path):
    # Stored 451 x 300 with orientation 6: read as 300 x 451, as spots --tile does.
    image = pytest.importorskip("PIL.Image")
    exif = image.Exif()
    exif[0x0112] = 6
    turned = tmp_path / "turned.tif"
    photo, _ = spotfind.read_image(PHOTO)
    image.fromarray(np.ascontiguousarray(photo)).save(turned, format="TIFF", exif=exif.tobytes())
    for autorotate in (True, False):
        pixels, value_max = spotfind.read_image(turned, autorotate=autorotate)
        whole = spotfind.find_blobs(pixels, value_max=value_max).to_dataframe()
        tiled = spotfind.detect_tiled(turned, tile=1024, autorotate=autorotate)
        assert not tiled.attrs["failed"]
        assert (tiled["x"].to_numpy() == whole["x"].to_numpy()).all()
        tiled = spotfind.detect_tiled(turned, tile=256, overlap=0, autorotate=autorotate)
        assert not tiled.attrs["failed"] and tiled["x"].max() >= 256
        assert tiled["y"].max() >= (256 if autorotate else 0)


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_slide_seeds_give_the_table_of_spots_locally_and_on_dask(slide, tmp_path):
    distributed = pytest.importorskip("distributed")
    assert spotfind._core.shared_level(1200, 1100, 256, 64) == 4
    local = spotfind.detect_tiled(slide, tile=256, overlap=64, slide_seeds=True)
    assert not local.equals(spotfind.detect_tiled(slide, tile=256, overlap=64))
    with _cluster(distributed, 2) as cluster, distributed.Client(cluster) as client:
        remote = spotfind.detect_tiled(slide, tile=256, overlap=64, slide_seeds=True, client=client)
    assert remote.to_csv() == local.to_csv()
    if os.environ.get("SPOTS"):
        import subprocess

        csv = tmp_path / "spots.csv"
        subprocess.run([os.environ["SPOTS"], "detect", "-q", "--tile", "256", "--overlap", "64",
                        "--slide-seeds", "--csv", str(csv), slide], check=True)
        expected = pandas.read_csv(csv, float_precision="round_trip")
        assert list(expected.columns) == list(local.columns)
        for name in expected.columns:
            assert (expected[name].to_numpy() == local[name].to_numpy()).all(), name
