"""Tuning parameters: typed declarations of configurable parameters, groups
and alternatives, and their plain-data descriptions."""

from .basis import (
    NAMESPACE_SEPARATOR,
    RESERVERD_WORDS,
    Bool,
    Categorical,
    Choice,
    Condition,
    Dict,
    Int,
    Parameter,
    Real,
    get_params_as_obj,
)

__all__ = [
    "NAMESPACE_SEPARATOR",
    "RESERVERD_WORDS",
    "Bool",
    "Categorical",
    "Choice",
    "Condition",
    "Dict",
    "Int",
    "Parameter",
    "Real",
    "get_params_as_obj",
]
