// The configuration model of every black box: parameters declared once on
// the class (`config`), the values in force on each object (`configured`)
// and the class defaults that every construction applies.
//
// Class defaults: each class keeps its own table, `_DEFAULT_CONFIG` in its
// own __dict__, made when set_default first writes on that class (BlackBox
// declares the empty one of its own). A construction applies the tables of
// its class and of its bases, the bases' first, so a subclass inherits the
// defaults written on its bases and its own win; defaults written on one
// class never reach its siblings or its bases.
#include "blackbox/boxkit/boxkit.hpp"

namespace boxkit {

using namespace qn;

namespace {

bool is_mapping(nb::handle o) { return PyDict_Check(o.ptr()) || is_instance(o, st.Mapping); }

[[noreturn]] void refuse_key(nb::handle key) {
    raise(PyExc_KeyError, "Cannot configure parameter " + qn::str(key));
}

// The key check of set, set_default and get: `key` among the names that
// get_config() of `target` gives now.
void check_key(nb::handle target, nb::handle key) {
    if (!contains(target.attr("get_config")(), key)) refuse_key(key);
}

// hot: every construction of a box asks has_implemented_config and walks
// the class defaults (bench/runplan.py: run_raw of a class runnable makes a
// box per call), so these three stay on the C API.
// getattr(cls, "config", None) is not None: a box without a configuration
// gets its AttributeError cleared here without a C++ exception.
bool has_implemented_config(nb::handle cls) {
    PyObject* config = PyObject_GetAttr(cls.ptr(), QN_STR("config"));
    if (!config) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        return false;
    }
    bool set = config != Py_None;
    Py_DECREF(config);
    return set;
}

// A class's own table (not one inherited from a base), or nullptr.
PyObject* own_table(nb::handle cls) {
    nb::object dict = check(qn::type_dict((PyTypeObject*)cls.ptr()));
    PyObject* table = PyDict_GetItemWithError(dict.ptr(), QN_STR("_DEFAULT_CONFIG"));  // kept by the class
    if (!table && PyErr_Occurred()) throw_error();
    return table;
}

// The class defaults that apply to a new object of `type`: the tables along
// its method resolution order, from the most basic class up.
nb::dict class_defaults(nb::handle type) {
    nb::dict merged;
    nb::object mro = type.attr("__mro__");
    for (Py_ssize_t i = length(mro); i-- > 0;) {
        nb::object klass = mro[i];
        if (!PyType_Check(klass.ptr())) continue;
        PyObject* table = own_table(klass);
        if (table && table != Py_None) check(PyDict_Merge(merged.ptr(), table, 1));
    }
    return merged;
}

void box_init(nb::handle self) {
    self.attr("configured") = nb::dict();
    if (truthy(self.attr("_has_implemented_config")())) {
        for_items(self.attr("get_config")(), [&](nb::handle name, nb::handle description) {
            self.attr("set")(name, description["default"]);
        });
    }
    for_items(class_defaults(self.type()), [&](nb::handle name, nb::handle value) { self.attr("set")(name, value); });
}

nb::object get_config(nb::handle cls) {
    if (!truthy(cls.attr("_has_implemented_config")()))
        raise(PyExc_TypeError, "Configuration not implemented on " + qn::str(cls));
    nb::dict out;
    for_items(cls.attr("config"), [&](nb::handle name, nb::handle declaration) {
        if (is_mapping(declaration))
            out[name] = declaration;
        else if (nb::isinstance(declaration, st.Parameter))
            out[name] = declaration.attr("get_params_dict")();
    });
    return out;
}

void set_default(nb::handle cls, nb::handle key, nb::handle value, nb::handle check_domain) {
    if (truthy(check_domain)) check_key(cls, key);
    if (nb::isinstance(cls, st.BlackBox)) {
        cls.attr("set")(key, value);
        return;
    }
    if (!cls.is_type()) {
        cls.attr("_DEFAULT_CONFIG")[key] = value;
        return;
    }
    nb::object table = nb::borrow(own_table(cls));
    if (!table.is_valid()) {
        table = nb::dict();
        cls.attr("_DEFAULT_CONFIG") = table;
    }
    table[key] = value;
}

nb::object get_constraints(nb::handle cls) {
    if (!truthy(cls.attr("_has_implemented_config")())) raise(PyExc_TypeError, "Configuration not implemented");
    nb::object Dict = getattr(import("quelmor.tuning"), QN_STR("Dict"));
    return Dict(cls.attr("config")).attr("get_constraints")();
}

nb::object get(nb::handle self, nb::handle key) {
    nb::object config = self.attr("get_config")();
    if (!contains(config, key)) refuse_key(key);
    nb::object configured = self.attr("configured");
    if (contains(configured, key)) return configured[key];
    return config[key];
}

void set(nb::handle self, nb::handle key, nb::handle value, nb::handle check_domain) {
    if (truthy(check_domain)) check_key(self, key);
    self.attr("configured")[key] = value;
}

// An operation that works on a class or on an object, whichever it is read
// through: its first parameter is named `cls`.
template <class F>
void def_either(Class& c, FnSpec desc, F&& f) {
    const char* name = desc.name;
    nb::object fn = c.method(std::move(desc), std::forward<F>(f));
    c.attr(name, st.ClassOrInstanceMethod(fn));
}

// ---------------------------------------------------------------- PythonBlackBox

nb::object cfg_call(nb::handle self) {
    nb::object CfgCall = getattr(import("quelmor.tuning"), QN_STR("CfgCall"));
    nb::object made = self.attr("_lazy_cfg_call");
    if (made.is_none()) {
        made = CfgCall(self.attr("fn"));
        self.attr("_lazy_cfg_call") = made;
    }
    return made;
}

nb::object python_run(nb::handle self, nb::tuple args, nb::dict kwargs) {
    nb::object fn = self.attr("fn");
    nb::dict fn_kwargs;
    fn_kwargs.update(self.attr("configured"));
    // A configurable function lets a positional argument win over a
    // configured value of the same parameter; the box's configured values
    // give way the same (the function would refuse them as a second value).
    if (args.size() && fn_kwargs.size() && qn::hasattr(fn, QN_STR("_global_cnfg_fn"))) {
        nb::object provided = getattr(import("quelmor.tuning"), QN_STR("get_fn_provided_args"));
        for (nb::handle name : nb::list(provided(fn, args))) fn_kwargs.attr("pop")(name, nb::none());
    }
    fn_kwargs.update(kwargs);
    return fn(*args, **fn_kwargs);
}

}  // namespace

