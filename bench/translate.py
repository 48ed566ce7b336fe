"""Translating a Boolean formula into CNF: quelmor's Problem against a plain-Python
Tseitin translation and python-sat's formulas.

Random formulas of --small, --middle and --large nodes, of two shapes:
variables, negations and conjunctions and disjunctions of two or three
operands, and the same with If and Iff nodes among them (a tree of moderate
depth either way). Each is described once from a fixed seed and built with
quelmor's expression classes, translated by Problem(root).to_cnf_dimacs() (the
best of three runs, more for small formulas); translated by the plain-Python
Tseitin translation of tests/references, which gives the same clauses
(checked, and said on its line), on the same nodes (as many runs); and built
with python-sat's pysat.formula classes (Atom, Neg, And, Or, Implies, Equals),
whose clausify() and clause iteration give its Tseitin clauses (once: it keeps
them). The ratios are the peers' times over ours; the growth lines show how
our translation time grows with the nodes and with the clauses.

The floor is the module's native loop that makes just the objects our
translation makes for the same tree (the problem's mapping of the variables
it finds, the clause lists of ints, stored as a formula stores them, and the
variables' mapping entries), with the collector on, reached through the
module's capsule (as many runs; its clauses are checked against ours). Ours over the floor, and the floor's own growth, show how much of the
time and of its growth belongs to those objects.
"""

import gc
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments  # noqa: E402

from pysat.formula import And as PAnd, Atom, Equals, Formula, Implies, Neg, Or as POr  # noqa: E402
import tseitin  # noqa: E402
from floor import floor_function  # noqa: E402

from quelmor.modelling import modelling as mm  # noqa: E402


IFF_SPAN = 12


