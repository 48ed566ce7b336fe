// The scenario directory: writing it (settings, launcher script, pickle),
// and reloading the plan in another process together with the script that
// generated it, whose functions and classes the pickle names as "__main__".
#include "runplan/runplan.hpp"

namespace runplan {

using namespace qn;

namespace {

constexpr const char* kPickleError =
    "Scenario generation with Quelmor requires pickling of objects.\n"
    "There was an error trying to serialize your objects and dumping them into the scenario.\n"
    "Please reformat your code so it is compatible with pickle";

// The plan as pickle bytes, taken before anything is written, so that an
// object that cannot be pickled leaves no file behind (nor an incomplete one
// that would block a retry).
nb::object pickled(nb::handle self) {
    try {
        return st.dumps(self);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_from(PyExc_ValueError, kPickleError, e.value());
    }
}

void write_bytes(nb::handle path, nb::handle data) {
    with_file(path, "wb", [&](nb::handle f) { f.attr("write")(data); });
}

void save_pickle(nb::handle self, nb::handle path) {
    nb::object data = pickled(self);
    write_bytes(join(to_path(path), kPklName), data);
}

std::string exists_message(nb::handle resolved, bool executing) {
    std::string where = qn::str(resolved);
    if (!executing) return "Directory or File " + where + " already exists";
    return "You have tried to create a new scenario in " + where +
           " where one exists already.\n"
           "Moreover, you are trying to do that while executing an scenario.\n"
           "This error probably happened because you are creating your scenario in the same file that is imported "
           "at runtime by Quelmor without using if __name__ == \"__main__\"\n"
           "You can fix this by either defining the scenario generation in a separate file or adding if __name__ "
           "== \"__main__\" before calling generate_scenario()";
}

// Puts back the recorded scenario directory of a generation that failed,
// while its error propagates.
void restore_scenario_dir(nb::handle self, nb::handle previous) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (PyObject_SetAttr(self.ptr(), QN_STR("_scenario_dir"), previous.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

void generate_run_plan(nb::handle self, nb::handle path_arg) {
    nb::object path = to_path(path_arg);
    nb::object resolved = path.attr("resolve")();
    nb::object script = self.attr("_get_module_path")();
    // While a scenario executes, the generating script runs again at import:
    // a generation there (one not under a main guard) is refused whether or
    // not the path exists, so it never creates a scenario of its own.
    bool executing = truthy(global("run_plan_annotation").attr("execution"));
    if (executing || truthy(st.lexists(path))) raise(PyExc_ValueError, exists_message(path.attr("resolve")(), executing));

    // Recorded only once the path is accepted, and kept only when the whole
    // directory is written: the pickle must hold it.
    nb::object previous = self.attr("_scenario_dir");
    self.attr("_scenario_dir") = resolved;
    try {
        nb::object data = pickled(self);
        path.attr("mkdir")("parents"_a = true);

        nb::dict settings;
        settings["module_path"] = script;
        nb::object text = st.json_dumps(settings, "indent"_a = 4);
        with_file(join(path, kJsonName), "w+", [&](nb::handle f) { f.attr("write")(text); });

        nb::object launcher = join(path, kLauncherName);
        nb::object templates = self.attr("_get_abstract_template_folder")();
        st.copyfile(join(templates, kTemplateName), launcher);
        nb::object mode = st.os_stat(launcher).attr("st_mode");
        st.chmod(launcher, mode | import("stat").attr("S_IEXEC"));

        // A subclass's own save_pickle still writes the pickle.
        if (resolves_to(self, QN_STR("save_pickle"), st.RunPlan.attr("save_pickle")))
            write_bytes(join(path, kPklName), data);
        else
            self.attr("save_pickle")(path);
    } catch (...) {
        restore_scenario_dir(self, previous);
        throw;
    }
}

nb::object load_from_path(nb::handle path) {
    append_sys_path(nb::str(path));
    nb::object dir = to_path(path);
    nb::object text;
    with_file(join(dir, kJsonName), "r", [&](nb::handle f) { text = f.attr("read")(); });
    nb::object module_path = st.json_loads(text)["module_path"];
    return st.RunPlan.attr("load_pickle")(module_path, dir);
}

// The generating script as a module named by its stem, loaded from its own
// file (a module of that name found earlier on sys.path is not taken). One
// already loaded from that file is reused.
nb::object import_script(nb::handle script) {
    nb::object stem = script.attr("stem");
    nb::str location(script);
    nb::object modules = import("sys").attr("modules");
    PyObject* loaded = PyDict_GetItemWithError(modules.ptr(), stem.ptr());
    if (!loaded && PyErr_Occurred()) throw_error();
    bool taken = loaded != nullptr;
    if (taken) {
        nb::object held = nb::borrow(loaded);
        PyObject* file = PyObject_GetAttrString(held.ptr(), "__file__");
        if (!file) PyErr_Clear();
        nb::object file_obj = nb::steal(file);
        if (file_obj.is_valid() && !file_obj.is_none()) {
            try {
                nb::object a = to_path(file_obj).attr("resolve")();
                nb::object b = script.attr("resolve")();
                if (a.equal(b)) return held;
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    // Any file name, with or without the .py suffix.
    nb::object loader = st.SourceFileLoader(stem, location);
    nb::object spec = st.spec_from_file_location(stem, location, "loader"_a = loader);
    nb::object module = st.module_from_spec(spec);
    // Entered under its name, as an import does (classes of the script find
    // their module there when pickled again), unless another module holds it.
    bool entered = !taken;
    if (entered) setitem(modules, stem, module);
    try {
        loader.attr("exec_module")(module);
    } catch (...) {
        if (entered) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyObject* now = PyDict_GetItemWithError(modules.ptr(), stem.ptr());
            if (now == module.ptr() && PyDict_DelItem(modules.ptr(), stem.ptr()) < 0) PyErr_Clear();
            if (!now) PyErr_Clear();
            PyErr_Restore(type, value, tb);
        }
        throw;
    }
    return module;
}

// CustomUnpickler.find_class: the re-imported script stands for "__main__";
// every other module is imported as the base unpickler does.
nb::object find_class(nb::handle script_module, nb::handle self, nb::handle module, nb::handle name) {
    if (PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "__main__") == 0)
        return getattr(script_module, name.ptr());
    return call(st.unpickler_find_class, self, module, name);
}

nb::object custom_unpickler(nb::handle script_module) {
    const char* qualname = "RunPlan.load_pickle.<locals>.CustomUnpickler";
    Class c(st.module, "CustomUnpickler", {st.Unpickler}, nullptr, nb::handle(), qualname);
    FnSpec spec{"find_class", "self, module, name"};
    spec.qualname = std::string(qualname) + ".find_class";
    spec.module = "quelmor.runplan";
    spec.globals = getattr(st.module, QN_STR("__dict__"));
    c.attr("find_class", function_with_state(spec, script_module, find_class));
    return c.finish();
}

nb::object load_pickle(nb::handle module_path, nb::handle scenario_path) {
    nb::object script = to_path(module_path);
    append_sys_path(nb::str(nb::object(script.attr("parent"))));
    nb::object module = import_script(script);
    nb::object CustomUnpickler = custom_unpickler(module);
    nb::object pkl = join(scenario_path, kPklName);
    nb::object result;
    with_file(pkl, "rb", [&](nb::handle f) { result = CustomUnpickler(f).attr("load")(); });
    return result;
}

}  // namespace

void def_scenario(Class& c) {
    c.def({"generate_run_plan", "self, path: Union[str, Path] -> None",
           "Creates the scenario directory `path` with its settings, launcher script and pickle."},
          generate_run_plan);
    c.def({"save_pickle", "self, path: Union[str, Path] -> None", "Writes the pickled plan into the directory `path`."},
          save_pickle);
    c.def_static({"load_from_path", "path: Union[str, Path]", "Reloads the plan of a scenario directory."},
                 load_from_path);
    c.def_static({"load_pickle", "module_path, scenario_path: Path -> 'RunPlan'"}, load_pickle);
}

}  // namespace runplan
