// quelmor.tuning.configurators.tuner_base: the configurator base. A TunerBase
// checks what is to be tuned (a launcher, its global configurables, the input
// data, the objective and the limits), gives every tunable parameter a name
// the configurators accept, arranges the conditions between them in a tree,
// and is a RunPlan whose launch function is the evaluation launcher.
//
// The module binds its collaborators first (the standard modules, parse_bool,
// the enforcer and black-box classes, the tuning parameters' conversions and
// RunPlan), then defines, in order: the two type aliases, their three
// constants, and TunerBase. The launcher module imports this one at load, so
// the constructor imports it late.
#include "tuning/configurators/tuner_base/tuner_base.hpp"

#include "qn_doc.hpp"

namespace tuner_base {

using namespace qn;

State st;

namespace {

void bind_imports(nb::handle m) {
    for (const char* name : {"fileinput", "inspect", "os", "pathlib", "shutil", "sys", "glob", "stat", "types",
                             "string"})
        m.attr(name) = import(name);
    from_import(m, "pathlib", {"Path"});
    from_import(m, "typing", {"Any", "Callable", "Dict", "List", "Type", "Union"});
    from_import(m, "abc", {"ABC", "abstractmethod"});
    from_import(m, "quelmor.internalutils", {"parse_bool"});
    from_import(m, "quelmor.blackbox", {"RunSolver", "BlackBox", "SystemBlackBox", "PythonBlackBox"});
    from_import(m, "quelmor.tuning.basis",
                {"config_flatten", "config_str_to_dict", "constraints_flatten", "NAMESPACE_SEPARATOR", "Condition"});
    from_import(m, "quelmor.runplan", {"RunPlan"});

    st.module = m;
    st.Path = global("Path").release();
    st.glob = nb::object(import("glob").attr("glob")).release();
}

// typing's subscription: Union[...], Type[...], List[...].
nb::object subscript(const char* generic, nb::handle args) { return global(generic)[args]; }

// A class that stands for a union of types in annotations; never instantiated.
nb::object def_alias(nb::handle m, const char* name, const char* doc, nb::handle types) {
    Class c(m, name, {}, doc);
    c.attr("TYPES", subscript("Union", types));
    return c.finish();
}

void def_aliases(nb::handle m) {
    nb::object BlackBox = global("BlackBox");
    nb::object box_class = subscript("Type", BlackBox);
    nb::object Callable = global("Callable");
    nb::object launcher = def_alias(
        m, "TuningLauncherType",
        docstring({"Not a class but a type alias: the launcher of a tuning scenario is one of",
                   "- a function (one that is to be configured must carry the @ac decorator),",
                   "- a PythonBlackBox object or class,", "- a SystemBlackBox object or class."})
            .c_str(),
        nb::make_tuple(BlackBox, Callable, box_class));
    nb::object configurable = def_alias(
        m, "TuningGlobalConfigurableType",
        docstring({"Not a class but a type alias: a global configurable of a tuning scenario is one of",
                   "- a function decorated with @ac,", "- a PythonBlackBox class,", "- a SystemBlackBox class."})
            .c_str(),
        nb::make_tuple(Callable, box_class));
    m.attr("LAUNCHER_TYPE") = launcher;
    m.attr("CONFIGURABLE_TYPE") = configurable;
    m.attr("CONFIGURABLE_TYPE_LIST") = subscript("List", configurable);
}

nb::object safe_char_set() {
    nb::object string = import("string");
    return nb::set(string.attr("ascii_letters") + string.attr("digits"));
}

void def_tuner_base(nb::handle m) {
    Class c(m, "TunerBase", {global("RunPlan"), global("ABC")},
            docstring({"The base of the configurator scenarios: it checks the launcher, the global configurables,",
                       "the input data, the objective and the limits, names every tunable parameter for the",
                       "configurators and arranges their conditions in a tree. Subclasses write the files of",
                       "one configurator."})
                .c_str());
    c.attr("SAFE_CHAR_SET", safe_char_set());
    c.attr("AS_RUNNABLE_ID", nb::int_(0));
    def_init(c);
    def_init_config(c);
    def_init_steps(c);
    def_init_global_cfg(c);
    // Evaluation: run_raw, _get_command, get_command.
    def_runs(c);
    def_launcher_kwargs(c);
    def_safe_python_id(c);
    def_writers(c);
    // Scenario directory: _get_template_folder, _store_autocfg, generate_scenario.
    def_scenario_dir(c);
    def_tables(c);
    // Scenario directory: _get_instances.
    def_instances(c);
    // Evaluation: configure, cast_params.
    def_configure(c);
    st.native_function_type = Py_TYPE(c.member("__init__").ptr());
    st.TunerBase = c.finish().release();
}

}  // namespace

void def_writers(Class& c) {
    auto nothing = [](nb::handle, nb::handle) {};
    c.def_abstract({"_generate_inst_file", "self, out_dir", "Writes the configurator's list of instances."},
                   nothing);
    c.def_abstract({"_generate_params_file", "self, out_dir",
                    "Writes the configurator's description of the parameters to tune."},
                   nothing);
    c.def_abstract({"_generate_scenario_file", "self, out_dir",
                    "Writes the configurator's scenario or settings file, which runs wrapper.sh."},
                   nothing);
}

}  // namespace tuner_base

NB_MODULE(tuner_base, m) {
    using namespace tuner_base;
    m.doc() = "The configurator base: checks of what is tuned, tool-side parameter names and the condition tree.";
    bind_imports(m);
    def_aliases(m);
    def_tuner_base(m);
}
