"""Propositional formulas in DIMACS numbering."""

from .clauseset import CNFException, ClauseSet, NewLineStreamer, VarManager
from .cnf import CNF
from .wcnf import INF_WEIGHT, WCNF, WCNFException

__all__ = [
    "CNF",
    "CNFException",
    "ClauseSet",
    "INF_WEIGHT",
    "NewLineStreamer",
    "VarManager",
    "WCNF",
    "WCNFException",
]
