import pytest

import quelmor.modelling as pkg
from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import (
    Add, And, AtomVariable, Bool, Expression, ExpressionProperties, If, Iff, Int, IntConstant, Minus,
    Multiply, Not, Or, Substract, Xor,
)

from .shapes import shape


@pytest.fixture
def abc():
    return Bool("a"), Bool("b"), Bool("c")


# ---------------------------------------------------------------- module


def test_module_names_and_creation_order():
    names = [n for n in vars(mm) if not n.startswith("_")]
    assert names[:11] == ["isinstance", "copy", "DimacsCNF", "Encoder", "parse_boolean_environment", "uuid",
                          "re", "itertools", "tabulate", "gcd", "reduce"]
    classes = [n for n in names if isinstance(getattr(mm, n), type) and getattr(mm, n).__module__ == mm.__name__]
    assert classes == ["TruthTable", "Problem", "ExactDictionaryComparator", "CNFTranslator", "ExpressionProperties", "Expression", "Operation", "AbelianSemiGroup", "UnitaryExpression",
                       "BiExpression", "PseudoBooleanExpression", "Equality", "LessThan", "LessOrEqual",
                       "GreaterThan", "GreaterOrEqual", "Atom", "AtomVariable", "IntConstant", "Bool", "Int", "Add",
                       "Substract", "And", "Xor", "Or", "Not", "Minus", "If", "Iff", "Multiply", "Power",
                       "Representor", "PBNormalization", "DistributiveCNF", "SymbolicCNF"]
    functions = [n for n in vars(mm) if callable(getattr(mm, n)) and not isinstance(getattr(mm, n), type)
                 and getattr(getattr(mm, n), "__module__", None) == mm.__name__]
    assert functions == ["_as_complete_tree", "_find_negation", "_is_tautology", "_has_equals", "_check_tautology",
                         "resolve"]
    assert list(vars(mm))[-7:-1] == ["SymbolicCNF", "_find_negation", "_is_tautology", "_has_equals",
                                     "_check_tautology", "resolve"]
    from quelmor.formulas.cnf import CNF
    from quelmor.modelling.exprlang import parse_boolean_environment
    from quelmor.encoders.pb import Encoder
    assert mm.DimacsCNF is CNF and mm.isinstance is isinstance and mm.Encoder is Encoder
    assert mm.parse_boolean_environment is parse_boolean_environment
    assert (mm.__name__, mm.__package__, mm.__doc__, mm.__cached__) == (
        "quelmor.modelling.modelling", "quelmor.modelling", None, None)
    assert pkg.Bool is Bool and pkg.Iff is Iff


def test_class_tree_docs_and_symbols():
    assert mm.Equality.__mro__[1:4] == (mm.PseudoBooleanExpression, mm.BiExpression, mm.Operation)
    assert Iff.__bases__ == (mm.AbelianSemiGroup,) and Bool.__bases__ == (AtomVariable,)
    assert type(Expression) is type and type(Bool) is type
    assert mm.Operation.__doc__ is None
    assert Minus.__doc__ == Not.__doc__ == "\n    A class for negation expressions.\n    "
    assert Iff.__doc__ == ("\n    A class for equivalence expressions.\n"
                           "    Notice that Iff is a semi-group, not a bi-expression.\n    ")
    symbols = {c.__name__: c.symbol for c in vars(mm).values() if isinstance(c, type) and "symbol" in vars(c)}
    assert symbols == {"Equality": "==", "LessThan": "<", "LessOrEqual": "<=", "GreaterThan": ">",
                       "GreaterOrEqual": ">=", "Add": "+", "Substract": "-", "And": "&", "Xor": "^", "Or": "|",
                       "Not": "~", "Minus": "-", "If": "->", "Iff": "<->", "Multiply": "*", "Power": "**"}
    assert Bool.parse.__qualname__ == "Bool.parse" and And.__init__.__module__ == mm.__name__
    assert list(vars(Bool))[:8] == ["__module__", "__doc__", "__init__", "parse", "is_literal",
                                    "is_fully_boolean", "tseytin", "get_constant"]
    assert AtomVariable.name_pattern is Bool.name_pattern is Int.name_pattern
    assert AtomVariable.name_pattern.pattern == "[_a-zA-Z][A-Za-z0-9_]*"


