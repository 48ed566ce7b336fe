// quelmor.runplan: the scenario base. A RunPlan holds runnables, their
// execution constraints and a launch function; it is written as a scenario
// directory (settings, launcher script, pickle), reloaded by another process
// together with the script that generated it, and run there.
//
// The module binds its collaborators first (ExecutionConstraints, the
// command-line helpers, the standard modules), then defines, in order: the
// launcher's file name, the execution flag, RunPlan, RunPlanContext,
// run_plan_launcher, CliRunPlan and run_plan_cli. The black-box classes are
// imported inside the operations that use them, at each call.
#include "runplan/runplan.hpp"

namespace runplan {

using namespace qn;

State st;

void append_sys_path(nb::handle text) {
    nb::object sys = import("sys");
    if (!nb::hasattr(sys, "path")) raise(PyExc_RuntimeError, "lost sys.path");
    sys.attr("path").attr("append")(text);
}

namespace {

void bind_imports(nb::handle m) {
    from_import(m, "quelmor.blackbox", {"ExecutionConstraints"});
    from_import(m, "quelmor.internalutils", {"ErrorHandlerParser", "path_or_err", "get_program"});
    // `import importlib.util` loads the submodule and binds importlib.
    import("importlib.util");
    for (const char* name : {"importlib", "inspect", "json", "os", "pickle", "shutil", "stat", "sys"})
        m.attr(name) = import(name);
    from_import(m, "pathlib", {"Path"});
    from_import(m, "typing", {"Any", "Callable", "Dict", "Union"});

    st.module = m;
    st.Path = global("Path").release();
    st.ExecutionConstraints = global("ExecutionConstraints").release();
    nb::object os = import("os");
    st.getcwd = getattr(os, QN_STR("getcwd")).release();
    st.chdir = getattr(os, QN_STR("chdir")).release();
    st.os_stat = getattr(os, QN_STR("stat")).release();
    st.chmod = getattr(os, QN_STR("chmod")).release();
    st.lexists = getattr(import("os.path"), QN_STR("lexists")).release();
    nb::object pickle = import("pickle");
    st.dumps = getattr(pickle, QN_STR("dumps")).release();
    st.Unpickler = getattr(pickle, QN_STR("Unpickler")).release();
    st.unpickler_find_class = getattr(st.Unpickler, QN_STR("find_class")).release();
    nb::object json = import("json");
    st.json_dumps = getattr(json, QN_STR("dumps")).release();
    st.json_loads = getattr(json, QN_STR("loads")).release();
    st.copyfile = getattr(import("shutil"), QN_STR("copyfile")).release();
    st.getfile = getattr(import("inspect"), QN_STR("getfile")).release();
    nb::object util = import("importlib.util");
    st.spec_from_file_location = getattr(util, QN_STR("spec_from_file_location")).release();
    st.module_from_spec = getattr(util, QN_STR("module_from_spec")).release();
    st.SourceFileLoader = getattr(import("importlib.machinery"), QN_STR("SourceFileLoader")).release();
}

// GlobalRunPlanAnnotation: the flag that marks a process as executing a
// scenario. Set by run_plan_launcher; never cleared.
void def_annotation(nb::handle m) {
    Class c(m, "GlobalRunPlanAnnotation", {}, "Marks the process as executing a generated scenario.");
    c.def({"__init__", "self"}, [](nb::handle self) { self.attr("execution") = false; });
    c.def({"set_execution_flag", "self -> None"}, [](nb::handle self) { self.attr("execution") = true; });
    nb::object cls = c.finish();
    m.attr("run_plan_annotation") = cls();
}

void def_run_plan(nb::handle m) {
    Class c(m, "RunPlan", {},
            "Runnables, their execution constraints and the launch function of a scenario that one\n"
            "    process generates as a directory and another process reloads and runs.\n    ");
    c.attr("PKL_NAME", nb::str(kPklName));
    c.attr("JSON_NAME", nb::str(kJsonName));
    def_plan(c);
    def_scenario(c);
    def_run_main_template(c);
    st.RunPlan = c.finish().release();
}

}  // namespace

}  // namespace runplan

NB_MODULE(runplan, m) {
    using namespace runplan;
    m.doc() = "The scenario base: run plans, their scenario directories and the scenario command line.";
    bind_imports(m);
    m.attr("SCENARIO_LAUNCHER_NAME") = kLauncherName;
    def_annotation(m);
    def_run_plan(m);
    def_context(m);
    def_launcher(m);
    def_cli(m);
}
