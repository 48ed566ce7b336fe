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
// interpreter this file does not know (3.14 and later, free-threaded
// builds) gets the generic paths only. docs/architecture.md ("Version-
// specific code") lists what each version gets.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

// The fast paths compiled for this interpreter.
#if !defined(Py_LIMITED_API) && !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030A0000 && \
    PY_VERSION_HEX < 0x030E0000
// _PyType_Lookup (exported, answered from the interpreter's method cache)
// and tp_version_tag.
#define QN_LAYOUT_TYPES 1
#if PY_VERSION_HEX < 0x030C0000
// An int's digits in place (3.12 has public functions for it).
#define QN_LAYOUT_INTS 1
#endif
#if PY_VERSION_HEX >= 0x030B0000
// Instance attributes in their values array, and the tables of dicts.
#define QN_LAYOUT_VALUES 1
#endif
#endif

namespace qn {

namespace nb = nanobind;

namespace layout {

// The fast paths that passed the self-test: none before it has run, none
// for ever on an interpreter this file does not know.
struct Paths {
    bool started = false;
    bool types = false;   // mro_lookup, type_version
    bool ints = false;    // compact_int
    bool fields = false;  // InstanceField, prefetch_instance_values
    bool dicts = false;   // dict_str_keys, prefetch_dict_lookup
};
extern Paths paths;
// Runs the self-test, once.
void start();

PyObject* lookup_slow(PyTypeObject* t, PyObject* name);
unsigned int version_slow(PyTypeObject* t);
bool compact_int_slow(PyObject* o, long long& v);

#ifdef QN_LAYOUT_TYPES
// The version t has now, 0 when it has none (nothing assigns one).
inline unsigned int current_version(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030D0000
    return t->tp_version_tag;  // 0 is never a valid tag
#else
    return PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) ? t->tp_version_tag : 0;
#endif
}
#endif

#ifdef QN_LAYOUT_VALUES
#if PY_VERSION_HEX >= 0x030D0000
// 3.13 keeps the values inline, right after the object's header, with
// their capacity, the number in use, and whether they are the instance's
// attributes still (not once a __dict__ of its own has taken over); the
// insertion order follows the last value.
struct InlineValues {
    uint8_t capacity, size, embedded, valid;
    PyObject* values[1];
};
inline InlineValues* inline_values(PyObject* o) {
    return PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_INLINE_VALUES)
               ? reinterpret_cast<InlineValues*>(reinterpret_cast<char*>(o) + sizeof(PyObject))
               : nullptr;
}
inline PyObject** values_of(PyObject* o) {
    InlineValues* v = inline_values(o);
    return v && v->valid ? v->values : nullptr;
}
inline PyObject* value_at(PyObject* o, int ix) {
    InlineValues* v = inline_values(o);
    return v && v->valid && ix < v->capacity ? v->values[ix] : nullptr;
}
#else
// 3.11 and 3.12 keep the values in an array of their own, reached through
// the words before the object: 3.11 keeps its pointer four words before
// (null once the instance has a __dict__ of its own), 3.12 three words
// before, tagged in its lowest bit (else the word holds the __dict__).
inline PyObject** values_of(PyObject* o) {
    if (!PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    char* p = reinterpret_cast<char**>(o)[-3];
    return reinterpret_cast<uintptr_t>(p) & 1 ? reinterpret_cast<PyObject**>(p + 1) : nullptr;
#else
    return reinterpret_cast<PyObject***>(o)[-4];
#endif
}
inline PyObject* value_at(PyObject* o, int ix) {
    PyObject** values = values_of(o);
    return values ? values[ix] : nullptr;
}
#endif
// The keys that the instances of a class made by a class statement share.
inline void* shared_keys(PyTypeObject* t) {
    return PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) ? reinterpret_cast<PyHeapTypeObject*>(t)->ht_cached_keys
                                                      : nullptr;
}
// Stores v at ix, as the interpreter stores an attribute there; false when
// it has to be done the generic way.
bool store_at(PyObject* o, int ix, PyObject* v);
#endif

}  // namespace layout

// ---------------------------------------------------------------- types

// The attribute `name` (a str) as the MRO of t resolves it, borrowed (the
// class dict holding it keeps it), or null. Never sets an error (call it
// with none set); runs no Python code when the class dicts on the way hold
// str keys only (the ones class statements and type() make), so callers
// may use it between native steps that hold borrowed pointers.
inline PyObject* mro_lookup(PyTypeObject* t, PyObject* name) {
#ifdef QN_LAYOUT_TYPES
    if (layout::paths.types) return _PyType_Lookup(t, name);
#endif
    return layout::lookup_slow(t, name);
}

// t.__dict__ itself (a new reference): the interpreter keeps the dicts of
// builtin types apart from the type objects on some versions.
PyObject* type_dict(PyTypeObject* t);

