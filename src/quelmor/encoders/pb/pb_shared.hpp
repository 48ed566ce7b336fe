// What the encoder modules of quelmor.encoders.pb share: walks over the
// caller's literal and weight lists, the highest variable of the literals,
// the weighted literals PBLib takes, and the limits of the back ends' ids.
//
// Walks (qn::for_each) hold a strong reference to every item they pass to
// code that may run Python, and read a list's size again at every step, so
// a callback that shrinks the list ends the walk instead of reading freed
// memory.
#pragma once

#include <climits>
#include <initializer_list>
#include <string>

#include "qn.hpp"
#include "qn_pyobj.hpp"

namespace qn::encoders {

namespace nb = nanobind;

// The value of a module global, looked up now in the module's __dict__;
// NameError as Python reports it when absent.
inline nb::object module_global(nb::handle globals, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(globals.ptr(), name);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw_error();
    }
    return nb::borrow(v);
}

// (a, b): an encoding result.
inline nb::object pair(nb::handle a, nb::handle b) { return check(PyTuple_Pack(2, a.ptr(), b.ptr())); }

// The literals (or weights) as a list that can be walked more than once: a
// list or None as given, any other iterable as list(x). What cannot be
// iterated is left for the checks to refuse with their own messages.
inline nb::object as_list(nb::handle x) {
    if (x.is_none() || PyList_Check(x.ptr())) return nb::borrow(x);
    PyObject* it = PyObject_GetIter(x.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
        PyErr_Clear();
        return nb::borrow(x);
    }
    nb::object iter = nb::steal(it);
    return check(PySequence_List(iter.ptr()));
}

// max(abs(x) for x in literals), natively while the elements are small ints.
inline nb::object max_abs(nb::handle literals) {
    bool any = false, fast = true;
    long long best = 0;
    nb::object best_obj;
    for_each(literals, [&](nb::handle x) {
        long long v;
        if (fast && small_int(x.ptr(), v) && v != LLONG_MIN) {
            long long a = v < 0 ? -v : v;
            if (!any || a > best) best = a;
            any = true;
            return;
        }
        nb::object a = check(PyNumber_Absolute(x.ptr()));
        if (fast) {
            if (any) best_obj = int_(best);
            fast = false;
        }
        if (!any || compare(a, best_obj, Py_GT)) best_obj = a;
        any = true;
    });
    if (!any) {
        // The interpreter's own error for the maximum of nothing.
        call(import("builtins").attr("max"), nb::tuple());
        raise(PyExc_ValueError, "max() arg is an empty sequence");
    }
    return fast ? int_(best) : best_obj;
}

// `not weights or all(w == 1 for w in weights)`.
inline bool unweighted(nb::handle weights) {
    if (!truthy(weights)) return true;
    bool all_one = true;
    for_each(weights, [&](nb::handle w) {
        long long v;
        all_one = small_int(w.ptr(), v) ? v == 1 : compare(w, int_(1), Py_EQ);
        return all_one;
    });
    return all_one;
}

// [pblib.WeightedLit(l, w) for l, w in zip(literals, weights)]
inline nb::object weighted_lits(nb::handle pblib, nb::handle literals, nb::handle weights) {
    nb::object make = getattr(pblib, QN_STR("WeightedLit"));
    nb::object out = check(PyList_New(0));
    auto add = [&](PyObject* lit, PyObject* weight) {
        PyObject* argv[] = {nullptr, lit, weight};
        nb::object wl = check(PyObject_Vectorcall(make.ptr(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        check(PyList_Append(out.ptr(), wl.ptr()));
    };
    if (PyList_CheckExact(literals.ptr()) && PyList_CheckExact(weights.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(literals.ptr()) && i < PyList_GET_SIZE(weights.ptr()); ++i) {
            nb::object l = nb::borrow(PyList_GET_ITEM(literals.ptr(), i));
            nb::object w = nb::borrow(PyList_GET_ITEM(weights.ptr(), i));
            add(l.ptr(), w.ptr());
        }
        return out;
    }
    nb::object li = check(PyObject_GetIter(literals.ptr()));
    nb::object wi = check(PyObject_GetIter(weights.ptr()));
    for (;;) {
        PyObject* l = PyIter_Next(li.ptr());
        if (!l) break;
        nb::object lit = nb::steal(l);
        PyObject* w = PyIter_Next(wi.ptr());
        if (!w) break;
        add(lit.ptr(), nb::steal(w).ptr());
    }
    if (PyErr_Occurred()) throw_error();
    return out;
}

// ------------------------------------------------------------ id limits

// Both back ends hold variable ids as 32-bit ints and wrap silently above
// this one: the clauses would then name negative or reused variables and
// the reported top would not cover them.
constexpr long long kMaxId = 2147483647;

[[noreturn]] inline void raise_ids_exhausted() {
    raise(PyExc_ValueError, "The encoding needs variable ids above 2147483647, which the back ends cannot number.");
}

// Refuses the int literals and the int max_var that the back ends cannot
// number (other values are left to the back ends' own errors). With
// `next_free`, max_var + 1 is handed to the back end as the first free id
// and must be an id as well.
inline void check_ids(nb::handle literals, nb::handle max_var, bool next_free) {
    for_each(literals, [](nb::handle x) {
        long long v;
        if (!PyLong_Check(x.ptr()) || (small_int_like(x.ptr(), v) && v >= -kMaxId && v <= kMaxId)) return;
        PyErr_Clear();
        raise(PyExc_ValueError,
              "Literal " + str(x) + " is out of range: the back ends number variables from 1 to 2147483647.");
    });
    if (!PyLong_Check(max_var.ptr())) return;
    long long v;
    if (!small_int_like(max_var.ptr(), v) || v < 0 || v > kMaxId) {
        PyErr_Clear();
        raise(PyExc_ValueError,
              "max_var " + str(max_var) + " is out of range: the back ends number variables from 1 to 2147483647.");
    }
    if (next_free && v == kMaxId) raise_ids_exhausted();
}

// A top reported by a back end: past the limit its counter wraps below zero.
inline nb::object checked_top(nb::object top) {
    long long v;
    if (PyLong_Check(top.ptr()) && small_int_like(top.ptr(), v) && v < 0) raise_ids_exhausted();
    return top;
}

// ------------------------------------------------------------ loading

using qn::import_relative;

}  // namespace qn::encoders
