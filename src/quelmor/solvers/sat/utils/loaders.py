"""Reading formulas for the back ends, and checking models against formulas."""

from pysat.formula import CNF as _PySatCNF
from pysat.formula import WCNF as _PySatWCNF


def read_cnf(path):
    """The clauses and comments of a DIMACS CNF file (compressed ones too)."""
    return _PySatCNF(from_file=path)


def read_wcnf(path):
    """The hard and soft clauses and comments of a weighted DIMACS file."""
    return _PySatWCNF(from_file=path)


def _comments(target, comments):
    for line in comments:
        target.add_comment(line[2:])


def to_cnf(formula):
    """A quelmor CNF holding the comments and clauses read from a file."""
    from quelmor.formulas.cnf import CNF

    cnf = CNF()
    _comments(cnf, formula.comments)
    cnf.add_clauses(formula.clauses)
    return cnf


def to_wcnf(formula, with_hard):
    """A quelmor WCNF of the soft clauses read from a file, and the hard ones if asked."""
    from quelmor.formulas.wcnf import WCNF

    wcnf = WCNF()
    _comments(wcnf, formula.comments)
    if with_hard:
        wcnf.add_clauses(formula.hard)
    for clause, weight in zip(formula.soft, formula.wght):
        wcnf.add_clause(clause, weight)
    return wcnf


def _names_twice(model, either_sign):
    """Whether the model gives some variable both values (or, with
    `either_sign`, names it more than once or names variable 0); False for
    a model that is not a list of numbers, which the formula's own check
    judges."""
    try:
        variables = set(map(abs, model))
    except TypeError:
        return False
    if either_sign:
        return 0 in variables or len(variables) < len(model)
    return len(variables) < len(set(model))


def _verify(model, formula, cost=None):
    """True when `model` satisfies `formula`.

    A model that gives a variable both values (as a log with repeated value
    lines reports) is no assignment and satisfies nothing. A plain formula
    is checked with its own model check (`satisfied`); a weighted one (it
    has `hard_clauses`) must satisfy every hard clause (`feasible`) and,
    when `cost` is given, cost exactly that much: a model whose cost is not
    defined (a variable named twice, or variable 0) does not.
    """
    weighted = hasattr(formula, "hard_clauses")
    if _names_twice(model, either_sign=weighted and cost is not None):
        return False
    if weighted:
        if formula.feasible(model) is not True:
            return False
        return cost is None or formula.cost(model) == cost
    return formula.satisfied(model) is True
