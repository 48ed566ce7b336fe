// quelmor.formulas.qcnf: the quantified CNF formula (a prefix of alternating
// quantifier levels over a CNF matrix) and its QDIMACS writer.
#include <climits>
#include <cmath>

#include "formulas/clauseset_api.hpp"
#include "formulas/id_ranges.hpp"
#include "qn.hpp"

namespace nb = nanobind;
using namespace qn;
using formulas::clauseset_api;

namespace {

// Filled by the module's init and kept for the life of the process. The cs_ entries are the base
// class's own functions, called with self passed explicitly. The add_clause to update_range
// entries are QCNF's own methods, against which resolves_to checks whether a subclass or instance
// has replaced one; if so, the call goes through Python instead of straight to the C++ function.
struct State {
    nb::handle QCNF, QCNFException, CNF, IdSet;
    nb::handle cs_new_var, cs_extend_vars, cs_set_minimum_vars, cs_max_var;
    nb::handle add_clause, set_minimum_vars, extend_vars_impl, update_range;
    nb::handle default_stdout;
} st;

Late deepcopy_fn("copy", "deepcopy");

[[noreturn]] void qcnf_error(std::string_view msg) { raise(st.QCNFException, msg); }

nb::object matrix_of(nb::handle self) { return getattr(self, QN_STR("_matrix")); }
nb::object max_var(nb::handle self) { return call_method(self, QN_STR("max_var")); }

// ------------------------------------------------------------ IdSet
//
// The free variables: a set of ids held as ranges (formulas/id_ranges.hpp)
// in the instance's `_bounds`, so one large id does not make the set hold
// every id below it one by one. It is a collections.abc.MutableSet and
// compares equal to a set of the same ids.
//
// An id that starts a range of its own, or joins two, far below the end of
// the list would move the rest of the list (ids added in descending order
// made adding quadratic). Such ids wait in the set `_pending` of the
// instance's __dict__ and join the ranges in one merge when the whole set
// is next read. `_bounds` is a property that merges first, so whoever reads
// it sees the ranges of every id, and pickles and copies hold no `_pending`;
// `in`, `add`, `discard` and truth look at both parts without merging.

namespace ranges = formulas::ranges;

// Counted in bounds, two to a range, so this covers the last 32 ranges.
constexpr Py_ssize_t kNearEnd = 64;  // bounds an add may move in place

// Reading the dict directly goes round the `_bounds` property, whose getter would merge the
// waiting ids.
nb::object instance_dict(nb::handle s) {
    PyObject* d = PyObject_GenericGetDict(s.ptr(), nullptr);
    if (!d) throw_error();
    return nb::steal(d);
}

// The stored list, unmerged (the property's storage); `d` is the
// instance's __dict__.
nb::object stored_bounds(nb::handle s, nb::handle d) {
    // A borrowed reference, null either for a missing key or for a failed lookup. Just the first
    // case gets the AttributeError that a missing attribute would normally give.
    PyObject* b = PyDict_GetItemWithError(d.ptr(), QN_STR("_bounds"));
    if (!b) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '_bounds'", Py_TYPE(s.ptr())->tp_name);
        throw_error();
    }
    return nb::borrow(b);
}
nb::object stored_bounds(nb::handle s) { return stored_bounds(s, instance_dict(s)); }

// The property's setter stores any object unchecked, so the type is tested here, before the range
// functions work on the value.
nb::object checked_list(nb::object b) {
    if (!PyList_Check(b.ptr()))
        raise(PyExc_TypeError, std::string("IdSet._bounds is a list, not ") + Py_TYPE(b.ptr())->tp_name);
    return b;
}

// The ids waiting to join the ranges; invalid when none wait.
nb::object pending_of(nb::handle d) {
    PyObject* p = PyDict_GetItemWithError(d.ptr(), QN_STR("_pending"));
    if (!p) {
        if (PyErr_Occurred()) throw_error();
        return {};
    }
    if (!PySet_CheckExact(p)) raise(PyExc_TypeError, std::string("IdSet._pending is a set, not ") + Py_TYPE(p)->tp_name);
    return nb::borrow(p);
}

// Having nothing to drop is a normal case, so the KeyError is swallowed; other errors go on.
void drop_pending(nb::handle d) {
    if (PyDict_DelItem(d.ptr(), QN_STR("_pending")) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
        PyErr_Clear();
    }
}

// The stored value, with the waiting ids merged into it first.
nb::object merged_bounds(nb::handle s) {
    // Example: with _bounds [1, 4] and the ids 10 and 20 waiting, the sorted ids become [10, 11,
    // 20, 21] and the union [1, 4, 10, 11, 20, 21]. A range holds its lower bound but not its end,
    // so [1, 4] stands for 1, 2 and 3.
    nb::object d = instance_dict(s);
    nb::object b = stored_bounds(s, d);
    nb::object p = pending_of(d);
    if (!p.is_valid()) return b;
    checked_list(b);
    nb::object ids = check(PySequence_List(p.ptr()));
    // With exact ints alone in the list, the sort below compares plain numbers and runs no
    // comparison defined by a subclass.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ids.ptr()); ++i) {
        PyObject* x = PyList_GET_ITEM(ids.ptr(), i);
        if (!PyLong_CheckExact(x))
            raise(PyExc_TypeError, std::string("IdSet._pending holds ints only, not ") + Py_TYPE(x)->tp_name);
    }
    check(PyList_Sort(ids.ptr()));
    nb::object merged = ranges::union_of(b, ranges::from_sorted(ids));
    // The content is replaced inside the same list object, so whoever holds the list sees the
    // merged ranges. The waiting set is dropped after this step; if the merge fails, its ids are
    // still there for the next attempt.
    check(PyList_SetSlice(b.ptr(), 0, ranges::size(b), merged.ptr()));
    drop_pending(d);
    return b;
}

