import io

import pytest

from quelmor.formulas import CNF, CNFException, QCNF, QCNFException, VarManager


@pytest.fixture
def example():
    """The clause [1, 4], then the levels ("a", [2, 6]) and ("e", [1, 3, 4, 5])."""
    q = QCNF()
    q.add_clause([1, 4])
    q.append_quant_set("a", [2, 6])
    q.append_quant_set("e", [1, 3, 4, 5])
    return q


def test_new_formula():
    q = QCNF()
    assert (q.num_clauses(), q.num_quant_levels(), q.clauses, q.max_var()) == (0, 0, [], 0)
    assert q.split_quant() == ([], []) and q.is_fully_quantified() is True
    assert (QCNF.E, QCNF.A, QCNF.QUANTIFIERS) == ("e", "a", ("e", "a"))
    assert type(q._matrix) is CNF and q.free_vars == set() and q.quants == []


def test_worked_example():
    q = QCNF()
    q.add_clause([1, 4])
    assert q.max_var() == 4 and q.free_vars == {1, 2, 3, 4}
    q.append_quant_set("a", [2, 6])
    assert q.max_var() == q._matrix.max_var() == 6 and q.free_vars == {1, 3, 4, 5}
    q.append_quant_set("e", [1, 3, 4, 5])
    assert q.is_fully_quantified() and q.split_quant() == ([[1, 3, 4, 5]], [[2, 6]])
    with pytest.raises(QCNFException, match="^Found two succeeding levels with the same quantifier: e$"):
        q.append_quant_set("e", [7])
    with pytest.raises(QCNFException, match="^Found variable 3 already quantified$"):
        q.append_quant_set("a", [3])
    assert q.num_quant_levels() == 2 and q.max_var() == 6


@pytest.mark.parametrize(
    "quantifier, variables, message",
    [
        ("E", [1], "Unexpected quantifier: E"),
        ("exists", [1], "Unexpected quantifier: exists"),
        (None, [1], "Unexpected quantifier: None"),
        ("e", [2, 0], "Expected positive positively quantified variables"),
        ("e", [2, -3], "Expected positive positively quantified variables"),
    ],
)
def test_rejected_levels_change_nothing(quantifier, variables, message):
    q = QCNF()
    q.new_var()
    with pytest.raises(QCNFException) as e:
        q.append_quant_set(quantifier, variables)
    assert str(e.value) == message
    assert (q.max_var(), q.free_vars, q.quants) == (1, {1}, [])


def test_empty_level_fails_in_max():
    with pytest.raises(ValueError, match="max"):
        QCNF().append_quant_set("e", [])


def test_levels_keep_the_callers_list_and_repetitions():
    q = QCNF()
    variables = [4, 4]
    q.append_quant_set("a", variables)
    copies = (q.get_quant_levels(), q.split_quant(), q.filter_quantifier("a"))
    variables.append(9)
    assert q.quant_level(0) == ("a", [4, 4, 9]) and q.quant_level(0)[1] is variables
    assert copies == ([("a", [4, 4])], ([], [[4, 4]]), [[4, 4]])
    assert q.filter_quantifier("x") == []


def test_alternation_and_far_level():
    q = QCNF()
    q.append_quant_set("e", [10])
    assert q.max_var() == q._matrix.max_var() == 10 and q.free_vars == set(range(1, 10))
    q.append_quant_set("a", [1])
    q.append_quant_set("e", [2])
    with pytest.raises(QCNFException):
        q.append_quant_set("e", [3])


def test_append_quant_sets_stops_at_the_first_failure():
    q = QCNF()
    with pytest.raises(ValueError, match="unpack"):
        q.append_quant_sets([("e", [1]), ("a",), ("e", [3])])
    assert q.quants == [("e", [1])]


@pytest.mark.parametrize("index, message", [(-1, "Index -1 out of quant levels range [0-1]."),
                                            (2, "Index 2 out of quant levels range [0-1].")])
def test_quant_level_index(example, index, message):
    assert example.quant_level(1) == ("e", [1, 3, 4, 5])
    with pytest.raises(QCNFException) as e:
        example.quant_level(index)
    assert str(e.value) == message
    with pytest.raises(QCNFException, match=r"\[0--1\]"):
        QCNF().quant_level(0)


