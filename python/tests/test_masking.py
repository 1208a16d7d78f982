"""ic0 (spotscan) and mask (find_blobs): pixels left out of every blob."""

from __future__ import annotations

import numpy as np
import pytest

import spotfind
from conftest import photo


def squares(rows: int = 96, cols: int = 128) -> np.ndarray:
    """Four flat colour blocks on a grey ground."""
    image = np.full((rows, cols, 3), 0.5)
    image[8:40, 8:56] = (0.9, 0.1, 0.1)
    image[8:40, 72:120] = (0.1, 0.9, 0.1)
    image[56:88, 8:56] = (0.1, 0.1, 0.9)
    image[56:88, 72:120] = (0.9, 0.9, 0.1)
    return image


def assert_same(a, b):
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_all_ones_ic0_is_the_default():
    image = squares()
    ones = np.ones(image.shape[:2], dtype=np.uint32)
    assert_same(spotfind.spotscan(image, 0.16, ic0=ones), spotfind.spotscan(image, 0.16))


def test_excluded_pixels_take_part_in_no_blob():
    image = squares()
    ic0 = np.ones(image.shape[:2], dtype=np.uint32)
    ic0[:, :64] = 0
    mvec, pvec, limg = spotfind.spotscan(image, 0.16, ic0=ic0)
    full = spotfind.spotscan(image, 0.16)
    assert mvec.shape[1] > 0
    assert not limg[:, :64].any()
    # Every blob lies in the right half: its pixels and its centroid.
    assert np.all(mvec[1] > 64)
    assert mvec[0].sum() == np.count_nonzero(limg)
    assert mvec.shape[1] < full[0].shape[1]


def test_ic0_types_and_find_blobs_mask_agree():
    image = squares()
    keep = np.ones(image.shape[:2], dtype=bool)
    keep[30:70, 20:100] = False
    expected = spotfind.spotscan(image, 0.16, ic0=keep.astype(np.uint32))
    assert not expected[2][~keep].any()
    for ic0 in (keep, keep.astype(np.int64), np.asfortranarray(keep.astype(np.uint32)),
                keep.astype(np.float64)):
        assert_same(spotfind.spotscan(image, 0.16, ic0=ic0), expected)
    for mask in (keep, keep.astype(np.uint8)):
        result = spotfind.find_blobs(image, mask=mask)
        assert_same((result.mvec, result.pvec, result.Limg), expected)
    # Values above 1 are member counts, as in ic0.
    counts = keep.astype(np.uint16) * 7
    result = spotfind.find_blobs(image, mask=counts)
    assert_same((result.mvec, result.pvec, result.Limg), spotfind.spotscan(image, 0.16, ic0=counts))


def test_ic0_on_a_photo(shared):
    image = photo("coins.pgm")
    ic0 = np.ones(image.shape, dtype=np.uint32)
    ic0[100:200, 150:300] = 0
    mvec, _, limg = spotfind.spotscan(image, 0.16, ic0=ic0)
    assert not limg[100:200, 150:300].any()
    labels, counts = np.unique(limg[limg > 0], return_counts=True)
    np.testing.assert_array_equal(labels, np.arange(1, mvec.shape[1] + 1))
    np.testing.assert_array_equal(counts, mvec[0])


def test_ic0_prints_no_ones_line(capfd):
    image = squares()
    spotfind.spotscan(image, 0.16, ic0=np.ones(image.shape[:2], np.uint32), verbose=True)
    with_ic0 = capfd.readouterr().out.splitlines()
    spotfind.spotscan(image, 0.16, verbose=True)
    without = capfd.readouterr().out.splitlines()
    assert without[0] == "setting 96x128 ibuffer to ones."
    assert len(with_ic0) == 11 and len(without) == 12
    assert with_ic0[0].startswith("sbinfilt_pyramid: nsc=8  dmax=0.16 cmin=0.5")


@pytest.mark.parametrize("bad, error, text", [
    (np.ones((128, 96), np.uint32), ValueError, "ic0 must have the image's rows and columns"),
    (np.ones((96, 128), complex), TypeError, "ic0 must be an array of uint32"),
    (np.full((96, 128), 0.5), ValueError, "ic0 holds fractional values"),
    (-np.ones((96, 128), np.int32), ValueError, "ic0 values must lie in"),
    (np.ones((96, 128, 1), np.uint32), ValueError, "ic0 must be 2-D"),
])
def test_bad_ic0(bad, error, text):
    with pytest.raises(error, match=text):
        spotfind.spotscan(squares(), 0.16, ic0=bad)
