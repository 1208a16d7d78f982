"""pip installs the package from the source tree, offline, with dist-info.

A copy of the sources the package is built from is installed with Debian's
setuptools (no build isolation, no index) into a fresh virtual environment and
into a user site-packages folder; each must import, detect the same blobs as
this build, report the project's version and uninstall cleanly.
"""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import spotfind

REPO = Path(__file__).resolve().parents[2]
VERSION = (REPO / "VERSION").read_text(encoding="ascii").strip()
CHELSEA = REPO / "examples" / "chelsea.ppm"

# Prints what the installed package gives; run from a folder with no spotfind in it.
PROBE = f"""
import numpy as np, spotfind
r = spotfind.find_blobs(spotfind.read_pnm({str(CHELSEA)!r}))
np.save("mvec.npy", r.mvec)
print(spotfind.__version__, len(r), spotfind.__file__)
"""


def _needs_pip() -> None:
    for module in ("venv", "ensurepip", "pip", "setuptools"):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed (Debian: python3-venv, python3-pip, "
                        "python3-setuptools)")


def _env(**extra: str) -> dict:
    # Nothing of this build may leak in: no package path, no sanitizer runtime.
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "PYTHONUSERBASE")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    return env


def _run(args: list, cwd: Path, env: dict) -> str:
    done = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, f"{args} failed:\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def source(tmp_path_factory) -> Path:
    """The parts of the repository the package is built from."""
    root = tmp_path_factory.mktemp("source")
    shutil.copy(REPO / "VERSION", root)
    ignore = shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests")
    for folder in ("python", "core", "detect", "render", "pnm", "imageio"):
        shutil.copytree(REPO / folder, root / folder, ignore=ignore)
    shutil.copytree(REPO / "app", root / "app", ignore=ignore)
    (root / "cli" / "spots").mkdir(parents=True)
    for name in ("image_read", "image_size"):  # how the application layer reads files
        for suffix in (".cpp", ".h"):
            shutil.copy(REPO / "cli" / "spots" / (name + suffix), root / "cli" / "spots")
    return root / "python"


def _check_installed(python: Path, site: Path, work: Path, env: dict) -> None:
    version, count, init = _run([python, "-c", PROBE], work, env).split()
    assert version == VERSION == spotfind.__version__
    assert Path(init).is_relative_to(site)
    here = spotfind.find_blobs(spotfind.read_pnm(CHELSEA))
    assert int(count) == len(here) == 119
    assert np.load(work / "mvec.npy").tobytes() == here.mvec.tobytes()

    show = _run([python, "-m", "pip", "show", "-f", "spotfind"], work, env)
    assert f"Version: {VERSION}" in show and "spotfind/_core" in show
    assert list(site.glob(f"spotfind-{VERSION}.dist-info/RECORD"))
    _run([python, "-m", "pip", "uninstall", "-y", "spotfind"], work, env)
    assert not (site / "spotfind").exists()
    assert not list(site.glob("spotfind-*.dist-info"))


def test_pip_install_into_a_virtual_environment(source, tmp_path):
    _needs_pip()
    venv = tmp_path / "venv"
    _run([sys.executable, "-m", "venv", "--system-site-packages", venv], tmp_path, _env())
    python = venv / "bin" / "python"
    env = _env()
    _run([python, "-m", "pip", "install", "--no-build-isolation", source], tmp_path, env)
    site = Path(_run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                     tmp_path, env).strip())
    _check_installed(python, site, tmp_path, env)


def test_pip_install_into_user_site_packages(source, tmp_path):
    _needs_pip()
    if sys.prefix != sys.base_prefix:
        pytest.skip("running inside a virtual environment, which has no user site-packages")
    env = _env(PYTHONUSERBASE=str(tmp_path / "user"))
    # Debian marks its interpreter as managed by apt; pip then wants
    # --break-system-packages even for --user, which leaves apt's files alone.
    if (Path(sysconfig.get_path("stdlib")) / "EXTERNALLY-MANAGED").exists():
        env["PIP_BREAK_SYSTEM_PACKAGES"] = "1"
    _run([sys.executable, "-m", "pip", "install", "--user", "--no-build-isolation", source],
         tmp_path, env)
    site = Path(_run([sys.executable, "-c", "import site; print(site.getusersitepackages())"],
                     tmp_path, env).strip())
    _check_installed(Path(sys.executable), site, tmp_path, env)
