import copy
import random

import pytest

from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import (
    Add, And, Bool, Expression, ExpressionProperties, If, Iff, Int, IntConstant, LessOrEqual, Minus, Multiply, Not, Or,
    Power, Representor, Substract, Xor,
)

a, b, c, d = (Bool(n) for n in "abcd")
x, y, z = (Int(n) for n in "xyz")
K = IntConstant


def mark(e):
    return e.with_properties(ExpressionProperties(True))


@pytest.mark.parametrize("tree, text", [
    (Or(And(a, b), c), "a & b | c"),
    (And(a, Or(b, c)), "a & (b | c)"),
    (Not(And(a, b)), "~(a & b)"), (Not(a), "~a"), (Minus(x), "-x"), (Not(Not(a)), "~~a"),
    (Minus(Add(x, y)), "-(x + y)"), (Minus(Power(x, K(2))), "-(x ** 2)"),
    (Power(x, Power(K(2), y)), "x ** (2 ** y)"),
    (Substract(x, Substract(y, z)), "x - (y - z)"), (Substract(Substract(x, y), z), "x - y - z"),
    (If(a, If(b, c)), "a -> (b -> c)"), (If(If(a, b), c), "a -> b -> c"),
    (LessOrEqual(Add(x, y), K(2)), "x + y <= 2"), (And(LessOrEqual(x, K(2)), a), "(x <= 2) & a"),
    (And(a, And(b, c)), "a & b & c"),
    (Add(x, Substract(y, z)), "x + y - z"), (Add(Substract(x, y), z), "(x - y) + z"),
    (Substract(Add(x, y), z), "x + y - z"), (Substract(x, Add(y, z)), "x - (y + z)"),
    (If(a, Iff(b, c)), "a -> (b <-> c)"), (Iff(If(a, b), If(c, d)), "a -> b <-> (c -> d)"),
    (Or(Xor(a, b), c), "a ^ b | c"), (Xor(Or(a, b), c), "(a | b) ^ c"), (Xor(And(a, b), c), "a & b ^ c"),
    (Multiply(Add(x, y), K(2)), "(x + y) * 2"), (Add(Multiply(K(2), x), y), "2 * x + y"),
    (Add(x, K(-3)), "x + -3"), (Bool.TRUE, "__CONSTANT_TRUE__"), (K(True), "True"), (K(2 ** 70), str(2 ** 70)),
    (Add(x, 3, "s"), "x + 3 + s"), (Minus(-3), "--3"), (Add(), ""), (And(a), "a"),
    # read back as another tree without the added parentheses
    (Power(Power(x, K(2)), y), "(x ** 2) ** y"),
    (Power(Minus(x), K(2)), "(-x) ** 2"), (Power(Minus(Add(x, y)), K(2)), "(-(x + y)) ** 2"),
    (Power(Not(a), K(2)), "(~a) ** 2"), (Power(K(-2), x), "(-2) ** x"), (Power(x, Minus(y)), "x ** -(y)"),
    (If(Iff(a, b), c), "(a <-> b) -> c"),
])
def test_plain_text(tree, text):
    assert str(tree) == repr(tree) == tree.represent() == text


def test_parenthesis_modes():
    n = mark(And(a, b))
    t = And(n, c)
    assert [t.represent(p) for p in (None, "simplify", False, "force", True, [])] == [
        "(a & b) & c", "a & b & c", "a & b & c", "((a & b) & c)", "((a & b) & c)", "(a & b) & c"]
    assert Or(And(a, b), c).represent("force") == "((a & b) | c)"
    assert LessOrEqual(Add(x, y), K(2)).represent("force") == "((x + y) <= 2)"
    assert Not(And(a, b)).represent("force") == "~(a & b)" and Not(a).represent("force") == "~a"
    assert a.represent("force") == "a"
    inner = And(a, b)
    t = Or(inner, c)
    assert t.represent([inner]) == "(a & b) | c" and t.represent([t]) == "(a & b | c)"
    assert t.represent([copy.deepcopy(inner)]) == "a & b | c"
    na = Not(a)
    assert na.represent([na]) == "~(a)" and str(mark(Not(a))) == "~(a)"
    nab = Not(And(a, b))
    assert nab.represent([nab]) == "~((a & b))"
    for value, shown in (("Force", "Force"), (1, "1"), ((1,), "(1,)")):
        with pytest.raises(ValueError, match=r"^Unexpected parenthesis param " + shown.replace("(", r"\(").replace(")", r"\)") + "$"):
            t.represent(value)
    for p in ("Force", 1, [a], True, "simplify"):
        assert a.represent(p) == "a" and mark(a).represent(p) == "a"  # atoms print as they are


