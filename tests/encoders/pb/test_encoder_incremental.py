"""Incremental at-most-k encodings: start, tightenings, contexts and errors."""

import doctest
import inspect
import random

import pytest
from pypblib import pblib
from pysat.card import ITotalizer

from .fakes import Recorder
from .models import EMPTY_MAX, check_sound, random_literals

SEVEN = [[-3, 4], [-2, 4], [-3, -2, 5], [-1, 4], [-3, -1, 5], [-2, -1, 5], [-3, -2, -1, 6]]
WRONG = "Wrong bound: '{}'. Supported bounds are within '0' and '{}'."


def test_documented_start_and_extension(Encoder, encoder_module):
    top, clauses, context = Encoder.init_inc_at_most_k([1, 2, 3], 3)
    assert (top, clauses) == (6, SEVEN)
    assert type(context) is encoder_module.PBIncrementalContext
    assert type(context.incr_constraint) is pblib.IncPBConstraint and type(context.aux_var) is pblib.AuxVarManager
    assert type(context.config) is pblib.PBConfig and context.init_bound == 3
    assert Encoder.extend_inc_at_most_k(context, 2) == (6, [[-6]])
    finder, runner = doctest.DocTestFinder(), doctest.DocTestRunner()
    (test,) = finder.find(Encoder.init_inc_at_most_k, "init_inc_at_most_k", globs={"Encoder": Encoder})
    assert runner.run(test).failed == 0 and test.examples


def test_signatures(Encoder, encoder_module):
    assert str(inspect.signature(Encoder.init_inc_at_most_k)) == (
        "(literals, bound=1, weights=None, max_var=None, encoding='best') -> "
        "Tuple[int, List[List[int]], quelmor.encoders.pb.encoder.PBIncrementalContext]")
    assert Encoder.extend_inc_at_most_k.__annotations__ == {
        "context": encoder_module.Union[ITotalizer, encoder_module.PBIncrementalContext], "newbound": int}
    assert str(inspect.signature(Encoder._init_inc_totalizer)) == "(literals, bound, max_var)"
    assert str(inspect.signature(Encoder._extend_inc_totalizer_at_most_k)) == "(context, newbound)"
    assert str(inspect.signature(Encoder._setup_inc_config)) == "(encoding, cl_type)"


# ---------------------------------------------------------------- brute force

def encodings():
    from quelmor.encoders.pb import Encoder

    for name in Encoder.get_incremental_amo_encodings():
        yield pytest.param("amo", name, id=f"amo-{name}")
    for name in Encoder.get_incremental_amk_encodings():
        yield pytest.param("amk", name, id=f"amk-{name}")
    for name in Encoder.get_incremental_pb_encodings():
        yield pytest.param("pb", name, id=f"pb-{name}")


@pytest.mark.parametrize("kind, encoding", list(encodings()))
def test_tightenings_have_exactly_the_models_of_the_last_bound(Encoder, kind, encoding):
    rng = random.Random(f"{kind}/{encoding}")
    totalizer = encoding == "totalizer"
    for _ in range(20):
        literals = random_literals(rng)
        n = len(literals)
        if kind == "pb":
            weights = [rng.randint(1, 4) for _ in literals]
            weights[rng.randrange(n)] = rng.randint(2, 4)
        else:
            weights = rng.choice([None, [1] * n])
        total = sum(weights) if weights else n
        if kind == "amo":
            start = 1
        else:
            start = rng.choice([b for b in range(-1, total + 2) if b != 1 or kind == "pb" or totalizer])
        max_var = rng.choice([None, 0, max(abs(x) for x in literals) + rng.randint(0, 3)])
        top, clauses, context = Encoder.init_inc_at_most_k(literals, start, weights, max_var, encoding)
        assert isinstance(context, ITotalizer) == totalizer
        accumulated = list(clauses)
        check_sound(literals, weights or [1] * n, lambda s: s <= start, max_var, (top, accumulated))
        lowest = 0 if totalizer else -1
        tightenings = sorted(rng.sample(range(lowest, max(start, lowest)), min(3, max(start - lowest, 0))),
                         reverse=True)
        for bound in tightenings:
            new_top, more = Encoder.extend_inc_at_most_k(context, bound)
            assert new_top >= top
            top = new_top
            accumulated += more
            check_sound(literals, weights or [1] * n, lambda s, b=bound: s <= b, max_var, (top, accumulated))


