"""PBNormalization: the normal form of comparisons and the extraction of weights, literals and bound."""

import os
import random
import subprocess
import sys
import textwrap

import pytest

from quelmor._native import _layout_paths
from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import (
    Add, Bool, ExpressionProperties, Int, IntConstant, LessThan, Minus, Multiply, Not, PBNormalization as PB,
    Power, Substract,
)

from tests.isolated import SRC

from ..references.pb import Reference
from .shapes import shape


@pytest.fixture
def ab():
    return Bool("a"), Bool("b")


VERSIONS = ["C++ copy", "passes"]


@pytest.fixture(params=VERSIONS)
def version(request, monkeypatch):
    """The native version of the rules a test runs: the one over a C++ copy of
    the tree (taken while every step is the module's own and the nodes are
    pristine), or the passes over the Python nodes, forced by replacing a step
    with a wrapper that does the same. Both must give what the rules written
    out give; the module's count of calls per version shows that the intended
    one ran, and the other never did."""
    if request.param == "C++ copy" and not _layout_paths()["types"]:
        # Without class versions nothing tells a class changed since load,
        # so no tree counts as pristine and the copy is never taken.
        pytest.skip("the generic layout paths keep no class versions")
    if request.param == "passes":
        same = PB.collapse_not
        monkeypatch.setattr(PB, "collapse_not", staticmethod(lambda c: same(c)))
    before = mm._pb_paths()
    yield request.param
    runs = [after - b for after, b in zip(mm._pb_paths(), before)]
    ran = VERSIONS.index(request.param)
    assert runs[ran] > 0 and runs[1 - ran] == 0, runs


def test_class_body():
    assert [n for n in vars(PB) if not n.startswith("__")] == [
        "normalize_direction", "check_operands", "check_unit", "collapse_not", "parse_unit", "check_structure",
        "reinterpret_sum", "collapse_constants", "reorder_sides", "normalize", "extract"]
    assert all(isinstance(v, staticmethod) for n, v in vars(PB).items() if not n.startswith("__"))
    assert PB.__doc__ == ("\n    A class for normalizing pseudo-Boolean expressions.\n"
                          "    This class has all the logic procedure of normalizing from different sides.\n    ")
    assert PB.normalize.__qualname__ == "PBNormalization.normalize"


# ---------------------------------------------------------------- normal forms

A, B = Bool("a"), Bool("b")


@pytest.mark.parametrize("constraint, expected", [
    (A + B <= 1, ("LessThan", ("Add", "a", "b"), 2)),
    (A + B >= 1, ("LessThan", ("Add", ("Multiply", -1, "a"), ("Multiply", -1, "b")), 0)),
    (A + B > 1, ("LessThan", ("Add", ("Multiply", -1, "a"), ("Multiply", -1, "b")), -1)),
    (A < B, ("LessThan", ("Add", "a", ("Multiply", -1, "b")), 0)),
    (A < 2, ("LessThan", "a", 2)),
    (A - B < 1, ("LessThan", ("Add", "a", ("Multiply", -1, "b")), 1)),
    (~A * 3 < 2, ("LessThan", ("Multiply", 3, ("Not", "a")), 2)),
    (A * 2 * 3 < 1, ("LessThan", ("Multiply", 6, "a"), 1)),
    (-(2 * A) < 1, ("LessThan", ("Multiply", -2, "a"), 1)),
    ((A + B) * 3 < 4, ("LessThan", ("Add", ("Multiply", 3, "a"), ("Multiply", 3, "b")), 4)),
    (3 * (A + B) < 4, ("LessThan", ("Add", ("Multiply", 3, "a"), ("Multiply", 3, "b")), 4)),
    (2 * -(A + B) < 1, ("LessThan", ("Add", ("Multiply", -2, "a"), ("Multiply", -2, "b")), 1)),
    (~~A < 1, ("LessThan", "a", 1)),
    (~~~A < 1, ("LessThan", ("Not", "a"), 1)),
    (A + A < 2, ("LessThan", ("Add", "a", "a"), 2)),
    (0 * A + B < 1, ("LessThan", ("Add", ("Multiply", 0, "a"), "b"), 1)),
    (3 - A >= B, ("LessThan", ("Add", "b", ("Multiply", 1, "a")), 4)),  # a weight of one stays
    (mm.Equality(A, 1) <= 2, None),  # a comparison is no term
])
def test_normal_forms(constraint, expected, version):
    if expected is None:
        with pytest.raises(Exception):
            PB.normalize(constraint)
        return
    before = str(constraint)
    result = PB.normalize(constraint)
    assert shape(result) == expected
    assert str(constraint) == before  # the argument is untouched