// A nonzero number that changes whenever t or one of its bases changes (an
// assignment to a class attribute or to __bases__, PyType_Modified), for
// caches of facts about t; 0 when none can be had, and then nothing may be
// kept about t.
inline unsigned int type_version(PyTypeObject* t) {
#ifdef QN_LAYOUT_TYPES
    if (layout::paths.types)
        if (unsigned int v = layout::current_version(t)) return v;
#endif
    return layout::version_slow(t);
}

// ---------------------------------------------------------------- ints

// The value of an int (an int subclass included) of at most one internal
// digit (|v| < 2**30), read in place: the common literal, on the hottest
// loops. False for any other int.
inline bool compact_int(PyObject* o, long long& v) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return false;
    v = (long long)PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
    return true;
#else
#ifdef QN_LAYOUT_INTS
    if (layout::paths.ints) {
        Py_ssize_t size = Py_SIZE(o);
        if (size < -1 || size > 1) return false;
        v = size == 0 ? 0 : size * (long long)reinterpret_cast<PyLongObject*>(o)->ob_digit[0];
        return true;
    }
#endif
    return layout::compact_int_slow(o, v);
#endif
}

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
    PyObject* peek(PyObject* o) const {
#ifdef QN_LAYOUT_VALUES
        int ix = slot(Py_TYPE(o));
        if (ix >= 0) return layout::value_at(o, ix);
#else
        (void)o;
#endif
        return nullptr;
    }
    // o.<name>
    nb::object get(PyObject* o) {
#ifdef QN_LAYOUT_VALUES
        int ix = slot(Py_TYPE(o));
        if (ix >= 0)
            if (PyObject* v = layout::value_at(o, ix)) return nb::borrow(v);
        return get_slow(o, ix);
#else
        return get_slow(o, kGeneric);
#endif
    }
    // o.<name> = v
    void set(PyObject* o, PyObject* v) {
#ifdef QN_LAYOUT_VALUES
        int ix = slot(Py_TYPE(o));
        if (ix >= 0 && layout::store_at(o, ix, v)) return;
        set_slow(o, v, ix);
#else
        set_slow(o, v, kGeneric);
#endif
    }

private:
    static constexpr int kUnlearnt = -1, kGeneric = -2;
    struct Slot {
        PyTypeObject* type = nullptr;  // compared only, never followed
        unsigned int version = 0;
        void* keys = nullptr;
        int ix = kUnlearnt;
    };
    static constexpr int kSlots = 64;
    static size_t slot_of(PyTypeObject* t) { return (reinterpret_cast<uintptr_t>(t) >> 4) & (kSlots - 1); }
#ifdef QN_LAYOUT_VALUES
    // Where instances of t keep the attribute: its index in their values,
    // kUnlearnt when not learnt for t as it is, kGeneric when t needs the
    // generic path.
    int slot(PyTypeObject* t) const {
        if (!layout::paths.fields) return kGeneric;
        const Slot& e = slots_[slot_of(t)];
        if (e.type != t || e.version != layout::current_version(t) || e.keys != layout::shared_keys(t))
            return kUnlearnt;
        return e.ix;
    }
#endif
    nb::object get_slow(PyObject* o, int ix);
    void set_slow(PyObject* o, PyObject* v, int ix);
    // Learns where instances of type(o) keep the attribute.
    void learn(PyObject* o);
    void forget();

    PyObject* name_ = nullptr;
    Slot slots_[kSlots];
    friend struct SelfTest;
};

// ---------------------------------------------------------------- memory hints

// Asks the memory system for what reading an object's header and its
// attributes will touch. Hints only: nothing is read.
inline void prefetch_object(PyObject* o) {
    const char* p = reinterpret_cast<const char*>(o);
    __builtin_prefetch(p);
#if defined(QN_LAYOUT_VALUES) && PY_VERSION_HEX < 0x030D0000
    __builtin_prefetch(p - 32);  // the words before the header that lead to the values
#endif
}
// The attribute values of o, when o keeps them apart from its header (then
// true).
inline bool prefetch_instance_values(PyObject* o) {
#ifdef QN_LAYOUT_VALUES
    if (!layout::paths.fields) return false;
#if PY_VERSION_HEX >= 0x030D0000
    if (!layout::inline_values(o)) return false;
    __builtin_prefetch(reinterpret_cast<const char*>(o) + 64);  // the values after the first line
    return true;
#else
    PyObject** values = layout::values_of(o);
    if (values) __builtin_prefetch(values);
    return values != nullptr;
#endif
#else
    (void)o;
    return false;
#endif
}

// ---------------------------------------------------------------- dicts

// True when the exact dict d is known to hold str keys only (its lookups
// of a str then run no Python code); false when that is not known.
bool dict_str_keys(PyObject* d);
// The steps of a lookup of the str `key` in the exact dict d, one memory
// hint each (stage 0: the slot of the hash table, 1: the entry, 2: the key
// stored there), each reading what the one before asked for. False when
// there is nothing further to ask for.
bool prefetch_dict_lookup(PyObject* d, PyObject* key, int stage);

}  // namespace qn
