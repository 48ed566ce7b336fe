"""Building expressions with operators and from text; printing, evaluating and rewriting them."""

import functools
import itertools
import operator

from quelmor.formulas import CNF
from quelmor.modelling import Bool, Int, Problem, TruthTable, parse_boolean_environment
from quelmor.modelling.modelling import Add, And, If, Not
from quelmor.solvers.sat import Glucose41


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

    # A problem translated to CNF: Tseitin encoding, and a pseudo-Boolean
    # constraint normalised and handed to the encoders.
    problem = Problem(If(x | y, z) & (2 * x + y + z <= 2))
    translated = problem.to_cnf_dimacs()
    ids = translated.var_manager.mapping  # the problem's variables are numbered first
    print(translated.max_var(), "variables,", translated.num_clauses(), "clauses; ids", ids)
    solver = Glucose41()
    solver.add_clauses(translated.clauses)
    agree = True
    for values in itertools.product((True, False), repeat=3):
        assignment = dict(zip("xyz", values))
        assumptions = [ids[name] if value else -ids[name] for name, value in assignment.items()]
        agree &= solver.solve(assumptions) == problem.evaluate(assignment)
    print("the CNF agrees with the problem on all 8 assignments:", agree)
    TruthTable(Problem(x ^ y)).print()


if __name__ == "__main__":
    main()
