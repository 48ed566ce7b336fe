"""Big trees built the same way with ours and with the plain-Python reference
classes: the same text and the same values.

The trees have more distinct variables than a walk looks up before it
judges whether keeping the values it met pays (it stops keeping them when
few are met twice), and then meet some of them again."""

import random

import pytest

from quelmor.modelling import modelling as mm

from ..references.nodes import reference_classes
from ..references.trees import and_or, xor_iff

REFERENCE = reference_classes(slots=True)
LEAVES = 6000


def clauses(classes, names):
    # Variables made once and met again and again, after the distinct ones.
    rng = random.Random(3)
    xs = [classes.Bool(n) for n in names[:50]]
    distinct = [classes.Bool(n) for n in names]
    out = [distinct[k] | ~distinct[k + 1] | distinct[k + 2] for k in range(0, len(distinct) - 2, 3)]
    for _ in range(2000):
        a, b, c = (rng.choice(xs) for _ in range(3))
        out.append(~a | b | ~c)
    return classes.And(*out)


def mixed(classes, names):
    # Xor over conjunctions and disjunctions over the same variables twice.
    first, second = and_or(classes, names), and_or(classes, names[::-1])
    return classes.Xor(first, second, xor_iff(classes, names[: len(names) // 2]))


class Recording(dict):
    """A mapping that is not an exact dict: a walk under it is never quiet."""


@pytest.mark.parametrize("shape", [and_or, xor_iff, clauses, mixed])
def test_same_text_and_values_as_the_reference(shape):
    names = [f"v{k}" for k in range(LEAVES)]
    ours, reference = shape(mm, names), shape(REFERENCE, names)
    assert str(ours) == str(reference)
    for seed in range(4):
        rng = random.Random(seed)
        bools = {n: rng.random() < (0.5 if seed < 2 else 0.9) for n in names}
        ints = {n: rng.choice([0, 1, 2, 3]) for n in names}
        for interpretation in (bools, ints, Recording(bools)):
            got, expected = ours.evaluate(interpretation), reference.evaluate(interpretation)
            assert got == expected and type(got) is type(expected), (seed, type(interpretation))


class Logged:
    """A value that records the operations applied to it, in order."""

    def __init__(self, log, name):
        self.log, self.name = log, name

    def __xor__(self, o):
        self.log.append(("^", self.name, getattr(o, "name", o)))
        return Logged(self.log, f"({self.name}^{getattr(o, 'name', o)})")

    __rxor__ = __xor__

    def __ixor__(self, o):
        self.log.append(("^=", self.name, getattr(o, "name", o)))
        return Logged(self.log, f"({self.name}^={getattr(o, 'name', o)})")

    def __eq__(self, o):
        self.log.append(("==", self.name, getattr(o, "name", o)))
        return Logged(self.log, f"({self.name}=={getattr(o, 'name', o)})")

    __hash__ = object.__hash__

    def __bool__(self):
        return True


def small_parities(classes):
    # Small Xor and Iff nodes below other nodes, over variables, negations,
    # constants and operands that need a walk of their own (in every place).
    B = classes.Bool
    a, b, c = B("a"), B("b"), B("c")
    return classes.Or(
        classes.Xor(a, ~b, c),
        classes.Xor(classes.GreaterOrEqual(classes.Add(a, b), c), c, a),
        classes.Iff(a, b, c, ~a),
        classes.Iff(classes.Xor(a, b), classes.Iff(b, c)),
        classes.Xor(a, b, classes.Xor(b, c), c),
    )


@pytest.mark.parametrize("values", [
    {"a": True, "b": False, "c": True},
    {"a": 1, "b": 2, "c": 7},
    {"a": 0, "b": True, "c": 3},
])
def test_small_parities_as_the_reference(values):
    ours, reference = small_parities(mm), small_parities(REFERENCE)
    for node, expected in zip(ours.operands, reference.operands):
        got, want = node.evaluate(values), expected.evaluate(values)
        assert got == want and type(got) is type(want), str(node)
    # The same nodes as operands of a walk (where they are evaluated in place).
    got, want = ours.evaluate(values), reference.evaluate(values)
    assert got == want and type(got) is type(want)


def test_small_parities_apply_the_operators_in_order():
    results = []
    for classes in (mm, REFERENCE):
        log = []
        values = {n: Logged(log, n) for n in "abc"}
        B = classes.Bool
        tree = classes.And(classes.Xor(B("a"), B("b"), B("c")), classes.Iff(B("a"), B("b")),
                           classes.Xor(B("c"), classes.GreaterOrEqual(classes.Add(B("a"), B("b")), B("c"))))
        with pytest.raises(TypeError):  # Logged + Logged
            tree.evaluate(values)
        results.append(log)
    assert results[0] == results[1] and results[0][:2] == [("^", "a", "b"), ("^=", "(a^b)", "c")]