# ---------------------------------------------------------------- totalizer

def test_totalizer_start_appends_its_unit_to_its_own_clauses(Encoder):
    top, clauses, tot = Encoder.init_inc_at_most_k([1, -2, 3], 1, encoding="totalizer")
    assert type(tot) is ITotalizer and tot.ubound == 1
    assert clauses is tot.cnf.clauses and clauses[-1] == [-tot.rhs[1]] and top == tot.cnf.nv
    # Bounds of at least the number of literals need no unit.
    top, clauses, tot = Encoder.init_inc_at_most_k([1, 2, 3], 3, encoding="totalizer")
    fresh = ITotalizer([1, 2, 3], 3, 3)
    assert clauses is tot.cnf.clauses and clauses == fresh.cnf.clauses and top == fresh.cnf.nv


def test_totalizer_negative_start_is_unsatisfiable(Encoder):
    # The totalizer itself adds nothing for a negative bound; the empty clause
    # states that no assignment is left.
    top, clauses, tot = Encoder.init_inc_at_most_k([1, 2, 3], -1, encoding="totalizer")
    assert (top, clauses) == (3, [[]]) and clauses is tot.cnf.clauses
    with pytest.raises(ValueError, match="Wrong bound: '-1'"):
        Encoder.extend_inc_at_most_k(tot, -1)


@pytest.mark.parametrize("newbound, fields", [(2, (2, 1)), (-1, (-1, 1)), (3, (3, 1))])
def test_totalizer_refuses_bounds_outside_its_range(Encoder, newbound, fields):
    top, clauses, tot = Encoder.init_inc_at_most_k([1, 2, 3], 2, encoding="totalizer")
    with pytest.raises(ValueError) as exc:
        Encoder.extend_inc_at_most_k(tot, newbound)
    assert exc.value.args == (WRONG.format(*fields),)


def test_totalizer_extension_is_one_unit_and_leaves_the_context(Encoder):
    top, clauses, tot = Encoder.init_inc_at_most_k([1, 2, 3], 2, encoding="totalizer")
    before = [list(c) for c in tot.cnf.clauses]
    for bound in (1, 0, 1):
        assert Encoder.extend_inc_at_most_k(tot, bound) == (top, [[-tot.rhs[bound]]])
    assert tot.cnf.clauses == before


def test_totalizer_bound_past_its_counter_needs_no_clause(Encoder):
    # Started above the number of literals, the totalizer counts up to 3 only:
    # bounds 3 and 4 pass the range check and hold already.
    top, clauses, tot = Encoder.init_inc_at_most_k([1, 2, 3], 5, encoding="totalizer")
    assert len(tot.rhs) == 3
    assert Encoder.extend_inc_at_most_k(tot, 4) == (top, [])
    assert Encoder.extend_inc_at_most_k(tot, 3) == (top, [])
    assert Encoder.extend_inc_at_most_k(tot, 2) == (top, [[-tot.rhs[2]]])


def test_totalizer_subclass_counts_as_a_context(Encoder):
    class Mine(ITotalizer):
        pass

    tot = Mine([1, 2, 3], 2, 3)
    assert Encoder.extend_inc_at_most_k(tot, 1) == (tot.cnf.nv, [[-tot.rhs[1]]])


# ---------------------------------------------------------------- defaults and routing

@pytest.mark.parametrize("encoding, literals, max_var, first_aux", [
    ("best", [-4, 1, 2], None, 5), ("best", [-4, 1, 2], 0, 5), ("best", [1, 9, 2], 3, 4),
    ("totalizer", [-4, 1, 2], None, 5), ("totalizer", [-4, 1, 2], 0, 5),
    # The totalizer itself numbers above its literals whatever it is given.
    ("totalizer", [1, 9, 2], 3, 10)])
def test_max_var_default_and_given(Encoder, encoding, literals, max_var, first_aux):
    top, clauses, _ = Encoder.init_inc_at_most_k(literals, 2, max_var=max_var, encoding=encoding)
    aux = {abs(x) for c in clauses for x in c} - {abs(x) for x in literals}
    assert min(aux) == first_aux and max(aux) <= top


