import copy

import pytest

from quelmor.modelling.modelling import (
    And, Bool, Expression, ExpressionProperties, Int, IntConstant, Minus, Not, Or,
)

from .shapes import marked, shape


# ---------------------------------------------------------------- records


def test_record_operations():
    plain, other, forced = ExpressionProperties(), ExpressionProperties(False), ExpressionProperties(force_parenthesis=True)
    assert (plain.force_parenthesis, forced.force_parenthesis, ExpressionProperties(True).force_parenthesis) == (
        False, True, True)
    assert plain.can_unify(other) is True and plain.can_unify(forced) is False
    assert plain.can_unify_not_expression() is True and forced.can_unify_not_expression() is False
    assert plain.unify(other) is plain and plain.unify_not_expression() is plain
    with pytest.raises(ValueError) as err:
        forced.unify(plain)
    assert str(err.value) == "Cannot unify " + str(plain)
    # Any flag acts through its == and its truth.
    assert ExpressionProperties(None).can_unify(plain) is False
    assert ExpressionProperties([]).can_unify_not_expression() is True


# ---------------------------------------------------------------- conversion


def test_dispatch_element():
    x = Bool("x")
    assert Expression._dispatch_element(x) is x and x._dispatch_element(x) is x
    assert Expression._dispatch_element(True) is Bool.TRUE and Expression._dispatch_element(False) is Bool.FALSE
    seven = Expression._dispatch_element(7)
    assert type(seven) is IntConstant and seven.constant == 7 and type(seven.constant) is int
    assert Expression._dispatch_element(2**100).constant == 2**100


@pytest.mark.parametrize("value, text", [(1.5, "1.5"), ("abc", "abc"), (None, "None"), ([1], "[1]"), ((), "()")])
def test_dispatch_element_refuses(value, text):
    with pytest.raises(TypeError) as err:
        Expression._dispatch_element(value)
    assert str(err.value) == "Cannot convert " + text + " to an expression"


def test_dispatch_elements_is_lazy():
    x = Bool("x")
    values = Expression._dispatch_elements(x, "s", 3)
    assert next(values) is x
    with pytest.raises(TypeError, match="^Cannot convert s to an expression$"):
        next(values)
    assert next(values).constant == 3


# ---------------------------------------------------------------- with_properties


def test_with_properties_copies_the_tree():
    x, y = Bool("x"), Bool("y")
    node = x & y
    record = ExpressionProperties(True)
    cp = node.with_properties(record)
    assert cp._properties is record and node._properties is x._properties and not marked(node)
    assert shape(cp) == shape(node) and type(cp) is And
    for mine, theirs in zip(cp.operands, node.operands):
        assert mine is not theirs and mine._properties is not theirs._properties and mine.name == theirs.name
    # The copy keeps the sharing of the original.
    shared = Or(node, node).with_properties(ExpressionProperties())
    assert shared.operands[0] is shared.operands[1] is not node
    assert shared.operands[0]._properties is shared.operands[0].operands[0]._properties


def test_with_properties_keeps_the_shared_constants():
    # A parenthesised group holding True must still hold the constant that
    # the translation recognises by identity.
    x = Bool("x")
    cp = (x | True | Not(False)).with_properties(ExpressionProperties(True))
    assert cp.operands[1] is Bool.TRUE and cp.operands[2].operand is Bool.FALSE and cp.operands[0] is not x
    # The constant itself as the root is copied: its record is replaced.
    root = Bool.TRUE.with_properties(ExpressionProperties(True))
    assert root is not Bool.TRUE and root.name == "__CONSTANT_TRUE__" and not marked(Bool.TRUE)


def test_with_properties_other_values_go_through_deepcopy():
    listed = Minus([1, [2]])
    cp = listed.with_properties(ExpressionProperties(True))
    assert marked(cp) and cp.operand == [1, [2]] and cp.operand[1] is not listed.operand[1]

    class Tagged(Bool):
        pass

    tagged = Tagged("t")
    cp = ((Bool("y") & tagged) | True).with_properties(ExpressionProperties(True))
    inner = cp.operands[0].operands[1]
    assert type(inner) is Tagged and inner is not tagged and inner.name == "t"
    assert cp.operands[1] is Bool.TRUE  # the constants stay themselves on this path too


def test_with_properties_honours_copy_hooks():
    class Stamped(Bool):
        def __deepcopy__(self, memo):
            return Bool("copied")

    cp = And(Bool("x"), Stamped("s")).with_properties(ExpressionProperties())
    assert shape(cp) == ("And", "x", "copied")
    x = Bool("x")
    x.extra = [1]
    cp = Not(x).with_properties(ExpressionProperties())
    assert cp.operand.extra == [1] and cp.operand.extra is not x.extra
    assert copy.deepcopy(Not(x)).operand.extra == [1]


def test_deep_trees_copy_hash_and_print_without_crashing():
    x = Bool("x")
    node = x
    for _ in range(100_000):
        node = Not(node)
    assert hash(node) == hash(x)  # an even number of Not cancel out
    cp = node.with_properties(ExpressionProperties(True))
    assert marked(cp) and cp.operand is not node.operand
    text = str(Not(node))
    assert len(text) == 100_002 and text.endswith("~x")
    del node, cp  # deallocation of a deep chain is the interpreter's, also safe


def test_deep_trees_that_need_deepcopy_raise_recursion_error():
    class Tagged(Bool):
        pass

    node = Tagged("x")
    for _ in range(20_000):
        node = Not(node)
    with pytest.raises(RecursionError):
        node.with_properties(ExpressionProperties())
