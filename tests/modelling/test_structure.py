import copy

import pytest

from quelmor.modelling.modelling import (
    Add, And, Bool, ExactDictionaryComparator, Expression, ExpressionProperties, Int, IntConstant, Minus, Not, Or,
    Xor,
)

from .shapes import shape


@pytest.fixture
def abcd():
    return Bool("a"), Bool("b"), Bool("c"), Bool("d")


def deep_not(leaf, depth):
    node = leaf
    for _ in range(depth):
        node = Not(node)
    return node


# ---------------------------------------------------------------- exact equality


def test_exactly_equals(abcd):
    a, b, c, _ = abcd
    t = And(a, Or(b, Not(c)))
    assert t.exactly_equals(copy.deepcopy(t)) is True
    assert t.exactly_equals(t.with_properties(ExpressionProperties(True)))  # properties take no part
    assert And(Bool("a"), Bool("b")).exactly_equals(And(a, b))  # atoms by class and name
    assert not And(a, b).exactly_equals(And(b, a))
    assert not And(a, b).exactly_equals(And(a, b, c))
    assert not And(a, b).exactly_equals(Or(a, b))
    assert not Bool("a").exactly_equals(Int("a"))
    assert not And(a, Or(b, c)).exactly_equals(And(a, Or(b, Not(c))))
    assert IntConstant(1).exactly_equals(IntConstant(True)) and not IntConstant(1).exactly_equals(IntConstant(2))
    assert t.exactly_equals(1) is False and a.exactly_equals("a") is False


def test_plain_operands_compare_by_value():
    x = Int("x")
    assert Add(x, 1).exactly_equals(Add(x, True)) and Add(x, 1).exactly_equals(Add(x, 1.0))
    assert not Add(x, 1).exactly_equals(Add(x, IntConstant(1)))
    assert Expression._exactly_equal_constant(1, True) is True
    assert Expression._exactly_equal_constant(IntConstant(1), 1) is False
    assert Add(x, 1)._exactly_equal_operands(Add(x, 1)) is True


def test_exactly_equals_calls_overrides():
    calls = []

    class Loose(Bool):
        def exactly_equals(self, o):
            calls.append(o.name)
            return True

    a = Bool("a")
    assert And(a, Loose("p")).exactly_equals(And(a, Bool("q")))
    assert calls == ["q"]

    class Strict(And):
        def _exactly_equal_constant(self, x, y):
            return x is y

    assert not Strict(a, Bool("b")).exactly_equals(Strict(a, Bool("b")))
    b = Bool("b")
    assert Strict(a, b).exactly_equals(Strict(a, b))


def test_find_exactly_equals(abcd):
    a, b, c, d = abcd
    inner = Or(c, Not(d))
    t = And(a, Not(b), inner)
    assert t.find_exactly_equals(And(a, Not(b), inner)) is t
    assert t.find_exactly_equals(Not(Bool("d"))) is inner  # the direct operand holding the match
    assert t.find_exactly_equals(Not(Bool("b"))) is t.operands[1]
    assert t.find_exactly_equals(Bool("zz")) is None
    with pytest.raises(TypeError, match=r"^Expected an Expression but found <class 'int'>$"):
        t.find_exactly_equals(1)


# ---------------------------------------------------------------- maps


def test_map_tree_order_and_rebuilding(abcd):
    a, b, _, _ = abcd
    seen = []

    def f(e):
        seen.append(shape(e))
        return e

    t = And(a, Not(b))
    m = t.map_tree(f)
    assert seen == ["a", "b", ("Not", "b"), ("And", "a", ("Not", "b"))]
    assert m.exactly_equals(t) and m is not t and m.operands[1] is not t.operands[1]
    assert m.operands[0] is a and m.operands[1].operand is b
    assert t.map_tree([]) is t and t.map_tree(()) is t


def test_map_tree_lists_of_functions(abcd):
    a, b, c, _ = abcd

    def swap(e):
        return Bool("b") if isinstance(e, Bool) and e.name == "a" else e

    def to_or(e):
        return Or(*e.operands) if type(e) is And else e

    t = And(a, Not(And(b, c)))
    assert shape(t.map_tree([swap, to_or])) == shape(t.map_tree(swap).map_tree(to_or)) == (
        "Or", "b", ("Not", ("Or", "b", "c")))
    atom_to_node = [lambda e: Not(e) if isinstance(e, Bool) else e, lambda e: e]
    assert shape(a.map_tree(atom_to_node)) == ("Not", "a")
    assert shape(And(a, b).map_tree([lambda e: c, lambda e: Not(e)])) == ("Not", "c")
    assert shape(Add(Int("x"), 2).map_tree(lambda e: e * 2 if type(e) is int else e)) == ("Add", "x", 4)
    with pytest.raises(AttributeError):
        And(a, b).map_tree([lambda e: 5, lambda e: e])