def test_single_steps(ab):
    a, b = ab
    assert shape(PB.normalize_direction(a >= b)) == ("LessThan", ("Substract", "b", 1), "a")
    assert PB.normalize_direction(a < b).exactly_equals(a < b)
    assert shape(PB.reinterpret_sum(a - b)) == ("Add", "a", ("Minus", "b"))
    assert shape(PB.collapse_constants(Multiply(2, Minus(a), IntConstant(3)))) == ("Multiply", -3, "a", 2)
    assert shape(PB.collapse_constants(Minus(IntConstant(4)))) == -4
    assert shape(PB.collapse_constants(Minus(a))) == ("Multiply", "a", -1)
    assert shape(PB.collapse_constants(Add(a))) == "a"
    assert shape(PB.collapse_constants(Multiply(IntConstant(2), Add(a, b)))) == (
        "Add", ("Multiply", 2, "a"), ("Multiply", 2, "b"))
    assert shape(PB.collapse_constants(Multiply(IntConstant(2), IntConstant(3)))) == ("Multiply", 6)
    assert PB.collapse_not(Not(Not(a))) is a and PB.collapse_not(5) == 5
    assert PB.check_unit(Multiply(IntConstant(2), ~a)) is True and PB.check_unit(Multiply(a, IntConstant(2))) is False
    assert PB.check_unit(a) is True and PB.check_unit(3) is False and PB.check_unit(Int("i")) is False
    assert PB.check_structure(a) is a
    assert shape(PB.reorder_sides(LessThan(Add(a, IntConstant(2)), Add(b, IntConstant(5))))) == (
        "LessThan", ("Add", "a", ("Minus", "b")), ("Add", 5, -2))


@pytest.mark.parametrize("make, error, message", [
    (lambda a, b: -(a + b) < 1, TypeError, "Unexpected type <class 'quelmor.modelling.modelling.Minus'>"),
    (lambda a, b: a * b < 1, Exception, "Failed unit check for a * b"),
    (lambda a, b: (a & b) < 1, ValueError, "Unexpected Operand a & b"),
    (lambda a, b: Power(a, IntConstant(2)) < 1, ValueError, "Unexpected Operand a ** 2"),
    (lambda a, b: mm.If(a, b) < 1, ValueError, "Expression should not be evaluted to a Python boolean expression"),
    (lambda a, b: a + Int("i") < 1, Exception, "Failed unit check for operand i"),
    (lambda a, b: mm.Equality(a, b), TypeError,
     "Expected LessThan expression but found <class 'quelmor.modelling.modelling.Equality'>"),
    (lambda a, b: IntConstant(1) < 2, ValueError, "Cannot normalize a comparison without variables: 1 < 2"),
    (lambda a, b: IntConstant(3) >= IntConstant(1) + 1, ValueError,
     "Cannot normalize a comparison without variables: 1 < 3"),
])
def test_normalize_errors(ab, make, error, message, version):
    c = make(*ab)
    with pytest.raises(error) as info:
        PB.normalize(c)
    assert type(info.value) is error and str(info.value) == message


def test_a_term_is_refused_before_either_version_runs(ab):
    a, b = ab
    before = mm._pb_paths()
    with pytest.raises(ValueError) as info:
        PB.normalize(a + b)
    assert type(info.value) is ValueError and str(info.value) == "Expression a + b is not fully boolean"
    assert mm._pb_paths() == before


