import pytest


@pytest.fixture
def blackbox():
    """The black-box package, whose base the tuning parameters recognise."""
    import quelmor.blackbox

    return quelmor.blackbox
