// The native callable type shared by every extension module of the package.
//
// One type object exists per process; it lives in quelmor._native and is
// reached through the capsule quelmor._native._C_API. The module that creates
// a function supplies its own trampoline `call` (so C++ exceptions are caught
// in the shared object that threw them) and owns `data`.
#pragma once
#include <Python.h>

extern "C" {

typedef PyObject* (*qn_call_fn)(PyObject* self, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames);

struct QnFunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // forwards to `call`
    PyObject* dict;             // __name__, __qualname__, __module__, __doc__, ...
    PyObject* weakrefs;
    // Signature description: a tuple of (name, kind, default, annotation)
    // with kinds numbered as inspect.Parameter's; absent default or
    // annotation hold QnAPI::empty. NULL hides the signature (wrappers, whose
    // signature inspect finds by following __wrapped__).
    PyObject* params;
    PyObject* return_annotation;  // QnAPI::empty when absent
    PyObject* signature;          // built on first request
    qn_call_fn call;
    void* data;
    void (*free_data)(void*);
    // Python state of the implementation (what a closure would hold), seen
    // by the garbage collector; NULL when unused.
    PyObject* state;
};

struct QnAPI {
    int version;
    PyTypeObject* function_type;
    PyObject* empty;  // marker for "no default" / "no annotation"
    vectorcallfunc vectorcall;  // to store in QnFunctionObject::vectorcall
};

#define QN_API_VERSION 2
}

inline constexpr const char* kNativeCapsule = "quelmor._native._C_API";
