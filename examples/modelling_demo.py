"""Building expressions with operators and from text; printing, evaluating and rewriting them."""

import functools
import operator

from quelmor.formulas import CNF
from quelmor.modelling import Bool, Int, parse_boolean_environment
from quelmor.modelling.modelling import Add, And, Not


def main():
    x, y, z = Bool("x"), Bool("y"), Bool("z")
    conj = x & y & ~z  # one And node with three operands
    print(type(conj).__name__, conj.operands)
    print(type(functools.reduce(operator.or_, [x, y, z])).__name__, "of", len((x | y | z).operands))
    i = Int("i")
    print(type(1 + i + 2).__name__, (1 + i + 2).operands, type(3 < i).__name__)

    parsed = parse_boolean_environment("(a | ~b) & c & True")
    print(type(parsed).__name__, [type(op).__name__ for op in parsed.operands], parsed.operands[2] is Bool.TRUE)
    try:
        parse_boolean_environment("a & & b")
    except ValueError as error:
        print("refused:", error)

    # Text with the fewest parentheses, every mode, LaTeX, and every parenthesisation.
    e = (x & y) | ~z
    print(e, "|", e.represent("force"), "|", e.represent(latex=True), "|", sorted(e.represent_by_step()))
    print(i ** 2 ** i, (i ** 2) ** i, (-i) ** 2, "|", parsed)
    # Evaluation (names are looked up; And and Or stop early), folding and rewriting.
    print(e.evaluate({"x": True, "y": False, "z": False}), (x + y + z >= 2).evaluate({"x": 1, "y": 1, "z": 0}))
    print(Add(i, 1, 2).try_simplify_constants(), And(x, And(y, And(z, x))).flatten())
    swapped = e.map_tree(lambda n: Not(n) if isinstance(n, Bool) else n)
    print(swapped, swapped.exactly_equals(e), e.exactly_equals(((x & y) | ~z)))

    cnf = CNF()
    cnf.add_clause([x, ~y])
    cnf.add_clause([y, z])
    print(cnf.clauses, [str(lit) for lit in cnf.decode_dimacs([1, -2, 3])])


if __name__ == "__main__":
    main()
