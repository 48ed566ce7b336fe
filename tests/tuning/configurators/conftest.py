import pytest


@pytest.fixture(scope="session")
def launcher_module():
    """The evaluation launcher that every scenario names as its launch function."""
    from quelmor.tuning.configurators import launcher

    return launcher
