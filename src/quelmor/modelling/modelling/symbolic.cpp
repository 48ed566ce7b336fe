// SymbolicCNF, clauses of expression literals, and the resolution of two such
// clauses with its helpers (_find_negation, _is_tautology, _has_equals,
// _check_tautology, resolve). Literals are compared structurally
// (exactly_equals), never by identity.
#include "qn_doc.hpp"
#include "qn_pyobj.hpp"
#include "tseitin.hpp"

namespace modelling {

using namespace qn;

namespace {

// Null until def_symbolic_cnf fills them in from the finished class. A lookup that yields the same
// pointer means the method has not been replaced, so the C++ function can run directly; otherwise
// the Python method is called.
PyObject* check_clause_fn = nullptr;    // SymbolicCNF.check_clause as stored (the staticmethod)
PyObject* evaluate_clause_fn = nullptr;  // SymbolicCNF._evaluate_clause as stored

// The items of a sequence, held (a snapshot: user code may change it).
std::vector<nb::object> items_of(PyObject* seq) {
    // PySequence_List builds a new list from any iterable, and each item is then held by its own
    // reference, so the vector stays valid after that list is gone.
    nb::object list = check(PySequence_List(seq));
    std::vector<nb::object> v;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) v.push_back(nb::borrow(PyList_GET_ITEM(list.ptr(), i)));
    return v;
}

// Not(l1).exactly_equals(l2) or Not(l2).exactly_equals(l1).
bool complementary(PyObject* l1, PyObject* l2) {
    // Both directions are tried because either literal may be the negated one. With l1 = x and l2
    // = Not(x) the first test matches; with l1 = Not(x) and l2 = x it is the second, Not(x)
    // against Not(x).
    nb::object n1 = make_unary(S.cls[K_Not], l1);
    if (exactly_equals(n1.ptr(), l2)) return true;
    nb::object n2 = make_unary(S.cls[K_Not], l2);
    return exactly_equals(n2.ptr(), l1);
}

// The position of the first literal of `c` (from `from` on) complementary to l1.
Py_ssize_t find_negation(PyObject* l1, const std::vector<nb::object>& c, size_t from = 0) {
    for (size_t i = from; i < c.size(); ++i)
        if (complementary(l1, c[i].ptr())) return (Py_ssize_t)(i - from);
    // The position counts from `from`, not from the start of `c`: with from = 2 and a match at
    // index 3, the result is 1.
    return -1;
}

// Since complementary is symmetric, looking only at later literals still covers each pair. In [x,
// y, Not(x)] the pass for x finds its negation; a clause of zero or one literal is no tautology.
bool is_tautology(const std::vector<nb::object>& c) {
    for (size_t i = 0; i < c.size(); ++i)
        if (find_negation(c[i].ptr(), c, i + 1) >= 0) return true;
    return false;
}

bool has_equals(PyObject* l1, const std::vector<nb::object>& c) {
    for (auto& l2 : c)
        if (exactly_equals(l1, l2.ptr())) return true;
    return false;
}

void check_tautology(const std::vector<nb::object>& c) {
    if (is_tautology(c)) raise(PyExc_ValueError, "Tautologies are not allowed as clauses");
}

// List subclasses pass, while a tuple raises ValueError. The empty list has no literal to reject
// and so is accepted.
void check_clause(PyObject* clause) {
    if (!PyList_Check(clause)) raise(PyExc_ValueError, "Not a clause (not a list)");
    for (auto& lit : items_of(clause))
        if (!literal(lit.ptr())) raise(PyExc_ValueError, "Not in clausal form");
}

// SymbolicCNF.check_clause(clause), through the class as found.
void class_check_clause(PyObject* clause) {
    // The class is looked up in the module on each call, so rebinding SymbolicCNF or replacing its
    // check_clause takes effect here.
    nb::object cls = qn::global(S.module, QN_STR("SymbolicCNF"));
    if (PyType_Check(cls.ptr()) &&
        qn::mro_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), QN_STR("check_clause")) == check_clause_fn)
        return check_clause(clause);
    call(getattr(cls, QN_STR("check_clause")), nb::handle(clause));
}

// A clause is a disjunction: the first true literal ends the walk, and an empty clause is false.
bool evaluate_clause(PyObject* clause, PyObject* interpretation) {
    nb::object it = check(PyObject_GetIter(clause));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object lit = nb::steal(raw);
        if (truthy(call_method(lit, QN_STR("evaluate"), nb::handle(interpretation)))) return true;
    }
    // PyIter_Next returns null both at the end and on an error, so the error state must be checked
    // before answering false.
    if (PyErr_Occurred()) throw_error();
    return false;
}

