// SatexBlackBox: one SAT solver of the docker solver collection
// (quelmor.blackbox.satex) as a black box. A run starts the solver's image in
// a container named after this process, on a CNF file mounted read-only at
// /data, under the wall-time and memory limits that docker imposes; an
// interrupt (SIGINT, SIGTERM, SIGHUP) while the container runs kills the
// container and ends the run normally.
//
// Every path releases what the run holds: the redirection files, the
// private directory of a formula written for the run, and the container
// when the wait for it fails.
#include <unistd.h>

#include "blackbox/boxkit/boxkit.hpp"

namespace boxkit {

using namespace qn;

namespace {

// An argument record of the collection, made from the module's own type.
template <class... A>
nb::object record(PyObject* name, A... values) {
    return call(module_name(name), values...);
}

const nb::handle no(Py_False), yes(Py_True);

// ---------------------------------------------------------------- set-up

void satex_init(nb::handle self, nb::handle solver, nb::handle constraints) {
    setattr(self, QN_STR("solver"), solver);
    nb::object args = record(QN_STR("SatexArgsInfo"), solver, no);
    setattr(self, QN_STR("repo"), call(module_name(QN_STR("Repository")), args));
    setattr(self, QN_STR("constraints"), constraints);
    call_method(self, QN_STR("_check_constraints"), constraints);
    setattr(self, QN_STR("completed"), nb::none());
    call_method(self, QN_STR("_check_solver"));
    super_call(st.SatexBlackBox, self, QN_STR("__init__"));
}

nb::object image_names(nb::handle repo) {
    return check(PySequence_List(call_method(getattr(repo, QN_STR("images")), QN_STR("keys")).ptr()));
}

nb::object available_solvers(nb::handle pattern) {
    nb::object args = pattern.is_none() ? record(QN_STR("SatexArgsInfoNoPattern"), yes, no)
                                        : record(QN_STR("SatexArgsInfo"), pattern, no);
    return image_names(call(module_name(QN_STR("Repository")), args));
}

void check_constraints(nb::handle constraints) {
    if (constraints.is_none()) return;
    check_constraints_type(constraints);
    nb::object enforcer = getattr(constraints, QN_STR("enforcer"));
    if (!is_instance(enforcer, module_name(QN_STR("DockerEnforcer"))))
        raise(PyExc_TypeError,
              "Expected constraints.enforcer to be an instance of DockerEnforcer, but found " + type_str(enforcer));
    call_method(enforcer, QN_STR("assert_support"), constraints);
}

void check_solver(nb::handle self) {
    nb::object repo = getattr(self, QN_STR("repo"));
    Py_ssize_t n = length(getattr(repo, QN_STR("images")));
    if (n > 1) raise(PyExc_ValueError, "More than one solver found: " + qn::str(image_names(repo)));
    if (n == 0) raise(PyExc_ValueError, "No matching images!");
}

nb::object get_parsing_info(nb::handle) {
    nb::object ParsingInfo = getattr(import("quelmor.running"), QN_STR("ParsingInfo"));
    nb::dict kw;
    kw["output_format"] = "sat";
    kw["model_format"] = "auto";
    return call_star(getattr(ParsingInfo, QN_STR("from_template")), nb::handle(), kw);
}

// A parsed field read exactly as the parsing box reads any other.
nb::object parsed_field(nb::handle self, const char* name) {
    return call_method(self, QN_STR("__getattr__"), nb::str(name));
}

// ---------------------------------------------------------------- a run

nb::object build_args(nb::handle, nb::handle timeout) {
    if (truthy(timeout)) return record(QN_STR("SatexArgsRunTimeout"), no, no, timeout, no);
    return record(QN_STR("SatexArgsRun"), no, no);
}

// A formula written for one run: a file in a directory of its own in the
// memory file system, so that only that directory is mounted.
struct FormulaFile {
    nb::object dir, file;

    void write(nb::handle cnf) {
        nb::object tempfile = module_name(QN_STR("tempfile"));
        nb::dict kw;
        kw["prefix"] = "quelmor_satex";
        kw["dir"] = "/dev/shm/";
        dir = call_star(getattr(tempfile, QN_STR("TemporaryDirectory")), nb::handle(), kw);
        kw["dir"] = getattr(dir, QN_STR("name"));
        kw["mode"] = "w+";
        file = call_star(getattr(tempfile, QN_STR("NamedTemporaryFile")), nb::handle(), kw);
        nb::dict stream;
        stream["stream"] = file;
        call_star(getattr(cnf, QN_STR("write_dimacs")), nb::handle(), stream);
        call_method(file, QN_STR("flush"));
    }

