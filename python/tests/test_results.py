"""What a detection shows: a one-line repr and a matplotlib plot."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

import spotfind
from test_inputs import u8


def test_repr_is_one_short_line():
    result = spotfind.find_blobs(u8(), dmax=0.12)
    assert repr(result) == ("<DetectionResult: 221 blobs in 300 x 451 x 3, dmax=0.12, cmin=0.5, "
                            "amin=20, minc=0.5, miter=5, lowsc=2, roi_side=0, value_max=255>")
    grey = spotfind.find_blobs(u8()[:, :, 0])
    assert f"{len(grey)} blobs in 300 x 451, dmax=0.16" in repr(grey)


def test_plot_draws_every_ellipse_over_the_image():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Ellipse

    result = spotfind.find_blobs(u8())
    ax = result.plot()
    try:
        ellipses = [p for p in ax.patches if isinstance(p, Ellipse)]
        assert len(ellipses) == len(result) == 119
        biggest = max(result.blobs, key=lambda b: b.area)
        drawn = ellipses[biggest.index - 1]
        assert drawn.center == (biggest.x, biggest.y)
        assert drawn.width == 2 * biggest.semi_major and drawn.angle == biggest.orientation_deg
        # Outlines contrast with the blob: black over light ones, white over dark ones.
        assert {tuple(e.get_edgecolor()) for e in ellipses} <= {(0, 0, 0, 1), (1, 1, 1, 1)}
        (shown,) = ax.images
        assert shown.get_array().shape == (300, 451, 3)
        assert ax.get_ylim() == (299.5, -0.5)  # rows run down, as in the picture
        ax.figure.canvas.draw()
    finally:
        plt.close("all")

    # Onto given axes, for a grey image given as floats, in one colour.
    fig, given = plt.subplots()
    try:
        grey = spotfind.find_blobs(u8()[:, :, 0] / 255.0)
        assert grey.plot(ax=given, color="red") is given
        assert len(given.patches) == len(grey)
        assert given.images[0].get_cmap().name == "gray"
    finally:
        plt.close(fig)


def test_readme_tutorial_runs(tmp_path, monkeypatch, capsys):
    for module in ("matplotlib", "PIL", "pandas"):
        pytest.importorskip(module)
    import matplotlib.pyplot as plt

    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text(encoding="utf-8")
    tutorial = readme[readme.index("## Tutorial"):readme.index("## Batches")]
    blocks = re.findall(r"```python\n(.*?)```", tutorial, re.S)
    assert len(blocks) == 3
    (tmp_path / "examples").symlink_to(Path(__file__).resolve().parents[2] / "examples")
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    try:
        for block in blocks:
            exec(compile(block, "python/README.md", "exec"), namespace)
    finally:
        plt.close("all")
    assert "<DetectionResult: 119 blobs in 300 x 451 x 3" in capsys.readouterr().out
    assert (tmp_path / "chelsea-blobs.png").stat().st_size > 0
    assert (tmp_path / "chelsea-ellipses.png").stat().st_size > 0