nb::object resolve(PyObject* c1, PyObject* c2) {
    // c1 is checked in full before c2, so when both are bad the error raised is the one for c1.
    class_check_clause(c1);
    std::vector<nb::object> a = items_of(c1);
    check_tautology(a);
    class_check_clause(c2);
    std::vector<nb::object> b = items_of(c2);
    check_tautology(b);

    // The clash is on one variable: the first literal of c1 that some
    // literal of c2 negates. Its repeats in c1 are the same clash, and every
    // copy of its negation in c2 goes; a clash on a second variable leaves
    // no resolvent.
    std::vector<nb::object> resolved;
    nb::object clash;
    // For c1 = [x, y] and c2 = [Not(x), z], x becomes the clash and y is kept, giving [y, z]. For
    // c2 = [Not(x), Not(y)], y is a second clash and the result is None.
    for (auto& l : a) {
        if (find_negation(l.ptr(), b) < 0) {
            resolved.push_back(l);
        } else if (!clash.is_valid()) {
            clash = l;
        } else if (!exactly_equals(l.ptr(), clash.ptr())) {
            return nb::none();
        }
    }
    for (auto& l : b) {
        // Without a clash nothing is dropped here, and the result is the literals of both clauses
        // rather than None.
        if (clash.is_valid() && complementary(clash.ptr(), l.ptr())) continue;
        // Only literals from c2 are tested for duplicates, against those kept from c1 and those
        // already added; repeats within c1 stay. [x, y, y] with [Not(x), y, z, z] gives [y, y, z].
        if (!has_equals(l.ptr(), resolved)) resolved.push_back(l);
    }
    nb::object out = check(PyList_New((Py_ssize_t)resolved.size()));
    // PyList_SET_ITEM takes over the reference, hence the release. [x] with [Not(x)] leaves an
    // empty list, which is distinct from None.
    for (size_t i = 0; i < resolved.size(); ++i) PyList_SET_ITEM(out.ptr(), (Py_ssize_t)i, resolved[i].release().ptr());
    return out;
}

}  // namespace

void def_symbolic_cnf(nb::handle m) {
    Class c(m, "SymbolicCNF", {},
            docstring({"A class for symbolic CNF representation. Used for the \xe2\x80\x9cresolve\xe2\x80\x9d method.",
                       "This class is an auxiliary way to reduce boilerplate."})
                .c_str());
    c.def({"__init__", "self"}, [](nb::handle self) { setattr(self, QN_STR("clauses"), nb::list()); });
    c.def({"add_clause", "self, clause"}, [](nb::handle self, nb::handle clause) {
        // The check comes before the append, so a rejected clause leaves `clauses` unchanged.
        if (resolves(self.ptr(), QN_STR("check_clause"), check_clause_fn)) check_clause(clause.ptr());
        else call_method(self, QN_STR("check_clause"), clause);
        nb::object clauses = getattr(self, QN_STR("clauses"));
        // The direct append is kept for exact lists; a list subclass or other container goes
        // through its own append method. The clause object itself is stored, so later changes to
        // it show in the CNF.
        if (PyList_CheckExact(clauses.ptr())) check(PyList_Append(clauses.ptr(), clause.ptr()));
        else call_method(clauses, QN_STR("append"), clause);
    });
    c.def_static({"_evaluate_clause", "clause, interpretation"}, [](nb::handle clause, nb::handle interpretation) {
        return evaluate_clause(clause.ptr(), interpretation.ptr());
    });
    c.def({"evaluate", "self, interpretation"}, [](nb::handle self, nb::handle interpretation) {
        // Decided once before the loop and used for each clause. The clauses form a conjunction:
        // the first false one ends the walk, and a CNF without clauses is true.
        bool own = resolves(self.ptr(), QN_STR("_evaluate_clause"), evaluate_clause_fn);
        nb::object it = check(PyObject_GetIter(getattr(self, QN_STR("clauses")).ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object clause = nb::steal(raw);
            bool holds = own ? evaluate_clause(clause.ptr(), interpretation.ptr())
                             : truthy(call_method(self, QN_STR("_evaluate_clause"), clause, interpretation));
            if (!holds) return false;
        }
        if (PyErr_Occurred()) throw_error();
        return true;
    });
    c.def_static({"check_clause", "clause"}, [](nb::handle clause) { check_clause(clause.ptr()); });
    c.def({"__getitem__", "self, i"},
          [](nb::handle self, nb::handle i) { return getitem(getattr(self, QN_STR("clauses")), i); });
    nb::object cls = c.finish();
    // The raw class entry is needed, because getattr would unwrap the staticmethod and the
    // identity tests would no longer match. The methods above read these pointers only when
    // called, so setting them after finish is early enough.
    check_clause_fn = qn::mro_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), QN_STR("check_clause"));
    evaluate_clause_fn = qn::mro_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), QN_STR("_evaluate_clause"));

    def_function(m, {"_find_negation", "l1, c"}, [](nb::handle l1, nb::handle c) -> nb::object {
        Py_ssize_t i = find_negation(l1.ptr(), items_of(c.ptr()));
        // Position 0 is a valid match, so only a negative result becomes None; Python callers must
        // test for None, not for truth.
        return i < 0 ? nb::none() : int_(i);
    });
    def_function(m, {"_is_tautology", "c"}, [](nb::handle c) { return is_tautology(items_of(c.ptr())); });
    def_function(m, {"_has_equals", "l1, c"},
                 [](nb::handle l1, nb::handle c) { return has_equals(l1.ptr(), items_of(c.ptr())); });
    def_function(m, {"_check_tautology", "c"}, [](nb::handle c) { check_tautology(items_of(c.ptr())); });
    def_function(m, {"resolve", "c1, c2"}, [](nb::handle c1, nb::handle c2) { return resolve(c1.ptr(), c2.ptr()); });
}

}  // namespace modelling
