// quelmor.tuning.basis: the module's shared state and the registration step
// of each of its parts. module.cpp calls the steps in the module's load
// order; each step binds its names in the module.
#pragma once

#include "qn.hpp"
#include "qn_pyobj.hpp"

namespace basis {

namespace nb = nanobind;

// The module's constants and classes, set while the module loads (leaked
// references: they live as long as the interpreter).
struct State {
    nb::handle module;
    nb::handle SEPARATOR, Condition, RESERVERD_WORDS, PARAMS_TO_OBJ;
    nb::handle Parameter, Int, Categorical, Dict, Choice, Bool, Real;
    nb::handle CfgCall, CfgCls, CfgObj, GlobalConfigurableFn;
    // Standard-library callables the module uses: inspect.signature, its
    // "no default" marker inspect._empty, and functools.wraps.
    nb::handle signature, empty, wraps;
};
extern State st;

inline bool is_parameter(nb::handle o) { return qn::is_instance(o, st.Parameter); }

// "option" followed by the decimal index: the key of a Choice option.
nb::object option_key(long long i);

// `isinstance(o, cls) and self.a == o.a and ...`: False for another kind,
// else the first false comparison result, else the last one.
nb::object equal_fields(nb::handle self, nb::handle o, nb::handle cls, std::initializer_list<PyObject*> names);

// Refuses a parameter name that cannot stand in a flat name: one holding
// the separator, or ending in ":SEP" (which runs into the separator that
// follows it). Either would make two paths give one flat name.
void check_flat_name(nb::handle name);

// functools.wraps(wrapped)(wrapper).
nb::object wraps(nb::handle wrapped, nb::handle wrapper);

// ---- the module's functions, for the other parts
bool check_if_terminal(nb::handle d);                 // _check_if_terminal
nb::object params_obj_fn(nb::handle fn);              // get_params_obj_fn
nb::object params_target(nb::handle o);               // get_params_target
nb::object constraints_target(nb::handle o);          // get_constraints_target
nb::object merge_dict(nb::handle a, nb::handle b);    // merge_dict_rec
nb::object config_flatten_level(nb::handle current, nb::handle stack);  // _config_flatten
nb::object config_flatten(nb::handle o);              // config_flatten
nb::object str_to_dict(nb::handle config);            // config_str_to_dict
nb::object params_as_obj(nb::handle d);               // get_params_as_obj
// call_with_injectable(fn, injectable, keyword, *args, **kwargs); `kwargs`
// is a fresh dict of the call's own and is completed in place.
nb::object inject_call(nb::handle fn, nb::handle injectable, nb::handle keyword, nb::handle args, nb::handle kwargs);

// ---- load steps, in load order (module.cpp)
void bind_imports(nb::handle m);    // the standard-library names the module imports
void bind_constants(nb::handle m);  // NAMESPACE_SEPARATOR, Condition, RESERVERD_WORDS
void def_parameter(nb::handle m);   // parameter.cpp
void def_int(nb::handle m);         // scalars.cpp
void def_categorical(nb::handle m);
void def_dict(nb::handle m);        // dict.cpp
void def_choice(nb::handle m);      // choice.cpp
void def_bool(nb::handle m);        // scalars.cpp
void def_real(nb::handle m);
void def_cfg_call(nb::handle m);    // references.cpp
void def_cfg_cls(nb::handle m);
void def_cfg_obj(nb::handle m);
void def_global_configurable_fn(nb::handle m);  // configurable.cpp
void def_get_params_obj_fn(nb::handle m);       // injection.cpp
void def_get_params_target(nb::handle m);       // targets.cpp
void def_get_constraints_target(nb::handle m);
void def_get_fn_provided_args(nb::handle m);    // injection.cpp
void def_call_with_injectable(nb::handle m);
void def_ac(nb::handle m);                      // configurable.cpp
void def_merge_dict_rec(nb::handle m);          // injection.cpp
void def_constraints_flatten(nb::handle m);     // flatten.cpp
void def_config_flatten(nb::handle m);
void def_check_if_terminal(nb::handle m);       // shapes.cpp
void def_config_flatten_worker(nb::handle m);   // flatten.cpp
void def_constraints_flatten_worker(nb::handle m);
void def_config_str_to_dict(nb::handle m);
void def_params_to_obj(nb::handle m);           // as_obj.cpp
void def_get_params_as_obj(nb::handle m);

}  // namespace basis
