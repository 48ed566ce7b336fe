// quelmor.solvers.sat.preprocessors: simplification of a CNF by unit
// propagation under assumptions, and a pipeline of such steps.
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "formulas/clauseset_api.hpp"
#include "qn.hpp"
#include "qn_call.hpp"

namespace nb = nanobind;
using namespace qn;

namespace preprocessors {

// The steps of CNF.add_clause whose overrides the bulk path tests for.
const char* const kAddSteps[] = {"add_clause", "_add_clause", "_get_lit_clause", "_extend_vars_literals",
                                 "set_minimum_vars"};
constexpr size_t kNumAddSteps = sizeof(kAddSteps) / sizeof(kAddSteps[0]);

struct State {
    nb::handle propagate_clause; // our own _propagate_clause
    nb::handle call_step;        // our own PreProcessor.call_step (the staticmethod)
    PyTypeObject* CNF = nullptr; // the formula class as loaded
    nb::handle add_steps[kNumAddSteps];
    nb::handle pool_set_minimum_vars;
} st;

// Module-level names, looked up at each use as Python code would, so a
// replaced name (a stand-in back end in a test) takes effect.
Globals global;

// ------------------------------------------------------------ reduction

// Membership in the set of propagated literals. When the set holds only
// ints that fit in a long long, literals that are exact ints are looked up
// in a table of our own; everything else asks the set itself, which is what
// `in` does.
class Propagated {
public:
    explicit Propagated(nb::handle set) : set_(set) {
        std::vector<long long> lits;
        nb::object it = check(PyObject_GetIter(set.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object key = nb::steal(raw);
            long long v;
            if (!small_int_like(key.ptr(), v) || v == LLONG_MIN) {
                if (PyErr_Occurred()) PyErr_Clear();
                return;  // no table: the set answers every question
            }
            lits.push_back(v);
            long long var = v < 0 ? -v : v;
            if (var > max_var_) max_var_ = var;
        }
        if (PyErr_Occurred()) throw_error();
        native_ = true;
        dense_ = max_var_ <= (long long)(4 * lits.size() + (1 << 20));
        if (dense_) table_.assign((size_t)max_var_ + 1, 0);
        for (long long v : lits) {
            if (dense_) table_[(size_t)(v < 0 ? -v : v)] |= v < 0 ? 2 : 1;
            else sparse_.insert(v);
        }
    }

    // Whether `lit` is in the set (1) or its negation is (2), else 0.
    int lookup(PyObject* lit) const {
        long long v;
        if (native_ && small_int(lit, v) && v != LLONG_MIN) return lookup(v);
        if (contains(lit)) return 1;
        nb::object neg = check(PyNumber_Negative(lit));
        return contains(neg.ptr()) ? 2 : 0;
    }

private:
    int lookup(long long v) const {
        long long var = v < 0 ? -v : v;
        if (dense_) {
            if (var > max_var_) return 0;
            uint8_t bits = table_[(size_t)var];
            uint8_t same = v < 0 ? 2 : 1;
            return (bits & same) ? 1 : (bits & (3 - same)) ? 2 : 0;
        }
        if (sparse_.count(v)) return 1;
        return sparse_.count(-v) ? 2 : 0;
    }
    bool contains(PyObject* lit) const {
        int r = PySet_Contains(set_.ptr(), lit);
        if (r < 0) throw_error();
        return r == 1;
    }

    nb::handle set_;
    bool native_ = false, dense_ = false;
    long long max_var_ = 0;
    std::vector<uint8_t> table_;
    std::unordered_set<long long> sparse_;
};

// The literals of a clause that stay, as new references; false when a
// literal of the clause was propagated (the clause is satisfied).
class Kept {
public:
    ~Kept() { clear(); }
    void clear() {
        for (PyObject* o : items) Py_DECREF(o);
        items.clear();
    }
    nb::object to_list() {
        nb::object out = check(PyList_New((Py_ssize_t)items.size()));
        for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(out.ptr(), (Py_ssize_t)i, items[i]);
        items.clear();
        return out;
    }
    std::vector<PyObject*> items;
};

// The reduced clause, or None when it is satisfied. `in_set(lit)` answers
// 1 (literal propagated), 2 (its negation propagated) or 0.
template <class In>
nb::object reduce(nb::handle clause, Kept& kept, const In& in_set) {
    kept.clear();
    auto visit = [&](PyObject* lit) {
        Py_INCREF(lit);
        int r;
        try {
            r = in_set(lit);
        } catch (...) {
            Py_DECREF(lit);
            throw;
        }
        if (r == 1) {
            Py_DECREF(lit);
            return false;
        }
        if (r == 2) Py_DECREF(lit);
        else kept.items.push_back(lit);
        return true;
    };
    PyObject* c = clause.ptr();
    if (PyList_CheckExact(c)) {
        // Index each time: nothing here shortens the list, but a literal's
        // own comparison could.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i)
            if (!visit(PyList_GET_ITEM(c, i))) return nb::none();
    } else if (PyTuple_CheckExact(c)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(c); ++i)
            if (!visit(PyTuple_GET_ITEM(c, i))) return nb::none();
    } else {
        nb::object it = check(PyObject_GetIter(c));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object lit = nb::steal(raw);
            if (!visit(lit.ptr())) return nb::none();
        }
        if (PyErr_Occurred()) throw_error();
    }
    return kept.to_list();
}

