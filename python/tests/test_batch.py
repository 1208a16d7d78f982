"""detect_files: the per-image JSON, locally and on a dask.distributed cluster."""

from __future__ import annotations

import json
import math
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import spotfind
from conftest import photo, photo_path, reference, shared_present, write_pnm
from test_masking import squares

BLOB_KEYS = ["index", "area", "x", "y", "mean_x", "mean_y", "var_x", "cov_xy", "var_y",
             "semi_major", "semi_minor", "orientation_deg", "colour", "seed_level"]


@pytest.fixture
def photos(shared, tmp_path):
    """Two shared photos (grey and colour) and a 16-bit PGM, in a folder of their own."""
    folder = tmp_path / "in"
    folder.mkdir()
    paths = []
    for name in ("coins.pgm", "chelsea.ppm"):
        shutil.copy(photo_path(name), folder / name)
        paths.append(str(folder / name))
    samples = np.rint(photo("coins.pgm") * 65535).astype(np.uint16)
    paths.append(str(write_pnm(folder / "coins16.pgm", samples)))
    return paths


@pytest.fixture
def batch(tmp_path):
    """Made-up pictures, grey and colour, 8 and 16 bits, plus the shared photos if present."""
    folder = tmp_path / "batch"
    folder.mkdir()
    colour = np.rint(squares() * 255).astype(np.uint8)
    paths = [write_pnm(folder / "squares.ppm", colour),
             write_pnm(folder / "squares-grey.pgm", colour[:, :, 0]),
             write_pnm(folder / "squares16.ppm", colour.astype(np.uint16) * 257)]
    if shared_present():
        paths += [photo_path("coins.pgm"), photo_path("chelsea.ppm")]
    return [str(p) for p in paths]


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def test_local_run_writes_the_blob_json(photos, tmp_path):
    out = tmp_path / "out"
    summary = spotfind.detect_files(photos, out, dmax=0.16, amin=20.7)
    written = [s.outputs["json"] for s in summary]
    assert written == [str(out / n) for n in
                       ("coins.pgm.blobs.json", "chelsea.ppm.blobs.json", "coins16.pgm.blobs.json")]
    assert [s.blob_count for s in summary] == [load(p)["blob_count"] for p in written]
    assert not summary.failed and "3 files, 3 done" in repr(summary)
    for path, image_path, planes, value_max in zip(written, photos, (1, 3, 1), (255, 255, 65535)):
        doc = load(path)
        assert list(doc) == ["format", "version", "image", "parameters", "blob_count", "blobs"]
        assert (doc["format"], doc["version"]) == ("spots-blobs", 1)
        rows, cols = photo("coins.pgm" if planes == 1 else "chelsea.ppm").shape[:2]
        assert doc["image"] == {"file": image_path, "rows": rows, "cols": cols,
                                "planes": planes, "value_max": value_max}
        assert doc["parameters"] == {"dmax": 0.16, "cmin": 0.5, "amin": 20, "minc": 0.5,
                                     "miter": 5, "lowsc": 2, "roi_side": 0, "mask": None}
        assert list(doc["parameters"]) == ["dmax", "cmin", "amin", "minc", "miter", "lowsc",
                                           "roi_side", "mask"]
        assert doc["blob_count"] == len(doc["blobs"])
        for k, blob in enumerate(doc["blobs"]):
            assert list(blob) == BLOB_KEYS
            assert blob["index"] == k + 1
            assert isinstance(blob["area"], int) and isinstance(blob["seed_level"], int)
            assert len(blob["colour"]) == planes

    # The numbers are the detection's, exactly (they round-trip).
    coins = load(written[0])
    ref = reference("coins.pgm")
    result = spotfind.find_blobs(photo("coins.pgm"))
    assert coins["blob_count"] == ref["mvec"].shape[1]
    for blob, record in zip(coins["blobs"], result.blobs):
        expected = {k: (list(v) if k == "colour" else v) for k, v in record.to_dict().items()}
        expected["colour"] = [c * 255 for c in result.pvec[:, blob["index"] - 1]]
        assert blob == expected
    # A 16-bit file of the same pixels finds the same blobs.
    wide = load(written[2])
    assert [b["area"] for b in wide["blobs"]] == [b["area"] for b in coins["blobs"]]


