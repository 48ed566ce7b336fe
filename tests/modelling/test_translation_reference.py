"""The clauses of to_cnf_dimacs against the plain-Python Tseitin translation.

The native walks encode If and Iff as the nodes they are rewritten into
without building them: one over C ints for the common kinds, giving way to
one node by node (an Xor of more operands, a variable not mapped to a small
int), which gives way to building the rewrite when a node class has been
changed. Every road must give the clauses (order and numbering included)
of the reference.
"""

import random

import pytest

from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import And, Bool, CNFTranslator, If, Iff, Not, Or, Xor

from ..references.tseitin import translate, variable_order

PLAIN = ("Not", "And", "Or")
IMPLICATIONS = PLAIN + ("If", "Iff")
ALL = IMPLICATIONS + ("Xor",)


def random_formula(rnd, depth, connectives, names):
    """A random tree of the connectives over Bool nodes of the names (new
    objects each time, and some nodes shared by two parents)."""
    shared = []

    def grow(depth):
        if depth == 0 or rnd.random() < 0.2:
            return Bool(rnd.choice(names))
        if shared and rnd.random() < 0.1:
            return rnd.choice(shared)
        kind = rnd.choice(connectives)
        if kind == "Not":
            node = Not(grow(depth - 1))
        elif kind == "If":
            node = If(grow(depth - 1), grow(depth - 1))
        else:
            low = 2 if kind in ("Iff", "Xor") else 1
            node = getattr(mm, kind)(*[grow(depth - 1) for _ in range(rnd.randint(low, 4))])
        shared.append(node)
        return node

    return grow(depth)


def problem_of(constraints):
    p = mm.Problem()
    for c in constraints:
        p.add_constr(c)
    return p


@pytest.fixture(params=["as loaded", "If changed", "Or changed"])
def classes(request):
    """The node classes as the module made them, or with one of them changed
    (a class attribute added), which sends every If and Iff down the road of
    the built rewrite."""
    cls = {"as loaded": None, "If changed": If, "Or changed": Or}[request.param]
    if cls is not None:
        cls.touched = True
    yield request.param
    if cls is not None:
        del cls.touched


@pytest.mark.parametrize("connectives", [PLAIN, IMPLICATIONS, ALL], ids=["plain", "If/Iff", "If/Iff/Xor"])
@pytest.mark.parametrize("seed", range(6))
def test_random_problems_give_the_reference_clauses(classes, connectives, seed):
    rnd = random.Random(seed)
    names = [f"x{i}" for i in range(rnd.randint(2, 8))]
    constraints = [random_formula(rnd, rnd.randint(1, 6), connectives, names) for _ in range(rnd.randint(1, 3))]
    formula = problem_of(constraints).to_cnf_dimacs()
    top, clauses = translate(constraints)
    assert formula.clauses == clauses
    assert formula.max_var() == top


@pytest.mark.parametrize("build", [
    lambda a, b, c: Iff(a, b, c),
    lambda a, b, c: If(If(a, b), Iff(b, c)),
    lambda a, b, c: Not(Iff(If(a, b), Not(c))),
    lambda a, b, c: And(Or(a, If(b, c)), Xor(a, b, c)),
], ids=["Iff of three", "If of If and Iff", "Iff under Not", "If beside Xor"])
def test_nested_implications_give_the_reference_clauses(build):
    root = build(Bool("a"), Bool("b"), Bool("c"))
    assert problem_of([root]).to_cnf_dimacs().clauses == translate([root])[1]


def test_an_implication_is_the_disjunction_of_its_negated_premise():
    a, b = Bool("a"), Bool("b")
    # Or(Not(a), b): [-a, b, -v], then [v, a] and [v, -b]; the constraint asserted.
    assert translate([If(a, b)]) == (3, [[-1, 2, -3], [3, 1], [3, -2], [3]])
    assert problem_of([If(a, b)]).to_cnf_dimacs().clauses == [[-1, 2, -3], [3, 1], [3, -2], [3]]


def test_reference_numbers_variables_level_by_level():
    a, b, c, d = (Bool(n) for n in "abcd")
    root = And(Or(d, If(c, a)), b)
    assert variable_order([root]) == ["b", "d", "c", "a"] == list(problem_of([root]).mapping)


@pytest.mark.parametrize("build", [
    lambda a, b, z: If(a, Iff(b, z)),
    lambda a, b, z: Iff(a, If(b, z), a),
    lambda a, b, z: And(a, Iff(b, Or(b, z))),
], ids=["in the Iff of an If", "in the If of an Iff", "in a disjunction in an Iff"])
def test_an_unknown_variable_leaves_the_translator_as_the_built_rewrite_does(build):
    """The error of a variable without an id, and what it leaves behind (the
    encodings it interrupted still counted, the ids taken), are those of the
    rewrite built node by node."""
    def attempt():
        t = CNFTranslator()
        t.var(Bool("a"))
        t.var(Bool("b"))
        with pytest.raises(KeyError) as info:
            t.add_constr(build(Bool("a"), Bool("b"), Bool("z")))
        return str(info.value), t.encoding_level, t.max_var(), t.formula.clauses

    walked = attempt()
    If.touched = True
    try:
        built = attempt()
    finally:
        del If.touched
    assert walked == built


@pytest.mark.parametrize("id_of_a", [1, 7, 2 ** 40, 2 ** 70, -3])
def test_variables_mapped_past_the_counter_take_every_road_alike(id_of_a):
    # An id the pool's mapping was given by hand, beyond its counter or no
    # small int: clauses and counter as the translation over built nodes
    # gives them.
    def translated(changed):
        a, b, c = Bool("a"), Bool("b"), Bool("c")
        t = CNFTranslator()
        for v in (a, b, c):
            t.var(v)
        t.formula.var_manager.mapping["a"] = id_of_a
        if changed is not None:
            changed.touched = True
        try:
            t.add_constr(If(Or(And(a, b), Not(a)), Xor(c, a)))
        finally:
            if changed is not None:
                del changed.touched
        return t.formula.clauses, t.formula.max_var()

    assert translated(None) == translated(Xor) == translated(If)
