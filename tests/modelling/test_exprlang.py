import inspect

import pytest
import sly

from quelmor.modelling import exprlang
from quelmor.modelling.exprlang import ExprLangLexer, ExprLangParser, parse_boolean_environment as parse
from quelmor.modelling.modelling import And, Bool, Expression, IntConstant

from .shapes import marked, shape


def types(text):
    return [t.type for t in ExprLangLexer().tokenize(text)]


# ---------------------------------------------------------------- lexer


def test_lexer_declarations():
    assert issubclass(ExprLangLexer, sly.Lexer) and issubclass(ExprLangParser, sly.Parser)
    assert ExprLangLexer.__doc__ == "\n    Lexer for boolean expressions.\n    "
    assert len(ExprLangLexer.tokens) == 25 and ExprLangParser.tokens is ExprLangLexer.tokens
    assert ExprLangLexer.ignore == " \t" and exprlang.__doc__ is None
    rules = [name for name, _ in ExprLangLexer._rules]
    assert rules[:6] == ["ANDAL", "ORAL", "TRUE", "FALSE", "IMPLIES", "NAME"] and rules[-1] == "ignore_newline"
    assert ExprLangLexer.ignore_newline.pattern == r"\n+"


@pytest.mark.parametrize(
    "text, expected",
    [
        ("a&b", ["NAME", "AND", "NAME"]),
        ("x ORDER", ["NAME", "ORAL", "NAME"]),
        ("x order ANT xOR Or sAND", ["NAME"] * 6),
        ("ANDY Trueish IMPLIESX", ["ANDAL", "NAME", "TRUE", "NAME", "IMPLIES", "NAME"]),
        ("True False TRUE true", ["TRUE", "FALSE", "NAME", "NAME"]),
        ("a AND b OR c IMPLIES d", ["NAME", "ANDAL", "NAME", "ORAL", "NAME", "IMPLIES", "NAME"]),
        ("x2_y 2x 007", ["NAME", "NUMBER", "NAME", "NUMBER"]),
        ("a<->b a<-b", ["NAME", "IFF", "NAME", "NAME", "LT", "MINUS", "NAME"]),
        ("a-->b a<=>b a***b", ["NAME", "MINUS", "IF", "NAME", "NAME", "LTEQ", "GT", "NAME", "NAME", "POWER",
                               "TIMES", "NAME"]),
        ("~ ^ | == >= > + / ( )", ["NOT", "XOR", "OR", "EQUALS", "GTEQ", "GT", "PLUS", "DIVIDE", "LPAREN",
                                   "RPAREN"]),
        ("a\tb c", ["NAME", "NAME", "NAME"]),
        ("", []),
        (" \t\n\n ", []),
    ],
)
def test_tokens(text, expected):
    assert types(text) == expected


def test_lines_are_counted():
    lexer = ExprLangLexer()
    tokens = list(lexer.tokenize("a &\nb\n\n| c"))
    assert [t.lineno for t in tokens] == [1, 1, 2, 4, 4] and lexer.lineno == 4
    assert [t.value for t in tokens] == ["a", "&", "b", "|", "c"]


@pytest.mark.parametrize(
    "text, char, where",
    [("!a", "!", "line 1, index 0"), ("a $ b", "$", "line 1, index 2"), ("_x", "_", "line 1, index 0"),
     ("1.5", ".", "line 1, index 1"), ("a != b", "!", "line 1, index 2"), ("a &\n= b", "=", "line 2, index 4"),
     ("a\r\nb", "\r", "line 1, index 1")],
)
def test_illegal_characters_are_reported_and_raise(capsys, text, char, where):
    # Skipping the character would parse another text ('!a' as 'a').
    with pytest.raises(ValueError) as err:
        parse(text)
    assert str(err.value) == f"Illegal character {char!r} at {where}"
    assert capsys.readouterr().out == f"Illegal character '{char}'\n"


# ---------------------------------------------------------------- grammar


