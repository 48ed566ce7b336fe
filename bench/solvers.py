"""Unit propagation and loading on a random 3-SAT formula of 1,000,000 clauses.

Prints, measured in this run:
- the preprocessor's `propagate` against a plain-Python implementation of the
  same filtering loop, both over the same back-end result (a stand-in back
  end replaying what Glucose41 reported), so the ratio is that of the loop;
- loading the formula into Glucose41 against loading it into python-sat's
  Glucose 4.1 directly.
"""

import gc
import random
import time

from pysat.solvers import Glucose4

from quelmor.formulas import CNF
from quelmor.solvers.sat import Glucose41, preprocessors

N_VARS = 250_000
N_CLAUSES = 1_000_000
N_ASSUMPTIONS = 1_000


def random_3sat(rng):
    var = rng.randrange
    sign = rng.getrandbits
    return [[(var(N_VARS) + 1) * (1 if sign(1) else -1) for _ in range(3)] for _ in range(N_CLAUSES)]


def python_propagate_clause(clause, propagated):
    new_clause = []
    for literal in clause:
        if literal in propagated:
            return None
        if -literal in propagated:
            continue
        new_clause.append(literal)
    return new_clause


def python_propagate(formula, assumptions):
    solver = preprocessors.Glucose41()
    solver.add_clauses(formula.clauses)
    sat, propagated = solver.propagate(assumptions)
    if not sat:
        return False
    propagated = set(propagated)
    all_sat = True
    new_formula = CNF()
    for clause in formula.clauses:
        new_clause = python_propagate_clause(clause, propagated)
        if new_clause is None:
            continue
        assert len(new_clause) > 0
        new_formula.add_clause(new_clause)
        all_sat = False
    return True if all_sat else new_formula


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def main():
    rng = random.Random(20240601)
    clauses = random_3sat(rng)
    assumptions = [v * rng.choice((1, -1)) for v in rng.sample(range(1, N_VARS + 1), N_ASSUMPTIONS)]
    formula = CNF()
    formula.add_clauses(clauses)

    # Loading: the better of two runs each, alternating, as the machine is shared.
    t_pysat_load = t_ours_load = float("inf")
    for _ in range(2):
        t_pysat_load = min(t_pysat_load, timed(lambda: Glucose4().append_formula(clauses))[0])
        t_ours_load = min(t_ours_load, timed(lambda: Glucose41().add_clauses(clauses))[0])
    real = Glucose41()
    real.add_clauses(formula.clauses)
    t_real_prop, reported = timed(real.propagate, assumptions)
    assert reported[0], "pick another seed: the assumptions conflict"

    class Replay:
        def add_clauses(self, clauses):
            pass

        def propagate(self, assumptions):
            return reported

    original = preprocessors.Glucose41
    preprocessors.Glucose41 = Replay
    try:
        t_ours, ours = timed(preprocessors.propagate, formula, assumptions)
        t_python, python = timed(python_propagate, formula, assumptions)
        # The same two runs with the cycle collector off for both: the
        # loop's own speed-up, apart from the collections ours avoids.
        gc.disable()
        try:
            t_ours_nogc = timed(preprocessors.propagate, formula, assumptions)[0]
            t_python_nogc = timed(python_propagate, formula, assumptions)[0]
        finally:
            gc.enable()
    finally:
        preprocessors.Glucose41 = original
    assert ours.clauses == python.clauses
    t_end_to_end, end_to_end = timed(preprocessors.propagate, formula, assumptions)
    assert end_to_end.clauses == ours.clauses

    print(f"random 3-SAT: {N_CLAUSES} clauses over {N_VARS} variables, {N_ASSUMPTIONS} assumptions; "
          f"{len(reported[1])} literals propagated, {len(ours.clauses)} clauses kept")
    print(f"propagate, filtering over one back-end result: ours {t_ours:.3f} s, plain Python {t_python:.3f} s, "
          f"speed-up {t_python / t_ours:.1f}x (aim: at least 5x)")
    print(f"  the same with the cycle collector off for both: ours {t_ours_nogc:.3f} s, "
          f"plain Python {t_python_nogc:.3f} s, speed-up {t_python_nogc / t_ours_nogc:.1f}x")
    print(f"load into Glucose41 {t_ours_load:.3f} s, into python-sat's Glucose4 {t_pysat_load:.3f} s, "
          f"ratio {t_ours_load / t_pysat_load:.2f} (aim: at most 1.2)")
    print(f"for reference: back-end propagate {t_real_prop:.3f} s, "
          f"whole propagate with the real back end {t_end_to_end:.3f} s")


if __name__ == "__main__":
    main()
