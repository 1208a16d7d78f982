"""read_image is the reader of spots: the same pixels, value_max and blobs for
every fixture format, and the same refusals."""

import json
import os
import subprocess

import numpy as np
import pytest

import spotfind

FIXTURES = os.environ.get("SPOTS_FIXTURES", "")
SPOTS = os.environ.get("SPOTS", "")

needs_fixtures = pytest.mark.skipif(
    not (os.path.isdir(FIXTURES) and os.access(SPOTS, os.X_OK)),
    reason="SPOTS and SPOTS_FIXTURES name the built spots program and its format fixtures")


def fixture_files():
    if not os.path.isdir(FIXTURES):
        return []
    skip = {"stamp", "mask.png", "rgb16-planar-tiles.tif"}
    return sorted(f for f in os.listdir(FIXTURES) if f not in skip)


def spots_json(path, *options):
    run = subprocess.run([SPOTS, "detect", "-q", *options, "--json", "-", path],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@needs_fixtures
@pytest.mark.parametrize("name", fixture_files())
def test_same_blobs_as_spots(name, tmp_path):
    path = os.path.join(FIXTURES, name)
    theirs = spots_json(path)
    image, value_max, weights = spotfind.read_weights(path)
    result = spotfind.find_blobs(image, mask=weights, value_max=value_max)
    assert value_max == theirs["image"]["value_max"]
    ours = spotfind.blobs_document(result, path, dict(spotfind.DEFAULTS, mask=None))
    assert json.loads(json.dumps(ours["blobs"])) == theirs["blobs"]


@needs_fixtures
def test_sixteen_bit_colour_stays_sixteen_bit():
    for name in ("rgb16.png", "rgb16-tiles.tif"):
        image, value_max = spotfind.read_image(os.path.join(FIXTURES, name))
        assert image.dtype == np.uint16 and value_max == 65535 and image.shape == (48, 64, 3)


@needs_fixtures
def test_options_and_limits():
    pyramid = os.path.join(FIXTURES, "rgb8-pyramid.tif")
    image, _ = spotfind.read_image(pyramid, level=1, region=(20, 10, 70, 50))
    whole, _ = spotfind.read_image(pyramid, level=1)
    assert np.array_equal(image, whole[10:60, 20:90])
    theirs = spots_json(pyramid, "--level", "1")
    ours = spotfind.find_blobs(whole, value_max=255)
    assert len(ours) == theirs["blob_count"]
    with open(os.path.join(FIXTURES, "rgb8.png"), "rb") as f:
        data = f.read()
    assert np.array_equal(spotfind.read_image(data)[0],
                          spotfind.read_image(os.path.join(FIXTURES, "rgb8.png"))[0])
    with pytest.raises(spotfind.ImageError, match="larger than the limit of 1000 pixels"):
        spotfind.read_image(data, max_pixels=1000)
    assert spotfind.read_image(data, max_pixels=None)[0].shape == (48, 64, 3)
    with pytest.raises(spotfind.ImageError, match=r"<bytes>: PNG: the end chunk is missing"):
        spotfind.read_image(data[:-1])
    with pytest.raises(OSError, match="rgb8.gif: GIF: "):
        spotfind.read_image(os.path.join(FIXTURES, "rgb8.gif"), page=3)
    image, value_max = spotfind.read_image(os.path.join(FIXTURES, "grey-float.tif"), range="auto")
    assert value_max == 1 and image.min() == 0.0 and image.max() == 1.0


@needs_fixtures
@pytest.mark.parametrize("name, options, spots_options", [
    ("grey-float-blank.fits", {}, []),
    ("grey16-blank.fits", {}, []),
    ("grey16.png", {}, []),
    ("rgb16.png", {}, []),
    ("rgba8.png", {"alpha": "mask"}, ["--alpha", "mask"]),
    ("rgba8.png", {"alpha": "mask", "mask": "mask.png"}, ["--alpha", "mask", "--mask", "mask.png"]),
    ("rgb8-pyramid.tif", {"level": 1, "region": (16, 8, 100, 80)},
     ["--level", "1", "--region", "16,8,100,80"]),
])
def test_detect_files_writes_what_spots_writes(name, options, spots_options, tmp_path):
    """The file's own weights (FITS blanks, alpha as a mask) reach the
    detector as spots passes them, with a mask file too."""
    path = os.path.join(FIXTURES, name)
    options = {k: os.path.join(FIXTURES, v) if k == "mask" else v for k, v in options.items()}
    spots_options = [os.path.join(FIXTURES, o) if o.endswith(".png") else o for o in spots_options]
    summary = spotfind.detect_files([path], tmp_path / "py", csv=True, raise_on_error=True, **options)
    run = subprocess.run([SPOTS, "detect", "-q", *spots_options, "--json", str(tmp_path / "s.json"),
                          "--csv", str(tmp_path / "s.csv"), path], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    for kind in ("json", "csv"):
        with open(summary[0].outputs[kind], "rb") as ours, open(tmp_path / f"s.{kind}", "rb") as theirs:
            assert ours.read() == theirs.read(), kind
    with open(summary[0].outputs["json"], encoding="utf-8") as ours:
        assert json.load(ours)["blob_count"] > 1


def test_a_mask_is_turned_as_its_image_is(tmp_path):
    """read_mask turns a mask by its orientation, as read_image turns an
    image, or keeps the stored order with autorotate=False."""
    image = pytest.importorskip("PIL.Image")
    exif = image.Exif()
    exif[0x0112] = 6
    stored = np.zeros((30, 40), np.uint8)
    stored[:, :10] = 1
    path = tmp_path / "mask.tif"
    image.fromarray(stored).save(path, format="TIFF", exif=exif.tobytes())
    assert np.array_equal(spotfind.read_mask(path, autorotate=False), stored)
    assert np.array_equal(spotfind.read_mask(path), np.rot90(stored, -1))
    with pytest.raises(TypeError, match="autorotate must be True or False"):
        spotfind.read_mask(path, autorotate="no")


@needs_fixtures
@pytest.mark.parametrize("options, spots_options, shape, applied", [
    ({}, [], (451, 300, 3), True),
    ({"autorotate": False}, ["--no-rotate"], (300, 451, 3), False),
])
def test_orientation_applied_unless_asked_not_to(options, spots_options, shape, applied, tmp_path):
    """A JPEG stored 451 x 300 with EXIF orientation 6 is read turned, as
    viewers show it, or as stored; spots and detect_files say which."""
    path = os.path.join(FIXTURES, "rgb-orientation6.jpg")
    image, value_max = spotfind.read_image(path, **options)
    assert image.shape == shape and value_max == 255
    stored, _ = spotfind.read_image(path, autorotate=False)
    if applied:  # a quarter turn clockwise: stored column c is row c
        assert np.array_equal(image, np.rot90(stored, -1))
    summary = spotfind.detect_files([path], tmp_path, raise_on_error=True, **options)
    with open(summary[0].outputs["json"], encoding="utf-8") as f:
        doc = json.load(f)
    assert doc["image"]["orientation"] == {"stored": 6, "applied": applied}
    assert doc == spots_json(path, *spots_options)
    with pytest.raises(TypeError, match="autorotate must be True or False"):
        spotfind.read_image(path, autorotate=1)


@needs_fixtures
@pytest.mark.parametrize("name, dtype", [
    ("rgb-float.tif", np.float32), ("rgb-double.tif", np.float64),
    ("rgb-double-tiles-be.tif", np.float64), ("rgba-double-planar.tif", np.float64),
])
def test_float_colour_is_taken_as_stored(name, dtype):
    """Floating-point RGB holds numbers (here the 8-bit colours / 255), 32-
    or 64-bit: no colour management turns them into other samples."""
    floats, value_max = spotfind.read_image(os.path.join(FIXTURES, name))
    samples, _ = spotfind.read_image(os.path.join(FIXTURES, "rgb8.png"))
    assert value_max == 1 and floats.dtype == np.float64
    assert np.array_equal(floats, (samples / 255.0).astype(dtype).astype(np.float64))


@pytest.mark.parametrize("kind, reason", [
    ("fifo", "empty input, not an image"),
    ("device", "a device, not an image file"),
    ("folder", "a folder, not an image file"),
])
def test_pipes_devices_and_folders_are_refused_without_blocking(kind, reason, tmp_path):
    """The reader is spots': a pipe with no writer ends at once, a device
    or a folder is refused by its type before anything reads it."""
    path = {"device": "/dev/zero", "folder": str(tmp_path)}.get(kind, str(tmp_path / "fifo.png"))
    if kind == "fifo":
        os.mkfifo(path)
    with pytest.raises(spotfind.ImageError, match=f"^{path}: {reason}$"):
        spotfind.read_image(path)


def test_fits_bytes_need_a_file():
    fits = b"SIMPLE  =                    T" + b" " * 2850
    with pytest.raises(spotfind.ImageError, match="<bytes>: FITS needs a file"):
        spotfind.read_image(fits)
