import importlib

import pytest

from . import blackbox_standin


@pytest.fixture
def blackbox(monkeypatch):
    """The black-box classes: the real ones once built, else the stand-in."""
    try:
        real = importlib.import_module("quelmor.blackbox")
        if hasattr(real, "BlackBox"):  # the package may hold only the enforcers so far
            return real
    except ImportError:
        pass
    return blackbox_standin.install(monkeypatch)
