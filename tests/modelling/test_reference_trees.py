"""Big trees built the same way with ours and with the plain-Python reference
classes: the same text and the same values.

The trees have more distinct variables than a walk looks up before it
judges whether keeping the values it met pays (it stops keeping them when
few are met twice), and then meet some of them again."""

import random

import pytest

from quelmor.modelling import modelling as mm

from ..references.nodes import reference_classes

REFERENCE = reference_classes(slots=True)
LEAVES = 6000


def levels(nodes, steps):
    level = 0
    while len(nodes) > 1:
        step = steps[level % len(steps)]
        paired = [step(nodes[i], nodes[i + 1]) for i in range(0, len(nodes) - 1, 2)]
        if len(nodes) % 2:
            paired.append(nodes[-1])
        nodes = paired
        level += 1
    return nodes[0]


def leaves(classes, names):
    return [~classes.Bool(n) if i % 3 == 1 else classes.Bool(n) for i, n in enumerate(names)]


def and_or(classes, names):
    return levels(leaves(classes, names), [lambda a, b: a & b, lambda a, b: a | b])


def xor_iff(classes, names):
    return levels(leaves(classes, names), [lambda a, b: a ^ b, classes.Iff])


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
