"""Problems (constraints, variables, translation into CNF) and truth tables."""

import random

import pytest

from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import (
    Add, And, Bool, CNFTranslator, GreaterOrEqual, Int, LessThan, Not, Or, Problem, TruthTable, Xor,
)

from .test_cnf_equivalence import random_tree


@pytest.fixture
def abc():
    return Bool("a"), Bool("b"), Bool("c")


# ---------------------------------------------------------------- Problem


def test_new_problem():
    p = Problem()
    assert list(vars(p)) == ["mapping", "constraints", "name"]
    assert (p.mapping, p.constraints, p.name) == ({}, [], None)
    f = p.to_cnf_dimacs()
    assert f.clauses == [] and f.max_var() == 0
    assert repr(p) == "<Problem\nMapping: {}\nConstraints: []>"
    assert Problem.__doc__ == ("\n    A general class to represent problems that can be solved or manipulated.\n"
                               "    It assumes the conjunction of expressions.\n    ")


def test_variables_registered_by_depth_then_position(abc):
    a, b, c = abc
    p = Problem(Or(And(b, c), a))
    assert list(p.mapping) == ["a", "b", "c"] and p.mapping["a"] is a
    f = p.to_cnf_dimacs()
    assert f.var_manager.mapping == {"a": 1, "b": 2, "c": 3}
    assert f.clauses == [[-2, -3, 4], [-4, 2], [-4, 3], [4, 1, -5], [5, -4], [5, -1], [5]]
    p.add_constr(Xor(Bool("d"), And(Bool("c"), a)))
    assert list(p.mapping) == ["a", "b", "c", "d"] and p.mapping["c"] is not c  # the newer object, same place
    assert repr(p) == "<Problem\nMapping: {'a': a, 'b': b, 'c': c, 'd': d}\nConstraints: [b & c | a, d ^ c & a]>"


class Listed(dict):
    """A mapping of another class: add_constr registers over rec_list_operands, one by one."""


def test_registration_follows_the_listing():
    rnd = random.Random(5)
    for _ in range(200):
        plain, listed = Problem(), Problem()
        listed.mapping = Listed()
        for _ in range(rnd.randint(1, 3)):
            c = random_tree(rnd, rnd.randint(0, 5))
            plain.add_constr(c)
            listed.add_constr(c)
            assert list(plain.mapping) == list(listed.mapping)
            assert all(plain.mapping[n] is listed.mapping[n] for n in plain.mapping)


def registered(constraint):
    """What add_constr registers, by the documented rule: every variable of
    rec_list_operands (the constraint itself last when it is one), the last
    object of each name kept at the place of its first."""
    nodes = [n for n in constraint.rec_list_operands() if isinstance(n, Bool)]
    if isinstance(constraint, Bool):
        nodes.append(constraint)
    mapping = {}
    for n in nodes:
        mapping[n.name] = n
    return mapping


@pytest.mark.parametrize("build", [
    lambda a, a2, b: a | a2,
    lambda a, a2, b: Or(a, a2, a),
    lambda a, a2, b: Or(a, And(a2, b)),
    lambda a, a2, b: Or(And(a, b), a2),
    lambda a, a2, b: And(Or(a2, Not(a)), Xor(b, Not(a2)), a),
    lambda a, a2, b: Not(Or(Not(a), And(a2, Not(a2)), b)),
], ids=["pair", "three", "deeper-last", "deeper-first", "mixed", "under-not"])
def test_separate_objects_of_one_name(build):
    # Two distinct variable objects of the same name: the walk meets the
    # second as a new node of a known name.
    a, a2, b = Bool("a"), Bool("a"), Bool("b")
    c = build(a, a2, b)
    p = Problem()
    p.add_constr(c)
    want = registered(c)
    assert list(p.mapping) == list(want) and all(p.mapping[n] is want[n] for n in want)
    slow = Problem()
    slow.mapping = Listed()
    slow.add_constr(c)
    assert list(slow.mapping) == list(want) and all(slow.mapping[n] is want[n] for n in want)


def test_constants_numbered_after_variables(abc):
    a, b, _ = abc
    f = Problem(Or(a, Bool.FALSE)).to_cnf_dimacs()
    assert f.var_manager.mapping == {"a": 1, "__CONSTANT_FALSE__": 2}
    assert f.clauses == [[-2], [1, 2, -3], [3, -1], [3, -2], [3]]
    p = Problem(And(Bool.FALSE, Or(b, Bool.TRUE)))
    f = p.to_cnf_dimacs()
    assert f.var_manager.mapping == {"b": 1, "__CONSTANT_TRUE__": 2, "__CONSTANT_FALSE__": 3}
    assert f.clauses[:2] == [[2], [-3]]
    assert p.evaluate({"b": False, "__CONSTANT_TRUE__": True, "__CONSTANT_FALSE__": False}) is False


