// quelmor.formulas.cnf: the plain CNF formula.
#include <algorithm>
#include <climits>
#include <map>
#include <unordered_map>

#include "formulas/clauseset_api.hpp"
#include "qn.hpp"

namespace nb = nanobind;
using namespace qn;
using formulas::clauseset_api;

namespace {

// Defines the Python class CNF, whose clauses sit in an ordinary list attribute, with native code
// to add, copy, write and count them. An added clause is mapped to ints first and then stored,
// directly when the type uses the class's own storing method and through self when a subclass
// replaces it. That test compares against the function objects kept in st, which module start-up
// fills once the class is finished. The statistics are built by calling the counting methods
// through self, so overrides take part, and the literal total comes from the frequency table
// rather than from another pass over the clauses.
struct State {
    nb::handle CNF;
    nb::handle add_clause, add_clause_impl;
    nb::handle default_stdout;
} st;

Late deepcopy_fn("copy", "deepcopy");

nb::object clauses_of(nb::handle self) { return getattr(self, QN_STR("clauses")); }

void add_clause(nb::handle self, nb::handle clause) {
    // Mapping comes before storing, so a clause that fails to convert raises here and leaves the
    // clause list as it was.
    nb::object lits = formulas::prepare_clause(self, clause);
    // One cache serves every instance and remembers a single type. Alternating between two
    // subclasses repeats the lookup each time but still gives the right answer.
    static formulas::TypeFact own_add;
    if (!own_add.get(self, [&] { return resolves_to(self, QN_STR("_add_clause"), st.add_clause_impl); })) {
        call_method(self, QN_STR("_add_clause"), lits);
        return;
    }
    nb::object clauses = clauses_of(self);
    // Only an exact list is appended to directly. A list subclass or another container put in the
    // attribute may have its own append, which is then called.
    if (PyList_CheckExact(clauses.ptr())) check(PyList_Append(clauses.ptr(), formulas::untracked(self, lits).ptr()));
    else call_method(clauses, QN_STR("append"), lits);
}

void add_clauses(nb::handle self, nb::handle clauses) {
    formulas::add_each(self, clauses, st.add_clause, add_clause);
}

void write_dimacs_body(nb::handle self, nb::handle stream) {
    // These four values are fetched before writing starts, because the method calls may run Python
    // overrides. The clause count on the problem line is what num_clauses returns, not a tally of
    // the loop below.
    nb::object header = getattr(self, QN_STR("_header"));
    nb::object max_var = call_method(self, QN_STR("max_var"));
    nb::object n_clauses = call_method(self, QN_STR("num_clauses"));
    nb::object clauses = clauses_of(self);
    write_text(stream, [&](TextOut& out) {
        formulas::Lines lines(out);
        lines.comments(header);
        lines.next().put("p cnf ");
        out.put_d(max_var);
        out.put(' ');
        out.put_d(n_clauses);
        nb::object it = check(PyObject_GetIter(clauses.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object clause = nb::steal(raw);
            // The line break goes in front of each clause, so none follows the last. The clause
            // [1, -2] becomes "1 -2 0", and an empty clause becomes " 0" with its leading blank.
            lines.next();
            formulas::put_literals(out, clause);
            out.put(" 0");
        }
        // PyIter_Next returns NULL both at the end and on failure, so only the error indicator
        // tells them apart.
        if (PyErr_Occurred()) throw_error();
    });
}

// ------------------------------------------------------------ statistics

[[noreturn]] void assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    throw_error();
}

// Returns (variable, positive count, negative count) for each occurring variable, in ascending
// order. For [[1, -2], [2]] that is (1, 1, 0), (2, 1, 1). A literal that is zero or beyond max_var
// raises AssertionError.
nb::object get_frequency(nb::handle self) {
    nb::object mv = call_method(self, QN_STR("max_var"));
    // A max_var too large for Py_ssize_t raises OverflowError instead of being clipped. Since -1
    // is also a possible value, the error indicator decides.
    Py_ssize_t slots = PyNumber_AsSsize_t(mv.ptr(), PyExc_OverflowError);
    if (slots == -1 && PyErr_Occurred()) throw_error();
    if (slots < 0) slots = 0;
    nb::object clauses = clauses_of(self);

    // Counts per variable: a flat table while it stays proportionate to the
    // formula, a map for a huge pool with few occurring variables.
    struct Count {
        long long pos = 0, neg = 0;
        bool seen = false;
    };
    std::vector<Count> table;
    std::unordered_map<long long, Count> sparse;
    // The limit is 4194304 slots, inclusive. Above it, memory follows the number of occurring
    // variables instead of max_var.
    bool flat = slots <= (Py_ssize_t)(1 << 22);
    if (flat) table.resize((size_t)slots);
    // Expects 1 <= var <= slots, which the loop checks before calling. Variable 1 uses table slot
    // 0.
    auto bump = [&](long long var, bool negative) {
        Count& c = flat ? table[(size_t)(var - 1)] : sparse[var];
        c.seen = true;
        (negative ? c.neg : c.pos) += 1;
    };
    nb::object it = check(PyObject_GetIter(clauses.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object clause = nb::steal(raw);
        nb::object lits = check(PyObject_GetIter(clause.ptr()));
        while (PyObject* l = PyIter_Next(lits.ptr())) {
            nb::object lit = nb::steal(l);
            long long v;
            // LLONG_MIN is excluded because its negation does not fit a long long. On the slower
            // path its absolute value overflows and ends in the assertion.
            if (!small_int_like(lit.ptr(), v) || v == LLONG_MIN) {
                // Other numbers index the table as Python would, or fail there.
                nb::object idx = check(PyNumber_Index(check(PyNumber_Absolute(lit.ptr())).ptr()));
                int overflow = 0;
                // idx is an absolute value, so overflow means it exceeds any possible slot count,
                // and it fails just like an out-of-range variable.
                v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
                if (overflow) assertion_failed();
                // The sign was lost in the absolute value, so it is asked of the original object.
                // A literal equal to -3 gives idx 3, then v = -3.
                int negative = PyObject_RichCompareBool(lit.ptr(), int_(0).ptr(), Py_LT);
                if (negative < 0) throw_error();
                if (negative) v = -v;
            }
            long long var = v < 0 ? -v : v;
            // This check also keeps the table index inside its bounds.
            if (var == 0 || var > (long long)slots) assertion_failed();
            bump(var, v < 0);
        }
        if (PyErr_Occurred()) throw_error();
    }
    if (PyErr_Occurred()) throw_error();

    nb::list out;
    auto emit = [&](long long var, const Count& c) {
        out.append(nb::make_tuple(int_(var), int_(c.pos), int_(c.neg)));
    };
    if (flat) {
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].seen) emit((long long)i + 1, table[i]);
    } else {
        std::vector<long long> vars;
        vars.reserve(sparse.size());
        for (auto& kv : sparse) vars.push_back(kv.first);
        // The hash map has no useful order; sorting makes both storage choices return the same
        // list.
        std::sort(vars.begin(), vars.end());
        for (long long var : vars) emit(var, sparse[var]);
    }
    return out;
}

