"""Weighted CNF: writing weighted DIMACS and computing the cost of an assignment.

Writing (classic layout) is measured against python-sat's WCNF.to_file in its
legacy layout (the same lines, soft clauses first); cost against a plain-Python
implementation of the same algorithm (an assignment indexed by variable, then
one pass over the soft clauses). Both sides get the same clauses.

    python bench/wcnf.py            # 1,000,000 soft and 100,000 hard clauses
    python bench/wcnf.py --quick    # a tenth of that
"""

import argparse
import os
import random
import tempfile
import time

from pysat.formula import WCNF as PysatWCNF

from quelmor.formulas import WCNF


def python_cost(soft_clauses, max_var, assignment):
    model = [None] * max(len(assignment), max_var)
    for lit in assignment:
        var = abs(lit)
        if var == 0:
            raise ValueError("Unexpected variable 0 in model while getting the cost")
        if var > len(model):
            model.extend([None] * (var - len(model)))
        if model[var - 1] is not None:
            raise ValueError("Found literals {} and {} while getting the cost".format(lit, model[var - 1]))
        model[var - 1] = lit
    cost = 0
    for weight, clause in soft_clauses:
        for lit in clause:
            if model[abs(lit) - 1] == lit:
                break
        else:
            cost += weight
    return cost


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of the default size")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    n_soft, n_hard = (100_000, 10_000) if args.quick else (1_000_000, 100_000)
    n_vars = n_soft // 10

    gen = random.Random(1)
    def clause():
        return [gen.choice((-1, 1)) * gen.randint(1, n_vars) for _ in range(gen.randint(1, 5))]
    soft = [(gen.randint(1, 100), clause()) for _ in range(n_soft)]
    hard = [clause() for _ in range(n_hard)]

    ours = WCNF()
    peer = PysatWCNF()
    for weight, c in soft:
        ours.add_clause(c, weight)
        peer.append(c, weight=weight)
    for c in hard:
        ours.add_clause(c)
        peer.append(c)
    ours.set_minimum_vars(n_vars)
    assignment = [v if gen.random() < 0.5 else -v for v in range(1, n_vars + 1)]

    with tempfile.TemporaryDirectory() as tmp:
        mine, theirs = os.path.join(tmp, "ours.wcnf"), os.path.join(tmp, "peer.wcnf")
        t_ours, _ = best_of(args.runs, lambda: ours.write_dimacs_file(mine))
        t_peer, _ = best_of(args.runs, lambda: peer.to_file(theirs, format="legacy"))
        with open(mine) as a, open(theirs) as b:
            same_lines = sorted(a.read().splitlines()) == sorted(b.read().splitlines())

    c_ours_t, c_ours = best_of(args.runs, lambda: ours.cost(assignment))
    c_py_t, c_py = best_of(args.runs, lambda: python_cost(ours.soft_clauses, ours.max_var(), assignment))
    assert c_ours == c_py, (c_ours, c_py)

    print(f"weighted CNF: {n_soft:,} soft and {n_hard:,} hard clauses over {n_vars:,} variables")
    print(f"write_dimacs (classic) {t_ours * 1e3:8.1f} ms   python-sat to_file {t_peer * 1e3:8.1f} ms"
          f"   ratio {t_peer / t_ours:6.1f}x   (same lines: {same_lines})")
    print(f"cost (full assignment) {c_ours_t * 1e3:8.1f} ms   plain Python       {c_py_t * 1e3:8.1f} ms"
          f"   ratio {c_py_t / c_ours_t:6.1f}x")


if __name__ == "__main__":
    main()