def test_marked_atoms_keep_their_parentheses():
    # A mark blocked a merge or a folding when the text was parsed.
    assert str(And(And(a, b), mark(c))) == "a & b & (c)"
    assert And(And(a, b), mark(c)).represent("simplify") == "a & b & c"
    assert str(Add(mark(K(3)), K(4))) == "(3) + 4" and str(Minus(mark(K(3)))) == "-(3)"


def test_latex():
    assert ((a & b) | ~c).represent(latex=True) == r"$a \wedge b \vee \neg{}c$"
    assert a.represent(latex=True) == "a"
    assert If(Iff(a, b), c).represent(latex=True) == r"$(a \leftrightarrow b) \rightarrow c$"
    for text, latex in [("", "$$"), ("x <-> y", r"$x \leftrightarrow y$"), ("a <- b", r"$a \leftarrow b$"),
                        ("~x", r"$\neg{}x$"), ("x ^ y", r"$x \oplus y$"), ("x + y * 2 ** z", "$x + y * 2 ** z$"),
                        ("x & y | ~z", r"$x \wedge y \vee \neg{}z$"),
                        ("x <-> y -> z", r"$x \leftrightarrow y \rightarrow z$")]:
        assert Representor.to_latex(text) == latex
    with pytest.raises(AttributeError):
        Representor.to_latex(5)


def test_representor_tables_and_steps():
    assert Representor.priorities == [[mm.PseudoBooleanExpression], [mm.Atom], [If, Iff], [Or], [Xor], [And],
                                      [Add, Substract], [Multiply], [Minus, Not], [Power]]
    assert Representor.associative_rules == [[Add, Substract, False], [Substract, Add, True], [Iff, If, True]]
    assert [Representor.get_priority(e) for e in (x <= 1, a, If(a, b), Not(a), Power(x, y))] == [0, 1, 2, 8, 9]
    with pytest.raises(ValueError, match=r"^Unexpected type <class 'int'>$"):
        Representor.get_priority(5)
    assert Representor._clean_parenthesis_param("simplify") is False and Representor._clean_parenthesis_param(
        "force") is True
    p = [a]
    assert Representor._clean_parenthesis_param(p) is p
    assert Representor.should_have_parens(None, And(a, b), True, True) is True
    assert Representor.should_have_parens(Or(a, b), And(a, b), False, None) is False
    assert Representor.should_have_parens(And(a, b), Or(a, b), False, None) is True
    assert Representor.generate_str(Not(a), ["a"], True) == "~(a)"
    assert Representor.generate_str(And(a, b), ["a", "b"], True) == "(a & b)"
    assert Representor.represent(And(a, b), father=Not(a)) == "(a & b)"
    assert Representor.represent(K(-2), father=Power(K(-2), x)) == "(-2)"
    assert Representor.__doc__.startswith("\n    A class to represent expressions or constraints")

    class Odd(mm.Operation):
        symbol = "?"

        def list_operands(self):
            return (x, y)

    with pytest.raises(ValueError, match="^Unexpected type <class '.*Odd'>$"):
        str(Add(z, Odd()))
    assert str(Odd()) == "x ? y"  # the outermost node never reaches the priorities


