"""Reified pseudo-Boolean comparisons: the Tseitin steps of the five comparison classes."""

import random
import subprocess
import sys
import textwrap

import pytest

from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import (
    And, Bool, CNFTranslator, Equality, IntConstant, LessThan, Not, Or, PBNormalization as PB, Problem,
)

from .test_cnf_equivalence import models_agree
from .test_translator import translator


@pytest.fixture
def xy():
    return Bool("x"), Bool("y")


@pytest.fixture
def calls(monkeypatch):
    """The keyword arguments of every Encoder.at_most_k call (the real encoder answers)."""
    seen = []
    real = mm.Encoder

    class Recording:
        @staticmethod
        def at_most_k(**kwargs):
            seen.append({k: list(v) if isinstance(v, list) else v for k, v in kwargs.items()})
            return real.at_most_k(**kwargs)

    monkeypatch.setattr(mm, "Encoder", Recording)
    return seen


def test_class_bodies():
    assert list(vars(LessThan))[2:6] == ["symbol", "_tseytin_without_norm", "tseytin", "evaluate"]
    assert list(vars(Equality))[2:5] == ["symbol", "evaluate", "tseytin"]
    assert list(vars(mm.GreaterOrEqual))[2:5] == ["symbol", "tseytin", "evaluate"]
    import inspect
    assert str(inspect.signature(LessThan._tseytin_without_norm)) == "(self, cnf_env, bidirectional=True, use_var=None)"


@pytest.mark.parametrize("make, clauses", [
    (lambda x, y: x < 0, [[-3]]),
    (lambda x, y: x + y < 3, [[3]]),
    (lambda x, y: 0 * x + 0 * y < 5, [[3]]),
    (lambda x, y: 0 * x + 0 * y < 0, [[-3]]),
    (lambda x, y: x + y > 5, [[-3]]),
])
def test_bound_decides_alone(xy, calls, make, clauses):
    t = translator(*xy)
    assert t.tseytin_encode(make(*xy)) == 3
    assert t.formula.clauses == clauses and t.max_var() == 3 and calls == []


def test_both_directions(xy, calls):
    x, y = xy
    t = translator(x, y)
    assert t.tseytin_encode(x + y < 2) == 3
    assert calls == [
        {"literals": [1, 2], "bound": 1, "weights": [1, 1], "max_var": 3},  # r -> at most one of x, y
        {"literals": [-1, -2], "bound": 0, "weights": [1, 1], "max_var": 3},  # ~r -> x + y >= 2
    ]
    assert t.formula.clauses == [[-3, -1, -2], [3, 1], [3, 2]]


def test_one_direction_and_given_literal(xy, calls):
    x, y = xy
    t = translator(x, y)
    norm = PB.normalize(x + y < 2)
    assert norm._tseytin_without_norm(t, bidirectional=False) == 3
    assert t.formula.clauses == [[-3, -1, -2]] and len(calls) == 1
    assert PB.normalize(x < 0)._tseytin_without_norm(t, False, -5) == -5
    assert t.formula.clauses[-1] == [5] and t.max_var() == 5  # the clause raised the count, no new variable
    assert norm._tseytin_without_norm(t, use_var=7) == 7
    assert t.formula.clauses[-3:] == [[-7, -1, -2], [7, 1], [7, 2]]


def test_weights_reach_the_encoder_divided(xy, calls):
    x, y = xy
    t = translator(x, y)
    t.tseytin_encode(2 * x + 4 * y < 6)
    assert calls[0] == {"literals": [1, 2], "bound": 2, "weights": [1, 2], "max_var": 3}
    assert calls[1] == {"literals": [-1, -2], "bound": 0, "weights": [1, 1], "max_var": 3}  # capped at 1


def test_encoder_auxiliaries_are_reserved(xy):
    x, y = xy
    z = Bool("z")
    t = translator(x, y, z)
    r = t.tseytin_encode(2 * x + 3 * y + 4 * z <= 5)
    top = t.max_var()
    assert r == 4 and top >= max(abs(l) for c in t.formula.clauses for l in c)
    assert t.new_var() == top + 1


def test_equality(xy):
    x, y = xy
    t = translator(x, y)
    assert t.tseytin_encode(x + y == 1) == 5
    assert t.formula.clauses == [
        [-3, -1, -2], [3, 1], [3, 2],  # lo = 3: x + y <= 1
        [-4, 1, 2], [4, -1], [4, -2],  # hi = 4: x + y >= 1
        [-5, 3], [-5, 4], [5, -3, -4]]


def test_comparison_as_constraint(xy):
    x, y = xy
    f = Problem(x + y >= 1).to_cnf_dimacs()
    assert f.clauses == [[-3, 1, 2], [3, -1], [3, -2], [3]]
    assert f.var_manager.mapping == {"x": 1, "y": 2}


@pytest.mark.parametrize("constraint, satisfiable", [
    (IntConstant(1) < 2, True), (IntConstant(3) <= 2, False), (IntConstant(2) + 1 >= 3, True),
    (Equality(IntConstant(2), 2), True), (IntConstant(2) * 3 > IntConstant(7) - 1, False),
])
def test_comparison_without_variables(constraint, satisfiable):
    # Known without a variable: the literal is fixed to its value.
    f = Problem(Or(constraint, Bool("a") & Not(Bool("a")))).to_cnf_dimacs()
    from pysat.solvers import Minisat22
    with Minisat22(bootstrap_with=f.clauses) as s:
        assert s.solve() is satisfiable
    assert bool(Problem(constraint).evaluate({})) is satisfiable