def test_translations_are_fresh_each_time(abc):
    a, b, _ = abc
    p = Problem(a)
    p.add_constr(Not(b))
    f1, f2 = p.to_cnf_dimacs(), p.to_cnf_dimacs()
    assert f1 is not f2 and f1.clauses == f2.clauses == [[1], [-2]]
    assert f1.var_manager.mapping == f2.var_manager.mapping == {"a": 1, "b": 2}


class Named(str):
    pass


class Flag(Bool):
    pass


def registered_one_by_one(problem):
    """The pool that to_cnf_dimacs registers the problem's variables into,
    made by calling CNFTranslator.var for each, as documented."""
    t = CNFTranslator()
    for v in problem.mapping.values():
        if v is not Bool.TRUE and v is not Bool.FALSE:
            t.var(v)
    return t.formula.var_manager


@pytest.mark.parametrize("middle", [
    lambda: Bool("b"),
    lambda: Bool(Named("b")),  # a name that hashes through Python code
    lambda: Flag("b"),         # a class of the user's
], ids=["plain", "str subclass", "Bool subclass"])
def test_registration_for_the_translation(abc, middle):
    a, _, c = abc
    p = Problem(Or(a, And(middle(), Not(c))))
    f, pool = p.to_cnf_dimacs(), registered_one_by_one(p)
    assert f.var_manager.mapping == pool.mapping and list(f.var_manager.mapping) == list(pool.mapping)
    assert f.var_manager.inverse_mapping == pool.inverse_mapping and pool.max_var() == 3
    assert f.clauses == [[-2, 3, 4], [-4, 2], [-4, -3], [1, 4, -5], [5, -1], [5, -4], [5]]
    for k, v in f.var_manager.mapping.items():
        assert type(k) is type(next(x for x in pool.mapping if x == k)) and type(v) is int


def test_registration_goes_through_an_overridden_var(monkeypatch, abc):
    a, b, c = abc
    seen = []

    class Logged(CNFTranslator):
        def var(self, var):
            seen.append(var.name)
            return super().var(var)

    monkeypatch.setattr(mm, "CNFTranslator", Logged)  # to_cnf_dimacs looks it up at each call
    f = Problem(Or(c, And(a, b))).to_cnf_dimacs()
    assert seen == ["c", "a", "b"] and f.var_manager.mapping == {"c": 1, "a": 2, "b": 3}


def test_registration_refuses_what_is_no_expression(abc):
    a, b, _ = abc
    p = Problem(And(a, b))
    p.mapping["z"] = 3
    with pytest.raises(TypeError, match="Argument lit should be an Expression"):
        registered_one_by_one(p)
    with pytest.raises(TypeError, match="Argument lit should be an Expression"):
        p.to_cnf_dimacs()


def test_constraint_checks(abc):
    a, b, _ = abc
    p = Problem()
    with pytest.raises(TypeError, match="Expected constraint to be an Expression object, but found <class 'list'>"):
        Problem(expr=[a, b])
    with pytest.raises(ValueError, match="Expected constraint to be fully boolean, but found x \\+ 1"):
        p.add_constr(Add(Int("x"), 1))
    with pytest.raises(TypeError, match="Expected variable to be a Bool object, but found <class "
                                        "'quelmor.modelling.modelling.Int'>"):
        p.add_constr(LessThan(Add(a, Int("x")), 2))
    # Refused before anything changes (also for the variables before the Int).
    assert p.constraints == [] and p.mapping == {}
    assert p.add_constr(a) is a and p.constraints == [a]
    with pytest.raises(TypeError, match="Expected constraint to be an Expression object, but found <class 'int'>"):
        Problem._as_constr(3)
    assert Problem._as_constr(a) is a


def test_refused_constraint_with_an_overridden_add_var(abc):
    a, b, _ = abc

    class Picky(Problem):
        def add_var(self, var):
            if var.name == "b":
                raise TypeError("not b")
            super().add_var(var)

    p = Picky(a)
    with pytest.raises(TypeError, match="not b"):
        p.add_constr(And(a, b))
    assert p.constraints == [a] and list(p.mapping) == ["a"]


def test_variables_and_names(abc):
    a, b, _ = abc
    p = Problem(GreaterOrEqual(a, b))
    assert p.has_variable(a) and p.has_variable(Bool("b")) and not p.has_variable(Bool("c"))
    assert p.has_variable(Int("a"))  # by name
    for bad, kind in ((3, "int"), (a & b, "quelmor.modelling.modelling.And")):
        with pytest.raises(TypeError, match=f"Expected variable to be a Variable object, but found <class '{kind}'>"):
            p.has_variable(bad)
    with pytest.raises(TypeError, match="Expected variable to be a Bool object, but found <class 'int'>"):
        p.add_var(1)
    assert p.represent() == "a >= b"
    p.add_constr(Not(a))
    assert p.represent() == "(a >= b) & ~a"
    assert Problem().represent() == ""
    assert Problem(a, name=7).represent() == 7


def test_evaluate_is_the_conjunction(abc):
    a, b, _ = abc
    p = Problem(Or(a, b))
    p.add_constr(Not(a))
    assert p.evaluate({"a": False, "b": True}) is True
    assert p.evaluate({"a": True, "b": True}) is False
    assert Problem().evaluate({}) is True
    with pytest.raises(KeyError):
        p.evaluate({"a": False})


