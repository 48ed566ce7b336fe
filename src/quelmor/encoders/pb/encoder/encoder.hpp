// quelmor.encoders.pb.encoder: what the files of the module share.
//
// `Encoder` is a namespace of static methods. Each operation finds the class
// through the module global `Encoder` and reads its tables and the module
// global `pblib` at every call, so a caller's change to a table or a back end
// is seen. A step that one operation runs through another (`_at_K`, the
// checks, `get_max_var`) takes its native path while the class still holds
// our function under that name, and is called through the class otherwise.
#pragma once

#include "qn.hpp"

namespace qn::encoders {

namespace nb = nanobind;

// The staticmethod objects that the class body holds (leaked references).
struct Steps {
    nb::handle get_max_var, check_literals, check_weights, check_card_encoding, check_card_encoding_type,
        check_pb_encoding, at_K, encode_pb;
};

struct ModuleState {
    nb::handle globals;  // the module's __dict__
    Steps steps;
};
extern ModuleState state;

// A module global looked up now; NameError as Python reports it when absent.
nb::object global(PyObject* name);
inline nb::object encoder_class() { return global(QN_STR("Encoder")); }
inline nb::object pblib() { return global(QN_STR("pblib")); }

// Whether `cls` still resolves `name` to our own staticmethod `native`.
inline bool ours(nb::handle cls, PyObject* name, nb::handle native) {
    return PyType_Check(cls.ptr()) && _PyType_Lookup((PyTypeObject*)cls.ptr(), name) == native.ptr();
}

// table[key] for the class attribute `table`.
inline nb::object entry(nb::handle cls, PyObject* table, nb::handle key) {
    return check(PyObject_GetItem(getattr(cls, table).ptr(), key.ptr()));
}

// Calls fn(item) for each element of `seq` in order: lists by index (seen
// as their list iterator sees them), everything else through iteration.
template <class F>
void for_each(nb::handle seq, F&& fn) {
    if (PyList_CheckExact(seq.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) fn(nb::borrow(PyList_GET_ITEM(seq.ptr(), i)));
        return;
    }
    nb::object it = check(PyObject_GetIter(seq.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) fn(nb::steal(raw));
    if (PyErr_Occurred()) throw_error();
}

// `not weights or all(w == 1 for w in weights)`.
bool unweighted(nb::handle weights);

// The steps, native or through the class (see above). `cls` is the class
// found by the calling operation.
nb::object run_get_max_var(nb::handle cls, nb::handle literals);
void run_check_literals(nb::handle cls, nb::handle literals);
void run_check_weights(nb::handle cls, nb::handle weights, nb::handle literals);
void run_check_card_encoding_type(nb::handle cls, nb::handle encoding, nb::handle comparator, nb::handle bound,
                                  nb::handle operation);
void run_check_pb_encoding(nb::handle cls, nb::handle encoding);

// A new PBConfig for `encoding` with its clause limit lifted for every name
// but "best"; the encoder itself is left to the caller.
nb::object pb_config(nb::handle pblib, nb::handle encoding);

// Adds the listers, get_max_var and the checks to the class body.
void def_tables_and_checks(Class& c);
// Adds the one-shot encodings.
void def_one_shot(Class& c);

}  // namespace qn::encoders