def test_shared_constants():
    t, f = Bool.TRUE, Bool.FALSE
    assert type(t) is Bool and (t.name, f.name) == ("__CONSTANT_TRUE__", "__CONSTANT_FALSE__")
    assert Bool.get_constant(True) is t and Bool.get_constant(False) is f and Bool.TRUE is t
    assert t.is_literal() and vars(t) == {"_properties": t._properties, "name": "__CONSTANT_TRUE__"}
    with pytest.raises(TypeError, match=r"^Expected a bool, but found <class 'int'>$"):
        Bool.get_constant(1)


def test_bool_parse_looks_the_entry_up_at_each_call(monkeypatch):
    seen = []
    monkeypatch.setattr(mm, "parse_boolean_environment", lambda txt: seen.append(txt) or 42)
    assert Bool.parse("a & b") == 42 and seen == ["a & b"]


# ---------------------------------------------------------------- constructors


def test_fields_in_the_instance_dict(abc):
    a, b, c = abc
    node = And(a, b)
    assert list(vars(node)) == ["_properties", "operands"] and type(node.operands) is tuple
    assert list(vars(a)) == ["_properties", "name"] and type(a.name) is str
    assert list(vars(a <= 2)) == ["_properties", "left", "right"]
    assert list(vars(Not(a))) == ["_properties", "operand"] and list(vars(IntConstant(3))) == ["_properties", "constant"]
    assert type(node._properties) is ExpressionProperties and node._properties.force_parenthesis is False
    assert vars(node._properties) == {"force_parenthesis": False}
    assert And(a, b)._properties is not And(a, b)._properties


def test_nary_operands_unpacking(abc):
    a, b, c = abc
    node = And(a, [b, True], (c,))
    assert node.operands == (a, b, Bool.TRUE, c) and node.operands[2] is Bool.TRUE
    assert Add(Int("x"), 3).operands[1] == 3 and type(Add(Int("x"), 3).operands[1]) is int
    assert shape(Add([Int("x"), 3])) == ("Add", "x", 3)
    assert shape(And(a, And(b, c))) == ("And", "a", ("And", "b", "c"))
    assert And().operands == () and Or().is_clause() and Multiply().operands == ()
    assert Xor([a, b]).operands == (a, b)
    assert And._unpack_args(None, [a, [b]]) == (a, b)  # called on the list itself: one level opened
    with pytest.raises(TypeError, match=r"^Cannot convert \[b\] to an expression$"):
        And([a, [b]])


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda a: Xor(), ValueError, "Expected at least two operands, found 0"),
        (lambda a: Xor(a), ValueError, "Expected at least two operands, found 1"),
        (lambda a: Xor(5), ValueError, "Expected at least two operands, found 1"),
        (lambda a: Iff(a), Exception, "Iff requires at least 2 operands, but found 1"),
        (lambda a: Not(Int("k")), TypeError, "Unexpected non boolean operand in a boolean expression"),
        (lambda a: Not(5), NotImplementedError, "On type <class 'quelmor.modelling.modelling.IntConstant'>"),
        (lambda a: Not("x"), TypeError, "Cannot convert x to an expression"),
        (lambda a: If(a, Int("x") + 1), TypeError, "Unexpected non boolean operand in a boolean expression"),
        (lambda a: If(a, 2), NotImplementedError, "On type <class 'quelmor.modelling.modelling.IntConstant'>"),
        (lambda a: If(a), TypeError, "BiExpression.__init__() missing 1 required positional argument: 'right'"),
        (lambda a: And(a, [7]), NotImplementedError, "On type <class 'quelmor.modelling.modelling.IntConstant'>"),
        (lambda a: And(a, 7), AttributeError, "'int' object has no attribute 'is_fully_boolean'"),
        (lambda a: Or(a, 7.5), AttributeError, "'float' object has no attribute 'is_fully_boolean'"),
        (lambda a: Iff(a, 1.5), AttributeError, "'float' object has no attribute 'is_fully_boolean'"),
        (lambda a: Bool("1x"), ValueError, "Invalid name 1x"),
        (lambda a: Bool("a b"), ValueError, "Invalid name a b"),
        (lambda a: Bool("x-y"), ValueError, "Invalid name x-y"),
        (lambda a: Bool(""), ValueError, "Invalid name "),
        (lambda a: Bool("é"), ValueError, "Invalid name é"),
        (lambda a: Bool(), TypeError, "Bool.__init__() missing 1 required positional argument: 'name'"),
        (lambda a: Bool("x", "y"), TypeError, "Bool.__init__() takes 2 positional arguments but 3 were given"),
        (lambda a: And(a, a, foo=1), TypeError, "And.__init__() got an unexpected keyword argument 'foo'"),
        (lambda a: Expression(1), TypeError, "Expression.__init__() takes 1 positional argument but 2 were given"),
        (lambda a: IntConstant(2.5), TypeError, "Expected an int, but found <class 'float'>"),
        (lambda a: IntConstant(1, 2), TypeError, "Expression.__init__() takes 1 positional argument but 2 were given"),
    ],
)
def test_constructor_errors(make, error, message):
    with pytest.raises(error) as err:
        make(Bool("a"))
    assert type(err.value) is error and str(err.value) == message


