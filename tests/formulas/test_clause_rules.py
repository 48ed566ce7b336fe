"""The rules of adding a clause, checked on every way a clause comes in: the
fused path for lists and tuples of ints, the general mapping for other
iterables and int types, the per-literal calls when a step is overridden,
the bulk add, the other formula modules (which reach the checks through
clauseset's C API) and the checking steps themselves. Each is compared with
the rules written out in plain Python below."""

import pytest

from quelmor.formulas import CNF, QCNF, WCNF, CNFException, VarManager

NO_LITERALS = "Clause without literals."
VARIABLE_ZERO = "Clause cannot contain variable 0."


def reference_add(clause, max_var):
    """What adding `clause` to a formula whose pool counts `max_var` gives:
    (the error message or None, the count after, the stored clause)."""
    if not clause:
        return NO_LITERALS, max_var, None
    lits = [int(lit) for lit in clause]
    if not lits:
        return NO_LITERALS, max_var, None
    for lit in lits:
        if abs(lit) == 0:
            return VARIABLE_ZERO, max_var, None
        max_var = max(max_var, abs(lit))
    return None, max_var, lits


class Lit(int):
    """An int of another type: taken for its value, stored as an exact int."""


def big(n):
    return 2 ** n


# Factories of clauses: a fresh clause for each path (a generator is used up).
CLAUSES = {
    "empty list": lambda: [],
    "empty tuple": lambda: (),
    "empty generator": lambda: (x for x in []),
    "zero alone": lambda: [0],
    "zero after a literal": lambda: [3, 0, 5],
    "zero first": lambda: [0, 3],
    "false": lambda: [False],
    "true and an int": lambda: [True, 2],
    "tuple": lambda: (4, -6),
    "generator": lambda: (x for x in (2, -9, 9)),
    "duplicates and both signs": lambda: [1, -1, 1],
    "int subclass": lambda: [Lit(4), -2],
    "int subclass zero": lambda: [Lit(7), Lit(0)],
    "big ints": lambda: [big(70), -big(65)],
    "big int before a zero": lambda: [5, -big(70), 0, big(80)],
    "small after a big int": lambda: [big(64), 3, -big(63) + 1],
    "most negative long long": lambda: [-(2 ** 63), 1],
}


class OverridingCNF(CNF):
    """Every step reached through self overridden by an identical wrapper."""

    def set_minimum_vars(self, minimum):
        super().set_minimum_vars(minimum)

    def _get_lit_clause(self, clause):
        return super()._get_lit_clause(clause)

    def _extend_vars_literals(self, clause):
        super()._extend_vars_literals(clause)


class OverridingPool(VarManager):
    def set_minimum_vars(self, minimum):
        super().set_minimum_vars(minimum)


class AddingOverridden(CNF):
    def add_clause(self, clause):
        super().add_clause(clause)


def cnf_with(start, make=CNF, *args):
    f = make(*args)
    f.extend_vars(start)
    return f


# Each path: (formula with a pool counting `start`, add, stored clauses).
PATHS = {
    "CNF.add_clause": (lambda s: cnf_with(s), lambda f, c: f.add_clause(c), lambda f: f.clauses),
    "CNF.add_clauses": (lambda s: cnf_with(s), lambda f, c: f.add_clauses([c]), lambda f: f.clauses),
    "add_clauses through an overridden add_clause": (
        lambda s: cnf_with(s, AddingOverridden), lambda f, c: f.add_clauses([c]), lambda f: f.clauses),
    "steps overridden": (lambda s: cnf_with(s, OverridingCNF), lambda f, c: f.add_clause(c), lambda f: f.clauses),
    "pool overridden": (
        lambda s: cnf_with(s, CNF, OverridingPool()), lambda f, c: f.add_clause(c), lambda f: f.clauses),
    "WCNF hard": (lambda s: cnf_with(s, WCNF), lambda f, c: f.add_clause(c), lambda f: f.hard_clauses),
    "WCNF soft": (
        lambda s: cnf_with(s, WCNF), lambda f, c: f.add_clause(c, 2), lambda f: [c for _, c in f.soft_clauses]),
    "WCNF.add_clauses": (lambda s: cnf_with(s, WCNF), lambda f, c: f.add_clauses([c], 1),
                         lambda f: [c for _, c in f.soft_clauses]),
    "QCNF matrix": (lambda s: cnf_with(s, QCNF), lambda f, c: f.add_clause(c), lambda f: f.clauses),
    "to_dimacs then _extend_vars_literals": (
        lambda s: cnf_with(s), lambda f, c: f._extend_vars_literals(f.to_dimacs(c)), lambda f: []),
}


