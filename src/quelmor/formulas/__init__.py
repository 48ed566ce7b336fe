"""Propositional formulas in DIMACS numbering."""

from .clauseset import CNFException, ClauseSet, NewLineStreamer, VarManager
from .cnf import CNF
from .wcnf import INF_WEIGHT, WCNF, WCNFException
from .qcnf import QCNF, QCNFException

# The readers import QCNF and QCNFException from this package, so they come
# after the formula kinds.
from .loaders import load_cnf, load_qcnf, load_wcnf
from .visualization import get_color_tuples_to_consider, print_clauses_color

__all__ = [
    "CNF",
    "CNFException",
    "ClauseSet",
    "INF_WEIGHT",
    "NewLineStreamer",
    "QCNF",
    "QCNFException",
    "VarManager",
    "WCNF",
    "WCNFException",
    "get_color_tuples_to_consider",
    "load_cnf",
    "load_qcnf",
    "load_wcnf",
    "print_clauses_color",
]
