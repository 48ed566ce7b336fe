"""The solver back ends: the SatFace operations over python-sat's solvers.

Each back end owns one python-sat solver object and keeps beside it what
python-sat does not report. python-sat's propagation lists only the literals
assigned above the top decision level, so literals the formula itself fixes
(unit clauses and what they imply) would be missing from ``propagate``. The
back end therefore holds unit clauses back from the solver while it has not
solved yet, propagates them together with the assumptions, and hands them over
before the next solve call, keeping the literals they fixed at the top level.
After a satisfiable call those literals are read again from the model, which
also brings in the units the solver learnt.
"""

from itertools import compress, count, repeat
from operator import eq, itemgetter

import pysolvers
from pysat import solvers as _pysat

from . import _literals
from .utils import loaders as _loaders


_first, _last = itemgetter(0), itemgetter(-1)


def _maybe_units(clauses):
    """Indices of the clauses that may be units: under two literals, or the same first and last."""
    if min(map(len, clauses), default=2) >= 2:
        return list(compress(count(), map(eq, map(_first, clauses), map(_last, clauses))))
    return [i for i, c in enumerate(clauses) if len(c) < 2 or c[0] == c[-1]]


def _bool_param(default):
    return {"type": "bool", "domain": [True, False], "default": default}


def _unsupported(name):
    def method(self, *args, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} does not offer {name}()")

    method.__name__ = method.__qualname__ = name
    method.__doc__ = "Not offered by this back end: raises NotImplementedError."
    return method


