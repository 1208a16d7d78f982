"""The shared photos: the same blobs as the library, spotfind and the reference run."""

from __future__ import annotations

import subprocess
import tracemalloc

import numpy as np
import pytest

import spotfind
from conftest import PHOTOS, photo, photo_path, picture_bytes, reference


def input_variants(image: np.ndarray) -> dict:
    """The same pixels as float64 and uint8, C and Fortran order."""
    u8 = np.rint(image * 255).astype(np.uint8)
    assert np.array_equal(u8 * 0.00392156862745098, image)
    return {
        "float64 F": np.asfortranarray(image),
        "float64 C": np.ascontiguousarray(image),
        "uint8 F": np.asfortranarray(u8),
        "uint8 C": np.ascontiguousarray(u8),
    }


@pytest.mark.parametrize("name", PHOTOS)
def test_matches_reference_run(name):
    ref = reference(name)
    mvec, pvec, limg = spotfind.spotscan(photo(name), 0.16)
    assert mvec.dtype == np.float64 and pvec.dtype == np.float64 and limg.dtype == np.uint32
    assert mvec.shape == ref["mvec"].shape
    assert pvec.shape == ref["pvec"].shape
    assert limg.shape == ref["Limg"].shape
    np.testing.assert_array_equal(limg, ref["Limg"])
    np.testing.assert_allclose(mvec, ref["mvec"], rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(pvec, ref["pvec"], rtol=1e-9, atol=1e-12)
    result = spotfind.find_blobs(photo(name))
    np.testing.assert_array_equal(result.seed_levels, ref["seed_levels"])


@pytest.mark.parametrize("name", ["coins.pgm", "chelsea.ppm"])
def test_input_dtype_and_order_give_the_same_blobs(name):
    expected = spotfind.spotscan(photo(name), 0.16)
    for label, image in input_variants(photo(name)).items():
        got = spotfind.spotscan(image, 0.16)
        for want, have in zip(expected, got):
            np.testing.assert_array_equal(have, want, err_msg=label)
    # A grey photo as a rows x cols x 1 array is the same image.
    if photo(name).ndim == 2:
        got = spotfind.spotscan(photo(name)[:, :, None], 0.16)
        for want, have in zip(expected, got):
            np.testing.assert_array_equal(have, want)


def test_uint16_input_is_scaled_in_either_byte_order(shared):
    samples = np.rint(photo("chelsea.ppm") * 65535).astype(np.uint16)
    expected = spotfind.spotscan(samples.astype(np.float64) * (1.0 / 65535.0), 0.16)
    assert expected[0].shape[1] > 0
    for image in (samples, samples.astype(">u2"), np.asfortranarray(samples)):
        for want, have in zip(expected, spotfind.spotscan(image, 0.16)):
            np.testing.assert_array_equal(have, want)
    assert spotfind.find_blobs(samples.astype(">u2")).value_max == 65535


@pytest.mark.parametrize("name", PHOTOS)
def test_pictures_match_spotfind(name, spotfind_exe, tmp_path):
    ext = name.rsplit(".", 1)[1]
    ellipses, labels = tmp_path / f"ellipses.{ext}", tmp_path / f"labels.{ext}"
    run = subprocess.run([spotfind_exe, str(photo_path(name)), str(ellipses), str(labels)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    mvec, pvec, limg = spotfind.spotscan(photo(name), 0.16)
    bimg, simg = spotfind.spotpaint(limg, mvec, pvec)
    for picture, written in ((bimg, ellipses), (simg, labels)):
        on_disk = picture_bytes(spotfind.read_pnm(written))
        np.testing.assert_array_equal(picture_bytes(picture).reshape(on_disk.shape), on_disk,
                                      err_msg=str(written))


def test_fortran_float64_input_is_not_copied(shared):
    image = np.asfortranarray(np.tile(photo("coins.pgm"), (4, 4)))
    c_order = np.ascontiguousarray(image)
    tracemalloc.start()
    try:
        spotfind.spotscan(image, 0.16)
        _, peak_f = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        spotfind.spotscan(c_order, 0.16)
        _, peak_c = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # numpy's allocations are traced; the library's own blocks are not.
    assert peak_f < image.nbytes // 4
    assert peak_c >= image.nbytes


def test_input_is_left_unchanged(shared):
    image = np.array(photo("chelsea.ppm"))
    before = image.copy()
    spotfind.spotscan(image, 0.16)
    np.testing.assert_array_equal(image, before)
