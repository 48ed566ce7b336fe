// quelmor.solvers.sat.satface: the operations every incremental SAT solver
// back end offers. The class has no behaviour: its signatures, annotations
// and documentation are the interface.
#include <string>

#include "qn.hpp"

namespace nb = nanobind;
using namespace qn;

namespace {

// A callable taking N handles and doing nothing (the methods' bodies).
template <class... A>
struct Noop {
    // The arguments are left unnamed because none is read, and nothing is returned whatever result
    // the signature announces. Those result annotations describe what a real back end gives back,
    // not what these bodies do.
    void operator()(A...) const {}
};
// Builds the parameter list by recursion: each step takes one off N and puts one more nb::handle
// in front of the pack. MakeNoop<2> derives from MakeNoop<1, nb::handle>, which derives from
// MakeNoop<0, nb::handle, nb::handle>, and the nested type found there is inherited all the way
// back up.
template <size_t N, class... A>
struct MakeNoop : MakeNoop<N - 1, nb::handle, A...> {};
// Ends the recursion once N reaches 0 and the pack holds all the handles. Without this case N - 1
// would wrap around, size_t being unsigned, and the instantiation would not stop. Asked for
// directly with N = 0, the pack is empty and the type is Noop<>, which takes no arguments;
// get_config is registered with that one.
template <class... A>
struct MakeNoop<0, A...> {
    using type = Noop<A...>;
};
// Shorthand for the end of the recursion: noop<3> is Noop<nb::handle, nb::handle, nb::handle>. The
// typename keyword is required because the nested type depends on N.
template <size_t N>
using noop = typename MakeNoop<N>::type;

// Counts the parameters in a signature text, self included, so that the table need not state a
// number which could drift from the text. It is a comma count, not a parser: just square brackets
// are tracked, so a comma inside parentheses or quotes, as in a tuple default, would count as a
// separator, and so would a trailing comma. The signatures in kMethods use neither.
size_t arity(const char* sig) {
    std::string s(sig);
    // Drops the result annotation, which is not a parameter. When there is no arrow, find returns
    // npos and substr(0, npos) keeps the whole text, so "self, budget: int" passes through
    // unchanged.
    s = s.substr(0, s.find("->"));
    // An empty parameter list has to be told apart here, because the count below starts at 1 and
    // would report one parameter for it. "-> Dict[str, Dict]" leaves nothing in front of the arrow
    // and gives 0.
    if (s.find_first_not_of(" ") == std::string::npos) return 0;
    // Commas inside brackets belong to annotations.
    size_t n = 1;
    // The number of square brackets open at the current character. A counter rather than a flag is
    // needed since annotations nest: in "List[List[int]]" the first closing bracket brings it from
    // 2 to 1, still inside the annotation.
    int depth = 0;
    // For "self, key: str, value: Union[int, float, bool, str]" the two commas at depth 0 raise n
    // from 1 to 3, while the three inside Union are seen at depth 1 and skipped.
    for (char c : s) {
        if (c == '[') ++depth;
        else if (c == ']') --depth;
        else if (c == ',' && depth == 0) ++n;
    }
    // One more than the number of separating commas. "self, **config" therefore gives 2: the
    // keyword catch-all counts as a single parameter, however many keywords a caller passes.
    return n;
}

// The class docstring, passed to the Class constructor at module initialisation. Adjacent literals
// are joined with nothing between them, so line breaks are written out as escapes, and the piece
// that stops in mid-sentence keeps its trailing space to avoid running two words together.
const char* kClassDoc =
    "SatFace is a standard interface to access incremental SAT solver oracles from Python.\n"
    "\n"
    "Not every solver implements every method of the interface. If a method is not implemented, "
    "it will throw a `NotImplementedError`.";

// One row of the interface. The row is the single source for a method: its signature text gives
// Python the parameters and, through arity, also selects the C++ body. All three pointers refer to
// string literals, which live as long as the program, so nothing here is owned or freed.
struct Method {
    // Also a key: module initialisation compares it with "load_wcnf" and "get_config" to treat
    // those two rows specially, so renaming either row means changing the comparison as well.
    const char* name;
    // The parameters without surrounding parentheses, then optionally an arrow and the result
    // annotation. An instance method must list self, since it is counted like any other parameter;
    // the static get_config leaves it out. The clone row quotes 'SatFace' because the class is
    // still being built when its methods are defined.
    const char* sig;
    // The method's docstring, written as a raw string so that line breaks and quotes need no
    // escapes. Such a literal ends at the first closing parenthesis directly followed by a double
    // quote, so the text itself must not contain that pair.
    const char* doc;
};

// In the order of the class body.
const Method kMethods[] = {
    {"__init__", "self, **config", R"(Instantiates a new solver.

Each keyword argument is configured on the solver as the parameter of that
name, as :meth:`set` would.

:param config: parameter names and their values.
:raises KeyError: if the solver has no parameter of one of the names.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41(warm_start=True)
    >>> solver.get('warm_start')
    True
)"},
    {"new_var", "self -> int", R"(Creates a new variable and returns its DIMACS id.

The id is ``max_var() + 1``.

:return: the id of the new variable.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.new_var()
    1
    >>> solver.new_var()
    2
)"},
    {"add_clause", "self, clause: List[int]", R"(Adds a clause to the solver.

:param clause: the clause, a list of DIMACS literals.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clause([1, -2])
    >>> solver.max_var()
    2
)"},
    {"load_cnf", "self, path: str, return_complete: bool = False -> CNF", R"(Loads the CNF formula of a DIMACS file directly into the solver.

:param path: the path of the CNF file.
:param return_complete: whether to return the parsed formula as well.
:return: None, or the parsed formula when ``return_complete`` is True.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.load_cnf('formula.cnf')  # doctest: +SKIP
    >>> formula = solver.load_cnf('formula.cnf', return_complete=True)  # doctest: +SKIP
)"},
    {"load_wcnf", "self, path: str, return_complete: bool = False -> WCNF", R"(Loads the hard clauses of a weighted DIMACS file into the solver.

Many weighted formulas have a very large set of hard clauses and a small set
of soft ones, so only the soft clauses are returned by default.

:param path: the path of the WCNF file.
:param return_complete: whether to return the complete formula.
:return: a ``WCNF`` holding only the soft clauses, or the complete formula
    when ``return_complete`` is True.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> soft = solver.load_wcnf('formula.wcnf')  # doctest: +SKIP
)"},
    {"add_clauses", "self, clauses: List[List[int]]", R"(Adds each clause to the solver, in order.

:param clauses: the clauses, lists of DIMACS literals.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.num_clauses()
    4
)"},
    {"max_var", "self -> int", R"(The highest DIMACS variable id in the solver.

:return: the highest variable id.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.max_var()
    3
)"},
    {"num_clauses", "self -> int", R"(The number of clauses within the solver.

.. warning::

    The number need not equal the number of clauses added: a solver may
    discard redundant clauses or not count unit clauses, among other things.
    The exact count depends on the solver.

:return: the number of clauses.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.num_clauses()
    4
)"},
    {"set_conf_budget", "self, budget: int", R"(Sets the conflict budget of :meth:`solve_limited` and :meth:`solve_hard_limited`.

The budget stays in force across calls of those two methods and is not reset
automatically: to limit each call, set it again before every call. A call of
:meth:`solve` resets all budgets; a budget of 0 or 1 resets this one.

:param budget: the maximum number of conflicts.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2], [-1, 2], [1, -2], [-1, -2]])
    >>> solver.set_conf_budget(1000)
    >>> solver.solve_limited()
    False
)"},
    {"set_prop_budget", "self, budget: int", R"(Sets the propagation budget of :meth:`solve_limited` and :meth:`solve_hard_limited`.

The budget stays in force across calls of those two methods and is not reset
automatically. A call of :meth:`solve` resets all budgets; a budget of 0 or 1
resets this one.

:param budget: the maximum number of propagations.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2], [-1, 2]])
    >>> solver.set_prop_budget(100000)
    >>> solver.solve_limited()
    True
)"},
    {"solve", "self, assumptions: Optional[List[int]] = None -> Optional[bool]",
     R"(Solves the formula under the assumptions.

Resets all budgets.

:param assumptions: literals forced to be true for this call; None for none.
:return: True when all variables are assigned and no contradiction is found;
    False when the formula is unsatisfiable under the assumptions; None when
    all decision variables are assigned and no contradiction is found while
    some non-decision variable is left unassigned.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.solve([-1])
    True
    >>> -1 in solver.model()
    True
    >>> solver.solve([1, 3])
    False
)"},
    {"solve_limited", "self, assumptions: Optional[List[int]] = None -> Optional[bool]",
     R"(Solves the formula under the assumptions within the budgets.

As :meth:`solve`, but the solver stops when it finds a budget exhausted at the
beginning of the next restart. With no budget set it behaves as :meth:`solve`.

:param assumptions: literals forced to be true for this call; None for none.
:return: as :meth:`solve`, or None when a budget was exhausted.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.set_conf_budget(100)
    >>> solver.solve_limited([-1])
    True
)"},
    {"solve_hard_limited", "self, assumptions: Optional[List[int]] = None -> Optional[bool]",
     R"(Solves the formula under the assumptions within the budgets, stopping at once.

As :meth:`solve`, but the solver stops as soon as a budget is exhausted,
without waiting for the next restart. With no budget set it behaves as
:meth:`solve`.

:param assumptions: literals forced to be true for this call; None for none.
:return: as :meth:`solve`, or None when a budget was exhausted.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.set_conf_budget(100)
    >>> solver.solve_hard_limited([-1])
    True
)"},
    {"propagate", "self, assumptions: Optional[List[int]] = None, remove_assumptions: bool = True -> Tuple[bool, List[int]]",
     R"(Applies unit propagation under the assumptions.

:param assumptions: literals forced to be true; None for none.
:param remove_assumptions: whether to leave the assumption literals out of
    the returned literals.
:return: (True, the assigned literals) when no contradiction is found,
    (False, []) when one is found.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.propagate([1])
    (True, [-2, -3])
    >>> solver.propagate([1, 2])
    (False, [])
)"},
    {"model", "self -> List[int]", R"(A model of the formula, after a solve call found one.

:return: a model for the decision variables that satisfies the formula, as a
    list of literals.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.solve([2])
    True
    >>> solver.model()
    [-1, 2, -3]
)"},
    {"is_full_model", "self -> bool", R"(Tells whether the model assigns all the variables.

:return: True if the model assigns all the variables, else False.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.solve()
    True
    >>> solver.is_full_model()
    True
)"},
    {"core", "self -> List[int]", R"(A core of unsatisfiability, after a solve call returned False.

:return: a subset of the assumptions under which the formula is
    unsatisfiable.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.solve([1, 2, 3])
    False
    >>> set(solver.core()) <= {1, 2, 3}
    True
)"},
    {"get_polarity", "self, variable: int -> bool", R"(The preferred value of a variable when the solver decides it.

Phase saving may change it during solving; its initial value depends on the
solver.

:param variable: the variable id.
:return: the preferred value.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clause([1, 2])
    >>> solver.set_polarity(1, True)
    >>> solver.get_polarity(1)
    True
)"},
    {"set_polarity", "self, variable: int, polarity: bool", R"(Forces the solver to give a variable this value when it decides it.

While a static heuristic is active (:meth:`set_static_heuristic`), its values
take precedence.

:param variable: the variable id.
:param polarity: the value to give the variable.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clause([1, 2])
    >>> solver.set_polarity(1, False)
    >>> solver.solve()
    True
    >>> solver.model()
    [-1, 2]
)"},
    {"unset_polarity", "self, variable: int", R"(Removes the polarity set by :meth:`set_polarity`.

:param variable: the variable id.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clause([1, 2])
    >>> solver.set_polarity(1, False)
    >>> solver.unset_polarity(1)
)"},
    {"value", "self, variable: int -> Optional[bool]", R"(The value assigned to a variable.

:param variable: the variable id.
:return: the value, or None when the variable is unassigned.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> print(solver.value(1))
    None
    >>> solver.solve([2])
    True
    >>> [solver.value(v) for v in (1, 2, 3)]
    [False, True, False]
)"},
    {"interrupt", "self", R"(Interrupts the solving process at the beginning of the next restart.

The interruption must be cleared with :meth:`clear_interrupt` before the next
solve call; not every solver forces this.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2], [-1, 2]])
    >>> solver.interrupt()
    >>> solver.clear_interrupt()
    >>> solver.solve_limited()
    True
)"},
    {"clear_interrupt", "self", R"(Clears an interruption made by :meth:`interrupt`.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.interrupt()
    >>> solver.clear_interrupt()
)"},
    {"num_conflicts", "self -> int", R"(The number of conflicts detected during solving.

:return: the number of conflicts.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2], [-1, 2], [1, -2], [-1, -2]])
    >>> solver.solve()
    False
    >>> solver.num_conflicts() >= 1
    True
)"},
    {"set_decision_var", "self, variable: int, dec: bool = False", R"(Makes a variable a decision variable or stops it being one.

In a new solver every variable is a decision variable. When some variable is
not, :meth:`solve` returns None once all decision variables are assigned
without contradiction, and :meth:`model` is a model for the decision
variables.

:param variable: the variable id.
:param dec: True to make the variable a decision variable, False to stop it
    being one.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2, 3], [-1, -2], [-1, -3], [-2, -3]])
    >>> solver.add_clause([4, 5])
    >>> solver.set_decision_var(4, False)
    >>> solver.set_decision_var(5, False)
    >>> print(solver.solve())
    None
)"},
    {"trace_proof", "self, file_path: str", R"(Writes the proof of the solving process to a file.

Must be called before any solve call.

.. warning::

    Solver interfaces are not homogeneous: this description may not suit
    every solver entirely.

:param file_path: the path of the proof file.
:raises Exception: when called after a solve call.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.trace_proof('proof.txt')  # doctest: +SKIP
    >>> solver.add_clauses([[1, 2], [-1, 2], [1, -2], [-1, -2]])
    >>> solver.solve()
    False
)"},
    {"learnt_clauses", "self -> List[List[int]]", R"(The clauses the solver has learnt.

Only those of more than one literal are guaranteed to be in the list.

:return: the learnt clauses.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1, 2], [-1, 2], [1, -2], [-1, -2]])
    >>> solver.solve()
    False
    >>> clauses = solver.learnt_clauses()
)"},
    {"set_static_heuristic", "self, heuristic: List[int]", R"(Sets a static heuristic.

Each literal of the heuristic gives a variable and, by its sign, its value.
Once all the heuristic's variables have been decided, the solver applies its
regular procedure. While the heuristic is active, its values take precedence
over those of :meth:`set_polarity`.

:param heuristic: the literals, in the order of decision.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clause([1, 2])
    >>> solver.set_static_heuristic([-1, 2])
    >>> solver.solve()
    True
)"},
    {"enable_static_heuristic", "self, enable: bool = True", R"(Enables or disables the static heuristic set by :meth:`set_static_heuristic`.

:param enable: True to enable it, False to disable it.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.set_static_heuristic([-1, 2])
    >>> solver.enable_static_heuristic(False)
)"},
    {"set_incremental", "self", R"(Enables the incremental mode of solvers of the Glucose family.

The mode changes the LBD heuristic in ways that may improve incremental
solving, as described in
"Improving Glucose for Incremental SAT Solving with Assumptions: Application to MUS Extraction".

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.set_incremental()
)"},
    {"clone", "self -> 'SatFace'", R"(Creates a new solver with all the same internal state as this one.

:return: the new solver.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clause([1, 2])
    >>> copy = solver.clone()
    >>> copy.max_var()
    2
)"},
    {"get_trail", "self, level: int -> List[int]", R"(The literals of the solver's trail on a decision level.

:param level: the decision level.
:return: the literals assigned on that level.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1], [-1, 2]])
    >>> sorted(solver.get_trail(0))
    [1, 2]
)"},
    {"unsat_state", "self -> bool", R"(Tells whether the solver is in an unsat state.

:return: True if the current formula is unsatisfiable, as far as the solver
    knows, else False.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.add_clauses([[1], [-1]])
    >>> solver.unsat_state()
    True
)"},
    {"get_config", "-> Dict[str, Dict]", R"(The configurable parameters of the solver.

A static method: it is called on the class as well as on instances. Under
the key ``"params"`` it maps the name of every parameter to its description,
its type, its domain and its default, for example::

    {"params": {
        "gc-frac": {"type": "real", "domain": [0.001, 3.4e+38], "default": 0.2},
        "rinc": {"type": "integer", "domain": [2, 2147483647], "default": 2},
        "rnd-init": {"type": "bool", "domain": [True, False], "default": False},
    }}

:return: the parameter descriptions under the key ``"params"``.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> Glucose41.get_config()["params"]["warm_start"]
    {'type': 'bool', 'domain': [True, False], 'default': False}
)"},
    {"set", "self, key: str, value: Union[int, float, bool, str]", R"(Sets a parameter of the solver.

:param key: the name of the parameter.
:param value: its new value.
:raises KeyError: if the solver has no parameter of that name.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> solver = Glucose41()
    >>> solver.set('warm_start', True)
    >>> solver.get('warm_start')
    True
)"},
    {"get", "self, key: str -> Union[int, float, bool, str]", R"(The value of a parameter of the solver.

:param key: the name of the parameter.
:return: its value.
:raises KeyError: if the solver has no parameter of that name.

.. code-block:: python

    >>> from quelmor.solvers.sat import Glucose41
    >>> Glucose41().get('warm_start')
    False
)"},
};

