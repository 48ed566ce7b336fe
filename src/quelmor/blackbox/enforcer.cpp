// quelmor.blackbox.enforcer: the limits of a run (ExecutionConstraints) and
// the enforcers that impose them: RunSolver, which puts the runsolver
// program in front of a command and reads its report, and DockerEnforcer,
// which only admits the limits a docker run imposes itself.
#include <cmath>
#include <string>

#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace enforcer {

using namespace qn;

namespace {

// The module's globals, read at each call as the module's own code would.
Globals global;

struct State {
    nb::handle TemporaryFile, getpid, Path;
} st;

// The first of `names` that is set (not None) on `constraints` is refused.
void refuse_first(nb::handle constraints, std::initializer_list<const char*> names, const char* who) {
    for (const char* name : names)
        if (!constraints.attr(name).is_none())
            raise(PyExc_TypeError, std::string(who) + " does not support constraint " + name);
}

// ---------------------------------------------------------------- ExecutionConstraints

const char* const kLimits[] = {"h_wall_time", "h_cpu_time", "h_virtual_memory", "h_real_memory",
                               "s_wall_time", "s_cpu_time", "s_virtual_memory", "s_real_memory"};

void constraints_init(nb::handle self, nb::handle enforcer, nb::handle h_wall_time, nb::handle h_cpu_time,
                      nb::handle h_virtual_memory, nb::handle h_real_memory, nb::handle s_wall_time,
                      nb::handle s_cpu_time, nb::handle s_virtual_memory, nb::handle s_real_memory) {
    nb::handle raw[] = {h_wall_time, h_cpu_time, h_virtual_memory, h_real_memory,
                        s_wall_time, s_cpu_time, s_virtual_memory, s_real_memory};
    for (size_t i = 0; i < 8; ++i) nb::setattr(self, ("_" + std::string(kLimits[i])).c_str(), raw[i]);
    for (size_t i = 0; i < 8; ++i) {
        bool memory = i % 4 >= 2;
        nb::object parse = global(memory ? "none_parse_mem_units" : "none_parse_time_units");
        self.attr(kLimits[i]) = parse(raw[i]);
    }
    if (enforcer.is_none())
        raise(PyExc_ValueError, "Enforcer is currently mandatory as part of ExecutionConstraints");
    self.attr("enforcer") = enforcer;
    enforcer.attr("assert_support")(self);
}

// ---------------------------------------------------------------- RunSolver

void runsolver_init(nb::handle self, nb::handle path, nb::handle delay, nb::handle signal, nb::handle watcher_path,
                    nb::handle timestamp) {
    nb::object location = global("get_program")("runsolver", path);
    self.attr("path") = nb::str(st.Path(location).attr("resolve")());
    self.attr("delay") = delay;
    self.attr("signal") = signal;
    if (!signal.is_none() && !nb::isinstance(signal, global("Signals")))
        raise(PyExc_ValueError, "signal parameter should be a signal value or None");
    self.attr("user_watcher_path") = watcher_path.is_none() ? nb::none() : st.Path(watcher_path);
    self.attr("tmp_watcher") = nb::none();
    self.attr("watcher_path") = nb::none();
    self.attr("timestamp") = timestamp;
}

// The decimal text runsolver reads a limit from. It reads whole numbers
// (atoi), so "0.5" would be 0, which switches the limit off: a fractional
// amount is rounded up to the next whole number instead.
nb::object limit_text(nb::handle value) {
    if (nb::isinstance<nb::float_>(value)) {
        double v = nb::cast<double>(value);
        if (std::isfinite(v)) return nb::str(nb::int_(std::ceil(v)));
    }
    return nb::str(value);
}

// runsolver reads each limit into a C int: 2**31 seconds or megabytes and
// more wrap around (4294967297 s is read as 1 s and ends the command at
// once), so such a limit is refused before any run.
constexpr long long kRunsolverMost = 2147483647;

struct SoftLimit {
    const char* limit;
    const char* flag;
    const char* unit;
};
constexpr SoftLimit kSoftLimits[] = {{"s_cpu_time", "-C", "seconds"},
                                     {"s_wall_time", "-W", "seconds"},
                                     {"s_virtual_memory", "-M", "megabytes"},
                                     {"s_real_memory", "--rss-swap-limit", "megabytes"}};

void check_runsolver_range(nb::handle constraints) {
    nb::int_ most(kRunsolverMost);
    for (const SoftLimit& s : kSoftLimits) {
        nb::object value = constraints.attr(s.limit);
        // The converters give numbers; anything else is written as it is.
        nb::object whole;
        if (nb::isinstance<nb::float_>(value))
            whole = nb::int_(limit_text(value));
        else if (nb::isinstance<nb::int_>(value))
            whole = value;
        if (!whole || !(whole > most)) continue;
        raise(PyExc_ValueError, std::string("RunSolver cannot impose ") + s.limit + "=" + qn::str(value) +
                                    ": runsolver reads at most " + std::to_string(kRunsolverMost) + " " + s.unit);
    }
}

nb::object runsolver_file_args(nb::handle self) {
    nb::object path = self.attr("watcher_path");
    // Without it runsolver would write its report to a file named "None".
    if (path.is_none()) raise(PyExc_ValueError, "get_watcher_file() must be called before the command is formatted");
    nb::list out;
    out.append("-w");
    out.append(nb::str(path));
    return out;
}

nb::object runsolver_format(nb::handle self, nb::handle args, nb::handle constraints) {
    // The limits may have been changed since the constraints were made.
    check_runsolver_range(constraints);
    nb::list out;
    out.append(self.attr("path"));
    for (const SoftLimit& s : kSoftLimits) {
        nb::object value = constraints.attr(s.limit);
        if (value.is_none()) continue;
        out.append(s.flag);
        out.append(limit_text(value));
    }
    nb::object delay = self.attr("delay");
    if (!delay.is_none()) {
        out.append("-d");
        out.append(nb::str(delay));
    }
    nb::object signal = self.attr("signal");
    if (!signal.is_none()) {
        out.append("--signal");
        out.append(signal.attr("name"));
    }
    if (truthy(self.attr("timestamp"))) out.append("--timestamp");
    out.attr("extend")(self.attr("_get_runsolver_file_args")());
    out.attr("extend")(args);
    return out;
}

nb::object tmp_watcher_path(nb::handle self) {
    nb::object fd = self.attr("tmp_watcher").attr("fileno")();
    nb::object pid = st.getpid();
    return st.Path(nb::str("/proc/") + nb::str(pid) + nb::str("/fd/") + nb::str(fd));
}

nb::object get_watcher_file(nb::handle self) {
    nb::object user = self.attr("user_watcher_path");
    if (!user.is_none()) {
        self.attr("watcher_path") = user;
    } else {
        self.attr("tmp_watcher") = st.TemporaryFile();
        self.attr("watcher_path") = self.attr("_get_tmp_watcher_path")();
    }
    return self.attr("watcher_path");
}

void delete_watcher_file(nb::handle self) {
    if (!self.attr("user_watcher_path").is_none()) {
        self.attr("watcher_path").attr("unlink")();
    } else {
        self.attr("tmp_watcher").attr("close")();
        self.attr("tmp_watcher") = nb::none();
    }
    self.attr("watcher_path") = nb::none();
}

// The report's fields, in the order of the report mapping, then the lines
// runsolver 3.4 writes that the statuses below are read from.
//   - A command killed by a signal (every exceeded limit ends so) has no
//     "Child status:" line but "Child ended because it received signal 15
//     (SIGTERM)".
//   - The real-memory limit is reported as "Maximum memory exceeded: ...",
//     the virtual one as "Maximum VSize exceeded: ...", neither with a
//     number; the peaks follow as "Max. ... (KiB): N".
//   - Times are written as C++ streams write floats: "0", "1.5", "2e-05".
constexpr const char* kTime = R"((\d+(?:\.\d*)?(?:[eE][-+]?\d+)?))";
constexpr const char* kFields[] = {"solver_status", "max_cpu_time", "max_wall_time", "max_mem", "cpu_time", "usr_time"};

nb::object parse_exit(nb::handle self, nb::handle exit_code) {
    nb::object general_parser = getattr(import("quelmor.internalutils"), QN_STR("general_parser"));
    nb::object ParsingInfo = getattr(import("quelmor.running"), QN_STR("ParsingInfo"));
    nb::object builtins = import("builtins");
    nb::object to_int = builtins.attr("int"), to_float = builtins.attr("float");

    nb::object info = ParsingInfo();
    nb::object add = info.attr("add_filter");
    auto filter = [&](const char* name, const std::string& regex, nb::handle cast = nb::handle()) {
        if (!cast)
            add(name, regex.c_str());
        else
            add(name, regex.c_str(), "cast_to"_a = cast);
    };
    filter("solver_status", R"(Child status: (\d+))");
    filter("max_cpu_time", "^Maximum CPU time exceeded:(.)");
    filter("max_wall_time", "^Maximum wall clock time exceeded:(.)");
    filter("max_mem", R"(^Maximum VSize exceeded: (\d+))", to_int);
    filter("cpu_time", std::string(R"(^CPU time \(s\): )") + kTime, to_float);
    filter("usr_time", std::string(R"(^CPU user time \(s\): )") + kTime, to_float);
    filter("_signal", R"(^Child ended because it received signal (\d+))", to_int);
    filter("_mem_exceeded", "^Maximum (VSize|memory) exceeded:");
    filter("_peak_vsize", R"(^Max\. virtual memory \(cumulated for all children\) \(KiB\): (\d+))", to_int);
    filter("_peak_memory", R"(^Max\. memory \(cumulated for all children\) \(KiB\): (\d+))", to_int);

    nb::object parsed = general_parser(self.attr("watcher_path"), info, nb::none(), nb::none(), nb::none());
    auto field = [&](const char* name) { return nb::object(parsed[name]); };

    nb::object status = field("solver_status");
    if (status.is_none()) {
        nb::object signal = field("_signal");
        if (!signal.is_none()) {
            // As a shell reports a command a signal ended.
            status = nb::int_(128) + signal;
        } else if (!exit_code.is_none()) {
            status = nb::borrow(exit_code);
            long long code;
            if (small_int_like(exit_code.ptr(), code) && code < 0) status = int_(128 - code);
        }
    }
    nb::object max_mem = field("max_mem");
    nb::object kind = field("_mem_exceeded");
    if (max_mem.is_none() && !kind.is_none()) {
        // The peak of the kind of memory that was limited, in megabytes
        // rounded up (the unit of the limit), or 0 for a report cut short.
        // Python ints: a report may give any number of digits.
        nb::object peak = field(qn::str(kind) == "VSize" ? "_peak_vsize" : "_peak_memory");
        if (peak.is_none() || !nb::isinstance<nb::int_>(peak)) peak = nb::int_(0);
        max_mem = (peak + nb::int_(1023)).floor_div(nb::int_(1024));
    }

    nb::dict report;
    for (const char* name : kFields) report[name] = field(name);
    report["solver_status"] = status;
    report["max_mem"] = max_mem;
    return nb::make_tuple(status, report);
}

// ---------------------------------------------------------------- docker

void docker_assert_support(nb::handle, nb::handle constraints) {
    refuse_first(constraints,
                 {"h_cpu_time", "s_cpu_time", "s_real_memory", "h_virtual_memory", "s_virtual_memory", "s_wall_time"},
                 "Satex");
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw_error();
}

void define(nb::handle m) {
    from_import(m, "abc", {"ABC", "abstractmethod"});
    from_import(m, "pathlib", {"Path"});
    from_import(m, "signal", {"Signals"});
    m.attr("os") = import("os");
    m.attr("tempfile") = import("tempfile");
    from_import(m, "quelmor.internalutils", {"none_parse_time_units", "none_parse_mem_units", "get_program"});
    global.module = m;
    st.Path = global("Path").release();
    st.TemporaryFile = nb::object(import("tempfile").attr("TemporaryFile")).release();
    st.getpid = nb::object(import("os").attr("getpid")).release();

    // Enforcer comes first, so that ExecutionConstraints' annotation
    // `enforcer: Enforcer` names the class; Enforcer's own methods name
    // 'ExecutionConstraints' as text.
    nb::object Enforcer;
    {
        Class c(m, "Enforcer", {global("ABC")},
                "Abstract class that enfoces the execution constraints on a given command");
        c.def_abstract({"assert_support", "self, constraints: 'ExecutionConstraints' -> None",
                        "Raises TypeError when a limit that is set cannot be imposed."},
                       [](nb::handle, nb::handle) {});
        c.def_abstract({"format", "self, args: List[str], constraints: 'ExecutionConstraints' -> List[str]",
                        "The command line that runs args under the limits."},
                       [](nb::handle, nb::handle, nb::handle) {});
        c.def_abstract({"parse_exit", "self, exit_code: int -> Tuple[int, dict]",
                        "The run's status and the report of the enforcer."},
                       [](nb::handle, nb::handle) {});
        c.def_abstract({"get_watcher_file", "self -> Path", "The path of the report file of the next run."},
                       [](nb::handle) {});
        c.def_abstract({"delete_watcher_file", "self -> None", "Releases the report file of the last run."},
                       [](nb::handle) {});
        Enforcer = c.finish();
    }

    {
        Class c(m, "ExecutionConstraints", {}, "Describes the execution constraints of a process");
        c.def({"__init__",
               "self, enforcer: Enforcer, h_wall_time: int = None, h_cpu_time: int = None, "
               "h_virtual_memory: str = None, h_real_memory: str = None, s_wall_time: int = None, "
               "s_cpu_time: int = None, s_virtual_memory: str = None, s_real_memory: str = None"},
              constraints_init);
        c.finish();
    }

    {
        Class c(m, "RunSolver", {Enforcer},
                "Imposes the soft limits of an ExecutionConstraints with the runsolver\n"
                "program and reads back its report (the watcher file).");
        c.def({"__init__",
               "self, path: Path = None, delay: int = None, signal: Signals = None, "
               "watcher_path: Union[str, Path] = None, timestamp: bool = False"},
              runsolver_init);
        c.def({"assert_support", "self, constraints: ExecutionConstraints -> None",
               "Refuses every hard limit (TypeError): runsolver imposes them only after its delay;\n"
               "and a soft limit of 2**31 seconds or megabytes or more (ValueError), which runsolver\n"
               "cannot read."},
              [](nb::handle, nb::handle constraints) {
                  refuse_first(constraints, {"h_cpu_time", "h_real_memory", "h_virtual_memory", "h_wall_time"},
                               "RunSolver");
                  check_runsolver_range(constraints);
              });
        c.def({"format", "self, args: List[str], constraints: ExecutionConstraints -> List[str]",
               "runsolver, its options and the report file, then the command."},
              runsolver_format);
        c.def({"parse_exit", "self, exit_code: int -> Tuple[int, dict]",
               "The command's exit status and the report: solver_status, max_cpu_time,\n"
               "max_wall_time, max_mem, cpu_time and usr_time, None where runsolver\n"
               "wrote no line. A command ended by signal N has the status 128 + N;\n"
               "a report with no status at all gives runsolver's own exit code.\n"
               "max_mem is set when a memory limit was exceeded: the peak runsolver\n"
               "measured of that kind of memory, in megabytes rounded up."},
              parse_exit);
        c.def({"get_watcher_file", "self -> Path",
               "The user's watcher path, or a new anonymous temporary file reached\n"
               "through /proc/<pid>/fd/<n>."},
              get_watcher_file);
        c.def({"delete_watcher_file", "self -> None",
               "Removes the user's watcher file, or closes the temporary one."},
              delete_watcher_file);
        c.def({"_get_runsolver_file_args", "self -> List[str]"}, runsolver_file_args);
        c.def({"_get_tmp_watcher_path", "self -> Path"}, tmp_watcher_path);
        c.finish();
    }

    {
        Class c(m, "DockerEnforcer", {Enforcer}, "This class uses Docker to enforce the execution constraints.");
        c.def({"assert_support", "self, constraints: ExecutionConstraints -> None",
               "Admits only the hard wall time and the hard real memory."},
              docker_assert_support);
        c.def({"format", "self, args, constraints"}, [](nb::handle, nb::handle, nb::handle) { not_implemented(); });
        c.def({"parse_exit", "self, exit_code"}, [](nb::handle, nb::handle) { not_implemented(); });
        c.def({"get_watcher_file", "self"}, [](nb::handle) { not_implemented(); });
        c.def({"delete_watcher_file", "self"}, [](nb::handle) { not_implemented(); });
        c.finish();
    }

    Class(m, "ULimit", {Enforcer}).finish();
}

}  // namespace
}  // namespace enforcer

NB_MODULE(enforcer, m) {
    m.doc() = "The limits of a run and the enforcers that impose them: runsolver and docker.";
    enforcer::define(m);
}
