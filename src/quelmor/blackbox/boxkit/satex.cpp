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


// ---------------------------------------------------------------- set-up

void satex_init(nb::handle self, nb::handle solver, nb::handle constraints) {
    self.attr("solver") = solver;
    self.attr("repo") = global("Repository")(global("SatexArgsInfo")(solver, false));
    self.attr("constraints") = constraints;
    self.attr("_check_constraints")(constraints);
    self.attr("completed") = nb::none();
    self.attr("_check_solver")();
    super_call(st.SatexBlackBox, self, QN_STR("__init__"));
}

nb::object image_names(nb::handle repo) {
    return nb::list(repo.attr("images").attr("keys")());
}

nb::object available_solvers(nb::handle pattern) {
    nb::object args = pattern.is_none() ? global("SatexArgsInfoNoPattern")(true, false)
                                        : global("SatexArgsInfo")(pattern, false);
    return image_names(global("Repository")(args));
}

void check_constraints(nb::handle constraints) {
    if (constraints.is_none()) return;
    check_constraints_type(constraints);
    nb::object enforcer = constraints.attr("enforcer");
    if (!nb::isinstance(enforcer, global("DockerEnforcer")))
        raise(PyExc_TypeError,
              "Expected constraints.enforcer to be an instance of DockerEnforcer, but found " + type_str(enforcer));
    enforcer.attr("assert_support")(constraints);
}

void check_solver(nb::handle self) {
    nb::object repo = self.attr("repo");
    Py_ssize_t n = length(repo.attr("images"));
    if (n > 1) raise(PyExc_ValueError, "More than one solver found: " + qn::str(image_names(repo)));
    if (n == 0) raise(PyExc_ValueError, "No matching images!");
}

nb::object get_parsing_info(nb::handle) {
    nb::object ParsingInfo = getattr(import("quelmor.running"), QN_STR("ParsingInfo"));
    return ParsingInfo.attr("from_template")("output_format"_a = "sat", "model_format"_a = "auto");
}

// A parsed field read exactly as the parsing box reads any other.
nb::object parsed_field(nb::handle self, const char* name) {
    return self.attr("__getattr__")(name);
}

// ---------------------------------------------------------------- a run

nb::object build_args(nb::handle, nb::handle timeout) {
    if (truthy(timeout)) return global("SatexArgsRunTimeout")(false, false, timeout, false);
    return global("SatexArgsRun")(false, false);
}

// A formula written for one run: a file in a directory of its own in the
// memory file system, so that only that directory is mounted.
struct FormulaFile {
    nb::object dir, file;

    void write(nb::handle cnf) {
        nb::object tempfile = global("tempfile");
        dir = tempfile.attr("TemporaryDirectory")("prefix"_a = "quelmor_satex", "dir"_a = "/dev/shm/");
        file = tempfile.attr("NamedTemporaryFile")("prefix"_a = "quelmor_satex", "dir"_a = dir.attr("name"),
                                                   "mode"_a = "w+");
        cnf.attr("write_dimacs")("stream"_a = file);
        file.attr("flush")();
    }

