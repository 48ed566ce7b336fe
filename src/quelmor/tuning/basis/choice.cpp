// Choice: one of several alternative parameters, picked by a categorical
// selector named "choice" over the option indexes "0", "1", ...; option i is
// described under "option<i>" and is active only while the selector is "<i>".
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

namespace {

nb::object choices(nb::handle self) { return getattr(self, QN_STR("choices")); }

void init(nb::handle self, nb::tuple args, nb::handle def) {
    setattr(self, QN_STR("choices"), args);
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!is_parameter(PyTuple_GET_ITEM(args.ptr(), i)))
            raise(PyExc_TypeError, "Expected Choices to be Parameters");
    nb::object indexes = check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(indexes.ptr(), i, int_text(i).release().ptr());
    setattr(self, QN_STR("categorical"), call_star(st.Categorical, indexes, nb::handle()));
    setattr(self, QN_STR("default"), def);
    super_call(st.Choice, self, QN_STR("__init__"));
}

// A parameter whose configuration is one plain value, never a mapping.
bool is_scalar(nb::handle p) {
    for (nb::handle kind : {st.Int, st.Real, st.Bool, st.Categorical})
        if (is_instance(p, kind)) return true;
    return false;
}

// Options nest at any depth, each level a native call into the next: the
// walks count as recursion, so a description too deep raises
// RecursionError instead of overflowing the C stack.
nb::object instantiate(nb::handle self, nb::handle cfg) {
    RecursionGuard guard(" while instantiating a Choice");
    nb::object index = to_int(getitem(cfg, QN_STR("choice")));
    nb::object options = choices(self);
    Py_ssize_t n = length(options);
    // The selector's domain is 0..n-1: a negative index must not pick an
    // option from the end.
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw_error();
    if (overflow || i < 0 || i >= n)
        raise(PyExc_IndexError, "Choice index " + str(index) + " is out of range: the options are numbered 0 to " +
                                    std::to_string(n - 1));
    nb::object option = getitem(options, (Py_ssize_t)i);
    nb::object key = option_key(i);
    static PyObject* absent = PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type);
    nb::object option_cfg = call_method(cfg, QN_STR("get"), key, nb::handle(absent));
    if (option_cfg.is(absent)) {
        // An absent entry means "empty configuration" for a group; a scalar
        // has no value to take from an empty one.
        if (is_scalar(option))
            raise(PyExc_ValueError, "Choice configuration has no value under " + str(key) + " for the chosen " +
                                        class_name(option) + " option");
        option_cfg = nb::dict();
    }
    return call_method(option, QN_STR("instantiate"), option_cfg);
}

nb::object get_params_dict(nb::handle self) {
    RecursionGuard guard(" while describing a Choice");
    nb::object options = choices(self);
    nb::object index = call_method(options, QN_STR("index"), getattr(self, QN_STR("default")));
    nb::object categorical = getattr(self, QN_STR("categorical"));
    setattr(categorical, QN_STR("default"), check(PyObject_Str(index.ptr())));
    nb::dict base;
    base["choice"] = call_method(categorical, QN_STR("get_params"));
    Py_ssize_t n = length(options);
    for (Py_ssize_t i = 0; i < n; ++i)
        setitem(base, option_key(i), call_method(getitem(options, i), QN_STR("get_params")));
    return base;
}

nb::object get_constraints(nb::handle self) {
    RecursionGuard guard(" while describing a Choice");
    nb::object options = choices(self);
    Py_ssize_t n = length(options);
    nb::list conditions;
    for (Py_ssize_t i = 0; i < n; ++i)
        conditions.append(st.Condition(nb::arg("child") = option_key(i), nb::arg("param") = nb::str("choice"),
                                       nb::arg("value") = int_text(i)));
    nb::dict out;
    out["___self"] = conditions;
    for (Py_ssize_t i = 0; i < n; ++i)
        setitem(out, option_key(i), call_method(getitem(options, i), QN_STR("get_constraints")));
    return out;
}

nb::object from_params_dict(nb::handle params) {
    nb::object choice = call_method(params, QN_STR("pop"), nb::str("choice"));
    Py_ssize_t n = length(params);
    nb::object default_option = to_int(getattr(choice, QN_STR("default")));
    nb::object args = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) check(PyList_Append(args.ptr(), getitem(params, option_key(i)).ptr()));
    nb::object def = getitem(args, default_option);
    nb::dict kw;
    kw["default"] = def;
    return call_star(st.Choice, check(PyList_AsTuple(args.ptr())), kw);
}

}  // namespace

void def_choice(nb::handle m) {
    Class c(m, "Choice", {st.Parameter},
            "\n    Annotates a disjunctive parameter (enum-union like, or also known as algebraic data types)\n    ");
    c.attr("has_default", nb::handle(Py_True));
    c.def({"__init__", "self, *args: List[Parameter], default: Parameter = None",
           "\n        :param args: Parameters to configure.\n"
           "        :param default: Default value of the parameter. Defaults to None.\n\n"
           "        **Note:** The default may also be given in the definition of the function.\n\n"
           "        .. code-block:: python\n\n"
           "            >>> from quelmor.tuning import ac, Choice, Int, Real\n"
           "            >>> @ac\n"
           "            ... def func(data, seed, n: Choice(Int(-7, 8, default=3), Real(0.1, 4.8, default=1.0))"
           " = Int(-7, 8, default=3)):\n"
           "            ...     ...\n        "},
          init);
    c.def_static({"from_params_dict", "params"}, from_params_dict);
    c.def({"in_domain", "self, item"},
          [](nb::handle self, nb::handle item) { return contains(choices(self), item); });
    c.def({"instantiate", "self, cfg"}, instantiate);
    c.def({"__eq__", "self, o"},
          [](nb::handle self, nb::handle o) { return equal_fields(self, o, st.Choice, {QN_STR("choices")}); });
    c.def({"get_params_dict", "self"}, get_params_dict);
    c.def({"get_constraints", "self"}, get_constraints);
    st.Choice = c.finish().release();
}

}  // namespace basis
