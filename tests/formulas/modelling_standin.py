"""A minimal stand-in for the modelling classes the variable pool loads late.

Used only while the real modelling module is not built; it offers exactly
what the pool relies on: Expression, AtomVariable, Bool and Not.
"""

import re
import types


class Expression:
    def is_literal(self):
        return False

    def __str__(self):
        return self.represent()


class AtomVariable(Expression):
    def __init__(self, name):
        self.name = name

    def represent(self):
        return self.name

    def __str__(self):
        return self.name


class Bool(AtomVariable):
    name_pattern = r"[A-Za-z_][A-Za-z0-9_]*"

    def __init__(self, name):
        if not re.fullmatch(self.name_pattern, name):
            raise ValueError("Invalid name " + name)
        super().__init__(name)

    def is_literal(self):
        return True

    def __eq__(self, other):
        return type(other) is type(self) and other.name == self.name

    __hash__ = None

    def __invert__(self):
        return Not(self)


class Not(Expression):
    def __init__(self, operand):
        if not isinstance(operand, Expression):
            raise TypeError("Cannot convert " + str(operand) + " to an expression")
        self.operand = operand

    def is_literal(self):
        return isinstance(self.operand, AtomVariable) and self.operand.is_literal()

    def represent(self):
        return "~" + str(self.operand)

    def __eq__(self, other):
        return type(other) is type(self) and other.operand == self.operand

    __hash__ = None


class And(Expression):
    def __init__(self, *operands):
        self.operands = operands

    def represent(self):
        return " & ".join(map(str, self.operands))


def install(monkeypatch):
    """Puts the stand-in where the pool looks: quelmor.modelling(.modelling)."""
    module = types.ModuleType("quelmor.modelling.modelling")
    for cls in (Expression, AtomVariable, Bool, Not, And):
        setattr(module, cls.__name__, cls)
    package = types.ModuleType("quelmor.modelling")
    package.__path__ = []
    for cls in (Expression, AtomVariable, Bool, Not, And):
        setattr(package, cls.__name__, cls)
    package.modelling = module
    monkeypatch.setitem(__import__("sys").modules, "quelmor.modelling", package)
    monkeypatch.setitem(__import__("sys").modules, "quelmor.modelling.modelling", module)
    return package
