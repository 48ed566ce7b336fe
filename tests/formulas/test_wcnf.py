import io
import math

import pytest

from quelmor.formulas import CNFException, INF_WEIGHT, VarManager, WCNF, WCNFException


def text(f, **kw):
    buf = io.StringIO()
    f.write_dimacs(buf, **kw)
    return buf.getvalue()


@pytest.fixture
def demo():
    w = WCNF()
    w.add_comment("demo")
    w.add_clause([1, -2])
    w.add_clause([2], 3)
    w.add_clause([-1, 3], 1)
    return w


@pytest.fixture
def units():
    """The hard clause [1, 2, 3] and the soft units -1, -2, -3 of weight 1."""
    w = WCNF()
    w.add_clause([1, 2, 3])
    w.add_clauses([[-1], [-2], [-3]], 1)
    return w


def test_new_formula():
    w = WCNF()
    assert (w.num_clauses(), w.sum_soft_weights(), w.top_weight(), w.max_var()) == (0, 0, 1, 0)
    assert w.feasible([1, -2]) is True
    assert INF_WEIGHT == WCNF.INF_WEIGHT == 0
    assert list(vars(w)) == ["var_manager", "_header", "hard_clauses", "soft_clauses", "_sum_soft_weights"]


def test_clauses_go_by_weight_in_insertion_order():
    w = WCNF()
    w.add_clauses([[-1], [-2], [-3]], 1)
    w.add_clauses([[1, 2], [2, 3]])
    assert w.hard_clauses == [[1, 2], [2, 3]] and type(w.hard_clauses) is list
    assert w.soft_clauses == [(1, [-1]), (1, [-2]), (1, [-3])] and type(w.soft_clauses[0]) is tuple
    assert (w.num_clauses(), w.sum_soft_weights(), w.top_weight(), w.max_var()) == (5, 3, 4, 3)


@pytest.mark.parametrize("weight", [0, 0.0, False])
def test_zero_weights_are_hard(weight):
    w = WCNF()
    w.add_clause([1], weight)
    assert w.hard_clauses == [[1]] and w.soft_clauses == []


def test_float_weight_makes_the_sum_a_float(units):
    units.add_clause([4], 2.5)
    assert units.sum_soft_weights() == 5.5 and units.top_weight() == 6.5
    assert str(units).splitlines()[:2] == ["p wcnf 4 5 6.5", "6.5 1 2 3 0"]
    assert str(units).splitlines()[-1] == "2.5 4 0"


def test_stored_clause_is_a_new_list(modelling):
    w = WCNF()
    clause = [2, modelling.Bool("x")]
    w.add_clause(clause, 2)
    clause.append(5)
    assert w.soft_clauses == [(2, [2, 1])] and w.max_var() == 2


@pytest.mark.parametrize("weight", [-1, -0.5, math.nan])
def test_bad_weight_is_found_after_the_pool_grew(units, weight):
    with pytest.raises(WCNFException, match="^Unexpected negative weight while adding clauses$"):
        units.add_clause([5], weight)
    assert units.max_var() == 5
    assert len(units.hard_clauses) == 1 and len(units.soft_clauses) == 3


def test_uncomparable_weight_raises_the_comparison_error():
    w = WCNF()
    with pytest.raises(TypeError):
        w.add_clause([1], "heavy")
    assert w.num_clauses() == 0


def test_add_clauses_stops_at_the_first_bad_clause():
    w = WCNF()
    with pytest.raises(CNFException, match="^Clause without literals.$"):
        w.add_clauses([[1], [], [2]], 1)
    assert w.soft_clauses == [(1, [1])]


def test_add_clauses_goes_through_an_overridden_add_clause():
    seen = []

    class Logged(WCNF):
        def add_clause(self, clause, weight=0):
            seen.append((clause, weight))
            super().add_clause(clause, weight)

    Logged().add_clauses([[1], [2]], 4)
    assert seen == [([1], 4), ([2], 4)]