def test_check_structure_prints_before_raising(ab, capsys):
    a, _ = ab
    with pytest.raises(TypeError, match=r"^Expected RHS to be an IntConstant, but found <class 'int'>$"):
        c = LessThan(a, IntConstant(1))
        c.right = 7
        PB.check_structure(c)
    assert capsys.readouterr().out == "Expected RHS to be an IntConstant, but found <class 'int'> 7\n"
    with pytest.raises(Exception, match=r"^Failed unit check for a \* 2$"):
        PB.check_structure(LessThan(Multiply(a, IntConstant(2)), IntConstant(1)))


# ---------------------------------------------------------------- extraction

X, Y = Bool("x"), Bool("y")


@pytest.mark.parametrize("constraint, expected", [
    (X + Y < 2, ([1, 1], ["x", "y"], 2)),
    (2 * X + 4 * Y < 6, ([1, 2], ["x", "y"], 3)),
    (-1 * X + Y < 1, ([1, 1], [("Not", "x"), "y"], 2)),
    (-2 * ~X < 0, ([1], ["x"], 1)),
    (5 * X + Y < 3, ([3, 1], ["x", "y"], 3)),
    (X + Y < -1, ([1, 1], ["x", "y"], -1)),
    (X < 0, ([0], ["x"], 0)),
    (0 * X + Y < 1, ([1], ["y"], 1)),
    (0 * X + 0 * Y < 5, ([], [], 1)),
    (4 * X + 6 * Y < 4, ([1, 1], ["x", "y"], 1)),  # capped first, then divided by 4
    (X < 3, ([1], ["x"], 3)),
])
def test_extraction(constraint, expected, version):
    weights, variables, bound = PB.extract(constraint)
    assert (weights, [shape(v) for v in variables], bound) == expected
    assert all(type(w) is int for w in weights) and type(bound) is int


def test_extraction_with_big_weights(ab, version):
    a, b = ab
    big = 10 ** 40
    weights, variables, bound = PB.extract(PB.normalize(big * a - 2 * big * b > -3 * big))
    assert (weights, [shape(v) for v in variables], bound) == ([1, 2], [("Not", "a"), "b"], 4)
    assert PB.extract(PB.normalize(big * a + 2 * b < big + 1))[0] == [big, 2]


@pytest.mark.parametrize("make, error, message", [
    (lambda a: a + b_times(a) < 1, ValueError, "Cannot parse Unit a * 3"),
    (lambda a: (a & a) + a < 1, ValueError, "Cannot parse Unit a & a"),
    (lambda a: a >= 1, TypeError,
     "Expected a constraint of type LessThan, but found <class 'quelmor.modelling.modelling.GreaterOrEqual'>"),
    (lambda a: LessThan(a, a), TypeError,
     "Expected right operand to be an IntConstant, but found <class 'quelmor.modelling.modelling.Bool'>"),
])
def test_extraction_errors(ab, make, error, message, version):
    with pytest.raises(error) as info:
        PB.extract(make(ab[0]))
    assert type(info.value) is error and str(info.value) == message


def b_times(a):
    return Multiply(a, IntConstant(3))


def test_parse_unit(ab):
    a, _ = ab
    unit = Multiply(IntConstant(-2), ~a)
    w, lit = PB.parse_unit(unit)
    assert w == -2 and lit is unit.operands[1]
    assert PB.parse_unit(a) == (1, a)
    with pytest.raises(ValueError, match=r"^Cannot parse Unit 3$"):
        PB.parse_unit(3)


# ---------------------------------------------------------------- against the rules written out

NAMES = "abc"


def random_side(rnd, depth):
    """A random arithmetic term over a, b, c, their negations and small constants."""
    kind = rnd.choice(("var", "var", "not", "const", "int", "scaled", "sum", "sum", "diff", "neg", "prod", "mark"))
    if depth == 0:
        kind = rnd.choice(("var", "not", "const", "scaled"))
    sub = lambda: random_side(rnd, depth - 1)  # noqa: E731
    var = Bool(rnd.choice(NAMES))
    if kind == "var":
        return var
    if kind == "not":
        return Not(Not(var)) if rnd.random() < 0.3 else ~var
    if kind == "const":
        return IntConstant(rnd.randint(-3, 3))
    if kind == "int":
        return Add(sub(), rnd.randint(-3, 3))  # a plain int operand
    if kind == "scaled":
        w = rnd.randint(-3, 3)
        return w * var if rnd.random() < 0.7 else var * w
    if kind == "sum":
        terms = [sub() for _ in range(rnd.randint(1, 4))]
        return Add(*terms) if rnd.random() < 0.4 else sum(terms[1:], terms[0])
    if kind == "diff":
        return sub() - sub()
    if kind == "neg":
        return -sub()
    if kind == "prod":
        return Multiply(IntConstant(rnd.randint(-3, 3)), sub(), *([IntConstant(2)] if rnd.random() < 0.3 else []))
    return sub().with_properties(ExpressionProperties(True))  # as the text parser marks "( ... )"


