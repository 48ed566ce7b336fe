// The encoding listers, get_max_var and the argument checks of Encoder.
#include "encoder.hpp"

namespace encoders {

using namespace qn;

// Its steps are the staticmethod objects that the run_* functions below compare with what the
// class holds now, to choose between the C++ function and a call through the class.
ModuleState state;

Globals global;

namespace {

// A name check: `encoding not in table` raises `message` about it.
void check_name(PyObject* table, nb::handle encoding, const char* message) {
    // The table is read from the class at each check, so an entry that a caller adds or removes
    // counts from the next call on.
    nb::object keys = getattr(encoder_class(), table);
    // The answer is 1, 0 or -1. The last means that the lookup itself raised, as an unhashable
    // encoding does against a dict, and that exception is passed on instead of being reported as
    // an unknown name.
    int found = PySequence_Contains(keys.ptr(), encoding.ptr());
    if (found < 0) throw_error();
    if (!found) raise_format(PyExc_ValueError, message, encoding);
}

// ------------------------------------------------------------ listers

nb::object keys_of(PyObject* table) { return check(PySequence_List(getattr(encoder_class(), table).ptr())); }

// keys_of builds a new list, so the append leaves the class's table as it was. The name is added
// without a look at the keys: a table that already held "totalizer" would list it twice.
nb::object keys_and_totalizer(PyObject* table) {
    nb::object out = keys_of(table);
    check(PyList_Append(out.ptr(), QN_STR("totalizer")));
    return out;
}

// ------------------------------------------------------------ checks

// Literals are non-zero exact ints (check_literal_items), and there is one at least.
void check_literals(nb::handle literals) {
    // Tested before the items, so that an empty list, or None, gets this ValueError rather than an
    // error about its contents.
    if (!truthy(literals)) raise(PyExc_ValueError, "No literals are provided");
    check_literal_items(literals);
}

// Weights are exact ints: the pseudo-Boolean back end takes integer weights only.
void check_weights(nb::handle weights, nb::handle literals) {
    if (!truthy(weights)) raise(PyExc_ValueError, "No weights are provided");
    for_each(weights, [](nb::handle w) {
        // The exact check refuses subclasses of int too: True raises here just as 1.0 does,
        // although Python counts it as an int.
        if (!PyLong_CheckExact(w.ptr())) raise(PyExc_TypeError, "Weights must be an integers list.");
    });
    // A negative length means that Python raised, for example on an iterator, which has no len().
    // That error must go out before the comparison, where two failed lengths of -1 would pass as
    // equal.
    Py_ssize_t nw = PyObject_Length(weights.ptr());
    if (nw < 0) throw_error();
    Py_ssize_t nl = PyObject_Length(literals.ptr());
    if (nl < 0) throw_error();
    if (nw != nl) raise(PyExc_ValueError, "Same nunber of weights and literals must be provided.");
}

void check_card_encoding(nb::handle encoding) {
    check_name(QN_STR("cardenc"), encoding, "Not such \"{}\" encoding available for at most one.");
}

// check_card_encoding_type goes through here rather than calling the check directly, so that a
// class with its own _check_card_encoding has it respected there as well.
void run_check_card_encoding(nb::handle cls, nb::handle encoding) {
    run_step(cls, QN_STR("_check_card_encoding"), state.steps.check_card_encoding, check_card_encoding, encoding);
}

bool equals_text(nb::handle x, PyObject* text) { return compare(x, text, Py_EQ); }

// The encodings that only encode a bound of 1 (an at-least constraint
// excepted: the back end turns it into an at-most one over the negations).
void check_card_encoding_type(nb::handle encoding, nb::handle comparator, nb::handle bound, nb::handle operation) {
    nb::object cls = encoder_class();
    // The name comes first: an unknown encoding is reported as unknown whatever the bound and
    // comparator are.
    run_check_card_encoding(cls, encoding);
    // With "pairwise" and "<", a bound of 1 returns here and a bound of 2 goes on to the error
    // below; with ">" a bound of 2 returns at the next test.
    if (!differs_from_one(bound)) return;
    if (!truthy(check(PyObject_RichCompare(comparator.ptr(), QN_STR(">"), Py_NE)))) return;
    if (!equals_text(encoding, QN_STR("pairwise")) && !equals_text(encoding, QN_STR("bitwise")) &&
        !equals_text(encoding, QN_STR("ladder")))
        return;
    // Looked up only once the call is refused, so an operation that the table lacks goes unnoticed
    // for accepted arguments and raises its own lookup error here.
    nb::object kind = entry(cls, QN_STR("error_not_supported"), operation);
    raise_format(PyExc_ValueError, "{} encoding not supported for {}.", encoding, kind);
}

void check_pb_encoding(nb::handle encoding) {
    check_name(QN_STR("pbenc"), encoding, "Not such \"{}\" pseudo-boolean encoding available for at most one.");
}

void check_inc_amo_encoding(nb::handle encoding) {
    check_name(QN_STR("amoenc"), encoding, "Not such \"{}\" AMO incremental encoding available.");
}

void check_inc_amk_encoding(nb::handle encoding) {
    check_name(QN_STR("amkenc"), encoding, "Not such \"{}\" AMK incremental encoding available.");
}

// Reads a table of its own, apart from check_pb_encoding's: with the names listed in the
// docstrings below, "bdd" passes there and is refused here.
void check_inc_pb_encoding(nb::handle encoding) {
    check_name(QN_STR("inc_pbenc"), encoding, "Not such \"{}\" pseudo-boolean incremental encoding available.");
}

}  // namespace

bool differs_from_one(nb::handle bound) {
    long long v;
    // Plain integers are compared without creating a Python object. The rest take Python's own !=,
    // so 1.0 counts as one, and an exception raised by the comparison reaches the caller.
    if (small_int(bound.ptr(), v)) return v != 1;
    return truthy(check(PyObject_RichCompare(bound.ptr(), int_(1).ptr(), Py_NE)));
}

// ------------------------------------------------------------ shared steps

nb::object run_get_max_var(nb::handle cls, nb::handle literals) {
    // If the class has its own get_max_var, its result is handed back as it is, with no check that
    // it is an int.
    return run_step(cls, QN_STR("get_max_var"), state.steps.get_max_var, max_abs, literals);
}

// The step's result is dropped, here and in the other run_check_* functions: a replacement can
// refuse its arguments only by raising, not by returning False.
void run_check_literals(nb::handle cls, nb::handle literals) {
    run_step(cls, QN_STR("_check_literals"), state.steps.check_literals, check_literals, literals);
}

void run_check_weights(nb::handle cls, nb::handle weights, nb::handle literals) {
    run_step(cls, QN_STR("_check_weights"), state.steps.check_weights, check_weights, weights, literals);
}

// Replacing only _check_card_encoding leaves this step native, yet the replacement still runs,
// because the native function reaches it through the class.
void run_check_card_encoding_type(nb::handle cls, nb::handle encoding, nb::handle comparator, nb::handle bound,
                                  nb::handle operation) {
    run_step(cls, QN_STR("_check_card_encoding_type"), state.steps.check_card_encoding_type,
             check_card_encoding_type, encoding, comparator, bound, operation);
}

void run_check_pb_encoding(nb::handle cls, nb::handle encoding) {
    run_step(cls, QN_STR("_check_pb_encoding"), state.steps.check_pb_encoding, check_pb_encoding, encoding);
}

void run_check_inc_amo_encoding(nb::handle cls, nb::handle encoding) {
    run_step(cls, QN_STR("_check_inc_amo_encoding"), state.steps.check_inc_amo_encoding, check_inc_amo_encoding,
             encoding);
}

void run_check_inc_amk_encoding(nb::handle cls, nb::handle encoding) {
    run_step(cls, QN_STR("_check_inc_amk_encoding"), state.steps.check_inc_amk_encoding, check_inc_amk_encoding,
             encoding);
}

void run_check_inc_pb_encoding(nb::handle cls, nb::handle encoding) {
    run_step(cls, QN_STR("_check_inc_pb_encoding"), state.steps.check_inc_pb_encoding, check_inc_pb_encoding,
             encoding);
}

nb::object pb_config(nb::handle pblib, nb::handle encoding) {
    nb::object config = call(getattr(pblib, QN_STR("PBConfig")));
    if (truthy(check(PyObject_RichCompare(encoding.ptr(), QN_STR("best"), Py_NE)))) {
        // The largest signed 32-bit value, 2^31 - 1. The object is made on the first call that
        // needs it and kept for the life of the process, so later calls share it.
        static PyObject* limit = PyLong_FromLong(2147483647);
        call_method(config, QN_STR("set_max_clause_per_constraint"), nb::handle(limit));
    }
    return config;
}

const PbLimit& pb_limit(nb::handle pblib, nb::handle pb_encoder) {
    // A back end without the constant (a stand-in) has no binary merge.
    PyObject* merge = PyObject_GetAttr(pblib.ptr(), QN_STR("PB_BINARY_MERGE"));
    if (!merge) {
        // Only a missing attribute selects the default limit; any other exception goes to the
        // caller. The error must be cleared before returning normally, or Python would find it
        // still set after a call that succeeded.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return kPbSum;
    }
    // PyObject_GetAttr returned a new reference, which nb::steal takes over, so it is released on
    // every way out, including a comparison that raises.
    return compare(pb_encoder, nb::steal(merge), Py_EQ) ? kBinaryMergeSum : kPbSum;
}

// The weights and bound to hand PBLib for the constraint `weights comp
// bound`, comp one of pblib's comparators (fit_pb_range); as given for any
// other comparator.
PbFit fit_pb_constraint(nb::handle pblib, nb::handle comp, nb::handle weights, nb::handle bound,
                        nb::handle pb_encoder) {
    PbSide side;
    // The constants are read from the pblib passed in and compared with Python's ==, so a
    // substitute back end may use values of its own for them.
    if (compare(comp, getattr(pblib, QN_STR("LEQ")), Py_EQ)) side = PbSide::leq;
    else if (compare(comp, getattr(pblib, QN_STR("GEQ")), Py_EQ)) side = PbSide::geq;
    else if (compare(comp, getattr(pblib, QN_STR("BOTH")), Py_EQ)) side = PbSide::both;
    else return {nb::borrow(weights), nb::borrow(bound), nb::borrow(bound)};
    // There is a single bound here but fit_pb_range takes two, so it is given twice; for BOTH this
    // asks for a sum equal to the bound.
    return fit_pb_range(weights, side, bound, bound, pb_limit(pblib, pb_encoder));
}

// ------------------------------------------------------------ definitions

void def_tables_and_checks(Class& c) {
    // The listers read their table when called, not when the class is built, so the lists in the
    // docstrings hold for unchanged tables only.
    c.def_static({"pb_encodings", "-> List[str]",
                  "The names of the pseudo-Boolean encodings.\n\n"
                  ">>> Encoder.pb_encodings()\n"
                  "['best', 'bdd', 'seqcounter', 'sortnetwork', 'adder', 'binarymerge']"},
                 [] { return keys_of(QN_STR("pbenc")); });
    c.def_static({"card_encodings", "-> List[str]",
                  "The names of the cardinality encodings.\n\n"
                  ">>> Encoder.card_encodings()\n"
                  "['best', 'pairwise', 'seqcounter', 'sortnetwrk', 'cardnetwrk', 'bitwise', 'ladder', "
                  "'totalizer', 'mtotalizer', 'kmtotalizer']"},
                 [] { return keys_of(QN_STR("cardenc")); });
    c.def_static({"get_incremental_pb_encodings", "-> List[str]",
                  "The names of the incremental pseudo-Boolean encodings.\n\n"
                  ">>> Encoder.get_incremental_pb_encodings()\n"
                  "['best', 'seqcounter', 'adder']"},
                 [] { return keys_of(QN_STR("inc_pbenc")); });
    c.def_static({"get_incremental_amo_encodings", "-> List[str]"},
                 [] { return keys_and_totalizer(QN_STR("amoenc")); });
    c.def_static({"get_incremental_amk_encodings", "-> List[str]"},
                 [] { return keys_and_totalizer(QN_STR("amkenc")); });
    c.def_static({"get_max_var", "literals: List[int] -> int",
                  "The highest variable id the literals use: the largest absolute value among them."},
                 max_abs);
    // These names must match the strings that the run_* functions pass to run_step, and the
    // functions must be the same ones. Under a different name the lookup would miss our
    // staticmethod, and the step would be called through the class by a name it does not have.
    c.def_static({"_check_literals", "literals"}, check_literals);
    c.def_static({"_check_weights", "weights, literals"}, check_weights);
    c.def_static({"_check_card_encoding", "encoding"}, check_card_encoding);
    c.def_static({"_check_card_encoding_type", "encoding, comparator, bound, operation"}, check_card_encoding_type);
    c.def_static({"_check_pb_encoding", "encoding"}, check_pb_encoding);
    c.def_static({"_check_inc_amo_encoding", "encoding"}, check_inc_amo_encoding);
    c.def_static({"_check_inc_amk_encoding", "encoding"}, check_inc_amk_encoding);
    c.def_static({"_check_inc_pb_encoding", "encoding"}, check_inc_pb_encoding);
}

}  // namespace encoders
