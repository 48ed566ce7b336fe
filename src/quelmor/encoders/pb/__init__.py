"""Cardinality and pseudo-Boolean encodings into CNF clauses."""

from .encoder import Encoder

__all__ = ["Encoder"]
