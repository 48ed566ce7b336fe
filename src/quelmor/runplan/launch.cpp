// Running a scenario directory: the context handed to a launch function,
// the launch entry that the launcher script reaches, loading a directory's
// launcher script by location, and the scenario command line.
#include "runplan/runplan.hpp"

namespace runplan {

using namespace qn;

namespace {

void context_init(nb::handle self, nb::handle original_wd, nb::handle scenario_path, nb::dict kwargs) {
    self.attr("original_wd") = original_wd;
    self.attr("scenario_path") = scenario_path;
    self.attr("kwargs") = kwargs;
}

void run_plan_launcher(nb::handle context) {
    st.chdir(nb::str(nb::object(context.attr("scenario_path"))));
    // The flag is set before the reload: the generating script runs again at
    // import, and a generation that it makes there must meet the flag.
    global("run_plan_annotation").attr("set_execution_flag")();
    nb::object scenario = st.RunPlan.attr("load_from_path")(".");
    // The stored function itself, called with both arguments (not bound).
    scenario.attr("scenario_launcher")(scenario, context);
}

void run_main_template(nb::handle scenario_path) {
    nb::str location(join(to_path(scenario_path), kLauncherName).attr("resolve")());
    // Named after the file, not "__main__", and not entered in sys.modules:
    // the script's main guard does not run, main() does.
    nb::object spec = st.spec_from_file_location(kLauncherName, location);
    nb::object module = st.module_from_spec(spec);
    spec.attr("loader").attr("exec_module")(module);
    module.attr("main")();
}

nb::object parse_args(nb::handle) {
    nb::object parser = global("ErrorHandlerParser")("description"_a = "Quelmor Scenario CLI");
    parser.attr("add_argument")("scenario_path", "type"_a = global("path_or_err"), "help"_a = "Path to the scenario");
    return parser.attr("parse_known_args")()[0];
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
                     nb::object args = global("CliRunPlan")().attr("parse_args")();
                     st.RunPlan.attr("run_main_template")(to_path(args.attr("scenario_path")));
                 });
}

}  // namespace runplan
