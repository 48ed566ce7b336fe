import pytest

from quelmor.modelling.modelling import (
    Add, And, Bool, Expression, If, Iff, Int, IntConstant, Minus, Multiply, Not, Or, Power, Substract, Xor,
)

from .shapes import shape

x, y = Int("x"), Int("y")
p, q = Bool("p"), Bool("q")


@pytest.mark.parametrize("call, value", [
    (lambda: And.operate(6, 3), 2), (lambda: Or.operate(6, 3), 7), (lambda: Xor.operate(6, 3), 5),
    (lambda: And.operate(True, False), False), (lambda: Add.operate(7), 7), (lambda: Multiply.operate(2, 3, 4), 24),
    (lambda: Not.operate(True), False), (lambda: Not.operate(False), True), (lambda: Not.operate(5), -6),
    (lambda: If.operate(0, 5), True), (lambda: If.operate(2, 0), 0),
    (lambda: Iff.operate(2, 3), 3), (lambda: Iff.operate(0, 0), True), (lambda: Iff.operate(2, 0), False),
    (lambda: Power.operate(2, -1), 0.5), (lambda: Substract.operate(7, 2), 5), (lambda: Minus.operate(4), -4),
    (lambda: Add.operate(2 ** 70, 1), 2 ** 70 + 1),
])
def test_operate_on_values(call, value):
    got = call()
    assert got == value and type(got) is type(value)


def test_operate_on_expressions_and_errors():
    assert shape(Not.operate(p)) == ("Not", "p") and shape(Add.operate(x, 1, y)) == ("Add", "x", 1, "y")
    with pytest.raises(IndexError, match="tuple index out of range"):
        Add.operate()
    for cls in (Expression, Bool, Int):
        with pytest.raises(NotImplementedError, match=f"^On type {cls}$".replace(".", r"\.")):
            cls.operate(1, 2)
    with pytest.raises(ValueError, match="^Expression should not be evaluted"):
        If.operate(p, q)


@pytest.mark.parametrize("node, folded", [
    (Add(x, 1, 2), ("Add", 3, "x")),
    (Multiply(2, x, 3), ("Multiply", 6, "x")),
    (Add(x, 2, y, 3), ("Add", 5, "x", "y")),
    (Add(x, 5), ("Add", 5, "x")),
    (Add(1, 2), ("Add", 3)),
    (Add(x, IntConstant(1), -1), ("Add", 0, "x")),
    (Multiply(x, 0, y), ("Multiply", 0, "x", "y")),
    (Add(x, True, True), ("Add", 2, "x")),
    (Not(p), ("Not", "p")),
    (Substract(x, IntConstant(1)), ("Substract", "x", 1)),
    (Power(x, IntConstant(2)), ("Power", "x", 2)),
])
def test_try_simplify_constants(node, folded):
    r = node.try_simplify_constants()
    assert shape(r) == folded and r is not node
    assert not r._properties.force_parenthesis
    if isinstance(r, (Add, Multiply)):
        assert type(r.operands[0]) is IntConstant


def test_try_simplify_constants_returns_the_node_or_a_value():
    for node in (Add(x, y), Add(x, Add(1, 2)), Add(x, 1.5), Add(), And(p, Bool.TRUE), IntConstant(4), Bool.TRUE, p):
        assert node.try_simplify_constants() is node
    m = Minus(IntConstant(3))
    r = m.try_simplify_constants()
    assert type(r) is Minus and r is not m and r.operand is m.operand
    assert Minus(3).try_simplify_constants() == -3
    with pytest.raises(ValueError, match="^Expression should not be evaluted"):
        If(p, q).try_simplify_constants()
    with pytest.raises(NotImplementedError, match="^On type <class 'quelmor.modelling.modelling.Equality'>$"):
        (x == 1).try_simplify_constants()


def test_folding_uses_the_class_operate():
    class Saturating(Add):
        @staticmethod
        def operate(*ops):
            return min(sum(ops), 10)

    assert shape(Saturating(x, 7, 8).try_simplify_constants()) == ("Saturating", 10, "x")
