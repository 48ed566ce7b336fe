"""Propositional formulas in DIMACS numbering."""

from .clauseset import CNFException, ClauseSet, NewLineStreamer, VarManager
from .cnf import CNF

__all__ = ["CNF", "CNFException", "ClauseSet", "NewLineStreamer", "VarManager"]
