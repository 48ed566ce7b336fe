"""The one-shot encodings: documented results, routing, back-end calls and errors."""

import doctest
import inspect

import pytest
from pypblib import pblib
from pysat.card import CardEnc, EncType

from .models import EMPTY_MAX

OPS = ["at_most_one", "at_least_one", "exactly_one", "at_most_k", "at_least_k", "exactly_k", "range_k1_k2"]


def canonical(clauses):
    return sorted(sorted(c) for c in clauses)


def test_docstring_examples_hold_with_the_pinned_back_ends(Encoder):
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner()
    tried = 0
    for name in OPS + ["pb_encodings", "card_encodings", "get_incremental_pb_encodings"]:
        for test in finder.find(getattr(Encoder, name), name, globs={"Encoder": Encoder}):
            result = runner.run(test)
            assert result.failed == 0, name
            tried += result.attempted
    assert tried == 17


@pytest.mark.parametrize("call, top, clauses", [
    (lambda E: E.at_most_one(literals=[1, 2, 3]), 5, [[4, -1], [-2, 5], [-4, 5], [-2, -4], [-3, -5]]),
    (lambda E: E.at_least_one([1, 2, 3]), 3, [[1, 2, 3]]),
    (lambda E: E.at_most_k([1, 2, 3], 2), 3, [[-1, -2, -3]]),
    (lambda E: E.exactly_k([1, 2, 3], 2), 5, [[4, 1], [2, 5], [-4, 5], [2, -4], [3, -5], [-1, -2, -3]]),
    (lambda E: E.range_k1_k2([1, 2, 3], 2, 1), 3, [[1, 2, 3], [-1, -2, -3]]),
    (lambda E: E.at_most_one(literals=[1, 2, 3], weights=[1, 2, 1]), 3, [[-2], [-3, -1]]),
])
def test_documented_results(Encoder, call, top, clauses):
    # The pinned cardinality module emits the sequential counter's clauses in
    # another order than the one documented; the clauses are the same.
    got = call(Encoder)
    assert type(got) is tuple and len(got) == 2
    assert got[0] == top and canonical(got[1]) == canonical(clauses)


@pytest.mark.parametrize("name, comparator, method", [
    ("at_most_k", "<", CardEnc.atmost), ("at_least_k", ">", CardEnc.atleast), ("exactly_k", "=", CardEnc.equals)])
def test_unweighted_hands_on_the_back_end_result(Encoder, monkeypatch, name, comparator, method):
    class Result:
        nv = 42
        clauses = [[1, 2]]

    seen = []

    def fake(*args, **kwargs):
        seen.append((args, kwargs))
        return Result

    monkeypatch.setitem(Encoder.card_at_k_method, comparator, fake)
    literals = [1, -2, 3]
    top, clauses = getattr(Encoder, name)(literals, 2, encoding="totalizer")
    assert top == 42 and clauses is Result.clauses
    ((args, kwargs),) = seen
    assert args == () and kwargs == {"lits": literals, "bound": 2, "top_id": 3, "encoding": EncType.totalizer}
    assert kwargs["lits"] is literals
    monkeypatch.undo()
    direct = method(lits=literals, bound=2, top_id=3, encoding=EncType.seqcounter)
    assert getattr(Encoder, name)(literals, 2) == (direct.nv, direct.clauses)


@pytest.mark.parametrize("weights", [None, [], [1, 1, 1], [1], [1.0, True, 1]])
def test_all_one_weights_take_the_unweighted_path(Encoder, weights):
    assert Encoder.at_most_k([1, 2, 3], 1, weights=weights) == Encoder.at_most_k([1, 2, 3], 1)
    assert Encoder.range_k1_k2([1, 2, 3], 2, 1, weights) == Encoder.range_k1_k2([1, 2, 3], 2, 1)


@pytest.mark.parametrize("max_var, first_aux", [(None, 4), (0, 4), (10, 11)])
def test_max_var_default_and_given(Encoder, max_var, first_aux):
    for top, clauses in (Encoder.at_most_one([1, -2, 3], max_var=max_var),
                         Encoder.at_most_k([1, -2, 3], 2, weights=[2, 1, 1], max_var=max_var)):
        aux = {abs(x) for c in clauses for x in c} - {1, 2, 3}
        assert min(aux) == first_aux and max(aux) == top


def test_top_never_below_max_var_when_the_back_end_adds_nothing(Encoder):
    # The cardinality module reports 0 as its top when it needs no clause.
    assert Encoder.at_most_k([1, 2, 3], 3, max_var=10) == (10, [])
    assert Encoder.at_least_k([1, -2, 3], 0) == (3, [])
    top, clauses = Encoder.range_k1_k2([1, 2, 3, 4], 2, 0, max_var=10)
    aux = {abs(x) for c in clauses for x in c} - {1, 2, 3, 4}
    assert min(aux) == 11 and max(aux) == top


def test_weighted_without_auxiliaries_keeps_max_var(Encoder):
    assert Encoder.at_most_one([1, 2, 3], weights=[1, 2, 1], max_var=7) == (7, [[-2], [-3, -1]])


