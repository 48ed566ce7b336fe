// What quelmor.formulas.clauseset offers the other formula modules natively,
// through the capsule quelmor.formulas.clauseset._C_API. Each entry follows
// the C-API convention: a new reference (or 0) on success, NULL (or -1) with
// a Python error set on failure.
#pragma once
#include <Python.h>

#include <algorithm>
#include <string>

#include "qn.hpp"
#include "qn_pyobj.hpp"

namespace formulas {

using namespace qn;

// One clause list of a formula for the shuffle: the attribute holding it,
// the option that reorders it, and whether its entries are (weight, clause)
// pairs.
struct ShuffleList {
    PyObject* name;
    PyObject* option;
    int pairs;
};

struct ClauseSetAPI {
    int version;
    // self._extend_vars_literals(self._get_lit_clause(clause)), returning the
    // mapped clause; takes the native path for every step nobody overrides.
    PyObject* (*prepare_clause)(PyObject* self, PyObject* clause);
    // ClauseSet._verify(clauses, model).
    PyObject* (*verify)(PyObject* clauses, PyObject* model);
    // The classes, for exact-type tests.
    PyObject* VarManager;
    PyObject* ClauseSet;
    PyObject* CNFException;
    PyObject* NewLineStreamer;
    // The shuffle of a formula whose clauses are the lists named in `lists`:
    // draws the generator from `seed` through self._gen_rnd, renames the
    // variables of every list in order, then reorders each list whose option
    // is truthy. Steps a subclass overrides are called through self. 0 or -1.
    int (*shuffle)(PyObject* self, PyObject* vars, PyObject* literals, PyObject* polarity, PyObject* seed,
                   const ShuffleList* lists, int n_lists);
    // Keeps `item`, a clause list (or a (weight, clause) pair) that `formula`
    // stores, out of the cycle collector while it holds ints only; the
    // formula's lists are looked at again at every full collection, so
    // cycles through its clauses are still found. Never fails.
    void (*keep_untracked)(PyObject* formula, PyObject* item);
};

inline constexpr int kClauseSetAPIVersion = 2;
inline constexpr const char* kClauseSetCapsule = "quelmor.formulas.clauseset._C_API";

// Imports clauseset (once) and returns its native entry points.
inline const ClauseSetAPI& clauseset_api() {
    static const ClauseSetAPI* api = [] {
        return static_cast<const ClauseSetAPI*>(capsule("quelmor.formulas.clauseset", kClauseSetCapsule));
    }();
    return *api;
}

// `item` (a clause or a (weight, clause) pair) as `formula` stores it: out
// of the cycle collector while it holds ints only (see keep_untracked).
// Tracking millions of stored clauses would spend most of the time of
// building a big formula in collections.
inline nb::object untracked(nb::handle formula, nb::object item) {
    clauseset_api().keep_untracked(formula.ptr(), item.ptr());
    return item;
}

// A fact about a type's attribute resolution (whether it resolves some
// names to our own functions), kept for the type last asked about: a type
// gets a new version (qn::type_version) whenever it or one of its bases
// changes, so the fact holds while the version does. Spares the lookups on
// the paths run once per clause.
class TypeFact {
public:
    template <class F>
    bool get(nb::handle o, F&& decide) {
        PyTypeObject* t = Py_TYPE(o.ptr());
        if (t == type_ && tag_ && qn::type_version(t) == tag_) return value_;
        value_ = decide();
        type_ = t;
        tag_ = qn::type_version(t);  // 0 when none: decided again each time
        return value_;
    }

private:
    PyTypeObject* type_ = nullptr;  // compared only, never followed
    unsigned int tag_ = 0;
    bool value_ = false;
};

inline nb::object prepare_clause(nb::handle self, nb::handle clause) {
    return check(clauseset_api().prepare_clause(self.ptr(), clause.ptr()));
}

// for clause in clauses: self.add_clause(clause, *extra), with the native
// add_clause `native` unless type(self) overrides it (`native_fn` is the
// function object it was registered as). No rollback: the clauses before a
// failing one stay.
template <class Native, class... Extra>
void add_each(nb::handle self, nb::handle clauses, nb::handle native_fn, Native&& native, Extra... extra) {
    bool plain = resolves_to(self, QN_STR("add_clause"), native_fn);
    nb::object it = check(PyObject_GetIter(clauses.ptr()));
    for (size_t i = 1; PyObject* raw = PyIter_Next(it.ptr()); ++i) {
        nb::object clause = nb::steal(raw);
        if (plain) native(self, clause, extra...);
        else call_method(self, QN_STR("add_clause"), clause, extra...);
        // Native calls never reach the interpreter's own signal checks.
        if ((i & 0xfff) == 0 && PyErr_CheckSignals() < 0) throw_error();
    }
    if (PyErr_Occurred()) throw_error();
}

// A deep copy of a list of clauses, or with `pairs` of (weight, clause)
// tuples (or (quantifier, variables) levels): lists of exact ints and int,
// float or str first items are copied natively (they are immutable, so this
// is what deepcopy makes of them); anything else goes through `deepcopy`.
// With an `owner`, the native copies are stored as that formula's clauses
// (see untracked()).
inline nb::object copy_clauses(nb::handle clauses, nb::handle deepcopy, bool pairs = false,
                               nb::handle owner = nb::handle()) {
    auto int_list = [](PyObject* c) {
        if (!PyList_CheckExact(c)) return false;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(c); ++j)
            if (!PyLong_CheckExact(PyList_GET_ITEM(c, j))) return false;
        return true;
    };
    auto plain = [&](PyObject* e) {
        if (!pairs) return int_list(e);
        if (!PyTuple_CheckExact(e) || PyTuple_GET_SIZE(e) != 2) return false;
        PyObject* w = PyTuple_GET_ITEM(e, 0);
        return (PyLong_CheckExact(w) || PyFloat_CheckExact(w) || PyUnicode_CheckExact(w)) &&
               int_list(PyTuple_GET_ITEM(e, 1));
    };
    // Every allocation may start a collection, and so run `gc.callbacks`,
    // which may change any list: the clauses are walked as a snapshot, and a
    // clause's size is read again once its copy is allocated.
    auto copy_list = [](PyObject* c) {
        Py_ssize_t n = PyList_GET_SIZE(c);
        nb::object out = check(PyList_New(n));
        Py_ssize_t m = std::min(n, PyList_GET_SIZE(c));
        for (Py_ssize_t j = 0; j < m; ++j) PyList_SET_ITEM(out.ptr(), j, Py_NewRef(PyList_GET_ITEM(c, j)));
        if (m < n) check(PyList_SetSlice(out.ptr(), m, n, nullptr));
        return out;
    };
    if (PyList_CheckExact(clauses.ptr())) {
        nb::object snapshot = check(PyList_AsTuple(clauses.ptr()));
        Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
        bool all = true;
        for (Py_ssize_t i = 0; i < n && all; ++i) all = plain(PyTuple_GET_ITEM(snapshot.ptr(), i));
        if (all) {
            // Appended, so that no list with empty slots can be seen by a
            // callback (gc.get_objects()).
            nb::object out = check(PyList_New(0));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* e = PyTuple_GET_ITEM(snapshot.ptr(), i);
                nb::object c = pairs ? nb::make_tuple(nb::handle(PyTuple_GET_ITEM(e, 0)), copy_list(PyTuple_GET_ITEM(e, 1)))
                                     : copy_list(e);
                if (owner) c = untracked(owner, std::move(c));
                if (PyList_Append(out.ptr(), c.ptr()) < 0) throw_error();
            }
            return out;
        }
    }
    return call(deepcopy, clauses);
}