// Exact type only. A subclass may override methods, so it takes the general paths through
// attributes and method calls.
bool is_id_set(nb::handle s) { return Py_TYPE(s.ptr()) == (PyTypeObject*)st.IdSet.ptr(); }

// Returns the live list, not a copy: a caller that hands it to another set has to slice it first,
// as copy and copy_set do.
nb::object bounds_of(nb::handle s) {
    return checked_list(is_id_set(s) ? merged_bounds(s) : getattr(s, QN_STR("_bounds")));
}

// The id an element stands for (what a set of ints would find it as), or
// nothing: an int, a bool, or a float of integral value.
nb::object as_id(nb::handle x) {
    // So True stands for 1 and 3.0 for 3, while 2.5, a string or None stand for no id, and the
    // callers treat them as not held.
    if (PyLong_CheckExact(x.ptr())) return nb::borrow(x);
    if (PyLong_Check(x.ptr())) return check(PyNumber_Index(x.ptr()));
    if (PyFloat_Check(x.ptr())) {
        double d = PyFloat_AS_DOUBLE(x.ptr());
        // Infinity equals its own floor, so the finite test is needed to keep it from
        // PyLong_FromDouble, which raises on it.
        if (std::isfinite(d) && d == std::floor(d)) return check(PyLong_FromDouble(d));
    }
    return {};
}

// The new set keeps the given list itself and later changes it in place, so `bounds` has to be a
// fresh list that nobody else uses.
nb::object id_set(nb::handle bounds) {
    nb::object s = call(st.IdSet);
    setattr(s, QN_STR("_bounds"), bounds);
    return s;
}

// Stricter than as_id: PyNumber_Index raises TypeError for a float, even an integral one. Repeated
// ids stay in the result.
nb::object sorted_ids(nb::handle iterable) {
    nb::object items = check(PyList_New(0));
    for_each(iterable, [&](nb::handle x) { check(PyList_Append(items.ptr(), check(PyNumber_Index(x.ptr())).ptr())); });
    check(PyList_Sort(items.ptr()));
    return items;
}

// Assigning through the property also drops waiting ids, so a second __init__ call replaces the
// content rather than adding to it.
void id_set_init(nb::handle self, nb::handle iterable) {
    setattr(self, QN_STR("_bounds"), ranges::from_sorted(sorted_ids(iterable)));
}

// Looks in the ranges first and then among the waiting ids. Nothing is merged, so tests mixed in
// between adds do not pay for a merge each time.
bool id_set_contains(nb::handle self, nb::handle x) {
    nb::object id = as_id(x);
    if (!id.is_valid()) return false;
    nb::object d = instance_dict(self);
    if (ranges::contains(checked_list(stored_bounds(self, d)), id.ptr())) return true;
    nb::object p = pending_of(d);
    int in = p.is_valid() ? PySet_Contains(p.ptr(), id.ptr()) : 0;
    if (in < 0) throw_error();
    return in;
}

// Adds the id x (an exact int).
void id_set_add(nb::handle self, nb::handle x) {
    nb::object d = instance_dict(self);
    nb::object b = checked_list(stored_bounds(self, d));
    nb::object p = pending_of(d);
    if (p.is_valid()) {
        int in = PySet_Contains(p.ptr(), x.ptr());
        if (in < 0) throw_error();
        if (in) return;
    }
    Py_ssize_t n = ranges::size(b);
    // The position counts the bounds not above x. In [1, 4, 10, 12], 3 gives 1, which is odd and
    // so inside a range; 5 gives 2, which is even and so in a gap. An id above the last bound
    // skips the search, which makes adding in ascending order cheap.
    Py_ssize_t pos = n == 0 || ranges::cmp(x.ptr(), ranges::at(b, n - 1).ptr()) > 0 ? n : ranges::upper(b, x.ptr());
    if (pos % 2) return;  // held
    if (n - pos <= kNearEnd) {
        ranges::add(b, x);
        return;
    }
    // Far from the end: one bound moves in place, or the id waits.
    nb::object next = ranges::plus(x.ptr(), 1);
    // An id can touch the range before it, the one after it, both or neither. In [1, 4, 10, 12], 4
    // touches the end of the first range and 9 the start of the second. Reading the bound at pos
    // is valid because more than kNearEnd bounds follow it.
    bool after_prev = pos > 0 && ranges::cmp(ranges::at(b, pos - 1).ptr(), x.ptr()) == 0;
    bool before_next = ranges::cmp(ranges::at(b, pos).ptr(), next.ptr()) == 0;
    // Touching exactly one neighbour moves a single bound: 4 turns [1, 4, 10, 12] into [1, 5, 10,
    // 12], and 9 turns it into [1, 4, 9, 12]. Touching both would remove two bounds and touching
    // neither would insert two; either shifts the rest of the list, so those ids wait.
    if (after_prev != before_next) {
        ranges::set(b, after_prev ? pos - 1 : pos, after_prev ? next : nb::object(nb::borrow(x)));
        return;
    }
    if (!p.is_valid()) {
        p = check(PySet_New(nullptr));
        // The dict and `p` refer to the same set, so the id added below is seen by later calls.
        check(PyDict_SetItem(d.ptr(), QN_STR("_pending"), p.ptr()));
    }
    check(PySet_Add(p.ptr(), x.ptr()));
}

