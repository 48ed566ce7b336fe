import importlib

import pytest

from . import blackbox_standin


@pytest.fixture
def blackbox(monkeypatch):
    """The black-box classes: the real ones once built, else the stand-in."""
    try:
        return importlib.import_module("quelmor.blackbox")
    except ImportError:
        return blackbox_standin.install(monkeypatch)
