// RunPlan itself: construction and its checks, the runnable of one run,
// running it in this process, the bare command line of a command runnable,
// and the paths of the templates, the generating script and the launcher.
#include "runplan/runplan.hpp"

namespace runplan {

using namespace qn;

namespace {

// hot: blackbox, is_function, is_boxkit_cls and instance_boxkit run at
// every run_raw (bench/runplan.py), so they stay on the C API.
// The black-box names, imported at each use as `from quelmor.blackbox import
// name` would.
nb::object blackbox(PyObject* name) { return from_import("quelmor.blackbox", name); }

// A function runnable: a function made by def or lambda, or one of the
// package's native functions (what the tuning annotation gives back).
bool is_function(nb::handle v) {
    return PyFunction_Check(v.ptr()) || Py_TYPE(v.ptr()) == st.native_function_type;
}

bool is_boxkit_cls(nb::handle v) {
    if (!PyType_Check(v.ptr())) return false;
    int r = PyObject_IsSubclass(v.ptr(), blackbox(QN_STR("BlackBox")).ptr());
    if (r < 0) throw_error();
    return r == 1;
}

void init(nb::handle self, nb::handle runnables, nb::handle constraints, nb::handle scenario_launcher) {
    self.attr("_scenario_dir") = nb::none();
    self.attr("runnables") = runnables.attr("copy")();
    self.attr("_check_runnables")();
    self.attr("scenario_launcher") = scenario_launcher;
    self.attr("at_creation_cwd") = st.getcwd();
    self.attr("constraints") = nb::none();
    self.attr("_init_contraints")(constraints);
}

void check_runnables(nb::handle self) {
    nb::object runnables = self.attr("runnables");
    if (!nb::isinstance<nb::dict>(runnables)) raise(PyExc_ValueError, "Expected runnables as dictionary");
    // A snapshot: the tests below may run Python code (__instancecheck__,
    // __class__) that changes the mapping.
    nb::list values = nb::borrow<nb::dict>(runnables).values();
    nb::object BlackBox = blackbox(QN_STR("BlackBox"));
    for (nb::handle v : values) {
        if (is_function(v) || is_boxkit_cls(v)) continue;
        if (!nb::isinstance<nb::type_object>(v) && nb::isinstance(v, BlackBox)) continue;
        raise(PyExc_TypeError,
              "Runnable " + name_or_repr(v) + " is neither of [a function OR a blackbox (class OR object)]");
    }
}

void init_constraints(nb::handle self, nb::handle constraints) {
    if (!nb::isinstance(constraints, st.ExecutionConstraints))
        raise(PyExc_TypeError, "Expected constraints to be ExecutionConstraints, found " + type_str(constraints));
    self.attr("constraints") = constraints;
}

nb::object scenario_dir(nb::handle self) {
    nb::object dir = self.attr("_scenario_dir");
    if (dir.is_none()) raise(PyExc_ValueError, "Scenario directory not yet defined for this scenario");
    return dir;
}

nb::object instance_boxkit(nb::handle self, nb::handle runnable_id) {
    nb::object runnable = getitem(getattr(self, QN_STR("runnables")), runnable_id);
    if (!is_boxkit_cls(runnable)) return runnable;
    try {
        return call(runnable);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_from(PyExc_TypeError,
                   "Exeception while trying to instantiate the BlackBox class: <" + name_or_repr(runnable) +
                       "> in running\nMake sure your BlackBox class can be instantiated without parameters and "
                       "does not raise exceptions\nIf necessary, consider using a BlackBox object instead",
                   e.value());
    }
}

// hot: run_raw is the per-evaluation step measured per call
// (bench/runplan.py, run_raw of a class runnable): call_star hands this
// call's own tuple and dict to the runnable without rebuilding them.
// Runs the runnable of `runnable_id` and hands back what its run gives;
// `ran` is the runnable that ran (for a class, the object made for this run).
nb::object run_runnable(nb::handle self, nb::handle runnable_id, nb::tuple args, nb::dict kwargs, nb::object& ran) {
    // kwargs is this call's own dict: the caller's mapping is never changed.
    nb::object runnable = call_method(self, QN_STR("_get_insance_boxkit"), runnable_id);
    ran = runnable;
    // A function runnable has no run of its own: it is called as it is.
    if (is_function(runnable)) return call_star(runnable, args, kwargs);
    nb::object SystemBlackBox = blackbox(QN_STR("SystemBlackBox"));
    if (is_instance(runnable, SystemBlackBox)) {
        // Output straight to this process's streams, and no limits of the
        // box's own: the evaluation shim limits the whole process.
        nb::object process = getattr(blackbox(QN_STR("BlackBoxRedirection")), QN_STR("Process"));
        setitem(kwargs, nb::str("stdout"), process);
        setitem(kwargs, nb::str("stderr"), process);
        setitem(kwargs, nb::str("constraints"), getattr(SystemBlackBox, QN_STR("_DISABLE_CONSTRAINTS")));
    }
    return call_star(getattr(runnable, QN_STR("run")), args, kwargs);
}

nb::object run_raw(nb::handle self, nb::handle runnable_id, nb::tuple args, nb::dict kwargs) {
    nb::object ran;
    return run_runnable(self, runnable_id, args, kwargs, ran);
}

// A command records its exit status on its box, not in what run returns;
// a class runnable's box is made for the one run and gone after it, so a
// caller that needs the status (the tuning launcher) gets the box as well.
nb::object run_raw_with_runnable(nb::handle self, nb::handle runnable_id, nb::tuple args, nb::dict kwargs) {
    nb::object ran;
    nb::object result = run_runnable(self, runnable_id, args, kwargs, ran);
    return nb::make_tuple(result, ran);
}

nb::object get_command(nb::handle self, nb::handle runnable_id, nb::handle instance, nb::handle seed) {
    nb::object runnable = self.attr("_get_insance_boxkit")(runnable_id);
    if (!nb::isinstance(runnable, blackbox(QN_STR("SystemBlackBox"))))
        raise(PyExc_TypeError, "Can only extract commands from SystemBlackBox.\nFailed to extract command from " +
                                   class_name(runnable));
    nb::object args = runnable.attr("_substitute_args")(instance, seed, runnable.attr("constraints"));
    args = runnable.attr("format_config")(args);
    runnable.attr("_verify_args")(args);
    return args;
}

// The folder "templates" beside this module's own file (the package root,
// in the development tree and in an installed wheel alike).
nb::object template_folder(nb::handle) {
    nb::object resolved = to_path(global("__file__")).attr("resolve")();
    return join(resolved.attr("parent"), "templates");
}

nb::object module_path() {
    nb::object main = import("sys").attr("modules")["__main__"];
    return to_path(st.getfile(main)).attr("resolve")().attr("as_posix")();
}

nb::object launcher_path(nb::handle self) { return join(self.attr("scenario_dir"), kLauncherName); }

}  // namespace

void def_plan(Class& c) {
    c.def({"__init__", "self, runnables: Dict[Any, Any], constraints: ExecutionConstraints, scenario_launcher: Callable"},
          init);
    c.def_property({"scenario_dir", "self -> Path", "The scenario directory, once generated."}, scenario_dir);
    c.def({"_init_contraints", "self, constraints: ExecutionConstraints -> None"}, init_constraints);
    c.def({"_check_runnables", "self -> None"}, check_runnables);
    c.def({"_get_insance_boxkit", "self, runnable_id"}, instance_boxkit);
    c.def_static({"_is_boxkit_cls", "val -> bool"}, [](nb::handle v) { return is_boxkit_cls(v); });
    c.def({"run_raw", "self, runnable_id, *args, **kwargs",
           "Runs a runnable in this process and returns what its run gives."},
          run_raw);
    c.def({"_run_raw_with_runnable", "self, runnable_id, *args, **kwargs -> tuple",
           "Runs a runnable as run_raw does; the pair of what its run gives and the runnable that ran."},
          run_raw_with_runnable);
    c.def({"get_command", "self, runnable_id, instance: str, seed: int = None -> List[str]",
           "The bare command line of a SystemBlackBox runnable for one instance and seed."},
          get_command);
    c.def({"_get_abstract_template_folder", "self -> Path"}, template_folder);
    c.def_static({"_get_module_path", "-> str"}, module_path);
    c.def({"_get_launcher_path", "self -> Path"}, launcher_path);
    st.native_function_type = Py_TYPE(c.member("__init__").ptr());
}

}  // namespace runplan