def test_constructor_values():
    a = Bool("a")
    assert Not(True).operand is Bool.TRUE
    assert Minus("x").operand == "x" and Minus(3).list_operands() == (3,)
    assert shape(If(Int("a") <= 2, a)) == ("If", ("LessOrEqual", "a", 2), "a")
    assert shape(Substract(1, 2)) == ("Substract", 1, 2) and type(Substract(1, 2).left) is IntConstant
    assert IntConstant(True).constant is True and Bool("x_1").name == "x_1" and Bool("_").name == "_"
    assert Bool(name="q").name == "q" and Int("i").name == "i"
    first, second = Bool(None).name, Bool(None).name
    assert len(first) == 32 and int(first, 16) >= 0 and first.lower() == first and first != second
    with pytest.raises(TypeError):
        Bool(5)  # the pattern matcher refuses a non-text


# ---------------------------------------------------------------- predicates and listings


@pytest.mark.parametrize(
    "make, literal, clause, unitary, fully",
    [
        (lambda a: a, True, False, False, True),
        (lambda a: Int("i"), False, False, False, False),
        (lambda a: Not(a), True, False, True, True),
        (lambda a: Not(Not(a)), False, False, True, True),
        (lambda a: Not(Int("k") <= 1), False, False, True, True),
        (lambda a: Minus(Int("k")), False, False, True, False),
        (lambda a: Or(a, Not(a)), False, True, False, True),
        (lambda a: Or(a, And(a, a)), False, False, False, True),
        (lambda a: And(a, a), False, False, False, True),
        (lambda a: Add(a, a), False, False, False, False),
        (lambda a: a == 1, False, False, False, True),
        (lambda a: If(a, a), False, False, False, True),
        (lambda a: Iff(a, a), False, False, False, True),
        (lambda a: a ** 2, False, False, False, False),
        (lambda a: IntConstant(1), False, False, False, NotImplementedError),
        (lambda a: Substract(a, a), False, False, False, NotImplementedError),
        (lambda a: Expression(), False, False, False, NotImplementedError),
    ],
)
def test_predicates(make, literal, clause, unitary, fully):
    node = make(Bool("a"))
    assert (node.is_literal(), node.is_clause(), node.is_unitary()) == (literal, clause, unitary)
    if fully is NotImplementedError:
        with pytest.raises(NotImplementedError, match="^On type " + str(type(node)).replace(".", r"\.") + "$"):
            node.is_fully_boolean()
    else:
        assert node.is_fully_boolean() is fully


def test_constant_predicates_look_at_nothing():
    assert Expression.unify(None, 1, 2, 3) is None and Expression.is_literal(None) is False
    assert mm.UnitaryExpression.is_unitary(5) is True


def test_list_operands(abc):
    a, b, c = abc
    node = And(a, b)
    assert node.list_operands() is node.operands
    assert Not(a).list_operands() == (a,) and type((a <= b).list_operands()) is tuple
    assert a.list_operands() == [] and a.list_operands() is not a.list_operands()
    assert IntConstant(1).list_operands() == []
    for base in (Expression(), mm.Atom()):
        with pytest.raises(NotImplementedError, match="^On type "):
            base.list_operands()


def test_overridden_steps_are_called(abc):
    a, b, c = abc
    calls = []

    class Counted(Bool):
        def is_fully_boolean(self):
            calls.append(self.name)
            return True

    class Odd(And):
        def _unpack_args(self, args):
            return tuple(reversed(args))

    x, y = Counted("x"), Counted("y")
    assert And(x, a, y).operands == (x, a, y) and calls == ["x", "y"]
    assert Odd(a, b).operands == (b, a) and type(Odd(a, b)) is Odd
    assert shape(x & y & a) == ("And", "x", "y", "a")
    assert calls == ["x", "y", "x", "y", "x", "y"]  # checked again by every node built
