// Model verification: the models a result table reports, checked against
// the instances they claim to solve, each formula read at most once.
#include "running/processor/processor.hpp"

namespace processor {

using namespace qn;

namespace {

// Checks each reported model against its instance while holding back the reading of formulas until
// one is needed. `verify` groups the rows by instance and creates one LazyVerify object per group;
// its first check loads the formula through `_load_formula`, and later checks in the group reuse
// it. The None stored here in `formula` marks it as not yet read, so it must be set before
// `verify` is called on the object.
void lazy_init(nb::handle self, nb::handle input, nb::handle formula_type) {
    self.attr("input") = input;
    self.attr("formula_type") = formula_type;
    self.attr("formula") = nb::none();
}

// The readers and the tester are imported at every call, not when the
// module loads.
void load_formula(nb::handle self) {
    nb::object load_cnf = from_import("quelmor.formulas.loaders", "load_cnf");
    nb::object load_wcnf = from_import("quelmor.formulas.loaders", "load_wcnf");
    bool sat = self.attr("formula_type").equal(nb::str("sat"));
    self.attr("formula") = (sat ? load_cnf : load_wcnf)(self.attr("input"));
}

nb::object lazy_verify(nb::handle self, nb::handle model, nb::handle cost) {
    nb::object tester = from_import("quelmor.solvers.sat.utils.loaders", "_verify");
    // The formula is stored only after the reader returns, so a failed read leaves None and the
    // next call tries again.
    if (self.attr("formula").is_none()) self.attr("_load_formula")();
    return tester(model, self.attr("formula"), cost);
}

nb::object verify(nb::handle df) {
    nb::object copy = table_copy(df);
    if (!has_column(copy, "model")) raise(PyExc_KeyError, "df does not have a \"model\" column");
    Column instance(copy, "instance");
    bool with_cost = has_column(copy, "cost");
    nb::str kind(with_cost ? "maxsat" : "sat");
    Column model(copy, "model");
    // Stays empty without a "cost" column; `with_cost` guards its reads below.
    Column cost;
    if (with_cost) cost = Column(copy, "cost");
    Grouping groups = group_rows(instance);

    // Rows of each instance in table order.
    size_t ngroups = groups.keys.size();
    // A counting sort: `start[g]` to `start[g + 1]` will bound the rows of group g in `order`. For
    // of_row 0, 1, 0, -1 the counts are 0, 2, 1, the running sums 0, 2, 3, and `order` begins 0,
    // 2, 1.
    std::vector<size_t> start(ngroups + 1, 0), order((size_t)instance.size());
    for (Py_ssize_t g : groups.of_row)
        if (g >= 0) ++start[(size_t)g + 1];
    for (size_t g = 0; g < ngroups; ++g) start[g + 1] += start[g];
    // The fill advances a copy of the offsets, because the loop over groups still needs `start`
    // unchanged.
    std::vector<size_t> next(start.begin(), start.end() - 1);
    for (size_t r = 0; r < groups.of_row.size(); ++r)
        if (groups.of_row[r] >= 0) order[next[(size_t)groups.of_row[r]]++] = r;

    // Rows without an instance have nothing to be checked against: False.
    // The list of flags is ours alone: the testers cannot change its length.
    nb::list flags;
    // Every row starts as False, so the rows passed over below need no further handling.
    for (Py_ssize_t r = 0; r < instance.size(); ++r) flags.append(false);

    nb::object LazyVerify = global("LazyVerify");
    // Working group by group means one tester, and so one formula, is in use at a time, even when
    // the rows of an instance are scattered over the table.
    for (size_t g = 0; g < ngroups; ++g) {
        nb::object tester = LazyVerify(groups.keys[g], kind);
        for (size_t k = start[g]; k < start[g + 1]; ++k) {
            size_t r = order[k];
            nb::object m = model.value((Py_ssize_t)r);
            // Skipping before the tester is called also means that an instance without any list as
            // a model never has its formula read.
            if (!nb::isinstance<nb::list>(m)) continue;
            nb::object c = with_cost ? cost.value((Py_ssize_t)r) : nb::none();
            try {
                flags[r] = tester.attr("verify")(m, c);
            } catch (nb::python_error& e) {
                // An overflow leaves this row at False and the loop goes on; any other Python
                // error ends the whole call.
                if (!e.matches(PyExc_OverflowError)) throw;
            }
        }
    }
    // The flags are matched to rows by position, so repeated index labels do no harm. An existing
    // "verified" column is replaced in the result.
    return copy.attr("assign")("verified"_a = flags);
}

}  // namespace

// Exposes the functions above to Python. The class methods are plain functions whose first
// parameter is `self`, so each signature string names it too.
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

}  // namespace processor
