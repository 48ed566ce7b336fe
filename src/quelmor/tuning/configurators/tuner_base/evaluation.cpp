// The evaluation side of a scenario: applying a configuration that a
// configurator proposes to the launcher and the configurables (with the
// values cast by their declared types), running the launcher in this
// process, and the command line of a system-command launcher.
#include "tuning/configurators/tuner_base/tuner_base.hpp"

namespace tuner_base {

using namespace qn;

namespace {

// TunerBase.<name>, read through the module's own name for the class at each
// call (as the base's code names it), so a subclass's override is not taken.
nb::object base_member(PyObject* name) { return getattr(global("TunerBase"), name); }

nb::object runnable_id(nb::handle self) { return getattr(self, QN_STR("AS_RUNNABLE_ID")); }

// super(TunerBase, self): the run plan's own operations.
nb::object super_of(nb::handle self) { return call(nb::handle((PyObject*)&PySuper_Type), st.TunerBase, self); }

nb::object run_raw(nb::handle self, nb::tuple args, nb::dict kwargs) {
    nb::object all = check(PySequence_Concat(nb::make_tuple(runnable_id(self)).ptr(), args.ptr()));
    return call_star(getattr(super_of(self), QN_STR("run_raw")), all, kwargs);
}

nb::object own_command(nb::handle self, nb::handle instance, nb::handle seed) {
    return super_of(self).attr("get_command")(runnable_id(self), instance, seed);
}

nb::object command_of_scenario(nb::handle scenario_path, nb::handle config, nb::handle instance, nb::handle seed) {
    nb::object configurator = base_member(QN_STR("load_from_path"))(scenario_path);
    nb::object lookup = configurator.attr("reverse_index_lookup");
    nb::dict flat;
    for_items(config, [&](nb::handle name, nb::handle value) {
        nb::object key = lookup[name];
        flat[key] = value;
    });
    configurator.attr("configure")(flat);
    return configurator.attr("_get_command")(instance, seed);
}

// hot: converter and cast_params run once per value of every configuration
// evaluated (the launcher benchmark, cast_params): exact-text checks and the
// C API keep them under the Python peer's time.

// The converter of a parameter type ("integer", "real", "ordinal",
// "categorical" or "bool"); parse_bool is the module's name at the time of
// the call. Any other type raises KeyError with it, as a table lookup would.
nb::object converter(nb::handle type) {
    if (PyUnicode_CheckExact(type.ptr())) {
        auto is = [&](const char* name) { return PyUnicode_CompareWithASCIIString(type.ptr(), name) == 0; };
        if (is("integer")) return nb::borrow((PyObject*)&PyLong_Type);
        if (is("real")) return nb::borrow((PyObject*)&PyFloat_Type);
        if (is("ordinal") || is("categorical")) return nb::borrow((PyObject*)&PyUnicode_Type);
        if (is("bool")) return global("parse_bool");
        PyErr_SetObject(PyExc_KeyError, type.ptr());
        throw_error();
    }
    // Anything else is looked up as a key would be (its own hash and
    // equality, TypeError when unhashable).
    nb::dict table;
    table["integer"] = nb::handle((PyObject*)&PyLong_Type);
    table["real"] = nb::handle((PyObject*)&PyFloat_Type);
    table["ordinal"] = nb::handle((PyObject*)&PyUnicode_Type);
    table["categorical"] = nb::handle((PyObject*)&PyUnicode_Type);
    table["bool"] = global("parse_bool");
    return getitem(table, type);
}

nb::object cast_params(nb::handle cfg, nb::handle params) {
    // Nested values recurse through the class, one level per nesting of the
    // configuration, which the caller's data decides.
    RecursionGuard guard(" while casting a configuration");
    nb::dict out;
    for_items(cfg, [&](nb::handle key, nb::handle value) {
        nb::object description = getitem(params, key);
        if (PyDict_Check(value.ptr())) {
            setitem(out, key, call(base_member(QN_STR("cast_params")), value, description));
            return;
        }
        setitem(out, key, call(converter(getitem(description, QN_STR("type"))), value));
    });
    return std::move(out);
}

void configure(nb::handle self, nb::handle config) {
    nb::object nested = call(global("config_str_to_dict"), config);
    nb::object configurables = getattr(self, QN_STR("global_cfg"));
    nb::object underscore = nb::str("_");
    for_items(nested, [&](nb::handle key, nb::handle cfg) {
        nb::object position = to_int(call_method(key, QN_STR("strip"), underscore));
        nb::object fn = getitem(configurables, position);
        Kind kind = classify(fn);
        nb::object target, params;
        if (kind.blackbox_object || kind.blackbox_class) {
            target = fn;
            params = call_method(fn, QN_STR("get_config"));
        } else if (kind.configurable_fn) {
            target = getattr(fn, QN_STR("_global_cnfg_fn"));
            params = call_method(target, QN_STR("get_params"));
        } else {
            raise(PyExc_TypeError, "Unexpected configurable " + qn::str(fn));
        }
        nb::object cast = call(base_member(QN_STR("cast_params")), cfg, params);
        // An object takes the values itself; a black-box class makes them the
        // defaults of the boxes made afterwards, an @ac function the values
        // of its later calls.
        call_method(target, kind.blackbox_object ? QN_STR("configure") : QN_STR("configure_default"), cast);
    });
}

}  // namespace

void def_runs(Class& c) {
    c.def({"run_raw", "self, *args, **kwargs",
           "Runs the launcher in this process with the given arguments and returns what its run gives."},
          run_raw);
    c.def({"_get_command", "self, instance: str, seed: int = None -> list",
           "The command line of a system-command launcher for one instance and seed."},
          own_command);
    c.def_static({"get_command", "scenario_path: str, config: Dict[str, Any], instance: str, seed: int = None -> list",
                  "Loads a generated scenario, applies a configuration given under the configurators' parameter\n"
                  "names and returns the command line of its system-command launcher for one instance and seed."},
                 command_of_scenario);
}

void def_configure(Class& c) {
    c.def({"configure", "self, config -> None",
           "Applies a flat configuration (flat parameter keys to values) to the configurables."},
          configure);
    c.def_static({"cast_params", "cfg, params -> dict",
                  "The values of a nested configuration converted by the types its description declares."},
                 cast_params);
}

}  // namespace tuner_base
