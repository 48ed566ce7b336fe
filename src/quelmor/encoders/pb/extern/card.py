"""The cardinality encodings the encoders hand unweighted constraints to.

PySAT's cardinality module serves here unchanged: its encoding names, the
one-shot encodings and the incremental totalizer.
"""

from pysat.card import CardEnc, EncType, ITotalizer

__all__ = ["CardEnc", "EncType", "ITotalizer"]
