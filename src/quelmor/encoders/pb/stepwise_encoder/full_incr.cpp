// FullIncrEncoder: one PBLib incremental constraint, encoded once together
// with the clause sets of every bound from 0 to its own on both sides, which
// the queries then hand out by lookup.
#include "stepwise.hpp"

namespace stepwise {

using namespace qn;

namespace {

using encoders::as_list;

nb::object pblib() { return global(QN_STR("pblib")); }

nb::object self_attr(nb::handle self, PyObject* name) { return getattr(self, name); }

nb::object new_list() { return check(PyList_New(0)); }

// [[]]: the one empty clause, which no assignment meets.
nb::object unsatisfiable() {
    nb::object out = new_list();
    check(PyList_Append(out.ptr(), new_list().ptr()));
    return out;
}

void init(nb::handle self, nb::handle literals_arg, nb::handle bound, nb::handle weights_arg, nb::handle max_var_arg) {
    nb::object literals = as_list(literals_arg);
    // The Encoder's check: a literal 0 would reach the clauses handed out.
    encoders::check_literal_items(literals);
    nb::object weights = as_list(weights_arg);
    if (!truthy(weights)) {
        Py_ssize_t n = length(literals);
        weights = check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(weights.ptr(), i, int_(1).release().ptr());
    } else if (length(weights) != length(literals)) {
        // Pairing them would drop the literals (or weights) without a partner.
        raise(PyExc_ValueError, "Same nunber of weights and literals must be provided.");
    }
    nb::object max_var = truthy(max_var_arg) ? nb::borrow(max_var_arg) : encoders::max_abs(literals);
    setattr(self, QN_STR("max_var"), max_var);
    encoders::check_ids(literals, max_var, true);
    nb::object pb = pblib();
    // One above the bound: PBLib refuses an at-least bound above the at-most
    // bound last encoded, and an at-most bound equal to the constraint's own
    // changes nothing; so the initial clauses encode `bound` as a tightening
    // (get_init_clauses), and every bound up to it can be asked on both sides.
    nb::object upper = check(PyNumber_Add(bound.ptr(), int_(1).ptr()));
    encoders::PbFit fit = encoders::fit_pb_range(weights, encoders::PbSide::both, upper, int_(0));
    nb::object wlits = encoders::weighted_lits(pb, literals, fit.weights);
    setattr(self, QN_STR("i_const"),
            call(getattr(pb, QN_STR("IncPBConstraint")), wlits, getattr(pb, QN_STR("BOTH")), fit.leq, fit.geq));
    nb::object config = call(getattr(pb, QN_STR("PBConfig")));
    call_method(config, QN_STR("set_max_clause_per_constraint"), int_(2147483647));
    if (encoders::unweighted(weights))
        call_method(config, QN_STR("set_AMK_Encoder"), getattr(pb, QN_STR("AMK_CARD")));
    else
        call_method(config, QN_STR("set_PB_Encoder"), getattr(pb, QN_STR("PB_SORTINGNETWORKS")));
    setattr(self, QN_STR("config"), config);
    setattr(self, QN_STR("bound"), bound);
    nb::object first_free = check(PyNumber_Add(max_var.ptr(), int_(1).ptr()));
    setattr(self, QN_STR("aux_var"), call(getattr(pb, QN_STR("AuxVarManager")), first_free));
    setattr(self, QN_STR("Pb2cnf"), call(getattr(pb, QN_STR("Pb2cnf")), config));
    setattr(self, QN_STR("geq_clauses_dict"), check(PyDict_New()));
    setattr(self, QN_STR("leq_clauses_dict"), check(PyDict_New()));
    setattr(self, QN_STR("already_init"), nb::handle(Py_False));
}

// The clauses of i_const.<method>(new_bound, a fresh database, aux_var).
nb::object extend(nb::handle self, PyObject* method, nb::handle new_bound) {
    nb::object db = call(getattr(pblib(), QN_STR("VectorClauseDatabase")), self_attr(self, QN_STR("config")));
    call_method(self_attr(self, QN_STR("i_const")), method, new_bound, db, self_attr(self, QN_STR("aux_var")));
    return call_method(db, QN_STR("get_clauses"));
}

nb::object get_init_clauses(nb::handle self) {
    if (truthy(self_attr(self, QN_STR("already_init"))))
        raise(PyExc_RuntimeError, "Cannot call get_init_clauses twice in IncrEncoder class");
    nb::object formula = call(getattr(pblib(), QN_STR("VectorClauseDatabase")), self_attr(self, QN_STR("config")));
    nb::object i_const = self_attr(self, QN_STR("i_const"));
    nb::object aux = self_attr(self, QN_STR("aux_var"));
    call_method(self_attr(self, QN_STR("Pb2cnf")), QN_STR("encode_inc_initial"), i_const, formula, aux);
    nb::object bound = self_attr(self, QN_STR("bound"));
    call_method(i_const, QN_STR("encode_new_leq"), bound, formula, aux);
    nb::object last = check(PyNumber_Index(bound.ptr()));
    long long n = PyLong_AsLongLong(last.ptr());
    if (n == -1 && PyErr_Occurred()) throw_error();
    for (long long i = 0; i <= n; ++i) {
        if (PyErr_CheckSignals() < 0) throw_error();
        nb::object key = int_(i);
        nb::object leq = call_method(self, QN_STR("_extend_inc_leq"), key);
        setitem(self_attr(self, QN_STR("leq_clauses_dict")), key, leq);
        nb::object geq = call_method(self, QN_STR("_extend_inc_geq"), key);
        setitem(self_attr(self, QN_STR("geq_clauses_dict")), key, geq);
    }
    nb::object top = encoders::checked_top(call_method(aux, QN_STR("get_biggest_returned_auxvar")));
    setattr(self, QN_STR("already_init"), nb::handle(Py_True));
    return encoders::pair(top, call_method(formula, QN_STR("get_clauses")));
}

bool negative_number(nb::handle b) {
    return (PyLong_Check(b.ptr()) || PyFloat_Check(b.ptr())) && compare(b, int_(0), Py_LT);
}

// The clause list stored under b. Nothing is stored below 0 or above the
// bound; there no sum is at most a negative bound and every sum is at least
// one, and the initial clauses keep the sum within 0 and the bound.
nb::object lookup(nb::handle self, PyObject* dict, nb::handle b, bool at_most) {
    nb::object stored = self_attr(self, dict);
    if (PyObject* v = PyObject_GetItem(stored.ptr(), b.ptr())) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
    PyErr_Clear();
    return at_most == negative_number(b) ? unsatisfiable() : new_list();
}

nb::object leq(nb::handle self, nb::handle b) { return lookup(self, QN_STR("leq_clauses_dict"), b, true); }
nb::object geq(nb::handle self, nb::handle b) { return lookup(self, QN_STR("geq_clauses_dict"), b, false); }

nb::object shifted(nb::handle self, PyObject* method, nb::handle b, binaryfunc op) {
    return call_method(self, method, check(op(b.ptr(), int_(1).ptr())));
}

nb::object lt(nb::handle self, nb::handle b) { return shifted(self, QN_STR("leq"), b, PyNumber_Subtract); }
nb::object gt(nb::handle self, nb::handle b) { return shifted(self, QN_STR("geq"), b, PyNumber_Add); }

// list(a) + list(b), for any two iterables of clauses or of literals.
nb::object joined(nb::handle a, nb::handle b) {
    nb::object out = check(PySequence_List(a.ptr()));
    check(PySequence_InPlaceConcat(out.ptr(), b.ptr()));  // list += b: the same list
    return out;
}

nb::object eq(nb::handle self, nb::handle b) {
    nb::object at_most = call_method(self, QN_STR("leq"), b);
    nb::object at_least = call_method(self, QN_STR("geq"), b);
    return joined(at_most, at_least);
}

nb::object diff(nb::handle self, nb::handle b) {
    nb::object greater = call_method(self, QN_STR("gt"), b);
    Py_ssize_t n = length(greater);
    if (n > 1) raise(PyExc_ValueError, "Diff not implemented for more than 1 GT clauses");
    nb::object out = new_list();
    // No clause on the greater side: every sum is greater, so none is b.
    if (n == 0) return out;
    nb::object clause = getitem(greater, Py_ssize_t(0));
    nb::object smaller = call_method(self, QN_STR("lt"), b);
    for_each(smaller, [&](nb::handle c) { check(PyList_Append(out.ptr(), joined(c, clause).ptr())); });
    return out;
}

nb::object out_vars(nb::handle self, PyObject* dict) {
    nb::object items = check(PyMapping_Items(self_attr(self, dict).ptr()));
    check(PyList_Sort(items.ptr()));
    return items;
}

}  // namespace

void def_full_incr(nb::handle m) {
    Class c(m, "FullIncrEncoder", {},
            "Full incremental encoder.\n\n"
            "This encoder can be used to enforce bounds to a set of variables.\n"
            "Changes in variables' values are also reflected into out vars.");
    c.def({"__init__",
           "self, literals: List[int], bound: int = 1, weights: Optional[List[int]] = None, "
           "max_var: Optional[int] = None",
           ":param literals: the literals, DIMACS ints.\n"
           ":param bound: the largest bound for which clause sets are prepared.\n"
           ":param weights: the weight of each literal; None for all ones.\n"
           ":param max_var: the maximum variable used so far; by default the highest variable of the literals."},
          init);
    c.def({"get_init_clauses", "self -> Tuple[int, List[List[int]]]",
           "Get initial clauses.\n\n"
           ":raises RuntimeError: when called twice.\n"
           ":returns: maximum variable used and set of initial clauses."},
          get_init_clauses);
    const char* bound_sig = "self, new_bound: int -> List[List[int]]";
    c.def({"leq", bound_sig, "Encode (<= new_bound)"}, leq);
    c.def({"geq", bound_sig, "Encode (=> new_bound)"}, geq);
    c.def({"lt", bound_sig, "Encode (< new_bound)"}, lt);
    c.def({"gt", bound_sig, "Encode (> new_bound)"}, gt);
    c.def({"eq", bound_sig, "Encode (== new_bound)"}, eq);
    c.def({"diff", bound_sig, "Encode (!= new_bound)"}, diff);
    const char* out_sig = "self -> List[Tuple[int, List[List[int]]]]";
    c.def({"leq_out_vars", out_sig,
           "Return all out vars/clauses related with leq encoding.\n\n"
           "Lower level function.\n\n"
           ":returns: a list of (bound, clauses)."},
          [](nb::handle self) { return out_vars(self, QN_STR("leq_clauses_dict")); });
    c.def({"geq_out_vars", out_sig,
           "Return all out vars/clauses related with geq encoding.\n\n"
           "Lower level function.\n\n"
           ":returns: a list of (bound, clauses)."},
          [](nb::handle self) { return out_vars(self, QN_STR("geq_clauses_dict")); });
    c.def({"_extend_inc_leq", "self, new_bound",
           "Private low level function to encode leq. Used internally, DO NOT USE DIRECTLY!"},
          [](nb::handle self, nb::handle b) { return extend(self, QN_STR("encode_new_leq"), b); });
    c.def({"_extend_inc_geq", "self, new_bound",
           "Private low level function to encode geq. Used internally, DO NOT USE DIRECTLY!"},
          [](nb::handle self, nb::handle b) { return extend(self, QN_STR("encode_new_geq"), b); });
    c.finish();
}

}  // namespace stepwise
