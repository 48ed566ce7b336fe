import inspect

import pytest

from quelmor.formulas import CNF
from quelmor.solvers.sat import Glucose41, preprocessors
from quelmor.solvers.sat.preprocessors import PreProcessor, _propagate_clause, propagate

from .conftest import EXACTLY_ONE


def cnf(clauses, comment=None):
    formula = CNF()
    if comment:
        formula.add_comment(comment)
    formula.add_clauses(clauses)
    return formula


class StandIn:
    """A back end answering propagate with a fixed result, recording its calls."""

    result = (True, [])
    made = []

    def __init__(self, *args, **kwargs):
        assert not args and not kwargs
        self.calls = []
        StandIn.made.append(self)

    def add_clauses(self, *args, **kwargs):
        self.calls.append(("add_clauses", args, kwargs))

    def propagate(self, *args, **kwargs):
        self.calls.append(("propagate", args, kwargs))
        return self.result


@pytest.fixture
def stand_in(monkeypatch):
    StandIn.made = []
    monkeypatch.setattr(preprocessors, "Glucose41", StandIn)
    return StandIn


def reduce_with(stand_in, clauses, assumptions, result):
    stand_in.result = result
    return propagate(cnf(clauses), assumptions)


# (clauses, assumptions, what the stand-in reports, expected result); the real
# back end reports the same literals for these formulas.
EDGE_CASES = [
    ([], [1, 2], (True, []), True),
    ([[1, 2], [-1, 3], [4]], None, (True, [4]), [[1, 2], [-1, 3]]),
    ([[1, 2], [-1, 3], [4]], [1], (True, [3, 4]), [[1, 2]]),
    ([[1, 2, 3], [1, 1, 2, 3], [-2, 5], [-2]], [], (True, [-2]), [[1, 3], [1, 1, 3]]),
    ([[1, 2], [-1]], [1], (False, []), False),
    ([[1], [-1, 2], [-2, 1]], [], (True, [1, 2]), True),
    (EXACTLY_ONE, [1], (True, [-2, -3]), [[1]]),
]


@pytest.mark.parametrize("clauses, assumptions, reported, expected", EDGE_CASES + [
    ([[1, 2], [1, 1, 2], [-2, 5]], [], (True, [-2]), [[1], [1, 1]]),
])
def test_edge_cases_with_a_stand_in(stand_in, clauses, assumptions, reported, expected):
    formula = cnf(clauses)
    stand_in.result = reported
    result = propagate(formula, assumptions)
    (backend,) = stand_in.made
    assert backend.calls == [("add_clauses", (formula.clauses,), {}), ("propagate", (assumptions,), {})]
    assert backend.calls[0][1][0] is formula.clauses  # the formula's own list, not a copy
    check(result, expected)
    assert formula.clauses == clauses


@pytest.mark.parametrize("clauses, assumptions, reported, expected", EDGE_CASES)
def test_edge_cases_with_the_real_back_end(clauses, assumptions, reported, expected):
    solver = Glucose41()
    solver.add_clauses(clauses)
    sat, literals = solver.propagate(assumptions)
    assert (sat, set(literals)) == (reported[0], set(reported[1]))
    check(propagate(cnf(clauses), assumptions), expected)


def check(result, expected):
    if isinstance(expected, bool):
        assert result is expected
    else:
        assert type(result) is CNF and result.clauses == expected
        assert result.max_var() == max(abs(lit) for clause in expected for lit in clause)


@pytest.mark.parametrize("sat", [None, 0, ()])
def test_any_false_answer_is_a_contradiction(stand_in, sat):
    assert reduce_with(stand_in, [[1]], [], (sat, [1])) is False


def test_result_is_a_new_formula(stand_in):
    formula = cnf([[1, 2], [-1, 9]], comment="kept out")
    stand_in.result = (True, [-9])
    result = propagate(formula, [])
    assert result.clauses == [[1, 2], [-1]] and result.header() == []
    assert result.max_var() == 2 and result.var_manager is not formula.var_manager
    assert result.clauses[0] is not formula.clauses[0]


