"""Structural views of expression trees for assertions."""

from quelmor.modelling import modelling as mm


def shape(e):
    """Nested tuples naming each node's class, with names and constants at the leaves."""
    if isinstance(e, mm.AtomVariable):
        return e.name
    if isinstance(e, mm.IntConstant):
        return e.constant
    if not isinstance(e, mm.Expression):
        return e
    return (type(e).__name__, *(shape(op) for op in e.list_operands()))


def marked(e):
    return e._properties.force_parenthesis
