// quelmor.blackbox.boxkit: the module's shared state and the registration
// step of each of its parts. module.cpp calls the steps in the module's
// definition order; each step binds its names in the module.
#pragma once

#include "qn.hpp"
#include "qn_pyobj.hpp"

namespace boxkit {

namespace nb = nanobind;

// Set while the module loads (leaked references: they live as long as the
// interpreter).
struct State {
    nb::handle module;
    // Collaborators bound at load.
    nb::handle Parameter, ExecutionConstraints, Path, Mapping;
    // subprocess's names used by every run.
    nb::handle subprocess, CompletedProcess, PIPE, STDOUT, DEVNULL;
    nb::handle open, getsignal, set_signal;
    // The module's own classes and members, as they are defined.
    nb::handle Default, Stdout, Null, Process;
    nb::handle ClassOrInstanceMethod, BlackBox, PythonBlackBox, ParsingBlackBox, DisableConstraints, SystemBlackBox;
    nb::handle setlimits;
};
extern State st;

// A module-level name read at each call, as the module's own code would
// (tests and users may replace `is_exe`, `exists`, ...).
inline nb::object module_name(PyObject* name) { return qn::getattr(st.module, name); }

// The refusal shared by the constructor and the run.
void check_constraints_type(nb::handle constraints);

// ---- load steps, in definition order (module.cpp)
void bind_imports(nb::handle m);
void def_redirection(nb::handle m);           // types.cpp
void def_argument(nb::handle m);
void def_class_or_instance_method(nb::handle m);
void def_black_box(nb::handle m);             // config.cpp
void def_python_black_box(nb::handle m);
void def_parsing_black_box(nb::handle m);     // parsing.cpp
void def_disable_constraints(nb::handle m);   // types.cpp
void def_system_black_box(nb::handle m);      // system.cpp, with running.cpp
void def_argument_records(nb::handle m);      // types.cpp

// The running operations of SystemBlackBox, added to its class body after
// the command-line operations (running.cpp).
void def_system_running(qn::Class& c);

}  // namespace boxkit
