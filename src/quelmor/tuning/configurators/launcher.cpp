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
#include "qn_pyobj.hpp"

namespace launcher {

namespace nb = nanobind;
using namespace qn;

namespace {

nb::handle module;  // leaked: lives as long as the interpreter

nb::object name(PyObject* n) { return getattr(module, n); }

void bind_imports(nb::handle m) {
    for (const char* n : {"argparse", "os", "json", "inspect"}) import_into(m, n);
    from_import(m, "quelmor.internalutils", {"parse_bool"});
    from_import(m, "quelmor.tuning.configurators.tuner_base", {"TunerBase"});
    from_import(m, "quelmor.blackbox", {"BlackBox"});
    from_import(m, "quelmor.tuning.configurators.tuner_shim", {"set_wrapper_subparser"});
    module = m;
}

nb::object field(nb::handle o, PyObject* n) { return getattr(o, n); }

bool command_is(nb::handle self, const char* command) {
    return compare(field(field(self, QN_STR("args")), QN_STR("command")), nb::str(command), Py_EQ);
}

// ---------------------------------------------------------------- TuningLauncher

void launcher_init(nb::handle self, nb::handle configurator, nb::handle args, nb::handle params) {
    setattr(self, QN_STR("configurator"), configurator);
    setattr(self, QN_STR("args"), args);
    setattr(self, QN_STR("params"), params);
    setattr(self, QN_STR("input_type"), field(configurator, QN_STR("input_type_name")));
    setattr(self, QN_STR("cwd"), field(configurator, QN_STR("at_creation_cwd")));
}

nb::object parse_args(nb::handle self) {
    nb::object lookup = field(field(self, QN_STR("configurator")), QN_STR("reverse_index_lookup"));
    nb::object args = field(self, QN_STR("args"));
    nb::dict cfg;
    if (command_is(self, "json")) {
        nb::object path = field(args, QN_STR("cfg_json"));
        nb::object loaded = nb::dict();
        if (truthy(path)) {
            nb::object load = getattr(name(QN_STR("json")), QN_STR("load"));
            with_file(path, "r", [&](nb::handle file) { loaded = call(load, file); });
        }
        for_items(loaded, [&](nb::handle key, nb::handle value) { setitem(cfg, getitem(lookup, key), value); });
    } else if (command_is(self, "args")) {
        // Pairs of a dash-prefixed tool name and a value text; a name left
        // without a value is dropped. Values are cast by configure.
        nb::object params = check(PySequence_List(field(self, QN_STR("params")).ptr()));
        nb::object tail = check(PySlice_New(int_(1).ptr(), nullptr, nullptr));
        for (Py_ssize_t i = 0; i + 1 < PyList_GET_SIZE(params.ptr()); i += 2) {
            nb::object pair_name = nb::borrow(PyList_GET_ITEM(params.ptr(), i));
            nb::object value = nb::borrow(PyList_GET_ITEM(params.ptr(), i + 1));
            setitem(cfg, getitem(lookup, getitem(pair_name, tail)), value);
        }
    }
    return std::move(cfg);
}

nb::object get_instance(nb::handle self) {
    nb::dict converters;
    converters["int"] = nb::handle((PyObject*)&PyLong_Type);
    converters["str"] = nb::handle((PyObject*)&PyUnicode_Type);
    converters["float"] = nb::handle((PyObject*)&PyFloat_Type);
    converters["bool"] = name(QN_STR("parse_bool"));
    nb::object convert = getitem(converters, field(self, QN_STR("input_type")));
    return call(convert, field(field(self, QN_STR("args")), QN_STR("instance")));
}

nb::object prepare_kwargs(nb::handle self) {
    nb::object configurator = field(self, QN_STR("configurator"));
    nb::object data_kwarg = field(configurator, QN_STR("data_kwarg"));
    nb::object seed_kwarg = field(configurator, QN_STR("seed_kwarg"));
    // Converted also when the launcher takes no instance: a text the input
    // type refuses aborts the evaluation all the same.
    nb::object instance = call_method(self, QN_STR("get_instance"));
    nb::dict kwargs;
    if (!is_none(data_kwarg)) setitem(kwargs, data_kwarg, instance);
    if (!is_none(seed_kwarg)) setitem(kwargs, seed_kwarg, field(field(self, QN_STR("args")), QN_STR("seed")));
    return std::move(kwargs);
}

nb::object prepare_launcher(nb::handle self) {
    nb::object launcher = field(field(self, QN_STR("configurator")), QN_STR("launcher"));
    nb::object BlackBox = name(QN_STR("BlackBox"));
    if (is_instance(launcher, BlackBox)) return field(launcher, QN_STR("run"));
    if (PyType_Check(launcher.ptr())) {
        int sub = PyObject_IsSubclass(launcher.ptr(), BlackBox.ptr());
        if (sub < 0) throw_error();
        if (sub) return field(call(launcher), QN_STR("run"));
    }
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
    if (!is_instance(ran, getattr(import("quelmor.blackbox"), QN_STR("SystemBlackBox")))) return 0;
    nb::object code = getattr(ran, QN_STR("returncode"));
    long long status;
    if (!small_int_like(code.ptr(), status)) {
        if (PyErr_Occurred()) throw_error();
        raise(PyExc_TypeError, "Unexpected return code of the command: " + qn::repr(code));
    }
    return status < 0 ? 128 - status : status;
}

void launcher_main(nb::handle self) {
    nb::object configurator = field(self, QN_STR("configurator"));
    nb::object cfg = call_method(self, QN_STR("parse_args"));
    // Configured while the working directory is still the scenario directory.
    call_method(configurator, QN_STR("configure"), cfg);
    nb::object kwargs = call_method(self, QN_STR("prepare_kwargs"));
    // Relative instance paths and files the launcher names resolve as they
    // did where the scenario was made.
    call(getattr(name(QN_STR("os")), QN_STR("chdir")), field(self, QN_STR("cwd")));
    // run_raw of the launcher, keeping the runnable that ran: a command's
    // status is recorded on its box only, and a class launcher's box is made
    // for this run.
    // A configurator class that replaces run_raw is run through it, as the
    // launcher has always been (its command's status is then its own affair).
    std::vector<nb::object> ran;
    nb::object base_run_raw = getattr(name(QN_STR("TunerBase")), QN_STR("run_raw"));
    if (resolves_to(configurator, QN_STR("run_raw"), base_run_raw)) {
        nb::object id = field(configurator, QN_STR("AS_RUNNABLE_ID"));
        ran = unpack(call_star(getattr(configurator, QN_STR("_run_raw_with_runnable")), nb::make_tuple(id), kwargs),
                     2);
    } else {
        ran = {call_star(getattr(configurator, QN_STR("run_raw")), nb::tuple(), kwargs), nb::none()};
    }
    bool json = command_is(self, "json");
    if (json) {
        nb::dict flush;
        flush["flush"] = nb::handle(Py_True);
        call_star(getattr(import("builtins"), QN_STR("print")), nb::make_tuple(nb::str("c Return value:"), ran[0]),
                  flush);
    }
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

void add_positionals(nb::handle parser, std::initializer_list<const char*> names, const char* int_name) {
    for (const char* n : names) {
        nb::dict kw;
        if (int_name && std::string_view(n) == int_name) kw["type"] = nb::handle((PyObject*)&PyLong_Type);
        call_star(getattr(parser, QN_STR("add_argument")), nb::make_tuple(nb::str(n)), kw);
    }
}

nb::object add_parser(nb::handle parent, const char* command, const char* help) {
    nb::dict kw;
    kw["help"] = nb::str(help);
    nb::object parser = call_star(getattr(parent, QN_STR("add_parser")), nb::make_tuple(nb::str(command)), kw);
    nb::dict defaults;
    defaults["action"] = name(QN_STR("main"));
    call_star(getattr(parser, QN_STR("set_defaults")), nb::tuple(), defaults);
    return parser;
}

void set_execution_subparser(nb::handle parent) {
    nb::object json = add_parser(parent, "json", "Execute a given configuration");
    add_positionals(json, {"instance", "seed", "cfg_json"}, "seed");
    nb::object args = add_parser(parent, "args", "Execute a configuration workload with the given parameters");
    add_positionals(args, {"instance", "seed"}, "seed");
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
    nb::dict kw;
    kw["add_help"] = nb::handle(Py_False);
    kw["allow_abbrev"] = nb::handle(Py_False);
    kw["prefix_chars"] = nb::str("\0", 1);
    nb::object partial = getattr(import("functools"), QN_STR("partial"));
    return call_star(partial, nb::make_tuple(getattr(argparse, QN_STR("ArgumentParser"))), kw);
}

// getattr(o, name, None).
nb::object attr_or_none(nb::handle o, PyObject* n) {
    PyObject* v = PyObject_GetAttr(o.ptr(), n);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    return nb::none();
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
    nb::object start = attr_or_none(context, QN_STR("original_wd"));
    nb::object instance = attr_or_none(args, QN_STR("instance"));
    if (!PyUnicode_Check(start.ptr()) || !PyUnicode_Check(instance.ptr())) return;
    if (!compare(attr_or_none(configurator, QN_STR("input_type_name")), nb::str("str"), Py_EQ)) return;
    nb::object path = getattr(name(QN_STR("os")), QN_STR("path"));
    if (truthy(call_method(path, QN_STR("isabs"), instance))) return;
    nb::object candidate = call_method(path, QN_STR("join"), start, instance);
    if (truthy(call_method(path, QN_STR("exists"), candidate))) setattr(args, QN_STR("instance"), candidate);
}

void tuning_execution(nb::handle configurator, nb::handle context) {
    nb::object argparse = name(QN_STR("argparse"));
    nb::object parser = call(getattr(argparse, QN_STR("ArgumentParser")));
    nb::dict kw;
    kw["title"] = nb::str("command");
    kw["help"] = nb::str("Action to perform with the scenario");
    kw["parser_class"] = subparser_class(argparse);
    nb::object subparsers = call_star(getattr(parser, QN_STR("add_subparsers")), nb::tuple(), kw);
    setattr(subparsers, QN_STR("required"), nb::handle(Py_True));
    setattr(subparsers, QN_STR("dest"), nb::str("command"));
    call(name(QN_STR("set_execution_subparser")), subparsers);
    call(name(QN_STR("set_wrapper_subparser")), configurator, subparsers);
    std::vector<nb::object> parsed = unpack(call_method(parser, QN_STR("parse_known_args")), 2);
    if (compare(field(parsed[0], QN_STR("command")), nb::str("wrapper-args"), Py_EQ))
        resolve_tool_instance(configurator, context, parsed[0]);
    call(field(parsed[0], QN_STR("action")), configurator, parsed[0], parsed[1]);
}

// The evaluation shim names a file in this variable for the `args` child it
// starts: written once the scenario has loaded, it tells the shim that a
// status 1 came from the evaluated code, not from a scenario that failed to
// load (the evaluated code may end with any status, 1 among them).
constexpr const char* kLoadedVariable = "QUELMOR_SCENARIO_LOADED";

void tell_loaded() {
    nb::object environ = getattr(name(QN_STR("os")), QN_STR("environ"));
    // Taken out: what the evaluation starts in turn is no child of the shim.
    nb::object path = call_method(environ, QN_STR("pop"), nb::str(kLoadedVariable), nb::none());
    if (!truthy(path)) return;
    try {
        with_file(path, "w", [&](nb::handle f) { call_method(f, QN_STR("write"), nb::str("loaded\n")); });
    } catch (nb::python_error& e) {
        // A shim that is gone reads nothing: the evaluation goes on.
        if (!e.matches(PyExc_OSError)) throw;
    }
}

nb::object launcher_entry(nb::handle configurator, nb::handle args, nb::handle params) {
    bool evaluation = compare(field(args, QN_STR("command")), nb::str("args"), Py_EQ);
    if (evaluation) tell_loaded();
    nb::object one = call(name(QN_STR("TuningLauncher")), configurator, args, params);
    if (!evaluation) return call_method(one, QN_STR("main"));
    try {
        return call_method(one, QN_STR("main"));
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
