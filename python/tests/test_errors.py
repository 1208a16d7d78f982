"""Bad arguments raise TypeError or ValueError naming the argument."""

from __future__ import annotations

import math
import re

import numpy as np
import pytest

import spotfind
from spotfind import _core

IMG = np.full((16, 20, 3), 0.5)
GREY = np.full((16, 20), 0.5)
LIMG = np.zeros((16, 20), np.uint32)
MVEC = np.array([[30.0], [5.0], [5.0], [4.0], [0.0], [1.0]])
PVEC = np.array([[0.2], [0.4], [0.6]])


def with_nan():
    a = GREY.copy()
    a[3, 4] = math.nan
    return a


SPOTSCAN = [
    ((np.zeros(5), 0.16), ValueError, "im0 must be 2-D .* or 3-D"),
    ((np.zeros((2, 2, 2, 2)), 0.16), ValueError, "im0 must be 2-D .* not 4-D"),
    ((np.zeros((0, 5)), 0.16), ValueError, "im0 must not be empty"),
    ((np.zeros((4, 4, 0)), 0.16), ValueError, "im0 must not be empty"),
    ((GREY.astype(complex), 0.16), TypeError, r"im0 must be real, not complex .*im0\.real"),
    ((np.array([["a", "b"]]), 0.16), TypeError, "im0 must be an array of numbers, not dtype <U1"),
    (([[0.5, 0.5], [0.5]], 0.16), ValueError, "im0 must be an array of pixels"),
    ((with_nan(), 0.16), ValueError, "im0 must not contain NaN"),
    ((IMG, math.nan), ValueError, "dmax must be a finite number"),
    ((IMG, math.inf), ValueError, "dmax must be a finite number"),
    ((IMG, "0.16"), TypeError, "dmax must be a real number, not str"),
    ((IMG, None), TypeError, "dmax must be a real number"),
    ((IMG, np.array([0.16, 0.2])), TypeError, "dmax must be a real number"),
    ((IMG, 0.16, math.nan), ValueError, "cmin must be a finite number"),
    ((IMG, 0.16, 0.5, math.nan), ValueError, "amin must be a finite number"),
    ((IMG, 0.16, 0.5, 2.0**40), ValueError, "amin must lie in"),
    ((IMG, 0.16, 0.5, "20"), TypeError, "amin must be a real number"),
]


@pytest.mark.parametrize("args, error, text", SPOTSCAN)
def test_spotscan(args, error, text):
    with pytest.raises(error, match=text):
        spotfind.spotscan(*args)


SPOTPAINT = [
    ((LIMG.astype(np.float64), MVEC, PVEC), TypeError, "Limg must be an integer array"),
    ((LIMG[:, :, None], MVEC, PVEC), ValueError, "Limg must be 2-D"),
    ((LIMG, MVEC[:5], PVEC), ValueError, "mvec must have 6 rows, not 5"),
    ((LIMG, MVEC.ravel(), PVEC), ValueError, "mvec must be 2-D"),
    ((LIMG, MVEC.astype(complex), PVEC), TypeError, "mvec must be a real array"),
    ((LIMG, MVEC, PVEC[:, :0]), ValueError, "pvec must have at least as many columns as mvec"),
    ((LIMG, MVEC, PVEC[:0]), ValueError, "pvec must have at least one row"),
    ((LIMG, MVEC, PVEC[None]), ValueError, "pvec must be 2-D"),
]


@pytest.mark.parametrize("args, error, text", SPOTPAINT)
def test_spotpaint(args, error, text):
    with pytest.raises(error, match=text):
        spotfind.spotpaint(*args)


FIND_BLOBS = [
    ({"lowsc": 0}, ValueError, "lowsc must lie in 1 .."),
    ({"lowsc": 2.0}, TypeError, "lowsc must be an integer, not float"),
    ({"miter": 1.5}, TypeError, "miter must be an integer"),
    ({"miter": 2**31}, ValueError, "miter must lie in"),
    ({"miter": -1}, ValueError, "miter must lie in 0 .."),
    ({"roi_side": 3}, ValueError, "roi_side must be 0 or an even number from 2 to 18"),
    ({"roi_side": 20}, ValueError, "roi_side must be 0 or an even number"),
    ({"roi_side": -2}, ValueError, "roi_side must be 0 or an even number"),
    ({"minc": math.nan}, ValueError, "minc must be a finite number"),
    ({"cmin": True}, TypeError, "cmin must be a real number, not bool"),
    ({"mask": np.ones((20, 16), bool)}, ValueError, "mask must have the image's rows and columns"),
    ({"mask": np.full((16, 20), "a")}, TypeError, "mask must be an array of uint32"),
    ({"mask": np.full((16, 20), 0.5)}, ValueError, "mask holds fractional values.*mask > 0.5"),
    ({"mask": -np.ones((16, 20), np.int8)}, ValueError, "mask values must lie in 0 .."),
    ({"mask": np.ones(320, bool)}, ValueError, "mask must be 2-D"),
    ({"value_max": 0}, ValueError, "value_max must be positive"),
]


