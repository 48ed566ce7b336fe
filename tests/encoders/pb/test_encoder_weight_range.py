"""Weighted constraints whose sums leave the back end's 64 bits.

PBLib adds weights and shifts bounds in int64 and wraps silently (its
binary merge counts in 32-bit ints and crashes past them). Every weighted
entry point (one-shot, range, incremental, FullIncrEncoder) either hands it
the same constraint in numbers it computes with correctly, or refuses it;
`reduced` below is the rule written out in plain Python, and every
constraint that is not refused is checked by brute force.
"""

import itertools
import random

import pytest
from pysat.solvers import Solver

from .models import check_sound

LIMIT = 2 ** 63 - 1
REFUSED = ("The weighted sum is out of range: the pseudo-Boolean back end adds the weights in 64 bits, so their "
           "absolute values must add up to less than 9223372036854775807 (2^63 - 1); these add up to {}.")
MERGE_LIMIT = 2 ** 30 - 1
MERGE_REFUSED = ("The weighted sum is out of range: the binarymerge encoding counts in 32 bits, so the absolute "
                 "weights must add up to less than 1073741823 (2^30 - 1); these add up to {}.")
ENCODINGS = ("best", "adder", "bdd", "binarymerge")  # sortnetwork is correct too, but slow on numbers of 60 bits


def limits(encoding):
    return (MERGE_LIMIT, MERGE_REFUSED) if encoding == "binarymerge" else (LIMIT, REFUSED)


def reduced(weights, leq=None, geq=None, limit=LIMIT):
    """The sum of the absolute weights that decides, or None when the
    constraint goes to the back end as given (its own TypeError for numbers
    beyond 64 bits)."""
    bounds = [b for b in (leq, geq) if b is not None]
    if any(not -2 ** 63 <= x <= LIMIT for x in [*weights, *bounds]):
        return None
    pos = sum(w for w in weights if w > 0)
    neg = -sum(w for w in weights if w < 0)
    if pos + neg + max(map(abs, bounds)) <= limit:
        return None

    def clamp(b):
        # A bound beyond every reachable sum holds or fails as before.
        return None if b is None else min(max(b, -neg - 1), pos + 1)

    leq, geq = clamp(leq), clamp(geq)
    if neg == 0:
        # A weight above the upper bound: that literal stays false either way;
        # above an at-least bound: it alone meets the bound either way.
        if leq is not None:
            over, cap = (leq, leq + 1) if leq >= 0 else (-1, 0)
        else:
            over = cap = max(geq, 0)
        pos = sum(cap if w > over else w for w in weights)
    return pos + neg


ONE_SHOT = {
    "at_most_k": (lambda E, ls, ws, k, k2: E.at_most_k(ls, k, ws), lambda s, k, k2: s <= k, "leq"),
    "at_least_k": (lambda E, ls, ws, k, k2: E.at_least_k(ls, k, ws), lambda s, k, k2: s >= k, "geq"),
    "exactly_k": (lambda E, ls, ws, k, k2: E.exactly_k(ls, k, ws), lambda s, k, k2: s == k, "both"),
    "range_k1_k2": (lambda E, ls, ws, k, k2: E.range_k1_k2(ls, k, k2, ws), lambda s, k, k2: k2 <= s <= k, "range"),
}


def decided_by(side, weights, k, k2, limit):
    if side == "leq":
        return reduced(weights, leq=k, limit=limit)
    if side == "geq":
        return reduced(weights, geq=k, limit=limit)
    if side == "both":
        return reduced(weights, leq=k, geq=k, limit=limit)
    return reduced(weights, leq=k, geq=k2, limit=limit)


def one_shot(Encoder, name, literals, weights, k, k2=None, encoding="best"):
    """Refused exactly when the rule says so, else sound."""
    call, holds, side = ONE_SHOT[name]
    limit, refused = limits(encoding)
    total = decided_by(side, weights, k, k2, limit)

    def run(E, ls, ws):
        if name == "range_k1_k2":
            return E.range_k1_k2(ls, k, k2, ws, encoding=encoding)
        return getattr(E, name)(ls, k, ws, encoding=encoding)

    if total is not None and total >= limit:
        with pytest.raises(ValueError) as exc:
            run(Encoder, literals, weights)
        assert exc.value.args == (refused.format(total),)
        return "refused"
    check_sound(literals, weights, lambda s: holds(s, k, k2), None, run(Encoder, literals, weights))
    return "sound"


