import os
import subprocess
import sys
import textwrap

import pytest

import quelmor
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


@pytest.fixture(scope="module")
def long_cnf():
    """5,000 clauses over 50 variables (long enough to be walked with the
    nodes ahead warmed), with an interpretation that satisfies all but the
    clauses over v0 alone."""
    vs = [Bool(f"v{k}") for k in range(50)]
    clauses = [vs[k % 50] | ~vs[(k * 7) % 50] | vs[(k * 3 + 1) % 50] for k in range(5000)]
    return vs, clauses, {f"v{k}": k % 2 == 1 for k in range(50)}


def test_long_conjunctions(long_cnf):
    vs, clauses, interpretation = long_cnf
    cnf = And(*clauses)
    expected = all(c.evaluate(interpretation) for c in clauses)
    assert cnf.evaluate(interpretation) is expected
    assert cnf.evaluate({k: True for k in interpretation}) is True
    # A new node for every occurrence of a name, as the text parser makes:
    # each is read by its name, and ints and bools are told apart.
    fresh = And(*[Bool(f"v{k % 50}") | ~Bool(f"v{(k * 7) % 50}") | Bool(f"v{(k * 3 + 1) % 50}") for k in range(5000)])
    assert fresh.evaluate(interpretation) is expected
    assert fresh.evaluate({k: int(v) * 3 for k, v in interpretation.items()}) is expected
    # The first false clause decides; names after it are not looked up.
    assert And(*clauses, Or(vs[0], vs[0]), Bool("missing")).evaluate({k: False for k in interpretation}) is False
    with pytest.raises(KeyError, match="'missing'"):
        And(*clauses, Bool("missing")).evaluate({k: True for k in interpretation})
    # Values that are not bools: ints, then an expression, then a user's object.
    ints = {k: int(v) * 3 for k, v in interpretation.items()}
    assert cnf.evaluate(ints) is expected and Add(*vs * 100).evaluate(ints) == 100 * sum(ints.values())
    with pytest.raises(ValueError, match="^Expression should not be evaluted"):
        cnf.evaluate(dict(interpretation, v1=vs[2]))
    # Clauses whose last operand needs a walk of its own.
    counted = And(*[Or(c.operands[0], Add(*vs) >= 0) for c in clauses])
    assert counted.evaluate({k: 0 for k in interpretation}) is True
    assert counted.evaluate({k: -1 for k in interpretation}) is True  # each first operand is true
    assert counted.evaluate(dict({k: 0 for k in interpretation}, v9=-1)) is False


def test_long_conjunction_changed_while_evaluated():
    # A value's truth test empties the clauses ahead of the walk: what it
    # then reads is the tree as it is (held, never freed under it).
    code = textwrap.dedent(
        """
        from quelmor.modelling.modelling import *
        vs = [Bool(f"v{k}") for k in range(50)]
        clauses = [vs[k % 50] | ~vs[(k + 1) % 50] | vs[(k + 2) % 50] for k in range(6000)]

        class Hostile:
            def __bool__(self):
                for c in clauses:
                    c.operands = ()
                clauses.clear()
                return True

        interpretation = {f"v{k}": False for k in range(50)}
        interpretation["v49"] = Hostile()
        print(And(*clauses).evaluate(interpretation))
        """
    )
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.path.dirname(os.path.dirname(quelmor.__file__)))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False"
