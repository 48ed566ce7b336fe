// Configurable functions: `ac` marks a function so that every call receives
// the configured value of each declared parameter unless the caller gives
// it, and GlobalConfigurableFn is the registry of those values that `ac`
// hangs on the wrapper as `_global_cnfg_fn`.
//
// The wrapper is a native function (not a Python function object) whose
// state holds the undecorated function and the registry; functools.wraps
// fills it, so inspect.signature follows __wrapped__ to the user's
// parameters, and it pickles by qualified name like a module-level function.
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

namespace {

// A declaration with nothing to configure (an empty group, a reference to
// something without parameters) has no flat name, so a configuration built
// from flat names has no entry for it.
bool nothing_to_configure(nb::handle declaration) {
    nb::object description = call_method(declaration, QN_STR("get_params"));
    return length(config_flatten_level(description, nb::list())) == 0;
}

nb::object configured_value(nb::handle cfg, nb::handle name, nb::handle declaration) {
    try {
        return getitem(cfg, name);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError) || !nothing_to_configure(declaration)) throw;
        return nb::dict();
    }
}

void registry_init(nb::handle self, nb::handle fn, nb::handle constraints) {
    setattr(self, QN_STR("fn"), fn);
    setattr(self, QN_STR("_constraints"), constraints);
    setattr(self, QN_STR("_injectable"), nb::dict());
    nb::object read = params_obj_fn(fn);
    setattr(self, QN_STR("_dt"), getitem(read, 0));
    setattr(self, QN_STR("_keyword"), getitem(read, 1));
    // The starting configuration: every declared default under its flat
    // name, nested again.
    nb::dict defaults;
    for_items(config_flatten(fn), [&](nb::handle name, nb::handle description) {
        setitem(defaults, name, getitem(description, QN_STR("default")));
    });
    call_method(self, QN_STR("_configure_default"), str_to_dict(defaults));
}

void configure(nb::handle self, nb::handle cfg) {
    nb::dict fresh;
    for_items(getattr(self, QN_STR("_dt")), [&](nb::handle name, nb::handle declaration) {
        setitem(fresh, name, call_method(declaration, QN_STR("instantiate"), configured_value(cfg, name, declaration)));
    });
    for_items(getattr(self, QN_STR("_injectable")), [&](nb::handle name, nb::handle value) {
        if (!contains(fresh, name)) setitem(fresh, name, value);
    });
    // One assignment: a configuration that fails above leaves the old one.
    setattr(self, QN_STR("_injectable"), fresh);
}

nb::object decorate(nb::handle fn, nb::handle constraints) {
    nb::object registry = call(st.GlobalConfigurableFn, fn, constraints);
    FnSpec desc{"substitute", "*args, **kwargs"};
    desc.qualname = "ac.<locals>.inner.<locals>.substitute";
    desc.module = str(getattr(st.module, QN_STR("__name__")));
    desc.hide_signature = true;
    nb::object wrapper = function_with_state(desc, nb::make_tuple(fn, registry),
                                             [](nb::handle state, nb::tuple args, nb::dict kwargs) {
                                                 nb::handle fn = PyTuple_GET_ITEM(state.ptr(), 0);
                                                 nb::handle registry = PyTuple_GET_ITEM(state.ptr(), 1);
                                                 return inject_call(fn, getattr(registry, QN_STR("_injectable")),
                                                                    getattr(registry, QN_STR("_keyword")), args,
                                                                    kwargs);
                                             });
    wrapper = wraps(fn, wrapper);
    setattr(wrapper, QN_STR("_global_cnfg_fn"), registry);
    return wrapper;
}

nb::object ac(nb::tuple args, nb::handle constraints) {
    if (PyTuple_GET_SIZE(args.ptr()) == 1 && PyCallable_Check(PyTuple_GET_ITEM(args.ptr(), 0)) && is_none(constraints))
        return decorate(PyTuple_GET_ITEM(args.ptr(), 0), nb::list());
    if (PyList_Check(constraints.ptr())) {
        FnSpec desc{"decorator", "fn"};
        desc.qualname = "ac.<locals>.decorator";
        desc.module = str(getattr(st.module, QN_STR("__name__")));
        // Each decorated function gets a copy of the list of its own.
        return function_with_state(desc, constraints, [](nb::handle constraints, nb::handle fn) {
            return decorate(fn, call_method(constraints, QN_STR("copy")));
        });
    }
    raise(PyExc_TypeError, "constraints expected to be a list, but found " + type_str(constraints));
}

}  // namespace

void def_global_configurable_fn(nb::handle m) {
    Class c(m, "GlobalConfigurableFn");
    c.def({"__init__", "self, fn, constraints"}, registry_init);
    c.def({"configure_default", "self, cfg",
           "Installs a configuration: later calls of the decorated function receive its values.\n\n"
           "        :param cfg: Nested configuration holding every declared parameter.\n"
           "        :raises KeyError: When a declared parameter is missing; the previous values stay.\n"
           "        "},
          [](nb::handle self, nb::handle cfg) { call_method(self, QN_STR("_configure_default"), cfg); });
    c.def({"_configure_default", "self, cfg"}, configure);
    c.def({"get_params", "self",
           "The params description of the decorated function.\n\n"
           "        :return: A dict from each declared parameter name to its description.\n"
           "        "},
          [](nb::handle self) { return params_target(getattr(self, QN_STR("fn"))); });
    c.def({"get_original_fn", "self", "The undecorated function.\n\n        :return: The function given to ac.\n        "},
          [](nb::handle self) { return getattr(self, QN_STR("fn")); });
    st.GlobalConfigurableFn = c.finish().release();
}

void def_ac(nb::handle m) { def_function(m, {"ac", "*args, constraints=None"}, ac); }

}  // namespace basis
