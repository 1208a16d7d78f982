"""Every kind of image input gives the blobs its pixels mean, or an error
that names the argument and the fix (chelsea: 119 blobs)."""

from __future__ import annotations

import functools
import warnings
from pathlib import Path

import numpy as np
import pytest

import spotfind

CHELSEA = Path(__file__).resolve().parents[2] / "examples" / "chelsea.ppm"


@functools.lru_cache(maxsize=None)
def _u8() -> np.ndarray:
    # The file's bytes as uint8, rows x cols x 3.
    pixels = np.round(spotfind.read_pnm(CHELSEA) * 255).astype(np.uint8)
    pixels.setflags(write=False)
    return pixels


def u8() -> np.ndarray:
    return _u8()


def alpha() -> np.ndarray:
    """An alpha plane that varies across the picture, 0 on the left tenth."""
    rows, cols = u8().shape[:2]
    a = np.tile(np.linspace(0, 255, cols).astype(np.uint8), (rows, 1))
    a[:, : cols // 10] = 0
    return a


def pil(mode: str = "RGB"):
    Image = pytest.importorskip("PIL.Image")
    picture = Image.fromarray(np.ascontiguousarray(u8()))
    return picture if mode == "RGB" else picture.quantize(64)


def keep_mask() -> np.ndarray:
    m = np.ones(u8().shape[:2], bool)
    m[100:200, 150:300] = False
    return m


def blobs(image, **kwargs) -> spotfind.DetectionResult:
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return spotfind.find_blobs(image, **kwargs)


def same(result, expected) -> None:
    for name in ("mvec", "pvec", "Limg", "seed_levels"):
        assert getattr(result, name).tobytes() == getattr(expected, name).tobytes(), name


# Inputs that mean the same pixels as the uint8 photo (or as the expected call).
SAME = [
    ("float64 0..255 with value_max=255", lambda: blobs(u8().astype(float), value_max=255), None),
    ("float64 divided by 255", lambda: blobs(u8() * spotfind._convert.U8_SCALE), None),
    ("int32 with value_max=255", lambda: blobs(u8().astype(np.int32), value_max=255), None),
    ("int64 with value_max=255", lambda: blobs(u8().astype(np.int64), value_max=255), None),
    ("int32 16-bit with value_max=65535",
     lambda: blobs(u8().astype(np.int32) * 257, value_max=65535),
     lambda: blobs(u8().astype(np.uint16) * 257)),
    ("RGBA with varying alpha: alpha dropped", lambda: blobs(np.dstack([u8(), alpha()])), None),
    ("RGBA with alpha_as_mask=True", lambda: blobs(np.dstack([u8(), alpha()]), alpha_as_mask=True),
     lambda: blobs(u8(), mask=alpha() > 0)),
    ("grey + alpha: alpha dropped", lambda: blobs(np.dstack([u8()[:, :, 1], alpha()])),
     lambda: blobs(u8()[:, :, 1])),
    ("planes-first moved to the end", lambda: blobs(np.moveaxis(np.moveaxis(u8(), -1, 0), 0, -1)),
     None),
    ("bool mask", lambda: blobs(u8(), mask=keep_mask()), lambda: blobs(u8(), mask=keep_mask() * 1)),
    ("mask of 0 and 255, as mask > 0", lambda: blobs(u8(), mask=keep_mask() * np.uint8(255) > 0),
     lambda: blobs(u8(), mask=keep_mask())),
    ("float mask of 0.0 and 1.0", lambda: blobs(u8(), mask=keep_mask().astype(float)),
     lambda: blobs(u8(), mask=keep_mask())),
    ("PIL Image", lambda: blobs(pil()), None),
    ("PIL palette image: its colours, not its indices", lambda: blobs(pil("P")),
     lambda: blobs(np.asarray(pil("P").convert("RGB")))),
    ("nested list with value_max=255", lambda: blobs(u8().tolist(), value_max=255), None),
    ("nested list of floats in [0, 1]", lambda: blobs((u8() * spotfind._convert.U8_SCALE).tolist()),
     None),
    # Whole numbers go to the library as samples of their full scale: the
    # bits of the values divided.
    ("uint8 of value_max=231", lambda: blobs(u8(), value_max=231),
     lambda: blobs(u8() / 231.0)),
    ("uint16 of value_max=1000", lambda: blobs(u8().astype(np.uint16) * 3, value_max=1000),
     lambda: blobs(u8().astype(np.uint16) * 3 / 1000.0)),
    ("uint8 of value_max=300 (two-byte samples)", lambda: blobs(u8(), value_max=300),
     lambda: blobs(u8() / 300.0)),
    ("C-ordered uint16", lambda: blobs(np.ascontiguousarray(u8().astype(np.uint16) * 257)),
     lambda: blobs(u8().astype(np.uint16) * 257 / 65535.0)),
]


@pytest.mark.parametrize("label, call, expected", SAME, ids=[row[0] for row in SAME])
def test_inputs_that_mean_the_photo(label, call, expected):
    reference = blobs(u8())
    assert len(reference) == 119
    same(call(), expected() if expected else reference)


# Inputs that would give a wrong answer: refused, naming the argument and the fix.
REFUSED = [
    ("float64 in 0..255", lambda: blobs(u8().astype(float)), ValueError,
     r"image holds values from 0 to 231, but floating-point images must lie in \[0, 1\]: "
     r"divide it by 255 .*value_max=255"),
    ("int32", lambda: blobs(u8().astype(np.int32)), TypeError,
     r"image has dtype int32, a signed integer type .* pass value_max="),
    ("int64", lambda: blobs(u8().astype(np.int64)), TypeError, r"image has dtype int64.*value_max="),
    ("planes first", lambda: blobs(np.moveaxis(u8(), -1, 0)), ValueError,
     r"image has shape \(3, 300, 451\), which looks like planes x rows x cols.*"
     r"np\.moveaxis\(image, 0, -1\)"),
    ("mask of 0 and 255", lambda: blobs(u8(), mask=keep_mask() * np.uint8(255)), ValueError,
     r"mask holds 0 and 255, like a black-and-white picture.*pass mask > 0"),
    ("mask of 0 and 65535", lambda: blobs(u8(), mask=keep_mask() * np.uint16(65535)), ValueError,
     r"mask holds 0 and 65535"),
    ("nested list of whole numbers", lambda: blobs(u8().tolist()), TypeError,
     r"image has dtype int64 \(numpy\.asarray makes int64 of a list of whole numbers\).*value_max="),
    ("ragged nested list", lambda: blobs([[0.5, 0.5], [0.5]]), ValueError,
     "image must be an array of pixels"),
    ("values above value_max", lambda: blobs(u8(), value_max=200), ValueError,
     r"image holds values from 0 to 231, outside 0 \.\. value_max = 200"),
    ("mask count of 2**31", lambda: blobs(u8(), mask=keep_mask() * np.uint32(2**31)), ValueError,
     r"mask values must lie in 0 \.\. 2147483647 \(2\*\*31 - 1\), not 0 \.\. 2\.14748e\+09"),
    ("ic0 count of 2**32 - 1", lambda: spotfind.spotscan(u8(), 0.16, ic0=keep_mask() * np.uint32(2**32 - 1)),
     ValueError, r"ic0 values must lie in 0 \.\. 2147483647"),
    ("alpha_as_mask without alpha", lambda: blobs(u8(), alpha_as_mask=True), ValueError,
     "alpha_as_mask=True needs an image with alpha"),
    ("alpha_as_mask and a mask", lambda: blobs(np.dstack([u8(), alpha()]), mask=keep_mask(),
                                              alpha_as_mask=True), ValueError,
     "either mask= or alpha_as_mask=True"),
]


@pytest.mark.parametrize("label, call, error, text", REFUSED, ids=[row[0] for row in REFUSED])
def test_inputs_that_are_refused(label, call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_other_types_scale_by_their_range():
    grey = u8()[:, :, 1]
    same(blobs(grey.astype(np.uint16) * 257), blobs(grey.astype(np.uint16) * 257 / 65535))
    # bool is 0 and 1, unsigned types beyond 16 bits their full range.
    same(blobs(grey > 128), blobs((grey > 128).astype(float)))
    wide = grey.astype(np.uint32) * 16843009  # 255 * 16843009 = 2**32 - 1
    same(blobs(wide), blobs(np.divide(wide, 2.0**32 - 1)))
    assert blobs(wide).value_max == 2**32 - 1
    # Small values in a wide type would be nearly black: said, with the fix.
    with pytest.warns(UserWarning, match=r"dtype uint32 but values only up to 189.*value_max="):
        spotfind.find_blobs(grey.astype(np.uint32))


def test_value_max_on_an_image_already_in_unit_range_is_said():
    with pytest.warns(UserWarning, match=r"values only up to 0\.9.*leave value_max out"):
        spotfind.find_blobs(u8() * spotfind._convert.U8_SCALE, value_max=255)


def test_value_max_gives_the_colour_range():
    assert blobs(u8()).value_max == 255
    as_float = blobs(u8().astype(float), value_max=255)
    assert as_float.value_max == 255
    assert as_float.blobs[0].colour == blobs(u8()).blobs[0].colour
    assert blobs(u8().astype(np.int32) * 257, value_max=65535).value_max == 65535


def test_spotscan_takes_floats_in_any_range():
    # As MATLAB's spotscan: dmax is in the image's units.
    image = u8().astype(float)
    mvec, _, _ = spotfind.spotscan(image, 0.16 * 255)
    assert mvec.shape[1] > 0
    with pytest.raises(TypeError, match=r"im0 has dtype int32.*divide it .*im0 / 255"):
        spotfind.spotscan(u8().astype(np.int32), 0.16)
    with pytest.raises(ValueError, match=r"im0 has shape \(3, 300, 451\).*moveaxis"):
        spotfind.spotscan(np.moveaxis(u8(), -1, 0), 0.16)
    with pytest.raises(ValueError, match="ic0 holds 0 and 255"):
        spotfind.spotscan(u8(), 0.16, ic0=keep_mask() * np.uint32(255))


def blanked():
    """The photo as floats with NaN pixels (a block, and one plane of a row),
    and the rows x cols map of them."""
    image = u8() * spotfind._convert.U8_SCALE
    blank = np.zeros(image.shape[:2], bool)
    blank[100:150, 100:200] = True
    blank[20, :] = True
    image[100:150, 100:200] = np.nan
    image[20, :, 1] = np.nan
    return image, blank


def zeroed(image, blank):
    out = image.copy()
    out[blank] = 0.0
    return out


# One rule for NaN with spots and the reader: a pixel with NaN in any plane
# takes part in no blob (weight 0, value 0).
NAN = [
    ("NaN pixels weigh 0", lambda i, b: blobs(i),
     lambda i, b: blobs(zeroed(i, b), mask=~b)),
    ("NaN pixels and a mask", lambda i, b: blobs(i, mask=keep_mask()),
     lambda i, b: blobs(zeroed(i, b), mask=keep_mask() & ~b)),
    ("NaN pixels of a grey image", lambda i, b: blobs(i[:, :, 0]),
     lambda i, b: blobs(np.nan_to_num(i[:, :, 0]), mask=~np.isnan(i[:, :, 0]))),
    ("NaN pixels with value_max", lambda i, b: blobs(i * 255, value_max=255),
     lambda i, b: blobs(zeroed(i, b) * 255, value_max=255, mask=~b)),
]


@pytest.mark.parametrize("label, call, expected", NAN, ids=[row[0] for row in NAN])
def test_nan_pixels_take_part_in_no_blob(label, call, expected):
    image, blank = blanked()
    result = call(image, blank)
    same(result, expected(image, blank))
    assert len(result) > 0 and not result.Limg[100:150, 100:200].any()


def test_spotscan_passes_nan_on_as_the_plugin_does():
    image, _ = blanked()
    mvec, pvec, limg = spotfind.spotscan(image, 0.16)
    theirs = spotfind._core.detect(np.asfortranarray(image), None, 0.16, 0.5, 0, 5, 2, 0.5, 20)
    assert [a.tobytes() for a in (mvec, pvec, limg)] == [a.tobytes() for a in theirs[:3]]
