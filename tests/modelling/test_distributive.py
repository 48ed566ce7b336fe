"""Distributive CNF: Expression.distributive_cnf and the steps of DistributiveCNF."""

import itertools
import random

import pytest

from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import And, Bool, DistributiveCNF, If, Iff, Int, IntConstant, Not, Or, Xor

from .shapes import shape

a, b, c, d, e, f = (Bool(n) for n in "abcdef")


def test_class_body():
    assert [n for n in vars(DistributiveCNF) if not n.startswith("__")] == [
        "first_step", "second_step", "third_step", "to_cnf"]
    assert all(isinstance(vars(DistributiveCNF)[n], staticmethod)
               for n in ("first_step", "second_step", "third_step", "to_cnf"))
    assert DistributiveCNF.__doc__ == (
        "\n    A class for CNF representation using distributive properties.\n"
        "    This class has the same logic that students would use in class to apply the distributive properties "
        "to reduce a formula to CNF.\n    ")
    assert list(vars(mm.Expression)).index("distributive_cnf") + 1 == list(vars(mm.Expression)).index(
        "tseytin_operands")


@pytest.mark.parametrize("expr, expected", [
    (Or(And(a, b), c), ("And", ("Or", "c", "a"), ("Or", "c", "b"))),
    (Or(And(a, b), And(c, d)), ("And", ("Or", "b", "c"), ("Or", "b", "d"), ("Or", "a", "c"), ("Or", "a", "d"))),
    (Not(And(a, Or(b, c))), ("And", ("Or", ("Not", "a"), ("Not", "b")), ("Or", ("Not", "a"), ("Not", "c")))),
    (If(a, b), ("Or", ("Not", "a"), "b")),
    (Iff(a, b), ("And", ("Or", ("Not", "a"), "b"), ("Or", ("Not", "b"), "a"))),
    (Xor(a, b), ("And", ("Or", ("Not", "b"), "b"), ("Or", ("Not", "b"), ("Not", "a")), ("Or", "a", "b"),
                 ("Or", "a", ("Not", "a")))),
    (Or(a, Or(b, c), d, Or(e, f)), ("Or", "e", "f", "b", "c", "a", "d")),
    (Or(a, Not(b)), ("Or", "a", ("Not", "b"))),
    (a, "a"),
    (Or(a, Bool.TRUE), ("Or", "a", "__CONSTANT_TRUE__")),
])
def test_documented_results(expr, expected):
    before = shape(expr)
    assert shape(expr.distributive_cnf()) == expected
    assert shape(expr) == before


def test_debug_lines(capsys):
    result = Or(And(a, b), c).distributive_cnf(debug=True)
    assert capsys.readouterr().out == (
        "First step\t a & b | c\nSecond step\t a & b | c\n"
        "Mid Third step\t (c | a) & (c | b)\nThird step\t (c | a) & (c | b)\n")
    assert str(result) == "(c | a) & (c | b)"
    Not(Not(a)).distributive_cnf(debug=1)
    assert capsys.readouterr().out.splitlines() == [
        "First step\t ~~a", "Mid Second step\t a", "Second step\t a", "Third step\t a"]


@pytest.mark.parametrize("expr, error, message", [
    (Int("i"), Exception, "Cannot express i as a distributive cnf"),
    (Int("i") + 1, Exception, "Cannot express i + 1 as a distributive cnf"),
    (mm.Equality(a, b), TypeError, "Cannot express a == b as a distributive cnf"),
    (Or(a, b < 2), TypeError, "Cannot express 2 as a distributive cnf"),  # met bottom up
    (IntConstant(3), NotImplementedError, "On type <class 'quelmor.modelling.modelling.IntConstant'>"),
])
def test_errors(expr, error, message):
    with pytest.raises(error) as info:
        expr.distributive_cnf()
    assert type(info.value) is error and str(info.value) == message


def test_to_cnf_called_directly_skips_the_check():
    assert shape(DistributiveCNF.to_cnf(Int("i"))) == "i"  # a variable passes the first step
    with pytest.raises(TypeError, match="^Cannot express 3 as a distributive cnf$"):
        DistributiveCNF.to_cnf(IntConstant(3))
    assert shape(DistributiveCNF.second_step(Not(Or(a, b)))) == ("And", ("Not", "a"), ("Not", "b"))
    assert shape(DistributiveCNF.third_step(And(a, And(b, c), And(d)))) == ("And", "d", "b", "c", "a")


def test_replaced_steps_are_followed(monkeypatch):
    seen = []
    original = DistributiveCNF.second_step
    monkeypatch.setattr(DistributiveCNF, "second_step", staticmethod(lambda x: seen.append(x) or original(x)))
    assert shape(Not(And(a, b)).distributive_cnf()) == ("Or", ("Not", "a"), ("Not", "b"))
    assert seen

    class Mine(DistributiveCNF):
        @staticmethod
        def to_cnf(x, debug=False):
            return ("mine", debug)

    monkeypatch.setattr(mm, "DistributiveCNF", Mine)
    assert a.distributive_cnf(debug=True) == ("mine", True)


def is_cnf(x):
    def clause(y):
        return y.is_literal() or (isinstance(y, Or) and all(z.is_literal() for z in y.operands))
    return clause(x) or (isinstance(x, And) and all(clause(y) for y in x.operands))


def random_tree(rnd, depth):
    """A random tree of two- and three-operand connectives over a, b, c, d and the constants."""
    if depth == 0 or rnd.random() < 0.2:
        return rnd.choice((a, b, c, d, a, b, c, d, Bool.TRUE, Bool.FALSE))
    kind = rnd.choice(("And", "Or", "Xor", "Not", "If", "Iff"))
    sub = lambda: random_tree(rnd, depth - 1)  # noqa: E731
    if kind == "Not":
        return Not(sub())
    if kind == "If":
        return If(sub(), sub())
    return getattr(mm, kind)(*[sub() for _ in range(rnd.choice((2, 2, 3)))])


@pytest.mark.parametrize("seed", [11, 12])
def test_random_trees_keep_their_value(seed):
    rnd = random.Random(seed)
    names = "abcd"
    constants = {"__CONSTANT_TRUE__": True, "__CONSTANT_FALSE__": False}
    for _ in range(200):
        expr = random_tree(rnd, rnd.randint(1, 2))
        result = expr.distributive_cnf()
        assert is_cnf(result), str(result)
        for values in itertools.product([False, True], repeat=len(names)):
            interpretation = dict(zip(names, values), **constants)
            assert bool(result.evaluate(interpretation)) == bool(expr.evaluate(interpretation)), str(expr)
