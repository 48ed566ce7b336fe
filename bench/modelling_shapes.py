"""Trees of three shapes built with operators and evaluated, with the cycle collector on.

Shapes (the leaves are new Bool variables made by each build, `~v` for a
third of them; levels combine neighbours two by two):
- "and/or": levels alternating `&` and `|` (no level merges into the one
  below, so every inner node has two operands);
- "xor/iff": levels alternating `^` and `Iff(a, b)` (Iff has no operator);
- "clauses": `a | ~b | c` over variables made beforehand, each literal
  negated at random, joined by one `And(*clauses)`; evaluated under values
  that make the last literal of each clause true, so every clause is
  walked.
The peers are the plain-Python implementations of the same classes
(tests/references/nodes.py): "slots" (`__slots__`) and "dicts" (instance
dictionaries), measured in the same run. Ratios are the peer's time over
ours. Each sample runs with the collector on in a fresh child process
after a full collection, so that no side pays for the objects another
left; the median of the samples counts. A build sample is one build; an
evaluation sample is the mean of the calls made in 50 ms over one tree
(the first call, with everything still cold, among them), as a tree is
evaluated under many interpretations. With
the module's floor_build (through its capsule, tests/references/floor.py
reaches it), the column "floor" gives the time of a native loop making just the
objects that the node classes require for the same tree (each node, its new
record or the one it shares, its operand tuple), collector on, and ours over
it.
"""

import gc
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, in_child  # noqa: E402
from modelling_conjunction import builder as clauses_builder  # noqa: E402
from nodes import reference_classes  # noqa: E402
from floor import build_floor_function  # noqa: E402
from trees import and_or, xor_iff  # noqa: E402

from quelmor.modelling import modelling as mm  # noqa: E402

PEERS = {"ours": mm, "slots": reference_classes(slots=True), "dicts": reference_classes(slots=False)}


# ---------------------------------------------------------------- the shapes


def clause_plan(n, variables, seed):
    """n clauses of three (variable index, negated) literals, and values of
    the variables under which the last literal of each clause is true (so
    that evaluating walks every clause)."""
    rng = random.Random(seed)
    value = [rng.random() < 0.5 for _ in range(variables)]
    clauses = []
    for _ in range(n):
        lits = [(rng.randrange(variables), rng.random() < 0.5) for _ in range(2)]
        v = rng.randrange(variables)
        clauses.append(lits + [(v, not value[v])])
    return clauses, value


def count(tree):
    """Nodes of the tree, a shared node counted at each place."""
    total, stack = 0, [tree]
    while stack:
        e = stack.pop()
        total += 1
        stack.extend(e.list_operands())
    return total


# ---------------------------------------------------------------- the floor


def description(tree, index=None):
    """The tree as the floor's loop takes it: nested tuples (class, operands...),
    the class after "=" where the node shares its first operand's record,
    with the variables' names at the leaves (their places in a list of
    variables made beforehand, with `index`: id of each to its place)."""
    out, stack = {}, [(tree, False)]
    while stack:
        e, ready = stack.pop()
        ops = e.list_operands()
        if not ops:
            out[id(e)] = e.name if index is None else index[id(e)]
            continue
        if not ready:
            stack.append((e, True))
            stack.extend((op, False) for op in ops)
            continue
        name = type(e).__name__
        if isinstance(ops[0], mm.Expression) and e._properties is ops[0]._properties:
            name = "=" + name
        out[id(e)] = (name, *(out[id(op)] for op in ops))
    return out[id(tree)]


def floor_run(build, floor, made_before):
    """What the floor's sample times: a tree like build()'s, made by the
    floor's loop; with `made_before`, over the tree's variables as they are
    (build() makes none of its own)."""
    tree = build()
    xs, index = None, None
    if made_before:
        xs, index, stack = [], {}, [tree]
        while stack:
            e = stack.pop()
            ops = e.list_operands()
            stack.extend(ops)
            if not ops and id(e) not in index:
                index[id(e)] = len(xs)
                xs.append(e)
    desc = description(tree, index)
    del tree
    # A Python call after each node made: the interpreter gets control as
    # often as when operators build the tree (from 3.12 on, a collection
    # made due waits for that).
    return lambda: floor(desc, xs, lambda: None)


