// quelmor.tuning.configurators.tuner_shim: what a configurator talks to for
// every evaluation. wrapper.sh reaches it through the launcher script's
// `wrapper-args` sub-command; the shim runs the launcher script once more as
// a child (`args`, the instance, the seed and the configurator's pairs) under
// the scenario's runsolver limits, decides the run's status from runsolver's
// report and the child's output, prints the result line of the configurator
// the scenario was made for and exits with the child's status.
//
// The module binds sys, re, ArgumentParser, SystemBlackBox and TunerBase at
// load and reads them from its namespace at each call; the shim's own steps
// are called through the object.
#include <chrono>
#include <cmath>
#include <vector>

#include "qn.hpp"
#include "qn_pyobj.hpp"

namespace tuner_shim {

namespace nb = nanobind;
using namespace qn;

namespace {

nb::handle module;  // leaked: lives as long as the interpreter

nb::object name(PyObject* n) { return getattr(module, n); }

void bind_imports(nb::handle m) {
    import_into(m, "sys");
    import_into(m, "re");
    from_import(m, "argparse", {"ArgumentParser"});
    from_import(m, "quelmor.blackbox", {"SystemBlackBox"});
    from_import(m, "quelmor.tuning.configurators.tuner_base", {"TunerBase"});
    module = m;
}

nb::object field(nb::handle o, PyObject* n) { return getattr(o, n); }

bool equals(nb::handle o, const char* text) { return compare(o, nb::str(text), Py_EQ); }

// format(value, ''): the text every value of a result line is written as.
nb::object text(nb::handle o) {
    nb::object spec = nb::str("");
    return check(PyObject_Format(o.ptr(), spec.ptr()));
}

nb::object concat(std::initializer_list<nb::handle> parts) {
    nb::list all;
    for (nb::handle p : parts) all.append(p);
    nb::object empty = nb::str("");
    return check(PyUnicode_Join(empty.ptr(), all.ptr()));
}

// print(o, flush=True): a configurator reading the output sees every line at
// once, also when it kills the shim afterwards.
void say(nb::handle o) {
    nb::dict kw;
    kw["flush"] = nb::handle(Py_True);
    call_star(import("builtins").attr("print"), nb::make_tuple(o), kw);
}

// ---------------------------------------------------------------- command line

void set_wrapper_subparser(nb::handle configurator, nb::handle parent) {
    nb::dict kw;
    kw["help"] = nb::str(
        "Execute a configuration workload with the given parameters by creating a subprocess and enforcing the "
        "constraints");
    nb::object parser =
        call_star(getattr(parent, QN_STR("add_parser")), nb::make_tuple(nb::str("wrapper-args")), kw);
    nb::dict defaults;
    defaults["action"] = name(QN_STR("tuner_shim_main"));
    call_star(getattr(parser, QN_STR("set_defaults")), nb::tuple(), defaults);
    nb::object template_name = field(configurator, QN_STR("template_name"));
    std::vector<const char*> positionals;
    if (equals(template_name, "smac"))
        positionals = {"instance", "instance_specifics", "cutoff", "runlen", "seed"};
    else if (equals(template_name, "tervane"))
        positionals = {"instance", "cutoff", "seed"};
    for (const char* p : positionals) call_method(parser, QN_STR("add_argument"), nb::str(p));
}

// ---------------------------------------------------------------- matching_output

nb::object matching_output(nb::handle content, nb::handle reg) {
    nb::object pattern = call(getattr(name(QN_STR("re")), QN_STR("compile")), reg);
    nb::object match = getattr(pattern, QN_STR("match"));
    nb::object lines = call_method(content, QN_STR("splitlines"));
    nb::object result = nb::none();
    // Every line is tried: a later match replaces an earlier one.
    for_each(lines, [&](nb::handle line) {
        nb::object m = call(match, line);
        if (!m.is_none()) result = call_method(m, QN_STR("group"), int_(1));
    });
    return result;
}

// ---------------------------------------------------------------- TunerShim

void shim_init(nb::handle self, nb::handle configurator, nb::handle args, nb::handle params) {
    setattr(self, QN_STR("configurator"), configurator);
    setattr(self, QN_STR("args"), args);
    setattr(self, QN_STR("params"), params);
    // The wall time of the child's run, measured by main: the SMAC line's
    // time when runsolver's report has no CPU time.
    setattr(self, QN_STR("wall_time"), nb::none());
    // Whether the child said that the scenario loaded, as main found out;
    // None outside main.
    setattr(self, QN_STR("scenario_loaded"), nb::none());
}

nb::object get_blackbox(nb::handle self) {
    nb::object configurator = field(self, QN_STR("configurator"));
    nb::object SystemBlackBox = name(QN_STR("SystemBlackBox"));
    nb::list arguments;
    arguments.append(field(name(QN_STR("sys")), QN_STR("executable")));
    arguments.append(call_method(configurator, QN_STR("_get_launcher_path")));
    arguments.append(nb::str("args"));
    arguments.append(field(SystemBlackBox, QN_STR("Instance")));
    arguments.append(field(SystemBlackBox, QN_STR("Seed")));
    nb::object params = check(PySequence_List(field(self, QN_STR("params")).ptr()));
    check(PyList_SetSlice(arguments.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, params.ptr()));
    nb::dict kw;
    kw["arguments"] = arguments;
    kw["constraints"] = field(configurator, QN_STR("constraints"));
    return call_star(SystemBlackBox, nb::tuple(), kw);
}

void report_error(nb::handle, nb::handle blackbox) {
    say(nb::str("----- STDOUT -----"));
    say(field(blackbox, QN_STR("stdout")));
    say(nb::str("----- STDERR -----"));
    say(field(blackbox, QN_STR("stderr")));
}

// A quality as the configurators read it: a finite number. Other text that
// the pattern matched ("12ms", "nan", "inf") counts as no quality.
nb::object usable_quality(nb::handle quality) {
    if (quality.is_none()) return nb::none();
    PyObject* number = PyFloat_FromString(quality.ptr());
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
        PyErr_Clear();
        return nb::none();
    }
    double v = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return std::isfinite(v) ? nb::borrow(quality) : nb::none();
}

// The statuses, in the order they are decided:
//   1. child status 1 from a child that did not say the scenario loaded (it
//      did not load in the child, or runsolver could not start it): ABORT,
//      whatever the limits say. A status 1 of the evaluated code itself
//      (sys.exit(1), os._exit(1)) is decided by the rules below;
//   2. the memory limit exceeded: MEMOUT;
//   3. a time limit exceeded, for the runtime objective or without a quality
//      line: TIMEOUT;
//   4. SUCCESS: status 0 for the runtime objective; for the quality
//      objective a quality line and status 0, or a quality line printed
//      before the time limit ended the run (its best answer in time);
//   5. anything else, among it an exception in the evaluated code (status 3
//      from the launcher) or a quality line from a child that failed: CRASHED.
// A quality line whose text is no finite number counts as none.
// SMAC reads numbers in its line: a quality that is not known is written as
// the scenario's cost of a crash, a run time that runsolver did not report
// as the wall time the shim measured.
void report_result(nb::handle self, nb::handle blackbox) {
    nb::object configurator = field(self, QN_STR("configurator"));
    nb::object report = field(blackbox, QN_STR("completed_enforcer"));
    nb::object run_obj = field(configurator, QN_STR("run_obj"));
    auto entry = [&](const char* key) { return getitem(report, nb::str(key)); };
    nb::object status = entry("solver_status");
    nb::object one = int_(1), zero = int_(0);
    const char* word;
    nb::object quality;
    bool failed = false;
    bool loaded = truthy(field(self, QN_STR("scenario_loaded")));
    if (compare(status, one, Py_EQ) && !loaded) {
        word = "ABORT";
        quality = zero;
        failed = true;
    } else {
        bool runtime = equals(run_obj, "runtime"), by_quality = equals(run_obj, "quality");
        quality = entry("usr_time");
        if (by_quality)
            quality = usable_quality(call(name(QN_STR("matching_output")), field(blackbox, QN_STR("stdout")),
                                          field(configurator, QN_STR("quality_regex"))));
        bool succeeded = compare(status, zero, Py_EQ);
        if (!entry("max_mem").is_none()) {
            word = "MEMOUT";
        } else {
            bool out_of_time = !entry("max_cpu_time").is_none() || !entry("max_wall_time").is_none();
            if (out_of_time && (runtime || quality.is_none())) {
                word = "TIMEOUT";
                if (equals(field(configurator, QN_STR("template_name")), "smac"))
                    quality = field(configurator, QN_STR("cost_max"));
            } else if ((runtime && succeeded) || (by_quality && !quality.is_none() && (succeeded || out_of_time))) {
                word = "SUCCESS";
            } else {
                word = "CRASHED";
                failed = true;
            }
        }
    }
    if (failed) call_method(self, QN_STR("report_error"), blackbox);

    nb::object template_name = field(configurator, QN_STR("template_name"));
    nb::object cost_max = field(configurator, QN_STR("cost_max"));
    nb::object status_text = nb::str(word);
    if (quality.is_none()) quality = cost_max;
    if (equals(template_name, "smac")) {
        nb::object args = field(self, QN_STR("args"));
        nb::object time = entry("cpu_time");
        if (time.is_none()) {
            time = field(self, QN_STR("wall_time"));
            if (time.is_none()) time = check(PyFloat_FromDouble(0.0));
        }
        nb::object sep = nb::str(", ");
        say(concat({nb::str("Result of this algorithm run: "), status_text, sep, text(time), sep,
                    text(field(args, QN_STR("runlen"))), sep, text(quality), sep, text(field(args, QN_STR("seed"))),
                    sep, text(field(args, QN_STR("instance_specifics")))}));
    } else if (equals(template_name, "tervane")) {
        nb::object head = concat({nb::str("Tervane "), status_text});
        if (std::string_view(word) == "ABORT")
            say(head);
        else
            say(concat({head, nb::str(" "), text(std::string_view(word) == "SUCCESS" ? quality : cost_max)}));
    }
}

// The channel through which the child says that the scenario loaded: an
// anonymous temporary file, named to the child (in its environment) as
// /proc/<pid>/fd/<n>, which the child's launcher writes before it
// evaluates. Its exit status cannot stand in for it.
struct LoadedMarker {
    static constexpr const char* kVariable = "QUELMOR_SCENARIO_LOADED";
    nb::object os = import("os"), file;

