import pytest

from quelmor.formulas import CNF
from quelmor.solvers.sat import BACKENDS, Glucose41
from quelmor.solvers.sat.utils.loaders import _verify

from .conftest import EXACTLY_ONE, pigeonhole


@pytest.fixture(params=BACKENDS, ids=lambda b: b.__name__)
def backend(request):
    return request.param


def test_new_vars_follow_the_highest_variable(backend):
    solver = backend()
    assert [solver.new_var(), solver.new_var()] == [1, 2]
    solver.add_clause([7, -3])
    assert solver.new_var() == 8 and solver.max_var() == 8


def test_the_interface_example(backend):
    solver = backend()
    solver.add_clauses(EXACTLY_ONE)
    assert (solver.max_var(), solver.num_clauses(), solver.value(1)) == (3, 4, None)
    assert solver.solve([-1]) is True and -1 in solver.model()
    assert solver.solve([1, 3]) is False
    assert solver.solve([1, 2, 3]) is False
    assert solver.core() and set(solver.core()) <= {1, 2, 3}
    assert solver.solve() is True
    model = solver.model()
    assert [solver.value(v) for v in (1, 2, 3)] == [v in model for v in (1, 2, 3)]
    assert solver.is_full_model() and not solver.unsat_state()


@pytest.mark.parametrize("clauses, assumptions, remove, expected", [
    (EXACTLY_ONE, [1], True, (True, {-2, -3})),
    (EXACTLY_ONE, [1], False, (True, {1, -2, -3})),
    (EXACTLY_ONE, [1, 2], True, (False, set())),
    (EXACTLY_ONE, None, True, (True, set())),
    # Literals the formula fixes are listed, the assumptions' own are not.
    ([[1, 2], [-1, 3], [4], [-4, 5]], None, True, (True, {4, 5})),
    ([[1, 2], [-1, 3], [4], [-4, 5]], [1], True, (True, {3, 4, 5})),
    ([[1, 2], [-1, 3], [4], [-4, 5]], [4], True, (True, {5})),
    ([[1, 2], [-1, 3], [4], [-4, 5]], [-5], True, (False, set())),
    ([[3, 3], [-3, 1]], None, True, (True, {1, 3})),
    ([[1], [-1]], None, True, (False, set())),
])
def test_propagate(backend, clauses, assumptions, remove, expected):
    solver = backend()
    solver.add_clauses(clauses)
    sat, literals = solver.propagate(assumptions, remove)
    assert (sat, set(literals)) == expected and len(literals) == len(expected[1])


def test_propagate_keeps_track_of_fixed_literals_across_solve_calls(backend):
    solver = backend()
    for clause in ([1], [-1, 2]):
        solver.add_clause(clause)
    assert solver.value(2) is True and solver.value(3) is None
    assert solver.solve() is True
    solver.add_clause([-2, 3])  # a unit under what is fixed
    assert sorted(solver.propagate()[1]) == [1, 2, 3]
    solver.add_clauses([[-3, 4], [5, 6]])
    assert sorted(solver.propagate([5])[1]) == [1, 2, 3, 4]
    assert solver.solve([-4]) is False and solver.core() == [-4]


@pytest.mark.parametrize("clauses", [[[1], [-1]], [[]], [[1, 2], [-1, 2], [1, -2], [-1, -2]]])
def test_unsatisfiable_formulas(backend, clauses):
    solver = backend()
    solver.add_clauses(clauses)
    assert solver.solve() is False and solver.core() == [] and solver.model() is None
    assert solver.unsat_state() and solver.propagate() == (False, [])


def test_loading_accepts_any_iterable_of_clauses():
    solver = Glucose41()
    solver.add_clauses(tuple(c) for c in EXACTLY_ONE + [[4]])
    assert set(solver.propagate([1])[1]) == {4, -2, -3}
    with pytest.raises(ValueError):
        solver.add_clause([1, 0])


def test_budgets_stay_until_reset():
    solver = Glucose41()
    solver.add_clauses(pigeonhole(7, 6))
    solver.set_conf_budget(10)
    assert solver.solve_limited() is None
    assert solver.solve_limited() is None  # not renewed
    solver.set_conf_budget(1)  # resets
    assert solver.solve_limited() is False
    solver.set_conf_budget(10)
    assert solver.solve() is False  # solve resets every budget
    assert solver.num_conflicts() > 10


def test_propagation_budget():
    solver = Glucose41()
    solver.add_clauses(pigeonhole(7, 6))
    solver.set_prop_budget(50)
    assert solver.solve_limited() is None
    solver.set_prop_budget(0)
    assert solver.solve_limited() is False


