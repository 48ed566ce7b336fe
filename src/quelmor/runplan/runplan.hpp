// quelmor.runplan: the module's shared state and the registration step of
// each of its parts. module.cpp calls the steps in definition order.
#pragma once

#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace runplan {

namespace nb = nanobind;

// File names inside a scenario directory. The class attributes PKL_NAME and
// JSON_NAME hold the same texts; the writer and the reload always use these,
// never the object's, so a subclass cannot rename the files.
inline constexpr const char* kLauncherName = "python_launcher.py";
inline constexpr const char* kPklName = "run_plan.pkl";
inline constexpr const char* kJsonName = "run_plan.json";
inline constexpr const char* kTemplateName = "python_launcher_template.py";

// Set while the module loads (leaked references: they live as long as the
// interpreter).
struct State {
    nb::handle module;
    nb::handle Path, ExecutionConstraints;
    nb::handle getcwd, chdir, os_stat, chmod, lexists;
    nb::handle dumps, Unpickler, unpickler_find_class;
    nb::handle json_dumps, json_loads, copyfile, getfile;
    nb::handle spec_from_file_location, module_from_spec, SourceFileLoader;
    PyTypeObject* native_function_type = nullptr;
    // The module's own class, once defined.
    nb::handle RunPlan;
};
extern State st;

// A module-level name read at each call, as the module's own code would
// (tests and users may replace `run_plan_annotation`, `path_or_err`, ...).
inline nb::object global(const char* name) { return qn::global(st.module, name); }

// Path(x).
inline nb::object to_path(nb::handle x) { return st.Path(x); }
// a / b on path objects (the path-join operator, with its TypeError for a text).
inline nb::object join(nb::handle a, const char* b) { return qn::path_join(a, b); }
// sys.path.append(text).
void append_sys_path(nb::handle text);

// ---- class body steps, in definition order (module.cpp)
void def_plan(qn::Class& c);       // plan.cpp: construction, checks, runs, commands, paths
void def_scenario(qn::Class& c);   // scenario.cpp: writing, pickling and reload
void def_run_main_template(qn::Class& c);  // launch.cpp

// ---- module-level names after RunPlan (launch.cpp)
void def_context(nb::handle m);
void def_launcher(nb::handle m);
void def_cli(nb::handle m);

}  // namespace runplan
