// Model verification: the models a result table reports, checked against
// the instances they claim to solve, each formula read at most once.
#include "running/processor/processor.hpp"

namespace proc {

using namespace qn;

namespace {

void lazy_init(nb::handle self, nb::handle input, nb::handle formula_type) {
    setattr(self, QN_STR("input"), input);
    setattr(self, QN_STR("formula_type"), formula_type);
    setattr(self, QN_STR("formula"), nb::none());
}

// The readers and the tester are imported at every call, not when the
// module loads.
void load_formula(nb::handle self) {
    nb::object load_cnf = from_import("quelmor.formulas.loaders", "load_cnf");
    nb::object load_wcnf = from_import("quelmor.formulas.loaders", "load_wcnf");
    bool sat = equal(getattr(self, QN_STR("formula_type")).ptr(), nb::str("sat").ptr());
    nb::object formula = call(sat ? load_cnf : load_wcnf, getattr(self, QN_STR("input")));
    setattr(self, QN_STR("formula"), formula);
}

nb::object lazy_verify(nb::handle self, nb::handle model, nb::handle cost) {
    nb::object tester = from_import("quelmor.solvers.sat.utils.loaders", "_verify");
    if (getattr(self, QN_STR("formula")).is_none()) call_method(self, QN_STR("_load_formula"));
    return call(tester, model, getattr(self, QN_STR("formula")), cost);
}

nb::object verify(nb::handle df) {
    nb::object copy = table_copy(df);
    if (!has_column(copy, "model")) raise(PyExc_KeyError, "df does not have a \"model\" column");
    Column instance(copy, "instance");
    bool with_cost = has_column(copy, "cost");
    nb::str kind(with_cost ? "maxsat" : "sat");
    Column model(copy, "model");
    Column cost;
    if (with_cost) cost = Column(copy, "cost");
    Grouping groups = group_rows(instance);

    // Rows of each instance in table order.
    size_t ngroups = groups.keys.size();
    std::vector<size_t> start(ngroups + 1, 0), order((size_t)instance.size());
    for (Py_ssize_t g : groups.of_row)
        if (g >= 0) ++start[(size_t)g + 1];
    for (size_t g = 0; g < ngroups; ++g) start[g + 1] += start[g];
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (size_t r = 0; r < groups.of_row.size(); ++r)
        if (groups.of_row[r] >= 0) order[next[(size_t)groups.of_row[r]]++] = r;

    // Rows without an instance have nothing to be checked against: False.
    Py_ssize_t n = instance.size();
    nb::object flags = check(PyList_New(n));
    for (Py_ssize_t r = 0; r < n; ++r) PyList_SET_ITEM(flags.ptr(), r, nb::borrow(Py_False).release().ptr());

    nb::object LazyVerify = own("LazyVerify");
    for (size_t g = 0; g < ngroups; ++g) {
        nb::object tester = call(LazyVerify, groups.keys[g], kind);
        for (size_t k = start[g]; k < start[g + 1]; ++k) {
            size_t r = order[k];
            nb::object m = model.value((Py_ssize_t)r);
            if (!PyList_Check(m.ptr())) continue;
            nb::object c = with_cost ? cost.value((Py_ssize_t)r) : nb::none();
            PyObject* argv[] = {tester.ptr(), m.ptr(), c.ptr()};
            PyObject* res = PyObject_VectorcallMethod(QN_STR("verify"), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            if (!res) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_error();
                PyErr_Clear();
                continue;
            }
            PyList_SetItem(flags.ptr(), (Py_ssize_t)r, res);
        }
    }
    nb::object assign = getattr(copy, QN_STR("assign"));
    nb::object kwargs = nb::dict();
    check(PyDict_SetItemString(kwargs.ptr(), "verified", flags.ptr()));
    nb::object args = check(PyTuple_New(0));
    return check(PyObject_Call(assign.ptr(), args.ptr(), kwargs.ptr()));
}

}  // namespace

void def_verify(nb::handle m) {
    Class c(m, "LazyVerify", {},
            "Checks models against one instance, reading its formula only for the\n"
            "first model and keeping it for the others.");
    c.def({"__init__", "self, input, formula_type",
           "`input`: the instance (the path handed to the reader); `formula_type`:\n"
           "\"sat\" reads it as CNF, anything else as weighted CNF."},
          lazy_init);
    c.def({"_load_formula", "self", "Reads the formula into `formula`."}, load_formula);
    c.def({"verify", "self, model, cost",
           "The model tester's answer for `model` (and `cost`, None for CNF)."},
          lazy_verify);
    c.finish();

    def_function(m,
                 {"verify", "df",
                  "A copy of df with the column \"verified\": for every run whose \"model\"\n"
                  "is a list, what the model tester answers for it against the run's\n"
                  "\"instance\" (weighted CNF with the run's \"cost\" when df has that\n"
                  "column, CNF otherwise); False for other models, for runs without an\n"
                  "instance and where testing overflows. Each instance is read at most\n"
                  "once.\n\n"
                  "Raises KeyError when df has no \"model\" column."},
                 verify);
}

}  // namespace proc