# ---------------------------------------------------------------- measuring


def sample(prepare, calls):
    """The seconds of one call of fn = prepare() in a fresh child, the
    collector on after a full collection (prepare() runs before, untimed):
    of the first call alone, or with `calls`, the mean of the calls made in
    `calls` seconds (the first among them)."""
    def run():
        fn = prepare()
        gc.collect()
        gc.enable()
        n, start = 0, time.perf_counter()
        while True:
            result = fn()
            n += 1
            elapsed = time.perf_counter() - start
            if not calls or elapsed >= calls:
                break
        del result
        return repr(elapsed / n)

    return float(in_child(run))


def medians(fns, pairs, calls=0):
    """The median time of each of fns (each a prepare of sample), samples
    taken in turns."""
    times = {name: [] for name in fns}
    names = list(fns)
    for i in range(pairs):
        for name in names[i % len(names):] + names[:i % len(names)]:
            times[name].append(sample(fns[name], calls))
    return {name: statistics.median(t) for name, t in times.items()}


def row(label, nodes, times):
    ours = times["ours"]
    cells = "".join(f"{times[p] * 1e3:>10.2f}" for p in ("ours", "slots", "dicts"))
    ratios = f"{times['slots'] / ours:>9.2f}x{times['dicts'] / ours:>9.2f}x"
    floor = f"{times['floor'] * 1e3:>10.2f}{ours / times['floor']:>9.2f}x" if "floor" in times else ""
    print(f"{label:<22}{nodes:>8}{cells}{ratios}{floor}", flush=True)


def main():
    args = arguments(__doc__.splitlines()[0], leaves=40_000, clauses=100_000, variables=33_000, seed=5,
                     pairs=7)
    names = [f"x{i}" for i in range(args.leaves)]
    rng = random.Random(args.seed)
    interpretation = {name: rng.random() < 0.5 for name in names}
    # Made again where used: a plan held here would be walked by every
    # full collection of every sample.
    clauses = lambda: clause_plan(args.clauses, args.variables, args.seed)  # noqa: E731
    clause_interpretation = {f"x{i}": v for i, v in enumerate(clauses()[1])}
    floor = build_floor_function()
    print(f"{'row':<22}{'nodes':>8}{'ours ms':>10}{'slots ms':>10}{'dicts ms':>10}{'vs slots':>10}{'vs dicts':>10}"
          + (f"{'floor ms':>10}{'ours/flr':>10}" if floor else ""))
    shapes = [
        ("and/or", lambda c: (lambda: and_or(c, names)), interpretation, False),
        ("xor/iff", lambda c: (lambda: xor_iff(c, names)), interpretation, False),
        ("clauses", lambda c: clauses_builder(c, args.variables, clauses()[0]), clause_interpretation, True),
    ]
    for label, builder, interp, made_before in shapes:
        # Every sample makes what it needs in its child: this process holds
        # no tree the collector would walk.
        tree = builder(mm)()
        nodes = count(tree)
        results = {p: builder(c)().evaluate(interp) for p, c in PEERS.items()}
        assert len(set(results.values())) == 1, results
        del tree
        builds = {p: (lambda c=c: builder(c)) for p, c in PEERS.items()}
        if floor:
            builds["floor"] = lambda: floor_run(builder(mm), floor, made_before)
        row(f"build {label}", nodes, medians(builds, args.pairs))
        evals = {p: (lambda c=c: (lambda t=builder(c)(): t.evaluate(interp))) for p, c in PEERS.items()}
        row(f"evaluate {label}", nodes, medians(evals, args.pairs, calls=0.05))


if __name__ == "__main__":
    main()
