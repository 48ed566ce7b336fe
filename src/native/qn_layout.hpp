// The one place that knows interpreter-version layouts.
//
// Everything else in the package uses the public C API. The few steps of
// hot paths that gain from knowing how one CPython version lays out its
// objects ask this file, which offers each of them twice: a generic path
// over the public API that is always correct, and, for the interpreters it
// knows (chosen at build time from PY_VERSION_HEX), a fast path. A
// self-test runs once per module, the first time any of this is used
// (while the module loads), and tries every fast path against the generic
// one on objects of its own; a fast path that fails it is never taken. An
// interpreter this file does not know (3.14 and later) gets the generic
// paths only. docs/architecture.md ("Version-specific code") lists what
// each version gets.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace qn {

namespace nb = nanobind;

// ---------------------------------------------------------------- types

// The attribute `name` (a str) as the MRO of t resolves it, borrowed (the
// class dict holding it keeps it), or null. Never sets an error and keeps
// one already set; runs no Python code when the class dicts on the way
// hold str keys only (the ones class statements and type() make), so the
// callers may use it between native steps that hold borrowed pointers.
PyObject* mro_lookup(PyTypeObject* t, PyObject* name);

// t.__dict__ itself (a new reference): the interpreter keeps the dicts of
// builtin types apart from the type objects on some versions.
PyObject* type_dict(PyTypeObject* t);

// A nonzero number that changes whenever t or one of its bases changes (an
// assignment to a class attribute or to __bases__, PyType_Modified), for
// caches of facts about t; 0 when none can be had, and then nothing may be
// kept about t.
unsigned int type_version(PyTypeObject* t);

// ---------------------------------------------------------------- ints

// The value of an int (an int subclass included) of at most one internal
// digit (|v| < 2**30), read in place: the common literal, on the hottest
// loops. False for any other int.
bool compact_int(PyObject* o, long long& v);

// ---------------------------------------------------------------- instance attributes

// One instance attribute, read and written as getattr and setattr do. Where
// the object's class has the generic attribute access and no class
// attribute of that name (checked once per class version), the attribute
// is the instance's own entry, which the fast path reads and writes where
// the interpreter keeps it; anything else takes getattr and setattr.
class InstanceField {
public:
    void init(const char* name);  // before any use (the name is interned)
    PyObject* name() const { return name_; }
    // o.<name>, borrowed, when it can be read in place (no Python code
    // runs); null when the generic path has to answer.
    PyObject* peek(PyObject* o);
    // o.<name>
    nb::object get(PyObject* o);
    // o.<name> = v
    void set(PyObject* o, PyObject* v);

private:
    struct Slot {
        PyTypeObject* type = nullptr;  // compared only, never followed
        unsigned int version = 0;
        void* keys = nullptr;
        int ix = -1;
    };
    static constexpr int kSlots = 64;
    PyObject* name_ = nullptr;
    Slot slots_[kSlots];
    friend struct LayoutSelfTest;
};

// ---------------------------------------------------------------- memory hints

// Asks the memory system for what reading an object's header and its
// attributes will touch. Hints only: nothing is read.
void prefetch_object(PyObject* o);
// The array of o's attribute values, when o keeps one (then true).
bool prefetch_instance_values(PyObject* o);

// ---------------------------------------------------------------- dicts

// True when the exact dict d is known to hold str keys only (its lookups
// of a str then run no Python code); false when that is not known.
bool dict_str_keys(PyObject* d);
// The steps of a lookup of the str `key` in the exact dict d, one memory
// hint each (stage 0: the slot of the hash table, 1: the entry, 2: the key
// stored there), each valid once the one before has come in. False when
// there is nothing further to ask for.
bool prefetch_dict_lookup(PyObject* d, PyObject* key, int stage);

}  // namespace qn