# ---------------------------------------------------------------- TruthTable


@pytest.fixture
def xy():
    return Bool("x"), Bool("y")


def table(*problems, order=None):
    return TruthTable(*problems)._truth_table(variable_order=order)


def test_documented_table(xy, capsys):
    x, y = xy
    TruthTable(Problem(And(x, y), name="both")).print()
    assert capsys.readouterr().out == ("| x | y | both |\n"
                                       "+---+---+------+\n"
                                       "| 0 | 0 |  0   |\n"
                                       "| 0 | 1 |  0   |\n"
                                       "| 1 | 0 |  0   |\n"
                                       "| 1 | 1 |  1   |\n")
    assert TruthTable.__doc__ == ("\n    A class to represent and handle truth tables for Boolean expressions. "
                                  "Can print the TruthTable on the terminal.\n    ")


def test_columns(xy, capsys):
    x, y = xy
    both = Problem(And(x, y), name="p")
    assert table(both, order=[y]).split("\n")[:3] == ["| y | x | p |", "+---+---+---+", "| 0 | 0 | 0 |"]
    z = Bool("z")
    lines = table(both, order=[z]).split("\n")
    assert lines[0] == "| z | x | y | p |" and len(lines) == 2 + 8 and lines[-1] == "| 1 | 1 | 1 | 1 |"
    shared = table(Problem(Or(x, y)), Problem(Not(x)))
    assert shared.split("\n") == ["| x | y | x | y | ~x |", "+---+---+-------+----+",
                                  "| 0 | 0 |   0   | 1  |", "| 0 | 1 |   1   | 1  |",
                                  "| 1 | 0 |   1   | 0  |", "| 1 | 1 |   1   | 0  |"]
    assert table(Problem(name="none"), Problem(name="two")) == "| none | two |\n+------+-----+\n|  1   |  1  |"
    assert table(order=[x]) == "| x |\n+---+\n| 0 |\n| 1 |"
    TruthTable(both).print(None)
    TruthTable(both).print([])
    out = capsys.readouterr().out
    assert out[:len(out) // 2] == out[len(out) // 2:]


@pytest.mark.parametrize("given, taken", [
    (lambda p, q: [[p, q]], [0, 1]),
    (lambda p, q: [(p, q)], [0, 1]),
    (lambda p, q: [iter([q, p])], [1, 0]),
    (lambda p, q: [{p: 1, q: 2}], [0, 1]),
    (lambda p, q: [[]], []),
    (lambda p, q: [p, q], [0, 1]),
    (lambda p, q: [p], [0]),
    (lambda p, q: [], []),
], ids=["list", "tuple", "iterator", "dict", "empty-list", "one-by-one", "one", "none"])
def test_table_takes_its_problems_as_one_iterable_or_one_by_one(xy, given, taken):
    x, y = xy
    problems = [Problem(And(x, y), name="both"), Problem(Or(x, y), name="either")]
    t = TruthTable(*given(*problems))
    assert type(t.problems) is list and [problems.index(p) for p in t.problems] == taken


@pytest.mark.parametrize("args, kind", [
    ((3,), "int"), (([Problem(), 3],), "int"), ((Problem(), [Problem()]), "list"), (("ab",), "str"),
], ids=["not-iterable", "in-the-iterable", "iterable-among-problems", "text"])
def test_table_refuses_what_is_no_problem(args, kind):
    with pytest.raises(ValueError) as exc:
        TruthTable(*args)
    assert exc.value.args == (f"Unexpected type <class '{kind}'>",)


def test_nameless_mapping_entry(xy):
    x, _ = xy
    p = Problem(x, name="p")
    p.mapping[None] = Bool("y")
    assert table(p) == "| x | p |\n+---+---+\n| 0 | 0 |\n| 1 | 1 |"


def test_table_errors(xy, capsys):
    x, y = xy
    with pytest.raises(ValueError, match="Unexpected type <class 'int'>"):
        TruthTable(Problem(x), 3)
    t = TruthTable(Problem(x))
    with pytest.raises(ValueError, match="Unexpected type <class 'str'>"):
        t.add_problem("p")
    t.add_problem(Problem(y))  # the refused one did not stay
    assert len(t.problems) == 2
    other = Problem(Bool("x"))
    other.mapping["x"] = Int("x")
    with pytest.raises(ValueError, match="Internal Error. Expected formula manipulation to be exactly equal"):
        TruthTable(Problem(x), other).print([3])
    with pytest.raises(ValueError, match="Expected Variable not type <class 'int'>"):
        t.print([x, 3])
    with pytest.raises(ValueError, match="Repeated variable x found in variable_order"):
        t.print([x, Int("x")])
    p = Problem(x)
    p.mapping.clear()
    with pytest.raises(KeyError):
        TruthTable(p).print()
    assert capsys.readouterr().out == ""
