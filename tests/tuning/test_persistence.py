"""Declarations survive pickling and deep copies."""

import copy
import pickle

import pytest

from quelmor.tuning.basis import Bool, Categorical, Choice, Condition, Dict, Int, Real

from .test_parameter import Percent


def declarations():
    group = Dict({"height": Int(3, 10, default=7), "width": Int(1, 8, default=6)})
    return [
        Int(0, 2**70, default=5),
        Real(0.1, 4.8, default=1.0),
        Bool(default=False),
        Categorical("A", "B", "A", default="B"),
        Int(0, 10),
        group,
        Choice(Int(-7, 8, default=3), Real(0.1, 4.8, default=1.0), default=Int(-7, 8, default=3)),
        Choice(group, Choice(Bool(default=True), default=Bool(default=True)), default=group),
        Percent(default=30),
        Dict({"p": Percent(default=1)}),
    ]


def same(a, b):
    assert type(a) is type(b) and a == b and vars(a).keys() == vars(b).keys()
    if a.default is not None or not a.has_default:
        assert a.get_params() == b.get_params()
    assert a.get_constraints() == b.get_constraints()


@pytest.mark.parametrize("p", declarations(), ids=lambda p: type(p).__name__)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(p, protocol):
    same(p, pickle.loads(pickle.dumps(p, protocol)))


@pytest.mark.parametrize("p", declarations(), ids=lambda p: type(p).__name__)
def test_deepcopy_round_trip(p):
    q = copy.deepcopy(p)
    same(p, q)
    if isinstance(p, Choice):
        assert q.choices[0] is not p.choices[0] and q.categorical is not p.categorical


def test_copies_are_independent():
    p = Int(0, 10)
    q = copy.deepcopy(p)
    q.inject(3)
    assert p.default is None and q.default == 3
    r = pickle.loads(pickle.dumps(q))
    assert r.get_params()["default"] == 3


def test_constraints_trees_pickle():
    tree = Choice(Int(0, 1, default=0), Bool(default=True), default=Bool(default=True)).get_constraints()
    back = pickle.loads(pickle.dumps(tree))
    assert back == tree and all(type(c) is Condition for c in back["___self"])
