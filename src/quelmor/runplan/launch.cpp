// Running a scenario directory: the context handed to a launch function,
// the launch entry that the launcher script reaches, loading a directory's
// launcher script by location, and the scenario command line.
#include "runplan/runplan.hpp"

namespace runplan {

using namespace qn;

namespace {

void context_init(nb::handle self, nb::handle original_wd, nb::handle scenario_path, nb::dict kwargs) {
    setattr(self, QN_STR("original_wd"), original_wd);
    setattr(self, QN_STR("scenario_path"), scenario_path);
    setattr(self, QN_STR("kwargs"), kwargs);
}

void run_plan_launcher(nb::handle context) {
    call(st.chdir, check(PyObject_Str(getattr(context, QN_STR("scenario_path")).ptr())));
    // The flag is set before the reload: the generating script runs again at
    // import, and a generation that it makes there must meet the flag.
    call_method(module_name(QN_STR("run_plan_annotation")), QN_STR("set_execution_flag"));
    nb::object scenario = call(getattr(st.RunPlan, QN_STR("load_from_path")), nb::str("."));
    // The stored function itself, called with both arguments (not bound).
    call(getattr(scenario, QN_STR("scenario_launcher")), scenario, context);
}

void run_main_template(nb::handle scenario_path) {
    nb::object launcher = call_method(join(to_path(scenario_path), kLauncherName), QN_STR("resolve"));
    nb::object location = check(PyObject_Str(launcher.ptr()));
    // Named after the file, not "__main__", and not entered in sys.modules:
    // the script's main guard does not run, main() does.
    nb::object spec = call(st.spec_from_file_location, nb::str(kLauncherName), location);
    nb::object module = call(st.module_from_spec, spec);
    call_method(getattr(spec, QN_STR("loader")), QN_STR("exec_module"), module);
    call_method(module, QN_STR("main"));
}

nb::object parse_args(nb::handle) {
    nb::dict kw;
    kw["description"] = nb::str("Quelmor Scenario CLI");
    nb::object parser = check(PyObject_Call(module_name(QN_STR("ErrorHandlerParser")).ptr(), nb::tuple().ptr(), kw.ptr()));
    nb::dict arg_kw;
    arg_kw["type"] = module_name(QN_STR("path_or_err"));
    arg_kw["help"] = nb::str("Path to the scenario");
    check(PyObject_Call(getattr(parser, QN_STR("add_argument")).ptr(), nb::make_tuple(nb::str("scenario_path")).ptr(),
                        arg_kw.ptr()));
    return getitem(call_method(parser, QN_STR("parse_known_args")), Py_ssize_t(0));
}

}  // namespace

void def_run_main_template(Class& c) {
    c.def_static({"run_main_template", "scenario_path: Path -> None",
                  "Runs the launcher script of a scenario directory in this process: its main()."},
                 run_main_template);
}

void def_context(nb::handle m) {
    Class c(m, "RunPlanContext", {}, "What a scenario's launch function is given.");
    c.def({"__init__", "self, original_wd, scenario_path, **kwargs"}, context_init);
    c.finish();
}

void def_launcher(nb::handle m) {
    def_function(m,
                 {"run_plan_launcher", "context: RunPlanContext -> None",
                  "Changes into the context's scenario directory, reloads its plan and calls the plan's launch "
                  "function with the plan and the context."},
                 run_plan_launcher);
}

void def_cli(nb::handle m) {
    Class c(m, "CliRunPlan", {}, "The scenario command line's arguments.");
    c.def({"parse_args", "self"}, parse_args);
    c.finish();
    def_function(m, {"run_plan_cli", "-> None", "Runs the launcher script of the scenario directory named on the command line."},
                 []() {
                     nb::object cli = call(module_name(QN_STR("CliRunPlan")));
                     nb::object args = call_method(cli, QN_STR("parse_args"));
                     call(getattr(st.RunPlan, QN_STR("run_main_template")),
                          to_path(getattr(args, QN_STR("scenario_path"))));
                 });
}

}  // namespace runplan
