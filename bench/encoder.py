"""Encoder's own overhead: each encoding through Encoder against the same call
made straight to the back end (the cardinality module or PBLib), measured in
one run; the ratio is the direct call's time over ours (1.0: the front end
costs nothing measurable; 0.9: it takes a ninth longer). Every row checks
first that both give the same top and the same clauses.

Rows: every pseudo-Boolean encoding (weights 1..10), and every cardinality
encoding that PBLib encodes (the incremental at-most-one and at-most-k
names, started through init_inc_at_most_k), over 100, 1,000 and 5,000
literals; two encodings of the cardinality module. The pseudo-Boolean bound
is a quarter of the weight sum over 100 literals; the BDD and the sequential
counter grow with literals times bound, so the larger sizes take 200 and 50
(a quarter of the sum would need seconds to minutes per run). Pairwise
at-most-one over 5,000 literals is 12.5 million clauses (4 s a run).

The first line of a row times each call in a fresh process with the cycle
collector paused: the front end's own cost. For 1,000 literals (and the
totalizer) a second line times the calls in one process with the
collector running, as in a caller's process: there the front end pauses it
for the back end's call, whose clause lists hold no cycle.

The totalizer runs over 1,000 literals: the pinned cardinality module builds
it without cutting at the bound, about n*n/2 clauses (50 million, over a
minute, for 10,000 literals).
"""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, finish_rows, overhead  # noqa: E402

from pypblib import pblib  # noqa: E402
from pysat.card import CardEnc, EncType  # noqa: E402

from quelmor.encoders.pb import Encoder  # noqa: E402


# Pairs of calls timed with the cycle collector running, for the middle size.
COLLECTOR_PAIRS = 3


def signed(rng, n):
    return [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]


def same(ours, direct):
    assert ours == direct


def card_case(rng, encoding, n, bound, pairs=0):
    lits = signed(rng, n)
    enc = getattr(EncType, encoding)

    def direct():
        res = CardEnc.atmost(lits=lits, bound=bound, top_id=n, encoding=enc)
        return max(res.nv, n), res.clauses

    overhead(f"at_most_k {encoding} n={n} k={bound}",
             lambda: Encoder.at_most_k(lits, bound, max_var=n, encoding=encoding), direct, check=same,
             collector_pairs=pairs)


def config_for(encoding, setter, constant):
    config = pblib.PBConfig()
    if encoding != "best":
        config.set_max_clause_per_constraint(2147483647)
    getattr(config, setter)(constant)
    return config


def pb_direct(lits, weights, bound, max_var, encoding):
    wlits = [pblib.WeightedLit(lit, w) for lit, w in zip(lits, weights)]
    constraint = pblib.PBConstraint(wlits, pblib.LEQ, bound)
    aux = pblib.AuxVarManager(max_var + 1)
    config = config_for(encoding, "set_PB_Encoder", Encoder.pbenc[encoding])
    db = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode(constraint, db, aux)
    return aux.get_biggest_returned_auxvar(), db.get_clauses()


def pb_case(rng, encoding, n, bound, pairs=0):
    lits = signed(rng, n)
    weights = [rng.randint(1, 10) for _ in lits]
    if bound is None:
        bound = sum(weights) // 4
    overhead(f"at_most_k weighted {encoding} n={n} k={bound}",
             lambda: Encoder.at_most_k(lits, bound, weights, n, encoding),
             lambda: pb_direct(lits, weights, bound, n, encoding), check=same, collector_pairs=pairs)


def inc_direct(lits, bound, max_var, setter, constant, encoding):
    config = config_for(encoding, setter, constant)
    wlits = [pblib.WeightedLit(lit, 1) for lit in lits]
    constraint = pblib.IncPBConstraint(wlits, pblib.LEQ, bound)
    aux = pblib.AuxVarManager(max_var + 1)
    db = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode_inc_initial(constraint, db, aux)
    return aux.get_biggest_returned_auxvar(), db.get_clauses()


def inc_card_case(rng, encoding, n, bound, pairs=0):
    lits = signed(rng, n)
    setter, table = ("set_AMO_Encoder", Encoder.amoenc) if bound == 1 else ("set_AMK_Encoder", Encoder.amkenc)
    constant = table[encoding]
    overhead(f"init_inc_at_most_k {encoding} n={n} k={bound}",
             lambda: Encoder.init_inc_at_most_k(lits, bound, None, n, encoding),
             lambda: inc_direct(lits, bound, n, setter, constant, encoding),
             check=lambda ours, direct: same(ours[:2], direct), collector_pairs=pairs)


def pblib_names(names):
    # The totalizer of the incremental lists is the cardinality module's.
    return [name for name in names if name != "totalizer"]


def main():
    args = arguments(__doc__.split("\n\n")[0], small=100, medium=1_000, large=5_000)
    rng = random.Random(2024)
    card_case(rng, "seqcounter", 10_000, 5)
    card_case(rng, "totalizer", 1_000, 5, COLLECTOR_PAIRS)
    # The largest first: rows run side by side, and the longest should not
    # be left running alone at the end.
    for n, bound in ((args.large, 50), (args.medium, 200), (args.small, None)):
        pairs = COLLECTOR_PAIRS if n == args.medium else 0
        for encoding in Encoder.pb_encodings():
            pb_case(rng, encoding, n, bound, pairs)
        for encoding in pblib_names(Encoder.get_incremental_amo_encodings()):
            inc_card_case(rng, encoding, n, 1, pairs)
        for encoding in pblib_names(Encoder.get_incremental_amk_encodings()):
            inc_card_case(rng, encoding, n, max(2, n // 100), pairs)
    finish_rows()


if __name__ == "__main__":
    main()
