// Running a system command: checks, the enforcer's report file, the command
// line, the redirections, the child (no core dumps, a session of its own),
// the wait with signals passed on to the child's process group, and the
// results.
//
// Every path releases what the run holds: a failure after the report file
// was requested deletes it, files opened for redirection are closed, and a
// child that was started is killed with every process of its session (under
// runsolver the command has a process group of its own there) and reaped
// before the error goes on.
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "blackbox/boxkit/boxkit.hpp"

namespace boxkit {

using namespace qn;

void close_files(nb::handle files, bool quiet) {
    std::exception_ptr first;
    nb::list snapshot;
    try {
        snapshot = nb::list(files);
    } catch (...) {
        if (quiet) return;
        throw;
    }
    for (nb::handle file : snapshot) {
        try {
            file.attr("close")();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first && !quiet) std::rethrow_exception(first);
}

// ---------------------------------------------------------------- redirections

namespace {

void fill_stream(const char* name, nb::handle status, nb::dict options, nb::list files, bool text) {
    if (nb::isinstance<nb::str>(status)) {
        nb::object file = st.open(status, text ? "w" : "wb");
        files.append(file);
        options[name] = file;
    } else if (status.equal(st.Default)) {
        options[name] = st.PIPE;
    } else if (status.equal(st.Null)) {
        options[name] = st.DEVNULL;
    } else if (status.equal(st.Process)) {
        // inherited: nothing to set
    } else if (status.equal(st.Stdout)) {
        options[name] = st.STDOUT;
    }
}

}  // namespace

nb::object build_streams(nb::handle stdout_, nb::handle stderr_, nb::handle text) {
    nb::dict options;
    nb::list files;
    bool as_text = truthy(text);
    try {
        fill_stream("stdout", stdout_, options, files, as_text);
        fill_stream("stderr", stderr_, options, files, as_text);
    } catch (...) {
        close_files(files, true);
        throw;
    }
    options["universal_newlines"] = text;
    return nb::make_tuple(options, files);
}

// ---------------------------------------------------------------- signal handlers

void restore(std::vector<SavedHandler>& saved, bool quiet) {
    std::exception_ptr first;
    for (SavedHandler& s : saved) {
        try {
            st.set_signal(s.signum, s.previous);
        } catch (...) {
            // signal.signal also runs pending handlers: a KeyboardInterrupt
            // may come out of it once SIGINT's own handler is back.
            if (!first) first = std::current_exception();
        }
        sigaction(s.signum, &s.action, nullptr);
    }
    saved.clear();
    if (first && !quiet) std::rethrow_exception(first);
}

void take_over(std::initializer_list<int> signals, nb::handle handler, std::vector<SavedHandler>& saved) {
    for (int signum : signals) {
        nb::object previous = st.getsignal(signum);
        if (previous.is_none()) continue;
        SavedHandler s{signum, previous, {}};
        sigaction(signum, nullptr, &s.action);
        st.set_signal(signum, handler);
        saved.push_back(std::move(s));
    }
}

namespace {

void delete_watcher(nb::handle enforcer) { enforcer.attr("delete_watcher_file")(); }

// The limits are set by a preexec_fn: that makes CPython fork the
// interpreter instead of using vfork, several milliseconds per run of a
// trivial command (bench/boxkit.py), which the limits are worth.
nb::object build_communication(nb::handle, nb::handle stdout_, nb::handle stderr_, nb::handle text) {
    nb::object made = build_streams(stdout_, stderr_, text);
    made[0]["preexec_fn"] = st.setlimits;
    return made;
}

// Runs in the child between fork and exec.
void setlimits() {
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw_error();
    }
    // In a session of its own the child no longer gets the hangup of this
    // process's terminal: it is hung up when this process ends instead.
    prctl(PR_SET_PDEATHSIG, SIGHUP);
}

// ---------------------------------------------------------------- starting

// The first argument names the program: when it is not an executable path
// but the search path has a program of that name, the box keeps the
// program's full path in its place.
void find_program(nb::handle self) {
    nb::object arguments = self.attr("arguments");
    nb::object first = arguments[0];
    if (truthy(global("is_exe")(first))) {
        // A bare name that passes is a file of the working directory; started
        // as it is, it would be searched on the search path instead (by
        // Popen, runsolver or unbuffer alike): the file checked is started.
        nb::object os = import("os");
        nb::object text = os.attr("fspath")(first);
        if (nb::isinstance<nb::str>(text) && !contains(text, os.attr("sep")))
            arguments[0] = os.attr("path").attr("abspath")(text);
        return;
    }
    if (truthy(global("exists")(first))) {
        nb::object found = global("shutil").attr("which")(first);
        if (!found.is_none()) arguments[0] = found;
    }
    first = arguments[0];
    if (!truthy(global("is_exe")(first)))
        raise(PyExc_PermissionError,
              "First parameter of blackbox argument should be an executable.\n"
              "If it is an executable make sure the path/name is correct and you have executable permissions\n"
              "Found the error while trying to execute: " +
                  qn::str(first));
}

nb::object enforcer_of(nb::handle constraints) {
    nb::object enforcer = constraints.attr("enforcer");
    if (enforcer.is_none()) raise(PyExc_AssertionError, "Expected to always find enforcer");
    return enforcer;
}

nb::object run_command(nb::handle self, nb::handle instance, nb::handle seed, nb::handle constraints,
                       nb::handle enforcer) {
    nb::object args = self.attr("_substitute_args")(nb::str(instance), seed, constraints);
    nb::object prefix = self.attr("_build_args")(self.attr("unbuffer"));
    args = prefix + self.attr("format_config")(args);
    if (enforcer) args = enforcer.attr("format")(args, constraints);
    self.attr("_verify_args")(args);
    return args;
}

nb::object spawn_subprocess(nb::handle self, nb::handle instance, nb::handle constraints, nb::handle seed,
                            nb::handle stdout_, nb::handle stderr_, nb::handle text) {
    if (instance.is_none()) raise(PyExc_TypeError, "None is not a valid value for instance");
    check_constraints_type(constraints);
    find_program(self);
    nb::object enforcer;
    if (!constraints.is_none()) {
        enforcer = enforcer_of(constraints);
        enforcer.attr("get_watcher_file")();
    }
    try {
        nb::object args = run_command(self, instance, seed, constraints, enforcer);
        std::vector<nb::object> made = unpack(self.attr("_build_communication")(stdout_, stderr_, text), 2);
        try {
            // A session of its own: its processes can then be told apart from
            // everything else and all ended, runsolver's command included
            // (runsolver gives it a process group of its own).
            nb::dict options;
            options.update(made[0]);
            options["start_new_session"] = true;
            nb::object process = st.subprocess.attr("Popen")(args, **options);
            return nb::make_tuple(process, made[1]);
        } catch (...) {
            close_files(made[1], true);
            throw;
        }
    } catch (...) {
        if (enforcer) quietly([&] { delete_watcher(enforcer); });
        throw;
    }
}

// ---------------------------------------------------------------- waiting

pid_t pid_of(nb::handle process) {
    return nb::cast<pid_t>(process.attr("pid"));
}

// Every process of the session `sid` (the run's child and what it started),
// killed with SIGKILL, each process group of the session as a whole, until
// none is left but zombies. Found through /proc: a process's stat line has
// its state, parent, group and session after the command name in brackets.
// Bounded: a process that cannot die yet (in the kernel's uninterruptible
// sleep) is left after about two seconds. A session's id is not given to
// another process while any member lives, so the session can be ended by
// its id even after its first process was reaped.
void end_session(pid_t sid) {
    for (int round = 0; round < 2000; ++round) {
        bool alive = false;
        if (DIR* proc = opendir("/proc")) {
            while (dirent* entry = readdir(proc)) {
                char* end;
                long pid = std::strtol(entry->d_name, &end, 10);
                if (*end || pid <= 0) continue;
                std::string path = std::string("/proc/") + entry->d_name + "/stat";
                FILE* f = std::fopen(path.c_str(), "r");
                if (!f) continue;
                char line[1024];
                size_t n = std::fread(line, 1, sizeof line - 1, f);
                std::fclose(f);
                line[n] = '\0';
                const char* after = std::strrchr(line, ')');
                char state;
                long ppid, pgrp, session;
                if (!after || std::sscanf(after + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
                if (session != sid || state == 'Z' || state == 'X') continue;
                alive = true;
                ::kill((pid_t)pid, SIGKILL);
                ::kill(-(pid_t)pgrp, SIGKILL);
            }
            closedir(proc);
        }
        if (!alive) return;
        struct timespec pause = {0, 1000000};
        Py_BEGIN_ALLOW_THREADS
        nanosleep(&pause, nullptr);
        Py_END_ALLOW_THREADS
    }
}

// Sends a signal that reached this process on to the child's process group
// (a shell's pipeline members and background jobs too), unless the child has
// been reaped (its pid may belong to another process by then). `state` is
// [process, passed on]: the wait then knows that the run was asked to end.
void forward(nb::handle state, nb::handle signum, nb::handle) {
    nb::object process = state[0];
    if (!process.attr("returncode").is_none()) return;
    pid_t pid = pid_of(process);
    int sig = nb::cast<int>(signum);
    state[1] = true;
    if (::killpg(pid, sig) != 0 && errno != ESRCH && errno != EPERM) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw_error();
    }
}

// Kills the child with its whole session and waits for it. A Python signal
// handler that raises during the wait leaves the child unreaped; it is then
// reaped natively, where no Python handler runs.
void kill_and_reap(nb::handle process) {
    // The session outlives its first process: its number is not given to
    // another process while any of its members lives, so it is ended even
    // when the child was reaped already.
    quietly([&] { end_session(pid_of(process)); });
    bool reaped = false;
    quietly([&] {
        process.attr("wait")();
        reaped = true;
    });
    if (!reaped) {
        quietly([&] {
            if (!process.attr("returncode").is_none()) return;
            pid_t pid = pid_of(process);
            end_session(pid);
            int status = 0;
            pid_t r;
            Py_BEGIN_ALLOW_THREADS
            do {
                r = waitpid(pid, &status, 0);
            } while (r < 0 && errno == EINTR);
            Py_END_ALLOW_THREADS
            if (r == pid) {
                int code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
                process.attr("returncode") = code;
            }
        });
    }
    for (const char* name : {"stdin", "stdout", "stderr"}) {
        quietly([&] {
            nb::object pipe = process.attr(name);
            if (!pipe.is_none()) pipe.attr("close")();
        });
    }
}

// How often the wait looks whether a run that was asked to end has ended
// but for what it left behind (seconds).
constexpr double kLookAgain = 0.25;

// Reads the child's output to its end. A run that was asked to end (a signal
// passed on) and whose child has ended is over: whatever of its session
// still holds the output pipes (a background job that ignores SIGINT, as a
// shell's do) is killed, so the output ends. With pipes the wait looks at
// that every kLookAgain seconds; a wait with no pipe ends with the child.
std::vector<nb::object> communicate(nb::handle process, nb::handle state) {
    bool pipes = !process.attr("stdout").is_none() || !process.attr("stderr").is_none();
    nb::object timeout = pipes ? nb::object(nb::float_(kLookAgain)) : nb::none();
    nb::object TimeoutExpired = st.subprocess.attr("TimeoutExpired");
    for (;;) {
        try {
            return unpack(process.attr("communicate")("timeout"_a = timeout), 2);
        } catch (nb::python_error& e) {
            if (!e.matches(TimeoutExpired)) throw;
        }
        // communicate keeps what it read so far for the next call.
        if (truthy(state[1]) && !process.attr("poll")().is_none()) end_session(pid_of(process));
    }
}

// Waits for the child with the forwarding handlers installed; returns the
// captured (output, error output).
std::vector<nb::object> wait_forwarding(nb::handle process) {
    FnSpec desc{"handler", "signum, frame"};
    desc.qualname = "SystemBlackBox._run_params.<locals>.handler";
    desc.module = qn::str(global("__name__"));
    nb::list state;
    state.append(process);
    state.append(nb::handle(Py_False));
    nb::object handler = function_with_state(desc, state, forward);
    std::vector<SavedHandler> saved;
    std::vector<nb::object> captured;
    try {
        // Signals passed on to the child. The fault signals (SIGFPE, SIGILL,
        // SIGSEGV) are left as they are: a Python-level handler only notes a
        // signal and returns, so a real fault would re-run the faulting
        // instruction forever instead of ending the process. SIGABRT is
        // safe: after a handler returns, abort() ends the process anyway.
        take_over({SIGABRT, SIGINT, SIGTERM}, handler, saved);
        captured = communicate(process, state);
    } catch (...) {
        kill_and_reap(process);
        restore(saved, true);
        throw;
    }
    restore(saved, false);
    return captured;
}

void run_params(nb::handle self, nb::handle instance, nb::handle constraints, nb::handle seed, nb::handle stdout_,
                nb::handle stderr_, nb::handle text) {
    nb::object spawned = self.attr("_spawn_subprocess")(instance, constraints, "seed"_a = seed, "stdout"_a = stdout_,
                                                        "stderr"_a = stderr_, "text"_a = text);
    std::vector<nb::object> parts = unpack(spawned, 2);
    nb::object process = parts[0], files = parts[1];
    // The report file is held from here on when the run has constraints.
    nb::object enforcer;
    if (!constraints.is_none()) {
        enforcer = constraints.attr("enforcer");
        if (enforcer.is_none()) enforcer = nb::object();
    }
    try {
        std::vector<nb::object> captured = wait_forwarding(process);
        nb::object retcode = process.attr("poll")();
        if (!constraints.is_none()) {
            if (!enforcer) raise(PyExc_AssertionError, "Expected to always find enforcer");
            std::vector<nb::object> exit = unpack(enforcer.attr("parse_exit")(retcode), 2);
            // A report without a status must not read as success: the
            // started process's own code stands in for it.
            if (!exit[0].is_none()) retcode = exit[0];
            self.attr("completed_enforcer") = exit[1];
        }
        self.attr("completed") = st.CompletedProcess(process.attr("args"), retcode, captured[0], captured[1]);
    } catch (...) {
        close_files(files, true);
        if (enforcer) quietly([&] { delete_watcher(enforcer); });
        throw;
    }
    try {
        close_files(files, false);
    } catch (...) {
        if (enforcer) quietly([&] { delete_watcher(enforcer); });
        throw;
    }
    if (enforcer) delete_watcher(enforcer);
}

void run(nb::handle self, nb::handle instance, nb::handle seed, nb::handle constraints, nb::handle stdout_,
         nb::handle stderr_, nb::handle text) {
    super_call(st.SystemBlackBox, self, QN_STR("run"));
    nb::object settled;
    if (constraints.is(self.attr("_DISABLE_CONSTRAINTS")))
        settled = nb::none();
    else if (constraints.is_none())
        settled = self.attr("constraints");
    else
        settled = nb::borrow(constraints);
    self.attr("_run_params")("instance"_a = instance, "constraints"_a = settled, "seed"_a = seed,
                             "stdout"_a = stdout_, "stderr"_a = stderr_, "text"_a = text);
}

}  // namespace

void def_system_running(Class& c) {
    FnSpec limits{"setlimits", "-> None",
                  "No core files: the core-file size limit becomes 0, soft and hard; and SIGHUP when this\n"
                  "process ends."};
    limits.qualname = "SystemBlackBox._build_communication.<locals>.setlimits";
    limits.module = qn::str(global("__name__"));
    st.setlimits = function(limits, setlimits).release();

    const std::string streams_sig =
        "stdout: Union[str, BlackBoxRedirection] = $, stderr: Union[str, BlackBoxRedirection] = $, text: bool = True";
    const std::string spawn_sig =
        "self, instance, constraints: Optional[ExecutionConstraints] = None, seed: int = None, " + streams_sig;
    const std::string run_params_sig =
        "self, instance, constraints: Optional[ExecutionConstraints], seed: int = None, " + streams_sig + " -> None";
    const std::string run_sig =
        "self, instance: str, seed: int = None, constraints: ExecutionConstraints = None, " + streams_sig + " -> None";
    auto streams = [] { return std::vector<nb::object>{nb::borrow(st.Default), nb::borrow(st.Stdout)}; };
    c.def({"_build_communication", "self, stdout, stderr, text: bool"}, build_communication);
    c.def({"_spawn_subprocess", spawn_sig.c_str(), nullptr, streams()}, spawn_subprocess);
    c.def({"_run_params", run_params_sig.c_str(), nullptr, streams()}, run_params);
    c.def({"run", run_sig.c_str(),
           "Runs the command once for the instance and the seed; returns None.\n\n"
           "        constraints None applies the box's own constraints; _DISABLE_CONSTRAINTS runs\n"
           "        without any. The results are read from the box afterwards: returncode,\n"
           "        stdout, stderr, the parsed fields and completed_enforcer.\n"
           "        ",
           streams()},
          run);
}

}  // namespace boxkit
