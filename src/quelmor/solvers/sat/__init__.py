"""SAT solver back ends offering the operations of `satface.SatFace`.

Each class wraps one of python-sat's solvers; `Glucose41` is the default
back end of the package.
"""

from ._backends import (
    BACKENDS,
    Glucose30,
    Glucose41,
    Glucose42,
    MapleCM,
    Maplesat,
    Minisat22,
    MinisatGH,
)

__all__ = ["Glucose30", "Glucose41", "Glucose42", "MapleCM", "Maplesat", "Minisat22", "MinisatGH"]