@pytest.mark.parametrize(
    "text, expected",
    [
        ("a & b", ("And", "a", "b")),
        ("a & b & c | d", ("Or", ("And", "a", "b", "c"), "d")),
        ("a | b ^ c & d", ("Or", "a", ("Xor", "b", ("And", "c", "d")))),
        ("a AND b OR c", ("Or", ("And", "a", "b"), "c")),
        ("a + b | c", ("Add", "a", ("Or", "b", "c"))),
        ("a * b & c", ("Multiply", "a", ("And", "b", "c"))),
        ("a + b * c - d", ("Substract", ("Add", "a", ("Multiply", "b", "c")), "d")),
        ("a + b <= c", ("LessOrEqual", ("Add", "a", "b"), "c")),
        ("a <-> b -> c", ("Iff", "a", ("If", "b", "c"))),
        ("a -> b -> c", ("If", ("If", "a", "b"), "c")),
        ("a <-> b <-> c", ("Iff", ("Iff", "a", "b"), "c")),
        ("a IMPLIES b", ("If", "a", "b")),
        ("a -> b == c", ("Equality", ("If", "a", "b"), "c")),
        ("-a ** b", ("Minus", ("Power", "a", "b"))),
        ("a ** b ** c", ("Power", "a", ("Power", "b", "c"))),
        ("~a & b", ("And", ("Not", "a"), "b")),
        ("-a * b", ("Multiply", ("Minus", "a"), "b")),
        ("a ** -b", ("Power", "a", ("Minus", "b"))),
        ("x ANDY", ("And", "x", "Y")),
        ("x + 1", ("Add", "x", 1)),
        ("1 + x", ("Add", 1, "x")),
        ("3 < x", ("GreaterThan", "x", 3)),
        ("1 == x", ("Equality", "x", 1)),
        ("(a & b) & c", ("And", ("And", "a", "b"), "c")),
        ("a & (b | c)", ("And", "a", ("Or", "b", "c"))),
        ("a &\n b", ("And", "a", "b")),
    ],
)
def test_precedence_and_nodes(text, expected):
    assert shape(parse(text)) == expected


@pytest.mark.parametrize(
    "text, value",
    [("5", 5), ("007", 7), ("-5", -5), ("1 + 2", 3), ("3 == 3", True), ("4 / 2", 2.0), ("2 ** -1", 0.5),
     ("~1", -2), ("7 - 2 * 3", 1)],
)
def test_plain_values(text, value):
    result = parse(text)
    assert result == value and type(result) is type(value)


def test_values_and_marks():
    a_and_a = parse("a & a")
    assert a_and_a.operands[0] is not a_and_a.operands[1] and a_and_a.operands[0].name == "a"
    assert parse("True") is Bool.TRUE and parse("False") is Bool.FALSE
    for text in ("(True)", "(3 == 3)"):
        copy = parse(text)
        assert copy is not Bool.TRUE and copy.name == "__CONSTANT_TRUE__" and marked(copy)
    two = parse("(2)")
    assert type(two) is IntConstant and two.constant == 2 and marked(two) and parse("(1 + 2)").constant == 3
    group = parse("(a & b) & c")
    assert marked(group.operands[0]) and not marked(group) and not marked(group.operands[1])
    assert parse("(a | True) & b").operands[0].operands[1] is Bool.TRUE  # the constant, not a copy


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("(4 / 2)", TypeError, "Cannot convert 2.0 to an expression"),
        ("a + 4 / 2", TypeError, "Cannot convert 2.0 to an expression"),
        ("a / b", TypeError, "unsupported operand type(s) for /: 'Bool' and 'Bool'"),
        ("~(a + b)", TypeError, "Unexpected non boolean operand in a boolean expression"),
        ("a + b -> c", TypeError, "Unexpected non boolean operand in a boolean expression"),
        ("~a ** b", TypeError, "Unexpected non boolean operand in a boolean expression"),  # ~(a ** b)
        ("1 -> 2", NotImplementedError, "On type <class 'quelmor.modelling.modelling.IntConstant'>"),
        ("a <-> 2", AttributeError, "'int' object has no attribute 'is_fully_boolean'"),  # kept unconverted
    ],
)
def test_action_errors_pass_through(text, error, message):
    with pytest.raises(error) as err:
        parse(text)
    assert str(err.value) == message