def test_interrupt_until_cleared():
    solver = Glucose41()
    solver.add_clauses(pigeonhole(7, 6))
    solver.interrupt()
    assert solver.solve_limited() is None
    solver.clear_interrupt()
    assert solver.solve_limited() is False


@pytest.mark.parametrize("name, args", [
    ("solve_hard_limited", ()), ("get_polarity", (1,)), ("set_polarity", (1, True)),
    ("unset_polarity", (1,)), ("set_decision_var", (1, False)), ("learnt_clauses", ()),
    ("set_static_heuristic", ([1],)), ("enable_static_heuristic", ()), ("clone", ()), ("get_trail", (0,)),
])
def test_operations_the_solver_lacks(name, args):
    with pytest.raises(NotImplementedError):
        getattr(Glucose41(), name)(*args)


def test_parameters(backend):
    config = backend.get_config()
    assert list(config) == ["params"] and config["params"]
    solver = backend()
    for name, description in config["params"].items():
        assert sorted(description) == ["default", "domain", "type"]
        assert solver.get(name) == description["default"]
    assert backend(warm_start=True).get("warm_start") is True
    with pytest.raises(KeyError):
        solver.get("seed")
    with pytest.raises(KeyError):
        solver.set("seed", 1.0)
    with pytest.raises(KeyError):
        backend(seed=1.0)
    with pytest.raises(ValueError):
        solver.set("warm_start", "yes")


def test_incremental_mode(tmp_path):
    assert "incremental" in Glucose41.get_config()["params"]
    solver = Glucose41(incremental=True)
    assert solver.get("incremental") is True
    with pytest.raises(ValueError):
        solver.set("incremental", False)
    with pytest.raises(ValueError):
        solver.trace_proof(str(tmp_path / "proof"))
    solver.add_clauses(EXACTLY_ONE)
    assert solver.solve([1]) is True


def test_trace_proof(tmp_path):
    path = tmp_path / "proof.txt"
    solver = Glucose41()
    solver.trace_proof(str(path))
    solver.add_clauses(pigeonhole(4, 3))
    assert solver.solve() is False
    lines = path.read_text().splitlines()
    assert lines and lines[-1] == "0"
    with pytest.raises(RuntimeError):
        solver.trace_proof(str(tmp_path / "again.txt"))


def test_load_cnf(tmp_path):
    path = tmp_path / "f.cnf"
    path.write_text("c exactly one\np cnf 3 4\n1 2 3 0\n-1 -2 0\n-1 -3 0\n-2 -3 0\n")
    solver = Glucose41()
    assert solver.load_cnf(str(path)) is None
    assert solver.solve([1, 2]) is False and solver.max_var() == 3
    formula = Glucose41().load_cnf(str(path), return_complete=True)
    assert type(formula) is CNF and formula.clauses == EXACTLY_ONE and formula.header() == ["exactly one"]


class StandInWCNF:
    INF_WEIGHT = 0

    def __init__(self):
        self.hard_clauses, self.soft_clauses, self.comments = [], [], []

    def add_comment(self, text):
        self.comments.append(text)

    def add_clauses(self, clauses, weight=INF_WEIGHT):
        for clause in clauses:
            self.add_clause(clause, weight)

    def add_clause(self, clause, weight=INF_WEIGHT):
        if weight == self.INF_WEIGHT:
            self.hard_clauses.append(list(clause))
        else:
            self.soft_clauses.append((weight, list(clause)))


@pytest.fixture
def wcnf_class(monkeypatch):
    """The weighted formula class: the real one once installed, else a stand-in."""
    import sys
    import types

    try:
        from quelmor.formulas.wcnf import WCNF
        return WCNF
    except ImportError:
        module = types.ModuleType("quelmor.formulas.wcnf")
        module.WCNF = StandInWCNF
        monkeypatch.setitem(sys.modules, "quelmor.formulas.wcnf", module)
        return StandInWCNF


def test_load_wcnf(tmp_path, wcnf_class):
    path = tmp_path / "f.wcnf"
    path.write_text("c weighted\np wcnf 3 4 10\n10 1 2 0\n10 -1 -2 0\n3 1 0\n2 -3 0\n")
    solver = Glucose41()
    soft = solver.load_wcnf(str(path))
    assert type(soft) is wcnf_class and soft.hard_clauses == []
    assert soft.soft_clauses == [(3, [1]), (2, [-3])]
    assert solver.solve([1, 2]) is False and solver.solve([1]) is True
    complete = Glucose41().load_wcnf(str(path), return_complete=True)
    assert complete.hard_clauses == [[1, 2], [-1, -2]] and len(complete.soft_clauses) == 2


