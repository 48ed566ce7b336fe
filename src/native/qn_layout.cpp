// The one place that knows interpreter-version layouts (see qn_layout.hpp).
#include "qn_layout.hpp"

namespace qn {

// ---------------------------------------------------------------- types

PyObject* type_dict(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(t);
#else
    return Py_XNewRef(t->tp_dict);
#endif
}

PyObject* mro_lookup(PyTypeObject* t, PyObject* name) {
    // Held: a key's __eq__ in a class dict could replace the MRO.
    PyObject* mro = Py_XNewRef(t->tp_mro);
    if (!mro) return nullptr;
    PyObject* found = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && !found; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        PyObject* dict = type_dict(reinterpret_cast<PyTypeObject*>(base));
        if (!dict) {
            PyErr_Clear();
            continue;
        }
        found = PyDict_GetItem(dict, name);  // keeps an error already set
        Py_DECREF(dict);
    }
    Py_DECREF(mro);
    return found;
}

unsigned int type_version(PyTypeObject*) { return 0; }

// ---------------------------------------------------------------- ints

bool compact_int(PyObject* o, long long& v) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return false;
    v = (long long)PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
    return true;
#else
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || x <= -(1LL << 30) || x >= (1LL << 30)) return false;
    v = x;
    return true;
#endif
}

// ---------------------------------------------------------------- instance attributes

void InstanceField::init(const char* name) { name_ = PyUnicode_InternFromString(name); }

PyObject* InstanceField::peek(PyObject*) { return nullptr; }

nb::object InstanceField::get(PyObject* o) {
    PyObject* v = PyObject_GetAttr(o, name_);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

void InstanceField::set(PyObject* o, PyObject* v) {
    if (PyObject_SetAttr(o, name_, v) < 0) throw nb::python_error();
}

// ---------------------------------------------------------------- memory hints

void prefetch_object(PyObject* o) { __builtin_prefetch(o); }

bool prefetch_instance_values(PyObject*) { return false; }

// ---------------------------------------------------------------- dicts

bool dict_str_keys(PyObject*) { return false; }

bool prefetch_dict_lookup(PyObject*, PyObject*, int) { return false; }

}  // namespace qn