void def_black_box(nb::handle m) {
    Class c(m, "BlackBox", {global("ABC")});
    c.attr("_DEFAULT_CONFIG", nb::dict());
    c.def({"__init__", "self"}, box_init);
    def_either(c, {"_has_implemented_config", "cls -> bool"}, has_implemented_config);
    def_either(c,
               {"get_config", "cls -> Dict[str, Any]",
                "A dictionary with all the configurable parameters of the solver.\n\n"
                "        Each parameter comes with its type, its domain and its default value.\n"
                "        "},
               get_config);
    def_either(c,
               {"set_default", "cls, key: str, value, check_domain: bool = True -> None",
                "Sets the value for a given parameter in the default configuration\n\n"
                "        :param key: Name of the parameter.\n"
                "        :param value: Its value.\n"
                "        :param check_domain: Whether the name must be a declared parameter.\n"
                "        :raises KeyError: When the parameter is not found in the black box.\n"
                "        "},
               set_default);
    c.def({"configure", "self, cfg: Dict[str, Any] -> None", "Sets every parameter of cfg, in order."},
          [](nb::handle self, nb::handle cfg) {
              for_items(cfg, [&](nb::handle key, nb::handle value) { self.attr("set")(key, value); });
          });
    def_either(c, {"configure_default", "cls, cfg: Dict[str, Any] -> None",
                   "Sets every parameter of cfg in the default configuration, in order."},
               [](nb::handle cls, nb::handle cfg) {
                   for_items(cfg, [&](nb::handle key, nb::handle value) { cls.attr("set_default")(key, value); });
               });
    def_either(c, {"get_constraints", "cls", "The constraints description of the declared parameters."},
               get_constraints);
    c.def({"get", "self, key: str",
           "Returns the value assigned to a given parameter name.\n\n"
           "        :param key: Name of the parameter.\n"
           "        :return: Its configured value, or its description when none was set.\n"
           "        :raises KeyError: When the parameter is not found in the black box.\n"
           "        "},
          get);
    c.def({"set", "self, key: str, value, check_domain: bool = True -> None",
           "Sets the value for a given parameter.\n\n"
           "        :param key: Name of the parameter.\n"
           "        :param value: Its value (not checked against the domain).\n"
           "        :param check_domain: Whether the name must be a declared parameter.\n"
           "        :raises KeyError: When the parameter is not found in the black box.\n"
           "        "},
          set);
    c.def({"run", "self"}, [](nb::handle) { raise(PyExc_TypeError, "Run not implemented"); });
    st.BlackBox = c.finish().release();
}

void def_python_black_box(nb::handle m) {
    Class c(m, "PythonBlackBox", {st.BlackBox});
    c.def({"__init__", "self, fn: Callable"}, [](nb::handle self, nb::handle fn) {
        self.attr("fn") = fn;
        self.attr("_lazy_cfg_call") = nb::none();
        super_call(st.PythonBlackBox, self, QN_STR("__init__"));
    });
    c.def_property({"_cfg_call", "self"}, cfg_call);
    c.def({"get_config", "self -> Dict[str, Any]", "The descriptions of the parameters the function declares."},
          [](nb::handle self) {
              return self.attr("_cfg_call").attr("get_params_dict")();
          });
    c.def({"get_constraints", "self", "The constraints description of the parameters the function declares."},
          [](nb::handle self) {
              return self.attr("_cfg_call").attr("get_constraints")();
          });
    c.def({"run", "self, *args, **kwargs",
           "Calls the function with args and the configured values as keyword\n"
           "        arguments (the call's own keyword arguments win); returns its result.\n"
           "        "},
          python_run);
    st.PythonBlackBox = c.finish().release();
}

}  // namespace boxkit