def random_comparison(rnd):
    left, right = random_side(rnd, rnd.randint(0, 3)), random_side(rnd, rnd.randint(0, 2))
    if rnd.random() < 0.1:
        right = rnd.choice((Int("i"), Bool("a") & Bool("b"), Power(Bool("a"), IntConstant(2))))
    return rnd.choice((mm.LessThan, mm.LessOrEqual, mm.GreaterThan, mm.GreaterOrEqual))(left, right)


def outcome(normalize, extract, c):
    try:
        n = normalize(c)
    except Exception as e:  # noqa: BLE001 - compared by type and message
        return ("error", type(e), str(e))
    try:
        parts = extract(n)
    except Exception as e:  # noqa: BLE001
        return ("result", n, ("error", type(e), str(e)))
    return ("result", n, parts)


def composites(e):
    out = [e]
    for op in e.list_operands():
        if isinstance(op, mm.Expression) and not isinstance(op, mm.Atom):
            out += composites(op)
    return out


def check_same(c, ours, theirs):
    assert ours[0] == theirs[0], str(c)
    if ours[0] == "error":
        assert ours[1:] == theirs[1:], str(c)
        return
    n, m = ours[1], theirs[1]
    assert n.exactly_equals(m) and str(n) == str(m), str(c)
    # Every operation node is new, default-marked and met once; variables are the input's own.
    inside = {id(x) for x in composites(c)}
    nodes = composites(n)
    assert len({id(x) for x in nodes}) == len(nodes) and not inside & {id(x) for x in nodes}, str(c)
    assert all(x._properties.force_parenthesis is False for x in nodes)
    if ours[2][0] == "error" or theirs[2][0] == "error":
        assert ours[2] == theirs[2], str(c)
        return
    (w1, v1, b1), (w2, v2, b2) = ours[2], theirs[2]
    assert (w1, b1) == (w2, b2) and len(v1) == len(v2), str(c)
    assert all(x.exactly_equals(y) and str(x) == str(y) for x, y in zip(v1, v2)), str(c)


@pytest.mark.parametrize("seed", range(4))
def test_against_the_rules_written_out(seed, version, capsys):
    rnd = random.Random(seed)
    for _ in range(300):
        c = random_comparison(rnd)
        check_same(c, outcome(PB.normalize, PB.extract, c), outcome(Reference.normalize, Reference.extract, c))
    capsys.readouterr()


def test_documented_passes_when_a_step_is_replaced(monkeypatch):
    """With a rule replaced on the class, normalize runs each pass through the class's functions."""
    calls = []
    original = PB.collapse_not

    def counted(c):
        calls.append(c)
        return original(c)

    monkeypatch.setattr(PB, "collapse_not", staticmethod(counted))
    rnd = random.Random(7)
    for _ in range(150):
        c = random_comparison(rnd)
        check_same(c, outcome(PB.normalize, PB.extract, c), outcome(Reference.normalize, Reference.extract, c))
    assert calls


def test_documented_passes_for_subclassed_nodes():
    class MyBool(Bool):
        pass

    a, b = MyBool("a"), Bool("b")
    rnd = random.Random(3)
    passes = mm._pb_paths()[1]
    for _ in range(60):
        c = random_comparison(rnd)
        c = (c.left + 2 * a) < c.right if rnd.random() < 0.5 else c
        check_same(c, outcome(PB.normalize, PB.extract, c), outcome(Reference.normalize, Reference.extract, c))
    assert mm._pb_paths()[1] > passes  # the trees holding a MyBool went pass by pass
    assert shape(PB.normalize(a + b >= 1)) == ("LessThan", ("Add", ("Multiply", -1, "a"), ("Multiply", -1, "b")), 0)


