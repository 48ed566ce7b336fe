import io

import pytest

from quelmor.formulas import CNF, CNFException, VarManager


def test_empty_formula_text():
    cnf = CNF()
    assert (cnf.num_clauses(), cnf.max_var(), str(cnf)) == (0, 0, "p cnf 0 0")
    out = io.StringIO()
    cnf.write_dimacs(out)
    assert out.getvalue() == "p cnf 0 0\n"
    cnf.extend_vars(5)
    assert str(cnf) == "p cnf 5 0"


def test_example_text():
    cnf = CNF()
    cnf.add_comment("example")
    cnf.add_clause([1, -2])
    cnf.add_clause([2, 3])
    assert str(cnf) == "c example\np cnf 3 2\n1 -2 0\n2 3 0"
    assert CNF.ftype == "cnf"


def test_text_of_unusual_clauses():
    cnf = CNF()
    cnf.add_clause([2**70, -(2**65)])
    cnf.clauses.append([])  # placed directly: written as " 0"
    cnf.clauses.append((True, 4))  # str() of what the caller placed
    assert str(cnf).split("\n")[1:] == [f"{2**70} {-(2**65)} 0", " 0", "True 4 0"]
    assert cnf.satisfied([1]) is False


@pytest.mark.parametrize(
    "comment, lines",
    [
        ("a\nb", ["c a", "c b"]),
        ("a\r\nb\rc", ["c a", "c b", "c c"]),
        ("tail\n", ["c tail", "c "]),
        ("snow \u2603 \ud800", ["c snow \u2603 \ud800"]),
    ],
)
def test_comment_line_breaks_cannot_inject_lines(comment, lines):
    cnf = CNF()
    cnf.add_comment(comment)
    assert str(cnf).split("\n") == lines + ["p cnf 0 0"]
    assert cnf._header == [comment]  # stored unchanged


def test_add_clause_stores_ints():
    cnf = CNF()
    src = [1, 1, -1]
    cnf.add_clause(src)
    src.append(9)
    cnf.add_clause((True, 2))
    assert cnf.clauses == [[1, 1, -1], [1, 2]]
    assert all(type(lit) is int for c in cnf.clauses for lit in c)
    cnf.add_clause([7])
    assert cnf.max_var() == 7


@pytest.mark.parametrize(
    "clause, message, max_var",
    [
        ([], "Clause without literals.", 0),
        ([3, 0], "Clause cannot contain variable 0.", 3),
        ([0, 3], "Clause cannot contain variable 0.", 0),
        ([False], "Clause cannot contain variable 0.", 0),
    ],
)
def test_add_clause_errors(clause, message, max_var):
    cnf = CNF()
    with pytest.raises(CNFException) as err:
        cnf.add_clause(clause)
    assert err.value.args == (message,)
    assert cnf.clauses == [] and cnf.max_var() == max_var


def test_add_clauses_stops_at_first_failure():
    cnf = CNF()
    with pytest.raises(CNFException, match="without literals"):
        cnf.add_clauses([[1], [], [2]])
    assert cnf.clauses == [[1]]


def test_expression_literals(modelling):
    x, y = modelling.Bool("x"), modelling.Bool("y")
    cnf = CNF()
    cnf.add_clause([x, -1])
    assert cnf.clauses == [[1, -1]]
    cnf.add_clause([5, modelling.Not(y)])
    # Mapping completes before the pool grows for the integer literals.
    assert cnf.clauses[1] == [5, -2] and cnf.max_var() == 5
    with pytest.raises(ValueError, match="^Unexpected literal "):
        cnf.add_clause([modelling.And(x, y)])
    with pytest.raises(CNFException):
        cnf.add_clause([modelling.Bool("z"), 0])
    assert cnf.var_manager.mapping["z"] == 6  # registered before the error
    assert [str(v) for v in cnf.decode_dimacs([1, -2])] == [str(x), str(modelling.Not(y))]


@pytest.mark.parametrize(
    "model, expected",
    [([-1, 2, 3], False), ([-1, -2, 3], True), ([-1], None), ([2, -2, -1, -3], True)],
)
def test_satisfied(model, expected):
    cnf = CNF()
    cnf.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    assert cnf.satisfied(model) is expected
    assert CNF().satisfied(model) is True


def test_copy_shares_nothing():
    pool = VarManager()
    cnf, other = CNF(pool), CNF(pool)
    cnf.add_comment("c")
    cnf.add_clause([1, 2])

    class Sub(CNF):
        pass

    for source in (cnf, Sub(pool)):
        dup = source.copy()
        assert type(dup) is CNF
    dup = cnf.copy()
    assert dup.clauses == cnf.clauses and dup.clauses[0] is not cnf.clauses[0]
    assert dup._header == ["c"] and dup._header is not cnf._header
    dup.new_var()
    dup.clauses[0].append(3)
    assert cnf.max_var() == other.max_var() == 2 and cnf.clauses == [[1, 2]]
    assert dup.var_manager is not pool and dup.max_var() == 3


def test_statistics_example():
    cnf = CNF()
    cnf.add_clause([2, 3, 8])
    cnf.add_clause([10, 3, 1])
    stats = cnf.statistics()
    assert list(stats) == ["n_vars", "max_var", "n_clauses", "clauses_by_size", "frequency", "n_lits"]
    assert stats == {
        "n_vars": 5,
        "max_var": 10,
        "n_clauses": 2,
        "clauses_by_size": [(3, 2)],
        "frequency": [(1, 1, 0), (2, 1, 0), (3, 2, 0), (8, 1, 0), (10, 1, 0)],
        "n_lits": 6,
    }
    assert cnf.statistics() is not stats and cnf.statistics() == stats


def test_statistics_edges():
    cnf = CNF()
    assert cnf.statistics() == {
        "n_vars": 0, "max_var": 0, "n_clauses": 0, "clauses_by_size": [], "frequency": [], "n_lits": 0
    }
    cnf.new_var()
    cnf.add_clauses([[1, 1, -1], [-2], [2, 3, 4], [3, 4]])
    stats = cnf.statistics()
    assert stats["frequency"][:2] == [(1, 2, 1), (2, 1, 1)]
    assert stats["clauses_by_size"] == [(1, 1), (2, 1), (3, 2)] and stats["n_lits"] == 9
    cnf.clauses.append([9])  # above the pool
    with pytest.raises(AssertionError) as err:
        cnf.statistics()
    assert err.value.args == ()
    sparse = CNF()
    sparse.add_clause([2**40, -2])
    assert sparse.statistics()["frequency"] == [(2, 0, 1), (2**40, 1, 0)]


@pytest.mark.parametrize(
    "entry, message",
    [((1, 2, 3, 4), "too many values to unpack (expected 3)"), ([1, 2], "not enough values to unpack (expected 3, got 2)")],
)
def test_num_literals_unpacking(entry, message):
    with pytest.raises(ValueError) as err:
        CNF()._get_num_literals([entry])
    assert err.value.args == (message,)
    assert CNF()._get_num_literals([(1, 2**70, 1), [2, 1, 1]]) == 2**70 + 3

