import importlib

import pytest

from . import modelling_standin


@pytest.fixture
def modelling(monkeypatch):
    """The modelling classes: the real ones once built, else the stand-in."""
    try:
        return importlib.import_module("quelmor.modelling")
    except ImportError:
        return modelling_standin.install(monkeypatch)
