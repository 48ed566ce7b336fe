// quelmor.solvers.sat._literals: the literal check of the back ends.
//
// python-sat's solvers read a literal into a C int and encode it as
// 2 * variable + sign, so a variable from 2**30 on cannot be numbered: such
// literals wrap around or crash inside the solver. The back ends refuse them
// before anything reaches python-sat, which reports every other fault of a
// literal (0, a value that is no int) itself.
#include <string>

#include "qn.hpp"

namespace nb = nanobind;
using namespace qn;

namespace {

constexpr long long kMaxVariable = (1LL << 30) - 1;

void check_literal(nb::handle lit) {
    long long c;
    if (PyLong_CheckExact(lit.ptr()) && compact_int(lit.ptr(), c) && c >= -kMaxVariable && c <= kMaxVariable) return;
    if (!PyLong_Check(lit.ptr())) return;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(lit.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error();
    if (!overflow && v >= -kMaxVariable && v <= kMaxVariable) return;
    nb::object text = check(PyNumber_ToBase(lit.ptr(), 10));
    raise(PyExc_ValueError, "Literal " + str(text) + " is out of the range of the solver: variables go from 1 to " +
                                std::to_string(kMaxVariable));
}

// The clauses, each a list or tuple, with every int literal in range; a
// clause of any other iterable is read into a list (a new list of clauses
// is returned then, else the given one).
nb::object checked_clauses(nb::handle clauses) {
    // Checking runs no Python code, so the common lists of lists are read in place.
    PyObject* cs = clauses.ptr();
    if (PyList_CheckExact(cs) || PyTuple_CheckExact(cs)) {
        bool plain = true;
        for (Py_ssize_t i = 0; plain && i < PySequence_Fast_GET_SIZE(cs); ++i) {
            PyObject* c = PySequence_Fast_GET_ITEM(cs, i);
            if (!PyList_CheckExact(c) && !PyTuple_CheckExact(c)) {
                plain = false;
                break;
            }
            PyObject** items = PySequence_Fast_ITEMS(c);
            for (Py_ssize_t j = 0, n = PySequence_Fast_GET_SIZE(c); j < n; ++j) check_literal(items[j]);
        }
        if (plain) return nb::borrow(clauses);
    }
    nb::object out = nb::borrow(clauses);
    nb::object copied;  // set once a clause had to be read into a list
    Py_ssize_t i = 0;
    for_each(clauses, [&](nb::handle clause) {
        nb::object c = nb::borrow(clause);
        if (!PyList_Check(c.ptr()) && !PyTuple_Check(c.ptr())) {
            c = check(PySequence_List(c.ptr()));
            if (!copied.is_valid()) copied = check(PySequence_List(clauses.ptr()));
        }
        for_each(c, check_literal);
        if (copied.is_valid()) check(PyList_SetItem(copied.ptr(), i, c.release().ptr()));
        ++i;
    });
    return copied.is_valid() ? copied : out;
}

}  // namespace

NB_MODULE(_literals, m) {
    m.attr("MAX_VARIABLE") = int_(kMaxVariable);
    def_function(m, {"checked_clauses", "clauses",
                     "The clauses with every int literal in the solver's range (ValueError otherwise); "
                     "clauses that are neither lists nor tuples are read into lists."},
                 checked_clauses);
    def_function(m, {"check_literals", "literals", "Raises ValueError for an int literal out of the solver's range."},
                 [](nb::handle literals) { for_each(literals, check_literal); });
}
