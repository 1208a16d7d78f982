"""The Examples of the docstrings run as they are written."""

from __future__ import annotations

import doctest

import numpy as np
import pytest

import spotfind
from conftest import REPO

MODULES = [spotfind._detect, spotfind._io, spotfind._batch]


@pytest.mark.parametrize("module", MODULES, ids=[m.__name__ for m in MODULES])
def test_examples(module, tmp_path, monkeypatch):
    pytest.importorskip("pandas")
    monkeypatch.chdir(REPO)
    found = doctest.testmod(module, extraglobs={"spotfind": spotfind, "np": np,
                                                "out_dir": tmp_path},
                            optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    assert found.attempted > 0 and found.failed == 0