    LoadedMarker() {
        file = call(getattr(import("tempfile"), QN_STR("TemporaryFile")));
        try {
            nb::object fd = call_method(file, QN_STR("fileno"));
            nb::object pid = call(getattr(os, QN_STR("getpid")));
            setitem(getattr(os, QN_STR("environ")), nb::str(kVariable),
                    check(PyUnicode_FromFormat("/proc/%S/fd/%S", pid.ptr(), fd.ptr())));
        } catch (...) {
            release(true);
            throw;
        }
    }

    bool written() {
        nb::object stat = call(getattr(os, QN_STR("fstat")), call_method(file, QN_STR("fileno")));
        return truthy(getattr(stat, QN_STR("st_size")));
    }

    // Quiet: errors are dropped, an error is already on its way.
    void release(bool quiet) {
        for (int step = 0; step < 2; ++step) {
            try {
                if (step == 0)
                    call_method(getattr(os, QN_STR("environ")), QN_STR("pop"), nb::str(kVariable), nb::none());
                else
                    call_method(file, QN_STR("close"));
            } catch (...) {
                if (!quiet) throw;
            }
        }
    }
};

void shim_main(nb::handle self) {
    nb::object args = field(self, QN_STR("args"));
    nb::object instance = field(args, QN_STR("instance"));
    nb::object seed = field(args, QN_STR("seed"));
    say(concat({nb::str("INSTANCE: "), text(instance), nb::str(", SEED: "), text(seed)}));
    say(concat({nb::str("PARAMETERS: "), text(args)}));
    nb::object blackbox = call_method(self, QN_STR("get_blackbox"));
    nb::dict kw;
    kw["constraints"] = field(field(self, QN_STR("configurator")), QN_STR("constraints"));
    LoadedMarker marker;
    bool loaded;
    try {
        auto start = std::chrono::steady_clock::now();
        call_star(getattr(blackbox, QN_STR("run")), nb::make_tuple(instance, seed), kw);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        setattr(self, QN_STR("wall_time"), check(PyFloat_FromDouble(took.count())));
        loaded = marker.written();
    } catch (...) {
        marker.release(true);
        throw;
    }
    marker.release(false);
    setattr(self, QN_STR("scenario_loaded"), nb::bool_(loaded));
    call_method(self, QN_STR("report_result"), blackbox);
    call(getattr(name(QN_STR("sys")), QN_STR("exit")), field(blackbox, QN_STR("returncode")));
}

void def_tuner_shim(nb::handle m) {
    Class c(m, "TunerShim", {}, "One evaluation of a configuration in a child process under the scenario's limits.");
    c.def({"__init__", "self, configurator: TunerBase, args, params"}, shim_init);
    c.def({"get_blackbox", "self",
           "The system black box that runs the launcher script with `args` under the scenario's constraints."},
          get_blackbox);
    c.def({"main", "self",
           "Runs the evaluation, prints the result line and exits with the child's status."},
          shim_main);
    c.def({"report_error", "self, blackbox", "Prints the child's captured output."}, report_error);
    c.def({"report_result", "self, blackbox: SystemBlackBox",
           "Decides the run's status and quality and prints the configurator's result line."},
          report_result);
    c.finish();
}

void def_functions(nb::handle m) {
    def_function(m,
                 {"set_wrapper_subparser", "configurator: TunerBase, parent: ArgumentParser",
                  "Adds the sub-command wrapper-args, with the positional arguments of the scenario's\n"
                  "configurator, to the sub-parsers object `parent`."},
                 set_wrapper_subparser);
    def_function(m,
                 {"tuner_shim_main", "configurator: TunerBase, args, params",
                  "The action of wrapper-args: one evaluation through TunerShim, which ends the process."},
                 [](nb::handle configurator, nb::handle args, nb::handle params) {
                     nb::object shim = call(name(QN_STR("TunerShim")), configurator, args, params);
                     return call_method(shim, QN_STR("main"));
                 });
    def_function(m,
                 {"matching_output", "content: str, reg: str",
                  "Group 1 of the last line of `content` that `reg` matches at its start, or None."},
                 matching_output);
}

}  // namespace

}  // namespace tuner_shim

NB_MODULE(tuner_shim, m) {
    using namespace tuner_shim;
    m.doc() = "The evaluation shim of configurator scenarios: the wrapper-args sub-command and the result lines.";
    bind_imports(m);
    def_tuner_shim(m);
    def_functions(m);
}