// Bridges from a parameter count fixed at compile time to a registration. N must equal the number
// of parameters in desc.sig; def_method ensures this by choosing N from that same text.
template <size_t N>
void def_noop(Class& c, const FnSpec& desc) {
    // The body contributes just its number of parameters; the name, the signature and the
    // documentation come from desc.
    c.def(desc, noop<N>{});
}

// Registers an instance method with an empty body of matching size. The count is known only at run
// time while noop needs a constant, so each supported count has its own case. The table's instance
// methods take from one to three parameters, self included.
void def_method(Class& c, const FnSpec& desc) {
    // Counts from the desc passed in rather than from the table row, so a signature replaced by
    // the caller is the one measured. Quoting the result annotation does not alter the count, as
    // arity cuts the text at the arrow.
    switch (arity(desc.sig)) {
        // Methods with self alone, such as "self -> int" of new_var.
        case 1: return def_noop<1>(c, desc);
        // Self and one more, which includes __init__, whose "**config" arrives as one handle.
        case 2: return def_noop<2>(c, desc);
        // The propagate row lands here: the commas after self and after the assumptions default
        // count, and the one inside its Tuple result has already been cut off with the arrow.
        case 3: return def_noop<3>(c, desc);
        // Thrown while the module is initialising, so a row with four or more parameters stops the
        // import instead of being registered with a body of the wrong size. Adding such a method
        // needs a new case above. A count of 0 ends here too, which is why the static method must
        // not be routed through this function.
        default: throw std::runtime_error(std::string("unexpected arity of ") + desc.name);
    }
}

}  // namespace