class FakePblib:
    """Stands for PBLib and logs what the front end hands it."""

    LEQ, GEQ, BOTH = pblib.LEQ, pblib.GEQ, pblib.BOTH

    def __init__(self):
        self.log = []
        fake = self

        class Config:
            def set_max_clause_per_constraint(self, n):
                fake.log.append(("set_max_clause_per_constraint", n))

            def set_PB_Encoder(self, e):
                fake.log.append(("set_PB_Encoder", e))

        class Aux:
            def get_biggest_returned_auxvar(self):
                return 99

        class Db:
            def get_clauses(self):
                return [[7]]

        class Pb2cnf:
            def __init__(self, config):
                fake.log.append(("Pb2cnf", type(config)))

            def encode(self, *args):
                fake.log.append(("encode",) + tuple(type(a).__name__ for a in args))

            def encode_both(self, *args):
                fake.log.append(("encode_both",) + args)
                args[4].append([5])
                return 77

        self.PBConfig = lambda: self.log.append(("PBConfig",)) or Config()
        self.AuxVarManager = lambda first: self.log.append(("AuxVarManager", first)) or Aux()
        self.VectorClauseDatabase = lambda config: self.log.append(("VectorClauseDatabase", type(config))) or Db()
        self.Pb2cnf = Pb2cnf
        self.Config = Config

    def WeightedLit(self, lit, weight):
        self.log.append(("WeightedLit", lit, weight))
        return (lit, weight)

    def PBConstraint(self, wlits, comparator, bound):
        self.log.append(("PBConstraint", wlits, comparator, bound))
        return "constraint"


@pytest.mark.parametrize("encoding, limited", [("bdd", True), ("best", False)])
def test_weighted_back_end_calls(Encoder, encoder_module, monkeypatch, encoding, limited):
    fake = FakePblib()
    monkeypatch.setattr(encoder_module, "pblib", fake)
    result = Encoder.at_least_k([1, -2, 3], 4, [2, 1, 3], 7, encoding)
    assert result == (99, [[7]])
    limit = [("set_max_clause_per_constraint", 2147483647)] if limited else []
    assert fake.log == [
        ("WeightedLit", 1, 2), ("WeightedLit", -2, 1), ("WeightedLit", 3, 3),
        ("PBConstraint", [(1, 2), (-2, 1), (3, 3)], pblib.GEQ, 4),
        ("AuxVarManager", 8), ("PBConfig",), *limit, ("set_PB_Encoder", Encoder.pbenc[encoding]),
        ("VectorClauseDatabase", fake.Config), ("Pb2cnf", fake.Config), ("encode", "str", "Db", "Aux")]


def test_weighted_range_back_end_calls(Encoder, encoder_module, monkeypatch):
    fake = FakePblib()
    monkeypatch.setattr(encoder_module, "pblib", fake)
    weights, literals = [2, 1], [4, -5]
    top, clauses = Encoder.range_k1_k2(literals, 3, 1, weights, encoding="adder")
    assert (top, clauses) == (77, [[5]])
    assert fake.log == [("PBConfig",), ("set_max_clause_per_constraint", 2147483647),
                        ("set_PB_Encoder", pblib.PB_ADDER), ("Pb2cnf", fake.Config),
                        ("encode_both", weights, literals, 3, 1, clauses, 6)]


def test_range_unweighted_orders_halves_and_covers_both_tops(Encoder):
    top, clauses = Encoder.range_k1_k2([1, 2, 3, 4], 2, 1, encoding="seqcounter")
    lower = CardEnc.atleast(lits=[1, 2, 3, 4], bound=1, top_id=4, encoding=EncType.seqcounter)
    upper = CardEnc.atmost(lits=[1, 2, 3, 4], bound=2, top_id=lower.nv, encoding=EncType.seqcounter)
    assert clauses == lower.clauses + upper.clauses
    assert top == max(lower.nv, upper.nv) == upper.nv


def test_steps_are_reached_through_the_class(Encoder, monkeypatch):
    calls = []
    real_at_K, real_check = Encoder._at_K, Encoder._check_literals

    def at_K(*args):
        calls.append(("_at_K",) + args)
        return real_at_K(*args)

    def check_literals(literals):
        calls.append(("_check_literals", literals))
        return real_check(literals)

    monkeypatch.setattr(Encoder, "_at_K", staticmethod(at_K))
    monkeypatch.setattr(Encoder, "_check_literals", staticmethod(check_literals))
    Encoder.at_most_one([1, 2])
    Encoder.range_k1_k2([1, 2], 1, 0, [2, 1])
    assert calls == [("_at_K", "<", [1, 2], None, 1, None, "best"), ("_check_literals", [1, 2]),
                     ("_check_literals", [1, 2])]
    monkeypatch.setattr(Encoder, "get_max_var", staticmethod(lambda literals: 20))
    assert Encoder.at_most_one([1, 2, 3])[0] == 22