def test_verify_uses_the_formulas_own_checks():
    cnf = CNF()
    cnf.add_clauses(EXACTLY_ONE)
    solver = Glucose41()
    solver.add_clauses(cnf.clauses)
    assert solver.solve() is True
    assert _verify(solver.model(), cnf, None) is True
    assert _verify([1, 2, -3], cnf, None) is False
    assert _verify([1], cnf, None) is False  # partial: undecided clauses do not verify

    class Weighted:
        hard_clauses = [[1, 2]]

        def feasible(self, model):
            return CNF._verify(self.hard_clauses, model)

        def cost(self, model):
            return 0 if 1 in model else 5

    assert _verify([1, -2], Weighted(), 0) is True
    assert _verify([-1, 2], Weighted(), 0) is False
    assert _verify([-1, -2], Weighted(), None) is False


@pytest.mark.parametrize("clause", [[2**31, 1], [2**40], [-(2**30)], [1, 2**30], [2**100]])
def test_literals_beyond_the_solver_are_refused(backend, clause):
    # python-sat reads a literal into a C int as twice the variable plus a sign:
    # such literals would wrap around or crash inside it.
    solver = backend()
    solver.add_clauses(EXACTLY_ONE)
    with pytest.raises(ValueError, match="out of the range of the solver: variables go from 1 to 1073741823"):
        solver.add_clause(clause)
    with pytest.raises(ValueError, match="out of the range of the solver"):
        solver.add_clauses([[1, 2], clause])  # refused before anything is added
    assert solver.num_clauses() == 4 and solver.solve([-1, -2]) is True and solver.model()[:3] == [-1, -2, 3]
    for call in (solver.solve, solver.solve_limited, solver.propagate):
        with pytest.raises(ValueError, match="out of the range of the solver"):
            call([max(clause, key=abs)])
    assert solver.solve() is True and solver.propagate([1]) == (True, [-2, -3])



# A literal whose __eq__ (or __hash__) adds a literal to its own clause once
# the clause has been checked: what reached python-sat used to be the clause
# as changed, so 2**31 - 1 crashed the solver and 2**31 was read as another
# variable ([[1, 1, 2**31], [-1]] came out satisfiable).
GROWING_LITERAL = """
    from quelmor.solvers.sat import BACKENDS

    class Growing(int):
        clause = None

        def __eq__(self, other):
            if Growing.clause is not None and len(Growing.clause) < 4:
                Growing.clause.append({big})
            return int(self) == other

        def __hash__(self):
            if Growing.clause is not None and len(Growing.clause) < 4:
                Growing.clause.append({big})
            return int.__hash__(self)

    for backend in BACKENDS:
        for shape in (list, tuple, iter):
            clause = [Growing(1), Growing(1)]
            Growing.clause = clause
            solver = backend()
            solver.add_clauses([shape(clause), [-1]])
            Growing.clause = None
            print(backend.__name__, shape.__name__, solver.solve())
"""


@pytest.mark.parametrize("big", [2**31 - 1, 2**31])
def test_literals_added_after_the_check_never_reach_the_solver(big):
    from tests.isolated import output

    lines = output(GROWING_LITERAL.format(big=big)).splitlines()
    assert len(lines) == 3 * len(BACKENDS)
    assert {line.split(" ", 2)[2] for line in lines} == {"False"}


class _Literal(int):
    """An int subclass: the solver reads it as its value."""


@pytest.mark.parametrize("shape", [list, tuple, iter])
def test_int_subclasses_count_as_their_values(backend, shape):
    solver = backend()
    solver.add_clauses([shape([_Literal(1), 2]), shape([_Literal(-1), 2]), shape([True, _Literal(-2)])])
    assert solver.solve() is True and solver.model()[:2] == [1, 2]
    assert solver.solve([_Literal(-1)]) is False and solver.propagate([_Literal(-2)]) == (False, [])


@pytest.mark.parametrize("shape", [iter, tuple, lambda lits: (x for x in lits)], ids=["iter", "tuple", "generator"])
def test_assumptions_of_any_iterable_are_used(backend, shape):
    # Checking used an iterator up: solve saw no assumption left and answered True.
    solver = backend()
    solver.add_clauses([[1], [2, 3]])
    assert solver.solve(shape([-1])) is False and solver.solve_limited(shape([-1])) is False
    assert solver.solve(shape([-2])) is True and -2 in solver.model()
    assert solver.propagate(shape([-2])) == (True, [1, 3])
    with pytest.raises(ValueError, match="out of the range of the solver"):
        solver.solve(shape([1, 2**31]))
