// quelmor.encoders.pb.encoder: what the files of the module share.
//
// `Encoder` is a namespace of static methods. Each operation finds the class
// through the module global `Encoder` and reads its tables and the module
// global `pblib` at every call, so a caller's change to a table or a back end
// is seen. A step that one operation runs through another (`_at_K`, the
// checks, `get_max_var`) takes its native path while the class still holds
// our function under that name, and is called through the class otherwise.
//
// Every back-end call runs with the cycle collector paused: the back ends
// make one list per clause and no cycle, and the collections those
// allocations start (full ones walk every clause list the binding leaks)
// made an encoding up to twice as long.
//
// Back-end traits a reader of the tests and benchmarks meets: the pinned
// PBLib binding never frees what it returns (the clauses of get_clauses and
// encode_both carry one reference too many, and the native side of each
// encoding is kept), for direct callers too; PBLib fills process-wide tables
// on its first encodings of a size, and its sorting network comes out
// otherwise (other clauses, the same count and top) on some first encodings
// in a process. The cardinality module's ITotalizer numbers above its
// literals whatever top_id it is given.
#pragma once

#include "encoders/pb/pb_shared.hpp"
#include "qn_pyobj.hpp"

namespace encoders {

using namespace qn;

namespace nb = nanobind;

// The staticmethod objects that the class body holds (leaked references).
struct Steps {
    nb::handle get_max_var, check_literals, check_weights, check_card_encoding, check_card_encoding_type,
        check_pb_encoding, check_inc_amo_encoding, check_inc_amk_encoding, check_inc_pb_encoding, at_K, encode_pb,
        init_inc_totalizer, extend_inc_totalizer, setup_inc_config;
};

struct ModuleState {
    Steps steps;
};
extern ModuleState state;

// The module's globals, looked up at each use.
extern Globals global;
inline nb::object encoder_class() { return global(QN_STR("Encoder")); }
inline nb::object pblib() { return global(QN_STR("pblib")); }

// Whether `cls` still resolves `name` to our own staticmethod `native`.
inline bool ours(nb::handle cls, PyObject* name, nb::handle native) {
    return PyType_Check(cls.ptr()) && qn::mro_lookup((PyTypeObject*)cls.ptr(), name) == native.ptr();
}

// table[key] for the class attribute `table`.
inline nb::object entry(nb::handle cls, PyObject* table, nb::handle key) {
    return check(PyObject_GetItem(getattr(cls, table).ptr(), key.ptr()));
}

// Runs the step `name` of the class `cls` found by the calling operation:
// fn(args...) while the class holds our staticmethod `native` under that
// name, the class's own step otherwise.
template <class F, class... A>
nb::object run_step(nb::handle cls, PyObject* name, nb::handle native, F&& fn, A... args) {
    if (!ours(cls, name, native)) return call_method(cls, name, args...);
    if constexpr (std::is_void_v<decltype(fn(args...))>) {
        fn(args...);
        return nb::none();
    } else {
        return fn(args...);
    }
}

// The cycle collector is paused during a back-end encoding
// (qn::CollectorPaused): the back ends make a list per clause (a million for
// a large encoding) and no cycle, yet every 700 of them would start a
// collection, and now and then a full one walking every tracked object
// again, the clause lists the PBLib binding leaks included (the sequential
// counter over 1,000 weighted literals took up to twice as long).
using qn::CollectorPaused;

// The steps, native or through the class (see above).
nb::object run_get_max_var(nb::handle cls, nb::handle literals);
void run_check_literals(nb::handle cls, nb::handle literals);
void run_check_weights(nb::handle cls, nb::handle weights, nb::handle literals);
void run_check_card_encoding_type(nb::handle cls, nb::handle encoding, nb::handle comparator, nb::handle bound,
                                  nb::handle operation);
void run_check_pb_encoding(nb::handle cls, nb::handle encoding);
void run_check_inc_amo_encoding(nb::handle cls, nb::handle encoding);
void run_check_inc_amk_encoding(nb::handle cls, nb::handle encoding);
void run_check_inc_pb_encoding(nb::handle cls, nb::handle encoding);

// The message `text` with its fields filled by str.format, as raised.
template <class... A>
[[noreturn]] void raise_format(PyObject* type, const char* text, A... fields) {
    nb::object msg = call_method(nb::str(text), QN_STR("format"), fields...);
    raise_obj(type, msg);
}

// `bound != 1`, as the interpreter compares.
bool differs_from_one(nb::handle bound);

inline nb::object plus_one(nb::handle max_var) { return check(PyNumber_Add(max_var.ptr(), int_(1).ptr())); }

// max_var, or the highest variable of the literals when it is false.
inline nb::object top_or_default(nb::handle cls, nb::handle literals, nb::handle max_var) {
    if (truthy(max_var)) return nb::borrow(max_var);
    return run_get_max_var(cls, literals);
}

// A new PBConfig for `encoding` with its clause limit lifted for every name
// but "best"; the encoder itself is left to the caller.
nb::object pb_config(nb::handle pblib, nb::handle encoding);

// The limit on the weights that the PBLib encoder `pb_encoder` (a pbenc
// value) computes within.
const PbLimit& pb_limit(nb::handle pblib, nb::handle pb_encoder);
// The weights and bound that PBLib takes for `weights comp bound` (comp a
// pblib comparator) with the encoder `pb_encoder`: the same constraint in
// numbers it computes with correctly, or ValueError (fit_pb_range); `bound`
// is PbFit::geq for GEQ, PbFit::leq otherwise.
PbFit fit_pb_constraint(nb::handle pblib, nb::handle comp, nb::handle weights, nb::handle bound,
                        nb::handle pb_encoder);

// Adds the listers, get_max_var and the checks to the class body.
void def_tables_and_checks(Class& c);
// Adds the one-shot encodings.
void def_one_shot(Class& c);
// Adds the incremental at-most-k encodings.
void def_incremental(Class& c);

}  // namespace encoders
