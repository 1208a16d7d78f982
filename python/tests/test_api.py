"""find_blobs' result, spotpaint's pictures, the log, threads and the docs."""

from __future__ import annotations

import concurrent.futures
import inspect
import math
import pydoc

from pathlib import Path

import numpy as np
import pytest

import spotfind
from conftest import photo
from test_masking import squares


def test_result_arrays_and_blob_records():
    image = np.rint(squares() * 255).astype(np.uint8)
    result = spotfind.find_blobs(image)
    n = len(result)
    assert n >= 4
    assert result.mvec.shape == (6, n) and result.pvec.shape == (3, n)
    assert result.Limg.shape == (96, 128) and result.Limg.dtype == np.uint32
    assert result.seed_levels.shape == (n,) and result.seed_levels.dtype == np.int32
    assert result.value_max == 255
    for j, blob in enumerate(result.blobs):
        area, mx, my, a, b, c = result.mvec[:, j]
        assert blob.index == j + 1 and blob.area == area and isinstance(blob.area, int)
        assert (blob.x, blob.y, blob.mean_x, blob.mean_y) == (mx - 1, my - 1, mx, my)
        assert (blob.var_x, blob.cov_xy, blob.var_y) == (a, b, c)
        low, high = np.linalg.eigvalsh([[a, b], [b, c]])
        assert blob.semi_major == pytest.approx(2 * math.sqrt(high))
        assert blob.semi_minor == pytest.approx(2 * math.sqrt(low))
        assert -90 < blob.orientation_deg <= 90
        assert blob.colour == pytest.approx(tuple(result.pvec[:, j] * 255))
        assert blob.seed_level == result.seed_levels[j] >= 1
    # The red block, 32 rows x 48 columns: centroid and colour.
    red = [bl for bl in result.blobs if bl.colour[0] > 200 and bl.colour[1] < 50]
    assert len(red) == 1
    assert (red[0].x, red[0].y) == pytest.approx((31.5, 23.5), abs=0.5)
    assert red[0].colour == pytest.approx((0.9 * 255, 0.1 * 255, 0.1 * 255), abs=1)


def test_orientation_follows_the_major_axis():
    # A diagonal bar from top-left to bottom-right: +x toward +y (down) is +45 degrees.
    image = np.zeros((64, 64))
    for k in range(8, 56):
        image[k, max(k - 3, 0):k + 4] = 1.0
    result = spotfind.find_blobs(image)
    bar = max(result.blobs, key=lambda b: b.colour[0])
    assert bar.orientation_deg == pytest.approx(45, abs=1)
    assert bar.semi_major > 3 * bar.semi_minor


def test_to_dataframe():
    pandas = pytest.importorskip("pandas")
    result = spotfind.find_blobs(squares())
    df = result.to_dataframe()
    assert isinstance(df, pandas.DataFrame)
    assert list(df.columns) == [
        "label", "centroid-0", "centroid-1", "bbox-0", "bbox-1", "bbox-2", "bbox-3",
        "eccentricity", "orientation",
        "index", "area", "x", "y", "mean_x", "mean_y", "var_x", "cov_xy", "var_y",
        "semi_major", "semi_minor", "orientation_deg", "colour_0", "colour_1", "colour_2",
        "seed_level"]
    assert len(df) == len(result)
    np.testing.assert_array_equal(df["area"], result.mvec[0])
    np.testing.assert_array_equal(df["colour_2"], result.pvec[2])


def test_log_only_when_verbose(capfd):
    spotfind.find_blobs(squares())
    spotfind.spotscan(squares(), 0.16)
    assert capfd.readouterr() == ("", "")
    result = spotfind.find_blobs(squares(), dmax=0.2, amin=25, verbose=True)
    lines = capfd.readouterr().out.splitlines()
    assert lines[0] == "setting 96x128 ibuffer to ones."
    assert lines[1] == "sbinfilt_pyramid: nsc=8  dmax=0.2 cmin=0.5 roi_side=0 miter=5"
    assert lines[8] == "merge_and_cleanup: minc=0.5 amin=25"
    assert lines[-1] == f"blobs={len(result)}"


