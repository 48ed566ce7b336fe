// quelmor.tuning.configurators.launcher: the evaluation end of every
// configurator scenario. A scenario's launcher script reloads the pickled
// scenario and calls tuning_execution, which reads the script's command line:
// `json` and `args` evaluate one configuration in this process (map the tool
// names back, configure, convert the instance, change into the directory the
// scenario was made in, run the launcher); `wrapper-args` is the evaluation
// shim's sub-command.
//
// The module binds its collaborators first (argparse, os, json, inspect,
// parse_bool, TunerBase, BlackBox and the shim's set_wrapper_subparser), then
// defines TuningLauncher, main, set_execution_subparser and
// tuning_execution. Every step reads the module's names at the time of the
// call, and the launcher's own steps are called through the object.
#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace launcher {

using namespace qn;

namespace {

Globals global;

void bind_imports(nb::handle m) {
    for (const char* n : {"argparse", "os", "json", "inspect"}) m.attr(n) = import(n);
    from_import(m, "quelmor.internalutils", {"parse_bool"});
    from_import(m, "quelmor.tuning.configurators.tuner_base", {"TunerBase"});
    from_import(m, "quelmor.blackbox", {"BlackBox"});
    from_import(m, "quelmor.tuning.configurators.tuner_shim", {"set_wrapper_subparser"});
    global.module = m;
}

bool command_is(nb::handle self, const char* command) {
    return self.attr("args").attr("command").equal(nb::str(command));
}

// ---------------------------------------------------------------- TuningLauncher

void launcher_init(nb::handle self, nb::handle configurator, nb::handle args, nb::handle params) {
    self.attr("configurator") = configurator;
    self.attr("args") = args;
    self.attr("params") = params;
    self.attr("input_type") = configurator.attr("input_type_name");
    self.attr("cwd") = configurator.attr("at_creation_cwd");
}

nb::object parse_args(nb::handle self) {
    nb::object lookup = self.attr("configurator").attr("reverse_index_lookup");
    nb::object args = self.attr("args");
    nb::dict cfg;
    if (command_is(self, "json")) {
        nb::object path = args.attr("cfg_json");
        nb::object loaded = nb::dict();
        if (truthy(path)) {
            nb::object load = global("json").attr("load");
            with_file(path, "r", [&](nb::handle file) { loaded = load(file); });
        }
        for_items(loaded, [&](nb::handle key, nb::handle value) {
            nb::object flat = lookup[key];
            cfg[flat] = value;
        });
    } else if (command_is(self, "args")) {
        // Pairs of a dash-prefixed tool name and a value text; a name left
        // without a value is dropped. Values are cast by configure.
        nb::list params(nb::object(self.attr("params")));
        nb::slice without_dash(nb::int_(1), nb::none(), nb::none());
        for (size_t i = 0; i + 1 < nb::len(params); i += 2) {
            nb::object pair_name = params[i], value = params[i + 1];
            nb::object flat = lookup[pair_name[without_dash]];
            cfg[flat] = value;
        }
    }
    return std::move(cfg);
}

nb::object get_instance(nb::handle self) {
    nb::dict converters;
    converters["int"] = nb::handle((PyObject*)&PyLong_Type);
    converters["str"] = nb::handle((PyObject*)&PyUnicode_Type);
    converters["float"] = nb::handle((PyObject*)&PyFloat_Type);
    converters["bool"] = global("parse_bool");
    // Looked up before the instance is read: a call goes on reading its
    // arguments after its callee's lookup failed, with the KeyError set,
    // and an attribute lookup made then may clear it.
    nb::object convert = converters[self.attr("input_type")];
    return convert(self.attr("args").attr("instance"));
}

nb::object prepare_kwargs(nb::handle self) {
    nb::object configurator = self.attr("configurator");
    nb::object data_kwarg = configurator.attr("data_kwarg");
    nb::object seed_kwarg = configurator.attr("seed_kwarg");
    // Converted also when the launcher takes no instance: a text the input
    // type refuses aborts the evaluation all the same.
    nb::object instance = self.attr("get_instance")();
    nb::dict kwargs;
    if (!data_kwarg.is_none()) kwargs[data_kwarg] = instance;
    if (!seed_kwarg.is_none()) kwargs[seed_kwarg] = self.attr("args").attr("seed");
    return std::move(kwargs);
}

nb::object prepare_launcher(nb::handle self) {
    nb::object launcher = self.attr("configurator").attr("launcher");
    nb::object BlackBox = global("BlackBox");
    if (nb::isinstance(launcher, BlackBox)) return launcher.attr("run");
    if (nb::isinstance<nb::type_object>(launcher) && nb::issubclass(launcher, BlackBox))
        return launcher().attr("run");
    return launcher;
}

// The exit status of an `args` evaluation that failed: an error raised by
// its configuration or launcher, or a command launcher's own status 1. The
// evaluation shim runs `args` as its child and reads status 1 (what the
// interpreter gives any uncaught exception, a scenario that does not load
// among them) as the end of the whole tuning run; one bad configuration must
// only count as a crashed run.
constexpr long long kEvaluationFailed = 3;

// The status of a command launcher's run, as a shell gives it (a signal N as
// 128 + N); 0 for a launcher that is no command.
long long command_status(nb::handle ran) {
    if (!nb::isinstance(ran, import("quelmor.blackbox").attr("SystemBlackBox"))) return 0;
    nb::object code = ran.attr("returncode");
    long long status;
    if (!small_int_like(code.ptr(), status)) {
        if (PyErr_Occurred()) throw_error();
        raise(PyExc_TypeError, "Unexpected return code of the command: " + qn::repr(code));
    }
    return status < 0 ? 128 - status : status;
}

void launcher_main(nb::handle self) {
    nb::object configurator = self.attr("configurator");
    nb::object cfg = self.attr("parse_args")();
    // Configured while the working directory is still the scenario directory.
    configurator.attr("configure")(cfg);
    nb::object kwargs = self.attr("prepare_kwargs")();
    // Relative instance paths and files the launcher names resolve as they
    // did where the scenario was made.
    global("os").attr("chdir")(self.attr("cwd"));
    // run_raw of the launcher, keeping the runnable that ran: a command's
    // status is recorded on its box only, and a class launcher's box is made
    // for this run.
    // A configurator class that replaces run_raw is run through it, as the
    // launcher has always been (its command's status is then its own affair).
    std::vector<nb::object> ran;
    nb::object base_run_raw = global("TunerBase").attr("run_raw");
    if (resolves_to(configurator, QN_STR("run_raw"), base_run_raw)) {
        nb::object id = configurator.attr("AS_RUNNABLE_ID");
        ran = unpack(configurator.attr("_run_raw_with_runnable")(id, **kwargs), 2);
    } else {
        ran = {configurator.attr("run_raw")(**kwargs), nb::none()};
    }
    if (command_is(self, "json")) qn::print("c Return value:", ran[0], "flush"_a = true);
    // A failed command ends the evaluation with its own status, so that the
    // shim and a saved configuration's script see the failure.
    long long status = command_status(ran[1]);
    if (status == 0) return;
    if (status == 1 && command_is(self, "args")) status = kEvaluationFailed;
    raise_obj(PyExc_SystemExit, int_(status));
}

void def_tuning_launcher(nb::handle m) {
    Class c(m, "TuningLauncher", {}, "One evaluation of a configuration in this process.");
    c.def({"__init__", "self, configurator: TunerBase, args, params"}, launcher_init);
    c.def({"parse_args", "self",
           "The flat configuration of the command line: tool names mapped back to flat keys."},
          parse_args);
    c.def({"get_instance", "self", "The instance argument converted to the scenario's input type."}, get_instance);
    c.def({"prepare_kwargs", "self", "The keyword arguments of the launcher's run: the instance and the seed."},
          prepare_kwargs);
    c.def({"prepare_launcher", "self", "The callable that runs the scenario's launcher."}, prepare_launcher);
    c.def({"main", "self",
           "Configures the scenario, changes into the directory it was made in and runs the launcher.\n"
           "A command launcher that fails ends the process with the command's status."},
          launcher_main);
    c.finish();
}

// ---------------------------------------------------------------- command line

nb::object add_parser(nb::handle parent, const char* command, const char* help) {
    nb::object parser = parent.attr("add_parser")(command, "help"_a = help);
    parser.attr("set_defaults")("action"_a = global("main"));
    return parser;
}

void set_execution_subparser(nb::handle parent) {
    nb::handle int_type((PyObject*)&PyLong_Type);
    nb::object json = add_parser(parent, "json", "Execute a given configuration");
    json.attr("add_argument")("instance");
    json.attr("add_argument")("seed", "type"_a = int_type);
    json.attr("add_argument")("cfg_json");
    nb::object args = add_parser(parent, "args", "Execute a configuration workload with the given parameters");
    args.attr("add_argument")("instance");
    args.attr("add_argument")("seed", "type"_a = int_type);
}

// The sub-commands' parsers declare no options: what follows the
// positional arguments are the tools' parameter pairs, and a value such as
// "-h" or "--he" must not be read as a request for help. Nor is any
// argument read as an option: with a prefix character that no command-line
// argument can hold (NUL), the leading arguments are positional whatever
// they look like (an instance "-a.cnf" would otherwise go to the leftovers
// and the arguments after it slide into its place); the pairs, which no
// positional takes, stay the leftovers, in order.
nb::object subparser_class(nb::handle argparse) {
    return import("functools").attr("partial")(argparse.attr("ArgumentParser"), "add_help"_a = false,
                                               "allow_abbrev"_a = false, "prefix_chars"_a = nb::str("\0", 1));
}

// A configurator names an instance as a path from the directory it started
// wrapper.sh in (Tervane joins its instances folder, relative to the
// scenario directory, with each instance); the evaluation runs in the
// directory the scenario was made in. A relative text instance that names
// something from the starting directory is therefore made absolute from it
// before the shim starts the evaluation; anything else (a number, a text
// naming nothing there) goes on as it came, and is still found from the
// creation directory.
void resolve_tool_instance(nb::handle configurator, nb::handle context, nb::handle args) {
    nb::object getattr = import("builtins").attr("getattr");
    nb::object start = getattr(context, "original_wd", nb::none());
    nb::object instance = getattr(args, "instance", nb::none());
    if (!nb::isinstance<nb::str>(start) || !nb::isinstance<nb::str>(instance)) return;
    if (!getattr(configurator, "input_type_name", nb::none()).equal(nb::str("str"))) return;
    nb::object path = global("os").attr("path");
    if (truthy(path.attr("isabs")(instance))) return;
    nb::object candidate = path.attr("join")(start, instance);
    if (truthy(path.attr("exists")(candidate))) args.attr("instance") = candidate;
}

void tuning_execution(nb::handle configurator, nb::handle context) {
    nb::object argparse = global("argparse");
    nb::object parser = argparse.attr("ArgumentParser")();
    nb::object subparsers = parser.attr("add_subparsers")("title"_a = "command",
                                                          "help"_a = "Action to perform with the scenario",
                                                          "parser_class"_a = subparser_class(argparse));
    subparsers.attr("required") = true;
    subparsers.attr("dest") = "command";
    global("set_execution_subparser")(subparsers);
    global("set_wrapper_subparser")(configurator, subparsers);
    std::vector<nb::object> parsed = unpack(parser.attr("parse_known_args")(), 2);
    if (parsed[0].attr("command").equal(nb::str("wrapper-args"))) resolve_tool_instance(configurator, context, parsed[0]);
    parsed[0].attr("action")(configurator, parsed[0], parsed[1]);
}

// The evaluation shim names a file in this variable for the `args` child it
// starts: written once the scenario has loaded, it tells the shim that a
// status 1 came from the evaluated code, not from a scenario that failed to
// load (the evaluated code may end with any status, 1 among them).
constexpr const char* kLoadedVariable = "QUELMOR_SCENARIO_LOADED";

void tell_loaded() {
    // Taken out: what the evaluation starts in turn is no child of the shim.
    nb::object path = global("os").attr("environ").attr("pop")(kLoadedVariable, nb::none());
    if (!truthy(path)) return;
    try {
        with_file(path, "w", [&](nb::handle f) { f.attr("write")("loaded\n"); });
    } catch (nb::python_error& e) {
        // A shim that is gone reads nothing: the evaluation goes on.
        if (!e.matches(PyExc_OSError)) throw;
    }
}

nb::object launcher_entry(nb::handle configurator, nb::handle args, nb::handle params) {
    bool evaluation = args.attr("command").equal(nb::str("args"));
    if (evaluation) tell_loaded();
    nb::object one = global("TuningLauncher")(configurator, args, params);
    if (!evaluation) return one.attr("main")();
    try {
        return one.attr("main")();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.restore();
        PyErr_PrintEx(0);  // the traceback, as the interpreter would print it
        raise_obj(PyExc_SystemExit, int_(kEvaluationFailed));
    }
}

void def_functions(nb::handle m) {
    def_function(m,
                 {"main", "configurator: TunerBase, args, params",
                  "The action of the json and args sub-commands: one evaluation in this process.\n"
                  "An error of an `args` evaluation is printed and ends the process with status 3, and so does\n"
                  "a command launcher's status 1; a command's other failures end it with their own status.\n"
                  "An `args` evaluation first writes the file named by QUELMOR_SCENARIO_LOADED, if set."},
                 launcher_entry);
    def_function(m,
                 {"set_execution_subparser", "parent",
                  "Adds the sub-commands json and args to the sub-parsers object `parent`."},
                 set_execution_subparser);
    def_function(m,
                 {"tuning_execution", "configurator, context",
                  "The launch function of every configurator scenario: runs the sub-command of the command line.\n"
                  "The instance of wrapper-args, a relative path that names something from the context's\n"
                  "original_wd, is made absolute from there first."},
                 tuning_execution);
}

}  // namespace

}  // namespace launcher

NB_MODULE(launcher, m) {
    using namespace launcher;
    m.doc() = "The evaluation launcher of configurator scenarios: the json, args and wrapper-args sub-commands.";
    bind_imports(m);
    def_tuning_launcher(m);
    def_functions(m);
}
