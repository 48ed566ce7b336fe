"""Building expressions with operators and from text."""

import functools
import operator

from quelmor.formulas import CNF
from quelmor.modelling import Bool, Int, parse_boolean_environment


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

    cnf = CNF()
    cnf.add_clause([x, ~y])
    cnf.add_clause([y, z])
    print(cnf.clauses, [str(lit) for lit in cnf.decode_dimacs([1, -2, 3])])


if __name__ == "__main__":
    main()