def test_spotpaint_pictures():
    # One blob: mean (x, y) = (10, 5), variances 4 and 1: the 21 pixels of
    # rows 3..5, columns 6..12.
    mvec = np.array([[21.0], [10.0], [5.0], [4.0], [0.0], [1.0]])
    limg = np.zeros((12, 16), np.uint32)
    limg[0, 0], limg[1, 1] = 1, 2  # label 2 has no colour column: background
    inside = np.zeros((12, 16), bool)
    inside[3:6, 6:13] = True
    for pvec, background in ((np.array([[0.25]]), [0.0]),
                             (np.array([[0.25], [0.5], [0.75]]), [0.0, 1.0, 0.0])):
        bimg, simg = spotfind.spotpaint(limg, mvec, pvec)
        planes = pvec.shape[0]
        assert bimg.shape == simg.shape == (12, 16, planes)
        assert bimg.dtype == np.float64 and bimg.flags.f_contiguous
        np.testing.assert_array_equal(bimg[inside], np.tile(pvec[:, 0], (21, 1)))
        np.testing.assert_array_equal(bimg[~inside], np.tile(background, (12 * 16 - 21, 1)))
        np.testing.assert_array_equal(simg[0, 0], pvec[:, 0])
        np.testing.assert_array_equal(simg[1, 1], background)
        assert np.count_nonzero(np.any(simg != background, axis=2)) == 1


def test_spotpaint_label_types_and_empty_blob_list():
    limg = np.zeros((5, 7), np.uint32)
    limg[2, 3] = 1
    pvec = np.array([[0.5]])
    mvec = np.zeros((6, 0))
    expected = spotfind.spotpaint(limg, mvec, pvec)
    np.testing.assert_array_equal(expected[0], np.zeros((5, 7, 1)))
    for labels in (limg.astype(np.int32), limg.astype(np.int64), np.ascontiguousarray(limg)):
        for want, have in zip(expected, spotfind.spotpaint(labels, mvec, pvec)):
            np.testing.assert_array_equal(have, want)
    # Labels beyond int32 or negative paint as no blob.
    odd = limg.astype(np.int64)
    odd[0, 0], odd[0, 1] = -1, 2**33 + 1
    np.testing.assert_array_equal(spotfind.spotpaint(odd, mvec, pvec)[1], expected[1])


def test_threads_give_the_sequential_results(shared):
    names = ["coins.pgm", "chelsea.ppm", "coffee.ppm", "astronaut.ppm"]
    sequential = [spotfind.spotscan(photo(n), 0.16) for n in names]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        threaded = list(pool.map(lambda n: spotfind.spotscan(photo(n), 0.16), names))
    for want, have in zip(sequential, threaded):
        for x, y in zip(want, have):
            np.testing.assert_array_equal(x, y)


def test_thread_count_changes_no_bit():
    rng = np.random.default_rng(5)
    image = np.repeat(rng.random((40, 60, 3)), 8, axis=0)  # 320 x 60: stripes
    want = spotfind.find_blobs(image, threads=1)
    for threads in (2, 5, 0):
        have = spotfind.find_blobs(image, threads=threads)
        for name in ("mvec", "pvec", "Limg", "seed_levels"):
            np.testing.assert_array_equal(getattr(want, name), getattr(have, name))
    for x, y in zip(spotfind.spotscan(image, 0.16, threads=1), spotfind.spotscan(image, 0.16)):
        np.testing.assert_array_equal(x, y)
    with pytest.raises(ValueError, match="threads"):
        spotfind.find_blobs(image, threads=-1)


def test_outputs_own_their_data():
    mvec, pvec, limg = spotfind.spotscan(squares(), 0.16)
    before = mvec.copy()
    del pvec, limg
    spotfind.spotscan(squares() * 0.5, 0.16)
    np.testing.assert_array_equal(mvec, before)
    mvec[:] = 0  # writable, and its block lives as long as the array