class _PySatBackend:
    # Filled in by each back end: the python-sat class, the name prefix of
    # its functions in pysolvers and the attribute holding its native handle.
    _pysat_class = None
    _prefix = None
    _handle = None

    def __init__(self, **config):
        self._solver = self._pysat_class()
        self._config = {name: d["default"] for name, d in self.get_config()["params"].items()}
        self._pending = []      # unit literals not handed to the solver yet
        self._fixed = []        # literals the solver holds at the top level
        self._fixed_set = set()
        self._top_var = 0       # variables named by new_var or held-back units
        self._status = None     # result of the last solve call
        self._model = None      # model of the last satisfiable call, once read
        self._top = None        # top-level literals, cached between changes
        self._stale = False     # a solve call ran since _fixed was computed
        self._solved = False
        self._proof = None
        for key, value in config.items():
            self.set(key, value)

    def __del__(self):
        solver = getattr(self, "_solver", None)
        if solver is not None:
            solver.delete()
        proof = getattr(self, "_proof", None)
        if proof is not None:
            proof[0].close()

    def _native(self):
        return getattr(self._solver, self._handle)

    def _append(self, clauses):
        """Hands clauses to the solver in one loop run by the interpreter's C code."""
        add = getattr(pysolvers, f"{self._prefix}_add_cl")
        if not min(map(add, repeat(self._native()), clauses), default=True):
            self._solver.status = False  # as python-sat notes a failed addition

    # ------------------------------------------------------------ clauses

    def new_var(self):
        (var,) = _literals.checked_literals([self.max_var() + 1])
        # A tautology declares the variable without constraining it.
        self._solver.add_clause([var, -var])
        self._top_var = max(self._top_var, var)
        return var

    def add_clause(self, clause):
        self.add_clauses([clause])

    def add_clauses(self, clauses):
        # Literals python-sat cannot number are refused before anything
        # changes, so the solver stays usable (held-back units included).
        # What is checked is a copy of exact ints, and that copy is what
        # the solver gets: the literals' own __eq__ and __hash__, which run
        # below, cannot add to it.
        clauses = _literals.checked_clauses(clauses)
        self._refresh()
        self._top = None
        if not self._fixed_set:
            odd = _maybe_units(clauses)
            held = {i for i in odd if self._hold(clauses[i])}
            if held:
                clauses = [c for i, c in enumerate(clauses) if i not in held]
            self._append(clauses)
        else:
            # Clauses may turn unit under the fixed literals: look at each.
            for clause in clauses:
                if not self._hold(clause):
                    self._solver.add_clause(clause)

    def _hold(self, clause):
        """Keeps back a clause that is a unit under the fixed literals."""
        fixed = self._fixed_set
        rest = set()
        for lit in clause:
            if lit in fixed:
                return False
            if type(lit) is not int or lit == 0:
                return False  # the solver reports what is wrong with it
            if -lit not in fixed:
                rest.add(lit)
        if len(rest) != 1:
            return False
        (lit,) = rest
        self._pending.append(lit)
        self._top_var = max(self._top_var, abs(lit))
        return True

    def _flush(self):
        """Hands the held-back units to the solver before it solves."""
        if self._pending:
            sat, trail = self._solver.propagate(self._pending)
            if sat:
                self._fixed.extend(trail)
                self._fixed_set.update(trail)
            self._append([[lit] for lit in self._pending])
            self._pending = []

    def _refresh(self):
        """Reads the top-level literals again after a solve call."""
        if not self._stale:
            return
        self._stale = False
        model = self.model()
        if model:
            # Propagating a model never conflicts, and every literal it
            # assigns above the top level is listed: the rest are fixed.
            sat, trail = self._solver.propagate(model)
            if sat:
                on_trail = set(trail)
                self._fixed = [lit for lit in model if lit not in on_trail]
                self._fixed_set = set(self._fixed)

    def _top_level(self):
        if self._top is None:
            self._refresh()
            sat, trail = self._solver.propagate(self._pending)
            self._top = self._fixed_set.union(trail) if sat else set()
        return self._top

    def load_cnf(self, path, return_complete=False):
        formula = _loaders.read_cnf(path)
        self.add_clauses(formula.clauses)
        return _loaders.to_cnf(formula) if return_complete else None

    def load_wcnf(self, path, return_complete=False):
        formula = _loaders.read_wcnf(path)
        self.add_clauses(formula.hard)
        return _loaders.to_wcnf(formula, with_hard=return_complete)

    def max_var(self):
        return max(self._solver.nof_vars(), self._top_var)

    def num_clauses(self):
        return self._solver.nof_clauses()

    # ------------------------------------------------------------ solving

    def set_conf_budget(self, budget):
        # python-sat switches a budget off with 0.
        self._solver.conf_budget(0 if budget in (0, 1) else budget)

    def set_prop_budget(self, budget):
        self._solver.prop_budget(0 if budget in (0, 1) else budget)

    def _solve(self, call, assumptions):
        # Read once (an iterator included), checked, and handed over as read.
        assumptions = [] if assumptions is None else _literals.checked_literals(assumptions)
        self._flush()
        self._status = call(assumptions)
        self._model = None
        self._top = None
        self._stale = True
        self._solved = True
        if self._proof is not None:
            pysolvers.flushpr(self._proof[1])
        return self._status

    def solve(self, assumptions=None):
        return self._solve(self._solver.solve, assumptions)

    def solve_limited(self, assumptions=None):
        # The solver releases the interpreter while it runs, so interrupt()
        # can be called from another thread.
        return self._solve(lambda a: self._solver.solve_limited(a, expect_interrupt=True), assumptions)

    solve_hard_limited = _unsupported("solve_hard_limited")

    def propagate(self, assumptions=None, remove_assumptions=True):
        assumptions = [] if assumptions is None else _literals.checked_literals(assumptions)
        self._refresh()
        sat, trail = self._solver.propagate(self._pending + assumptions)
        if not sat:
            return False, []
        literals = self._fixed + trail
        if remove_assumptions and assumptions:
            given = set(assumptions)
            literals = [lit for lit in literals if lit not in given]
        return True, literals

    def model(self):
        if self._status is not True:
            return None
        if self._model is None:
            self._model = self._solver.get_model()
        return None if self._model is None else list(self._model)

    def is_full_model(self):
        model = self.model()
        return model is not None and len({abs(lit) for lit in model}) >= self.max_var()

    def core(self):
        core = self._solver.get_core()
        if core is None and self._status is False:
            return []  # unsatisfiable without any assumption
        return core

    def value(self, variable):
        if self._status is True:
            self.model()
            model = self._model or ()
            index = abs(variable) - 1
            if 0 <= index < len(model) and abs(model[index]) == abs(variable):
                return model[index] == variable
            if variable in model or -variable in model:
                return variable in model
            return None
        top = self._top_level()
        if variable in top:
            return True
        if -variable in top:
            return False
        return None

    def interrupt(self):
        self._solver.interrupt()

    def clear_interrupt(self):
        self._solver.clear_interrupt()

    def num_conflicts(self):
        return self._solver.accum_stats()["conflicts"]

    def unsat_state(self):
        sat, _ = self._solver.propagate(self._pending)
        return not sat

    # ------------------------------------------------------------ heuristics

    # python-sat's phases are starting values that phase saving overwrites,
    # and cannot be read back: no polarity can be forced or reported.
    get_polarity = _unsupported("get_polarity")
    set_polarity = _unsupported("set_polarity")
    unset_polarity = _unsupported("unset_polarity")
    set_decision_var = _unsupported("set_decision_var")
    learnt_clauses = _unsupported("learnt_clauses")
    set_static_heuristic = _unsupported("set_static_heuristic")
    enable_static_heuristic = _unsupported("enable_static_heuristic")
    clone = _unsupported("clone")
    get_trail = _unsupported("get_trail")

    def set_incremental(self):
        setincr = getattr(pysolvers, f"{self._prefix}_setincr", None)
        if setincr is None:
            raise NotImplementedError(f"{type(self).__name__} does not offer set_incremental()")
        if self._proof is not None:
            raise ValueError("Incremental mode and proof tracing cannot be set together.")
        setincr(self._native())
        if "incremental" in self._config:
            self._config["incremental"] = True

    def trace_proof(self, file_path):
        tracepr = getattr(pysolvers, f"{self._prefix}_tracepr", None)
        if tracepr is None:
            raise NotImplementedError(f"{type(self).__name__} does not offer trace_proof()")
        if self._solved:
            raise RuntimeError("The proof can only be traced before the first solve call.")
        if self._proof is not None:
            raise RuntimeError("The proof is already traced.")
        if self._config.get("incremental"):
            raise ValueError("Incremental mode and proof tracing cannot be set together.")
        stream = open(file_path, "w+b")
        try:
            self._proof = (stream, tracepr(self._native(), stream))
        except BaseException:
            stream.close()
            raise

    # ------------------------------------------------------------ parameters

    @classmethod
    def _params(cls):
        params = {}
        if hasattr(pysolvers, f"{cls._prefix}_setincr"):
            params["incremental"] = _bool_param(False)
        if hasattr(pysolvers, f"{cls._prefix}_set_start"):
            params["warm_start"] = _bool_param(False)
        return params

    def set(self, key, value):
        if key not in self._config:
            raise KeyError(key)
        if value not in (True, False):
            raise ValueError(f"Parameter {key} takes True or False, not {value!r}")
        value = bool(value)
        if key == "incremental":
            if value:
                self.set_incremental()
            elif self._config[key]:
                raise ValueError("Incremental mode cannot be switched off.")
        elif key == "warm_start":
            self._solver.start_mode(warm=value)
        self._config[key] = value

    def get(self, key):
        if key not in self._config:
            raise KeyError(key)
        return self._config[key]


