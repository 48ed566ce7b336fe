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
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace tuner_shim {

using namespace qn;

namespace {

Globals global;

void bind_imports(nb::handle m) {
    m.attr("sys") = import("sys");
    m.attr("re") = import("re");
    from_import(m, "argparse", {"ArgumentParser"});
    from_import(m, "quelmor.blackbox", {"SystemBlackBox"});
    from_import(m, "quelmor.tuning.configurators.tuner_base", {"TunerBase"});
    global.module = m;
}

// print(o, flush=True): a configurator reading the output sees every line at
// once, also when it kills the shim afterwards.
void say(nb::handle o) { qn::print(o, "flush"_a = true); }

// ---------------------------------------------------------------- command line

void set_wrapper_subparser(nb::handle configurator, nb::handle parent) {
    nb::object parser = parent.attr("add_parser")(
        "wrapper-args",
        "help"_a = "Execute a configuration workload with the given parameters by creating a subprocess and "
                   "enforcing the constraints");
    parser.attr("set_defaults")("action"_a = global("tuner_shim_main"));
    nb::object template_name = configurator.attr("template_name");
    std::vector<const char*> positionals;
    if (template_name.equal(nb::str("smac")))
        positionals = {"instance", "instance_specifics", "cutoff", "runlen", "seed"};
    else if (template_name.equal(nb::str("tervane")))
        positionals = {"instance", "cutoff", "seed"};
    for (const char* p : positionals) parser.attr("add_argument")(p);
}

// ---------------------------------------------------------------- matching_output

nb::object matching_output(nb::handle content, nb::handle reg) {
    nb::object match = global("re").attr("compile")(reg).attr("match");
    nb::object result = nb::none();
    // Every line is tried: a later match replaces an earlier one.
    for (nb::handle line : content.attr("splitlines")()) {
        nb::object m = match(line);
        if (!m.is_none()) result = m.attr("group")(1);
    }
    return result;
}

// ---------------------------------------------------------------- TunerShim

void shim_init(nb::handle self, nb::handle configurator, nb::handle args, nb::handle params) {
    self.attr("configurator") = configurator;
    self.attr("args") = args;
    self.attr("params") = params;
    // The wall time of the child's run, measured by main: the SMAC line's
    // time when runsolver's report has no CPU time.
    self.attr("wall_time") = nb::none();
    // Whether the child said that the scenario loaded, as main found out;
    // None outside main.
    self.attr("scenario_loaded") = nb::none();
}

nb::object get_blackbox(nb::handle self) {
    nb::object configurator = self.attr("configurator");
    nb::object SystemBlackBox = global("SystemBlackBox");
    nb::list arguments;
    arguments.append(global("sys").attr("executable"));
    arguments.append(configurator.attr("_get_launcher_path")());
    arguments.append("args");
    arguments.append(SystemBlackBox.attr("Instance"));
    arguments.append(SystemBlackBox.attr("Seed"));
    arguments.extend(nb::list(nb::object(self.attr("params"))));
    return SystemBlackBox("arguments"_a = arguments, "constraints"_a = configurator.attr("constraints"));
}

void report_error(nb::handle, nb::handle blackbox) {
    say(nb::str("----- STDOUT -----"));
    say(blackbox.attr("stdout"));
    say(nb::str("----- STDERR -----"));
    say(blackbox.attr("stderr"));
}

// A quality as the configurators read it: a finite number. Other text that
// the pattern matched ("12ms", "nan", "inf") counts as no quality.
nb::object usable_quality(nb::handle quality) {
    if (quality.is_none()) return nb::none();
    // float()'s reading of a text only: a value that is no text (an
    // overridden matching_output's number) is no quality line.
    nb::object number = nb::steal(PyFloat_FromString(quality.ptr()));
    if (!number.is_valid()) {
        nb::python_error e;
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw e;
        return nb::none();
    }
    return std::isfinite(nb::cast<double>(number)) ? nb::borrow(quality) : nb::none();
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
    nb::object configurator = self.attr("configurator");
    nb::object report = blackbox.attr("completed_enforcer");
    nb::object run_obj = configurator.attr("run_obj");
    nb::object status = report["solver_status"];
    const char* word;
    nb::object quality;
    bool failed = false;
    bool loaded = truthy(self.attr("scenario_loaded"));
    if (status.equal(nb::int_(1)) && !loaded) {
        word = "ABORT";
        quality = nb::int_(0);
        failed = true;
    } else {
        bool runtime = run_obj.equal(nb::str("runtime")), by_quality = run_obj.equal(nb::str("quality"));
        quality = report["usr_time"];
        if (by_quality) {
            // Each read on its own: a call goes on reading its arguments
            // after one failed, with the error set, and may lose it.
            nb::object match = global("matching_output");
            nb::object out = blackbox.attr("stdout"), regex = configurator.attr("quality_regex");
            quality = usable_quality(match(out, regex));
        }
        bool succeeded = status.equal(nb::int_(0));
        if (!report["max_mem"].is_none()) {
            word = "MEMOUT";
        } else {
            bool out_of_time = !report["max_cpu_time"].is_none() || !report["max_wall_time"].is_none();
            if (out_of_time && (runtime || quality.is_none())) {
                word = "TIMEOUT";
                if (configurator.attr("template_name").equal(nb::str("smac"))) quality = configurator.attr("cost_max");
            } else if ((runtime && succeeded) || (by_quality && !quality.is_none() && (succeeded || out_of_time))) {
                word = "SUCCESS";
            } else {
                word = "CRASHED";
                failed = true;
            }
        }
    }
    if (failed) self.attr("report_error")(blackbox);

    nb::object template_name = configurator.attr("template_name");
    nb::object cost_max = configurator.attr("cost_max");
    if (quality.is_none()) quality = cost_max;
    if (template_name.equal(nb::str("smac"))) {
        nb::object args = self.attr("args");
        nb::object time = report["cpu_time"];
        if (time.is_none()) {
            time = self.attr("wall_time");
            if (time.is_none()) time = nb::float_(0.0);
        }
        nb::object runlen = args.attr("runlen"), seed = args.attr("seed"), specifics = args.attr("instance_specifics");
        say(nb::str("Result of this algorithm run: {}, {}, {}, {}, {}, {}")
                .format(word, time, runlen, quality, seed, specifics));
    } else if (template_name.equal(nb::str("tervane"))) {
        if (std::string_view(word) == "ABORT")
            say(nb::str("Tervane {}").format(word));
        else
            say(nb::str("Tervane {} {}").format(word, std::string_view(word) == "SUCCESS" ? quality : cost_max));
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
        file = import("tempfile").attr("TemporaryFile")();
        try {
            nb::object fd = file.attr("fileno")();
            nb::object pid = os.attr("getpid")();
            os.attr("environ")[kVariable] = nb::str("/proc/{}/fd/{}").format(pid, fd);
        } catch (...) {
            release(true);
            throw;
        }
    }

    bool written() { return truthy(os.attr("fstat")(file.attr("fileno")()).attr("st_size")); }

    // Quiet: errors are dropped, an error is already on its way.
    void release(bool quiet) {
        for (int step = 0; step < 2; ++step) {
            try {
                if (step == 0)
                    os.attr("environ").attr("pop")(kVariable, nb::none());
                else
                    file.attr("close")();
            } catch (...) {
                if (!quiet) throw;
            }
        }
    }
};

void shim_main(nb::handle self) {
    nb::object args = self.attr("args");
    nb::object instance = args.attr("instance");
    nb::object seed = args.attr("seed");
    say(nb::str("INSTANCE: {}, SEED: {}").format(instance, seed));
    say(nb::str("PARAMETERS: {}").format(args));
    nb::object blackbox = self.attr("get_blackbox")();
    nb::object constraints = self.attr("configurator").attr("constraints");
    LoadedMarker marker;
    bool loaded;
    try {
        auto start = std::chrono::steady_clock::now();
        blackbox.attr("run")(instance, seed, "constraints"_a = constraints);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        self.attr("wall_time") = nb::float_(took.count());
        loaded = marker.written();
    } catch (...) {
        marker.release(true);
        throw;
    }
    marker.release(false);
    self.attr("scenario_loaded") = nb::bool_(loaded);
    self.attr("report_result")(blackbox);
    global("sys").attr("exit")(blackbox.attr("returncode"));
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
                     return global("TunerShim")(configurator, args, params).attr("main")();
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