// Writes the literals of a clause as str() gives them, joined by one blank.
inline void put_literals(TextOut& out, nb::handle clause) {
    if (PyList_CheckExact(clause.ptr())) {
        // Index each time: the list is the caller's and may be any length.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause.ptr()); ++i) {
            if (i) out.put(' ');
            out.put_str(nb::borrow(PyList_GET_ITEM(clause.ptr(), i)));
        }
        return;
    }
    nb::object lits = check(PyObject_GetIter(clause.ptr()));
    bool first = true;
    while (PyObject* l = PyIter_Next(lits.ptr())) {
        if (!first) out.put(' ');
        first = false;
        out.put_str(nb::steal(l));
    }
    if (PyErr_Occurred()) throw_error();
}

// Text layout shared by the DIMACS-family writers: lines separated by one
// line break, none after the last (what a fresh NewLineStreamer produces).
class Lines {
public:
    explicit Lines(TextOut& out) : out_(out) {}
    TextOut& next() {
        if (started_) out_.put('\n');
        started_ = true;
        return out_;
    }

    // One "c <text>" line per comment; a comment holding line breaks becomes
    // several comment lines, so it cannot inject lines into the formula.
    // str() of an entry may run code that changes the comment list.
    void comments(nb::handle header) {
        for_each(header, [&](nb::handle c) { comment(c); });
    }

    void comment(nb::handle c) {
        nb::object text = PyUnicode_CheckExact(c.ptr()) ? nb::borrow(c) : check(PyObject_Str(c.ptr()));
        Py_ssize_t size;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!p) {
            PyErr_Clear();
            comment_slow(text);
            return;
        }
        std::string_view s(p, (size_t)size);
        size_t start = 0;
        while (true) {
            size_t brk = s.find_first_of("\r\n", start);
            TextOut& o = next();
            o.put("c ");
            o.put(s.substr(start, brk == std::string_view::npos ? std::string_view::npos : brk - start));
            if (brk == std::string_view::npos) break;
            start = brk + ((s[brk] == '\r' && brk + 1 < s.size() && s[brk + 1] == '\n') ? 2 : 1);
        }
    }

private:
    // Text that is not valid UTF-8 (lone surrogates): split with str methods.
    void comment_slow(nb::handle text) {
        nb::object t = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
        for (nb::handle part : t.attr("split")("\n")) {
            TextOut& o = next();
            o.put("c ");
            o.put_text(part);
        }
    }

    TextOut& out_;
    bool started_ = false;
};

}  // namespace formulas
