import pytest

from . import launcher_standin


@pytest.fixture(autouse=True, scope="session")
def launcher_module():
    """The evaluation launcher that every scenario names as its launch function."""
    return launcher_standin.install()