def describe(nodes, seed, implications=False):
    """The formula's variable count and its nodes in post-order: ("v", i) a
    variable, ("n",) the negation of the last subtree, ("a" or "o", k) the
    conjunction or disjunction of the last k, with `implications` also ("i", 2)
    an If of the last two and ("e", k) an Iff of the last k, together about 30%
    of the inner nodes. Sizes split at random, so the tree is bushy with a
    depth of a few dozen. An Iff encodes each of its operands twice, so Iffs
    nested in Iffs multiply the clauses: here an Iff spans at most
    IFF_SPAN nodes and holds no other, which keeps the clauses linear in the
    nodes."""
    rnd = random.Random(seed)
    variables = max(2, nodes // 20)
    program, todo = [], [("gen", nodes, False)]
    while todo:
        kind, x, in_iff = todo.pop()
        if kind == "emit":
            program.append(x)
        elif x == 1:
            program.append(("v", rnd.randrange(variables)))
        elif x == 2 or rnd.random() < 0.2:
            todo += [("emit", ("n",), in_iff), ("gen", x - 1, in_iff)]
        else:
            k = 2 if x == 3 else rnd.choice((2, 2, 3))
            op = "a" if rnd.random() < 0.5 else "o"
            if implications and rnd.random() < 0.48:  # 0.8 of them are not negations
                op = "e" if x <= IFF_SPAN and not in_iff and rnd.random() < 0.6 else "i"
                k = 2 if op == "i" else k
            cuts = sorted(rnd.sample(range(1, x - 1), k - 1))
            parts = [b - a for a, b in zip([0] + cuts, cuts + [x - 1])]
            todo.append(("emit", (op, k), in_iff))
            todo += [("gen", part, in_iff or op == "e") for part in reversed(parts)]
    return variables, program


def build(variables, program, var, neg, conj, disj, implies, equiv):
    vs = [var(i) for i in range(variables)]
    makers = {"a": conj, "o": disj, "i": implies, "e": equiv}
    stack = []
    for step in program:
        op = step[0]
        if op == "v":
            stack.append(vs[step[1]])
        elif op == "n":
            stack.append(neg(stack.pop()))
        else:
            k = step[1]
            ops = stack[-k:]
            del stack[-k:]
            stack.append(makers[op](*ops))
    return stack[0]


def build_ours(description):
    return build(*description, lambda i: mm.Bool(f"x{i}"), mm.Not, mm.And, mm.Or, mm.If, mm.Iff)


def repeats(description):
    """Runs to take the best of: three, more for small formulas."""
    return max(3, 100_000 // len(description[1]))


def best_run(description, run):
    """Best time of run() over repeats(description) runs, and its last result
    (the last run's result freed before each run: not part of it)."""
    best, result = float("inf"), None
    for _ in range(repeats(description)):
        result = None
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def ours(description):
    """Build time, best translation time, the clauses."""
    gc.collect()
    start = time.perf_counter()
    root = build_ours(description)
    built = time.perf_counter() - start
    translate, formula = best_run(description, lambda: mm.Problem(root).to_cnf_dimacs())
    return built, translate, formula.clauses


def plain(description):
    """Best translation time of the plain-Python Tseitin (on our nodes, built
    once), its clauses."""
    root = build_ours(description)
    gc.collect()
    best, (_, clauses) = best_run(description, lambda: tseitin.translate([root]))
    return best, clauses


def floor(description, function):
    """Best time of the floor on our nodes (built once), its clauses."""
    root = build_ours(description)
    gc.collect()
    best, objects = best_run(description, lambda: function(root))
    return best, objects[0]


def peer(description):
    """Build time and clausify time of python-sat (once: it keeps its clauses), clause count."""
    Formula.cleanup()
    gc.collect()
    start = time.perf_counter()
    root = build(*description, lambda i: Atom(i + 1), Neg, PAnd, POr, Implies, Equals)
    built = time.perf_counter()
    clauses = list(root)  # clausify() and every subformula's clauses
    done = time.perf_counter()
    count = len(clauses)
    del root, clauses
    Formula.cleanup()
    return built - start, done - built, count


def main():
    args = arguments(__doc__, small=10_000, middle=100_000, large=1_000_000, seed=7)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 100_000))  # python-sat clausifies recursively
    sizes = (args.small, args.middle, args.large)
    floor_translate = floor_function()
    for shape, implications in (("And/Or/Not", False), ("with If/Iff", True)):
        print(f"-- {shape}")
        times = {}
        for nodes in sizes:
            description = describe(nodes, args.seed, implications)
            ob, ot, oc = ours(description)
            rt, rc = plain(description)
            same = "identical clauses" if rc == oc else "CLAUSES DIFFER"
            ft = None
            if floor_translate is not None:
                ft, fc = floor(description, floor_translate)
                floor_same = "identical clauses" if fc == oc else "CLAUSES DIFFER"
                del fc
            count = len(oc)
            del oc, rc
            pb, pt, pc = peer(description)
            times[nodes] = (ot, count, ft)
            print(f"{nodes:>9} nodes  quelmor:      build {ob * 1e3:8.0f} ms  translate {ot * 1e3:8.0f} ms  ({count} clauses)")
            print(f"{'':>16} plain Python:                  translate {rt * 1e3:8.0f} ms  ({same})")
            print(f"{'':>16} python-sat:   build {pb * 1e3:8.0f} ms  clausify  {pt * 1e3:8.0f} ms  ({pc} clauses)")
            if ft is not None:
                print(f"{'':>16} floor:                         translate {ft * 1e3:8.0f} ms  ({floor_same})")
            print(f"{'':>16} ratio: translate {rt / ot:6.1f}x plain Python, {pt / ot:6.1f}x python-sat; "
                  f"build and translate {(pb + pt) / (ob + ot):6.1f}x python-sat")
            if ft is not None:
                print(f"{'':>16} ours over the floor: {ot / ft:6.2f}x")
        for a, b in zip(sizes, sizes[1:]):
            (ta, ca, fa), (tb, cb, fb) = times[a], times[b]
            floor_growth = "" if fa is None else f", floor {fb / fa:.1f}x"
            print(f"growth from {a} to {b} nodes ({b / a:.0f}x): translate {tb / ta:.1f}x{floor_growth}, "
                  f"clauses {cb / ca:.1f}x, time per clause {(tb / cb) / (ta / ca):.2f}x")


if __name__ == "__main__":
    main()