@pytest.mark.parametrize("weights", [[1, 1], [1.0, 1.0, 1.0], [True], []])
def test_all_one_weights_are_unweighted_whatever_their_number(Encoder, weights):
    expect = Encoder.init_inc_at_most_k([1, 2, 3], 2)[:2]
    assert Encoder.init_inc_at_most_k([1, 2, 3], 2, weights)[:2] == expect
    assert Encoder.init_inc_at_most_k([1, 2, 3], 2, weights, encoding="totalizer")[:2] == \
        Encoder.init_inc_at_most_k([1, 2, 3], 2, encoding="totalizer")[:2]


@pytest.mark.parametrize("bound, weights, encoding, setter, constant, limited", [
    (1, None, "best", "set_AMO_Encoder", pblib.AMO_BEST, False),
    (1, [1, 1], "nested", "set_AMO_Encoder", pblib.AMO_NESTED, True),
    (2, None, "card", "set_AMK_Encoder", pblib.AMK_CARD, True),
    (1, [2, 1], "adder", "set_PB_Encoder", pblib.PB_ADDER, True),
])
def test_pblib_calls(Encoder, encoder_module, monkeypatch, bound, weights, encoding, setter, constant, limited):
    fake = Recorder()
    monkeypatch.setattr(encoder_module, "pblib", fake)
    top, clauses, context = Encoder.init_inc_at_most_k([4, -5], bound, weights, 7, encoding)
    ones = weights or [1, 1]
    limit = [("PBConfig().set_max_clause_per_constraint", (2147483647,))] if limited else []
    assert fake.log == [
        ("PBConfig", ()), *limit, (f"PBConfig().{setter}", (constant,)),
        ("WeightedLit", (4, ones[0])), ("WeightedLit", (-5, ones[1])),
        ("IncPBConstraint", (["WeightedLit()", "WeightedLit()"], "LEQ", bound)),
        ("AuxVarManager", (8,)), ("Pb2cnf", ("PBConfig()",)), ("VectorClauseDatabase", ("PBConfig()",)),
        ("Pb2cnf().encode_inc_initial", ("IncPBConstraint()", "VectorClauseDatabase()", "AuxVarManager()")),
        ("AuxVarManager().get_biggest_returned_auxvar", ()), ("VectorClauseDatabase().get_clauses", ())]
    assert (repr(context.incr_constraint), repr(context.aux_var), repr(context.config), context.init_bound) == (
        "pblib.IncPBConstraint()", "pblib.AuxVarManager()", "pblib.PBConfig()", bound)
    del fake._log[:]
    Encoder.extend_inc_at_most_k(context, -3)
    assert fake.log == [
        ("VectorClauseDatabase", ("PBConfig()",)),
        ("IncPBConstraint().encode_new_leq", (-3, "VectorClauseDatabase()", "AuxVarManager()")),
        ("AuxVarManager().get_biggest_returned_auxvar", ()), ("VectorClauseDatabase().get_clauses", ())]


@pytest.mark.parametrize("encoding, cl_type, calls", [
    ("best", "PB", [("PBConfig().set_PB_Encoder", (pblib.PB_BEST,))]),
    ("seqcounter", "PB", [("PBConfig().set_max_clause_per_constraint", (2147483647,)),
                          ("PBConfig().set_PB_Encoder", (pblib.PB_SWC,))]),
    ("bimander", "AMO", [("PBConfig().set_max_clause_per_constraint", (2147483647,)),
                         ("PBConfig().set_AMO_Encoder", (pblib.AMO_BIMANDER,))]),
    ("bdd", "AMK", [("PBConfig().set_max_clause_per_constraint", (2147483647,)),
                    ("PBConfig().set_AMK_Encoder", (pblib.AMK_BDD,))]),
    ("best", "other", []),
])
def test_setup_inc_config(Encoder, encoder_module, monkeypatch, encoding, cl_type, calls):
    fake = Recorder()
    monkeypatch.setattr(encoder_module, "pblib", fake)
    assert repr(Encoder._setup_inc_config(encoding, cl_type)) == "pblib.PBConfig()"
    assert fake.log == [("PBConfig", ())] + calls


