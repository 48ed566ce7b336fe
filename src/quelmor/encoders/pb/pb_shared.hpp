// What the encoder modules of quelmor.encoders.pb share: walks over the
// caller's literal and weight lists, the highest variable of the literals,
// the weighted literals PBLib takes, and the limits of the back ends' ids.
//
// Walks (qn::for_each) hold a strong reference to every item they pass to
// code that may run Python, and read a list's size again at every step, so
// a callback that shrinks the list ends the walk instead of reading freed
// memory.
#pragma once

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace encoders {

using namespace qn;

namespace nb = nanobind;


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

// Every literal is a non-zero exact int: 0 is no DIMACS literal and the
// back ends would put it into clauses. Walks `literals` as given.
inline void check_literal_items(nb::handle literals) {
    auto bad = [](PyObject* x) {
        long long v;
        return !PyLong_CheckExact(x) || (small_int(x, v) && v == 0);
    };
    if (PyList_CheckExact(literals.ptr())) {
        // No Python code runs in the test, so the items can stay borrowed.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(literals.ptr()); ++i)
            if (bad(PyList_GET_ITEM(literals.ptr(), i))) raise(PyExc_ValueError, "Literals must be an integers list.");
        return;
    }
    for_each(literals, [&](nb::handle x) {
        if (bad(x.ptr())) raise(PyExc_ValueError, "Literals must be an integers list.");
    });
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

// ------------------------------------------------------------ weight range

// PBLib keeps weights, bounds and their sums in int64_t and wraps silently
// past 2^63 - 1: its normalisation shifts a bound by the negative weights
// (and an at-least bound by all of them) and adds the weights up, so a
// constraint whose sums leave 64 bits comes out as some other constraint.
// While the absolute weights plus the absolute bound stay within 2^63 - 1
// nothing it computes can leave that range, and the constraint goes to it as
// given. Otherwise the constraint is first put into the same constraint with
// smaller numbers:
// - a bound beyond every sum the literals can reach (from -N, the negative
//   weights, to P, the positive ones) is moved to -N - 1 or P + 1, where it
//   holds or fails for every assignment as before;
// - with no negative weight, a weight above the upper bound k becomes k + 1
//   (a literal that alone exceeds k must stay false either way), and for an
//   at-least bound k >= 0 a weight above k becomes k (the literal alone
//   meets it either way).
// Then the bounds lie within -N - 1 and P + 1, and whatever PBLib computes
// within minus and plus the absolute weights' sum S plus one: the constraint
// is refused unless S < 2^63 - 1.
// Weights and bounds that are no ints within 64 bits are left to the back
// end's own TypeError.
//
// PBLib's binary merge hands its counts (up to the bound plus the largest
// weight) to sorting networks that take 32-bit ints, and crashes past them:
// for it the same holds with 2^30 - 1 in place of 2^63 - 1.
enum class PbSide { leq, geq, both };

// A limit on the absolute weights' sum, and what the refusal says of it.
struct PbLimit {
    long long sum;
    const char* why;
};
constexpr PbLimit kPbSum{LLONG_MAX,
                         "the pseudo-Boolean back end adds the weights in 64 bits, so their absolute values must add "
                         "up to less than 9223372036854775807 (2^63 - 1)"};
constexpr PbLimit kBinaryMergeSum{(1LL << 30) - 1,
                                  "the binarymerge encoding counts in 32 bits, so the absolute weights must add up "
                                  "to less than 1073741823 (2^30 - 1)"};

// What to hand PBLib: the given objects when nothing needed changing.
struct PbFit {
    nb::object weights, leq, geq;
};

inline PbFit fit_pb_range(nb::handle weights, PbSide side, nb::handle leq, nb::handle geq,
                          const PbLimit& limit = kPbSum) {
    using wide = __int128;
    const long long kLimit = limit.sum;
    PbFit out{nb::borrow(weights), nb::borrow(leq), nb::borrow(geq)};
    bool upper = side != PbSide::geq, lower = side != PbSide::leq;
    long long hi = 0, lo = 0;
    auto int64 = [](nb::handle x, long long& v) {
        if (small_int_like(x.ptr(), v)) return true;
        PyErr_Clear();
        return false;
    };
    if ((upper && !int64(leq, hi)) || (lower && !int64(geq, lo))) return out;
    // The sums of the positive weights and of the negative ones' magnitudes;
    // `w` collects the weights when asked (only a constraint that needs
    // reducing is walked twice).
    wide pos = 0, neg = 0;
    std::vector<long long> w;
    auto sums = [&](bool collect) {
        pos = neg = 0;
        bool ints = true;
        for_each(weights, [&](nb::handle x) {
            long long v;
            ints = int64(x, v);
            if (!ints) return false;
            if (v > 0) pos += v;
            else neg -= (wide)v;
            if (collect) w.push_back(v);
            return true;
        });
        return ints;
    };
    if (!sums(false)) return out;
    auto magnitude = [](wide b) { return b < 0 ? -b : b; };
    wide bound = std::max(upper ? magnitude(hi) : 0, lower ? magnitude(lo) : 0);
    if (pos + neg + bound <= kLimit || !sums(true)) return out;
    wide k_hi = hi, k_lo = lo;
    auto clamp = [&] {
        auto into = [&](wide b) { return std::min(std::max(b, -neg - 1), pos + 1); };
        k_hi = into(k_hi);
        k_lo = into(k_lo);
    };
    clamp();
    bool capped = false;
    if (neg == 0) {
        // cap: the value a weight above `over` counts as.
        wide over = upper ? k_hi : std::max(k_lo, (wide)0), cap = upper ? k_hi + 1 : over;
        if (upper && k_hi < 0) over = -1, cap = 0;
        pos = 0;
        for (long long& v : w) {
            if (v > over) v = (long long)cap, capped = true;
            pos += v;
        }
        clamp();
    }
    wide sum = pos + neg;
    if (sum >= kLimit) {
        std::string digits;
        for (wide r = sum; r > 0; r /= 10) digits.insert(digits.begin(), char('0' + (int)(r % 10)));
        raise(PyExc_ValueError,
              std::string("The weighted sum is out of range: ") + limit.why + "; these add up to " + digits + ".");
    }
    if (capped) {
        out.weights = check(PyList_New((Py_ssize_t)w.size()));
        for (size_t i = 0; i < w.size(); ++i) PyList_SET_ITEM(out.weights.ptr(), (Py_ssize_t)i, int_(w[i]).release().ptr());
    }
    if (upper && k_hi != hi) out.leq = int_((long long)k_hi);
    if (lower && k_lo != lo) out.geq = int_((long long)k_lo);
    return out;
}

}  // namespace encoders
