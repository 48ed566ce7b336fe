"""Stored clauses and the cycle collector: lists of ints stay out of it (the
speed of building big formulas), yet a cycle through a clause is freed."""

import gc
import weakref

import pytest

from quelmor.formulas import CNF, WCNF, load_cnf, load_wcnf


def built_cnf(tmp_path):
    f = CNF()
    f.add_clause([1, 2])
    return f, f.clauses[0]


def built_wcnf_soft(tmp_path):
    f = WCNF()
    f.add_clause([1, 2], 3)
    return f, f.soft_clauses[0][1]


def built_wcnf_hard(tmp_path):
    f = WCNF()
    f.add_clauses([[1, 2]])
    return f, f.hard_clauses[0]


def read_cnf(tmp_path):
    path = tmp_path / "f.cnf"
    path.write_text("p cnf 2 1\n1 2 0\n")
    f = load_cnf(str(path))
    return f, f.clauses[0]


def read_wcnf(tmp_path):
    path = tmp_path / "f.wcnf"
    path.write_text("h 1 0\n4 1 2 0\n")
    f = load_wcnf(str(path))
    return f, f.soft_clauses[0][1]


def copied(tmp_path):
    f = CNF()
    f.add_clause([1, 2])
    g = f.copy()
    return g, g.clauses[0]


MAKERS = [built_cnf, built_wcnf_soft, built_wcnf_hard, read_cnf, read_wcnf, copied]


@pytest.mark.parametrize("make", MAKERS)
def test_clauses_of_ints_are_untracked(tmp_path, make):
    _, clause = make(tmp_path)
    assert not gc.is_tracked(clause)


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("through", ["the formula", "a list holding the formula"])
def test_cycle_through_a_clause_is_collected(tmp_path, make, through):
    formula, clause = make(tmp_path)
    clause.append(formula if through == "the formula" else [formula])
    ref = weakref.ref(formula)
    del formula, clause
    gc.collect()
    assert ref() is None


class Marker:
    pass


@pytest.mark.parametrize("make", MAKERS)
def test_cycle_through_a_clause_that_outlives_its_formula_is_collected(tmp_path, make):
    # The clause is changed while stored, and the formula goes before any
    # full collection looked at it: the cycle used to stay for good.
    formula, clause = make(tmp_path)
    marker = Marker()
    ref = weakref.ref(marker)
    gc.disable()
    try:
        clause.append([clause, marker])
        del formula
        del clause, marker
    finally:
        gc.enable()
    gc.collect()
    assert ref() is None


def test_soft_pair_is_followed_again_with_its_clause():
    f = WCNF()
    f.add_clause([1], 2)
    pair = f.soft_clauses[0]
    assert not gc.is_tracked(pair)
    pair[1].append(f)
    gc.collect()
    assert gc.is_tracked(pair) and gc.is_tracked(pair[1])
    del pair