def test_replaced_rules_and_class_are_followed(monkeypatch, ab):
    a, b = ab
    monkeypatch.setattr(PB, "check_structure", staticmethod(lambda c: (_ for _ in ()).throw(RuntimeError("seen"))))
    with pytest.raises(RuntimeError, match="seen"):
        PB.normalize(a + b < 1)
    monkeypatch.undo()

    class Mine(PB):
        @staticmethod
        def collapse_not(c):
            return c  # double negations stay

    monkeypatch.setattr(mm, "PBNormalization", Mine)
    assert PB.extract(~a < 1)[1][0].exactly_equals(~a)
    assert shape(PB.extract(-1 * ~a < 1)[1][0]) == ("Not", ("Not", "a"))


def test_big_comparisons_stay_linear(version):
    lits = [Bool(f"x{i}") for i in range(3000)]
    c = sum((((i % 7) - 3) * v for i, v in enumerate(lits)), IntConstant(0)) >= 5
    weights, variables, bound = PB.extract(PB.normalize(c))
    assert len(weights) == len(variables) == 3000 - 3000 // 7 - (1 if 3000 % 7 > 3 else 0)
    assert bound > 0


def test_deep_comparisons(version):
    a = Bool("a")
    e = a
    for _ in range(20000):
        e = Minus(Minus(e))
    weights, variables, bound = PB.extract(PB.normalize(e < 1))
    assert (weights, variables, bound) == ([1], [a], 1)


# ---------------------------------------------------------------- deep chains

def add_chain(n, make):
    e = make(0)
    for i in range(1, n):
        e = Add(e, make(i)) if i % 2 else Add(make(i), e)
    return e


def minus_chain(n, make):
    e = make(0)
    for i in range(1, n):
        e = Minus(e) if i % 3 else Minus(Add(e, make(i)))
    return e


CHAINS = {
    "sums": lambda n: add_chain(n, lambda i: Bool(f"x{i % 5}")) >= 1,
    "sums with constants": lambda n: add_chain(n, lambda i: IntConstant(i % 4) if i % 3 == 0 else Bool(f"x{i}")) < 2,
    "scaled sums": lambda n: add_chain(n, lambda i: ((i % 5) - 2) * Bool(f"x{i % 7}")) <= 3,
    "negations": lambda n: minus_chain(n, lambda i: Bool(f"x{i % 4}")) > -2,
    "negated sums": lambda n: Add(minus_chain(n, lambda i: Bool(f"x{i}")), -(Bool("y") - 3)) >= Bool("z"),
    "products": lambda n: add_chain(n, lambda i: Multiply(IntConstant(2), -Bool(f"x{i % 3}"))) < 0,
}


@pytest.mark.parametrize("chain", list(CHAINS))
def test_deep_chains_against_the_rules_written_out(chain, version, capsys):
    # Each level replaces what the level below built: the copy frees it.
    for n in (2, 3, 17, 120):
        c = CHAINS[chain](n)
        check_same(c, outcome(PB.normalize, PB.extract, c), outcome(Reference.normalize, Reference.extract, c))
    capsys.readouterr()


def test_deep_chains_take_memory_in_proportion():
    # Built in a child, whose peak size is its own: a nested sum of 20,000
    # levels once needed more than 2 GB; in proportion it needs some tens of MB.
    code = textwrap.dedent(
        """
        import resource
        from quelmor.modelling.modelling import Add, Bool, Minus, PBNormalization as PB

        xs = [Bool(f"x{i}") for i in range(20000)]
        s, m = xs[0], xs[0]
        for x in xs[1:]:
            s, m = Add(s, x), Minus(m)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        PB.extract(PB.normalize(s >= 1))
        PB.extract(PB.normalize(m >= 1))
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
        """
    )
    env = dict(os.environ, PYTHONPATH=SRC)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) < 600, f"{done.stdout.strip()} MB more at the peak"