def test_pool_operations_grow_the_free_set():
    q = QCNF()
    assert q.new_var() == 1 and not q.is_fully_quantified()
    q.append_quant_set("e", [1])
    assert q.is_fully_quantified()
    q.extend_vars(2)
    q.set_minimum_vars(4)
    q.set_minimum_vars(2)
    assert q.max_var() == 4 and q.free_vars == {2, 3, 4}
    with pytest.raises(ValueError, match="^Cannot extend a negative quantity$"):
        q.extend_vars(-1)


def test_ids_handed_out_are_reserved_in_the_matrix(modelling):
    q = QCNF()
    aux = q.new_var()
    q.extend_vars(2)
    q.add_clause([modelling.Bool("x"), -aux])
    assert q.clauses == [[4, -1]] and q._matrix.var_manager.mapping == {"x": 4}
    assert q.max_var() == 4 and q.free_vars == {1, 2, 3, 4}


def test_pool_given_with_variables_starts_them_free(modelling):
    pool = VarManager()
    pool.extend_vars(3)
    q = QCNF(pool)
    assert q.free_vars == {1, 2, 3} and not q.is_fully_quantified()
    q.append_quant_set("e", [1, 2, 3])
    assert q.is_fully_quantified()
    q.add_clause([modelling.Bool("y")])
    assert q.clauses == [[4]]


def test_shared_pool_growth_is_not_reused_by_the_matrix(modelling):
    pool = VarManager()
    q, other = QCNF(pool), CNF(pool)
    other.add_clause([5])
    q.add_clause([modelling.Bool("z")])
    assert q.clauses == [[6]]


def test_failed_clause_keeps_the_clauses_before_counted():
    q = QCNF()
    with pytest.raises(CNFException, match="^Clause cannot contain variable 0.$"):
        q.add_clauses([[1, 2], [7, 0], [9]])
    assert q.clauses == [[1, 2]]
    assert q.max_var() >= q._matrix.max_var() == 7  # the reserved 7 is not handed out again
    assert str(q).splitlines()[0] == "p cnf 7 1"
    with pytest.raises(CNFException, match="^Clause without literals.$"):
        q.add_clause([])


def test_clauses_is_the_matrix_list(example):
    assert example.clauses is example._matrix.clauses
    example.clauses.append([5])
    assert example.num_clauses() == 2 and str(example).endswith("\n5 0")
    assert example.max_var() == 6 and example.is_fully_quantified()


def test_copy_shares_nothing(example):
    example.add_comment("demo")
    example.new_var()
    c = example.copy()
    assert type(c) is QCNF and str(c) == str(example)
    assert (c.max_var(), c.quants, c.free_vars) == (example.max_var(), example.quants, example.free_vars)
    c.add_clause([9])
    c.append_quant_set("a", [7, 8])
    c.quants[0][1].append(99)
    assert str(c) != str(example)
    assert example.num_clauses() == 1 and example.num_quant_levels() == 2 and example.free_vars == {7}
    assert example.quants[0] == ("a", [2, 6]) and example.max_var() == 7


def test_qdimacs_text():
    q = QCNF()
    q.add_comment("demo")
    q.append_quant_set("a", [1, 2])
    q.append_quant_set("e", [3])
    q.add_clauses([[1, -3], [-2, 3]])
    buf = io.StringIO()
    q.write_dimacs(buf)
    assert buf.getvalue() == "c demo\np cnf 3 2\na 1 2 0\ne 3 0\n1 -3 0\n-2 3 0\n"
    assert str(q) == repr(q) == buf.getvalue()[:-1]
    assert str(QCNF()) == "p cnf 0 0"


def test_writer_unpacks_levels():
    q = QCNF()
    q.quants.append(("e", [1], "extra"))
    with pytest.raises(ValueError, match="too many values to unpack"):
        str(q)


# ------------------------------------------------------------ the free set as ranges


def test_one_large_id_is_one_range():
    q = QCNF()
    q.add_clause([10**30])
    assert q.max_var() == 10**30 and 10**30 in q.free_vars and 5 in q.free_vars and 0 not in q.free_vars
    assert q.free_vars._bounds == [1, 10**30 + 1]
    q.append_quant_set("e", [7, 10**30])
    assert q.free_vars._bounds == [1, 7, 8, 10**30]
    assert repr(q.free_vars) == "{1, 2, 3, 4, 5, 6, 8, ..., %d}" % (10**30 - 1)
    with pytest.raises(OverflowError):
        len(q.free_vars)
    assert not q.is_fully_quantified()


