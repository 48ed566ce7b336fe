// quelmor.tuning.configurators.tuner_base: the module's shared state and the
// registration step of each part of the TunerBase class body. module.cpp
// calls the steps in the order of the class body.
#pragma once

#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace tuner_base {

namespace nb = nanobind;

// Set while the module loads (leaked references: they live as long as the
// interpreter).
struct State {
    nb::handle module;
    nb::handle Path, glob;
    PyTypeObject* native_function_type = nullptr;
    // The module's own class, once defined.
    nb::handle TunerBase;
};
extern State st;

// A module-level name read at each call, as the module's own code would:
// the collaborators bound at load (config_flatten, RunSolver, ...) can be
// replaced in the module by tests and users.
inline nb::object global(const char* name) { return qn::global(st.module, name); }

// The kinds of a launcher or configurable candidate.
struct Kind {
    bool function = false;         // def, lambda, a native function, or anything configurable that is no class
    bool cls = false;              // inspect.isclass
    bool blackbox_object = false;  // an object that is a BlackBox
    bool configurable_fn = false;  // carries _global_cnfg_fn (never asked of a black-box object)
    bool blackbox_class = false;   // a subclass of BlackBox
    bool system_blackbox = false;  // a SystemBlackBox object or subclass
    bool valid_configurable() const { return blackbox_class || configurable_fn; }
    bool valid_launcher() const { return valid_configurable() || blackbox_object || function; }
};
Kind classify(nb::handle candidate);

// ---- class body steps, in the order of the class body (module.cpp)
void def_init(qn::Class& c);             // construction.cpp: __init__
void def_init_config(qn::Class& c);      // tables.cpp: _init_config
void def_init_steps(qn::Class& c);       // construction.cpp: _init_input_types .. _init_kwargs
void def_init_global_cfg(qn::Class& c);  // configurables.cpp: _init_global_cfg
// Evaluation: run_raw, _get_command, get_command.
void def_runs(qn::Class& c);             // evaluation.cpp: run_raw, _get_command, get_command
void def_launcher_kwargs(qn::Class& c);  // configurables.cpp: get_launcher_kwargs
void def_safe_python_id(qn::Class& c);   // tables.cpp: _safe_python_id
void def_writers(qn::Class& c);          // module.cpp: the three abstract file writers
// Scenario directory: _get_template_folder, _store_autocfg, generate_scenario.
void def_scenario_dir(qn::Class& c);     // scenario_dir.cpp: _get_template_folder, _store_autocfg, generate_scenario
void def_tables(qn::Class& c);           // tables.cpp: _get_mangle_name .. _generate_constraints_tree
// Scenario directory: _get_instances.
void def_instances(qn::Class& c);        // scenario_dir.cpp: _get_instances
// Evaluation: configure, cast_params.
void def_configure(qn::Class& c);        // evaluation.cpp: configure, cast_params

}  // namespace tuner_base
