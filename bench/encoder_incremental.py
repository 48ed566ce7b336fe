"""The incremental encoders' own overhead: a start and 10 tightenings through
StepwiseEncoder (which goes through Encoder), and FullIncrEncoder's start,
against the same calls made straight to PBLib's incremental constraints or
to the cardinality module's ITotalizer, measured in one run (each row checks
first that both give the same clauses). The ratio is the direct calls' time
over ours: 1.0 means our layers cost nothing measurable.
"""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import finish_rows, overhead  # noqa: E402

from pypblib import pblib  # noqa: E402
from pysat.card import ITotalizer  # noqa: E402

from quelmor.encoders.pb import Encoder, StepwiseEncoder  # noqa: E402
from quelmor.encoders.pb.stepwise_encoder import FullIncrEncoder  # noqa: E402

TIGHTENINGS = 10


def same(ours, direct):
    assert ours == direct


def ours(lits, weights, bound, encoding):
    encoder, top, clauses = StepwiseEncoder.init(lits, bound, weights, len(lits), encoding)
    out = [(top, clauses)]
    for b in range(bound - 1, bound - 1 - TIGHTENINGS, -1):
        out.append(encoder.extend(b))
    return out


def direct_totalizer(lits, bound):
    tot = ITotalizer(lits, bound, len(lits))
    clauses = tot.cnf.clauses
    if 0 <= bound < len(lits):
        clauses.append([-tot.rhs[bound]])
    out = [(tot.cnf.nv, clauses)]
    for b in range(bound - 1, bound - 1 - TIGHTENINGS, -1):
        out.append((tot.cnf.nv, [[-tot.rhs[b]]]))
    return out


def direct_pblib(lits, weights, bound, encoding):
    config = pblib.PBConfig()
    if encoding != "best":
        config.set_max_clause_per_constraint(2147483647)
    if weights is None:
        weights = [1] * len(lits)
        config.set_AMK_Encoder(Encoder.amkenc[encoding])
    else:
        config.set_PB_Encoder(Encoder.inc_pbenc[encoding])
    constraint = pblib.IncPBConstraint([pblib.WeightedLit(l, w) for l, w in zip(lits, weights)], pblib.LEQ, bound)
    aux = pblib.AuxVarManager(len(lits) + 1)
    db = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode_inc_initial(constraint, db, aux)
    out = [(aux.get_biggest_returned_auxvar(), db.get_clauses())]
    for b in range(bound - 1, bound - 1 - TIGHTENINGS, -1):
        db = pblib.VectorClauseDatabase(config)
        constraint.encode_new_leq(b, db, aux)
        out.append((aux.get_biggest_returned_auxvar(), db.get_clauses()))
    return out


def stepwise_case(rng, n, encoding, weighted, bound):
    lits = [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]
    weights = [rng.randint(1, 10) for _ in lits] if weighted else None
    if encoding == "totalizer":
        direct = lambda: direct_totalizer(lits, bound)  # noqa: E731
    else:
        direct = lambda: direct_pblib(lits, weights, bound, encoding)  # noqa: E731
    kind = "weighted " if weighted else ""
    overhead(f"stepwise {kind}{encoding} n={n} k={bound}", lambda: ours(lits, weights, bound, encoding), direct,
             check=same)


def direct_full(lits, weights, bound):
    # The calls FullIncrEncoder makes: one above the bound, tightened to it
    # in the initial clauses, then every bound on both sides.
    config = pblib.PBConfig()
    config.set_max_clause_per_constraint(2147483647)
    if weights is None:
        weights = [1] * len(lits)
        config.set_AMK_Encoder(pblib.AMK_CARD)
    else:
        config.set_PB_Encoder(pblib.PB_SORTINGNETWORKS)
    constraint = pblib.IncPBConstraint([pblib.WeightedLit(l, w) for l, w in zip(lits, weights)], pblib.BOTH,
                                       bound + 1, 0)
    aux = pblib.AuxVarManager(len(lits) + 1)
    db = pblib.VectorClauseDatabase(config)
    pblib.Pb2cnf(config).encode_inc_initial(constraint, db, aux)
    constraint.encode_new_leq(bound, db, aux)
    leq, geq = {}, {}
    for i in range(bound + 1):
        for side, store in (("leq", leq), ("geq", geq)):
            d = pblib.VectorClauseDatabase(config)
            getattr(constraint, "encode_new_" + side)(i, d, aux)
            store[i] = d.get_clauses()
    return aux.get_biggest_returned_auxvar(), db.get_clauses(), leq, geq


def ours_full(lits, weights, bound):
    encoder = FullIncrEncoder(lits, bound, weights, len(lits))
    top, clauses = encoder.get_init_clauses()
    return top, clauses, encoder.leq_clauses_dict, encoder.geq_clauses_dict


def full_case(rng, n, weighted, bound):
    lits = [v if rng.random() < 0.5 else -v for v in range(1, n + 1)]
    weights = [rng.randint(1, 10) for _ in lits] if weighted else None
    kind = "weighted " if weighted else ""
    overhead(f"full {kind}n={n} bound={bound}", lambda: ours_full(lits, weights, bound),
             lambda: direct_full(lits, weights, bound), check=same)


def main():
    rng = random.Random(2024)
    for n in (1_000, 10_000):
        for encoding in ("best", "card", "totalizer"):
            stepwise_case(rng, n, encoding, False, 30)
        for encoding in ("best", "adder"):
            stepwise_case(rng, n, encoding, True, 150)
    stepwise_case(rng, 1_000, "seqcounter", True, 150)
    full_case(rng, 1_000, False, 30)
    full_case(rng, 300, True, 60)
    finish_rows()


if __name__ == "__main__":
    main()
