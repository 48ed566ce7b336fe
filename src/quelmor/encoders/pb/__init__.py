"""Cardinality and pseudo-Boolean encodings into CNF clauses."""

from .encoder import Encoder
from .stepwise_encoder import StepwiseEncoder

__all__ = ["Encoder", "StepwiseEncoder"]
