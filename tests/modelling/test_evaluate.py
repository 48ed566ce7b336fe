import pytest

from quelmor.modelling.modelling import (
    Add, And, Bool, Equality, Expression, GreaterOrEqual, GreaterThan, If, Iff, Int, IntConstant, LessOrEqual,
    LessThan, Minus, Multiply, Not, Or, Power, Substract, Xor,
)

a, b, c = Bool("a"), Bool("b"), Bool("c")
x, y, z = Bool("x"), Bool("y"), Bool("z")
i, j = Int("i"), Int("j")


@pytest.mark.parametrize("tree, interpretation, value", [
    (IntConstant(7), {}, 7),
    (Add(a, b, c), {"a": True, "b": False, "c": True}, 2),
    (Add(a), {"a": True}, 1),
    (Minus(a), {"a": True}, -1),
    (Substract(a, b), {"a": True, "b": False}, 1),
    (Add(i, 3), {"i": 4}, 7),
    (Minus(5), {}, -5),
    (Multiply(i, j, 2), {"i": 3, "j": 5}, 30),
    (Power(IntConstant(2), IntConstant(-1)), {}, 0.5),
    (Power(i, j), {"i": 3, "j": 100}, 3 ** 100),
    (Add(i, j), {"i": 2 ** 80, "j": 1.5}, 2 ** 80 + 1.5),
    (Add(), {}, 0), (Multiply(), {}, 1), (And(), {}, True), (Or(), {}, False),
    (And(a), {"a": 3}, True), (Or(a), {"a": 0}, False),
    # ints in Boolean nodes
    (Not(x), {"x": 2}, False),
    (And(x, y), {"x": 2, "y": True}, True),
    (Xor(x, y), {"x": 2, "y": True}, 3),
    (Iff(x, y), {"x": 2, "y": True}, False),
    (If(y, x), {"x": 2, "y": True}, 2),
    (If(y, z), {"y": True, "z": 5}, 5),
    # chains
    (Iff(a, b, c), {"a": False, "b": False, "c": False}, False),
    (Iff(a, b, c), {"a": False, "b": False, "c": True}, True),
    (Iff(a, b, c), {"a": True, "b": True, "c": True}, True),
    (Xor(a, b, c), {"a": True, "b": True, "c": True}, True),
    (GreaterOrEqual(Add(a, b, c), IntConstant(2)), {"a": True, "b": False, "c": True}, True),
    (Equality(i, j), {"i": 1, "j": 1}, True), (LessThan(i, j), {"i": 1, "j": 1}, False),
    (LessOrEqual(i, j), {"i": 1, "j": 1}, True), (GreaterThan(i, j), {"i": 2, "j": 1}, True),
    (Bool.FALSE, {"__CONSTANT_FALSE__": False}, False),
])
def test_values(tree, interpretation, value):
    got = tree.evaluate(dict(interpretation, unused=object()))
    assert got == value and type(got) is type(value)


def test_short_circuits_and_missing_names():
    assert Or(a, Bool.TRUE).evaluate({"a": True}) is True
    with pytest.raises(KeyError, match="__CONSTANT_TRUE__"):
        Or(a, Bool.TRUE).evaluate({"a": False})
    assert Or(a, Bool.TRUE).evaluate({"a": False, "__CONSTANT_TRUE__": True}) is True
    assert And(a, b).evaluate({"a": 0}) is False
    assert If(a, b).evaluate({"a": False}) is True
    with pytest.raises(KeyError, match="'i'"):
        Add(i, j).evaluate({})
    with pytest.raises(KeyError, match="'i'"):
        Substract(i, j).evaluate({})


def test_errors_of_values_pass_through():
    with pytest.raises(TypeError):
        Add(i, j).evaluate({"i": 1, "j": "s"})
    with pytest.raises(ZeroDivisionError):
        Power(i, j).evaluate({"i": 0, "j": -1})
    with pytest.raises(ValueError, match="^Expression should not be evaluted"):
        Not(a).evaluate({"a": b})
    assert Xor(a, b).evaluate({"a": b, "b": c}).exactly_equals(Xor(b, c))  # values that are expressions
    assert Add(a).evaluate({"a": b}).exactly_equals(Add(IntConstant(0), b))
    with pytest.raises(AttributeError):
        Expression().evaluate  # noqa: B018 (the bases define no evaluate)


def test_any_mapping_serves():
    class Everything:
        def __getitem__(self, name):
            return len(name)

    assert Add(Int("abc"), Int("de")).evaluate(Everything()) == 5


def test_overrides_are_called():
    seen = []

    class Loud(Bool):
        def evaluate(self, interpretation):
            seen.append(self.name)
            return super().evaluate(interpretation)

    class Quiet(And):
        @staticmethod
        def _evaluate_constant(op, interpretation):
            return True

    p, q = Loud("p"), Loud("q")
    assert And(p, Not(q)).evaluate({"p": True, "q": False}) is True and seen == ["p", "q"]
    assert Quiet(a, b).evaluate({}) is True


def test_deep_and_wide_trees():
    t = a
    for _ in range(200_000):
        t = Not(t)
    assert t.evaluate({"a": False}) is False
    wide = Add(*[Int(f"v{k}") for k in range(1000)])
    assert wide.evaluate({f"v{k}": k for k in range(1000)}) == sum(range(1000))
