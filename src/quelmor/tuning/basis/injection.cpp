// Signature reading and injected calls: which parameters of a signature
// carry declarations (and the signature defaults they take), and calls that
// receive configured values as keyword arguments unless the caller gives
// the argument itself.
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

namespace {

// inspect.Parameter kinds, by number.
enum Kind { POSITIONAL_ONLY = 0, POSITIONAL_OR_KEYWORD = 1, VAR_POSITIONAL = 2, KEYWORD_ONLY = 3, VAR_KEYWORD = 4 };

nb::object signature_parameters(nb::handle fn) { return getattr(call(st.signature, fn), QN_STR("parameters")); }

long kind_of(nb::handle parameter) {
    nb::object kind = getattr(parameter, QN_STR("kind"));
    long k = PyLong_AsLong(kind.ptr());
    if (k == -1 && PyErr_Occurred()) throw_error();
    return k;
}

// The names that take positional arguments, read from the code object for
// a plain Python function whose signature inspect would read from its code
// too (no __wrapped__, __signature__ or _partialmethod of its own): the
// configured call path runs this at every call, and building a Signature
// costs some twenty times the call itself.
bool positional_names_from_code(nb::handle fn, nb::list& names) {
    if (!PyFunction_Check(fn.ptr())) return false;
    nb::object own = getattr(fn, QN_STR("__dict__"));
    for (PyObject* name : {QN_STR("__wrapped__"), QN_STR("__signature__"), QN_STR("_partialmethod")}) {
        int r = PyDict_Contains(own.ptr(), name);
        if (r < 0) throw_error();
        if (r) return false;
    }
    nb::object code = getattr(fn, QN_STR("__code__"));
    nb::object varnames = getattr(code, QN_STR("co_varnames"));
    Py_ssize_t positional = PyLong_AsSsize_t(getattr(code, QN_STR("co_argcount")).ptr());
    Py_ssize_t kwonly = PyLong_AsSsize_t(getattr(code, QN_STR("co_kwonlyargcount")).ptr());
    long flags = PyLong_AsLong(getattr(code, QN_STR("co_flags")).ptr());
    if (PyErr_Occurred()) throw_error();
    for (Py_ssize_t i = 0; i < positional; ++i) names.append(getitem(varnames, i));
    if (flags & CO_VARARGS) names.append(getitem(varnames, positional + kwonly));
    return true;
}

nb::object provided_args(nb::handle fn, nb::handle args) {
    nb::list names;
    if (!positional_names_from_code(fn, names)) {
        for_items(signature_parameters(fn), [&](nb::handle name, nb::handle parameter) {
            long kind = kind_of(parameter);
            if (kind == POSITIONAL_ONLY || kind == POSITIONAL_OR_KEYWORD || kind == VAR_POSITIONAL)
                names.append(name);
        });
    }
    Py_ssize_t n = length(args);
    if (n >= PyList_GET_SIZE(names.ptr())) return std::move(names);
    return check(PyList_GetSlice(names.ptr(), 0, n));
}

const char* const kMissingParameters =
    ".\nThis error happened because the configurable function is missing parameters.\n"
    "This maybe because you forgot to add the function to the list of configurable functions or you forgot "
    "to consider other non configurable parameters.";

}  // namespace

nb::object params_obj_fn(nb::handle fn) {
    nb::dict params;
    nb::object keyword = nb::none();
    for_items(signature_parameters(fn), [&](nb::handle name, nb::handle parameter) {
        nb::object declaration = getattr(parameter, QN_STR("annotation"));
        if (!is_parameter(declaration)) return;
        long kind = kind_of(parameter);
        if (kind == POSITIONAL_ONLY || kind == VAR_POSITIONAL)
            raise(PyExc_TypeError, "Parameter cannot be defined on a positional only variable or *args");
        if (kind == VAR_KEYWORD) {
            keyword = nb::borrow(name);
            if (!is_instance(declaration, st.Dict))
                raise(PyExc_TypeError, "**" + str(name) + " can only be of type Dict");
        }
        nb::object def = getattr(parameter, QN_STR("default"));
        if (truthy(check(PyObject_RichCompare(def.ptr(), st.empty.ptr(), Py_NE))))
            call_method(declaration, QN_STR("inject"), def);
        setitem(params, name, declaration);
    });
    return nb::make_tuple(params, keyword);
}

nb::object merge_dict(nb::handle a, nb::handle b) {
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr())) {
        nb::object types = nb::make_tuple(nb::handle((PyObject*)Py_TYPE(a.ptr())), nb::handle((PyObject*)Py_TYPE(b.ptr())));
        raise(PyExc_TypeError, "merge_dict_rec expects dictionaries, but found " + str(types));
    }
    RecursionGuard guard(" while merging configurations");
    nb::object merged = check(PyDict_Copy(a.ptr()));
    for_items(b, [&](nb::handle key, nb::handle value) {
        if (!contains(merged, key))
            setitem(merged, key, value);
        else
            setitem(merged, key, merge_dict(getitem(merged, key), value));
    });
    return merged;
}

nb::object inject_call(nb::handle fn, nb::handle injectable, nb::handle keyword, nb::handle args, nb::handle kwargs) {
    // The configured extra keyword arguments first, then the other
    // configured values; the stored configuration itself is never changed.
    nb::object values;
    if (!is_none(keyword)) {
        nb::object extra = getitem(injectable, keyword);
        nb::dict others;
        for_items(injectable, [&](nb::handle name, nb::handle value) {
            if (!compare(name, keyword, Py_EQ)) setitem(others, name, value);
        });
        values = merge_dict(extra, others);
    } else {
        values = nb::borrow(injectable);
    }
    // A configured value gives way to the caller's keyword argument and to a
    // positional argument for the same parameter. The caller's own keyword
    // arguments are passed on as given: one that repeats a positional
    // argument fails as in a plain call ("got multiple values").
    nb::object positional = length(args) ? provided_args(fn, args) : nb::object(nb::list());
    for_items(values, [&](nb::handle name, nb::handle value) {
        if (!contains(kwargs, name) && !contains(positional, name)) setitem(kwargs, name, value);
    });
    try {
        return call_star(fn, args, kwargs);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::object name;
        bool missing;
        try {
            nb::object text = check(PyObject_Str(e.value().ptr()));
            name = getattr(fn, QN_STR("__name__"));
            missing = contains(text, name) && contains(text, nb::str("missing")) &&
                      contains(text, nb::str("required positional argument"));
        } catch (nb::python_error& inner) {
            // Raised while the call's TypeError was being handled.
            PyException_SetContext(inner.value().ptr(), Py_NewRef(e.value().ptr()));
            throw;
        }
        if (!missing) throw;
        raise_from(PyExc_TypeError,
                   "Detected error while calling configurable function " + str(name) + kMissingParameters, e.value());
    }
}

void def_get_params_obj_fn(nb::handle m) { def_function(m, {"get_params_obj_fn", "fn"}, params_obj_fn); }

void def_get_fn_provided_args(nb::handle m) { def_function(m, {"get_fn_provided_args", "fn, args"}, provided_args); }

void def_call_with_injectable(nb::handle m) {
    def_function(m, {"call_with_injectable", "fn, injectable, keyword, *args, **kwargs"},
                 [](nb::handle fn, nb::handle injectable, nb::handle keyword, nb::tuple args, nb::dict kwargs) {
                     return inject_call(fn, injectable, keyword, args, kwargs);
                 });
}

void def_merge_dict_rec(nb::handle m) { def_function(m, {"merge_dict_rec", "a, b"}, merge_dict); }

}  // namespace basis
