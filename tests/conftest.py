import os
import sys

# Tests import the in-place build of this checkout (./dev test sets PYTHONPATH too).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "unsanitizable: a case the sanitizers cannot run (./dev sanitize skips it), with the reason")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("QUELMOR_SANITIZED"):
        return
    import pytest

    for item in items:
        for mark in item.iter_markers("unsanitizable"):
            item.add_marker(pytest.mark.skip(reason="under the sanitizers: " + mark.args[0]))
