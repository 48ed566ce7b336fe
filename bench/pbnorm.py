"""Pseudo-Boolean normalisation and the translation of comparisons into CNF.

1. PBNormalization.normalize followed by extract on one comparison of
   --small and of --large weighted terms (weights -9..9, zero included, over
   literals and negated literals, a few constants on both sides, ">="),
   against the same rules written out in plain Python over the same node
   classes (tests/references/pb.py): the best of seven samples of
   ten calls (one for the large comparison) for ours, of three calls for
   the plain Python, the sizes taken in turn. The ratio
   is the plain-Python time over ours; the growth line shows how our time
   grows from the small to the large comparison. Each side is measured with
   the cycle collector paused (after a full collection), so that its passes
   over every object the benchmark made before do not count; the last line
   also gives our growth with the collector running.
2. Problem.to_cnf_dimacs() of a problem of --comparisons random
   comparisons (--terms weighted terms each over --variables variables, all
   five comparators), end to end, with the share of the time spent inside
   Encoder.at_most_k (the encoder back end), measured by timing each call.
3. Peak memory of normalize + extract of deep trees, at --depth and twice
   that: a sum nested --depth levels deep (Add(Add(...), x)) and a chain of
   as many negations (Minus(Minus(...))), against the flat sum of as many
   terms, each in a forked child (the rise of its peak resident size over
   the size before the call). Memory in proportion to the input shows as a
   growth near 2x and a ratio to the flat sum that stays put.
"""

import gc
import os
import random
import resource
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from common import arguments, in_child  # noqa: E402
from pb import Reference  # noqa: E402

from quelmor.modelling import modelling as mm  # noqa: E402


def comparison(terms, seed):
    rnd = random.Random(seed)
    lits = [mm.Bool(f"x{i}") for i in range(terms)]
    parts = []
    for i, v in enumerate(lits):
        w = rnd.randint(-9, 9)
        parts.append(w * (~v if rnd.random() < 0.3 else v))
        if i % 500 == 0:
            parts.append(mm.IntConstant(rnd.randint(-5, 5)))
    return mm.Add(*parts) >= rnd.randint(1, 4 * terms)


def normalise_and_extract(pb, c):
    return pb.extract(pb.normalize(c))


def sample(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def part_one(small, large, repeat=7):
    sizes = (small, large)
    cases = {n: comparison(n, n) for n in sizes}
    calls = {n: max(1, 10 * small // n) for n in sizes}  # samples of about the same length
    for n in sizes:
        got, want = normalise_and_extract(mm.PBNormalization, cases[n]), normalise_and_extract(Reference, cases[n])
        assert got[0] == want[0] and got[2] == want[2]
    ours, ref, running = ({n: float("inf") for n in sizes} for _ in range(3))
    # Samples of both sizes taken in turn, so that a change in the machine's load touches both.
    for r in range(repeat):
        for n in sizes:
            ours_call = lambda: normalise_and_extract(mm.PBNormalization, cases[n])  # noqa: E731
            running[n] = min(running[n], sample(ours_call, calls[n]))
            gc.collect()
            gc.disable()
            try:
                ours[n] = min(ours[n], sample(ours_call, calls[n]))
                if r < 3:
                    ref[n] = min(ref[n], sample(lambda: normalise_and_extract(Reference, cases[n]), 1))
            finally:
                gc.enable()
    for n in sizes:
        print(f"normalize + extract {n:>6} terms   ours {ours[n] * 1e3:8.1f} ms   plain Python {ref[n] * 1e3:8.1f} ms"
              f"   ratio {ref[n] / ours[n]:6.1f}x")
    print(f"growth from {small} to {large} terms: {ours[large] / ours[small]:.1f}x"
          f" (collector running: {running[large] / running[small]:.1f}x)")


def part_two(comparisons, terms, variables, seed):
    rnd = random.Random(seed)
    pool = [mm.Bool(f"v{i}") for i in range(variables)]
    ops = (mm.LessThan, mm.LessOrEqual, mm.GreaterThan, mm.GreaterOrEqual, mm.Equality)
    problem = mm.Problem()
    for _ in range(comparisons):
        chosen = rnd.sample(pool, terms)
        left = mm.Add(*[rnd.randint(1, 9) * (~v if rnd.random() < 0.3 else v) for v in chosen])
        problem.add_constr(rnd.choice(ops)(left, rnd.randint(1, 5 * terms)))

    encoder = mm.Encoder
    spent = [0.0, 0]

    class Timed:
        @staticmethod
        def at_most_k(**kwargs):
            start = time.perf_counter()
            try:
                return encoder.at_most_k(**kwargs)
            finally:
                spent[0] += time.perf_counter() - start
                spent[1] += 1

    mm.Encoder = Timed  # the translation looks the global up at each call
    try:
        start = time.perf_counter()
        formula = problem.to_cnf_dimacs()
        total = time.perf_counter() - start
    finally:
        mm.Encoder = encoder
    print(f"to_cnf_dimacs: {comparisons} comparisons of {terms} terms over {variables} variables: "
          f"{total * 1e3:.0f} ms, {len(formula.clauses)} clauses, {formula.max_var()} variables")
    print(f"  in Encoder.at_most_k ({spent[1]} calls): {spent[0] * 1e3:.0f} ms = {100 * spent[0] / total:.0f}%;"
          f" the rest (normalisation, extraction, clauses) {100 * (1 - spent[0] / total):.0f}%")


def peak_in_child(build):
    """The rise of a forked child's peak resident size (MB) over normalize +
    extract of the comparison build() makes there."""
    def peak():
        c = build()
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        normalise_and_extract(mm.PBNormalization, c)
        return repr((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)

    return float(in_child(peak))


def part_three(depth):
    def nested(n):
        xs = [mm.Bool(f"x{i}") for i in range(n)]
        e = xs[0]
        for x in xs[1:]:
            e = mm.Add(e, x)
        return e >= 1

    def negations(n):
        e = mm.Bool("x")
        for _ in range(n):
            e = mm.Minus(e)
        return e >= 1

    def flat(n):
        return mm.Add(*[mm.Bool(f"x{i}") for i in range(n)]) >= 1

    shapes = {"nested sum": nested, "negations": negations, "flat sum (peer)": flat}
    peaks = {name: {n: peak_in_child(lambda: make(n)) for n in (depth, 2 * depth)} for name, make in shapes.items()}
    for name, by in peaks.items():
        small, large = by[depth], by[2 * depth]
        peer = peaks["flat sum (peer)"]
        print(f"peak memory, {name:<16} {depth:>6} levels {small:7.1f} MB   {2 * depth:>6} levels {large:7.1f} MB"
              f"   growth {large / max(small, 0.1):4.1f}x   to the flat sum {large / max(peer[2 * depth], 0.1):5.1f}x")


def main():
    args = arguments(__doc__, small=1000, large=10000, comparisons=1000, terms=20, variables=200, seed=5,
                     depth=10000)
    part_one(args.small, args.large)
    part_two(args.comparisons, args.terms, args.variables, args.seed)
    part_three(args.depth)


if __name__ == "__main__":
    main()
