"""Brute-force checks of encodings over every assignment of their variables."""

import itertools

from pysat.solvers import Solver


def _max_of_nothing():
    try:
        max(())
    except ValueError as e:
        return str(e)


# The interpreter's message for the maximum of an empty sequence (its text
# changed in 3.12), which the encoders let through.
EMPTY_MAX = _max_of_nothing()

def random_literals(rng):
    variables = rng.sample(range(1, 9), rng.randint(1, 5))
    return [v if rng.random() < 0.5 else -v for v in variables]


def check_sound(literals, weights, holds, max_var, result):
    top, clauses = result
    assert type(top) is int and type(clauses) is list
    variables = sorted({abs(x) for x in literals})
    floor = max_var or variables[-1]
    assert top >= floor
    for clause in clauses:
        for x in clause:
            assert type(x) is int and x != 0
            assert abs(x) in variables or floor < abs(x) <= top
    with Solver(name="m22", bootstrap_with=clauses) as solver:
        for values in itertools.product((False, True), repeat=len(variables)):
            model = dict(zip(variables, values))
            total = sum(w for lit, w in zip(literals, weights) if model[abs(lit)] == (lit > 0))
            assumptions = [v if model[v] else -v for v in variables]
            assert solver.solve(assumptions=assumptions) == holds(total), (model, total)