# The faults as found: each was a wrong formula (or a back-end crash) before.
@pytest.mark.parametrize("name, literals, weights, k, k2, encoding, outcome", [
    ("at_least_k", [1, 2, 3], [LIMIT, 1, 1], 1, None, "best", "sound"),
    ("at_most_k", [1, 2, 3], [2 ** 62] * 3, LIMIT, None, "best", "refused"),
    ("at_most_k", [1, 2], [-1, 1], LIMIT, None, "best", "sound"),
    ("at_least_k", [1, 2], [-1, 1], -2 ** 63, None, "best", "sound"),
    ("at_most_k", [1, 2, 3], [LIMIT, 2, 3], 4, None, "best", "sound"),
    ("exactly_k", [1, 2, 3], [LIMIT, 2, 3], 5, None, "best", "sound"),
    ("exactly_k", [1, -2, 3], [LIMIT, LIMIT, 3], -1, None, "best", "sound"),
    ("range_k1_k2", [1, 2, 3], [LIMIT, 2, 3], 5, 2, "best", "sound"),
    ("range_k1_k2", [1, -1, 2], [2 ** 62, 2 ** 62, 5], 2 ** 62 + 3, 1, "best", "refused"),
    # Within the limit as given: untouched.
    ("at_most_k", [1, 2], [2 ** 62, 1], 2 ** 62, None, "best", "sound"),
    ("at_least_k", [1, -2], [2 ** 61, -(2 ** 61)], 2 ** 61, None, "best", "sound"),
    # The binary merge crashed past 32 bits.
    ("at_most_k", [1, 2, 3, 4], [2 ** 33 + 1, 2 ** 33 + 3, 2 ** 33 + 5, 7], 2 ** 34 + 9, None, "binarymerge",
     "refused"),
    ("at_most_k", [1, 2, 3, 4], [643052141, 816384431, 820938310, 647277053], 2765151732, None, "binarymerge",
     "refused"),
    ("range_k1_k2", [1, 2, 3, 4], [2 ** 33 + 1, 2 ** 33 + 3, 2 ** 33 + 5, 7], 2 ** 34 + 9, 3, "binarymerge",
     "refused"),
    ("at_most_k", [1, 2, 3, 4], [2 ** 33 + 1, 2 ** 33 + 3, 2 ** 33 + 5, 7], 5, None, "binarymerge", "sound"),
    ("at_least_k", [1, 2, 3, 4], [2 ** 33 + 1, 2 ** 33 + 3, 2 ** 33 + 5, 7], 5, None, "binarymerge", "sound"),
])
def test_sums_past_64_bits(Encoder, name, literals, weights, k, k2, encoding, outcome):
    assert one_shot(Encoder, name, literals, weights, k, k2, encoding) == outcome


def test_numbers_beyond_64_bits_stay_the_back_ends_type_error(Encoder):
    for call in (lambda: Encoder.at_most_k([1, 2], 5, [2 ** 63, 1]), lambda: Encoder.at_most_k([1, 2], 2 ** 63, [2, 1]),
                 lambda: Encoder.init_inc_at_most_k([1, 2], 1, [2 ** 64, 1])):
        with pytest.raises(TypeError):
            call()


def near_limit(rng, limit=LIMIT):
    """A constraint of up to three literals (repeats and complements
    included) whose absolute weights add up to about the limit, and bounds
    of every kind: small, near a weight, near the reachable ends, beyond
    them."""
    n = rng.randint(1, 3)
    literals = [rng.choice([1, -1]) * (i + 1) for i in range(n)]
    if n > 1 and rng.random() < 0.3:
        literals[1] = rng.choice([literals[0], -literals[0]])
    total = limit + rng.randint(-3, 3) + rng.choice([0, 0, rng.randint(0, limit)])
    cuts = sorted(rng.randint(0, total) for _ in range(n - 1))
    weights = [max(1, b - a) * rng.choice([1, 1, -1]) for a, b in zip([0, *cuts], [*cuts, total])]
    if rng.random() < 0.3:
        weights[0] = rng.choice([1, -1]) * rng.randint(1, 9)
    weights = [max(-2 ** 63, min(LIMIT, w)) for w in weights]
    if all(w == 1 for w in weights):
        weights[0] = 2  # weighted: unit weights go to the cardinality encodings
    pos = sum(w for w in weights if w > 0)
    neg = -sum(w for w in weights if w < 0)

    def bound():
        b = rng.choice([rng.randint(-3, 9), rng.choice(weights) + rng.randint(-1, 1), pos + rng.randint(-2, 2),
                        -neg + rng.randint(-2, 2), rng.randint(-neg - 1, pos + 1), LIMIT, -2 ** 63])
        return max(-2 ** 63, min(LIMIT, b))

    return literals, weights, bound, pos


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("name", list(ONE_SHOT))
def test_one_shot_near_the_limit(Encoder, name, encoding):
    rng = random.Random(f"{name}/{encoding}")
    seen = set()
    for _ in range(25):
        literals, weights, bound, _ = near_limit(rng, limits(encoding)[0])
        k, k2 = bound(), bound()
        if name == "range_k1_k2" and k2 > k:
            k, k2 = k2, k
        seen.add(one_shot(Encoder, name, literals, weights, k, k2 if name == "range_k1_k2" else None, encoding))
    assert seen == {"sound", "refused"}


