import functools
import itertools
import operator

import pytest

from quelmor.modelling.modelling import Add, And, Bool, Expression, ExpressionProperties, Int, Or

from .shapes import marked, shape


@pytest.fixture
def v():
    x, y, z, w = (Bool(n) for n in "xyzw")
    i, j = Int("i"), Int("j")
    return x, y, z, w, i, j


def P(e):
    return e.with_properties(ExpressionProperties(force_parenthesis=True))


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda x, y, z, w, i, j: x & y, ("And", "x", "y")),
        (lambda x, y, z, w, i, j: x & y & z, ("And", "x", "y", "z")),
        (lambda x, y, z, w, i, j: x & (y & z), ("And", "x", "y", "z")),
        (lambda x, y, z, w, i, j: (x & y) & (z & w), ("And", "x", "y", "z", "w")),
        (lambda x, y, z, w, i, j: (x | y) & (z & w), ("And", ("Or", "x", "y"), "z", "w")),
        (lambda x, y, z, w, i, j: (x & y) | z, ("Or", ("And", "x", "y"), "z")),
        (lambda x, y, z, w, i, j: x | y & z, ("Or", "x", ("And", "y", "z"))),
        (lambda x, y, z, w, i, j: x ^ y ^ z, ("Xor", "x", "y", "z")),
        (lambda x, y, z, w, i, j: 1 + i + 2, ("Add", 1, "i", 2)),
        (lambda x, y, z, w, i, j: i * 2 * j, ("Multiply", "i", 2, "j")),
        (lambda x, y, z, w, i, j: x - y - z, ("Substract", ("Substract", "x", "y"), "z")),
        (lambda x, y, z, w, i, j: i ** 2 ** j, ("Power", "i", ("Power", 2, "j"))),
        (lambda x, y, z, w, i, j: i ** j ** 2, ("Power", "i", ("Power", "j", 2))),
        (lambda x, y, z, w, i, j: P(x & y) & z, ("And", ("And", "x", "y"), "z")),
        (lambda x, y, z, w, i, j: x & P(y & z), ("And", "x", ("And", "y", "z"))),
        (lambda x, y, z, w, i, j: P(x) & y & z, ("And", "x", "y", "z")),
        (lambda x, y, z, w, i, j: x & x, ("And", "x", "x")),
    ],
)
def test_worked_examples(v, build, expected):
    assert shape(build(*v)) == expected


def test_records_of_results(v):
    x, y, z, w, i, j = v
    assert (x & y)._properties is x._properties
    assert (True & x)._properties is Bool.TRUE._properties
    merged = x & y & z
    assert merged._properties is not x._properties and not marked(merged)
    group = P(x & y)
    built = group & z
    assert built.operands[0] is group and not marked(built) and built._properties is not group._properties
    assert (z & group).operands[1] is group
    assert shape(P(x) & y & z) == ("And", "x", "y", "z")


def test_intermediate_nodes_are_unchanged(v):
    x, y, z, w, i, j = v
    a = x & y
    b = a & z
    assert a.operands == (x, y) and b.operands == (x, y, z) and b.operands[0] is x
    assert Expression._unify_or_instantiate(And(x, y), And(z, w), And).operands == (x, y, z, w)
    assert shape(And(And(x, y), And(z, w))) == ("And", ("And", "x", "y"), ("And", "z", "w"))


def test_records_that_differ_block_merging(v):
    x, y, z, w, i, j = v
    odd = And(x, y).with_properties(ExpressionProperties(None))
    assert shape(odd & And(z, w)) == ("And", ("And", "x", "y"), ("And", "z", "w"))
    same = And(x, y).with_properties(ExpressionProperties(False))
    assert shape(same & z) == ("And", "x", "y", "z")


def test_direct_calls_with_plain_values(v):
    x, y, z, w, i, j = v
    node = Expression._unify_or_instantiate(3, i, Add)
    assert node.operands == (3, i) and node._properties is i._properties
    assert Expression._unify_or_instantiate(3, 4, Add).operands == (3, 4)
    with pytest.raises(AttributeError):
        Expression._unify_or_instantiate(3, x, And)  # the And check meets a plain int
    assert And(x, y).unify(z, Or, True) is None and x.unify(y, And, True) is None


def test_constructor_errors_pass_through(v):
    x, y, z, w, i, j = v
    with pytest.raises(TypeError, match="^Unexpected non boolean operand in a boolean expression$"):
        x & i
    with pytest.raises(TypeError, match="^Unexpected non boolean operand in a boolean expression$"):
        (x & y) & i


def test_an_overridden_unify_is_called(v):
    x, y, z, w, i, j = v

    class Loud(And):
        def unify(self, o, cls, is_primary):
            return ("unified", o, is_primary)

    assert Loud(x, y) & z == ("unified", z, True)
    assert z & Loud(x, y) == ("unified", z, False)


def test_nodes_held_only_by_a_container_are_not_grown(v):
    # A reference count of one does not mean nobody can see the node.
    x, y, z, w, i, j = v
    pair = (x & y, z)
    assert shape(operator.and_(*pair)) == ("And", "x", "y", "z")
    assert shape(pair[0]) == ("And", "x", "y")
    pairs = [(x & y, z)]
    list(itertools.starmap(operator.and_, pairs))
    assert shape(pairs[0][0]) == ("And", "x", "y")
    extend = functools.partial(operator.and_, x & y)
    assert shape(extend(z)) == ("And", "x", "y", "z") and shape(extend(w)) == ("And", "x", "y", "w")