class SoftThroughProperty(WCNF):
    """Keeps its soft clauses elsewhere, behind a property."""

    @property
    def soft_clauses(self):
        return self.__dict__.setdefault("kept", [])

    @soft_clauses.setter
    def soft_clauses(self, value):
        self.__dict__["kept"] = value


class SumLogged(WCNF):
    def __setattr__(self, name, value):
        self.__dict__.setdefault("log", []).append(name)
        super().__setattr__(name, value)


def test_add_clause_reaches_fields_a_subclass_redefines():
    w = SoftThroughProperty()
    w.add_clause([1], 2)
    assert w.__dict__["kept"] == [(2, [1])] and w.sum_soft_weights() == 2
    w = SumLogged()
    w.add_clause([1], 2)
    w.add_clause([2])
    assert w.log.count("_sum_soft_weights") == 2 and w.soft_clauses == [(2, [1])]


def test_check_weight():
    WCNF()._check_weight(1)
    with pytest.raises(CNFException, match="^Soft clause weight can not be under 1.$"):
        WCNF()._check_weight(0)


@pytest.mark.parametrize(
    "hard, model, expected",
    [
        ([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]], [-1, 2, 3], False),
        ([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]], [-1, -2, 3], True),
        ([[1, 2, 3], [-1, -2]], [3], None),
    ],
)
def test_feasible_looks_at_hard_clauses_only(hard, model, expected):
    w = WCNF()
    w.add_clauses(hard)
    w.add_clause([-3], 1)  # falsified by every model above, never consulted
    assert w.feasible(model) is expected


@pytest.mark.parametrize(
    "assignment, inverse, expected",
    [
        ([1, 2], False, 3),
        ([1, 2], True, 0),
        ([1, -2], False, 2),
        ([1, -2], True, 1),
        ([], False, 3),
        (None, False, 3),
        ([], True, 0),
        ([-1, -2, -3, 9], False, 0),
        ([-1, -2, -3, 9], True, 3),
    ],
)
def test_cost(units, assignment, inverse, expected):
    assert units.cost(assignment, inverse=inverse) == expected


@pytest.mark.parametrize(
    "assignment, message",
    [
        ([1, 1], "Found literals 1 and 1 while getting the cost"),
        ([2, -2], "Found literals -2 and 2 while getting the cost"),
        ([1, 0], "Unexpected variable 0 in model while getting the cost"),
        ([9, 8, -9], "Found literals -9 and 9 while getting the cost"),
    ],
)
def test_cost_rejects_bad_assignments(units, assignment, message):
    with pytest.raises(ValueError, match="^" + message + "$"):
        units.cost(assignment)


def test_cost_with_float_weights_sums_in_clause_order():
    w = WCNF()
    weights = [0.1, 0.2, 0.3, 1e16, 1.0, 3]
    for i, weight in enumerate(weights, 1):
        w.add_clause([i], weight)
    total = 0
    for weight in weights:
        total += weight
    assert w.cost([-i for i in range(1, 7)]) == total
    assert w.cost([1, -2, -3, -4, -5, -6]) == 0 + 0.2 + 0.3 + 1e16 + 1.0 + 3


def test_ordered_interpretation_extends_once_to_the_largest_id(units):
    assert units._get_ordered_interpretation([-2, 7, 5]) == [None, -2, None, None, 5, None, 7]
    assert units._get_ordered_interpretation([1]) == [1, None, None]


def test_cost_steps_are_overridable(units):
    class Counting(WCNF):
        checked = 0

        def _satisfied_clause(self, clause, assignment):
            Counting.checked += 1
            return super()._satisfied_clause(clause, assignment)

    w = Counting()
    w.add_clauses([[-1], [-2], [-3]], 2)
    assert w.cost([1, -2]) == 4 and Counting.checked == 3
    assert units._cost_full_interpretation([1, None, -3]) == 2
    assert units._satisfied_clause([-3, 2], [1, None, -3]) is True