def extended(literals, weights, holds, result, extensions):
    """check_sound of the initial clauses together with each extension's."""
    top, clauses = result
    for top, more in extensions:
        clauses = clauses + more
    check_sound(literals, weights, holds, None, (top, clauses))


@pytest.mark.parametrize("encoding", ["best", "adder", pytest.param("seqcounter", marks=pytest.mark.unsanitizable(
    "the back end's counter asks for more memory than there is, which the sanitizer ends instead of failing"))])
def test_incremental_near_the_limit(Encoder, encoding):
    rng = random.Random(f"incremental/{encoding}")
    seen = set()
    for _ in range(25):
        literals, weights, bound, _ = near_limit(rng)
        k = rng.randint(0, 12) if encoding == "seqcounter" else bound()
        total = reduced(weights, leq=k)
        if total is not None and total >= LIMIT:
            with pytest.raises(ValueError) as exc:
                Encoder.init_inc_at_most_k(literals, k, weights, encoding=encoding)
            assert exc.value.args == (REFUSED.format(total),)
            seen.add("refused")
            continue
        try:
            top, clauses, context = Encoder.init_inc_at_most_k(literals, k, weights, encoding=encoding)
        except (RuntimeError, MemoryError):
            continue  # a counter too long to build: an error, not a formula
        extended(literals, weights, lambda s: s <= k, (top, clauses), [])
        tighter = min(k, max(-3, k - rng.randint(0, 3))) if abs(k) < 2 ** 40 else rng.randint(-2, 5)
        more = Encoder.extend_inc_at_most_k(context, tighter)
        extended(literals, weights, lambda s: s <= min(k, tighter), (top, clauses), [more])
        seen.add("sound")
    assert "sound" in seen
    if encoding != "seqcounter":
        assert "refused" in seen


def test_incremental_refusals_as_found(Encoder):
    for encoding in ("adder", "best", "seqcounter"):
        with pytest.raises(ValueError) as exc:
            Encoder.init_inc_at_most_k([1, 2], 2 ** 62, weights=[2 ** 62] * 2, encoding=encoding)
        assert exc.value.args == (REFUSED.format(2 ** 63),)


def full_queries(encoder, literals, weights, bound):
    top, init = encoder.get_init_clauses()
    variables = sorted({abs(x) for x in literals})
    queries = {"leq": lambda s, b: s <= b, "geq": lambda s, b: s >= b, "eq": lambda s, b: s == b}
    for name, holds in queries.items():
        for b in range(-1, bound + 3):
            with Solver(name="m22", bootstrap_with=init + getattr(encoder, name)(b)) as solver:
                for values in itertools.product((False, True), repeat=len(variables)):
                    model = dict(zip(variables, values))
                    s = sum(w for lit, w in zip(literals, weights) if model[abs(lit)] == (lit > 0))
                    assumptions = [v if model[v] else -v for v in variables]
                    # The initial clauses keep the sum within 0 and the bound.
                    assert solver.solve(assumptions=assumptions) == (0 <= s <= bound and holds(s, b)), (name, b, s)


def test_full_incremental_near_the_limit():
    from quelmor.encoders.pb.stepwise_encoder import FullIncrEncoder

    rng = random.Random("full")
    seen = set()
    for _ in range(20):
        literals, weights, _, _ = near_limit(rng)
        if rng.random() < 0.7:
            weights = [min(LIMIT, abs(w)) for w in weights]
        bound = rng.randint(0, 3)
        total = reduced(weights, leq=bound + 1, geq=0)
        if total is not None and total >= LIMIT:
            with pytest.raises(ValueError) as exc:
                FullIncrEncoder(literals, bound, weights)
            assert exc.value.args == (REFUSED.format(total),)
            seen.add("refused")
            continue
        full_queries(FullIncrEncoder(literals, bound, weights), literals, weights, bound)
        seen.add("sound")
    assert seen == {"sound", "refused"}


def test_modelling_comparison_past_64_bits():
    from quelmor.modelling.modelling import Bool, Problem

    a, b = Bool("a"), Bool("b")
    with pytest.raises(ValueError) as exc:
        Problem(2 ** 62 * a + 2 ** 62 * b <= 2 ** 62).to_cnf_dimacs()
    assert exc.value.args == (REFUSED.format(2 ** 63),)