// Runs once, when the module is imported. The order matters: names used in the annotations are put
// on the module first, then the optional formula class is tried, and only then are the methods
// defined, because the outcome of that attempt decides the signature of load_wcnf.
NB_MODULE(satface, m) {
    // Held in a local for the loop below; the module receives the individual names, not typing
    // itself.
    nb::object typing = import("typing");
    // These are the five typing names that the signatures in kMethods use; the other plain names
    // in them are builtins or formula classes. A signature that brings in another typing name
    // should have it added here.
    for (const char* n : {"List", "Optional", "Tuple", "Dict", "Union"}) m.attr(n) = typing.attr(n);
    // Needed for the result annotation of load_cnf. Unlike the weighted formula below, this import
    // is not guarded, so a failure ends the initialisation of this module.
    from_import(m, "quelmor.formulas.cnf", {"CNF"});
    // The weighted formula is optional until its module is installed; the
    // annotation then stays the class name as text.
    std::string wcnf_sig;
    // Starts out true and is cleared in just one place, the handler for a failed import.
    bool have_wcnf = true;
    // Covers this one import alone, so an import error raised by any other step is not mistaken
    // for a missing weighted formula.
    try {
        // On success the module has the name WCNF and the load_wcnf row is used exactly as the
        // table has it.
        from_import(m, "quelmor.formulas.wcnf", {"WCNF"});
    } catch (nb::python_error& e) {
        // Only ImportError counts as absence, and that includes its subclass ModuleNotFoundError.
        // Anything else, say a SyntaxError within the imported module, is rethrown unchanged so
        // that a broken module does not pass for one that is not installed.
        if (!e.matches(PyExc_ImportError)) throw;
        // The Python error is held by the caught exception object, so initialisation carries on
        // with no error pending.
        have_wcnf = false;
    }

    // A builder local to this function: methods are collected on it in the loop, and finish
    // completes the class.
    Class c(m, "SatFace", {}, kClassDoc);
    // Methods are defined in table order, so moving a row moves the method in the class body.
    for (const Method& method : kMethods) {
        // A fresh description for each row, which lets the signature be swapped below while the
        // constant table stays as it is.
        FnSpec desc{method.name, method.sig, method.doc};
        // Wrapping the name in std::string makes this a comparison of characters; comparing the
        // two pointers would not be reliable.
        if (std::string(method.name) == "load_wcnf" && !have_wcnf) {
            // A modifiable copy, as the table's text is a constant literal.
            wcnf_sig = std::string(method.sig);
            // The 7 is the length of "-> WCNF", so exactly the arrow and the name are exchanged,
            // and the text ends in "= False -> 'WCNF'". The row has to keep that spelling, with
            // its single space: if find came back with npos, replace would throw std::out_of_range
            // and the import would fail.
            wcnf_sig.replace(wcnf_sig.find("-> WCNF"), 7, "-> 'WCNF'");
            // The pointer borrows the buffer of wcnf_sig. That string is declared outside the loop
            // and is not modified after this row, so the pointer stays valid through the remaining
            // rows and the call to finish.
            desc.sig = wcnf_sig.c_str();
        }
        // The one row without self. It is registered as a static method with the body that takes
        // no arguments, matching its arity of 0, and so can be called on the class as well as on
        // an instance.
        if (std::string(method.name) == "get_config") c.def_static(desc, noop<0>{});
        else def_method(c, desc);
    }
    // Comes after the last row, since a method has to be on the builder before the class is
    // completed. The returned class object is not needed here, whereas the preprocessors module
    // keeps it to look up its own static method.
    c.finish();
}
