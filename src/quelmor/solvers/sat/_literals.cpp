// quelmor.solvers.sat._literals: the literals the back ends hand to
// python-sat.
//
// python-sat's solvers read a literal into a C int and encode it as
// 2 * variable + sign, so a variable from 2**30 on cannot be numbered: such
// literals wrap around or crash inside the solver. The back ends refuse them
// before anything reaches python-sat, which reports every other fault of a
// literal (0, a value that is no int) itself.
//
// What is checked is what is handed over: each clause (and each list of
// assumptions) is copied into a new list of exact ints, which is then
// checked. An int subclass's __eq__ or __hash__, which the back end calls
// afterwards, cannot reach that list, so no literal can join it unchecked.
#include <string>

#include "qn.hpp"

namespace nb = nanobind;
using namespace qn;

namespace {

constexpr long long kMaxVariable = (1LL << 30) - 1;

void check_literal(nb::handle lit) {
    long long c;
    if (compact_int(lit.ptr(), c) && c >= -kMaxVariable && c <= kMaxVariable) return;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(lit.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (!overflow && v >= -kMaxVariable && v <= kMaxVariable) return;
    nb::object text = check(PyNumber_ToBase(lit.ptr(), 10));
    raise(PyExc_ValueError, "Literal " + str(text) + " is out of the range of the solver: variables go from 1 to " +
                                std::to_string(kMaxVariable));
}

// The literal as it is handed over: an exact int, checked; anything else
// as it is, for python-sat to refuse (it takes nothing but ints, without
// running Python code).
nb::object handed(nb::handle lit) {
    if (PyLong_CheckExact(lit.ptr())) {
        check_literal(lit);
        return nb::borrow(lit);
    }
    if (!PyLong_Check(lit.ptr())) return nb::borrow(lit);
    // The value of an int subclass (or a bool) as an exact int: no Python
    // code of the subclass runs.
    nb::object exact = check(PyNumber_Index(lit.ptr()));
    check_literal(exact);
    return exact;
}

// A new list of the literals, each as handed over.
nb::object handed_list(nb::handle literals) {
    PyObject* s = literals.ptr();
    if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
        // The common lists of exact ints: made at their size and filled.
        // Copying an int subclass allocates, which may run a collector
        // callback: that one may change the given list (its size is read
        // again at every item) but never finds the new one, kept out of
        // the collector while it has empty places. A list of ints only
        // stays out of it: it cannot be part of a cycle, and a million
        // tracked copies would make loading a formula mostly collection.
        nb::object out = check(PyList_New(PySequence_Fast_GET_SIZE(s)));
        PyObject_GC_UnTrack(out.ptr());
        bool ints = true;
        Py_ssize_t i = 0;
        for (; i < PySequence_Fast_GET_SIZE(s) && i < PyList_GET_SIZE(out.ptr()); ++i) {
            nb::object lit = handed(nb::borrow(PySequence_Fast_GET_ITEM(s, i)));
            ints = ints && PyLong_CheckExact(lit.ptr());
            PyList_SET_ITEM(out.ptr(), i, lit.release().ptr());
        }
        if (i < PyList_GET_SIZE(out.ptr())) check(PyList_SetSlice(out.ptr(), i, PyList_GET_SIZE(out.ptr()), nullptr));
        if (!ints) PyObject_GC_Track(out.ptr());
        return out;
    }
    nb::object out = check(PyList_New(0));
    for_each(literals, [&](nb::handle lit) { check(PyList_Append(out.ptr(), handed(lit).ptr())); });
    return out;
}

// A new list of new clause lists.
nb::object handed_clauses(nb::handle clauses) {
    nb::object out = check(PyList_New(0));
    for_each(clauses, [&](nb::handle clause) { check(PyList_Append(out.ptr(), handed_list(clause).ptr())); });
    return out;
}

}  // namespace

NB_MODULE(_literals, m) {
    m.doc() = "The literals the SAT solver back ends hand to python-sat, checked to fit its C ints.";
    m.attr("MAX_VARIABLE") = int_(kMaxVariable);
    def_function(m, {"checked_clauses", "clauses",
                     "The clauses as they are handed to the solver: a new list of new lists, each int\n"
                     "literal an exact int in the solver's range (ValueError otherwise)."},
                 handed_clauses);
    def_function(m, {"checked_literals", "literals",
                     "The literals as they are handed to the solver: a new list, each int an exact int\n"
                     "in the solver's range (ValueError otherwise)."},
                 handed_list);
}