def test_png_and_mask_files(shared, tmp_path):
    Image = pytest.importorskip("PIL.Image")
    image = photo("chelsea.ppm")
    pixels = np.rint(image * 255).astype(np.uint8)
    png = tmp_path / "chelsea.png"
    Image.fromarray(pixels).save(png)
    # The mask's samples are member counts: 1 keeps a pixel, 0 drops it.
    keep = np.ones(image.shape[:2], np.uint8)
    keep[:, :200] = 0
    mask = tmp_path / "mask.png"
    Image.fromarray(keep).save(mask)

    plain, masked = tmp_path / "plain", tmp_path / "masked"
    [from_png] = [s.outputs["json"] for s in spotfind.detect_files([png], plain)]
    [from_ppm] = [s.outputs["json"] for s in
                  spotfind.detect_files([photo_path("chelsea.ppm")], tmp_path)]
    a, b = load(from_png), load(from_ppm)
    assert a["blobs"] == b["blobs"] and a["image"]["value_max"] == 255

    [path] = [s.outputs["json"] for s in spotfind.detect_files([png], masked, mask=mask)]
    doc = load(path)
    assert doc["parameters"]["mask"] == str(mask)
    expected = spotfind.find_blobs(pixels, mask=keep)
    assert doc["blob_count"] == len(expected) > 0
    assert all(blob["x"] > 199 for blob in doc["blobs"])