nb::object propagate_clause(nb::handle clause, nb::handle propagated) {
    Kept kept;
    auto contains = [&](PyObject* x) {
        int r = PySequence_Contains(propagated.ptr(), x);
        if (r < 0) throw_error();
        return r == 1;
    };
    return reduce(clause, kept, [&](PyObject* lit) {
        if (contains(lit)) return 1;
        nb::object neg = check(PyNumber_Negative(lit));
        return contains(neg.ptr()) ? 2 : 0;
    });
}

[[noreturn]] void assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    throw_error();
}

// Adds the reduced clauses to the new formula. For a plain CNF, clauses of
// exact ints are appended directly and the variable pool is raised once to
// their largest variable before any other clause goes through add_clause:
// that is what one add_clause per clause leaves, since each raises the pool
// to the clause's largest variable and stores a new list of its ints.
class Adder {
public:
    explicit Adder(nb::handle out) : out_(out) {
        if (Py_TYPE(out.ptr()) != st.CNF) return;
        for (size_t i = 0; i < kNumAddSteps; ++i)
            if (!resolves_to(out, nb::str(kAddSteps[i]).ptr(), st.add_steps[i])) return;
        nb::object pool = getattr(out, QN_STR("var_manager"));
        if (!resolves_to(pool, QN_STR("set_minimum_vars"), st.pool_set_minimum_vars)) return;
        clauses_ = getattr(out, QN_STR("clauses"));
        bulk_ = PyList_CheckExact(clauses_.ptr());
    }

    void add(nb::handle reduced) {
        if (bulk_ && PyList_CheckExact(reduced.ptr())) {
            long long top = top_;
            bool plain = true;
            for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(reduced.ptr()); ++i) {
                long long v;
                plain = small_int(PyList_GET_ITEM(reduced.ptr(), i), v) && v != 0 && v != LLONG_MIN;
                if (plain && (v < 0 ? -v : v) > top) top = v < 0 ? -v : v;
            }
            if (plain) {
                // Stored clauses of ints stay out of the cycle collector, as
                // add_clause keeps them.
                check(PyList_Append(clauses_.ptr(), formulas::untracked(out_, nb::borrow(reduced)).ptr()));
                top_ = top;
                return;
            }
        }
        finish();
        if (!add_.is_valid()) add_ = getattr(out_, QN_STR("add_clause"));
        call(add_, reduced);
    }

    bool bulk() const { return bulk_; }

    // Raises the pool to the clauses appended so far.
    void finish() {
        if (!top_) return;
        nb::object unit = nb::list();
        check(PyList_Append(unit.ptr(), int_(top_).ptr()));
        top_ = 0;
        formulas::prepare_clause(out_, unit);
    }

private:
    nb::handle out_;
    nb::object clauses_, add_;
    bool bulk_ = false;
    long long top_ = 0;
};

nb::object propagate(nb::handle formula, nb::handle assumptions) {
    nb::object solver = call(global(QN_STR("Glucose41")));
    call_method(solver, QN_STR("add_clauses"), getattr(formula, QN_STR("clauses")));
    nb::object result = call_method(solver, QN_STR("propagate"), assumptions);
    nb::object parts[2];
    unpack(result, 2, parts);
    if (!truthy(parts[0])) return nb::borrow(Py_False);
    nb::object propagated = check(PySet_New(parts[1].ptr()));

    bool all_sat = true;
    nb::object out = call(global(QN_STR("CNF")));
    nb::object clauses = getattr(formula, QN_STR("clauses"));
    nb::object reducer = global(QN_STR("_propagate_clause"));
    bool native = reducer.is(st.propagate_clause);
    Propagated lookup(propagated);
    Kept kept;
    Adder adder(out);

    auto keep = [&](nb::handle reduced) {
        if (reduced.is_none()) return;
        Py_ssize_t n = PyObject_Size(reduced.ptr());
        if (n < 0) throw_error();
        if (n == 0) assertion_failed();
        adder.add(reduced);
        all_sat = false;
    };
    auto one = [&](nb::handle clause) {
        if (native) keep(reduce(clause, kept, [&](PyObject* lit) { return lookup.lookup(lit); }));
        else keep(call(reducer, clause, propagated));
    };
    if (PyList_CheckExact(clauses.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clauses.ptr()); ++i)
            one(nb::borrow(PyList_GET_ITEM(clauses.ptr(), i)));
    } else {
        nb::object it = check(PyObject_GetIter(clauses.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) one(nb::steal(raw));
        if (PyErr_Occurred()) throw_error();
    }
    adder.finish();
    return all_sat ? nb::borrow(Py_True) : out;
}

