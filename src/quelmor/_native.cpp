// The function type behind every method and function the package defines in
// C++. It behaves like a Python function where users can tell: it binds as a
// method, carries a writable __dict__ (so __doc__, __qualname__, functools.wraps
// and decorators' attributes just work), reports an inspect.Signature, and
// pickles by qualified name.
#include <nanobind/nanobind.h>
#include <structmember.h>

#include "qn_function.h"
#include "qn_layout.hpp"

namespace nb = nanobind;

namespace {

QnAPI api{QN_API_VERSION, nullptr, nullptr, nullptr};

// Calls of native functions nest as calls of Python functions do, and count
// against the interpreter's recursion limit the same way: code recursing
// through them too deep raises RecursionError instead of overflowing the C
// stack (from 3.12 on, the interpreter no longer counts C levels against
// that limit).
thread_local int depth = 0;

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<QnFunctionObject*>(self);
    if (++depth > Py_GetRecursionLimit()) {
        --depth;
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    PyObject* r = f->call(self, args, nargsf, kwnames);
    --depth;
    return r;
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<QnFunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->params);
    Py_VISIT(f->return_annotation);
    Py_VISIT(f->signature);
    Py_VISIT(f->state);
    return 0;
}

int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<QnFunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->params);
    Py_CLEAR(f->return_annotation);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->state);
    return 0;
}

void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<QnFunctionObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    if (f->free_data && f->data) f->free_data(f->data);
    f->data = nullptr;
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* dict_item(PyObject* self, const char* key) {
    auto* f = reinterpret_cast<QnFunctionObject*>(self);
    if (!f->dict) return nullptr;
    return PyDict_GetItemString(f->dict, key);  // borrowed
}

PyObject* fn_repr(PyObject* self) {
    // Held while str() of it runs, which may replace the entry.
    PyObject* q = Py_XNewRef(dict_item(self, "__qualname__"));
    if (!q) return PyUnicode_FromFormat("<function at %p>", self);
    PyObject* r = PyUnicode_FromFormat("<function %S at %p>", q, self);
    Py_DECREF(q);
    return r;
}

PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickle as a global, the way module-level functions are pickled.
    PyObject* q = dict_item(self, "__qualname__");
    if (!q) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a function without __qualname__");
        return nullptr;
    }
    return Py_NewRef(q);
}

PyObject* build_signature(QnFunctionObject* f) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object Parameter = inspect.attr("Parameter"), Signature = inspect.attr("Signature");
    nb::object pempty = Parameter.attr("empty");
    nb::list params;
    for (nb::handle item : nb::borrow<nb::tuple>(f->params)) {
        nb::tuple t = nb::borrow<nb::tuple>(item);
        nb::handle def = t[2], ann = t[3];
        // Parameter accepts the kind as its number.
        params.append(Parameter(t[0], t[1], nb::arg("default") = def.is(api.empty) ? pempty : def,
                                nb::arg("annotation") = ann.is(api.empty) ? pempty : ann));
    }
    nb::handle ret = f->return_annotation;
    if (!ret || ret.is(api.empty)) return Signature(params).release().ptr();
    return Signature(params, nb::arg("return_annotation") = ret).release().ptr();
}

PyObject* fn_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<QnFunctionObject*>(self);
    if (PyObject* own = dict_item(self, "__signature__")) return Py_NewRef(own);
    if (!f->params) {
        // Lets inspect.signature follow __wrapped__ like it does for wrappers.
        PyErr_SetString(PyExc_AttributeError, "__signature__");
        return nullptr;
    }
    if (!f->signature) {
        try {
            f->signature = build_signature(f);
        } catch (nb::python_error& e) {
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

int fn_set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<QnFunctionObject*>(self);
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    if (value == nullptr) {
        if (PyDict_DelItemString(f->dict, "__signature__") < 0) return -1;
        return 0;
    }
    return PyDict_SetItemString(f->dict, "__signature__", value);
}

PyGetSetDef fn_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", fn_get_signature, fn_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef fn_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(QnFunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(QnFunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(QnFunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_dealloc, (void*)fn_dealloc},
    {Py_tp_traverse, (void*)fn_traverse},
    {Py_tp_clear, (void*)fn_clear},
    {Py_tp_call, (void*)PyVectorcall_Call},
    {Py_tp_descr_get, (void*)fn_descr_get},
    {Py_tp_repr, (void*)fn_repr},
    {Py_tp_getset, fn_getset},
    {Py_tp_methods, fn_methods},
    {Py_tp_members, fn_members},
    {0, nullptr},
};

// Immutable, as the interpreter's own function types are: its specializing
// bytecode caches only descriptors of immutable types, so `obj.method(...)`
// on a class of ours otherwise takes the generic method lookup every time.
PyType_Spec fn_spec = {
    "quelmor._native.function",
    sizeof(QnFunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
    fn_slots,
};

}  // namespace

NB_MODULE(_native, m) {
    m.doc() = "The native function type behind the package's methods and functions, shared through its capsule.";
    PyObject* tp = PyType_FromSpec(&fn_spec);
    if (!tp) throw nb::python_error();
    api.function_type = reinterpret_cast<PyTypeObject*>(tp);
    api.vectorcall = fn_vectorcall;
    nb::object empty = nb::module_::import_("builtins").attr("object")();
    api.empty = empty.release().ptr();
    m.attr("function") = nb::handle(tp);
    m.attr("EMPTY") = nb::handle(api.empty);
    // The fast paths of src/native/qn_layout that passed their self-test
    // here (each module runs the test on its own, with the same outcome).
    m.def("_layout_paths", [] {
        qn::mro_lookup(&PyBaseObject_Type, nb::str("__init__").ptr());  // runs the self-test if not yet run
        const qn::layout::Paths& p = qn::layout::paths;
        nb::dict d;
        d["types"] = p.types;
        d["ints"] = p.ints;
        d["fields"] = p.fields;
        d["dicts"] = p.dicts;
        return d;
    });
    PyObject* cap = PyCapsule_New(&api, kNativeCapsule, nullptr);
    if (!cap) throw nb::python_error();
    m.attr("_C_API") = nb::steal(cap);
}