// Yields the ids in ascending order without building them all: each pair of bounds becomes a
// Python range, which leaves out its end just as the stored one does. The range objects are made
// up front, so changing the set during the iteration does not affect it.
nb::object id_set_iter(nb::handle self) {
    nb::object b = bounds_of(self);
    nb::object range = import("builtins").attr("range");
    nb::object parts = check(PyList_New(0));
    for (Py_ssize_t i = 0; i + 1 < ranges::size(b); i += 2)
        check(PyList_Append(parts.ptr(), call(range, ranges::at(b, i), ranges::at(b, i + 1)).ptr()));
    return call(import("itertools").attr("chain").attr("from_iterable"), parts);
}

nb::object id_set_len(nb::handle self) {
    nb::object n = ranges::count(bounds_of(self));
    // The count is a Python int and a few ranges can cover more ids than Py_ssize_t can express,
    // in which case this raises OverflowError. A result of -1 alone does not prove an error, hence
    // the second test.
    if (PyNumber_AsSsize_t(n.ptr(), PyExc_OverflowError) == -1 && PyErr_Occurred()) throw_error();
    return n;
}

nb::object id_set_eq(nb::handle self, nb::handle o) {
    // Comparing the lists is enough only while touching ranges are kept joined: [1, 3, 3, 5] and
    // [1, 5] hold the same ids but would compare unequal. Code that writes _bounds has to keep
    // that form.
    if (is_instance(o, st.IdSet)) return check(PyObject_RichCompare(bounds_of(self).ptr(), bounds_of(o).ptr(), Py_EQ));
    // NotImplemented lets Python try the other operand's __eq__ before it falls back to identity.
    if (!PyAnySet_Check(o.ptr()) && !is_instance(o, import("collections.abc").attr("Set")))
        return nb::borrow(Py_NotImplemented);
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw_error();
    // Once the sizes agree, finding each element of the other set here proves equality, so no
    // search the other way is needed.
    if (!compare(ranges::count(bounds_of(self)), int_(n), Py_EQ)) return nb::borrow(Py_False);
    bool all = true;
    for_each(o, [&](nb::handle x) { return all = id_set_contains(self, x); });
    return nb::borrow(all ? Py_True : Py_False);
}

// "{1, 2, 3}" as a set prints, with the ids inside a range of more than
// eight left out: "{1, ..., 10000000}".
nb::object id_set_repr(nb::handle self) {
    nb::object b = bounds_of(self);
    if (ranges::size(b) == 0) return nb::str("set()");
    std::string out = "{";
    auto item = [&](nb::handle x) {
        // A length above 1 means that something follows the opening brace, so a separator is due.
        if (out.size() > 1) out += ", ";
        out += qn::repr(x);
    };
    for (Py_ssize_t i = 0; i + 1 < ranges::size(b); i += 2) {
        nb::object lo = ranges::at(b, i);
        nb::object last = ranges::plus(ranges::at(b, i + 1).ptr(), -1);
        // This is one less than the number of ids: 1 to 8 gives 7 and prints in full, 1 to 9 gives
        // 8 and prints as "1, ..., 9".
        nb::object n = check(PyNumber_Subtract(last.ptr(), lo.ptr()));
        if (compare(n, int_(8), Py_GE)) {
            item(lo);
            out += ", ...";
            item(last);
            continue;
        }
        for (nb::object x = nb::borrow(lo); compare(x, last, Py_LE); x = ranges::plus(x.ptr(), 1)) item(x);
    }
    return nb::str((out + "}").c_str());
}

