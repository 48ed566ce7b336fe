// The one-shot encodings of Encoder: unweighted constraints go to the
// cardinality module, weighted ones to PBLib.
#include "encoder.hpp"

namespace encoders {

using namespace qn;

namespace {

// card_at_k_method[comparator](lits=..., bound=..., top_id=..., encoding=cardenc[encoding]).
nb::object card_encode(nb::handle cls, PyObject* comparator, nb::handle literals, nb::handle bound,
                       nb::handle top_id, nb::handle encoding) {
    // Built once and kept for later calls. The order of the names must match the order of the
    // values in argv from index 1 on.
    static PyObject* kwnames = Py_BuildValue("(ssss)", "lits", "bound", "top_id", "encoding");
    if (!kwnames) throw_error();
    nb::object method = entry(cls, QN_STR("card_at_k_method"), comparator);
    nb::object enc = entry(cls, QN_STR("cardenc"), encoding);
    check_ids(literals, top_id, false);
    // The spare slot in front is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee may
    // overwrite argv[0] for the duration of the call. The flag is passed with a positional count
    // of zero, so all four values are keyword arguments.
    PyObject* argv[] = {nullptr, literals.ptr(), bound.ptr(), top_id.ptr(), enc.ptr()};
    CollectorPaused paused;
    return check(PyObject_Vectorcall(method.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// The top of a cardinality encoding. The cardinality module reports 0 for
// an encoding without clauses (a bound every assignment meets); the top is
// never below the one it was given, so that a caller reserving ids up to the
// top (and the upper half of a range) never reuses the caller's ids.
nb::object card_top(nb::handle result, nb::handle top_id) {
    nb::object nv = checked_top(getattr(result, QN_STR("nv")));
    // With top_id 3, a reported 0 gives 3 and a reported 5 gives 5.
    return compare(top_id, nv, Py_GT) ? nb::borrow(top_id) : nv;
}

// The lists are checked here and not in at_K, since this function is also registered as _encode_pb
// and can be called directly. It must receive a concrete max_var, because no default is worked out
// here.
nb::object encode_pb(nb::handle comparator, nb::handle literals_arg, nb::handle weights_arg, nb::handle bound,
                     nb::handle max_var, nb::handle encoding) {
    nb::object cls = encoder_class();
    nb::object literals = as_list(literals_arg), weights = as_list(weights_arg);
    run_check_literals(cls, literals);
    run_check_weights(cls, weights, literals);
    nb::object pb = pblib();
    check_ids(literals, max_var, true);
    nb::object comp = entry(cls, QN_STR("pbcomp"), comparator);
    nb::object pb_encoder = entry(cls, QN_STR("pbenc"), encoding);
    // The comparator and the encoder value are looked up before this because the fit depends on
    // both. From here on the fitted weights and bounds replace the caller's.
    PbFit fit = fit_pb_constraint(pb, comp, weights, bound, pb_encoder);
    nb::object wlits = weighted_lits(pb, literals, fit.weights);
    // A constraint takes a single bound: the fitted lower one for GEQ, the fitted upper one for
    // LEQ and for BOTH, where it serves as the value to be equalled.
    nb::object constraint = call(getattr(pb, QN_STR("PBConstraint")), wlits, comp,
                                 compare(comp, getattr(pb, QN_STR("GEQ")), Py_EQ) ? fit.geq : fit.leq);
    // The first auxiliary variable is max_var + 1, so new ids cannot collide with the caller's.
    nb::object aux = call(getattr(pb, QN_STR("AuxVarManager")), plus_one(max_var));
    nb::object config = pb_config(pb, encoding);
    call_method(config, QN_STR("set_PB_Encoder"), pb_encoder);
    nb::object db = call(getattr(pb, QN_STR("VectorClauseDatabase")), config);
    nb::object encoder = call(getattr(pb, QN_STR("Pb2cnf")), config);
    CollectorPaused paused;
    call_method(encoder, QN_STR("encode"), constraint, db, aux);
    // Both results are read after encode, which is what fills db and advances aux.
    return pair(checked_top(call_method(aux, QN_STR("get_biggest_returned_auxvar"))),
                call_method(db, QN_STR("get_clauses")));
}

nb::object run_encode_pb(nb::handle cls, nb::handle comparator, nb::handle literals, nb::handle weights,
                         nb::handle bound, nb::handle max_var, nb::handle encoding) {
    return run_step(cls, QN_STR("_encode_pb"), state.steps.encode_pb, encode_pb, comparator, literals, weights, bound,
                    max_var, encoding);
}

// The weights choose the back end: None or [1, 1, 1] leads to the cardinality module, [1, 2, 1] to
// PBLib. The encoding name is checked after that choice, as each side has its own table.
nb::object at_K(nb::handle comparator, nb::handle literals_arg, nb::handle weights_arg, nb::handle bound,
                nb::handle max_var_arg, nb::handle encoding) {
    nb::object cls = encoder_class();
    nb::object literals = as_list(literals_arg), weights = as_list(weights_arg);
    // Resolved before the branch, so both back ends get a definite highest id even when the caller
    // gave None.
    nb::object max_var = top_or_default(cls, literals, max_var_arg);
    if (!unweighted(weights)) {
        run_check_pb_encoding(cls, encoding);
        return run_encode_pb(cls, comparator, literals, weights, bound, max_var, encoding);
    }
    // The comparator appears twice: first as the operation to check against the bound, then as the
    // one to report. They differ only for a range, which passes "<" and "<>".
    run_check_card_encoding_type(cls, encoding, comparator, bound, comparator);
    run_check_literals(cls, literals);
    nb::object res = card_encode(cls, comparator.ptr(), literals, bound, max_var, encoding);
    return pair(card_top(res, max_var), getattr(res, QN_STR("clauses")));
}

// The six at-operations: Encoder._at_K with their comparator and bound.
nb::object run_at_K(PyObject* comparator, nb::handle literals, nb::handle weights, nb::handle bound,
                    nb::handle max_var, nb::handle encoding) {
    return run_step(encoder_class(), QN_STR("_at_K"), state.steps.at_K, at_K, nb::handle(comparator), literals,
                    weights, bound, max_var, encoding);
}

// The unweighted case joins two separate cardinality encodings, while the weighted case is a
// single PBLib call covering both sides. The upper limit comes before the lower one in the
// arguments.
nb::object range_k1_k2(nb::handle literals_arg, nb::handle leqbound, nb::handle geqbound, nb::handle weights_arg,
                       nb::handle max_var_arg, nb::handle encoding) {
    nb::object cls = encoder_class();
    nb::object literals = as_list(literals_arg), weights = as_list(weights_arg);
    nb::object max_var = top_or_default(cls, literals, max_var_arg);
    if (unweighted(weights)) {
        run_check_card_encoding_type(cls, encoding, QN_STR("<"), leqbound, QN_STR("<>"));
        run_check_literals(cls, literals);
        nb::object lower = card_encode(cls, QN_STR(">"), literals, geqbound, max_var, encoding);
        nb::object lower_top = card_top(lower, max_var);
        // The upper half starts from the top of the lower half, so the auxiliary variables of the
        // two never overlap. Passing max_var again would let both halves give different meanings
        // to the same ids.
        nb::object upper = card_encode(cls, QN_STR("<"), literals, leqbound, lower_top, encoding);
        nb::object upper_top = card_top(upper, lower_top);
        nb::object top = compare(upper_top, lower_top, Py_GT) ? upper_top : lower_top;
        // Copied first, so that joining the halves does not change the clause list owned by the
        // lower encoding.
        nb::object clauses = check(PySequence_List(getattr(lower, QN_STR("clauses")).ptr()));
        nb::object upper_clauses = getattr(upper, QN_STR("clauses"));
        // Slice positions past the end are clamped to the length, so this appends all upper
        // clauses in order. For 1 to 2 of three literals, [1, 2, 3] is followed by [-1, -2, -3].
        check(PyList_SetSlice(clauses.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, upper_clauses.ptr()));
        return pair(top, clauses);
    }
    run_check_pb_encoding(cls, encoding);
    // The same checks as every weighted encoding: the back end reads the two
    // lists side by side as C arrays of ints.
    run_check_literals(cls, literals);
    run_check_weights(cls, weights, literals);
    nb::object pb = pblib();
    nb::object config = pb_config(pb, encoding);
    nb::object pb_encoder = entry(cls, QN_STR("pbenc"), encoding);
    call_method(config, QN_STR("set_PB_Encoder"), pb_encoder);
    nb::object encoder = call(getattr(pb, QN_STR("Pb2cnf")), config);
    // encode_both writes its clauses into this list in place and returns only the top, so no
    // clause database is needed here.
    nb::object clauses = check(PyList_New(0));
    // The call takes the first free id itself instead of a variable manager: with a max_var of 3
    // it is 4.
    nb::object first_free = plus_one(max_var);
    // Both sides are fitted together, since one set of weights has to serve the two bounds. The
    // limit depends on the chosen encoder, which is why pb_encoder is looked up earlier.
    PbFit fit = fit_pb_range(weights, PbSide::both, leqbound, geqbound, pb_limit(pb, pb_encoder));
    check_ids(literals, max_var, true);  // last, so no Python code runs between it and PBLib
    CollectorPaused paused;
    nb::object top = call_method(encoder, QN_STR("encode_both"), fit.weights, literals, fit.leq, fit.geq, clauses,
                                 first_free);
    return pair(checked_top(top), clauses);
}

constexpr const char* kResult = " -> Tuple[int, List[List[int]]]";

// The bounds text is placed between literals and weights, so it must be empty or end with a comma
// and a space.
std::string signature(const char* bounds) {
    return std::string("literals: List[int], ") + bounds +
           "weights: Optional[List[int]] = None, max_var: Optional[int] = None, encoding: str = 'best'" + kResult;
}

// A documentation string: the constraint, its bound parameters, the
// parameters every operation shares, the result, then the examples.
std::string doc(const char* constraint, const char* bounds, const char* examples) {
    // The bounds text holds complete ":param" lines, each ending in a newline, or is empty for the
    // operations whose bound is fixed at 1.
    return std::string(constraint) +
           "\n\n:param literals: the literals, DIMACS ints.\n" + bounds +
           ":param weights: the weight of each literal; None (or all ones) for an unweighted constraint.\n"
           ":param max_var: the maximum variable used so far; by default the highest variable of the literals.\n"
           ":param encoding: a name of card_encodings() when unweighted, of pb_encodings() when weighted.\n"
           ":return: the maximum DIMACS variable id used and the list of clauses.\n\n" +
           examples;
}

}  // namespace

void def_one_shot(Class& c) {
    // Kept in named strings because several registrations below use the pointers from c_str(). The
    // string returned by doc() is a temporary that lives until its def_static call ends.
    std::string one = signature(""), k = signature("bound: int, ");
    std::string range = signature("leqbound: int, geqbound: int, ");
    // Builds a function with the comparator captured and the bound fixed at 1. Its parameters must
    // keep the order of the signature text, which here has no bound.
    auto at_one = [](PyObject* comparator) {
        return [comparator](nb::handle literals, nb::handle weights, nb::handle max_var, nb::handle encoding) {
            return run_at_K(comparator, literals, weights, int_(1), max_var, encoding);
        };
    };
    // The same with the bound as second parameter, matching the signature in k; run_at_K takes it
    // after the weights.
    auto at_k = [](PyObject* comparator) {
        return [comparator](nb::handle literals, nb::handle bound, nb::handle weights, nb::handle max_var,
                            nb::handle encoding) {
            return run_at_K(comparator, literals, weights, bound, max_var, encoding);
        };
    };
    PyObject *lt = QN_STR("<"), *gt = QN_STR(">"), *eq = QN_STR("=");
    const char* bound = ":param bound: the bound on the weighted sum.\n";
    // In the weighted example literal 2 alone weighs 2 and exceeds 1, hence [-2]. Literals 1 and 3
    // weigh 2 together, hence [-3, -1]. No auxiliary variable is needed, so the top stays 3.
    c.def_static({"at_most_one", one.c_str(),
                  doc("At most one of the literals is true (the weighted sum is at most 1).", "",
                      ">>> Encoder.at_most_one(literals=[1, 2, 3])\n"
                      "(5, [[-1, 4], [-4, 5], [-2, -4], [-2, 5], [-3, -5]])\n"
                      ">>> Encoder.at_most_one(literals=[1, 2, 3], weights=[1, 2, 1])\n"
                      "(3, [[-2], [-3, -1]])")
                      .c_str()},
                 at_one(lt));
    c.def_static({"at_least_one", one.c_str(),
                  doc("At least one of the literals is true (the weighted sum is at least 1).", "",
                      ">>> Encoder.at_least_one([1, 2, 3])\n"
                      "(3, [[1, 2, 3]])\n"
                      ">>> Encoder.at_least_one([1, 2, 3], weights=[1, 2, 1])\n"
                      "(6, [[4], [1, 3, -5], [5, 2, -6], [6]])")
                      .c_str()},
                 at_one(gt));
    c.def_static({"exactly_one", one.c_str(),
                  doc("Exactly one of the literals is true (the weighted sum is 1).", "",
                      ">>> Encoder.exactly_one([1, 2, 3])\n"
                      "(5, [[1, 2, 3], [-1, 4], [-4, 5], [-2, -4], [-2, 5], [-3, -5]])\n"
                      ">>> Encoder.exactly_one([1, 2, 3], weights=[1, 2, 1])\n"
                      "(3, [[-2], [3, 1], [-3, -1]])")
                      .c_str()},
                 at_one(eq));
    // With three literals and bound 2 the only forbidden case is all three true, so one clause is
    // enough and the top stays 3.
    c.def_static({"at_most_k", k.c_str(),
                  doc("The weighted sum of the literals is at most bound.", bound,
                      ">>> Encoder.at_most_k([1, 2, 3], 2)\n"
                      "(3, [[-1, -2, -3]])\n"
                      ">>> Encoder.at_most_k([1, 2, 3], 1, weights=[1, 2, 1])\n"
                      "(3, [[-2], [-3, -1]])")
                      .c_str()},
                 at_k(lt));
    // At least 2 of 3 true means at most 1 false, so the first example has the clauses of
    // at_most_one with the signs of 1, 2 and 3 flipped and the same auxiliary variables 4 and 5.
    c.def_static({"at_least_k", k.c_str(),
                  doc("The weighted sum of the literals is at least bound.", bound,
                      ">>> Encoder.at_least_k([1, 2, 3], 2)\n"
                      "(5, [[1, 4], [-4, 5], [2, -4], [2, 5], [3, -5]])\n"
                      ">>> Encoder.at_least_k([1, 2, 3], 1, weights=[1, 2, 1])\n"
                      "(6, [[4], [1, 3, -5], [5, 2, -6], [6]])")
                      .c_str()},
                 at_k(gt));
    // The first example is the at_least_k result for bound 2 followed by the at_most_k clause [-1,
    // -2, -3].
    c.def_static({"exactly_k", k.c_str(),
                  doc("The weighted sum of the literals equals bound.", bound,
                      ">>> Encoder.exactly_k([1, 2, 3], 2)\n"
                      "(5, [[1, 4], [-4, 5], [2, -4], [2, 5], [3, -5], [-1, -2, -3]])\n"
                      ">>> Encoder.exactly_k([1, 2, 3], 1, weights=[1, 2, 1])\n"
                      "(3, [[-2], [3, 1], [-3, -1]])")
                      .c_str()},
                 at_k(eq));
    // Registered directly instead of through at_k, as it takes two bounds. The positional call
    // with 2, 1 means a sum from 1 to 2, the upper limit first.
    c.def_static({"range_k1_k2", range.c_str(),
                  doc("The weighted sum of the literals lies between geqbound and leqbound.",
                      ":param leqbound: the largest sum allowed.\n:param geqbound: the smallest sum allowed.\n",
                      ">>> Encoder.range_k1_k2([1, 2, 3], 2, 1)\n"
                      "(3, [[1, 2, 3], [-1, -2, -3]])\n"
                      ">>> Encoder.range_k1_k2([1, 2, 3], 2, 1, weights=[1, 2, 1])\n"
                      "(9, [[3, 2, 1], [4], [-4, 5], [-3, 5], [-4, -3, 6], [-1, 5], [-4, -1, 6], [-3, -1, 6], "
                      "[-4, -3, -1, 7], [-2, 8], [-6, 8], [-2, -6, 9], [-9]])")
                      .c_str()},
                 range_k1_k2);
    // Registered under these names so that the module can record them in state.steps, which
    // run_at_K and run_encode_pb hand to run_step.
    c.def_static({"_at_K", "comparator, literals, weights, bound, max_var, encoding"}, at_K);
    c.def_static({"_encode_pb", "comparator, literals, weights, bound, max_var, encoding"}, encode_pb);
}

}  // namespace encoders
