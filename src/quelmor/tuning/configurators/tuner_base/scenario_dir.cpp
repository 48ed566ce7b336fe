// The scenario directory: the run-plan files, the configurator's own files
// (written by the subclass) and wrapper.sh, the script the configurator
// starts once per evaluation. A generation that fails part way removes what
// it wrote, so the same directory can be generated again.
#include "tuning/configurators/tuner_base/tuner_base.hpp"

namespace tuner_base {

using namespace qn;

namespace {

constexpr const char* kWrapperName = "wrapper.sh";
constexpr const char* kWrapperTemplate = "wrapper_template.sh";
constexpr const char* kPythonPlaceholder = "__@PYTHON#@PATH#__";
// wrapper.sh runs the pickled plan beside it: writable by its owner only.
constexpr long long kWrapperMode = 0755;

nb::object module_attr(PyObject* module, PyObject* name) { return getattr(module_name(module), name); }

bool lexists(nb::handle path) {
    return truthy(call(getattr(module_attr(QN_STR("os"), QN_STR("path")), QN_STR("lexists")), path));
}

nb::object template_folder(nb::handle) {
    nb::object file = call(st.Path, module_name(QN_STR("__file__")));
    nb::object resolved = call_method(file, QN_STR("resolve"));
    return path_join(getattr(resolved, QN_STR("parent")), "templates");
}

// Runs fn while the current error (if any) is put aside, dropping what fn
// raises: clean-up that must not hide the error that caused it.
template <class F>
void quietly(F&& fn) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    try {
        fn();
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

// Every line of `target` again, the placeholder replaced by the running
// interpreter's path, through fileinput's in-place mode (which keeps the
// file's permission bits).
void fill_interpreter(nb::handle target) {
    nb::object executable = module_attr(QN_STR("sys"), QN_STR("executable"));
    nb::object placeholder = nb::str(kPythonPlaceholder);
    nb::list files;
    files.append(check(PyObject_Str(target.ptr())));
    nb::dict kw;
    kw["inplace"] = nb::handle(Py_True);
    nb::object input = call_star(module_attr(QN_STR("fileinput"), QN_STR("FileInput")), nb::make_tuple(files), kw);
    nb::object print = import("builtins").attr("print");
    nb::dict end;
    end["end"] = nb::str("");
    try {
        nb::object it = check(PyObject_GetIter(input.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object line = nb::steal(raw);
            nb::object filled = call_method(line, QN_STR("replace"), placeholder, executable);
            call_star(print, nb::make_tuple(filled), end);
        }
        if (PyErr_Occurred()) throw_error();
    } catch (...) {
        // Gives standard output back before the error propagates.
        quietly([&] { call_method(input, QN_STR("close")); });
        throw;
    }
    call_method(input, QN_STR("close"));
}

void store_autocfg(nb::handle self, nb::handle out_dir) {
    nb::object target = path_join(out_dir, kWrapperName);
    nb::object source = path_join(call_method(self, QN_STR("_get_template_folder")), kWrapperTemplate);
    call(module_attr(QN_STR("shutil"), QN_STR("copyfile")), source, target);
    call(module_attr(QN_STR("os"), QN_STR("chmod")), target, int_(kWrapperMode));
    fill_interpreter(target);
    nb::object mode = getattr(call_method(target, QN_STR("stat")), QN_STR("st_mode"));
    nb::object exec_bit = module_attr(QN_STR("stat"), QN_STR("S_IEXEC"));
    call_method(target, QN_STR("chmod"), check(PyNumber_Or(mode.ptr(), exec_bit.ptr())));
}

// What a failed generation leaves is removed: the scenario directory and
// the parent folders made for it (those that are empty again), and the
// recorded scenario directory goes back to what it was.
struct Discard {
    nb::object path;
    std::vector<nb::object> made_parents;  // innermost first
    nb::object previous_dir;               // empty when the object had none

    Discard(nb::handle self, nb::object p) : path(std::move(p)) {
        nb::object parents = getattr(call_method(path, QN_STR("absolute")), QN_STR("parents"));
        for (Py_ssize_t i = 0, n = length(parents); i < n; ++i) {
            nb::object parent = getitem(parents, i);
            if (lexists(parent)) break;
            made_parents.push_back(parent);
        }
        PyObject* dir = PyObject_GetAttr(self.ptr(), QN_STR("_scenario_dir"));
        if (dir) previous_dir = nb::steal(dir);
        else PyErr_Clear();
    }

    void run(nb::handle self) noexcept {
        quietly([&] {
            if (!lexists(path)) return;
            if (truthy(call_method(path, QN_STR("is_dir"))) && !truthy(call_method(path, QN_STR("is_symlink"))))
                call(module_attr(QN_STR("shutil"), QN_STR("rmtree")), path);
            else
                call_method(path, QN_STR("unlink"));
            for (nb::object& parent : made_parents) call_method(parent, QN_STR("rmdir"));
        });
        if (previous_dir.is_valid()) quietly([&] { setattr(self, QN_STR("_scenario_dir"), previous_dir); });
    }
};

void generate_scenario(nb::handle self, nb::handle out_dir, nb::handle log) {
    nb::object path = call(st.Path, out_dir);
    // Anything at the path already is refused by the run plan and left alone;
    // otherwise what is found there after a failure was written by this call.
    bool existed = lexists(path);
    Discard discard(self, path);
    bool plan_written = false;
    try {
        call_method(self, QN_STR("generate_run_plan"), out_dir);
        plan_written = true;
        for (PyObject* step : {QN_STR("_generate_inst_file"), QN_STR("_generate_params_file"),
                               QN_STR("_generate_scenario_file"), QN_STR("_store_autocfg")})
            call_method(self, step, path);
    } catch (nb::python_error& e) {
        // The run plan's own refusals (the path exists, the plan does not
        // pickle) come before it creates anything; a folder made meanwhile by
        // someone else is not ours either.
        bool refused = !plan_written && (e.matches(PyExc_ValueError) || e.matches(PyExc_FileExistsError));
        if (!existed && !refused) discard.run(self);
        throw;
    } catch (...) {
        if (!existed && plan_written) discard.run(self);
        throw;
    }
    if (!truthy(log)) return;
    nb::object where = check(PyUnicode_FromFormat("[INFO] Successfully created scenario on %S", path.ptr()));
    nb::object count =
        check(PyUnicode_FromFormat("with %zd instances", length(getattr(self, QN_STR("input_data")))));
    call(import("builtins").attr("print"), where, count);
}

nb::object instances(nb::handle self) { return call_method(getattr(self, QN_STR("input_data")), QN_STR("copy")); }

}  // namespace

void def_scenario_dir(Class& c) {
    c.def({"_get_template_folder", "self -> pathlib.Path",
           "The folder of the script templates, beside this module's own file."},
          template_folder);
    c.def({"_store_autocfg", "self, out_dir -> None",
           "Writes wrapper.sh, the script the configurator runs, into the directory `out_dir` (a Path)."},
          store_autocfg);
    c.def({"generate_scenario", "self, out_dir: str, log: bool = True -> None",
           "Creates the scenario directory `out_dir` with everything the configurator reads and runs."},
          generate_scenario);
}

void def_instances(Class& c) {
    c.def({"_get_instances", "self -> list", "A new list of the scenario's instances."}, instances);
}

}  // namespace tuner_base
