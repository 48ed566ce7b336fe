"""A conjunction of clauses: built with operators, then evaluated.

Each clause is `a | ~b | c` over three random Bool variables (each literal
negated at random), written with Python's operators; the clauses are then
joined by one `And(*clauses)`. The same is done with two plain-Python
implementations of the same classes (tests/references/nodes.py), written for
the comparison:
- "dicts": instance dictionaries, a new properties record for every node,
  the documented merge rule of `|` and the Boolean operand checks;
- "slots": the same classes with `__slots__`.
Rows, each measured in one run with the cycle collector on (as users run)
and, for building, off as well:
- build: the clauses and the conjunction;
- evaluate: the conjunction under an interpretation that satisfies every
  clause with its last literal (so every clause is walked).
Ratios are the peer's time over ours. Growth is the time at a size over
the time at a tenth of it (about 10 for linear work). Sizes are clause
counts; nodes counts every node of the finished tree, variables included
once per occurrence.
"""

import gc
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments  # noqa: E402
from nodes import reference_classes  # noqa: E402

from quelmor.modelling import modelling as mm  # noqa: E402

# ---------------------------------------------------------------- the peers

IMPLEMENTATIONS = {
    "ours": mm,
    "dicts": reference_classes(slots=False),
    "slots": reference_classes(slots=True),
}

# ---------------------------------------------------------------- the workload


def plan(n, seed):
    """n clauses of three (variable index, negated) literals, and an
    interpretation (by variable index) under which the last literal of each
    clause is true."""
    rng = random.Random(seed)
    variables = max(3, n // 2)
    value = [rng.random() < 0.5 for _ in range(variables)]
    clauses = []
    for _ in range(n):
        lits = []
        for k in range(3):
            v = rng.randrange(variables)
            negated = (not value[v]) if k == 2 else rng.random() < 0.5
            lits.append((v, negated))
        clauses.append(lits)
    return variables, clauses, value


def builder(classes, variables, clauses):
    Bool, And = classes.Bool, classes.And
    xs = [Bool(f"x{i}") for i in range(variables)]

    def build():
        out = []
        for (v0, n0), (v1, n1), (v2, n2) in clauses:
            a, b, c = xs[v0], xs[v1], xs[v2]
            out.append((~a if n0 else a) | (~b if n1 else b) | (~c if n2 else c))
        return And(*out)

    return build


def nodes_of(clauses):
    return 1 + sum(1 + 3 + sum(neg for _, neg in c) for c in clauses)


def run_once(fn, collector):
    """Seconds one call of fn takes, with the cycle collector on or off; what
    fn returns is dropped after the clock stops."""
    was = gc.isenabled()
    (gc.enable if collector else gc.disable)()
    try:
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
    finally:
        (gc.enable if was else gc.disable)()
    del result
    return elapsed


def main():
    args = arguments(__doc__.splitlines()[0], largest=200_000, seed=11, rounds=5)
    sizes = [args.largest // 100, args.largest // 10, args.largest]
    rows = [("build", True), ("build, collector off", False), ("evaluate", True)]
    results = {}  # (row, n) -> {implementation: best seconds}
    for n in sizes:
        variables, clauses, value = plan(n, args.seed)
        interpretation = {f"x{i}": value[i] for i in range(variables)}
        # Rounds run every implementation in turn, so that they share what
        # else the machine is doing; the best round of each counts. Only the
        # variables and the tree of the implementation being measured are
        # alive (the collector walks all others too).
        for _ in range(args.rounds):
            for name, classes in IMPLEMENTATIONS.items():
                build = builder(classes, variables, clauses)
                for row, collector in rows[:2]:
                    gc.collect()
                    t = run_once(build, collector)
                    best = results.setdefault((row, n), {})
                    best[name] = min(best.get(name, t), t)
                tree = build()
                assert tree.evaluate(interpretation) is True
                t = run_once(lambda: tree.evaluate(interpretation), True)
                best = results.setdefault(("evaluate", n), {})
                best[name] = min(best.get(name, t), t)
                del tree, build
    print(f"{'row':<22}{'clauses':>9}{'nodes':>10}{'ours ms':>10}{'dicts ms':>10}{'slots ms':>10}"
          f"{'vs dicts':>10}{'vs slots':>10}{'growth':>8}")
    for row, _ in rows:
        prev = None
        for n in sizes:
            t = results[(row, n)]
            growth = f"{t['ours'] / prev:8.1f}" if prev else " " * 8
            print(f"{row:<22}{n:>9}{nodes_of(plan(n, args.seed)[1]):>10}{t['ours'] * 1e3:>10.1f}"
                  f"{t['dicts'] * 1e3:>10.1f}{t['slots'] * 1e3:>10.1f}{t['dicts'] / t['ours']:>9.1f}x"
                  f"{t['slots'] / t['ours']:>9.1f}x{growth}")
            prev = t["ours"]


if __name__ == "__main__":
    main()
