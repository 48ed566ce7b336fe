"""Building expression trees: left-to-right operator chains and parsing.

Ratios are the reference's time over ours, from one run, against a
plain-Python implementation of the same node classes and unification rule
(tests/references/nodes.py), and of the same grammar on sly (below):
- reduce(operator.and_, xs) and sum(xs) over n Bool variables;
- parsing texts of n terms: a flat conjunction "x0 & ~x1 & x2 & ...", and
  "(x0 | ~x1 | x2) & (x3 | ~x4 | x5) & ..." (groups are never merged, so
  this one is a left-deep tree of two-operand And nodes over marked copies).

Growth is the time at n over the time at n / 10: about 10 for linear work,
about 100 for quadratic work. A chain built by Python operators copies its
operand tuple at every step (each intermediate node may be seen by the
caller), so it is quadratic in both implementations; the parser grows the
nodes on its own stack in place and is linear. The reference is timed up
to --reference-limit terms and estimated beyond (marked ~), by the growth
between the two largest sizes it was timed at.
"""

import functools
import math
import operator
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, best_of  # noqa: E402
from nodes import reference_classes  # noqa: E402

from sly import Lexer, Parser  # noqa: E402

from quelmor.modelling import Bool, parse_boolean_environment  # noqa: E402

# ---------------------------------------------------------------- the reference

R = reference_classes()


class RLexer(Lexer):
    tokens = {NAME, NOT, AND, OR, LPAREN, RPAREN}  # noqa: F821
    ignore = " \t"
    NAME = r"[a-zA-Z][_a-zA-Z0-9]*"
    NOT = r"\~"
    AND = r"&"
    OR = r"\|"
    LPAREN = r"\("
    RPAREN = r"\)"


class RParser(Parser):
    tokens = RLexer.tokens
    precedence = (("left", "OR"), ("left", "AND"), ("right", "NOT"))

    def __init__(self):
        self.expression = None

    @_("expr")  # noqa: F821
    def statement(self, p):
        self.expression = p.expr
        return p.expr

    @_("expr AND expr")  # noqa: F821
    def expr(self, p):
        return p.expr0 & p.expr1

    @_("expr OR expr")  # noqa: F821
    def expr(self, p):  # noqa: F811
        return p.expr0 | p.expr1

    @_("NOT expr")  # noqa: F821
    def expr(self, p):  # noqa: F811
        return ~p.expr

    @_("LPAREN expr RPAREN")  # noqa: F821
    def expr(self, p):  # noqa: F811
        return R.Expression._dispatch_element(p.expr).with_properties(R.Props(force_parenthesis=True))

    @_("NAME")  # noqa: F821
    def expr(self, p):  # noqa: F811
        return R.Bool(name=p.NAME)


def reference_parse(text):
    parser = RParser()
    parser.parse(RLexer().tokenize(text))
    return parser.expression


# ---------------------------------------------------------------- measuring


def timed(fn, n):
    """Best of three below 20,000 terms, a single run above."""
    if n < 20_000:
        return best_of(fn)
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def chain_text(n):
    return " & ".join(f"x{k}" if k % 2 == 0 else f"~x{k}" for k in range(n))


def clauses_text(n):
    groups = []
    for k in range(0, n - n % 3, 3):
        groups.append(f"(x{k} | ~x{k + 1} | x{k + 2})")
    return " & ".join(groups)


def main():
    args = arguments(__doc__, largest=100_000, reference_limit=10_000)
    sizes = [args.largest // 100, args.largest // 10, args.largest]
    ours_vars = {n: [Bool(f"x{k}") for k in range(n)] for n in sizes}
    ref_vars = {n: [R.Bool(f"x{k}") for k in range(n)] for n in sizes}
    workloads = [
        ("reduce(and_, xs)", lambda xs: functools.reduce(operator.and_, xs)),
        ("sum(xs)", lambda xs: sum(xs)),
        ("parse x0 & ~x1 & ...", chain_text),
        ("parse (x0 | ~x1 | x2) & ...", clauses_text),
    ]
    print(f"{'workload':<30}{'n':>8}{'ours ms':>12}{'reference ms':>15}{'ratio':>8}{'growth':>8}")
    for name, build in workloads:
        prev = None
        measured = []  # the reference's (n, time) pairs
        for n in sizes:
            if name.startswith("parse"):
                text = build(n)
                ours = timed(lambda: parse_boolean_environment(text), n)
                run_ref = lambda: reference_parse(text)  # noqa: E731
            else:
                ours = timed(lambda: build(ours_vars[n]), n)
                run_ref = lambda: build(ref_vars[n])  # noqa: E731
            if n <= args.reference_limit or len(measured) < 2:
                ref, mark = timed(run_ref, n), " "
                measured.append((n, ref))
            else:
                (n0, t0), (n1, t1) = measured[-2:]
                ref, mark = t1 * (t1 / t0) ** (math.log(n / n1) / math.log(n1 / n0)), "~"
            growth = f"{ours / prev:8.1f}" if prev else " " * 8
            print(f"{name:<30}{n:>8}{ours * 1e3:>12.1f}{mark}{ref * 1e3:>14.1f}{ref / ours:>8.1f}{growth}")
            prev = ours


if __name__ == "__main__":
    main()