// MutableSet supplies the remaining set operations, such as remove, pop and the operators, on top
// of the methods defined here.
void def_id_set(nb::handle m) {
    Class c(m, "IdSet", {import("collections.abc").attr("MutableSet")},
            "A set of variable ids held as ranges of consecutive ids.");
    c.def({"__init__", "self, iterable=()"}, id_set_init);
    c.def({"__contains__", "self, x"}, id_set_contains);
    c.def({"__iter__", "self"}, id_set_iter);
    c.def({"__len__", "self"}, id_set_len);
    // Without this, Python would take the truth value from __len__, which merges the waiting ids
    // and can overflow.
    c.def({"__bool__", "self"}, [](nb::handle self) {
        nb::object d = instance_dict(self);
        if (ranges::size(checked_list(stored_bounds(self, d))) > 0) return true;
        nb::object p = pending_of(d);
        return p.is_valid() && PySet_GET_SIZE(p.ptr()) > 0;
    });
    c.def({"__eq__", "self, other"}, id_set_eq);
    c.def({"__repr__", "self"}, id_set_repr);
    // PyNumber_Index turns the argument into the int that id_set_add expects; anything that is not
    // an integer raises TypeError.
    c.def({"add", "self, x", "Adds the id x."},
          [](nb::handle self, nb::handle x) { id_set_add(self, check(PyNumber_Index(x.ptr()))); });
    // Both parts are cleared, because growing the pool with add_range can cover an id that is
    // still waiting. Left in one part, the id would still be found. A value that stands for no id
    // is ignored.
    c.def({"discard", "self, x", "Removes the id x if it is held."}, [](nb::handle self, nb::handle x) {
        nb::object id = as_id(x);
        if (!id.is_valid()) return;
        nb::object d = instance_dict(self);
        nb::object b = checked_list(stored_bounds(self, d));
        nb::object p = pending_of(d);
        if (p.is_valid() && PySet_Discard(p.ptr(), id.ptr()) < 0) throw_error();
        ranges::discard(b, id);
    });
    // The ranges of every id, the waiting ones merged in first.
    nb::object get = c.method({"_bounds", "self"}, [](nb::handle self) {
        return pending_of(instance_dict(self)).is_valid() ? merged_bounds(self) : stored_bounds(self);
    });
    // The new value replaces the whole set, so the waiting ids go as well; otherwise the next
    // merge would bring old ids back.
    nb::object set = c.method({"_bounds", "self, value"}, [](nb::handle self, nb::handle value) {
        nb::object d = instance_dict(self);
        check(PyDict_SetItem(d.ptr(), QN_STR("_bounds"), value.ptr()));
        drop_pending(d);
    });
    nb::object del = c.method({"_bounds", "self"}, [](nb::handle self) {
        nb::object d = instance_dict(self);
        stored_bounds(self, d);  // AttributeError when there is none
        check(PyDict_DelItem(d.ptr(), QN_STR("_bounds")));
        drop_pending(d);
    });
    // A property with a setter takes precedence over the instance's __dict__, which is why the
    // list can be stored there under the same name without hiding the property.
    c.attr("_bounds", call(import("builtins").attr("property"), get, set, del,
                           nb::str("The ranges [lo0, end0, lo1, end1, ...] of the ids held.")));
    // The merge removes `_pending` from the dict before it is returned. The result is the
    // instance's own dict, not a copy.
    c.def({"__getstate__", "self", "The instance's __dict__, with every id in _bounds."}, [](nb::handle self) {
        merged_bounds(self);
        return instance_dict(self);
    });
    c.def({"copy", "self", "A new set of the same ids."}, [](nb::handle self) {
        nb::object b = bounds_of(self);
        return id_set(check(PyList_GetSlice(b.ptr(), 0, ranges::size(b))));
    });
    st.IdSet = c.finish().release();
}

// An exact IdSet takes the native path, a built-in set the C API, and any other object its own
// `add` method.
void set_add(nb::handle set, nb::handle item) {
    if (is_id_set(set)) id_set_add(set, check(PyNumber_Index(item.ptr())));
    else if (PySet_Check(set.ptr())) check(PySet_Add(set.ptr(), item.ptr()));
    else call_method(set, QN_STR("add"), item);
}

// Keeps the matrix's counter at least this formula's own, so that the
// matrix never numbers an expression literal with an id handed out here.
void sync_matrix(nb::handle self) { call_method(matrix_of(self), QN_STR("set_minimum_vars"), max_var(self)); }

// Adds every id from prev + 1 up to max_var() to the free set: one range
// for our own set; one id at a time for any other (a set placed there by
// hand), with Ctrl-C seen along the way.
void update_range_free_vars(nb::handle self, nb::handle prev) {
    nb::object free = getattr(self, QN_STR("free_vars"));
    nb::object top = max_var(self);
    if (is_id_set(free)) {
        // Both ends are one higher than the numbers given because the range leaves out its end:
        // going from 3 to 6 adds [4, 7), that is 4, 5 and 6. When the pool did not grow, the ends
        // are equal and nothing is added.
        nb::object from = check(PyNumber_Index(ranges::plus(prev.ptr(), 1).ptr()));
        nb::object to = check(PyNumber_Index(ranges::plus(top.ptr(), 1).ptr()));
        // Ids waiting in `_pending` may stay there: the ranges stay valid.
        if (compare(from, to, Py_LT)) ranges::add_range(checked_list(stored_bounds(free)), from, to);
        return;
    }
    long long lo, hi;
    if (small_int(prev.ptr(), lo) && small_int(top.ptr(), hi)) {
        for (long long v = lo + 1; v <= hi; ++v) {
            if ((v & 0xffff) == 0 && PyErr_CheckSignals() < 0) throw_error();
            set_add(free, int_(v));
        }
        return;
    }
    // Reached when a bound does not fit a machine integer; the same loop then runs on Python ints,
    // with its own counter for the signal check.
    nb::object v = check(PyNumber_Add(prev.ptr(), int_(1).ptr()));
    for (long long i = 1; compare(v, top, Py_LE); ++i) {
        if ((i & 0xffff) == 0 && PyErr_CheckSignals() < 0) throw_error();
        set_add(free, v);
        v = check(PyNumber_Add(v.ptr(), int_(1).ptr()));
    }
}

void update_range(nb::handle self, nb::handle prev) {
    if (resolves_to(self, QN_STR("_update_range_free_vars"), st.update_range)) update_range_free_vars(self, prev);
    else call_method(self, QN_STR("_update_range_free_vars"), prev);
}

