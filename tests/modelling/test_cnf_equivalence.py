"""Translations agree with evaluation: brute force over seeded random trees.

For every assignment of a problem's variables (ids 1..n), the CNF of
Problem.to_cnf_dimacs() is satisfiable under that assignment exactly when
Problem.evaluate is true under it.
"""

import itertools
import random

import pytest
from pysat.solvers import Minisat22

from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import And, Bool, If, Iff, Not, Or, Problem, Xor

NAMES = "abcd"
CONNECTIVES = ("And", "Or", "Xor", "Not", "If", "Iff")


def random_tree(rnd, depth, root=None):
    """A random Boolean tree over a, b, c, d and the two constants; `root` fixes the top connective."""
    kind = root or rnd.choice(CONNECTIVES + ("var", "var", "const"))
    if depth == 0 and root is None:
        kind = "const" if rnd.random() < 0.15 else "var"
    if kind == "var":
        return Bool(rnd.choice(NAMES))  # a new object each time: repeats are by name
    if kind == "const":
        return rnd.choice((Bool.TRUE, Bool.FALSE))
    sub = lambda: random_tree(rnd, depth - 1)  # noqa: E731
    if kind == "Not":
        return Not(sub())
    if kind == "If":
        return If(sub(), sub())
    low = 2 if kind in ("Xor", "Iff") else 0
    return getattr(mm, kind)(*[sub() for _ in range(rnd.randint(low, 4))])


def models_agree(problem):
    formula = problem.to_cnf_dimacs()
    names = [n for n in problem.mapping if n not in ("__CONSTANT_TRUE__", "__CONSTANT_FALSE__")]
    assert [formula.var_manager.mapping[n] for n in names] == list(range(1, len(names) + 1))
    constants = {"__CONSTANT_TRUE__": True, "__CONSTANT_FALSE__": False}
    with Minisat22(bootstrap_with=formula.clauses) as solver:
        for values in itertools.product([False, True], repeat=len(names)):
            interpretation = dict(zip(names, values), **constants)
            expected = bool(problem.evaluate(interpretation))
            assumptions = [i + 1 if v else -(i + 1) for i, v in enumerate(values)]
            if solver.solve(assumptions=assumptions) != expected:
                return False
    return True


def problems(seed, count):
    rnd = random.Random(seed)
    for i in range(count):
        problem = Problem()
        for _ in range(rnd.choice((1, 1, 2))):
            problem.add_constr(random_tree(rnd, rnd.randint(1, 4), root=CONNECTIVES[i % len(CONNECTIVES)]))
        yield problem


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_trees(seed):
    for problem in problems(seed, 120):
        assert models_agree(problem), repr(problem)


def test_random_trees_in_implicit_mode(monkeypatch):
    class Implicit(mm.CNFTranslator):
        def __init__(self):
            super().__init__()
            self.implicit_cnf_level = 1

    monkeypatch.setattr(mm, "CNFTranslator", Implicit)  # to_cnf_dimacs looks it up at each call
    for problem in problems(4, 240):
        assert models_agree(problem), repr(problem)


@pytest.mark.parametrize("n", range(2, 7))
def test_equivalence_of_many_operands(n):
    # Both sides read Iff of n operands as a chain of equivalences: true when
    # an even number of operands is false.
    vs = [Bool(NAMES[i % 4]) for i in range(n)]
    for problem in (Problem(Iff(*vs)), Problem(Iff(Not(vs[0]), *vs[1:])), Problem(Xor(*vs))):
        assert models_agree(problem)
    a, b, c = Bool("a"), Bool("b"), Bool("c")
    assert Iff(a, b, c).evaluate({"a": False, "b": False, "c": False}) is False
    assert models_agree(Problem(And(Iff(a, b, c), Not(a), Not(b), Not(c)))) is True
