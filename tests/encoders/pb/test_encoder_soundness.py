"""Brute-force soundness of every encoding each one-shot operation admits.

Over small random constraints: the clauses, projected onto the constraint's
variables, have exactly the models of the constraint, and every auxiliary
variable lies above max_var and at most the returned top.
"""

import random

import pytest
from pysat.card import UnsupportedBound

from quelmor.encoders.pb import Encoder

from .models import check_sound, random_literals

CASES = 10  # random constraints per operation and encoding
RESTRICTED = ("pairwise", "bitwise", "ladder")

# operation -> (bound arguments drawn from the number of literals and the
# total weight, the constraint on a sum)
OPERATIONS = {
    "at_most_one": (lambda rng, total: (), lambda s: s <= 1),
    "at_least_one": (lambda rng, total: (), lambda s: s >= 1),
    "exactly_one": (lambda rng, total: (), lambda s: s == 1),
    "at_most_k": (lambda rng, total: (rng.randint(0, total),), lambda s, k: s <= k),
    "at_least_k": (lambda rng, total: (rng.randint(0, total),), lambda s, k: s >= k),
    "exactly_k": (lambda rng, total: (rng.randint(0, total),), lambda s, k: s == k),
    "range_k1_k2": (lambda rng, total: (rng.randint(0, total), rng.randint(0, total)),
                    lambda s, leq, geq: geq <= s <= leq),
}


def params():
    for op in OPERATIONS:
        for encoding in Encoder.card_encodings():
            yield pytest.param(op, encoding, False, id=f"{op}-card-{encoding}")
        for encoding in Encoder.pb_encodings():
            yield pytest.param(op, encoding, True, id=f"{op}-pb-{encoding}")


@pytest.mark.parametrize("op, encoding, weighted", list(params()))
def test_encoding_is_sound(op, encoding, weighted):
    rng = random.Random(f"{op}/{encoding}/{weighted}")
    draw_bounds, constraint = OPERATIONS[op]
    done = 0
    while done < CASES:
        literals = random_literals(rng)
        n = len(literals)
        if weighted:
            weights = [rng.randint(1, 4) for _ in literals]
            weights[rng.randrange(n)] = rng.randint(2, 4)  # never all ones
        else:
            weights = rng.choice([None, [1] * n])
        bounds = draw_bounds(rng, sum(weights) if weighted else n)
        upper = bounds[0] if bounds else 1
        if not weighted and encoding in RESTRICTED and upper != 1 and op not in ("at_least_k",):
            continue  # refused by the front end; the error tests cover it
        max_var = rng.choice([None, 0, max(abs(x) for x in literals) + rng.randint(0, 3)])
        try:
            result = getattr(Encoder, op)(literals, *bounds, weights=weights, max_var=max_var, encoding=encoding)
        except UnsupportedBound:
            # The cardinality module declines some bounds for these encodings.
            assert not weighted and encoding in RESTRICTED
            continue
        check_sound(literals, weights or [1] * n, lambda s: constraint(s, *bounds), max_var, result)
        done += 1