// The pool operations grow the own pool, the free set with it, and keep the
// matrix's counter in step.
nb::object new_var(nb::handle self) {
    // Calls the base class's function directly, as super().new_var() would. The id becomes free
    // first, and then the matrix is told that it is taken.
    nb::object v = call(st.cs_new_var, self);
    set_add(getattr(self, QN_STR("free_vars")), v);
    sync_matrix(self);
    return v;
}

void extend_vars(nb::handle self, nb::handle how_many) {
    // Has to be read before the pool grows, since the ids between this value and the new maximum
    // are the ones that become free.
    nb::object prev = max_var(self);
    call(st.cs_extend_vars, self, how_many);
    update_range(self, prev);
    sync_matrix(self);
}

void set_minimum_vars(nb::handle self, nb::handle minimum) {
    // If the minimum is not above the current maximum, the value read here equals the later one
    // and no id is added to the free set.
    nb::object prev = max_var(self);
    call(st.cs_set_minimum_vars, self, minimum);
    update_range(self, prev);
    sync_matrix(self);
}

// Calls the C++ function directly unless set_minimum_vars has been replaced, in which case the
// replacement runs.
void raise_own_pool(nb::handle self, nb::handle minimum) {
    if (resolves_to(self, QN_STR("set_minimum_vars"), st.set_minimum_vars)) set_minimum_vars(self, minimum);
    else call_method(self, QN_STR("set_minimum_vars"), minimum);
}

// Keeps two counters in step around the insertion. The matrix is first raised to the formula's
// count, then takes the clause, and then the formula follows the matrix. With a count of 5, a
// clause [2, -8] that takes the matrix to 8 makes 6, 7 and 8 free variables here.
void add_clause(nb::handle self, nb::handle clause) {
    nb::object matrix = matrix_of(self);
    nb::object own = max_var(self);
    // The own pool may have grown outside these operations (a shared pool).
    call_method(matrix, QN_STR("set_minimum_vars"), own);
    // A replaced set_minimum_vars may act on every call, so follow() skips the call just for the
    // native one.
    bool plain = resolves_to(self, QN_STR("set_minimum_vars"), st.set_minimum_vars);
    auto follow = [&] {
        nb::object grown = max_var(matrix);
        // The native set_minimum_vars changes nothing for a value not above the own count.
        if (!plain || compare(grown, own, Py_GT)) raise_own_pool(self, grown);
    };
    try {
        call_method(matrix, QN_STR("add_clause"), clause);
    } catch (nb::python_error&) {
        // Ids the matrix reserved before rejecting the clause stay reserved
        // here too; the clause's own error is the one reported.
        try {
            follow();
        } catch (nb::python_error&) {
        }
        // Rethrows the error of add_clause: the inner handler has already ended, so the outer
        // exception is the current one again.
        throw;
    }
    follow();
}

void add_clauses(nb::handle self, nb::handle clauses) {
    // Clause by clause, so the variable count covers every clause held
    // also when a later clause is rejected.
    formulas::add_each(self, clauses, st.add_clause, add_clause);
}