nb::object get_clauses_by_size(nb::handle self) {
    // The ordered map yields sizes in ascending order. Clauses of lengths 2, 0 and 2 give (0, 1),
    // (2, 2).
    std::map<Py_ssize_t, long long> count;
    nb::object it = check(PyObject_GetIter(clauses_of(self).ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object clause = nb::steal(raw);
        Py_ssize_t n = PyObject_Length(clause.ptr());
        if (n < 0) throw_error();
        count[n] += 1;
    }
    if (PyErr_Occurred()) throw_error();
    nb::list out;
    for (auto& [size, c] : count) out.append(nb::make_tuple(int_(size), int_(c)));
    return out;
}

// Adds the second and third items of each entry and ignores the variable. The entries (1, 1, 0)
// and (2, 1, 1) give 3.
nb::object get_num_literals(nb::handle, nb::handle frequency) {
    long long fast = 0;
    nb::object total;  // set once the sum leaves the native range
    auto add = [&](PyObject* x) {
        long long v;
        if (!total.is_valid() && small_int(x, v) && !__builtin_add_overflow(fast, v, &fast)) return;
        if (!total.is_valid()) total = int_(fast);
        total = check(PyNumber_Add(total.ptr(), x));
    };
    nb::object it = check(PyObject_GetIter(frequency.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object entry = nb::steal(raw);
        nb::object parts[3];
        unpack(entry, 3, parts);
        add(parts[1].ptr());
        add(parts[2].ptr());
    }
    if (PyErr_Occurred()) throw_error();
    return total.is_valid() ? total : int_(fast);
}

nb::object statistics(nb::handle self) {
    nb::object frequency = call_method(self, QN_STR("_get_frequency"));
    nb::dict result;
    // Counts occurring variables only, so it can be smaller than max_var.
    result["n_vars"] = check(PyLong_FromSsize_t(PyObject_Length(frequency.ptr())));
    if (PyErr_Occurred()) throw_error();
    result["max_var"] = call_method(self, QN_STR("max_var"));
    result["n_clauses"] = call_method(self, QN_STR("num_clauses"));
    result["clauses_by_size"] = call_method(self, QN_STR("_get_clauses_by_size"));
    result["frequency"] = frequency;
    result["n_lits"] = call_method(self, QN_STR("_get_num_literals"), result["frequency"]);
    return result;
}

}  // namespace

NB_MODULE(cnf, m) {
    m.doc() = "The CNF formula: clauses of DIMACS literals, written and compared as DIMACS text.";
    nb::object typing = import("typing");
    nb::object sys = import("sys");
    nb::object clauseset = import("quelmor.formulas.clauseset");
    m.attr("sys") = sys;
    m.attr("random") = import("random");
    m.attr("List") = typing.attr("List");
    m.attr("Optional") = typing.attr("Optional");
    for (const char* n : {"ClauseSet", "CNFException", "NewLineStreamer"}) m.attr(n) = clauseset.attr(n);
    // The stream is captured at import, so replacing sys.stdout later does not change the default.
    // The released reference keeps it alive.
    st.default_stdout = nb::object(sys.attr("stdout")).release();
    const auto& capi = clauseset_api();

    Class c(m, "CNF", {nb::handle(capi.ClauseSet)});
    c.attr("ftype", nb::str("cnf"));
    c.def({"__init__", "self, *args, **kwargs"}, [](nb::handle self, nb::tuple args, nb::dict kwargs) {
        // super is given CNF itself, not type(self), which would make a subclass's call find this
        // same method again and recurse.
        nb::object base = call(import("builtins").attr("super"), st.CNF, self);
        check(PyObject_Call(getattr(base, QN_STR("__init__")).ptr(), args.ptr(), kwargs.ptr()));
        // Set after the base initialiser, so each instance starts with its own empty list.
        setattr(self, QN_STR("clauses"), nb::list());
    });
    c.def({"num_clauses", "self -> int", "The number of clauses."}, [](nb::handle self) {
        Py_ssize_t n = PyObject_Length(clauses_of(self).ptr());
        if (n < 0) throw_error();
        return int_(n);
    });
    c.def({"satisfied", "self, model: List[int] -> Optional[bool]",
           "True when the model satisfies every clause, False when it falsifies one, None otherwise."},
          [](nb::handle self, nb::handle model) {
              return check(clauseset_api().verify(clauses_of(self).ptr(), model.ptr()));
          });
    c.def({"copy", "self -> 'CNF'", "A CNF sharing nothing with this one."}, [](nb::handle self) {
        // Starts from a plain CNF even when self is a subclass instance, then replaces the three
        // attributes below. Passing out as the owner registers the copied clauses with the new
        // formula.
        nb::object out = call(st.CNF);
        setattr(out, QN_STR("clauses"), formulas::copy_clauses(clauses_of(self), deepcopy_fn.get(), false, out));
        setattr(out, QN_STR("_header"), call(deepcopy_fn.get(), getattr(self, QN_STR("_header"))));
        setattr(out, QN_STR("var_manager"), call(deepcopy_fn.get(), getattr(self, QN_STR("var_manager"))));
        return out;
    });
    c.def({"add_clauses", "self, clauses: List[List[int]] -> None", "Adds each clause in order."}, add_clauses);
    c.def({"add_clause", "self, clause: List[int] -> None",
           "Adds a clause of ints and modelling literals, stored as ints."},
          add_clause);
    c.def({"_write_dimacs", "self, stream=$", nullptr, {nb::borrow(st.default_stdout)}}, write_dimacs_body);
    // The storing step a subclass can override. It expects literals already mapped by add_clause,
    // which bypasses this method when it is not overridden, so both must store a clause in the
    // same place and order.
    c.def({"_add_clause", "self, clause"}, [](nb::handle self, nb::handle clause) {
        call_method(clauses_of(self), QN_STR("append"), clause);
    });
    c.def({"shuffle",
           "self, vars: bool = True, clauses: bool = True, literals: bool = True, polarity: bool = True, "
           "seed: int = None -> None",
           "Shuffles the formula in place, for instance to try encodings on scrambled copies of one formula.\n\n"
           ":param vars: whether to shuffle the variables (or the new id of each variable, as a list)\n"
           ":param clauses: whether to shuffle the order of the clauses (or the old position of each, as a list)\n"
           ":param literals: whether to shuffle the order of the literals of the clauses\n"
           ":param polarity: whether to shuffle the polarity of the variables (or the sign of each, as a list)\n"
           ":param seed: optional seed for the shuffle"},
          [](nb::handle self, nb::handle vars, nb::handle clauses, nb::handle literals, nb::handle polarity,
             nb::handle seed) {
              // The option objects are borrowed from the caller's arguments for the length of the
              // call. The count passed below must match this array.
              formulas::ShuffleList lists[] = {{QN_STR("clauses"), clauses.ptr(), 0}};
              check(clauseset_api().shuffle(self.ptr(), vars.ptr(), literals.ptr(), polarity.ptr(), seed.ptr(),
                                            lists, 1));
          });
    c.def({"_get_clauses_by_size", "self"}, get_clauses_by_size);
    c.def({"_get_frequency", "self"}, get_frequency);
    c.def({"_get_num_literals", "self, frequency"}, get_num_literals);
    c.def({"statistics", "self -> dict", "Occurring variables, clause sizes, polarity counts and literal count."},
          statistics);
    // The members can be looked up only after the class is finished. The released references last
    // as long as the process, as st holds bare handles.
    st.CNF = c.finish().release();
    st.add_clause = c.member("add_clause").release();
    st.add_clause_impl = c.member("_add_clause").release();
}