def test_free_set_behaves_as_a_set():
    from quelmor.formulas.qcnf import IdSet

    s = IdSet([5, 1, 2, 3, 9, 3])
    assert s == {1, 2, 3, 5, 9} and {1, 2, 3, 5, 9} == s and s != {1} and s != [1, 2, 3, 5, 9]
    assert sorted(s) == [1, 2, 3, 5, 9] and len(s) == 5 and repr(s) == "{1, 2, 3, 5, 9}"
    assert 2.0 in s and 2.5 not in s and "2" not in s and True in s
    assert s | {7} == {1, 2, 3, 5, 7, 9} and s & {2, 9, 11} == {2, 9} and s - {1, 2} == {3, 5, 9}
    assert {1, 2} <= s and s.isdisjoint({4, 6}) and type(s | {7}) is IdSet
    s.add(4)
    s.discard(2)
    s.discard(100)
    assert s == {1, 3, 4, 5, 9} and s.copy() == s and s.copy() is not s
    with pytest.raises(TypeError):
        s.add("x")
    with pytest.raises(TypeError):
        hash(s)
    assert IdSet() == set() and repr(IdSet()) == "set()" and not IdSet()


def test_free_set_matches_a_set_under_random_changes():
    import random

    from quelmor.formulas.qcnf import IdSet

    rnd = random.Random(5)
    for _ in range(100):
        ours, theirs = IdSet(), set()
        for _ in range(40):
            x = rnd.randint(1, 25)
            if rnd.random() < 0.6:
                ours.add(x)
                theirs.add(x)
            else:
                ours.discard(x)
                theirs.discard(x)
        assert ours == theirs and sorted(ours) == sorted(theirs)


def ranges_of(ids):
    """The documented _bounds of a set of ints: sorted half-open ranges, touching ones merged."""
    bounds = []
    for x in sorted(ids):
        if bounds and bounds[-1] == x:
            bounds[-1] = x + 1
        else:
            bounds += [x, x + 1]
    return bounds


def test_large_free_sets_match_a_set_under_descending_and_random_changes():
    # Adds far below the end of the ranges (descending ids) wait to be merged;
    # every way of reading the set sees them.
    import copy
    import pickle
    import random

    from quelmor.formulas.qcnf import IdSet

    rnd = random.Random(7)
    waited = 0
    for round in range(30):
        ours, theirs = IdSet(range(0, 3000, 5)), set(range(0, 3000, 5))
        for step in range(400):
            # Descending ids in the gaps (a range of their own, or joining
            # two), and anything else.
            x = rnd.choice([5 * (600 - step) + 2, 5 * (600 - step) + 3, 5 * (600 - step) + 4, rnd.randint(-5, 3100)])
            op = rnd.random()
            if op < 0.7:
                ours.add(x)
                theirs.add(x)
            elif op < 0.85:
                ours.discard(x)
                theirs.discard(x)
            assert (x in ours) == (x in theirs) and bool(ours) == bool(theirs)
        waited += "_pending" in vars(ours)
        if round % 3 == 0:
            assert ours._bounds == ranges_of(theirs) and "_pending" not in vars(ours)
        elif round % 3 == 1:
            for other in (copy.copy(ours), copy.deepcopy(ours), pickle.loads(pickle.dumps(ours)), ours.copy()):
                assert "_pending" not in vars(other) and other._bounds == ranges_of(theirs)
        assert len(ours) == len(theirs) and list(ours) == sorted(theirs) and ours == theirs
        assert ours == IdSet(theirs) and repr(ours) == repr(IdSet(theirs))
    assert waited == 30


def test_assigning_bounds_drops_waiting_ids():
    from quelmor.formulas.qcnf import IdSet

    s = IdSet(range(0, 1000, 2))
    for x in range(801, 1, -2):
        s.add(x)
    s._bounds = [5, 7]
    assert s == {5, 6} and 9 not in s
    del s._bounds
    with pytest.raises(AttributeError, match="_bounds"):
        s._bounds
    s._pending = {1, 2}
    s._bounds = []
    assert s == set()


def test_a_set_placed_by_hand_still_works(example):
    example.free_vars = set()
    example.extend_vars(3)
    assert example.free_vars == {7, 8, 9}
    example.append_quant_set("a", [8])
    assert example.free_vars == {7, 9}


def test_free_set_survives_copy_and_pickle(example):
    import copy
    import pickle

    example.extend_vars(2)
    for other in (example.copy(), copy.deepcopy(example), pickle.loads(pickle.dumps(example))):
        assert other.free_vars == {7, 8} and other.free_vars is not example.free_vars

