"""The cycle collector around the back-end calls: paused while a back end
encodes, and as the caller had it afterwards, also when the back end raises."""

import gc

import pytest
from pypblib import pblib

CALLS = [
    pytest.param(lambda E: E.at_most_k([1, -2, 3], 2), id="card"),
    pytest.param(lambda E: E.range_k1_k2([1, -2, 3], 2, 1), id="card-range"),
    pytest.param(lambda E: E.at_most_k([1, -2, 3], 2, [2, 1, 1]), id="pb"),
    pytest.param(lambda E: E.range_k1_k2([1, -2, 3], 2, 1, [2, 1, 1]), id="pb-range"),
    pytest.param(lambda E: E.init_inc_at_most_k([1, -2, 3], 2), id="inc"),
    pytest.param(lambda E: E.extend_inc_at_most_k(E.init_inc_at_most_k([1, -2, 3], 2)[2], 1), id="inc-extend"),
    pytest.param(lambda E: E.init_inc_at_most_k([1, -2, 3], 2, encoding="totalizer"), id="totalizer"),
]


@pytest.fixture
def collector():
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("enabled", [True, False])
def test_the_collector_is_left_as_the_caller_had_it(Encoder, collector, call, enabled):
    (gc.enable if enabled else gc.disable)()
    call(Encoder)
    assert gc.isenabled() == enabled


class Refused(Exception):
    pass


def refusing(seen):
    """A back-end call that notes whether the collector runs, then raises."""
    def call(*args, **kwargs):
        seen.append(gc.isenabled())
        raise Refused
    return call


class RefusingPblib:
    """PBLib whose encodings note whether the collector runs, then raise."""

    def __init__(self, seen):
        self.seen = seen

    def __getattr__(self, name):
        return getattr(pblib, name)

    def Pb2cnf(self, config):
        encoder = pblib.Pb2cnf(config)
        seen = self.seen

        class Refusing:
            def __getattr__(self, name):
                getattr(encoder, name)
                return refusing(seen)

        return Refusing()


class RefusingConstraint:
    def __init__(self, seen):
        self.encode_new_leq = refusing(seen)


def refuse_card(monkeypatch, Encoder, module, seen):
    for comparator in "<>":
        monkeypatch.setitem(Encoder.card_at_k_method, comparator, refusing(seen))


def refuse_pblib(monkeypatch, Encoder, module, seen):
    monkeypatch.setattr(module, "pblib", RefusingPblib(seen))


def refuse_totalizer(monkeypatch, Encoder, module, seen):
    monkeypatch.setattr(module, "ITotalizer", refusing(seen))


REFUSED = [
    pytest.param(refuse_card, lambda E, m, seen: E.at_most_k([1, -2, 3], 2), id="card"),
    pytest.param(refuse_card, lambda E, m, seen: E.range_k1_k2([1, -2, 3], 2, 1), id="card-range"),
    pytest.param(refuse_pblib, lambda E, m, seen: E.at_most_k([1, -2, 3], 2, [2, 1, 1]), id="pb"),
    pytest.param(refuse_pblib, lambda E, m, seen: E.range_k1_k2([1, -2, 3], 2, 1, [2, 1, 1]), id="pb-range"),
    pytest.param(refuse_pblib, lambda E, m, seen: E.init_inc_at_most_k([1, -2, 3], 2), id="inc"),
    pytest.param(None, lambda E, m, seen: E.extend_inc_at_most_k(
        m.PBIncrementalContext(RefusingConstraint(seen), pblib.AuxVarManager(4), pblib.PBConfig(), 2), 1),
        id="inc-extend"),
    pytest.param(refuse_totalizer, lambda E, m, seen: E.init_inc_at_most_k([1, -2, 3], 2, encoding="totalizer"),
                 id="totalizer"),
]


@pytest.mark.parametrize("refuse, call", REFUSED)
def test_the_back_end_runs_without_the_collector_and_may_raise(Encoder, encoder_module, monkeypatch, collector,
                                                               refuse, call):
    seen = []
    if refuse:
        refuse(monkeypatch, Encoder, encoder_module, seen)
    gc.enable()
    with pytest.raises(Refused):
        call(Encoder, encoder_module, seen)
    assert seen == [False]
    assert gc.isenabled()
