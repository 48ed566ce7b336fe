// Object-model helpers: named tuples, values, unpacking, output.
#include "qn_pyobj.hpp"


namespace qn {

namespace {
Late deepcopy_fn("copy", "deepcopy");
}

// Each thread has its own C stack, hence its own count. A guard whose constructor throws takes its
// step back itself, as its destructor will not run.
thread_local int native_depth = 0;

void raise_recursion(const char* where) {
    // where is appended as it stands, so it has to bring its own leading space.
    raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + where);
}

nb::object namedtuple(nb::handle module, const char* name, std::initializer_list<const char*> fields) {
    nb::list names;
    for (const char* f : fields) names.append(nb::str(f));
    nb::object factory = import("collections").attr("namedtuple");
    // Without module=, namedtuple takes the name from the calling Python frame, and native code
    // has no such frame of its own.
    nb::object cls = factory(nb::str(name), names, nb::arg("module") = getattr(module, QN_STR("__name__")));
    check(PyObject_SetAttrString(module.ptr(), name, cls.ptr()));
    return cls;
}

std::string class_name(nb::handle o) {
    // tp_name would not do: for types defined in C it can carry the module in front, as in
    // "collections.deque".
    return str(getattr(nb::handle((PyObject*)Py_TYPE(o.ptr())), QN_STR("__name__")));
}

std::string name_or_repr(nb::handle o) {
    PyObject* name = PyObject_GetAttr(o.ptr(), QN_STR("__name__"));
    if (name) {
        nb::object keep = nb::steal(name);
        return qn::str(keep);
    }
    // Only a missing __name__ leads to repr(); an error raised by a property or __getattr__ goes
    // to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    return qn::repr(o);
}

nb::object deepcopy(nb::handle o) { return call(deepcopy_fn.get(), o); }

std::string format(nb::handle o) {
    nb::object empty = nb::str("");
    return str(check(PyObject_Format(o.ptr(), empty.ptr())));
}

// out must have room for n objects. On the iterator path they are stored as they arrive, so a
// failure can leave the first ones already replaced.
void unpack(nb::handle o, Py_ssize_t n, nb::object* out) {
    auto wrong_count = [n](Py_ssize_t got) {
        if (got > n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(got) + ")");
    };
    PyObject* v = o.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        Py_ssize_t got = PySequence_Fast_GET_SIZE(v);
        if (got != n) wrong_count(got);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = nb::borrow(PySequence_Fast_GET_ITEM(v, i));
        return;
    }
    PyObject* raw = PyObject_GetIter(v);
    if (!raw) {
        // Only a type that cannot be iterated at all gets the unpacking
        // message; an __iter__ raising TypeError keeps its own error.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || Py_TYPE(v)->tp_iter || PySequence_Check(v)) throw_error();
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(v)->tp_name + " object");
    }
    nb::object it = nb::steal(raw);
    // Runs one step past n to notice a surplus. For n = 2, an end at i = 1 reports "got 1", an end
    // at i = 2 is success, and a third item is dropped and reported as too many, so even an
    // endless iterator stops there.
    for (Py_ssize_t i = 0; i <= n; ++i) {
        PyObject* x = PyIter_Next(it.ptr());
        if (!x) {
            // A null from PyIter_Next means either the end or an error; only the error indicator
            // tells them apart.
            if (PyErr_Occurred()) throw_error();
            if (i < n) wrong_count(i);
            return;
        }
        if (i == n) {
            Py_DECREF(x);
            wrong_count(n + 1);
        }
        out[i] = nb::steal(x);
    }
}

// The callable as the interpreter names it in call errors: qualname with
// its module in front (none for builtins), then "()".
static std::string function_str(nb::handle f) {
    nb::object qualname = nb::steal(PyObject_GetAttrString(f.ptr(), "__qualname__"));
    // This text only serves an error message, so a failed lookup is cleared and str(f) stands in.
    if (!qualname.is_valid()) {
        PyErr_Clear();
        return str(f);
    }
    nb::object mod = nb::steal(PyObject_GetAttrString(f.ptr(), "__module__"));
    if (!mod.is_valid()) PyErr_Clear();
    // A __module__ that is absent or not a str, such as None, is left out. Module "m" and qualname
    // "C.f" give "m.C.f()".
    if (mod.is_valid() && PyUnicode_Check(mod.ptr()) && str(mod) != "builtins")
        return str(mod) + "." + str(qualname) + "()";
    return str(qualname) + "()";
}

nb::object star_args(nb::handle f, nb::handle o) {
    if (PyTuple_CheckExact(o.ptr())) return nb::borrow(o);
    // Tested before converting, so that a TypeError raised inside the object's own __iter__ keeps
    // its message. A tuple subclass also gets here and is converted through its iterator.
    if (!Py_TYPE(o.ptr())->tp_iter && !PySequence_Check(o.ptr()))
        raise(PyExc_TypeError,
              function_str(f) + " argument after * must be an iterable, not " + class_name(o));
    return check(PySequence_Tuple(o.ptr()));
}

nb::object call_star(nb::handle f, nb::handle args, nb::handle kwargs) {
    // PyObject_Call insists on a tuple, so an empty handle becomes (); for the keywords it accepts
    // null.
    nb::object a = args ? nb::borrow(args) : nb::object(nb::tuple());
    return check(PyObject_Call(f.ptr(), a.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

bool hasattr(nb::handle o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    return false;
}

void raise_from(nb::handle type, std::string_view msg, nb::handle cause) {
    // The length is passed because a string_view need not end in a null byte. msg must be UTF-8,
    // or the decoding error is raised instead.
    nb::object text = check(PyUnicode_FromStringAndSize(msg.data(), (Py_ssize_t)msg.size()));
    nb::object exc = call(type, text);
    // Both setters take over a reference, so each is given one of its own; cause must be a live
    // exception.
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    // Restore rather than PyErr_SetObject, which would replace the context
    // with whatever exception the caller happens to be handling.
    PyObject* value = exc.release().ptr();
    // PyErr_Restore takes over the references to type and value, which is why value was released
    // from its owner and the type gets a new one.
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(value)), value, nullptr);
    throw_error();
}

void py_print(nb::handle o) { call(import("builtins").attr("print"), o); }

}  // namespace qn