def test_map_tree_reaches_overrides(abcd):
    a, b, _, _ = abcd

    class Frozen(Not):
        def map_tree(self, fn):
            return self

    frozen = Frozen(a)
    t = And(frozen, Not(b))
    m = t.map_tree(lambda e: e)
    assert m.operands[0] is frozen and m.operands[1] is not t.operands[1]


def test_map_tree_errors_pass_through(abcd):
    a, b, _, _ = abcd

    def boom(e):
        raise LookupError("boom")

    with pytest.raises(LookupError, match="boom"):
        And(a, b).map_tree(boom)


def test_convergence(abcd):
    a, b, c, _ = abcd
    passes = []

    def identity(e):
        if e is not None and type(e) is And:
            passes.append(1)
        return e

    t = And(a, b)
    r = t.map_tree_convergence(identity)
    assert len(passes) == 1 and r.exactly_equals(t) and r is not t

    def strip_not(e):  # ~~x -> x, one layer a pass
        if isinstance(e, Not) and isinstance(e.operand, Not):
            return e.operand.operand
        return e

    roots = []
    t = And(deep_not(a, 4), c)
    r = t.map_tree_convergence([strip_not, lambda e: (roots.append(1) if type(e) is And else None) or e])
    assert shape(r) == ("And", "a", "c") and len(roots) == 2  # one changing pass, one to confirm

    steps = []

    def peel(e):
        steps.append(1)
        return e.operand if isinstance(e, Not) else e

    assert shape(deep_not(a, 3).map_convergence(peel)) == "a" and len(steps) == 4


# ---------------------------------------------------------------- listing and flattening


def test_rec_list_operands(abcd):
    a, b, c, _ = abcd
    n = Not(b)
    assert a.rec_list_operands() == []
    listed = And(a, n).rec_list_operands()
    assert [shape(e) for e in listed] == ["a", ("Not", "b"), "b"] and listed[1] is n
    s = And(a, b)
    assert len(Or(s, s).rec_list_operands()) == 6
    assert [shape(e) for e in Minus(Add(Int("x"), 3)).rec_list_operands()] == [("Add", "x", 3), "x", 3]


def test_flatten(abcd):
    a, b, c, d = abcd
    e = Bool("e")
    t = And(a, And(b, And(c, d)), e)
    f = t.flatten()
    assert shape(f) == ("And", "a", "e", "b", "c", "d")
    assert t.try_flatten().exactly_equals(f) and a.try_flatten() is a and Not(a).try_flatten().operand is a
    assert shape(And(a, Or(b, And(c, d))).flatten()) == ("And", "a", ("Or", "b", ("And", "c", "d")))
    marked = And(b, c).with_properties(ExpressionProperties(True))
    assert shape(And(a, marked).flatten()) == ("And", "a", "b", "c")
    flat = And(a, b)
    assert flat.flatten() is not flat and flat.flatten().operands == (a, b)
    assert not flat.flatten()._properties.force_parenthesis

    class MyAnd(And):
        pass

    assert shape(And(a, MyAnd(b, c)).flatten()) == ("And", "a", "b", "c")
    assert type(MyAnd(a, And(b, c)).flatten()) is MyAnd


# ---------------------------------------------------------------- deep trees


def test_deep_trees_are_walked_without_recursion():
    a = Bool("a")
    t = deep_not(a, 100_000)
    u = deep_not(Bool("a"), 100_000)
    assert t.exactly_equals(u)
    assert not t.exactly_equals(deep_not(Bool("b"), 100_000))
    assert t.find_exactly_equals(Bool("a")) is t.operand
    assert t.evaluate({"a": True}) is True
    assert t.map_tree(lambda e: e).exactly_equals(t)
    assert len(t.rec_list_operands()) == 100_000
    chain = a
    for i in range(50_000):
        chain = And(chain, Bool("x"))
    assert len(chain.flatten().operands) == 50_001


# ---------------------------------------------------------------- the key wrapper


def test_exact_dictionary_comparator(abcd):
    a, b, _, _ = abcd
    t = And(a, b)
    key = ExactDictionaryComparator(t)
    assert key.obj is t and hash(key) == hash(t)
    assert key == ExactDictionaryComparator(t) and not key == ExactDictionaryComparator(And(a, b))
    cache = {key: 1, ExactDictionaryComparator(And(a, b)): 2}
    assert cache[ExactDictionaryComparator(t)] == 1 and len(cache) == 2
    with pytest.raises(TypeError, match="^ExactDictionaryComparator is only intended to be used as a dict wrapper$"):
        key == t
    assert ExactDictionaryComparator.__doc__ == (
        "\n    A class to compare two dictionaries for exact matching of the objects.\n"
        "    Used to implement the translation cache.\n    ")
    with pytest.raises(TypeError):
        hash(ExactDictionaryComparator([]))