@pytest.mark.parametrize("kwargs, error, text", FIND_BLOBS)
def test_find_blobs(kwargs, error, text):
    with pytest.raises(error, match=text):
        spotfind.find_blobs(IMG, **kwargs)


# (paths, out_dir, keywords, error, message); an out_dir of None is the
# test's own folder.
DETECT_FILES_REFUSALS = [
    ([], None, dict(sigma=2), TypeError, "unknown parameter.*sigma"),
    ("a.ppm", None, {}, TypeError, "paths must be a list of paths"),
    (["x/a.ppm", "y/a.ppm"], None, {}, ValueError,
     r"json .*a\.ppm\.blobs\.json: would be written for x/a\.ppm and for y/a\.ppm$"),
    (["x/a.ppm", "y/b.ppm"], None, dict(json="all.json"), ValueError,
     r"json .*all\.json: would be written for x/a\.ppm and for y/b\.ppm; put \{file\} or \{name\}"),
    (["x/a.jpg", "x/a.png"], None, dict(json="{name}.json"), ValueError,
     r"a\.json: would be written for x/a\.jpg and for x/a\.png; \{file\} or \{ext\} tells"),
    (["x/a.png"], None, dict(json="{name}.txt", csv="{name}.txt"), ValueError,
     r"csv .*a\.txt: would be written for x/a\.png and for x/a\.png \(also by json\)"),
    (["x/a.png"], "x", dict(json="{file}"), ValueError,
     r"json .*a\.png: would overwrite the input x/a\.png"),
    (["x/a.png"], None, dict(json="{stem}.json"), ValueError, r"unknown placeholder \{stem\}"),
    (["x/a.png"], None, dict(json=None), ValueError, "nothing to write"),
    ([], None, dict(dmax=math.nan), ValueError, "dmax must be a finite number"),
    ([], None, dict(mask=np.ones((2, 2))), TypeError, "mask must be the path of a mask image"),
]


@pytest.mark.parametrize("paths, out_dir, kwargs, error, message", DETECT_FILES_REFUSALS)
def test_detect_files(paths, out_dir, kwargs, error, message, tmp_path):
    with pytest.raises(error, match=message):
        spotfind.detect_files(paths, tmp_path if out_dir is None else out_dir, **kwargs)


def test_unreadable_files(tmp_path):
    with pytest.raises(spotfind.PnmError, match="No such file or directory"):
        spotfind.read_pnm(tmp_path / "missing.ppm")
    truncated = tmp_path / "short.pgm"
    truncated.write_bytes(b"P5\n4 4\n255\n\x00\x01")
    with pytest.raises(OSError, match="File size and PNM header mismatch"):
        spotfind.read_pnm(truncated)
    good = tmp_path / "good.pgm"
    good.write_bytes(b"P5\n4 4\n255\n" + bytes(range(16)))
    # The others are done; each failure is in the summary, its message naming the file.
    summary = spotfind.detect_files([truncated, good, tmp_path / "missing.png"], tmp_path / "out")
    bad, done, missing = summary
    assert summary.failed == [bad, missing]
    assert str(truncated) in bad.error and "mismatch" in bad.error
    assert bad.outputs == {} and bad.blob_count is None
    assert str(tmp_path / "missing.png") in missing.error
    assert done.ok and done.outputs == {"json": str(tmp_path / "out" / "good.pgm.blobs.json")}
    assert (tmp_path / "out" / "good.pgm.blobs.json").is_file()
    assert not (tmp_path / "out" / "short.pgm.blobs.json").exists()
    # raise_on_error: the first error, of its own type, naming the file, once the others are done.
    (tmp_path / "out" / "good.pgm.blobs.json").unlink()
    with pytest.raises(spotfind.PnmError, match=re.escape(f"{truncated}: File size and PNM header mismatch")):
        spotfind.detect_files([truncated, good], tmp_path / "out", raise_on_error=True)
    assert (tmp_path / "out" / "good.pgm.blobs.json").is_file()


def test_extension_refuses_other_layouts():
    # The extension itself takes the library's layout only; the package converts.
    f_image = np.asfortranarray(IMG)
    args = (None, 0.16, 0.5, 0, 5, 2, 0.5, 20)
    with pytest.raises(ValueError, match="image must be a Fortran-ordered"):
        _core.detect(np.ascontiguousarray(IMG), *args)
    with pytest.raises(TypeError, match="image must have dtype float64"):
        _core.detect(f_image.astype(np.float32), *args)
    with pytest.raises(ValueError, match="ibuffer must have the image's rows and columns"):
        _core.detect(f_image, np.ones((4, 4), np.uint32, order="F"), *args[1:])
    with pytest.raises(TypeError, match="ibuffer must have dtype int32"):
        _core.detect(f_image, np.ones((16, 20), np.int64, order="F"), *args[1:])
    with pytest.raises(ValueError, match="lowsc must be an integer of at least 1"):
        _core.detect(f_image, None, 0.16, 0.5, 0, 5, 0, 0.5, 20)