@pytest.mark.parametrize("start", [0, 6])
@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("name", list(CLAUSES))
def test_every_path_follows_the_rules(name, path, start):
    make, add, stored = PATHS[path]
    message, max_var, lits = reference_add(CLAUSES[name](), start)
    f = make(start)
    if message is None:
        add(f, CLAUSES[name]())
    else:
        with pytest.raises(CNFException) as err:
            add(f, CLAUSES[name]())
        assert type(err.value) is CNFException and err.value.args == (message,)
    # A rejected clause leaves the count raised by the literals before the failing one.
    assert f.max_var() == max_var
    if path.startswith("to_dimacs"):
        return
    assert stored(f) == ([] if lits is None else [lits])
    assert all(type(lit) is int for c in stored(f) for lit in c)


def reference_check(clause, max_var):
    if not clause:
        return NO_LITERALS
    for lit in clause:
        if abs(lit) == 0:
            return VARIABLE_ZERO
        if abs(lit) > max_var:
            return f"Clause contains variable {abs(lit)}, not defined by new_var()"
    return None


@pytest.mark.parametrize("name", list(CLAUSES))
def test_check_literals_follows_the_rules(name):
    cnf = cnf_with(6)
    message = reference_check(CLAUSES[name](), 6)
    if message is None:
        cnf._check_literals(CLAUSES[name]())
    else:
        with pytest.raises(CNFException) as err:
            cnf._check_literals(CLAUSES[name]())
        assert err.value.args == (message,)
    assert cnf.max_var() == 6


class Absolute:
    """A literal of a numeric type of its own: abs() and == are its code."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def __abs__(self):
        self.log.append(("abs", self.value))
        return Absolute(abs(self.value), self.log)

    def __eq__(self, other):
        self.log.append(("eq", self.value))
        return self.value == other

    def __gt__(self, other):
        return self.value > other

    def __lt__(self, other):
        return self.value < other

    def __repr__(self):
        return f"A{self.value}"


def test_general_walk_runs_the_literals_code_in_order():
    """Without native ints the checks are abs() then == 0 per literal, stopping at the first zero."""
    log = []
    cnf = OverridingCNF()
    with pytest.raises(CNFException, match="variable 0"):
        cnf._extend_vars_literals([Absolute(-2, log), Absolute(0, log), Absolute(3, log)])
    assert log == [("abs", -2), ("eq", 2), ("abs", 0), ("eq", 0)]
    assert repr(cnf.max_var()) == "A2"
    log.clear()
    cnf = cnf_with(1)
    with pytest.raises(CNFException) as err:
        cnf._check_literals([Absolute(-9, log)])
    assert err.value.args == ("Clause contains variable A9, not defined by new_var()",)
    assert log == [("abs", -9), ("eq", 9)]


def test_emptiness_is_checked_before_the_pool_is_looked_up():
    class NoPool(CNF):
        @property
        def var_manager(self):
            raise AssertionError("looked up")

        @var_manager.setter
        def var_manager(self, pool):
            pass

    for step in ("add_clause", "_extend_vars_literals", "to_dimacs"):
        with pytest.raises(CNFException, match="without literals"):
            getattr(NoPool(), step)([])