def test_signatures(Encoder):
    opt = "weights: Optional[List[int]] = None, max_var: Optional[int] = None, encoding: str = 'best'"
    ret = " -> Tuple[int, List[List[int]]]"
    assert str(inspect.signature(Encoder.at_most_one)) == f"(literals: List[int], {opt}){ret}"
    assert str(inspect.signature(Encoder.exactly_k)) == f"(literals: List[int], bound: int, {opt}){ret}"
    assert str(inspect.signature(Encoder.range_k1_k2)) == \
        f"(literals: List[int], leqbound: int, geqbound: int, {opt}){ret}"
    assert str(inspect.signature(Encoder._at_K)) == "(comparator, literals, weights, bound, max_var, encoding)"
    assert all(getattr(Encoder, op).__doc__ for op in OPS)
    assert Encoder.at_most_k(literals=[1, 2], bound=1, weights=None, max_var=None, encoding="ladder")[0] == 2


LIT = "Literals must be an integers list."
WEIGHT = "Weights must be an integers list."
CARD_NAME = 'Not such "{}" encoding available for at most one.'
PB_NAME = 'Not such "{}" pseudo-boolean encoding available for at most one.'


@pytest.mark.parametrize("op, args, kwargs, error, message", [
    ("at_most_k", ([], 2), {}, ValueError, EMPTY_MAX),
    ("at_most_k", ([], 2), {"weights": [2], "max_var": 5}, ValueError, "No literals are provided"),
    ("at_most_k", ([], 2), {"max_var": 5}, ValueError, "No literals are provided"),
    ("at_most_k", ([1, "a"], 2), {}, TypeError, "bad operand type for abs(): 'str'"),
    ("at_most_k", ([1, "a"], 2), {"max_var": 5}, ValueError, LIT),
    ("at_most_k", ([1, 0, 2], 1), {}, ValueError, LIT),
    ("at_least_one", ([1, 0, 2],), {}, ValueError, LIT),
    ("exactly_one", ([1, True],), {}, ValueError, LIT),
    ("range_k1_k2", ([0, 1], 1, 0), {}, ValueError, LIT),
    ("at_most_k", ([1, 0], 1), {"encoding": "nope"}, ValueError, CARD_NAME.format("nope")),
    ("at_most_k", ([1, 2, 3], 1), {"weights": [1, 1, 1], "encoding": "bdd"}, ValueError, CARD_NAME.format("bdd")),
    ("at_most_k", ([1, 2], 2), {"encoding": "pairwise"}, ValueError, "pairwise encoding not supported for AMK."),
    ("at_most_one", ([1, 2],), {"weights": [1, 1], "encoding": "sortnetwork"}, ValueError,
     CARD_NAME.format("sortnetwork")),
    ("exactly_k", ([1, 2, 3, 4], 3), {"encoding": "ladder"}, ValueError,
     "ladder encoding not supported for EQUAL if bound greater than 1."),
    ("range_k1_k2", ([1, 2, 3], 2, 1), {"encoding": "ladder"}, ValueError,
     "ladder encoding not supported for RANGE if leq bound greater than 1."),
    ("at_most_k", ([1, 2], 1), {"weights": [2, 1], "encoding": "totalizer"}, ValueError,
     PB_NAME.format("totalizer")),
    ("at_most_k", ([1, 0], 1), {"weights": [2, 1], "encoding": "nope"}, ValueError, PB_NAME.format("nope")),
    ("at_most_k", ([1, 0], 1), {"weights": [2, 1]}, ValueError, LIT),
    ("at_most_k", ([1, 2], 3), {"weights": [1.5, 2]}, TypeError, WEIGHT),
    ("at_most_k", ([1, 2], 3), {"weights": [2]}, ValueError, "Same nunber of weights and literals must be provided."),
    ("range_k1_k2", ([1, 2], 2, 1), {"weights": [2]}, ValueError,
     "Same nunber of weights and literals must be provided."),
    ("range_k1_k2", ([1, 2], 2, 1), {"weights": [2.5, 1]}, TypeError, WEIGHT),
    ("range_k1_k2", ([0, 2], 2, 1), {"weights": [2, 1]}, ValueError, LIT),
    ("range_k1_k2", ([1, 2], 2, 1), {"weights": [2, 1], "encoding": "ladder"}, ValueError, PB_NAME.format("ladder")),
])
def test_errors(Encoder, op, args, kwargs, error, message):
    with pytest.raises(error) as exc:
        getattr(Encoder, op)(*args, **kwargs)
    assert type(exc.value) is error and exc.value.args == (message,)


@pytest.mark.parametrize("op, args, kwargs", [
    ("at_least_k", ([1, 2, 3], 2), {"encoding": "pairwise"}),
    ("at_most_one", ([1, 2, 3],), {"encoding": "pairwise"}),
    ("range_k1_k2", ([1, 2, 3], 1, 0), {"encoding": "ladder"}),
    ("exactly_one", ([1, 2, 3],), {"encoding": "bitwise"}),
])
def test_restricted_encodings_pass_where_allowed(Encoder, op, args, kwargs):
    top, clauses = getattr(Encoder, op)(*args, **kwargs)
    assert top >= 3 and clauses
