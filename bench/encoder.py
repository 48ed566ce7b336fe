"""Encoder's own overhead: each encoding through Encoder against the same call
made straight to the back end (the cardinality module or PBLib), measured in
one run. A ratio of 1.0 means the front end costs nothing measurable.

The totalizer runs over 1,000 literals: the pinned cardinality module builds
it without cutting at the bound, about n*n/2 clauses (50 million, over a
minute, for 10,000 literals).
"""

import gc
import random
import time

from pypblib import pblib
from pysat.card import CardEnc, EncType

from quelmor.encoders.pb import Encoder

BUDGET = 1.5  # seconds of runs per side and case, at least 3 runs each


def timed(fn):
    # No collection around the runs: the pinned PBLib binding keeps every
    # clause list it returns alive, so full collections only grow slower.
    gc.disable()
    try:
        start = time.perf_counter()
        fn()
        return time.perf_counter() - start
    finally:
        gc.enable()


def report(label, ours, direct):
    # Interleaved, best of several runs, so both sides see the same load.
    a, b = [timed(ours)], [timed(direct)]
    repeat = max(3, min(15, int(BUDGET / max(a[0], b[0]))))
    for _ in range(repeat - 1):
        a.append(timed(ours))
        b.append(timed(direct))
    print(f"{label:<44} encoder {min(a) * 1e3:9.1f} ms   direct {min(b) * 1e3:9.1f} ms   "
          f"ratio {min(a) / min(b):.3f}")


def signed(rng, n):
    return [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]


def card_case(rng, encoding, n, bound):
    lits = signed(rng, n)
    enc = getattr(EncType, encoding)
    report(f"at_most_k {encoding} n={n} k={bound}",
           lambda: Encoder.at_most_k(lits, bound, max_var=n, encoding=encoding),
           lambda: CardEnc.atmost(lits=lits, bound=bound, top_id=n, encoding=enc))


def pb_direct(lits, weights, bound, max_var, constant, best):
    wlits = [pblib.WeightedLit(lit, w) for lit, w in zip(lits, weights)]
    constraint = pblib.PBConstraint(wlits, pblib.LEQ, bound)
    aux = pblib.AuxVarManager(max_var + 1)
    config = pblib.PBConfig()
    if not best:
        config.set_max_clause_per_constraint(2147483647)
    config.set_PB_Encoder(constant)
    db = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode(constraint, db, aux)
    return aux.get_biggest_returned_auxvar(), db.get_clauses()


def pb_case(rng, encoding, n, bound):
    lits = signed(rng, n)
    weights = [rng.randint(1, 10) for _ in lits]
    constant = Encoder.pbenc[encoding]
    assert Encoder.at_most_k(lits, bound, weights, n, encoding) == \
        pb_direct(lits, weights, bound, n, constant, encoding == "best")
    report(f"at_most_k weighted {encoding} n={n} k={bound}",
           lambda: Encoder.at_most_k(lits, bound, weights, n, encoding),
           lambda: pb_direct(lits, weights, bound, n, constant, encoding == "best"))


def main():
    rng = random.Random(2024)
    card_case(rng, "seqcounter", 10_000, 5)
    card_case(rng, "totalizer", 1_000, 5)
    for encoding in Encoder.pb_encodings():
        pb_case(rng, encoding, 2_000, 20)


if __name__ == "__main__":
    main()
