"""Bad arguments raise TypeError or ValueError naming the argument."""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import spotfind
from spotfind import _core

IMG = np.full((16, 20, 3), 0.5)
GREY = np.full((16, 20), 0.5)
LIMG = np.zeros((16, 20), np.uint32)
MVEC = np.array([[30.0], [5.0], [5.0], [4.0], [0.0], [1.0]])
PVEC = np.array([[0.2], [0.4], [0.6]])


def with_inf():
    a = GREY.copy()
    a[3, 4] = math.inf
    return a


SPOTSCAN = [
    ((np.zeros(5), 0.16), ValueError, "im0 must be 2-D .* or 3-D"),
    ((np.zeros((2, 2, 2, 2)), 0.16), ValueError, "im0 must be 2-D .* not 4-D"),
    ((np.zeros((0, 5)), 0.16), ValueError, "im0 must not be empty"),
    ((np.zeros((4, 4, 0)), 0.16), ValueError, "im0 must not be empty"),
    ((GREY.astype(complex), 0.16), TypeError, r"im0 must be real, not complex .*im0\.real"),
    ((np.array([["a", "b"]]), 0.16), TypeError, "im0 must be an array of numbers, not dtype <U1"),
    (([[0.5, 0.5], [0.5]], 0.16), ValueError, "im0 must be an array of pixels"),
    ((with_inf(), 0.16), ValueError, "im0 must not contain infinite values"),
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
    # The library's rule and words, as spots says them.
    ({"lowsc": 0}, ValueError, "^lowsc must be an integer of at least 1$"),
    ({"lowsc": 20}, ValueError,
     "^lowsc 20: a 20x16 image has 6 pyramid levels, so lowsc must be from 1 to 5$"),
    ({"lowsc": 2.0}, TypeError, "lowsc must be an integer, not float"),
    ({"miter": 1.5}, TypeError, "miter must be an integer"),
    ({"miter": 2**31}, ValueError, "miter must lie in"),
    ({"miter": -1}, ValueError, "^miter must be an integer of at least 0$"),
    ({"miter": 101}, ValueError, "^miter must be an integer of at most 100$"),
    ({"dmax": 0}, ValueError, r"^dmax must be a number above 0 \(a colour distance"),
    ({"dmax": -0.12}, ValueError, "^dmax must be a number above 0"),
    ({"cmin": 2}, ValueError, r"^cmin must be a number of at most 1 \(a fraction"),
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
    # spots' words, with the keyword for the option.
    (["x/a.ppm", "y/a.ppm"], None, {}, ValueError,
     r"^json .*a\.ppm\.blobs\.json: would be written for x/a\.ppm and for y/a\.ppm"),
    (["x/a.ppm", "y/b.ppm"], None, dict(json="all.json"), ValueError,
     r"^json .*all\.json: would be written for x/a\.ppm and for y/b\.ppm; put \{name\} in the "
     r"name$"),
    (["x/a.jpg", "x/a.png"], None, dict(json="{name}.json"), ValueError,
     r"a\.json: would be written for x/a\.jpg and for x/a\.png; \{ext\} tells"),
    (["x/a.png"], None, dict(json="{name}.txt", csv="{name}.txt"), ValueError,
     r"^csv .*a\.txt: would be written for x/a\.png \(also by json\)"),
    (["x/a.png"], "x", dict(json="{file}"), ValueError, r"^json x/a\.png: would overwrite an input$"),
    (["x/a.png"], "x", dict(json="m.png", mask="x/m.png"), ValueError,
     r"^json x/m\.png: would overwrite an input$"),
    (["x/a.png"], None, dict(json="{stem}.json"), ValueError,
     r"'\{stem\}\.json': unknown placeholder \(known: \{name\}"),
    (["x/a.png"], None, dict(json=None), ValueError, "nothing to write"),
    ([], None, dict(dmax=math.nan), ValueError, "dmax must be a finite number"),
    (["x/a.png"], None, dict(dmax=0), ValueError, "^dmax must be a number above 0"),
    (["x/a.png"], None, dict(cmin=2), ValueError, "^cmin must be a number of at most 1"),
    (["x/a.png"], None, dict(roi_side=3), ValueError, "^roi_side must be 0 or an even number"),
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
    with pytest.raises(TypeError, match="image must have dtype float64, uint8 or uint16"):
        _core.detect(f_image.astype(np.int32), *args)
    for samples, maxval in ((f_image.astype(np.uint8), 0), (f_image.astype(np.uint8), 256),
                            (f_image.astype(np.uint16), 255), (f_image, 255)):
        with pytest.raises(ValueError, match="maxval"):
            _core.detect(samples, *args, maxval=maxval)
    with pytest.raises(ValueError, match="lowsc must be an integer of at least 1"):
        _core.detect(f_image, None, 0.16, 0.5, 0, 5, 0, 0.5, 20)


CHELSEA = str(Path(__file__).resolve().parents[2] / "examples" / "chelsea.ppm")
NOT_INTEGER = "must be an integer, not"
REGION = r"region must be \(x, y, width, height\): four integers"

# Reader options that would be cut, wrapped or misread: refused, naming the
# argument (read_image and detect_files check them alike).
READER_REFUSALS = [
    (dict(region=(2**62 + 10, 0, 2**62 + 3, 1)), ValueError, REGION + r".*at most 2147483647"),
    (dict(region=(2**31, 0, 3, 1)), ValueError, REGION),
    (dict(region=(0, 0, 0, 1)), ValueError, REGION),
    (dict(region=(0, 0, 3)), ValueError, REGION + ".*not 3 values"),
    (dict(region="1,2,3,4"), TypeError, REGION + ".*not '1,2,3,4'"),
    (dict(region=(1.5, 0, 3, 3)), TypeError, REGION + ".*not float 1.5"),
    (dict(region=(True, 0, 3, 3)), TypeError, REGION + ".*not bool"),
    (dict(range=5), TypeError, r"range must be \(lo, hi\) .* or 'auto', not 5"),
    (dict(range="full"), ValueError, r"range must be .*, not 'full'"),
    (dict(range=(1, 0)), ValueError, r"range must be .*, not \(1.0, 0.0\)"),
    (dict(range=(0, math.inf)), ValueError, "range must be a finite number"),
    (dict(page=2**31), ValueError, r"page must lie in 0 \.\. 2147483647, not 2147483648"),
    (dict(page=-1), ValueError, r"page must lie in 0 \.\."),
    (dict(page=1.7), TypeError, "page " + NOT_INTEGER + " float"),
    (dict(page=True), TypeError, "page " + NOT_INTEGER + " bool"),
    (dict(level=1.5), TypeError, "level " + NOT_INTEGER + " float"),
    (dict(max_pixels=1.5), TypeError, "max_pixels must be an integer or None"),
    (dict(max_pixels=-1), ValueError, "max_pixels must lie in 0"),
    (dict(alpha=1), ValueError, "alpha must be 'drop' or 'mask', not 1"),
]


@pytest.mark.parametrize("options, error, message", READER_REFUSALS)
def test_reader_options(options, error, message, tmp_path):
    with pytest.raises(error, match=message):
        spotfind.read_image(CHELSEA, **options)
    with pytest.raises(error, match=message):
        spotfind.detect_files([CHELSEA], tmp_path, **options)
    assert not os.listdir(tmp_path)


def test_region_bounds_do_not_wrap():
    # Within the values taken, a region beyond the image is the reader's refusal.
    edge = 2**31 - 1
    for region in ((edge, 0, edge, 1), (0, 0, 452, 1), (450, 299, 2, 1)):
        with pytest.raises(spotfind.ImageError, match="does not lie inside the 451 x 300 image"):
            spotfind.read_image(CHELSEA, region=region)
    assert spotfind.read_image(CHELSEA, region=(450, 299, 1, 1))[0].shape == (1, 1, 3)
    spots = os.environ.get("SPOTS", "")
    if os.access(spots, os.X_OK):  # the same rule in spots --region
        run = subprocess.run([spots, "detect", "--json", "-", "--region",
                              f"{2**62 + 10},0,{2**62 + 3},1", CHELSEA],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode != 0 and "--region: expected X,Y,W,H" in run.stderr


# Paths that name another file, or none the system can take.
PATH_REFUSALS = [
    (lambda p: spotfind.read_image(p + "\0.png"), ValueError, "path must not contain a NUL byte"),
    (lambda p: spotfind.read_pnm(p + "\0.png"), ValueError, "path must not contain a NUL byte"),
    (lambda p: spotfind.read_weights(p + "\0"), ValueError, "path must not contain a NUL byte"),
    (lambda p: spotfind.detect_files([p + "\0"], os.path.dirname(p)), ValueError,
     "path must not contain a NUL byte"),
    (lambda p: spotfind.detect_files([p], os.path.dirname(p), mask=p + "\0"), ValueError,
     "mask must not contain a NUL byte"),
    (lambda p: spotfind.read_image(12), TypeError, r"path must be a path \(str, bytes or"),
    (lambda p: spotfind.find_blobs("x.png"), TypeError,
     r"image must be an array of pixels, not a file name \('x\.png'\): read the file first.*"
     r"spotfind\.read_image\(path\)"),
    (lambda p: spotfind.detect_file(p, {"sigma": 2}), TypeError, "unknown parameter.*sigma"),
    (lambda p: spotfind.detect_file(p, {"dmax": "x"}), TypeError, "dmax must be a real number"),
    (lambda p: spotfind.detect_file(p, None), TypeError, "parameters must be a dict"),
]


@pytest.mark.parametrize("call, error, message", PATH_REFUSALS)
def test_paths(call, error, message, tmp_path):
    shutil.copy(CHELSEA, tmp_path / "a")
    with pytest.raises(error, match=message):
        call(str(tmp_path / "a"))


def test_detect_file_fills_in_the_defaults(tmp_path):
    doc = spotfind.detect_file(CHELSEA, {})
    assert '"blob_count": 119' in doc
    assert doc == spotfind.detect_file(CHELSEA, {"dmax": 0.16})


def test_names_that_are_not_utf8(tmp_path):
    folder = os.fsencode(tmp_path)
    name = os.path.join(folder, b"caf\xe9.ppm")
    shutil.copy(CHELSEA, name)
    image, value_max = spotfind.read_image(os.fsdecode(name))  # bytes would be the image itself
    assert image.shape == (300, 451, 3) and value_max == 255
    for path in (name, os.fsdecode(name)):
        assert spotfind.read_pnm(path).shape == (300, 451, 3)
    missing = os.fsdecode(os.path.join(folder, b"\xff.png"))
    with pytest.raises(spotfind.ImageError, match=r"\\xff\.png: "):
        spotfind.read_image(missing)
    with pytest.raises(spotfind.PnmError, match=r"\\xff\.png"):
        spotfind.read_pnm(missing)
    [summary] = spotfind.detect_files([missing], tmp_path / "out")
    assert "\\xff.png" in summary.error
    # The JSON is UTF-8 whatever the name holds, as spots writes it.
    [done] = spotfind.detect_files([os.fsdecode(name)], tmp_path / "out", raise_on_error=True)
    with open(done.outputs["json"], "rb") as f:
        doc = json.loads(f.read().decode("utf-8"))
    assert doc["blob_count"] == 119 and doc["image"]["file"].endswith(".ppm")
    spots = os.environ.get("SPOTS", "")
    if os.access(spots, os.X_OK):
        run = subprocess.run([spots, "detect", "-q", "--json", "-", name], capture_output=True,
                             timeout=60)
        assert run.returncode == 0 and open(done.outputs["json"], "rb").read() == run.stdout
