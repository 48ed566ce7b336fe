import functools
import itertools
import operator

import pytest

from quelmor.modelling.modelling import (
    Add, And, Bool, Equality, Expression, GreaterOrEqual, GreaterThan, Iff, Int, IntConstant, LessOrEqual,
    LessThan, Minus, Multiply, Not, Or, Power, Substract, Xor,
)

from .shapes import shape

TRUTH = "^Expression should not be evaluted to a Python boolean expression$"


@pytest.fixture
def calls(monkeypatch):
    """The arguments every operator hands to _unify_or_instantiate."""
    seen = []
    real = Expression._unify_or_instantiate

    def record(a, b, cls):
        seen.append((a, b, cls))
        return real(a, b, cls)

    monkeypatch.setattr(Expression, "_unify_or_instantiate", staticmethod(record))
    return seen


@pytest.mark.parametrize(
    "op, cls",
    [(operator.and_, And), (operator.or_, Or), (operator.xor, Xor), (operator.add, Add),
     (operator.sub, Substract), (operator.mul, Multiply), (operator.pow, Power)],
)
def test_two_operand_operators_go_through_unification(calls, op, cls):
    x, y = Bool("x"), Bool("y")
    result = op(x, y)
    assert calls == [(x, y, cls)] and type(result) is cls
    # A Python value on the left: the reflected method keeps the written order.
    calls.clear()
    op(True, x)
    assert calls == [(Bool.TRUE, x, cls)]
    calls.clear()
    try:
        op(5, x)
    except NotImplementedError:  # the Boolean classes refuse the constant afterwards
        assert cls in (And, Or, Xor)
    (a, b, c), = calls
    assert type(a) is IntConstant and a.constant == 5 and b is x and c is cls


def test_converted_operands(calls):
    x = Bool("x")
    x + True
    x + 1
    assert calls[0][1] is Bool.TRUE and type(calls[1][1]) is IntConstant and calls[1][1].constant == 1


@pytest.mark.parametrize(
    "make, cls, left_is_x",
    [(lambda x: x == 3, Equality, True), (lambda x: x < 3, LessThan, True), (lambda x: x <= 3, LessOrEqual, True),
     (lambda x: x > 3, GreaterThan, True), (lambda x: x >= 3, GreaterOrEqual, True),
     (lambda x: 3 < x, GreaterThan, True), (lambda x: 3 <= x, GreaterOrEqual, True),
     (lambda x: 3 > x, LessThan, True), (lambda x: 3 >= x, LessOrEqual, True), (lambda x: 3 == x, Equality, True)],
)
def test_comparisons_build_nodes_directly(calls, make, cls, left_is_x):
    x = Int("x")
    node = make(x)
    assert type(node) is cls and node.left is x and node.right.constant == 3 and calls == []


def test_equality_and_unary_operators():
    x, y, i, j = Bool("x"), Bool("y"), Int("i"), Int("j")
    assert type(x == y) is Equality and (x == x).left is (x == x).right
    assert type(Expression._dispatch_equality(x, y)) is Iff and type(Expression._dispatch_equality(i, j)) is Equality
    assert type(~x) is Not and (~x).operand is x and type(-i) is Minus and (-i).operand is i
    with pytest.raises(TypeError, match="^Unexpected non boolean operand in a boolean expression$"):
        ~i
    a = x
    a &= y
    assert shape(a) == ("And", "x", "y") and shape(x) == "x"


@pytest.mark.parametrize("bad", [None, 1.5, "a", object()])
def test_unconvertible_operands(bad):
    x = Bool("x")
    for op in (operator.and_, operator.add, operator.lt, operator.eq, operator.ne):
        with pytest.raises(TypeError, match="^Cannot convert .* to an expression$"):
            op(x, bad)
    with pytest.raises(TypeError, match="^Cannot convert"):
        bad + x


def test_operators_never_return_not_implemented():
    class Greedy:
        def __rand__(self, other):
            return "greedy"

    with pytest.raises(TypeError, match="^Cannot convert"):
        Bool("x") & Greedy()


@pytest.mark.parametrize(
    "use",
    [bool, lambda x: x != Bool("y"), lambda x: not x, lambda x: x and x, lambda x: sorted([x, Bool("y")]),
     lambda x: x < Bool("y") < Bool("z"), lambda x: 1 if x == Bool("y") else 0, lambda x: Bool.TRUE or x],
)
def test_truth_tests_are_refused(use):
    with pytest.raises(ValueError, match=TRUTH):
        use(Bool("x"))


@pytest.mark.parametrize(
    "use",
    [lambda x: x / x, lambda x: x // 2, lambda x: x % 2, lambda x: x << 1, lambda x: +x, lambda x: abs(x),
     lambda x: divmod(x, 2), lambda x: x @ x, lambda x: pow(x, 2, 3)],
)
def test_absent_operators(use):
    with pytest.raises(TypeError):
        use(Int("x"))


def test_hash():
    x, y, i = Bool("x"), Bool("y"), Int("i")
    assert hash(x) == hash(y) == hash(Bool) and hash(Bool.TRUE) == hash(Bool.FALSE)
    assert hash(IntConstant(1)) == hash(IntConstant(2)) == hash(IntConstant)
    assert hash(x & y) == hash(y & x) == hash(And) and hash(~~x) == hash(x)
    assert hash(x | ~y) == hash(Or) ^ hash(Bool) ^ hash(Not) ^ hash(Bool) and hash(x + i) != hash(x * i)
    assert hash(Minus(7)) == hash(Minus) ^ hash(7)
    with pytest.raises(NotImplementedError):
        hash(Expression())


def test_expressions_in_containers():
    x, y, i = Bool("x"), Bool("y"), Int("i")
    assert {x: 1}[x] == 1 and x in {x} and len({x, i}) == 2
    assert x in [x, y] and [x] == [x]
    with pytest.raises(ValueError, match=TRUTH):
        {x, y}
    with pytest.raises(ValueError, match=TRUTH):
        x in [y, x]
    with pytest.raises(ValueError, match=TRUTH):
        [x] == [y]
    with pytest.raises(TypeError, match="^Cannot convert a to an expression$"):
        x in ["a"]


def test_left_chains_from_builtins():
    xs = [Bool(f"x{k}") for k in range(50)]
    conj = functools.reduce(operator.and_, xs)
    total = sum(xs)
    assert conj.operands == tuple(xs) and type(conj) is And
    assert shape(total) == ("Add", 0, *(f"x{k}" for k in range(50)))
    prefixes = list(itertools.accumulate(xs[:4], operator.and_))
    assert [len(p.operands) for p in prefixes[1:]] == [2, 3, 4]
