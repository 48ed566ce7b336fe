// quelmor.blackbox.boxkit: the module's shared state and the registration
// step of each of its parts. module.cpp calls the steps in the module's
// definition order; each step binds its names in the module.
#pragma once

#include <csignal>
#include <initializer_list>
#include <vector>

#include "qn.hpp"
#include "qn_call.hpp"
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
    nb::handle SatexBlackBox;
    nb::handle setlimits;
};
extern State st;

// The module's globals, read at each call as the module's own code would
// (tests and users may replace `is_exe`, `exists`, ...).
extern qn::Globals global;

// The refusal shared by the constructor and the run.
void check_constraints_type(nb::handle constraints);

// Calls f, dropping its error: for releasing while another error goes on.
template <class F>
void quietly(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

// ---- shared by the runs of the command and docker solver boxes (running.cpp)

// Closes every file of `files`, in order. Quiet: errors are dropped (an
// error is already on its way); else the first one is raised once all
// were tried.
void close_files(nb::handle files, bool quiet);

// The keyword arguments of a child's streams and the files opened for them,
// as a pair: one entry "stdout" / "stderr" per redirected stream
// (`BlackBoxRedirection` or a path to write) and "universal_newlines".
nb::object build_streams(nb::handle stdout_, nb::handle stderr_, nb::handle text);

// A signal's handlers as they were before a run took it over. Both levels
// are put back: the Python handler that signal.getsignal reports and the
// C-level action beneath it (faulthandler's, for one, which Python's table
// does not know).
struct SavedHandler {
    int signum;
    nb::object previous;
    struct sigaction action;
};

// Installs `handler` for each of `signals` whose handler can be put back
// (a handler installed outside Python cannot: such a signal keeps it).
void take_over(std::initializer_list<int> signals, nb::handle handler, std::vector<SavedHandler>& saved);
// Puts the saved handlers back, in order; quiet drops errors, else the first
// (a KeyboardInterrupt that was pending, for one) is raised at the end.
void restore(std::vector<SavedHandler>& saved, bool quiet);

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
void def_satex_black_box(nb::handle m);       // satex.cpp

// `_check_completed`, `returncode`, `stdout` and `stderr`, in this order: the
// results of a box that keeps its last run's record in `completed`
// (system.cpp).
void def_completed_accessors(qn::Class& c);

// The running operations of SystemBlackBox, added to its class body after
// the command-line operations (running.cpp).
void def_system_running(qn::Class& c);

}  // namespace boxkit