def test_any_object_with_clauses_and_other_containers(stand_in):
    class Formula:
        clauses = [(1, 2), iter([3, -4])]

    stand_in.result = (True, iter([4.0]))  # equal to the int 4 in a set, as `in` sees it
    assert propagate(Formula(), None).clauses == [[1, 2], [3]]


def test_kept_clauses_go_through_the_formulas_add_clause(stand_in, monkeypatch):
    class Formula:
        clauses = [[5, -6], [True, 7], [8, 6]]

    stand_in.result = (True, [6])
    result = propagate(Formula(), [])
    assert result.clauses == [[5], [1, 7]] and type(result.clauses[1][0]) is int
    assert result.max_var() == 7

    added = []

    class Recording(CNF):
        def add_clause(self, clause):
            added.append(clause)
            super().add_clause(clause)

    monkeypatch.setattr(preprocessors, "CNF", Recording)
    result = propagate(Formula(), [])
    assert type(result) is Recording and added == [[5], [True, 7]] and result.clauses == [[5], [1, 7]]


@pytest.mark.parametrize("reported, message", [
    ((True,), "not enough values to unpack (expected 2, got 1)"),
    ((True, [], []), "too many values to unpack (expected 2)"),
    (iter([True, [], 1]), "too many values to unpack (expected 2)"),
])
def test_back_end_result_must_be_a_pair(stand_in, reported, message):
    with pytest.raises(ValueError) as err:
        reduce_with(stand_in, [[1]], [], reported)
    assert str(err.value) == message


def test_clause_losing_every_literal(stand_in):
    with pytest.raises(AssertionError) as err:
        reduce_with(stand_in, [[3], [1, 2]], [], (True, [-1, -2]))
    assert err.value.args == ()


def test_replaced_reduction_is_used(stand_in, monkeypatch):
    seen = []
    monkeypatch.setattr(preprocessors, "_propagate_clause", lambda c, p: seen.append((c, p)) or list(c))
    assert reduce_with(stand_in, [[1, 2]], [], (True, [2])).clauses == [[1, 2]]
    assert seen == [([1, 2], {2})]


@pytest.mark.parametrize("clause, propagated, expected", [
    ([1, 2, 3], {2}, None),
    ([1, -2, 3], {2}, [1, 3]),
    ([1, 1, 2], {-2}, [1, 1]),
    ([-1, 2], [1], [2]),
    ((x for x in [5, -6]), {6}, [5]),
    ([2, -3], {-2}, [-3]),
    ([], {1}, []),
])
def test_propagate_clause(clause, propagated, expected):
    assert _propagate_clause(clause, propagated) == expected


def test_module_interface_has_no_docs_annotations_or_defaults():
    assert preprocessors.CNF is CNF and preprocessors.__doc__ is None
    functions = [propagate, _propagate_clause, PreProcessor.add_call, PreProcessor.propagate,
                 PreProcessor.call_step, PreProcessor.process, PreProcessor.__init__]
    for fn in functions:
        assert fn.__doc__ is None and fn.__annotations__ == {}
        assert all(p.default is p.empty for p in inspect.signature(fn).parameters.values())
    assert str(inspect.signature(PreProcessor.call_step)) == "(step, formula)"
    assert isinstance(PreProcessor.__dict__["call_step"], staticmethod)
    assert PreProcessor.__bases__ == (object,) and PreProcessor.__doc__ is None


def test_pipeline_without_steps_returns_the_formula():
    formula = cnf([[1]])
    pre = PreProcessor(formula)
    assert vars(pre) == {"formula": formula, "steps": []}
    assert pre.process() is formula


