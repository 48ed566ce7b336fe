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

bool lexists(nb::handle path) { return truthy(global("os").attr("path").attr("lexists")(path)); }

nb::object template_folder(nb::handle) {
    nb::object file = st.Path(global("__file__"));
    return path_join(file.attr("resolve")().attr("parent"), "templates");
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
    nb::object executable = global("sys").attr("executable");
    nb::str placeholder(kPythonPlaceholder);
    nb::list files;
    files.append(nb::str(target));
    nb::object input = global("fileinput").attr("FileInput")(files, "inplace"_a = true);
    try {
        for (nb::handle line : input) qn::print(line.attr("replace")(placeholder, executable), "end"_a = "");
    } catch (...) {
        // Gives standard output back before the error propagates.
        quietly([&] { input.attr("close")(); });
        throw;
    }
    input.attr("close")();
}

void store_autocfg(nb::handle self, nb::handle out_dir) {
    nb::object target = path_join(out_dir, kWrapperName);
    nb::object source = path_join(self.attr("_get_template_folder")(), kWrapperTemplate);
    global("shutil").attr("copyfile")(source, target);
    global("os").attr("chmod")(target, kWrapperMode);
    fill_interpreter(target);
    nb::object mode = target.attr("stat")().attr("st_mode");
    target.attr("chmod")(mode | global("stat").attr("S_IEXEC"));
}

// What a failed generation leaves is removed: the scenario directory and
// the parent folders made for it (those that are empty again), and the
// recorded scenario directory goes back to what it was. Writing into a
// temporary sibling and renaming it would not do: the pickle holds the
// resolved directory and scenario.txt the given paths, which must both name
// the final place.
struct Discard {
    nb::object path;
    std::vector<nb::object> made_parents;  // innermost first
    nb::object previous_dir;               // empty when the object had none

    Discard(nb::handle self, nb::object p) : path(std::move(p)) {
        nb::object parents = path.attr("absolute")().attr("parents");
        for (nb::handle parent : parents) {
            if (lexists(parent)) break;
            made_parents.push_back(nb::borrow(parent));
        }
        // Any failure of the lookup counts as no directory recorded (an
        // empty object).
        previous_dir = nb::getattr(self, "_scenario_dir", nb::handle());
    }

    void run(nb::handle self) noexcept {
        quietly([&] {
            if (!lexists(path)) return;
            if (truthy(path.attr("is_dir")()) && !truthy(path.attr("is_symlink")()))
                global("shutil").attr("rmtree")(path);
            else
                path.attr("unlink")();
            for (nb::object& parent : made_parents) parent.attr("rmdir")();
        });
        if (previous_dir.is_valid()) quietly([&] { self.attr("_scenario_dir") = previous_dir; });
    }
};

void generate_scenario(nb::handle self, nb::handle out_dir, nb::handle log) {
    nb::object path = st.Path(out_dir);
    // Anything at the path already is refused by the run plan and left alone;
    // otherwise what is found there after a failure was written by this call.
    bool existed = lexists(path);
    Discard discard(self, path);
    bool plan_written = false;
    try {
        self.attr("generate_run_plan")(out_dir);
        plan_written = true;
        for (const char* step : {"_generate_inst_file", "_generate_params_file", "_generate_scenario_file",
                                 "_store_autocfg"})
            self.attr(step)(path);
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
    nb::str where = nb::str("[INFO] Successfully created scenario on {}").format(nb::str(path));
    nb::object data = self.attr("input_data");
    nb::str count = nb::str("with {} instances").format(nb::len(data));
    qn::print(where, count);
}

nb::object instances(nb::handle self) { return self.attr("input_data").attr("copy")(); }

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
