"""Reading DIMACS and weighted DIMACS files, and building a weighted formula.

Each row is measured against python-sat doing the same work in the same run,
at 10^4, 10^5 and 10^6 clauses (a tenth of the clauses hard, the rest soft
with weights 1..100, 1 to 5 literals each, over a tenth as many variables):
- load_cnf against CNF(from_file=...) (the hard and soft clauses as a CNF);
- load_wcnf, classic and simplified layouts, against WCNF(from_file=...);
- WCNF building, add_clause for every hard then every soft clause, against
  WCNF.append.
Both sides run in turns, each run after a full collection, at least 7
turns a row and up to 301 for small inputs; the times are medians, and the
ratio is the median of the turns' ratios, python-sat's time over ours.
"growth" is a row's time over its time at a tenth of the size.

    python bench/weighted.py            # 10^4, 10^5 and 10^6 clauses
    python bench/weighted.py --quick    # 10^4 and 10^5
"""

import gc
import os
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments  # noqa: E402

from pysat.formula import CNF as PysatCNF  # noqa: E402
from pysat.formula import WCNF as PysatWCNF  # noqa: E402

from quelmor.formulas import CNF, WCNF, load_cnf, load_wcnf  # noqa: E402


def run_once(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    del result  # freed outside the timing
    return elapsed


def paired(ours, peer, repeat, budget=2.0):
    """The median times of ours() and peer(), run in turns so that both see
    the same load, and the median of the turns' ratios (peer over ours).
    Small inputs get more turns, up to about `budget` seconds a row."""
    a, b = [run_once(ours)], [run_once(peer)]
    turns = max(repeat, min(301, int(budget / (a[0] + b[0]))))
    for _ in range(turns - 1):
        a.append(run_once(ours))
        b.append(run_once(peer))
    return statistics.median(a), statistics.median(b), statistics.median(y / x for x, y in zip(a, b))


def instance(n, rnd):
    n_vars = max(10, n // 10)

    def clause():
        return [rnd.choice((-1, 1)) * rnd.randint(1, n_vars) for _ in range(rnd.randint(1, 5))]

    hard = [clause() for _ in range(n // 10)]
    soft = [(rnd.randint(1, 100), clause()) for _ in range(n - n // 10)]
    return hard, soft


def build_ours(hard, soft):
    w = WCNF()
    for c in hard:
        w.add_clause(c)
    for weight, c in soft:
        w.add_clause(c, weight)
    return w


def build_peer(hard, soft):
    w = PysatWCNF()
    for c in hard:
        w.append(c)
    for weight, c in soft:
        w.append(c, weight=weight)
    return w


def main():
    args = arguments(__doc__, repeat=7)
    sizes = [10**4, 10**5] if args.quick else [10**4, 10**5, 10**6]
    rnd = random.Random(1)
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            hard, soft = instance(n, rnd)
            formula = build_ours(hard, soft)
            cnf = CNF()
            cnf.add_clauses(hard + [c for _, c in soft])
            paths = {name: os.path.join(tmp, f"{name}-{n}") for name in ("cnf", "classic", "simplified")}
            cnf.write_dimacs_file(paths["cnf"])
            formula.write_dimacs_file(paths["classic"])
            formula.write_dimacs_file(paths["simplified"], format="simplified")
            for layout in ("classic", "simplified"):
                mine, theirs = load_wcnf(paths[layout]), PysatWCNF(from_file=paths[layout])
                assert (len(mine.hard_clauses), len(mine.soft_clauses)) == (len(theirs.hard), len(theirs.soft))
            measured = {
                "load_cnf": (lambda: load_cnf(paths["cnf"]), lambda: PysatCNF(from_file=paths["cnf"])),
                "load_wcnf classic": (lambda: load_wcnf(paths["classic"]),
                                      lambda: PysatWCNF(from_file=paths["classic"])),
                "load_wcnf simplified": (lambda: load_wcnf(paths["simplified"]),
                                         lambda: PysatWCNF(from_file=paths["simplified"])),
                "WCNF add_clause / append": (lambda: build_ours(hard, soft), lambda: build_peer(hard, soft)),
            }
            for name, (ours, peer) in measured.items():
                rows.setdefault(name, []).append((n, *paired(ours, peer, args.repeat)))

    print("weighted formulas against python-sat (median times; ratio: median of python-sat's time over ours,"
          " run by run; growth per 10x clauses)")
    for name, points in rows.items():
        print(name)
        previous = None
        for n, ours, peer, ratio in points:
            growth = f"   growth {ours / previous:5.1f}x" if previous else ""
            print(f"  {n:>9,} clauses   ours {ours * 1e3:9.2f} ms   python-sat {peer * 1e3:9.2f} ms"
                  f"   ratio {ratio:5.2f}x{growth}")
            previous = ours


if __name__ == "__main__":
    main()
