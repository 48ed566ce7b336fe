import pytest


@pytest.fixture
def Encoder():
    from quelmor.encoders.pb import Encoder

    return Encoder


@pytest.fixture
def encoder_module():
    import quelmor.encoders.pb.encoder as module

    return module