// Raises both counters to the largest absolute value in `values`, so signs do not matter: [3, -7]
// raises them to 7.
void extend_vars_values(nb::handle self, nb::handle values) {
    nb::object top;
    nb::object it = check(PyObject_GetIter(values.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object a = check(PyNumber_Absolute(raw));
        Py_DECREF(raw);
        if (!top.is_valid() || compare(a, top, Py_GT)) top = a;
    }
    if (PyErr_Occurred()) throw_error();
    // This is what stops append_quant_set from storing an empty level when _extend_vars is not
    // replaced: the error comes before anything is appended.
    if (!top.is_valid()) {
        // The interpreter's own error for the maximum of nothing.
        call(import("builtins").attr("max"), nb::tuple());
        // Reached only if the call above returns instead of raising.
        raise(PyExc_ValueError, "max() arg is an empty sequence");
    }
    raise_own_pool(self, top);
    // The native set_minimum_vars has done this already; a replaced one need not have, so the
    // matrix is raised here in any case.
    call_method(matrix_of(self), QN_STR("set_minimum_vars"), top);
}

// ------------------------------------------------------------ levels

void append_quant_set(nb::handle self, nb::handle quantifier, nb::handle variables) {
    // All checks run before the first change, so a refused level leaves the prefix, the free set
    // and the counters as they were. `variables` is walked several times below, so it has to be a
    // list or something else that can be iterated repeatedly.
    int known = PySequence_Contains(getattr(self, QN_STR("QUANTIFIERS")).ptr(), quantifier.ptr());
    if (known < 0) throw_error();
    if (!known) qcnf_error("Unexpected quantifier: " + qn::str(quantifier));
    nb::object quants = getattr(self, QN_STR("quants"));
    Py_ssize_t n_levels = PyObject_Length(quants.ptr());
    if (n_levels < 0) throw_error();
    // With no level yet, the comparison below is against None, so the first level may use either
    // quantifier.
    nb::object last = nb::none();
    if (n_levels) {
        nb::object level = check(PyObject_GetItem(quants.ptr(), int_(n_levels - 1).ptr()));
        last = check(PyObject_GetItem(level.ptr(), int_(0).ptr()));
    }
    if (compare(quantifier, last, Py_EQ))
        qcnf_error("Found two succeeding levels with the same quantifier: " +
                   qn::str(check(PyObject_Format(quantifier.ptr(), nb::str("").ptr()))));

    nb::object free = getattr(self, QN_STR("free_vars"));
    // max_var() is asked for every variable; unless overridden it is a plain
    // read that nothing in this loop changes.
    bool plain_max = resolves_to(self, QN_STR("max_var"), st.cs_max_var);
    // Left invalid when max_var has been replaced. That sends the loop to its slower branch, which
    // asks again for each variable.
    nb::object top = plain_max ? max_var(self) : nb::object();
    nb::object it = check(PyObject_GetIter(variables.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object v = nb::steal(raw);
        long long x, t;
        bool positive, known_id;
        if (small_int(v.ptr(), x) && top.is_valid() && small_int(top.ptr(), t)) {
            positive = x > 0;
            known_id = x <= t;
        } else {
            positive = !compare(v, int_(0), Py_LE);
            known_id = positive && compare(v, plain_max ? top : max_var(self), Py_LE);
        }
        if (!positive) qcnf_error("Expected positive positively quantified variables");
        // An id up to the maximum exists already and has to be free still; a higher one is new and
        // cannot belong to a level. With a maximum of 5 and the free ids 4 and 5, the level [4, 7]
        // passes, while [2] is reported as already quantified.
        if (known_id) {
            int in = is_id_set(free) ? id_set_contains(free, v) : PySequence_Contains(free.ptr(), v.ptr());
            if (in < 0) throw_error();
            if (!in) qcnf_error("Found variable " + qn::str(v) + " already quantified");
        }
    }
    if (PyErr_Occurred()) throw_error();

    // Growing has to come before the removal below, because it puts the new ids into the free set.
    // In the example above it adds 6 and 7; removing 4 and 7 then leaves 5 and 6 free. In the
    // other order 7 would stay free although it is quantified.
    if (resolves_to(self, QN_STR("_extend_vars"), st.extend_vars_impl)) extend_vars_values(self, variables);
    else call_method(self, QN_STR("_extend_vars"), variables);
    // Read again because a replaced _extend_vars may have put another object in its place.
    free = getattr(self, QN_STR("free_vars"));
    // Our own set drops a level of int ids in one pass over its ranges.
    nb::object drop;
    if (is_id_set(free)) {
        drop = check(PyList_New(0));
        bool ints = true;
        for_each(variables, [&](nb::handle v) {
            // One element that is not an exact int gives up the single pass, and the whole level
            // is then discarded one by one below.
            if (!PyLong_CheckExact(v.ptr())) return ints = false;
            check(PyList_Append(drop.ptr(), v.ptr()));
            return true;
        });
        if (!ints) drop = nb::object();
    }
    if (drop.is_valid()) {
        check(PyList_Sort(drop.ptr()));
        // bounds_of merges the waiting ids first, so quantified ids among them are removed too.
        // Assigning through the property then stores the new list.
        setattr(free, QN_STR("_bounds"), ranges::without_sorted(bounds_of(free), drop));
    } else {
        for_each(variables, [&](nb::handle v) {
            if (PySet_Check(free.ptr())) check(PySet_Discard(free.ptr(), v.ptr()));
            else call_method(free, QN_STR("discard"), v);
        });
    }
    // The level keeps the caller's own `variables` object, so later changes to it show up in the
    // prefix. It is appended last, after the steps that can still fail on the variables.
    nb::object pair = nb::make_tuple(quantifier, variables);
    if (PyList_CheckExact(quants.ptr())) check(PyList_Append(quants.ptr(), pair.ptr()));
    else call_method(quants, QN_STR("append"), pair);
}

nb::object filter_quantifier(nb::handle self, nb::handle f_quantifier) {
    nb::list out;
    nb::object it = check(PyObject_GetIter(getattr(self, QN_STR("quants")).ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object level = nb::steal(raw), pair[2];
        unpack(level, 2, pair);
        if (!compare(pair[0], f_quantifier, Py_EQ)) continue;
        // The lists are copied so that changing a result leaves the prefix alone. Variables held
        // in something other than a plain list need a `copy` method.
        out.append(PyList_CheckExact(pair[1].ptr())
                       ? check(PyList_GetSlice(pair[1].ptr(), 0, PyList_GET_SIZE(pair[1].ptr())))
                       : call_method(pair[1], QN_STR("copy")));
    }
    if (PyErr_Occurred()) throw_error();
    return out;
}

// A deep copy of a set of ints (what deepcopy makes of it), else deepcopy.
nb::object copy_set(nb::handle s) {
    if (is_id_set(s)) {
        nb::object b = bounds_of(s);
        return id_set(check(PyList_GetSlice(b.ptr(), 0, ranges::size(b))));
    }
    // Ints are immutable and deepcopy returns them as they are, so a plain copy of the set is
    // already a deep one. A single other element, or a subclass of set, goes to deepcopy.
    if (PySet_CheckExact(s.ptr())) {
        bool ints = true;
        nb::object it = check(PyObject_GetIter(s.ptr()));
        while (PyObject* key = PyIter_Next(it.ptr())) {
            ints = ints && PyLong_CheckExact(key);
            Py_DECREF(key);
        }
        if (PyErr_Occurred()) throw_error();
        if (ints) return check(PySet_New(s.ptr()));
    }
    return call(deepcopy_fn.get(), s);
}

// ------------------------------------------------------------ QDIMACS

void write_dimacs_body(nb::handle self, nb::handle stream) {
    // The output starts with the comment lines, then a line such as "p cnf 8 2", then one line per
    // level such as "e 1 2 0", and then one line per clause such as "1 -2 0".
    nb::object header = getattr(self, QN_STR("_header"));
    write_text(stream, [&](TextOut& out) {
        formulas::Lines lines(out);
        lines.comments(header);
        // The variable count is the formula's own and the clause count the matrix's.
        nb::object mv = max_var(self);
        nb::object nc = call_method(matrix_of(self), QN_STR("num_clauses"));
        TextOut& o = lines.next();
        o.put("p cnf ");
        o.put_d(mv);
        o.put(' ');
        o.put_d(nc);
        // The levels have to precede the clauses: load_qcnf refuses a quantifier line once a
        // clause has been read.
        nb::object it = check(PyObject_GetIter(getattr(self, QN_STR("quants")).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object level = nb::steal(raw), pair[2];
            unpack(level, 2, pair);
            lines.next().put_str(pair[0]);
            out.put(' ');
            formulas::put_literals(out, pair[1]);
            out.put(" 0");
        }
        if (PyErr_Occurred()) throw_error();
        it = check(PyObject_GetIter(getattr(self, QN_STR("clauses")).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object clause = nb::steal(raw);
            formulas::put_literals(lines.next(), clause);
            out.put(" 0");
        }
        if (PyErr_Occurred()) throw_error();
    });
}

}  // namespace

NB_MODULE(qcnf, m) {
    m.doc() = "The quantified CNF formula: a prefix of quantifier levels over a CNF matrix, written as QDIMACS.";
    nb::object typing = import("typing");
    nb::object sys = import("sys");
    nb::object clauseset = import("quelmor.formulas.clauseset");
    nb::object cnf = import("quelmor.formulas.cnf");
    m.attr("List") = typing.attr("List");
    for (const char* n : {"ClauseSet", "NewLineStreamer"}) m.attr(n) = clauseset.attr(n);
    m.attr("CNF") = cnf.attr("CNF");
    m.attr("sys") = sys;
    st.CNF = nb::object(cnf.attr("CNF")).release();
    // Taken when the module is imported and used as the default of _write_dimacs, so a later
    // assignment to sys.stdout does not change that default.
    st.default_stdout = nb::object(sys.attr("stdout")).release();
    const auto& capi = clauseset_api();
    nb::object ClauseSet = nb::borrow(capi.ClauseSet);
    // Looking the functions up in the class's __dict__ gives them unbound, and calling them
    // reaches the base behaviour even though QCNF defines methods of the same names.
    nb::object base = getattr(ClauseSet, QN_STR("__dict__"));
    st.cs_new_var = nb::object(base["new_var"]).release();
    st.cs_extend_vars = nb::object(base["extend_vars"]).release();
    st.cs_set_minimum_vars = nb::object(base["set_minimum_vars"]).release();
    st.cs_max_var = nb::object(base["max_var"]).release();

    st.QCNFException = exception(m, "QCNFException", PyExc_Exception, "Invalid QCNF operation.").release();
    def_id_set(m);

    Class c(m, "QCNF", {ClauseSet});
    c.attr("E", nb::str("e"));
    c.attr("A", nb::str("a"));
    c.attr("QUANTIFIERS", nb::make_tuple(nb::str("e"), nb::str("a")));
    c.def({"__init__", "self, *args, **kwargs"}, [](nb::handle self, nb::tuple args, nb::dict kwargs) {
        // Naming the class explicitly makes this work for subclasses too, as super(QCNF, self)
        // does in Python. st.QCNF is set at the end of the module's init, before an instance can
        // be made.
        nb::object sup = call(import("builtins").attr("super"), st.QCNF, self);
        check(PyObject_Call(getattr(sup, QN_STR("__init__")).ptr(), args.ptr(), kwargs.ptr()));
        setattr(self, QN_STR("_matrix"), call(st.CNF));
        // Ids a given pool holds already belong to no level yet: they are free.
        setattr(self, QN_STR("free_vars"), call(st.IdSet));
        // The start is 0 because ids begin at 1: a pool that already counts to 3 makes 1, 2 and 3
        // free, and an empty one adds nothing. The matrix and the free set have to exist before
        // this and the final sync_matrix.
        update_range_free_vars(self, int_(0));
        setattr(self, QN_STR("quants"), nb::list());
        sync_matrix(self);
    });
    c.def({"num_clauses", "self -> int", "The number of clauses of the matrix."},
          [](nb::handle self) { return call_method(matrix_of(self), QN_STR("num_clauses")); });
    c.def({"num_quant_levels", "self -> int", "The number of quantifier levels."}, [](nb::handle self) {
        Py_ssize_t n = PyObject_Length(getattr(self, QN_STR("quants")).ptr());
        if (n < 0) throw_error();
        return int_(n);
    });
    // Not a copy: changing the list changes the matrix without passing through add_clause, so the
    // counters do not follow.
    c.def_property({"clauses", "self -> List[List[int]]", "The matrix's clause list itself."},
                   [](nb::handle self) { return getattr(matrix_of(self), QN_STR("clauses")); });
    // This is also true for a formula without variables, since it looks only for an empty free
    // set.
    c.def({"is_fully_quantified", "self", "True when every variable belongs to a quantifier level."},
          [](nb::handle self) { return !truthy(getattr(self, QN_STR("free_vars"))); });
    c.def({"quant_level", "self, index", "The level (quantifier, variables) at position index."},
          [](nb::handle self, nb::handle index) {
              call_method(self, QN_STR("_check_quant_index"), index);
              return check(PyObject_GetItem(getattr(self, QN_STR("quants")).ptr(), index.ptr()));
          });
    c.def({"_check_quant_index", "self, index"}, [](nb::handle self, nb::handle index) {
        Py_ssize_t n = PyObject_Length(getattr(self, QN_STR("quants")).ptr());
        if (n < 0) throw_error();
        // Negative indexes are refused, though Python lists would count them from the end. With
        // three levels, 0 to 2 are valid.
        if (compare(index, int_(0), Py_LT) || !compare(index, int_(n), Py_LT))
            qcnf_error("Index " + qn::str(check(PyObject_Format(index.ptr(), nb::str("").ptr()))) +
                       " out of quant levels range [0-" + std::to_string(n - 1) + "].");
    });
    c.def({"new_var", "self -> int", "Takes a new free variable."}, new_var);
    c.def({"_update_range_free_vars", "self, prev"}, update_range_free_vars);
    c.def({"extend_vars", "self, how_many: int -> None", "Takes how_many new free variables."}, extend_vars);
    c.def({"set_minimum_vars", "self, minimum: int -> None",
           "Raises the highest id to at least minimum; the new ids are free."},
          set_minimum_vars);
    c.def({"add_clause", "self, clause: List[int] -> None", "Adds a clause to the matrix."}, add_clause);
    c.def({"add_clauses", "self, clauses: List[List[int]] -> None", "Adds each clause to the matrix in order."},
          add_clauses);
    c.def({"_extend_vars", "self, values"}, extend_vars_values);
    c.def({"get_quant_levels", "self", "A copy of the levels, sharing nothing with the formula."},
          [](nb::handle self) {
              return formulas::copy_clauses(getattr(self, QN_STR("quants")), deepcopy_fn.get(), true);
          });
    // For the levels e [1], a [2, 3], e [4] the result is ([[1], [4]], [[2, 3]]).
    c.def({"split_quant", "self", "The variable lists of the existential levels and of the universal levels."},
          [](nb::handle self) {
              nb::object e = call_method(self, QN_STR("filter_quantifier"), getattr(self, QN_STR("E")));
              nb::object a = call_method(self, QN_STR("filter_quantifier"), getattr(self, QN_STR("A")));
              return nb::make_tuple(e, a);
          });
    c.def({"append_quant_set", "self, quantifier: str, variables: List[int] -> None",
           "Appends an innermost level of the quantifier 'e' or 'a' over variables."},
          append_quant_set);
    c.def({"append_quant_sets", "self, sets", "Appends each (quantifier, variables) level in order."},
          [](nb::handle self, nb::handle sets) {
              nb::object it = check(PyObject_GetIter(sets.ptr()));
              while (PyObject* raw = PyIter_Next(it.ptr())) {
                  nb::object level = nb::steal(raw), pair[2];
                  unpack(level, 2, pair);
                  // Goes through the method, so a replaced append_quant_set is used. If one level
                  // is refused, those before it stay appended.
                  call_method(self, QN_STR("append_quant_set"), pair[0], pair[1]);
              }
              if (PyErr_Occurred()) throw_error();
          });
    c.def({"copy", "self -> 'QCNF'", "A QCNF sharing nothing with this one."}, [](nb::handle self) {
        nb::handle deepcopy = deepcopy_fn.get();
        // Makes a plain QCNF even when called on a subclass. The fields set by its __init__ are
        // then replaced by copies, assigned directly so that no level or clause is checked again.
        nb::object out = call(st.QCNF);
        setattr(out, QN_STR("_matrix"), call_method(matrix_of(self), QN_STR("copy")));
        setattr(out, QN_STR("_header"), call(deepcopy, getattr(self, QN_STR("_header"))));
        // Copied as well, so that ids taken later in one formula do not move the counter of the
        // other.
        setattr(out, QN_STR("var_manager"), call(deepcopy, getattr(self, QN_STR("var_manager"))));
        setattr(out, QN_STR("quants"), formulas::copy_clauses(getattr(self, QN_STR("quants")), deepcopy, true));
        setattr(out, QN_STR("free_vars"), copy_set(getattr(self, QN_STR("free_vars"))));
        return out;
    });
    c.def({"_write_dimacs", "self, stream=$", nullptr, {nb::borrow(st.default_stdout)}}, write_dimacs_body);
    c.def({"filter_quantifier", "self, f_quantifier",
           "Copies of the variable lists of the levels of quantifier f_quantifier, in prefix order."},
          filter_quantifier);
    st.QCNF = c.finish().release();
    // Taken after finish(), when the class exists, for the checks that decide between a direct C++
    // call and a call through Python.
    st.add_clause = c.member("add_clause").release();
    st.set_minimum_vars = c.member("set_minimum_vars").release();
    st.extend_vars_impl = c.member("_extend_vars").release();
    st.update_range = c.member("_update_range_free_vars").release();
}
