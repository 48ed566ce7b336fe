"""Symbolic CNF and the resolution of clauses of expression literals."""

import pytest

from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import Bool, Int, Not, SymbolicCNF, resolve

a, b, c = Bool("a"), Bool("b"), Bool("c")


def names(clause):
    return [str(x) for x in clause]


def test_class_body():
    assert [n for n in vars(SymbolicCNF) if not n.startswith("__") or n in ("__init__", "__getitem__")] == [
        "__init__", "add_clause", "_evaluate_clause", "evaluate", "check_clause", "__getitem__"]
    assert isinstance(vars(SymbolicCNF)["check_clause"], staticmethod)
    assert SymbolicCNF.__doc__ == ("\n    A class for symbolic CNF representation. Used for the \u201cresolve\u201d method.\n"
                                   "    This class is an auxiliary way to reduce boilerplate.\n    ")


@pytest.mark.parametrize("c1, c2, expected", [
    ([a, b], [Not(a), c], ["b", "c"]),
    ([Not(a), b], [a], ["b"]),
    ([a], [Not(a)], []),
    ([a, b], [Not(a), Not(b)], None),
    ([a, b], [c], ["a", "b", "c"]),
    ([a, b], [b, Not(a), c], ["b", "c"]),
    ([b, b], [c], ["b", "b", "c"]),  # repeats within the first clause stay
    # A repeated clashing literal is one clash on one variable.
    ([a, a], [Not(a)], []),
    ([a, b, a], [Not(a), c], ["b", "c"]),
    ([a, b], [Not(a), Not(a)], ["b"]),
    ([Not(b), a, Not(b)], [Not(a), b, c], None),
])
def test_resolution(c1, c2, expected):
    before = (list(c1), list(c2))
    r = resolve(c1, c2)
    assert (None if r is None else names(r)) == expected
    assert (c1, c2) == before
    if r is not None:
        assert all(any(x is y for y in c1 + c2) for x in r)  # the inputs' own literals


def test_resolution_of_structurally_equal_literals():
    # Literals compare by structure, never by identity.
    assert names(resolve([Bool("a")], [Not(Bool("a")), Bool("b")])) == ["b"]
    assert names(resolve([Not(Bool("a")), Bool("b")], [Bool("a"), Bool("b")])) == ["b"]


@pytest.mark.parametrize("c1, c2, message", [
    ([a, Not(a)], [b], "Tautologies are not allowed as clauses"),
    ([b], [a, c, Not(a)], "Tautologies are not allowed as clauses"),
    ((a,), [b], r"Not a clause \(not a list\)"),
    ([a & b], [b], "Not in clausal form"),
    ([Not(Not(a))], [b], "Not in clausal form"),
    ([Int("i")], [b], "Not in clausal form"),
])
def test_resolution_errors(c1, c2, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        resolve(c1, c2)


def test_helpers():
    assert mm._find_negation(a, [b, Not(a), Not(a)]) == 1 and mm._find_negation(Not(a), [b, a]) == 1
    assert mm._find_negation(a, [a, b]) is None
    assert mm._is_tautology([a, b, Not(a)]) and not mm._is_tautology([a, b, a])
    assert mm._has_equals(Not(a), [b, Not(Bool("a"))]) and not mm._has_equals(a, [Not(a)])
    assert mm._check_tautology([a]) is None
    with pytest.raises(ValueError, match="^Tautologies are not allowed as clauses$"):
        mm._check_tautology([Not(a), a])
    with pytest.raises(AttributeError):
        SymbolicCNF.check_clause([a, 3])


def test_symbolic_cnf():
    s = SymbolicCNF()
    assert vars(s) == {"clauses": []} and s.evaluate({}) is True
    first, second = [a, b], [Not(a)]
    s.add_clause(first)
    s.add_clause(second)
    assert s.clauses == [first, second] and s[0] is first and s[-1] is second and s[0:1] == [first]
    assert list(s) == [first, second]
    assert s.evaluate({"a": True, "b": False}) is False and s.evaluate({"a": False, "b": True}) is True
    with pytest.raises(IndexError):
        s[2]
    with pytest.raises(TypeError):
        len(s)
    s.add_clause([a, Not(a)])  # tautologies are accepted here
    with pytest.raises(ValueError, match=r"^Not a clause \(not a list\)$"):
        s.add_clause((a,))
    assert len(s.clauses) == 3
    empty = SymbolicCNF()
    empty.add_clause([])
    assert empty.evaluate({}) is False and SymbolicCNF._evaluate_clause([], {}) is False
    with pytest.raises(KeyError):
        s.evaluate({"b": True})  # reached only where a is needed


def test_overridden_steps_are_called():
    seen = []

    class Mine(SymbolicCNF):
        @staticmethod
        def check_clause(clause):
            seen.append(clause)

        def _evaluate_clause(self, clause, interpretation):
            seen.append("eval")
            return True

    m = Mine()
    m.add_clause(["anything"])
    assert m.evaluate({}) is True and seen == [["anything"], "eval"]
