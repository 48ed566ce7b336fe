"""Encoder's own overhead: each encoding through Encoder against the same call
made straight to the back end (the cardinality module or PBLib), measured in
one run. A ratio of 1.0 means the front end costs nothing measurable.

The totalizer runs over 1,000 literals: the pinned cardinality module builds
it without cutting at the bound, about n*n/2 clauses (50 million, over a
minute, for 10,000 literals).
"""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import overhead  # noqa: E402

from pypblib import pblib  # noqa: E402
from pysat.card import CardEnc, EncType  # noqa: E402

from quelmor.encoders.pb import Encoder  # noqa: E402


def signed(rng, n):
    return [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]


def card_case(rng, encoding, n, bound):
    lits = signed(rng, n)
    enc = getattr(EncType, encoding)
    overhead(f"at_most_k {encoding} n={n} k={bound}",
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
    overhead(f"at_most_k weighted {encoding} n={n} k={bound}",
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
