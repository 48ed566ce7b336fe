"""Translating a Boolean formula into CNF: quelmor's Problem against python-sat's formulas.

One random formula of --small and of --large nodes (variables, negations and
conjunctions and disjunctions of two or three operands, a tree of moderate
depth) is described once from a fixed seed and built twice: with quelmor's
expression classes, translated by Problem.to_cnf_dimacs() (Tseitin encoding
into a CNF), and with python-sat's pysat.formula classes (Atom, Neg, And,
Or), whose clausify() and clause iteration give its Tseitin clauses. Each
side is timed building and translating (ours: Problem(root).to_cnf_dimacs(),
the best of three); the ratios are python-sat's time over ours, and the last
line shows how our times grow from the small to the large formula.
"""

import gc
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments  # noqa: E402

from pysat.formula import And as PAnd, Atom, Formula, Neg, Or as POr  # noqa: E402

from quelmor.modelling import modelling as mm  # noqa: E402


def describe(nodes, seed):
    """The formula's variable count and its nodes in post-order: ("v", i) a
    variable, ("n",) the negation of the last subtree, ("a" or "o", k) the
    conjunction or disjunction of the last k. Sizes split at random, so the
    tree is bushy with a depth of a few dozen."""
    rnd = random.Random(seed)
    variables = max(2, nodes // 20)
    program, todo = [], [("gen", nodes)]
    while todo:
        kind, x = todo.pop()
        if kind == "emit":
            program.append(x)
        elif x == 1:
            program.append(("v", rnd.randrange(variables)))
        elif x == 2 or rnd.random() < 0.2:
            todo += [("emit", ("n",)), ("gen", x - 1)]
        else:
            k = 2 if x == 3 else rnd.choice((2, 2, 3))
            cuts = sorted(rnd.sample(range(1, x - 1), k - 1))
            parts = [b - a for a, b in zip([0] + cuts, cuts + [x - 1])]
            todo.append(("emit", ("a" if rnd.random() < 0.5 else "o", k)))
            todo += [("gen", part) for part in reversed(parts)]
    return variables, program


def build(variables, program, var, neg, conj, disj):
    vs = [var(i) for i in range(variables)]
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
            stack.append((conj if op == "a" else disj)(*ops))
    return stack[0]


def ours(description):
    """Build time, best translation time of three, clause count."""
    gc.collect()
    start = time.perf_counter()
    root = build(*description, lambda i: mm.Bool(f"x{i}"), mm.Not, mm.And, mm.Or)
    built = time.perf_counter() - start
    translate = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        formula = mm.Problem(root).to_cnf_dimacs()
        translate = min(translate, time.perf_counter() - start)
        clauses = len(formula.clauses)
        del formula  # freeing it is not part of the translation
    return built, translate, clauses


def peer(description):
    """Build time and clausify time of python-sat (once: it keeps its clauses), clause count."""
    Formula.cleanup()
    gc.collect()
    start = time.perf_counter()
    root = build(*description, lambda i: Atom(i + 1), Neg, PAnd, POr)
    built = time.perf_counter()
    clauses = list(root)  # clausify() and every subformula's clauses
    done = time.perf_counter()
    return built - start, done - built, len(clauses)


def main():
    args = arguments(__doc__, small=100_000, large=1_000_000, seed=7)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 100_000))  # python-sat clausifies recursively
    times = {}
    for nodes in (args.small, args.large):
        description = describe(nodes, args.seed)
        ob, ot, oc = ours(description)
        pb, pt, pc = peer(description)
        times[nodes] = (ob, ot)
        print(f"{nodes:>9} nodes  quelmor:    build {ob * 1e3:8.0f} ms  translate {ot * 1e3:8.0f} ms  ({oc} clauses)")
        print(f"{'':>16} python-sat: build {pb * 1e3:8.0f} ms  clausify  {pt * 1e3:8.0f} ms  ({pc} clauses)")
        print(f"{'':>16} ratio: translate {pt / ot:6.1f}x   build and translate {(pb + pt) / (ob + ot):6.1f}x")
    (sb, st), (lb, lt) = times[args.small], times[args.large]
    print(f"growth from {args.small} to {args.large} nodes: translate {lt / st:.1f}x, "
          f"build (the expression classes) {lb / sb:.1f}x")


if __name__ == "__main__":
    main()