def test_replaced_steps_are_called(monkeypatch):
    calls = []

    def should(father, son, is_primary_operand, parenthesis):
        calls.append(type(son).__name__)
        return True

    monkeypatch.setattr(Representor, "should_have_parens", staticmethod(should))
    assert str(Or(And(a, b), c)) == "((a & b) | c)" and calls == ["And", "Or"]
    monkeypatch.undo()

    monkeypatch.setattr(Representor, "generate_str",
                        staticmethod(lambda root, operands, parenthesis: "<" + ",".join(operands) + ">"))
    assert str(Or(And(a, b), Not(c))) == "<<a,b>,<c>>"
    monkeypatch.undo()

    monkeypatch.setattr(Representor, "get_priority", staticmethod(lambda op: 0))
    assert str(Or(And(a, b), c)) == "(a & b) | c"
    monkeypatch.undo()

    original = Representor.represent
    monkeypatch.setattr(Representor, "represent", staticmethod(
        lambda root, father=None, is_primary_operand=True, parenthesis=None, latex=False:
            "#" if isinstance(root, Bool) else original(root, father, is_primary_operand, parenthesis, latex)))
    assert str(Or(And(a, b), c)) == "# & # | #"
    monkeypatch.undo()

    class Named(Bool):
        def __str__(self):
            return "N" + self.name

    assert str(And(Named("p"), b)) == "Np & b"

    class Shout(Expression):
        def represent(self, parenthesis=None, latex=False):
            return "!"

    assert str(Shout()) == "!"


def test_texts_beyond_latin1():
    assert str(Add(Minus("é"), Minus("中"))) == "-é + -中"


def test_deep_tree_prints():
    t = a
    for _ in range(100_000):
        t = Not(t)
    assert str(t) == "~" * 100_000 + "a"
    chain = Power(x, y)
    for _ in range(3):
        chain = Power(chain, y)
    assert str(chain) == "(((x ** y) ** y) ** y) ** y"


# ---------------------------------------------------------------- every parenthesisation


@pytest.mark.parametrize("tree, texts", [
    (a, ["a"]),
    (a & b & c, ["a & b & c"]),
    ((a & b) | c, ["a & b | c", "(a & b) | c"]),
    ((a | b) & c, ["(a | b) & c"]),
    ((a & b) | (c & d), ["x & y | z & w", "(x & y) | z & w", "x & y | (z & w)", "(x & y) | (z & w)"]),
    (a & ~b, ["a & ~b", "a & ~(b)"]),
])
def test_represent_by_step(tree, texts):
    texts = [t.replace("x", "a").replace("y", "b").replace("z", "c").replace("w", "d") for t in texts]
    got = tree.represent_by_step()
    assert type(got) is list and sorted(got) == sorted(texts)


def test_represent_by_step_shared_and_marked_nodes():
    s = a & b
    assert sorted((s | (s ^ c)).represent_by_step()) == sorted(
        ["a & b | a & b ^ c", "(a & b) | (a & b) ^ c", "a & b | (a & b ^ c)", "(a & b) | ((a & b) ^ c)"])
    assert Bool.parse("(x & y) & z").represent_by_step() == ["(x & y) & z"]
    seen = []
    original = Representor.represent

    def counting(root, father=None, is_primary_operand=True, parenthesis=None, latex=False):
        if father is None:
            seen.append(list(parenthesis))
        return original(root, father, is_primary_operand, parenthesis, latex)

    mp = pytest.MonkeyPatch()
    mp.setattr(Representor, "represent", staticmethod(counting))
    try:
        n = Not(b)
        (a & n).represent_by_step()
    finally:
        mp.undo()
    assert [[id(e) for e in s] for s in seen] == [[id(e) for e in c] for c in
                                                   ([a, n, b], [a, n], [a, b], [a], [n, b], [n], [b], [])]


# ---------------------------------------------------------------- reading the text back


