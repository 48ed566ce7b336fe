// A set of ints held as sorted ranges: the flat Python list
// [lo0, end0, lo1, end1, ...] of half-open ranges lo <= x < end, each end
// below the next range's start (touching ranges are merged). A set of n
// consecutive ids then costs two ints, whatever n is. The ints may be of
// any size; small ones are compared natively.
#pragma once

#include <vector>

#include "qn.hpp"

namespace formulas::ranges {

using namespace qn;

inline int cmp(PyObject* a, PyObject* b) {
    long long x, y;
    if (small_int(a, x) && small_int(b, y)) return x < y ? -1 : x > y;
    if (qn::compare(a, b, Py_LT)) return -1;
    return qn::compare(a, b, Py_GT) ? 1 : 0;
}

inline nb::object plus(PyObject* a, long long d) {
    long long x, r;
    if (small_int(a, x) && !__builtin_add_overflow(x, d, &r)) return int_(r);
    return check(PyNumber_Add(a, int_(d).ptr()));
}

// The list is the public `_bounds` of the set, which user code may replace
// or fill with anything: every bound read is checked to be an exact int (so
// comparing and adding bounds runs no Python code) and held.
inline Py_ssize_t size(nb::handle b) { return PyList_GET_SIZE(b.ptr()); }
inline nb::object at(nb::handle b, Py_ssize_t i) {
    if (i < 0 || i >= size(b)) raise(PyExc_ValueError, "IdSet._bounds holds an odd number of bounds");
    PyObject* x = PyList_GET_ITEM(b.ptr(), i);
    if (!PyLong_CheckExact(x))
        raise(PyExc_TypeError, std::string("IdSet._bounds holds ints only, not ") + Py_TYPE(x)->tp_name);
    return nb::borrow(x);
}

// The number of bounds <= x (an exact int).
inline Py_ssize_t upper(nb::handle b, PyObject* x) {
    Py_ssize_t lo = 0, hi = size(b);
    while (lo < hi) {
        Py_ssize_t mid = (lo + hi) / 2;
        if (cmp(x, at(b, mid).ptr()) < 0) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

inline bool contains(nb::handle b, PyObject* x) { return upper(b, x) % 2 == 1; }

inline void set(nb::handle b, Py_ssize_t i, nb::handle v) { check(PyList_SetItem(b.ptr(), i, v.inc_ref().ptr())); }
inline void insert2(nb::handle b, Py_ssize_t i, nb::handle lo, nb::handle end) {
    nb::object pair = check(PyList_New(2));
    PyList_SET_ITEM(pair.ptr(), 0, lo.inc_ref().ptr());
    PyList_SET_ITEM(pair.ptr(), 1, end.inc_ref().ptr());
    check(PyList_SetSlice(b.ptr(), i, i, pair.ptr()));
}
inline void erase(nb::handle b, Py_ssize_t i, Py_ssize_t n) { check(PyList_SetSlice(b.ptr(), i, i + n, nullptr)); }

// Adds the ints lo <= x < end (lo < end).
inline void add_range(nb::handle b, nb::handle lo, nb::handle end) {
    Py_ssize_t n = size(b);
    // The common case: ids above every range held.
    if (n == 0 || cmp(lo.ptr(), at(b, n - 1).ptr()) > 0) {
        insert2(b, n, lo, end);
        return;
    }
    // Every range touching [lo, end) joins it.
    Py_ssize_t first = upper(b, lo.ptr());  // an odd position: lo falls in a range
    if (first % 2 == 0 && first > 0 && cmp(at(b, first - 1).ptr(), lo.ptr()) == 0) --first;  // ends where lo starts
    Py_ssize_t last = upper(b, end.ptr());
    nb::object new_lo = first % 2 ? at(b, first - 1) : nb::borrow(lo);
    nb::object new_end = last % 2 ? at(b, last) : nb::borrow(end);
    Py_ssize_t from = first % 2 ? first - 1 : first, to = last % 2 ? last + 1 : last;
    erase(b, from, to - from);
    insert2(b, from, new_lo, new_end);
}

inline void add(nb::handle b, nb::handle x) { add_range(b, x, plus(x.ptr(), 1)); }

inline void discard(nb::handle b, nb::handle x) {
    Py_ssize_t p = upper(b, x.ptr());
    if (p % 2 == 0) return;
    nb::object lo = at(b, p - 1), end = at(b, p);
    nb::object next = plus(x.ptr(), 1);
    bool at_lo = cmp(lo.ptr(), x.ptr()) == 0, at_end = cmp(end.ptr(), next.ptr()) == 0;
    if (at_lo && at_end) erase(b, p - 1, 2);
    else if (at_lo) set(b, p - 1, next);
    else if (at_end) set(b, p, x);
    else insert2(b, p, x, next);
}

// The bounds of a sorted list of ints (repetitions allowed).
inline nb::object from_sorted(nb::handle sorted) {
    nb::object b = check(PyList_New(0));
    nb::object lo, end;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.ptr()); ++i) {
        nb::handle x(PyList_GET_ITEM(sorted.ptr(), i));
        if (end.is_valid() && cmp(x.ptr(), end.ptr()) <= 0) {
            if (cmp(x.ptr(), end.ptr()) == 0) end = plus(x.ptr(), 1);
            continue;
        }
        if (lo.is_valid()) insert2(b, size(b), lo, end);
        lo = nb::borrow(x);
        end = plus(x.ptr(), 1);
    }
    if (lo.is_valid()) insert2(b, size(b), lo, end);
    return b;
}

// The bounds of the ints of both b and c.
inline nb::object union_of(nb::handle b, nb::handle c) {
    nb::object out = check(PyList_New(0));
    nb::object lo, end;  // the range being built
    auto take = [&](nb::object l, nb::object e) {
        if (lo.is_valid() && cmp(l.ptr(), end.ptr()) <= 0) {  // overlapping or touching
            if (cmp(e.ptr(), end.ptr()) > 0) end = e;
            return;
        }
        if (lo.is_valid()) insert2(out, size(out), lo, end);
        lo = std::move(l);
        end = std::move(e);
    };
    Py_ssize_t i = 0, j = 0;
    while (i < size(b) || j < size(c)) {
        if (j >= size(c) || (i < size(b) && cmp(at(b, i).ptr(), at(c, j).ptr()) <= 0)) {
            take(at(b, i), at(b, i + 1));
            i += 2;
        } else {
            take(at(c, j), at(c, j + 1));
            j += 2;
        }
    }
    if (lo.is_valid()) insert2(out, size(out), lo, end);
    return out;
}

// The bounds of b without the ints of the sorted list `drop`.
inline nb::object without_sorted(nb::handle b, nb::handle drop) {
    nb::object out = check(PyList_New(0));
    Py_ssize_t j = 0, nd = PyList_GET_SIZE(drop.ptr());
    for (Py_ssize_t i = 0; i < size(b); i += 2) {
        nb::object lo = at(b, i), end = at(b, i + 1);
        while (j < nd && cmp(PyList_GET_ITEM(drop.ptr(), j), lo.ptr()) < 0) ++j;
        while (j < nd && cmp(PyList_GET_ITEM(drop.ptr(), j), end.ptr()) < 0) {
            nb::handle x(PyList_GET_ITEM(drop.ptr(), j++));
            if (cmp(lo.ptr(), x.ptr()) < 0) insert2(out, size(out), lo, x);
            if (cmp(lo.ptr(), x.ptr()) <= 0) lo = plus(x.ptr(), 1);
        }
        if (cmp(lo.ptr(), end.ptr()) < 0) insert2(out, size(out), lo, end);
    }
    return out;
}

// The number of ints held, as a Python int.
inline nb::object count(nb::handle b) {
    long long total = 0;
    nb::object big;
    for (Py_ssize_t i = 0; i < size(b); i += 2) {
        nb::object lo_obj = at(b, i), end_obj = at(b, i + 1);
        long long lo, end, r, t;
        if (!big.is_valid() && small_int(lo_obj.ptr(), lo) && small_int(end_obj.ptr(), end) &&
            !__builtin_sub_overflow(end, lo, &r) && !__builtin_add_overflow(total, r, &t)) {
            total = t;
            continue;
        }
        if (!big.is_valid()) big = int_(total);
        nb::object part = check(PyNumber_Subtract(end_obj.ptr(), lo_obj.ptr()));
        big = check(PyNumber_Add(big.ptr(), part.ptr()));
    }
    return big.is_valid() ? big : int_(total);
}

}  // namespace formulas::ranges