# ---------------------------------------------------------------- brute force

NAMES = "abcd"


def random_comparison(rnd):
    terms = []
    for _ in range(rnd.randint(1, 4)):
        v = Bool(rnd.choice(NAMES))
        v = ~v if rnd.random() < 0.3 else v
        w = rnd.randint(-3, 3)
        terms.append(v if w == 1 and rnd.random() < 0.5 else w * v)
    left = sum(terms[1:], terms[0])
    if rnd.random() < 0.2:
        left = left + rnd.randint(-2, 2)
    right = rnd.randint(-3, 6)
    if rnd.random() < 0.2:
        right = Bool(rnd.choice(NAMES)) * rnd.randint(-2, 2) + right
    op = rnd.choice(("<", "<=", ">", ">=", "=="))
    return {"<": lambda: left < right, "<=": lambda: left <= right, ">": lambda: left > right,
            ">=": lambda: left >= right, "==": lambda: left == right}[op]()


def random_constraint(rnd, depth):
    if depth == 0 or rnd.random() < 0.35:
        return random_comparison(rnd) if rnd.random() < 0.8 else Bool(rnd.choice(NAMES))
    kind = rnd.choice(("And", "Or", "Not", "Xor", "If", "Iff"))
    sub = lambda: random_constraint(rnd, depth - 1)  # noqa: E731
    if kind == "Not":
        return Not(sub())
    if kind == "If":
        return mm.If(sub(), sub())
    return getattr(mm, kind)(*[sub() for _ in range(rnd.randint(2, 3))])


@pytest.mark.parametrize("seed", [1, 2])
def test_random_comparisons_translate_soundly(seed):
    rnd = random.Random(seed)
    for i in range(150):
        problem = Problem()
        for _ in range(rnd.choice((1, 1, 2))):
            problem.add_constr(random_comparison(rnd) if i % 3 == 0 else random_constraint(rnd, 2))
        assert models_agree(problem), repr(problem)


def test_random_comparisons_through_python_steps(monkeypatch):
    """The same with a normalisation step replaced: the documented passes on Python nodes."""
    original = PB.collapse_not
    monkeypatch.setattr(PB, "collapse_not", staticmethod(lambda c: original(c)))
    rnd = random.Random(5)
    for _ in range(80):
        assert models_agree(Problem(random_constraint(rnd, 2))), "seed 5"


def test_overridden_translator_steps_see_the_clauses(xy):
    x, y = xy
    added, fresh = [], []

    class Mine(CNFTranslator):
        def add_clause(self, clause):
            added.append(list(clause))
            return super().add_clause(clause)

        def new_var(self):
            fresh.append(1)
            return super().new_var()

    t = Mine()
    t.var(x), t.var(y)
    t.add_constr(x + y >= 1)
    assert added == t.formula.clauses == [[-3, 1, 2], [3, -1], [3, -2], [3]] and len(fresh) == 1


def test_big_weights_translate(xy):
    x, y = xy
    big = 10 ** 30
    assert models_agree(Problem(big * x + big * y < 2 * big))  # divided down before the encoder
    assert models_agree(Problem(And(big * x + big * y < 2 * big, x + y >= 1)))
    assert models_agree(Problem(big * x + (big + 1) * y > 10 ** 40))  # decided by the bound
    with pytest.raises(TypeError):  # the encoder's back end takes 64-bit weights
        Problem(big * x + (big + 1) * y >= big + 1).to_cnf_dimacs()


def test_hostile_encoder_does_not_crash():
    code = textwrap.dedent("""
        from quelmor.modelling import modelling as mm
        from quelmor.modelling.modelling import Bool, CNFTranslator
        x, y, z = Bool("x"), Bool("y"), Bool("z")
        real = mm.Encoder
        def run(fn):
            class E:
                at_most_k = staticmethod(fn)
            mm.Encoder = E
            t = CNFTranslator()
            for v in (x, y, z):
                t.var(v)
            state["t"] = t
            try:
                t.add_constr(2 * x + y + z <= 2)
            except Exception as e:
                print(type(e).__name__)
            else:
                print("ok", len(t.formula.clauses))
        state = {}
        def swap_formula(**kw):
            state["t"].formula = mm.DimacsCNF()
            return real.at_most_k(**kw)
        def clear_and_grow(**kw):
            top, clauses = real.at_most_k(**kw)
            state["t"].formula.clauses.clear()
            kw["literals"].clear()
            return top, (c for c in clauses)
        def lying(**kw):
            return 10, [[1, 2], "ab", [None]]
        def raising(**kw):
            raise RuntimeError("no")
        def mutating(**kw):
            top, clauses = real.at_most_k(**kw)
            def gen():
                for c in clauses:
                    kw["weights"].append(1)
                    state["t"].formula.clauses.append(c)
                    yield c
            return top, gen()
        for fn in (swap_formula, clear_and_grow, lying, raising, mutating, lambda **kw: None, lambda **kw: (1,)):
            run(fn)
        print("done")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-1] == "done"