def test_help_shows_signatures_and_docs():
    sig = inspect.signature(spotfind.spotscan)
    assert list(sig.parameters)[:5] == ["im0", "dmax", "cmin", "amin", "ic0"]
    assert sig.parameters["cmin"].default == 0.5 and sig.parameters["amin"].default == 20
    sig = inspect.signature(spotfind.find_blobs)
    assert [(p, sig.parameters[p].default) for p in list(sig.parameters)[1:10]] == [
        ("dmax", 0.16), ("cmin", 0.5), ("amin", 20), ("minc", 0.5), ("miter", 5),
        ("lowsc", 2), ("roi_side", 0), ("mask", None), ("verbose", False)]
    for function in (spotfind.spotscan, spotfind.spotpaint, spotfind.find_blobs,
                     spotfind.detect_files):
        text = pydoc.render_doc(function, renderer=pydoc.plaintext)
        assert "Parameters" in text and "->" in text
    assert "Limg : uint32, rows x cols" in pydoc.render_doc(spotfind.spotscan)


CHELSEA = str(Path(__file__).resolve().parents[2] / "examples" / "chelsea.ppm")


def test_overlay_is_the_picture_spots_writes(tmp_path):
    image, _ = spotfind.read_image(CHELSEA)
    result = spotfind.find_blobs(image)
    picture = spotfind.overlay(result)
    [summary] = spotfind.detect_files([CHELSEA], tmp_path, json=None, overlay=True)
    written, _ = spotfind.read_image(summary.outputs["overlay"])
    assert picture.dtype == np.uint8 and np.array_equal(picture, written)
    assert np.array_equal(spotfind.overlay(result, image.astype(float)), picture)  # of value_max 255
    styled = spotfind.overlay(result, line_width=3, line_colour="red", numbers=True)
    assert styled.shape == picture.shape and not np.array_equal(styled, picture)
    grey = spotfind.find_blobs(image[:, :, 1])
    assert spotfind.overlay(grey).shape == (300, 451)
    assert spotfind.overlay(grey, line_colour="red").shape == (300, 451, 3)


OVERLAY_REFUSALS = [
    (dict(line_colour="nope"), ValueError, "line_colour must be a colour name"),
    (dict(line_colour=3), TypeError, "line_colour must be a colour name"),
    (dict(line_width=-1), ValueError, "line_width must lie in 0"),
    (dict(line_width=1.5), TypeError, "line_width must be an integer"),
    (dict(image=np.zeros((3, 3))), ValueError, "pvec must have a row per image plane"),
]


@pytest.mark.parametrize("kwargs, error, message", OVERLAY_REFUSALS)
def test_overlay_refusals(kwargs, error, message):
    result = spotfind.find_blobs(squares())
    with pytest.raises(error, match=message):
        spotfind.overlay(result, **kwargs)


def test_regionprops_columns():
    # An ellipse leaning down to the right: rows and columns grow together.
    rows, cols = np.mgrid[0:64, 0:80]
    u, v = (cols - 40) + (rows - 32), (cols - 40) - (rows - 32)
    image = np.where((u / 24.0) ** 2 + (v / 8.0) ** 2 <= 1, 0.9, 0.1)
    result = spotfind.find_blobs(image)
    table = result.to_dataframe()
    inner = table.loc[table["colour_0"].idxmax()]
    assert inner["label"] == inner["index"]
    assert (inner["centroid-0"], inner["centroid-1"]) == (inner["y"], inner["x"])
    assert abs(inner["centroid-0"] - 32) < 1 and abs(inner["centroid-1"] - 40) < 1
    # From the rows axis toward the columns axis: pi/4 for this lean, as regionprops says.
    assert abs(inner["orientation"] - np.pi / 4) < 0.05
    assert abs(inner["orientation_deg"] - 45) < 3
    assert 0.9 < inner["eccentricity"] < 1
    mask = result.Limg == inner["label"]
    r, c = np.nonzero(mask)
    assert [inner[f"bbox-{k}"] for k in range(4)] == [r.min(), c.min(), r.max() + 1, c.max() + 1]