    // Closing the file removes it; then the directory goes.
    void release(bool quiet) {
        std::exception_ptr first;
        for (nb::object* o : {&file, &dir}) {
            if (!*o) continue;
            try {
                o->attr(o == &file ? "close" : "cleanup")();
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
    self.attr("_check_constraints")(constraints);
    if (instance.is_none()) raise(PyExc_TypeError, "None is not a valid value for instance");
    std::vector<nb::object> made = unpack(self.attr("_build_communication")(stdout_, stderr_, text), 2);
    nb::object kwargs = made[0], files = made[1];
    FormulaFile formula;
    try {
        bool limited = !constraints.is_none();
        nb::object timeout = limited ? constraints.attr("h_wall_time") : nb::none();
        nb::object args = self.attr("_build_args")(timeout);
        nb::object path;
        if (nb::isinstance<nb::str>(instance) || nb::isinstance(instance, st.Path)) {
            path = nb::str(instance);
        } else if (nb::isinstance(instance, global("CNF"))) {
            formula.write(instance);
            path = formula.file.attr("name");
        } else {
            raise(PyExc_TypeError, "Unexpected instance " + type_str(instance) + ", expected CNF or path");
        }
        nb::object memory = limited ? constraints.attr("h_real_memory") : nb::none();
        self.attr("_run_images")(path, args, kwargs, memory);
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
    for (const char* name : {"output", "stderr"}) {
        nb::object text = error.attr(name);
        if (text.is_none()) continue;
        if (nb::isinstance<nb::bytes>(text) || nb::isinstance<nb::bytearray>(text))
            text = text.attr("decode")("utf-8", "replace");
        if (truthy(text)) return qn::str(text);
    }
    return qn::str(error);
}

void run_images(nb::handle self, nb::handle instance, nb::handle args, nb::handle kwargs, nb::handle memory_limit) {
    nb::object resolved = st.Path(instance).attr("resolve")();
    // docker would run the solver on nothing, and a missing directory it
    // would even create on the host.
    if (!truthy(resolved.attr("exists")()))
        raise(PyExc_FileNotFoundError, "Instance file not found: " + qn::str(instance));
    nb::object parent = resolved.attr("parent");
    nb::object mounted = parent.attr("as_posix")();
    // The volume text is split at ':' (and its options at ','): such a
    // directory would mount something else.
    if (contains(mounted, nb::str(":")) || contains(mounted, nb::str(",")))
        raise(PyExc_ValueError, "Cannot mount the directory of the instance, " + qn::repr(mounted) +
                                    ": docker's volume option takes no ':' or ',' in a path");
    nb::list docker_args;
    docker_args.append("-v");
    docker_args.append(mounted + nb::str(":/data:ro"));
    nb::list image_args;
    image_args.append(resolved.attr("relative_to")(parent).attr("as_posix")());
    if (!memory_limit.is_none()) {
        nb::object text = nb::str(memory_limit) + nb::str("m");
        docker_args.append("-m");
        docker_args.append(text);
        docker_args.append("--memory-swap");
        docker_args.append(text);
    }
    nb::object images = self.attr("repo").attr("images");
    nb::object completed;
    try {
        completed = self.attr("_docker_runs")(args, images, docker_args, image_args, "run_args"_a = kwargs);
    } catch (nb::python_error& e) {
        if (!e.matches(st.subprocess.attr("CalledProcessError"))) throw;
        std::string text;
        try {
            text = captured_text(e.value());
        } catch (nb::python_error& inner) {
            PyException_SetContext(inner.value().ptr(), Py_NewRef(e.value().ptr()));
            throw;
        }
        raise_from(PyExc_ValueError, "Unexpected Called Process Error: " + text, e.value());
    }
    self.attr("completed") = completed;
}

// Runs while a container runs, on SIGINT, SIGTERM or SIGHUP: the container
// is killed, which ends the docker client's wait; the run then returns
// normally and releases what it holds (the formula's private directory).
// Left to their own handlers, SIGTERM and SIGHUP would end this process and
// leave the container running.
void killer(nb::handle kill_command, nb::handle, nb::handle) {
    st.module.attr("stop") = true;
    st.subprocess.attr("run")(kill_command, "stdout"_a = st.DEVNULL);
}

// Stops a container that may still run after the wait for it failed.
void kill_quietly(nb::handle kill_command) {
    quietly([&] { st.subprocess.attr("run")(kill_command, "stdout"_a = st.DEVNULL, "stderr"_a = st.DEVNULL); });
}

nb::object docker_runs(nb::handle self, nb::handle args, nb::handle images, nb::handle docker_args,
                       nb::handle image_args, nb::handle run_args) {
    nb::object satex = global("satex");
    nb::object prefix = satex.attr("check_docker")();
    nb::object name = nb::str("satex") + nb::str(nb::int_(getpid()));
    nb::list run_part;
    run_part.append("run");
    run_part.append("--name");
    run_part.append(name);
    run_part.append("--rm");
    if (qn::hasattr(args, QN_STR("timeout"))) {
        run_part.append("-e");
        nb::object timeout = args.attr("timeout");
        run_part.append(nb::str("TIMEOUT=") + nb::str(timeout));
    }
    run_part.attr("extend")(docker_args);
    nb::list image_list(image_args);
    nb::object kwargs = run_args.is_none() ? nb::object(nb::dict()) : nb::borrow(run_args);
    nb::list kill_tail;
    kill_tail.append("kill");
    kill_tail.append(name);
    nb::object kill_command = prefix + kill_tail;
    FnSpec desc{"killer", "s, f"};
    desc.qualname = "SatexBlackBox._docker_runs.<locals>.killer";
    desc.module = qn::str(global("__name__"));
    nb::object handler = function_with_state(desc, kill_command, killer);

    st.module.attr("stop") = false;
    // A snapshot: preparing an image runs outside code.
    nb::list names(images);
    nb::object last;
    for (nb::handle image : names) {
        nb::object ns = satex.attr("DOCKER_NS");
        nb::object full = nb::str(ns) + nb::str("/") + nb::str(image);
        satex.attr("prepare_image")(args, prefix, full);
        nb::list one;
        one.append(full);
        nb::object command = prefix + run_part;
        command = command + one;
        command = command + image_list;
        std::vector<SavedHandler> saved;
        nb::object done;
        bool started = false;
        try {
            take_over({SIGINT, SIGTERM, SIGHUP}, handler, saved);
            started = true;
            done = st.subprocess.attr("run")(command, **kwargs);
        } catch (...) {
            restore(saved, true);
            if (started) kill_quietly(kill_command);
            throw;
        }
        restore(saved, false);
        last = done;
        if (truthy(global("stop"))) return done;
        // docker's own failure (a name still in use, a bad option, no
        // engine): not an answer of the solver.
        nb::object code = done.attr("returncode");
        if (code.equal(nb::int_(125))) {
            nb::object error = st.subprocess.attr("CalledProcessError")(code, command, done.attr("stdout"),
                                                                        done.attr("stderr"));
            raise_obj(error.type(), error);
        }
    }
    if (!last) raise(PyExc_ValueError, "No matching images!");
    return last;
}

void satex_run(nb::handle self, nb::handle instance, nb::handle constraints, nb::handle stdout_, nb::handle stderr_) {
    super_call(st.SatexBlackBox, self, QN_STR("run"));
    nb::object settled = constraints.is_none() ? self.attr("constraints") : nb::borrow(constraints);
    self.attr("_run_params")("instance"_a = instance, "constraints"_a = settled, "stdout"_a = stdout_,
                             "stderr"_a = stderr_);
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
                       return self.attr("sat").equal(nb::str("SATISFIABLE"));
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