POWERS = [("2 ** 1048575", 2**1048575), ("3 ** 524288", 3**524288), ("-1 ** 10 ** 4000", -1),
          ("0 ** 9 ** 99", 0), ("2 ** -9 ** 99", 0.0), ("2 ** 1000 ** 2", 2**1000000)]


@pytest.mark.parametrize("text, value", POWERS, ids=[text for text, _ in POWERS])
def test_powers_of_plain_numbers_within_bounds(text, value):
    result = parse(text)
    assert type(result) is type(value) and result == value


@pytest.mark.parametrize("text, message", [
    # '9**9**9' has some 370 million digits: the parse never came back.
    ("9**9**9", "9 ** 387420489"),
    ("2 ** 1048576", "2 ** 1048576"),
    ("a & (10 ** 400000 == 3)", "10 ** 400000"),
    ("2 ** 9 ** 99", "2 ** an int of 314 bits"),
    ("1" + "0" * 100 + " ** 20000", "an int of 333 bits ** 20000"),
])
def test_powers_too_large_to_compute_are_refused(text, message):
    with pytest.raises(OverflowError) as err:
        parse(text)
    assert str(err.value) == f"Integer power too large to compute: {message} would have more than 1048576 bits"


def test_division_by_zero():
    with pytest.raises(ZeroDivisionError):
        parse("1 / 0")


@pytest.mark.parametrize(
    "text, message, report",
    [
        ("a &", "Syntax error at end of input, index 3", "sly: Parse error in input. EOF\n"),
        ("a == b == c", "Syntax error at token EQUALS '==', line 1, index 7", "sly: Syntax error at line 1, token=EQUALS\n"),
        ("a < b <= c", "Syntax error at token LTEQ '<=', line 1, index 6", "sly: Syntax error at line 1, token=LTEQ\n"),
        ("a and b", "Syntax error at token NAME 'and', line 1, index 2", "sly: Syntax error at line 1, token=NAME\n"),
        ("()", "Syntax error at token RPAREN ')', line 1, index 1", "sly: Syntax error at line 1, token=RPAREN\n"),
        ("a b\n& c", "Syntax error at token NAME 'b', line 1, index 2", "sly: Syntax error at line 1, token=NAME\n"),
        ("(a & b", "Syntax error at end of input, index 6", "sly: Parse error in input. EOF\n"),
    ],
)
def test_syntax_errors_raise(capsys, text, message, report):
    # Recovering would return a fragment of the text (or None) as if valid.
    with pytest.raises(ValueError) as err:
        parse(text)
    assert str(err.value) == message and capsys.readouterr().err == report


@pytest.mark.parametrize("text", ["", "   ", "\t\n\n"])
def test_empty_text_gives_none(capsys, text):
    assert parse(text) is None and Bool.parse(text) is None
    assert capsys.readouterr().err == "sly: Parse error in input. EOF\n" * 2


def test_parser_object():
    parser = ExprLangParser()
    assert vars(parser) == {"expression": None}
    assert parser.parse(ExprLangLexer().tokenize("a | b")) is parser.expression
    assert shape(parser.expression) == ("Or", "a", "b")
    assert ExprLangParser.__doc__.splitlines()[1].strip() == "ExprLangParser is a parser for boolean expressions."
    rule = ExprLangParser.statement
    assert rule.rules == ["expr"] and rule.__qualname__ == "ExprLangParser.statement"
    assert inspect.unwrap(rule).__code__.co_filename == exprlang.__file__
    chained, count = ExprLangParser.expr, 0
    while chained is not None:
        count += 1
        chained = getattr(chained, "next_func", None)
    assert count == 25 and ExprLangParser.expr.rules == ["NAME"]


# ---------------------------------------------------------------- long chains