    // Closing the file removes it; then the directory goes.
    void release(bool quiet) {
        std::exception_ptr first;
        for (nb::object* o : {&file, &dir}) {
            if (!*o) continue;
            try {
                call_method(*o, o == &file ? QN_STR("close") : QN_STR("cleanup"));
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        file = dir = nb::object();
        if (first && !quiet) std::rethrow_exception(first);
    }
};

void run_params(nb::handle self, nb::handle instance, nb::handle constraints, nb::handle stdout_, nb::handle stderr_,
                nb::handle text) {
    call_method(self, QN_STR("_check_constraints"), constraints);
    if (instance.is_none()) raise(PyExc_TypeError, "None is not a valid value for instance");
    std::vector<nb::object> made = unpack(call_method(self, QN_STR("_build_communication"), stdout_, stderr_, text), 2);
    nb::object kwargs = made[0], files = made[1];
    FormulaFile formula;
    try {
        bool limited = !constraints.is_none();
        nb::object timeout = limited ? getattr(constraints, QN_STR("h_wall_time")) : nb::none();
        nb::object args = call_method(self, QN_STR("_build_args"), timeout);
        nb::object path;
        if (PyUnicode_Check(instance.ptr()) || is_instance(instance, st.Path)) {
            path = check(PyObject_Str(instance.ptr()));
        } else if (is_instance(instance, module_name(QN_STR("CNF")))) {
            formula.write(instance);
            path = getattr(formula.file, QN_STR("name"));
        } else {
            raise(PyExc_TypeError, "Unexpected instance " + type_str(instance) + ", expected CNF or path");
        }
        nb::object memory = limited ? getattr(constraints, QN_STR("h_real_memory")) : nb::none();
        call_method(self, QN_STR("_run_images"), path, args, kwargs, memory);
    } catch (...) {
        formula.release(true);
        close_files(files, true);
        throw;
    }
    try {
        formula.release(false);
    } catch (...) {
        close_files(files, true);
        throw;
    }
    close_files(files, false);
}

// The text of a failed command's captured output (bytes decoded, whatever
// they hold): what it printed, else its error output when only that was
// kept, else, with nothing captured, the error's own text.
std::string captured_text(nb::handle error) {
    for (PyObject* name : {QN_STR("output"), QN_STR("stderr")}) {
        nb::object text = getattr(error, name);
        if (text.is_none()) continue;
        if (PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr()))
            text = call_method(text, QN_STR("decode"), nb::str("utf-8"), nb::str("replace"));
        if (truthy(text)) return qn::str(text);
    }
    return qn::str(error);
}

void run_images(nb::handle self, nb::handle instance, nb::handle args, nb::handle kwargs, nb::handle memory_limit) {
    nb::object resolved = call_method(call(st.Path, instance), QN_STR("resolve"));
    // docker would run the solver on nothing, and a missing directory it
    // would even create on the host.
    if (!truthy(call_method(resolved, QN_STR("exists"))))
        raise(PyExc_FileNotFoundError, "Instance file not found: " + qn::str(instance));
    nb::object parent = getattr(resolved, QN_STR("parent"));
    nb::object mounted = call_method(parent, QN_STR("as_posix"));
    // The volume text is split at ':' (and its options at ','): such a
    // directory would mount something else.
    if (contains(mounted, nb::str(":")) || contains(mounted, nb::str(",")))
        raise(PyExc_ValueError, "Cannot mount the directory of the instance, " + qn::repr(mounted) +
                                    ": docker's volume option takes no ':' or ',' in a path");
    nb::list docker_args;
    docker_args.append("-v");
    docker_args.append(check(PyUnicode_Concat(mounted.ptr(), nb::str(":/data:ro").ptr())));
    nb::list image_args;
    image_args.append(call_method(call_method(resolved, QN_STR("relative_to"), parent), QN_STR("as_posix")));
    if (!memory_limit.is_none()) {
        nb::object text = check(PyUnicode_FromFormat("%Sm", memory_limit.ptr()));
        docker_args.append("-m");
        docker_args.append(text);
        docker_args.append("--memory-swap");
        docker_args.append(text);
    }
    nb::object images = getattr(getattr(self, QN_STR("repo")), QN_STR("images"));
    nb::dict kw;
    kw["run_args"] = kwargs;
    nb::object completed;
    try {
        completed = call_star(getattr(self, QN_STR("_docker_runs")), nb::make_tuple(args, images, docker_args, image_args),
                              kw);
    } catch (nb::python_error& e) {
        if (!e.matches(getattr(st.subprocess, QN_STR("CalledProcessError")))) throw;
        std::string text;
        try {
            text = captured_text(e.value());
        } catch (nb::python_error& inner) {
            PyException_SetContext(inner.value().ptr(), Py_NewRef(e.value().ptr()));
            throw;
        }
        raise_from(PyExc_ValueError, "Unexpected Called Process Error: " + text, e.value());
    }
    setattr(self, QN_STR("completed"), completed);
}

nb::object subprocess_run(nb::handle argv, nb::handle kwargs) {
    return call_star(getattr(st.subprocess, QN_STR("run")), nb::make_tuple(argv), kwargs);
}

// Runs while a container runs, on SIGINT, SIGTERM or SIGHUP: the container
// is killed, which ends the docker client's wait; the run then returns
// normally and releases what it holds (the formula's private directory).
// Left to their own handlers, SIGTERM and SIGHUP would end this process and
// leave the container running.
void killer(nb::handle kill_command, nb::handle, nb::handle) {
    setattr(st.module, QN_STR("stop"), nb::handle(Py_True));
    nb::dict kw;
    kw["stdout"] = st.DEVNULL;
    subprocess_run(kill_command, kw);
}

// Stops a container that may still run after the wait for it failed.
void kill_quietly(nb::handle kill_command) {
    quietly([&] {
        nb::dict kw;
        kw["stdout"] = st.DEVNULL;
        kw["stderr"] = st.DEVNULL;
        subprocess_run(kill_command, kw);
    });
}

nb::object docker_runs(nb::handle self, nb::handle args, nb::handle images, nb::handle docker_args,
                       nb::handle image_args, nb::handle run_args) {
    nb::object satex = module_name(QN_STR("satex"));
    nb::object prefix = call(getattr(satex, QN_STR("check_docker")));
    nb::object name = check(PyUnicode_FromFormat("satex%ld", (long)getpid()));
    nb::list run_part;
    run_part.append("run");
    run_part.append("--name");
    run_part.append(name);
    run_part.append("--rm");
    if (hasattr(args, QN_STR("timeout"))) {
        nb::object timeout = check(PyObject_Str(getattr(args, QN_STR("timeout")).ptr()));
        run_part.append("-e");
        run_part.append(check(PyUnicode_Concat(nb::str("TIMEOUT=").ptr(), timeout.ptr())));
    }
    check(PyList_SetSlice(run_part.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, check(PySequence_List(docker_args.ptr())).ptr()));
    nb::object image_list = check(PySequence_List(image_args.ptr()));
    nb::object kwargs = run_args.is_none() ? nb::object(nb::dict()) : nb::borrow(run_args);
    nb::list kill_tail;
    kill_tail.append("kill");
    kill_tail.append(name);
    nb::object kill_command = check(PyNumber_Add(prefix.ptr(), kill_tail.ptr()));
    FnSpec desc{"killer", "s, f"};
    desc.qualname = "SatexBlackBox._docker_runs.<locals>.killer";
    desc.module = qn::str(getattr(st.module, QN_STR("__name__")));
    nb::object handler = function_with_state(desc, kill_command, killer);

    setattr(st.module, QN_STR("stop"), nb::handle(Py_False));
    // A snapshot: preparing an image runs outside code.
    nb::object names = check(PySequence_List(images.ptr()));
    nb::object last;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        nb::object image = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
        nb::object full = check(PyUnicode_FromFormat("%S/%S", getattr(satex, QN_STR("DOCKER_NS")).ptr(), image.ptr()));
        call(getattr(satex, QN_STR("prepare_image")), args, prefix, full);
        nb::list one;
        one.append(full);
        nb::object command = check(PyNumber_Add(prefix.ptr(), run_part.ptr()));
        command = check(PyNumber_Add(command.ptr(), one.ptr()));
        command = check(PyNumber_Add(command.ptr(), image_list.ptr()));
        std::vector<SavedHandler> saved;
        nb::object done;
        bool started = false;
        try {
            take_over({SIGINT, SIGTERM, SIGHUP}, handler, saved);
            started = true;
            done = subprocess_run(command, kwargs);
        } catch (...) {
            restore(saved, true);
            if (started) kill_quietly(kill_command);
            throw;
        }
        restore(saved, false);
        last = done;
        if (truthy(getattr(st.module, QN_STR("stop")))) return done;
        // docker's own failure (a name still in use, a bad option, no
        // engine): not an answer of the solver.
        nb::object code = getattr(done, QN_STR("returncode"));
        if (compare(code, int_(125), Py_EQ)) {
            nb::object error = call(getattr(st.subprocess, QN_STR("CalledProcessError")), code, command,
                                    getattr(done, QN_STR("stdout")), getattr(done, QN_STR("stderr")));
            PyErr_SetObject((PyObject*)Py_TYPE(error.ptr()), error.ptr());
            throw_error();
        }
    }
    if (!last) raise(PyExc_ValueError, "No matching images!");
    return last;
}

void satex_run(nb::handle self, nb::handle instance, nb::handle constraints, nb::handle stdout_, nb::handle stderr_) {
    super_call(st.SatexBlackBox, self, QN_STR("run"));
    nb::dict kw;
    kw["instance"] = instance;
    kw["constraints"] = constraints.is_none() ? getattr(self, QN_STR("constraints")) : nb::borrow(constraints);
    kw["stdout"] = stdout_;
    kw["stderr"] = stderr_;
    call_star(getattr(self, QN_STR("_run_params")), nb::handle(), kw);
}

}  // namespace

void def_satex_black_box(nb::handle m) {
    Class c(m, "SatexBlackBox", {st.ParsingBlackBox});
    c.def({"__init__", "self, solver: str, constraints: Optional[ExecutionConstraints] = None"}, satex_init);
    c.def_static({"available_solvers", "pattern: Optional[str] = None -> List[str]",
                  "The names of the collection's solvers that match pattern, or of all of them.\n\n"
                  "        A pattern is a name (\"glucose:2018\": a solver and its year) or a shell-style\n"
                  "        pattern: \"glucose*\" selects every solver of that family, \"*:2020\" every\n"
                  "        solver of one year.\n"
                  "        "},
                 available_solvers);
    c.def_property({"is_sat", "self -> bool", "Whether the last run found the instance satisfiable."},
                   [](nb::handle self) {
                       return compare(getattr(self, QN_STR("sat")), nb::str("SATISFIABLE"), Py_EQ);
                   });
    c.def_property({"sat", "self -> str", "The status line of the last run's answer."},
                   [](nb::handle self) { return parsed_field(self, "sat"); });
    c.def_property({"model", "self -> List[int]", "The model of the last run's answer."},
                   [](nb::handle self) { return parsed_field(self, "model"); });
    c.def_static({"_check_constraints", "constraints: Optional[ExecutionConstraints] -> None"}, check_constraints);
    c.def({"get_parsing_info", "self -> 'ParsingInfo'", "The SAT solver output format: status and model."},
          get_parsing_info);
    c.def({"_check_solver", "self -> None"}, check_solver);
    def_completed_accessors(c);

    auto streams = [] { return std::vector<nb::object>{nb::borrow(st.Default), nb::borrow(st.Stdout)}; };
    const std::string streams_sig =
        "stdout: Union[str, BlackBoxRedirection] = $, stderr: Union[str, BlackBoxRedirection] = $";
    const std::string run_params_sig = "self, instance: Union[str, CNF], constraints: ExecutionConstraints, " +
                                       streams_sig + ", text: bool = True -> None";
    const std::string run_sig = "self, instance: Union[str, CNF], constraints: Optional[ExecutionConstraints] = None, " +
                                streams_sig + " -> None";
    c.def({"_run_params", run_params_sig.c_str(), nullptr, streams()}, run_params);
    c.def({"_build_communication", "self, stdout, stderr, text: bool"},
          [](nb::handle, nb::handle stdout_, nb::handle stderr_, nb::handle text) {
              return build_streams(stdout_, stderr_, text);
          });
    c.def({"_build_args", "self, timeout"}, build_args);
    c.def({"_run_images", "self, instance: str, args, kwargs, memory_limit"}, run_images);
    c.def({"_docker_runs", "self, args, images, docker_args=(), image_args=(), run_args=None"}, docker_runs);
    c.def({"run", run_sig.c_str(), "Executes the SAT solver and stores the output out of the call", streams()},
          satex_run);
    st.SatexBlackBox = c.finish().release();
}

}  // namespace boxkit