def test_pipeline_runs_propagations_in_turn(monkeypatch):
    calls = []

    def fake(formula, assumptions):
        calls.append((formula, assumptions))
        return cnf([[len(calls)]]) if len(calls) < 2 else True

    formula = cnf([[1, 2]])
    pre = PreProcessor(formula)
    assert pre.propagate([1]) is None
    monkeypatch.setattr(preprocessors, "propagate", fake)
    pre.propagate([2])
    pre.propagate([3])
    assert pre.steps[0] == (propagate, [[1]], {}) and pre.steps[1][0] is fake
    # The first step is the real propagation; once a step answers a bool the
    # rest are skipped.
    assert pre.process() is True
    assert [a for _, a in calls] == [[2], [3]] and calls[0][0].clauses == [[1, 2]]


def test_add_call_steps_and_repeated_processing():
    seen = []

    def step(formula, x, k=None):
        seen.append((formula, x, k))
        return [formula, x, k]

    args, kwargs = ("x",), {"k": "y"}
    formula = cnf([[1]])
    pre = PreProcessor(formula)
    pre.add_call(step, args, kwargs)
    pre.add_call(lambda f: None, [], {})
    pre.add_call(lambda f: (f, 0), (), {})
    assert pre.steps[0][1] is args and pre.steps[0][2] is kwargs
    assert pre.process() == (None, 0)  # None and 0 are handed on, not returned early
    assert pre.process() == (None, 0)
    assert seen == [(formula, "x", "y")] * 2 and len(pre.steps) == 3 and pre.formula is formula


def test_bool_results_stop_the_pipeline():
    pre = PreProcessor(cnf([[1]]))
    pre.add_call(lambda f: False, [], {})
    pre.add_call(lambda f: pytest.fail("not reached"), [], {})
    assert pre.process() is False


@pytest.mark.parametrize("step, error, message", [
    ((len,), ValueError, "not enough values to unpack (expected 3, got 1)"),
    ((len, [], {}, 4), ValueError, "too many values to unpack (expected 3)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
    ((len, 5, {}), TypeError, "len() argument after * must be an iterable, not int"),
    ((len, [], 5), TypeError, "len() argument after ** must be a mapping, not int"),
])
def test_call_step_errors(step, error, message):
    with pytest.raises(error) as err:
        PreProcessor.call_step(step, [])
    assert str(err.value) == message


def test_call_step_matches_a_python_call():
    def fn(formula, *args, **kwargs):
        return formula, args, kwargs

    assert PreProcessor.call_step((fn, iter([1, 2]), {"k": 3}), "f") == ("f", (1, 2), {"k": 3})
    with pytest.raises(TypeError):
        PreProcessor.call_step((fn, [], {"formula": 1}), "f")


def test_subclass_call_step_is_used():
    class Logged(PreProcessor):
        log = []

        @staticmethod
        def call_step(step, formula):
            Logged.log.append(step)
            return PreProcessor.call_step(step, formula)

    pre = Logged(cnf(EXACTLY_ONE))
    pre.propagate([1])
    assert pre.process().clauses == [[1]] and len(Logged.log) == 1


def test_end_to_end_with_the_real_back_end():
    clauses = EXACTLY_ONE + [[-4, 1], [5, 6, 2]]
    formula = cnf(clauses)
    pre = PreProcessor(formula)
    pre.propagate([4])
    # 4 gives 1, which gives -2 and -3: only [5, 6] is left.
    assert pre.process().clauses == [[5, 6]]
    pre.propagate([-5, -6])
    assert pre.process() is False
    pre.steps[1] = (propagate, [[-5]], {})
    assert pre.process() is True
    assert formula.clauses == clauses


def test_kept_clauses_are_stored_as_add_clause_stores_them():
    import gc
    import weakref

    result = propagate(cnf([[1, 2], [-1, 3], [4]]), [])
    assert result.clauses == [[1, 2], [-1, 3]] and not any(map(gc.is_tracked, result.clauses))
    result.clauses[0].append(result)  # a cycle through a clause is still freed
    ref = weakref.ref(result)
    del result
    gc.collect()
    assert ref() is None