def test_copy_shares_nothing(units):
    units.add_comment("c1")
    c = units.copy()
    assert type(c) is WCNF
    assert (c.hard_clauses, c.soft_clauses, c.header(), c.sum_soft_weights(), c.max_var()) == (
        units.hard_clauses, units.soft_clauses, units.header(), 3, 3)
    c.add_clause([4], 1)
    c.soft_clauses[0][1].append(9)
    c.new_var()
    assert units.num_clauses() == 4 and units.soft_clauses[0] == (1, [-1]) and units.max_var() == 3


def test_copy_of_a_subclass_is_a_wcnf():
    class Mine(WCNF):
        pass

    assert type(Mine().copy()) is WCNF


def test_shared_pool():
    pool = VarManager()
    a, b = WCNF(pool), WCNF(var_manager=pool)
    a.add_clause([4], 1)
    assert b.max_var() == 4


# ------------------------------------------------------------ weighted DIMACS


def test_both_layouts(demo):
    assert text(demo) == "c demo\np wcnf 3 3 5\n5 1 -2 0\n3 2 0\n1 -1 3 0\n"
    assert text(demo, format="simplified") == "c demo\nh 1 -2 0\n3 2 0\n1 -1 3 0\n"
    assert str(demo) == repr(demo) == text(demo)[:-1]


def test_empty_formula_in_both_layouts():
    assert text(WCNF()) == "p wcnf 0 0 1\n" and str(WCNF()) == "p wcnf 0 0 1"
    assert text(WCNF(), format="simplified") == "\n"


def test_hard_clauses_come_first_and_pool_size_counts():
    w = WCNF()
    w.add_clause([1], 2)
    w.add_clause([-1, 2])
    w.extend_vars(3)
    assert str(w) == "p wcnf 5 2 3\n3 -1 2 0\n2 1 0"


def test_empty_clause_placed_directly():
    w = WCNF()
    w.hard_clauses.append([])
    w.soft_clauses.append((2, []))
    assert str(w) == "p wcnf 0 2 1\n1  0\n2  0"
    assert text(w, format="simplified") == "h  0\n2  0\n"


@pytest.mark.parametrize("weight, shown", [(1e16, "1e+16"), (3.0, "3.0"), (2**80, str(2**80))])
def test_weights_print_as_python_prints_them(weight, shown):
    w = WCNF()
    w.add_clause([1], weight)
    assert str(w).splitlines()[1] == shown + " 1 0"


@pytest.mark.parametrize("fmt", ["xml", "Classic", None])
def test_bad_format(demo, fmt):
    buf = io.StringIO()
    message = "Unexpected format for write_dimacs %s.Expected options are: ['classic', 'simplified']" % fmt
    with pytest.raises(ValueError) as e:
        demo.write_dimacs(buf, format=fmt)
    assert str(e.value) == message and buf.getvalue() == ""


def test_bad_format_leaves_an_existing_file_alone(demo, tmp_path):
    path = tmp_path / "f.wcnf"
    path.write_text("previous")
    with pytest.raises(ValueError):
        demo.write_dimacs_file(str(path), format="xml")
    assert path.read_text() == "previous"


def test_write_file_replaces_content(demo, tmp_path):
    path = tmp_path / "f.wcnf"
    path.write_text("x" * 1000)
    demo.write_dimacs_file(str(path), format="simplified")
    assert path.read_text() == text(demo, format="simplified")


def test_stream_default_and_none(demo, capsys):
    demo.write_dimacs(None)  # the standard output of the moment
    assert capsys.readouterr().out == text(demo)


def test_malformed_soft_entry_keeps_the_lines_before(demo):
    demo.soft_clauses.append((1,))
    buf = io.StringIO()
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        demo.write_dimacs(buf)
    assert buf.getvalue() == "c demo\np wcnf 3 4 5\n5 1 -2 0\n3 2 0\n1 -1 3 0"


def test_failed_soft_clause_changes_nothing():
    w = WCNF()
    w.add_clause([1], 1.5)
    with pytest.raises(OverflowError):
        w.add_clause([2], 10**400)  # no float sum holds it
    assert (w.soft_clauses, w.sum_soft_weights(), w.num_clauses()) == ([(1.5, [1])], 1.5, 1)
