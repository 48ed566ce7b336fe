// The incremental at-most-k encodings of Encoder: a constraint is encoded
// once, its context kept, and later bounds add only the clauses that
// tighten it. "totalizer" goes to the cardinality module's incremental
// totalizer (the context is the totalizer itself), every other name to
// PBLib's incremental constraints (the context is a PBIncrementalContext).
#include "encoder.hpp"

namespace encoders {

using namespace qn;

namespace {

// PyTuple_Pack takes its own references to the three items, so callers keep ownership of what they
// pass and may hand in temporaries.
nb::object triple(nb::handle a, nb::handle b, nb::handle c) {
    return check(PyTuple_Pack(3, a.ptr(), b.ptr(), c.ptr()));
}

// [[-x]]: the one unit clause negating x.
nb::object negated_unit(nb::handle x) {
    // The result is the flat list [-x], which callers append to a list of clauses. PyList_Append
    // adds its own reference, so neg can be dropped on return.
    nb::object neg = check(PyNumber_Negative(x.ptr()));
    nb::object clause = check(PyList_New(0));
    check(PyList_Append(clause.ptr(), neg.ptr()));
    return clause;
}

// The kind chosen by init_inc_at_most_k decides both the table that translates the encoding name
// and the setter that receives the value. For "AMO" and "pairwise", amoenc gives AMO_PAIRWISE,
// which goes to set_AMO_Encoder. The setters of the other two kinds are not called.
nb::object setup_inc_config(nb::handle encoding, nb::handle cl_type) {
    nb::object cls = encoder_class();
    nb::object config = pb_config(pblib(), encoding);
    struct Kind {
        PyObject *name, *setter, *table;
    };
    for (Kind k : {Kind{QN_STR("PB"), QN_STR("set_PB_Encoder"), QN_STR("inc_pbenc")},
                   Kind{QN_STR("AMO"), QN_STR("set_AMO_Encoder"), QN_STR("amoenc")},
                   Kind{QN_STR("AMK"), QN_STR("set_AMK_Encoder"), QN_STR("amkenc")}}) {
        // Compared by value, because _setup_inc_config is also registered as a static method and
        // can receive a string object from Python. A kind that matches no row leaves the config as
        // pb_config built it.
        if (!compare(cl_type, k.name, Py_EQ)) continue;
        call_method(config, k.setter, entry(cls, k.table, encoding));
        break;
    }
    return config;
}

// The bound given here becomes the totalizer's build bound, and extend_inc_totalizer later accepts
// only bounds below its ubound. The initial bound itself is enforced by one extra clause appended
// after the build.
nb::object init_inc_totalizer(nb::handle literals_arg, nb::handle bound, nb::handle max_var) {
    nb::object literals = as_list(literals_arg);
    check_ids(literals, max_var, false);
    CollectorPaused paused;
    nb::object totalizer = call(global(QN_STR("ITotalizer")), literals, bound, max_var);
    nb::object cnf = getattr(totalizer, QN_STR("cnf"));
    // Read before the extra clause is added, which is enough: that clause is either empty or
    // negates an existing output, so it introduces no new variable.
    nb::object top = checked_top(getattr(cnf, QN_STR("nv")));
    nb::object clauses = getattr(cnf, QN_STR("clauses"));
    // A negative bound leaves no assignment: the totalizer adds nothing for
    // it, so the empty clause says so (as PBLib's constraints do).
    if (compare(bound, int_(0), Py_LT)) {
        nb::object empty = check(PyList_New(0));
        check(PyList_Append(clauses.ptr(), empty.ptr()));
    } else if (compare(bound, int_(length(literals)), Py_LT)) {
        // Output rhs[bound] is the one that must stay false. With three literals and bound 2 the
        // clause negates rhs[2]; with bound 3 the test above fails, since three literals can never
        // exceed 3, and no index past the outputs is read.
        nb::object rhs = getattr(totalizer, QN_STR("rhs"));
        nb::object unit = negated_unit(check(PyObject_GetItem(rhs.ptr(), bound.ptr())));
        check(PyList_Append(clauses.ptr(), unit.ptr()));
    }
    return triple(top, clauses, totalizer);
}

// Tightening needs no new counting clauses, as the outputs already exist: one negated output is
// enough and the top stays the same. The caller adds the returned clause to those it already
// holds.
nb::object extend_inc_totalizer(nb::handle context, nb::handle newbound) {
    nb::object top = checked_top(getattr(getattr(context, QN_STR("cnf")), QN_STR("nv")));
    nb::object ubound = getattr(context, QN_STR("ubound"));
    // With a ubound of 3, the bounds 0, 1 and 2 pass and 3 is rejected, with 2 named as the
    // largest. The error is raised before any clause is made.
    if (compare(newbound, int_(0), Py_LT) || compare(newbound, ubound, Py_GE)) {
        nb::object last = check(PyNumber_Subtract(ubound.ptr(), int_(1).ptr()));
        raise_format(PyExc_ValueError, "Wrong bound: '{}'. Supported bounds are within '0' and '{}'.", newbound,
                     last);
    }
    // A fresh list, so the result holds just the new clause and the clause list of the context's
    // cnf is not extended.
    nb::object clauses = check(PyList_New(0));
    nb::object rhs = getattr(context, QN_STR("rhs"));
    // The totalizer counts only up to the number of its literals: a bound
    // at or above it holds already and needs no clause.
    if (compare(newbound, int_(length(rhs)), Py_LT)) {
        nb::object unit = negated_unit(check(PyObject_GetItem(rhs.ptr(), newbound.ptr())));
        check(PyList_Append(clauses.ptr(), unit.ptr()));
    }
    return pair(top, clauses);
}

// The class of the constraint is settled first, since it decides which names are valid and which
// PBLib setter is used. Then the range is fitted, the constraint encoded, and the objects a later
// extension needs are stored in the context.
nb::object init_inc_at_most_k(nb::handle literals_arg, nb::handle bound, nb::handle weights_arg,
                              nb::handle max_var_arg, nb::handle encoding) {
    nb::object cls = encoder_class();
    nb::object literals = as_list(literals_arg), weights = as_list(weights_arg);
    nb::object max_var = top_or_default(cls, literals, max_var_arg);
    run_check_literals(cls, literals);
    // Handled before the PBLib tables are consulted, because "totalizer" is not a key of
    // inc_pbenc, amoenc or amkenc.
    if (compare(encoding, QN_STR("totalizer"), Py_EQ)) {
        if (!unweighted(weights))
            raise(PyExc_ValueError, "Incremental Totalizer not supported for pseudo boolean encodings.");
        return run_step(cls, QN_STR("_init_inc_totalizer"), state.steps.init_inc_totalizer, init_inc_totalizer,
                        literals, bound, max_var);
    }
    PyObject* cl_type = QN_STR("PB");
    if (unweighted(weights)) {
        Py_ssize_t n = length(literals);
        // PyList_New(n) leaves its slots null and PyList_SET_ITEM steals a reference, hence the
        // release(). Each slot must be filled before the list is passed on. PBLib receives
        // explicit weights even when the caller gave None.
        weights = check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(weights.ptr(), i, int_(1).release().ptr());
        // Unit weights with bound 1 are an at-most-one constraint, and any other bound, such as 0
        // or 2, makes it at-most-k. The check that runs must match the table setup_inc_config will
        // read for the same cl_type.
        if (!differs_from_one(bound)) {
            cl_type = QN_STR("AMO");
            run_check_inc_amo_encoding(cls, encoding);
        } else {
            cl_type = QN_STR("AMK");
            run_check_inc_amk_encoding(cls, encoding);
        }
    } else {
        run_check_weights(cls, weights, literals);
        run_check_inc_pb_encoding(cls, encoding);
    }
    nb::object config = run_step(cls, QN_STR("_setup_inc_config"), state.steps.setup_inc_config, setup_inc_config,
                                 encoding, nb::handle(cl_type));
    nb::object pb = pblib();
    check_ids(literals, max_var, true);
    // The same bound fills both limits because only the upper side is asked for, and only fit.leq
    // is used below. The weights and the bound must come from the same fit.
    PbFit fit = fit_pb_range(weights, PbSide::leq, bound, bound);
    nb::object wlits = weighted_lits(pb, literals, fit.weights);
    nb::object constraint = call(getattr(pb, QN_STR("IncPBConstraint")), wlits, getattr(pb, QN_STR("LEQ")), fit.leq);
    // Auxiliary variables start just above the highest id in use: with a max_var of 3 the first is
    // 4.
    nb::object aux = call(getattr(pb, QN_STR("AuxVarManager")), plus_one(max_var));
    nb::object encoder = call(getattr(pb, QN_STR("Pb2cnf")), config);
    nb::object db = call(getattr(pb, QN_STR("VectorClauseDatabase")), config);
    CollectorPaused paused;
    // This fills db with clauses and advances aux, so the clauses and the top are read afterwards.
    // The constraint, aux and config go into the context; db does not, as each extension collects
    // into its own.
    call_method(encoder, QN_STR("encode_inc_initial"), constraint, db, aux);
    nb::object context = call(global(QN_STR("PBIncrementalContext")), constraint, aux, config, bound);
    nb::object top = checked_top(call_method(aux, QN_STR("get_biggest_returned_auxvar")));
    return triple(top, call_method(db, QN_STR("get_clauses")), context);
}

// The type of the context selects the back end, so the caller need not repeat the encoding name.
nb::object extend_inc_at_most_k(nb::handle context, nb::handle newbound) {
    nb::object cls = encoder_class();
    if (is_instance(context, global(QN_STR("ITotalizer"))))
        return run_step(cls, QN_STR("_extend_inc_totalizer_at_most_k"), state.steps.extend_inc_totalizer,
                        extend_inc_totalizer, context, newbound);
    if (!is_instance(context, global(QN_STR("PBIncrementalContext"))))
        raise(PyExc_TypeError, format(context) + " is not an incremental context.");
    // A new database with the stored config makes get_clauses return only what this call adds.
    nb::object db = call(getattr(pblib(), QN_STR("VectorClauseDatabase")), getattr(context, QN_STR("config")));
    nb::object aux = getattr(context, QN_STR("aux_var"));
    CollectorPaused paused;
    // The context's own variable manager is passed, so numbering continues after the ids already
    // handed out. Going from bound 3 to 2 over three literals adds [-6] and leaves the top at 6.
    call_method(getattr(context, QN_STR("incr_constraint")), QN_STR("encode_new_leq"), newbound, db, aux);
    nb::object top = checked_top(call_method(aux, QN_STR("get_biggest_returned_auxvar")));
    return pair(top, call_method(db, QN_STR("get_clauses")));
}

}  // namespace

void def_incremental(Class& c) {
    // The default 'best' is a key of all three tables the incremental path can read, so it is
    // valid whatever the weights and bound.
    c.def_static({"init_inc_at_most_k",
                  "literals, bound=1, weights=None, max_var=None, encoding='best'"
                  " -> Tuple[int, List[List[int]], PBIncrementalContext]",
                  "Encodes an at-most-k constraint once, keeping a context to tighten its bound later.\n\n"
                  ":param literals: the literals, DIMACS ints.\n"
                  ":param bound: the bound on the weighted sum.\n"
                  ":param weights: the weight of each literal; None (or all ones) for a cardinality constraint.\n"
                  ":param max_var: the maximum variable used so far; by default the highest variable of the "
                  "literals.\n"
                  ":param encoding: \"totalizer\" or a name of the incremental encodings (at-most-one names for "
                  "bound 1, at-most-k names otherwise, pseudo-Boolean names when weighted).\n"
                  ":return: the maximum DIMACS variable id used, the list of clauses and the incremental context "
                  "that extend_inc_at_most_k takes.\n\n"
                  ">>> top, clauses, context = Encoder.init_inc_at_most_k([1, 2, 3], 3)\n"
                  ">>> top, clauses\n"
                  "(6, [[-3, 4], [-2, 4], [-3, -2, 5], [-1, 4], [-3, -1, 5], [-2, -1, 5], [-3, -2, -1, 6]])\n"
                  ">>> Encoder.extend_inc_at_most_k(context, 2)\n"
                  "(6, [[-6]])"},
                 init_inc_at_most_k);
    c.def_static({"extend_inc_at_most_k", "context: Union[ITotalizer, PBIncrementalContext], newbound: int",
                  "The clauses that tighten the constraint of an incremental context to a new bound.\n\n"
                  ":param context: the context init_inc_at_most_k returned.\n"
                  ":param newbound: the new bound on the weighted sum.\n"
                  ":return: the maximum DIMACS variable id used and the list of new clauses."},
                 extend_inc_at_most_k);
    // These names must stay equal to those passed to run_step above and to those the module looks
    // up when it fills state.steps.
    c.def_static({"_init_inc_totalizer", "literals, bound, max_var"}, init_inc_totalizer);
    c.def_static({"_extend_inc_totalizer_at_most_k", "context, newbound"}, extend_inc_totalizer);
    c.def_static({"_setup_inc_config", "encoding, cl_type"}, setup_inc_config);
}

}  // namespace encoders