def test_steps_are_reached_through_the_class(Encoder, monkeypatch):
    calls = []

    def spy(name):
        real = getattr(Encoder, name)

        def step(*args):
            calls.append(name)
            return real(*args)

        monkeypatch.setattr(Encoder, name, staticmethod(step))

    for name in ("get_max_var", "_check_literals", "_check_weights", "_check_inc_amo_encoding",
                 "_check_inc_amk_encoding", "_check_inc_pb_encoding", "_setup_inc_config", "_init_inc_totalizer",
                 "_extend_inc_totalizer_at_most_k"):
        spy(name)
    Encoder.init_inc_at_most_k([1, 2], 1)
    Encoder.init_inc_at_most_k([1, 2], 2, max_var=2)
    Encoder.init_inc_at_most_k([1, 2], 2, [2, 1], encoding="adder")
    _, _, tot = Encoder.init_inc_at_most_k([1, 2, 3], 2, encoding="totalizer")
    Encoder.extend_inc_at_most_k(tot, 1)
    assert calls == [
        "get_max_var", "_check_literals", "_check_inc_amo_encoding", "_setup_inc_config",
        "_check_literals", "_check_inc_amk_encoding", "_setup_inc_config",
        "get_max_var", "_check_literals", "_check_weights", "_check_inc_pb_encoding", "_setup_inc_config",
        "get_max_var", "_check_literals", "_init_inc_totalizer", "_extend_inc_totalizer_at_most_k"]


# ---------------------------------------------------------------- errors

LIT = "Literals must be an integers list."


@pytest.mark.parametrize("args, kwargs, error, message", [
    (([], 2), {}, ValueError, EMPTY_MAX),
    (([1, "a"], 2), {}, TypeError, "bad operand type for abs(): 'str'"),
    (([], 2), {"max_var": 4}, ValueError, "No literals are provided"),
    ((None, 2), {"max_var": 4}, ValueError, "No literals are provided"),
    (([1, 2.0], 2), {"max_var": 4}, ValueError, LIT),
    (([1, 0], 2), {}, ValueError, LIT),
    (([1, 2], 2), {"weights": [2, 1], "encoding": "totalizer"}, ValueError,
     "Incremental Totalizer not supported for pseudo boolean encodings."),
    (([1, 2], 1), {"encoding": "card"}, ValueError, 'Not such "card" AMO incremental encoding available.'),
    (([1, 2], 2), {"encoding": "nested"}, ValueError, 'Not such "nested" AMK incremental encoding available.'),
    (([1, 2], 2), {"weights": [1, 1], "encoding": "adder"}, ValueError,
     'Not such "adder" AMK incremental encoding available.'),
    (([1, 2], 2), {"weights": [2], "encoding": "nope"}, ValueError,
     "Same nunber of weights and literals must be provided."),
    (([1, 2], 2), {"weights": [2, 1], "encoding": "bdd"}, ValueError,
     'Not such "bdd" pseudo-boolean incremental encoding available.'),
    (([1, 2], 2), {"weights": [2, "1"]}, TypeError, "Weights must be an integers list."),
])
def test_start_errors(Encoder, args, kwargs, error, message):
    with pytest.raises(error) as exc:
        Encoder.init_inc_at_most_k(*args, **kwargs)
    assert type(exc.value) is error and exc.value.args == (message,)


def test_unhashable_encoding_fails_the_name_check(Encoder):
    with pytest.raises(TypeError, match="unhashable"):
        Encoder.init_inc_at_most_k([1, 2], 2, encoding=["best"])


def test_card_name_accepted_for_bound_two(Encoder):
    top, clauses, _ = Encoder.init_inc_at_most_k([1, 2, 3], 2, encoding="card")
    assert top > 3 and clauses


class Shown:
    def __format__(self, spec):
        assert spec == ""
        return "<shown>"


@pytest.mark.parametrize("context, text", [(None, "None"), (Shown(), "<shown>"), ([1], "[1]")])
def test_extension_of_something_else(Encoder, context, text):
    with pytest.raises(TypeError) as exc:
        Encoder.extend_inc_at_most_k(context, 1)
    assert exc.value.args == (text + " is not an incremental context.",)
