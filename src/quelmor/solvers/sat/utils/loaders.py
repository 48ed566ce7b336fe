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


def _verify(model, formula, cost=None):
    """True when `model` satisfies `formula`.

    A plain formula is checked with its own model check (`satisfied`); a
    weighted one (it has `hard_clauses`) must satisfy every hard clause
    (`feasible`) and, when `cost` is given, cost exactly that much.
    """
    if hasattr(formula, "hard_clauses"):
        if formula.feasible(model) is not True:
            return False
        return cost is None or formula.cost(model) == cost
    return formula.satisfied(model) is True