def test_same_records_as_spots(batch, tmp_path):
    spots = os.environ.get("SPOTS", "")
    if not spots or not os.access(spots, os.X_OK):
        pytest.skip("SPOTS does not name the built spots program")
    Image = pytest.importorskip("PIL.Image")
    counts = np.ones((96, 128), np.uint8)
    counts[20:50, 10:80] = 0
    counts[60:70] = 3
    mask = tmp_path / "mask.png"
    Image.fromarray(counts).save(mask)
    for options, params in (([], {}),
                            (["--mask", str(mask), "--dmax", "0.2", "--amin", "15"],
                             {"mask": str(mask), "dmax": 0.2, "amin": 15})):
        paths = batch if not params else batch[:3]
        ours = spotfind.detect_files(paths, tmp_path / "py", csv=True, overlay=True, **params)
        run = subprocess.run([spots, "detect", "-q", "--out-dir", str(tmp_path / "spots"),
                              *options, *paths], capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr
        for summary in ours:
            outputs = summary.outputs
            assert sorted(outputs) == ["csv", "json", "overlay"]
            theirs = {k: tmp_path / "spots" / os.path.basename(v) for k, v in outputs.items()}
            # The tables and the picture are spots' files, byte for byte.
            for kind in ("json", "csv", "overlay"):
                with open(outputs[kind], "rb") as a, open(theirs[kind], "rb") as b:
                    assert a.read() == b.read(), (summary.file, kind)


def test_nan_is_written_as_null(tmp_path):
    result = spotfind.DetectionResult(
        mvec=np.array([[30.0], [2.0], [2.0], [1.0], [2.0], [1.0]]), pvec=np.array([[0.5]]),
        Limg=np.zeros((4, 4), np.uint32), seed_levels=np.array([2], np.int32))
    doc = spotfind.blobs_document(result, "x.pgm", {
        "dmax": 0.16, "cmin": 0.5, "amin": 20, "minc": 0.5, "miter": 5, "lowsc": 2,
        "roi_side": 0, "mask": None})
    blob = doc["blobs"][0]
    assert blob["semi_minor"] is None  # var_x * var_y < cov_xy**2: no real axis
    assert not any(isinstance(v, float) and math.isnan(v) for v in blob.values())
    json.dumps(doc, allow_nan=False)


def test_outputs_go_through_links_and_spare_protected_files(tmp_path):
    image = str(write_pnm(tmp_path / "squares.ppm", np.rint(squares() * 255).astype(np.uint8)))
    out, real = tmp_path / "out", tmp_path / "real"
    out.mkdir()
    real.mkdir()
    (out / "squares.ppm.blobs.json").symlink_to(os.path.join("..", "real", "target.json"))
    spotfind.detect_files([image], out)
    assert (out / "squares.ppm.blobs.json").is_symlink()
    assert load(real / "target.json")["image"]["file"] == image
    assert sorted(os.listdir(out)) == ["squares.ppm.blobs.json"]

    (real / "target.json").write_text("old")
    (real / "target.json").chmod(0o444)
    with pytest.raises(PermissionError):
        spotfind.detect_files([image], out, raise_on_error=True)
    [failed] = spotfind.detect_files([image], out)
    assert failed.error.startswith(f"{image}: ") and failed.outputs == {}
    assert (real / "target.json").read_text() == "old"
    assert sorted(os.listdir(real)) == ["target.json"]


def test_batch_tables(batch, tmp_path):
    pandas = pytest.importorskip("pandas")
    missing = str(tmp_path / "missing.png")
    summary = spotfind.detect_files(batch + [missing], tmp_path / "out", csv=True)
    blobs, images = summary.blobs(), summary.images()
    first = spotfind.find_blobs(*spotfind.read_image(batch[0])[:1]).to_dataframe()
    assert list(blobs.columns) == ["file"] + list(first.columns)  # colour, then grey
    assert list(blobs["file"].unique()) == batch
    assert [int((blobs["file"] == f).sum()) for f in batch] == [s.blob_count for s in summary[:-1]]
    # Each image's rows are its own table, numbers and all.
    for f in batch:
        image, value_max, weights = spotfind.read_weights(f)
        own = spotfind.find_blobs(image, value_max=value_max, mask=weights).to_dataframe()
        rows = blobs[blobs["file"] == f].drop(columns="file").reset_index(drop=True)
        others = [c for c in rows.columns if c not in own.columns]  # colours of other images
        assert rows[others].isna().all().all()
        pandas.testing.assert_frame_equal(rows[own.columns], own, check_exact=True,
                                          check_dtype=False)
    assert list(images.columns) == ["file", "ok", "blob_count", "error", "rows", "cols", "planes",
                                    "value_max", "csv", "json"]
    assert list(images["file"]) == batch + [missing] and list(images["ok"]) == [True] * len(batch) + [False]
    assert images["error"].iloc[-1].startswith(missing) and images["json"].iloc[-1] is None
    assert images["json"].iloc[0] == summary[0].outputs["json"]
    assert (images["rows"].iloc[0], images["cols"].iloc[0]) == (96, 128)
    empty = spotfind.detect_files([missing], tmp_path / "out")
    assert list(empty.blobs().columns)[:2] == ["file", "label"] and len(empty.blobs()) == 0
    # No blob, and still the kinds of the columns a batch with blobs has.
    kinds = empty.blobs().dtypes
    assert (kinds == blobs.dtypes[kinds.index]).all() and kinds["area"] != object


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_dask_cluster_gives_the_local_json(batch, tmp_path, capfd):
    distributed = pytest.importorskip("distributed")
    pytest.importorskip("pandas")
    # A failing image neither stops the others nor the progress bar, nor fills the worker log.
    batch = batch + [str(tmp_path / "missing.png")]
    local_summary = spotfind.detect_files(batch, tmp_path / "local", dmax=0.2)
    local = [s.outputs.get("json", s.file) for s in local_summary]
    # Everything, the HTTP endpoints included, listens on loopback only.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster) as client:
        remote_summary = spotfind.detect_files(batch, tmp_path / "dask", client=client,
                                               dmax=0.2, progress=True)
        remote = [s.outputs.get("json", s.file) for s in remote_summary]
        workers = client.run(os.getpid)
    shown = capfd.readouterr()
    assert "100% Completed" in shown.out
    assert "Compute Failed" not in shown.err and "detect_outputs" not in shown.err
    assert remote_summary[-1].error == local_summary[-1].error
    assert remote_summary.blobs().equals(local_summary.blobs())
    assert remote_summary.images().drop(columns="json").equals(
        local_summary.images().drop(columns="json"))
    local, remote = local[:-1], remote[:-1]
    assert len(set(workers.values())) == 2 and os.getpid() not in workers.values()
    assert all(w.startswith("tcp://127.0.0.1:") for w in workers)
    assert [p.replace("/dask/", "/") for p in remote] == [p.replace("/local/", "/") for p in local]
    for a, b in zip(local, remote):
        with open(a, "rb") as fa, open(b, "rb") as fb:
            assert fa.read() == fb.read()


def test_progress_line(tmp_path, capfd):
    picture = np.rint(squares() * 255).astype(np.uint8)
    paths = [write_pnm(tmp_path / "a.ppm", picture), write_pnm(tmp_path / "b.pgm", picture[:, :, 0])]
    spotfind.detect_files(paths + [tmp_path / "missing.pgm"], tmp_path / "out", progress=True)
    err = capfd.readouterr().err
    steps = err.split("\r")[1:]
    assert [s.split(" images")[0] for s in steps] == ["1/3", "2/3", "3/3"]
    assert re.fullmatch(r"3/3 images, 1 failed; last: (a\.ppm|b\.pgm|missing\.pgm)\x1b\[K\n",
                        steps[-1])
    # Off by default where standard error is no terminal.
    spotfind.detect_files(paths, tmp_path / "out")
    assert capfd.readouterr().err == ""


@pytest.fixture
def tree(tmp_path):
    """A folder of pictures, a text file, a hidden picture, and folders
    inside holding pictures, one of the same name as a picture above."""
    picture = np.rint(squares() * 255).astype(np.uint8)
    top = tmp_path / "photos"
    (top / "sub" / "deeper").mkdir(parents=True)
    (top / "empty").mkdir()
    write_pnm(top / "a.ppm", picture)
    write_pnm(top / "b.pgm", picture[:, :, 0])
    write_pnm(top / ".hidden.ppm", picture)
    (top / "notes.txt").write_text("not a picture")
    write_pnm(top / "sub" / "c.ppm", picture[::-1])
    write_pnm(top / "sub" / "deeper" / "a.ppm", picture[:, ::-1])
    return top


# (recursive, the files taken below the folder, their JSON names below out)
FOLDERS = [
    (False, ["a.ppm", "b.pgm"], ["a.ppm.blobs.json", "b.pgm.blobs.json"]),
    (True, ["a.ppm", "b.pgm", "sub/c.ppm", "sub/deeper/a.ppm"],
     ["a.ppm.blobs.json", "b.pgm.blobs.json", "sub/c.ppm.blobs.json",
      "sub/deeper/a.ppm.blobs.json"]),
]


@pytest.mark.parametrize("recursive, files, names", FOLDERS)
def test_folders_are_expanded_as_spots_expands_them(recursive, files, names, tree, tmp_path):
    out = tmp_path / "py"
    with pytest.warns(UserWarning) as said:
        summary = spotfind.detect_files([tree], out, recursive=recursive)
    assert [s.file for s in summary] == [str(tree / f) for f in files]
    assert [s.outputs["json"] for s in summary] == [str(out / n) for n in names]
    assert not summary.failed and summary.skipped == [str(tree / "notes.txt")]
    lines = [str(w.message) for w in said]
    assert any(line.startswith("skipped 1 file") and "notes.txt" in line for line in lines)
    assert any(line.startswith("passed over") for line in lines) != recursive
    spots = os.environ.get("SPOTS", "")
    if os.access(spots, os.X_OK):  # the same files, names and bytes as spots detect
        run = subprocess.run([spots, "detect", "-q", *(["-r"] if recursive else []),
                              "--out-dir", str(tmp_path / "spots"), str(tree)],
                             capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        for name in names:
            assert (out / name).read_bytes() == (tmp_path / "spots" / name).read_bytes()


def test_a_folder_without_images_is_a_failure_of_its_own(tree, tmp_path):
    summary = spotfind.detect_files([tree / "empty", tree / "a.ppm"], tmp_path / "out")
    assert [s.ok for s in summary] == [False, True]
    assert summary[0].error == f"{tree / 'empty'}: the folder holds no image files"
    with pytest.raises(TypeError, match="recursive must be True or False"):
        spotfind.detect_files([tree], tmp_path / "out", recursive="yes")
    for keyword, value, text in [("raise_on_error", "no", "raise_on_error must be True or False"),
                                 ("progress", "off", "progress must be True or False"),
                                 ("client", "x", "client must be a dask.distributed.Client or None")]:
        with pytest.raises(TypeError, match=text):
            spotfind.detect_files([tree / "a.ppm"], tmp_path / "out", **{keyword: value})