// ------------------------------------------------------------ pipeline

void append_step(nb::handle self, nb::handle step) {
    nb::object steps = getattr(self, QN_STR("steps"));
    if (PyList_CheckExact(steps.ptr())) check(PyList_Append(steps.ptr(), step.ptr()));
    else call_method(steps, QN_STR("append"), step);
}

std::string func_desc(nb::handle fn) {
    return std::string(PyEval_GetFuncName(fn.ptr())) + PyEval_GetFuncDesc(fn.ptr());
}

// fn(formula, *args, **kwargs), with the messages of such a call.
nb::object call_step(nb::handle step, nb::handle formula) {
    nb::object parts[3];
    unpack(step, 3, parts);
    nb::handle fn = parts[0], args = parts[1], kwargs = parts[2];

    nb::object rest;
    if (PyTuple_CheckExact(args.ptr())) {
        rest = nb::borrow(args);
    } else {
        PyObject* t = PySequence_Tuple(args.ptr());
        if (!t) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(args.ptr())->tp_iter &&
                !PySequence_Check(args.ptr())) {
                PyErr_Clear();
                raise(PyExc_TypeError, func_desc(fn) + " argument after * must be an iterable, not " +
                                           Py_TYPE(args.ptr())->tp_name);
            }
            throw_error();
        }
        rest = nb::steal(t);
    }
    Py_ssize_t n = PyTuple_GET_SIZE(rest.ptr());
    nb::object positional = check(PyTuple_New(n + 1));
    PyTuple_SET_ITEM(positional.ptr(), 0, Py_NewRef(formula.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(positional.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));

    nb::object keywords = check(PyDict_New());
    if (PyDict_Update(keywords.ptr(), kwargs.ptr()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError,
                  func_desc(fn) + " argument after ** must be a mapping, not " + Py_TYPE(kwargs.ptr())->tp_name);
        }
        throw_error();
    }
    return check(PyObject_Call(fn.ptr(), positional.ptr(), keywords.ptr()));
}

nb::object process(nb::handle self) {
    nb::object current = getattr(self, QN_STR("formula"));
    nb::object steps = getattr(self, QN_STR("steps"));
    bool native = qn::mro_lookup(Py_TYPE(self.ptr()), QN_STR("call_step")) == st.call_step.ptr();
    if (native) {
        // An instance attribute would shadow the static method.
        nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (!dict.is_valid()) PyErr_Clear();  // no instance dict
        else if (PyDict_GetItemWithError(dict.ptr(), QN_STR("call_step"))) native = false;
        if (PyErr_Occurred()) throw_error();
    }
    nb::object it = check(PyObject_GetIter(steps.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object step = nb::steal(raw);
        current = native ? call_step(step, current) : call_method(self, QN_STR("call_step"), step, current);
        if (PyBool_Check(current.ptr())) return current;
    }
    if (PyErr_Occurred()) throw_error();
    return current;
}

}  // namespace preprocessors

NB_MODULE(preprocessors, m) {
    using namespace preprocessors;
    from_import(m, "quelmor.solvers.sat", {"Glucose41"});
    from_import(m, "quelmor.formulas", {"CNF"});
    nb::object cnf = m.attr("CNF");
    st.CNF = (PyTypeObject*)cnf.release().ptr();
    for (size_t i = 0; i < kNumAddSteps; ++i)
        st.add_steps[i] = nb::handle(qn::mro_lookup(st.CNF, nb::str(kAddSteps[i]).ptr())).inc_ref();
    st.pool_set_minimum_vars =
        nb::handle(qn::mro_lookup((PyTypeObject*)formulas::clauseset_api().VarManager, QN_STR("set_minimum_vars")))
            .inc_ref();
    preprocessors::global.module = m;

    def_function(m, {"_propagate_clause", "clause, propagated"}, propagate_clause);
    st.propagate_clause = nb::object(m.attr("_propagate_clause")).release();
    def_function(m, {"propagate", "formula, assumptions"}, propagate);

    Class c(m, "PreProcessor");
    c.def({"__init__", "self, formula"}, [](nb::handle self, nb::handle formula) {
        setattr(self, QN_STR("formula"), formula);
        setattr(self, QN_STR("steps"), nb::list());
    });
    c.def({"add_call", "self, fn, args, kwargs"}, [](nb::handle self, nb::handle fn, nb::handle args, nb::handle kwargs) {
        append_step(self, nb::make_tuple(fn, args, kwargs));
    });
    c.def({"propagate", "self, assumptions"}, [](nb::handle self, nb::handle assumptions) {
        nb::list args;
        args.append(assumptions);
        append_step(self, nb::make_tuple(preprocessors::global(QN_STR("propagate")), args, nb::dict()));
    });
    c.def_static({"call_step", "step, formula"}, call_step);
    c.def({"process", "self"}, process);
    nb::object cls = c.finish();
    st.call_step = nb::object(getattr(cls, QN_STR("__dict__"))["call_step"]).release();
}