def _backend(name, pysat_class, prefix, handle, doc):
    def get_config():
        return {"params": cls._params()}

    get_config.__qualname__ = f"{name}.get_config"
    get_config.__doc__ = "The back end's parameters, under the key \"params\"."
    cls = type(name, (_PySatBackend,), {
        "__doc__": doc,
        "__module__": "quelmor.solvers.sat",
        "_pysat_class": pysat_class,
        "_prefix": prefix,
        "_handle": handle,
        "get_config": staticmethod(get_config),
    })
    return cls


_DOC = """{} through python-sat, offering the operations of SatFace.

Operations the solver does not offer raise NotImplementedError."""

Glucose41 = _backend("Glucose41", _pysat.Glucose4, "glucose41", "glucose", _DOC.format("Glucose 4.1"))
Glucose30 = _backend("Glucose30", _pysat.Glucose3, "glucose3", "glucose", _DOC.format("Glucose 3.0"))
Glucose42 = _backend("Glucose42", _pysat.Glucose42, "glucose421", "glucose", _DOC.format("Glucose 4.2.1"))
Minisat22 = _backend("Minisat22", _pysat.Minisat22, "minisat22", "minisat", _DOC.format("MiniSat 2.2"))
MinisatGH = _backend("MinisatGH", _pysat.MinisatGH, "minisatgh", "minisat", _DOC.format("MiniSat (GitHub version)"))
Maplesat = _backend("Maplesat", _pysat.Maplesat, "maplesat", "maplesat", _DOC.format("MapleCOMSPS_LRB"))
MapleCM = _backend("MapleCM", _pysat.MapleCM, "maplecm", "maplesat", _DOC.format("MapleCM"))

BACKENDS = (Glucose41, Glucose30, Glucose42, Minisat22, MinisatGH, Maplesat, MapleCM)