def test_long_chains_match_the_operators():
    names = [f"x{k}" for k in range(3000)]
    for sep, cls in ((" & ", "And"), (" | ", "Or"), (" ^ ", "Xor"), (" + ", "Add"), (" * ", "Multiply")):
        tree = parse(sep.join(names))
        assert shape(tree) == (cls, *names) and not marked(tree)
        assert len(tree.operands) == len(tree.list_operands()) == 3000
        hash(tree)
    mixed = parse("a & b & c | d & e & f & g | h")
    assert shape(mixed) == ("Or", ("And", "a", "b", "c"), ("And", "d", "e", "f", "g"), "h")
    # A group is never merged, but the node built over it grows on.
    grown = parse("a & b & c & (d & e) & True & ~f")
    assert shape(grown) == ("And", ("And", "a", "b", "c"), ("And", "d", "e"), "__CONSTANT_TRUE__", ("Not", "f"))
    assert grown.operands[2] is Bool.TRUE and marked(grown.operands[1]) and not marked(grown)
    with pytest.raises(TypeError, match="^Unexpected non boolean operand"):
        parse("a & b & c & (x + 1)")


def test_bool_parse_inside_a_parse(monkeypatch):
    # A user class for names that parses again while the outer parse runs.
    import quelmor.modelling as pkg

    class Named(Bool):
        def __init__(self, name):
            if name == "inner":
                self.inner = Bool.parse("p & q & r")
            super().__init__(name)

    monkeypatch.setattr(pkg, "Bool", Named)
    tree = parse("a & inner & b & c")
    assert shape(tree) == ("And", "a", "inner", "b", "c")
    assert shape(tree.operands[1].inner) == ("And", "p", "q", "r")


# ---------------------------------------------------------------- nested groups


def test_deeply_nested_groups():
    depth = 3000
    tree = parse("(" * depth + "x0" + "".join(f" & x{k})" for k in range(1, depth + 1)))
    for k in range(depth, 0, -1):  # each group a marked And over the one inside it
        assert type(tree) is And and marked(tree) and len(tree.operands) == 2
        assert tree.operands[1].name == f"x{k}" and not marked(tree.operands[1])
        tree = tree.operands[0]
    assert tree.name == "x0" and not marked(tree)
    tree = parse("~(" * depth + "x" + ")" * depth)
    for k in range(depth):  # Not over a marked copy of the group inside
        assert type(tree).__name__ == "Not" and marked(tree) == (k > 0)
        tree = tree.operand
    assert tree.name == "x" and marked(tree)
    assert str(parse("~(~(~(x)))")) == "~~(~((x)))"
    assert shape(parse("(" * depth + "x" + ")" * depth)) == "x" and marked(parse("(((x)))"))


def test_groups_are_copies():
    # A group holds copies: the record a node shares with Bool.TRUE outside a
    # group is a copy of it inside one, and the constant itself stays.
    plain = parse("True & a | b")
    assert plain._properties is Bool.TRUE._properties
    for text in ("(True & a | b) & c", "((True & a | b)) & c", "(((True & a) | b) & c)"):
        group = parse(text).operands[0]
        inner = group if type(group).__name__ == "Or" else group.operands[0]
        conj = inner.operands[0]
        assert conj.operands[0] is Bool.TRUE and conj._properties is not Bool.TRUE._properties
    assert vars(Bool.TRUE._properties) == {"force_parenthesis": False}


def test_groups_never_change_what_a_name_stands_for(monkeypatch):
    # Names bound to one shared variable: every group around it is a copy.
    import quelmor.modelling as pkg

    shared = Bool("g")
    record = shared._properties
    monkeypatch.setattr(pkg, "Bool", lambda name: shared)
    for text, group in (("(g)", True), ("((g))", True), ("((g) & (g)) | g", False), ("~((g))", False)):
        tree = parse(text)
        assert shared._properties is record and not marked(shared)
        assert tree is not shared and marked(tree) == group
    assert str(parse("((g) & (g)) | g")) == "((g) & (g)) | g"