def random_text(rng, depth, boolean):
    """A text of the expression language, loosely typed so that most parse."""
    def group(t):
        return f"({t})" if rng.random() < 0.3 else t

    if depth == 0 or rng.random() < 0.25:
        if boolean or rng.random() < 0.5:
            return group(rng.choice(["a", "b", "c", "d", "x1", "y2"]))
        return group(str(rng.randrange(0, 12)))
    if boolean:
        k = rng.randrange(10)
        if k == 0:
            return group("~" + random_text(rng, depth - 1, True))
        if k <= 6:
            op = ["&", "|", "^", "->", "<->", "AND", "OR"][k - 1]
            return group(f"{random_text(rng, depth - 1, True)} {op} {random_text(rng, depth - 1, True)}")
        op = ["==", "<", "<=", ">", ">="][rng.randrange(5)]
        return f"({random_text(rng, depth - 1, False)} {op} {random_text(rng, depth - 1, False)})"
    k = rng.randrange(7)
    if k == 0:
        return group("-" + random_text(rng, depth - 1, False))
    if k == 1:
        return group("~" + str(rng.randrange(5)))
    if k == 2:
        return group(random_text(rng, depth - 1, True))
    if k == 6:  # a name as the exponent: numbers alone would be folded by the parser, unbounded
        return group(f"{random_text(rng, depth - 1, False)} ** {rng.choice(['a', '(b)', '-c', '(-d)'])}")
    op = ["+", "-", "*"][k - 3]
    return group(f"{random_text(rng, depth - 1, False)} {op} {random_text(rng, depth - 1, False)}")


def has_constants(t):
    # Their names are not names of the language (a marked copy included).
    return any(isinstance(e, Bool) and e.name.startswith("__CONSTANT_") for e in [t] + t.rec_list_operands())


def ends_in_a_connective(t):
    # A flat sum or product of three or more operands whose last one is &, | or ^ without a mark: the
    # parser binds those tighter than + and *, so only "a + b + c | d" reads back flat, and Python reads
    # that text otherwise; the printer keeps Python's reading (see test_connective_ending_a_sum).
    return any(isinstance(e, (Add, Multiply)) and len(e.operands) >= 3 and isinstance(e.operands[-1], (And, Or, Xor))
               and not e.operands[-1]._properties.force_parenthesis for e in [t] + t.rec_list_operands())


def test_parsed_trees_read_back_from_their_text(capsys):
    rng = random.Random(20240607)
    checked = 0
    for _ in range(1500):
        text = random_text(rng, rng.randrange(1, 6), rng.random() < 0.5)
        try:
            tree = Bool.parse(text)
        except (TypeError, ValueError, NotImplementedError, ZeroDivisionError):
            continue
        if (not isinstance(tree, Expression) or isinstance(tree, mm.Atom) or has_constants(tree)
                or ends_in_a_connective(tree)):
            continue
        printed = str(tree)
        back = Bool.parse(printed)
        assert isinstance(back, Expression) and back.exactly_equals(tree), (text, printed)
        checked += 1
    capsys.readouterr()
    assert checked > 500


@pytest.mark.parametrize("text", ["(-x) ** 2", "(x ** y) ** z", "(a <-> b) -> c", "(-2) ** x", "x & y & (z)",
                                  "(3) + 4", "-(-3)", "-(3) + x", "x ** -y ** 2", "(~a) ** 2", "a <-> (b <-> c)"])
def test_known_texts_read_back(text):
    tree = Bool.parse(text)
    assert Bool.parse(str(tree)).exactly_equals(tree)


def test_connective_ending_a_sum():
    tree = Bool.parse("a + b + c | d")
    assert [type(e).__name__ for e in tree.operands] == ["Bool", "Bool", "Or"] and str(tree) == "a + b + (c | d)"
    back = Bool.parse(str(tree))  # the same sum, nested: the parenthesised group is not merged
    assert str(back) == str(tree) and back.operands[0].exactly_equals(Add(a, b))
    values = {"a": 1, "b": 2, "c": 4, "d": 8}
    assert back.evaluate(values) == tree.evaluate(values) == 4


def test_operator_built_trees_read_back():
    p, q, r = Bool("p"), Bool("q"), Bool("r")
    for tree in (Power(Minus(p), 2), Power(Power(p, q), r), If(Iff(p, q), r), Power(IntConstant(-2), p)):
        assert Bool.parse(str(tree)).exactly_equals(tree)
