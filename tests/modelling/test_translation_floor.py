"""The floor of translation (the benchmark's measure of the objects a
translation must make) gives the clauses and variables of to_cnf_dimacs, and
the clauses our translation stores behave as a formula's own."""

import gc
import random
import weakref

import pytest

from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import And, Bool, CNFTranslator, If, Iff, Not, Or

from ..references.floor import floor_function
from .test_translation_reference import IMPLICATIONS, PLAIN, random_formula

floor_translate = floor_function()


@pytest.mark.parametrize("connectives", [PLAIN, IMPLICATIONS], ids=["plain", "If/Iff"])
@pytest.mark.parametrize("seed", range(8))
def test_floor_makes_the_translation_objects(connectives, seed):
    rnd = random.Random(seed)
    names = [f"x{i}" for i in range(rnd.randint(2, 8))]
    root = random_formula(rnd, rnd.randint(1, 7), connectives, names)
    problem = mm.Problem(root)
    formula = problem.to_cnf_dimacs()
    clauses, mapping, inverse, found = floor_translate(root)
    assert clauses == formula.clauses
    assert mapping == formula.var_manager.mapping and inverse == formula.var_manager.inverse_mapping
    assert list(found.items()) == [(k, v) for k, v in problem.mapping.items()]
    assert all(found[k] is v for k, v in problem.mapping.items())
    assert not any(gc.is_tracked(c) for c in clauses)


class Named(str):
    pass


@pytest.mark.parametrize("root", [
    lambda a, b: mm.Xor(a, b),          # a kind it does not make
    lambda a, b: And(a, Bool(Named("z"))),  # a name it does not hash natively
])
def test_floor_refuses_what_it_does_not_make(root):
    a, b = Bool("a"), Bool("b")
    with pytest.raises(TypeError):
        floor_translate(root(a, b))


def test_translated_clauses_leave_the_collector_and_cycles_through_them_are_found():
    a, b, c = Bool("a"), Bool("b"), Bool("c")
    formula = mm.Problem(Or(And(a, Not(b)), If(c, a), Iff(a, b, c))).to_cnf_dimacs()
    assert len(formula.clauses) > 10 and not any(gc.is_tracked(x) for x in formula.clauses)
    formula.clauses[-3].append(formula)
    ref = weakref.ref(formula)
    del formula
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("top", [10, 2 ** 40, 2 ** 62 - 8])
def test_ids_far_up_the_pool(top):
    # The literals of fresh ids above a raised counter, however far up it is.
    a, b = Bool("a"), Bool("b")
    t = CNFTranslator()
    t.var(a)
    t.var(b)
    t.set_minimum_vars(top)
    t.add_constr(Or(And(a, b), Not(a)))
    v, w = top + 1, top + 2
    assert t.formula.clauses == [[-1, -2, v], [-v, 1], [-v, 2], [v, -1, -w], [w, -v], [w, 1], [w]]
    assert t.formula.max_var() == w
