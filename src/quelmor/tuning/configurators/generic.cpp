// quelmor.tuning.configurators.generic: configurations that a configurator
// found, saved so that each can be evaluated again outside it. Every
// configuration becomes a JSON file and an executable script that runs the
// scenario's launcher script with `json` on that file, the instance and the
// seed being the script's two arguments.
//
// The module binds Path, json, stat and is_exe at load and reads them from
// its namespace at each call.
#include "qn.hpp"
#include "qn_pyobj.hpp"

namespace generic {

namespace nb = nanobind;
using namespace qn;

namespace {

nb::handle module;  // leaked: lives as long as the interpreter

nb::object name(PyObject* n) { return getattr(module, n); }

void bind_imports(nb::handle m) {
    from_import(m, "pathlib", {"Path"});
    import_into(m, "json");
    import_into(m, "stat");
    from_import(m, "quelmor.internalutils", {"is_exe"});
    module = m;
}

nb::object text(nb::handle o) { return check(PyObject_Str(o.ptr())); }

nb::object concat(nb::handle a, nb::handle b) { return check(PyUnicode_Concat(a.ptr(), b.ptr())); }
nb::object concat(nb::handle a, const char* b) { return concat(a, nb::str(b)); }

nb::object join(nb::handle dir, nb::handle file) { return check(PyNumber_TrueDivide(dir.ptr(), file.ptr())); }

void write_json(nb::handle path, nb::handle cfg) {
    nb::dict kw;
    kw["indent"] = int_(4);
    nb::object dump = getattr(name(QN_STR("json")), QN_STR("dump"));
    with_file(path, "w+", [&](nb::handle file) { call_star(dump, nb::make_tuple(cfg, file), kw); });
}

void add_owner_execute(nb::handle path) {
    nb::object mode = getattr(call_method(path, QN_STR("stat")), QN_STR("st_mode"));
    nb::object exec = getattr(name(QN_STR("stat")), QN_STR("S_IEXEC"));
    call_method(path, QN_STR("chmod"), check(PyNumber_Or(mode.ptr(), exec.ptr())));
}

void save_configs_generic(nb::handle configs, nb::handle output_path, nb::handle scenario_path, nb::handle base_name) {
    nb::object Path = name(QN_STR("Path"));
    nb::object out = call(Path, output_path);
    nb::object scenario = call(Path, scenario_path);
    if (!truthy(call_method(scenario, QN_STR("is_dir"))))
        raise(PyExc_FileNotFoundError, "Scenario path does not exist");
    nb::object launcher = text(call_method(join(scenario, nb::str("python_launcher.py")), QN_STR("resolve")));
    if (!truthy(call(name(QN_STR("is_exe")), launcher)))
        raise(PyExc_ValueError, "Scenario path is not a valid configuration scenario");
    if (truthy(call_method(out, QN_STR("exists")))) raise(PyExc_FileExistsError, "Output directory already exists");
    call_method(out, QN_STR("mkdir"));

    // The interpreter that saves the configurations, which has the package
    // (a python3 found on the search path may not), and every inserted path
    // and both arguments quoted: the shell takes each as one word, whatever
    // blanks, quotes, ';' or "$(...)" it holds.
    nb::object quote = getattr(import("shlex"), QN_STR("quote"));
    auto shell_word = [&](nb::handle s) { return call(quote, s); };
    nb::object executable = getattr(import("sys"), QN_STR("executable"));
    nb::object command = concat(concat(shell_word(executable), " "), shell_word(launcher));
    command = concat(command, " json \"$1\" \"$2\" ");
    nb::object prefix = text(base_name);
    bool numbered = length(configs) != 1;
    long long i = 0;
    for_items(configs, [&](nb::handle, nb::handle cfg) {
        nb::object base = numbered ? concat(concat(prefix, "-"), int_text(i)) : prefix;
        ++i;
        nb::object json_path = join(out, concat(base, ".json"));
        write_json(text(json_path), cfg);
        nb::object script = join(out, concat(base, ".sh"));
        nb::object json_word = shell_word(text(call_method(json_path, QN_STR("resolve"))));
        nb::object line = concat(concat(command, json_word), "\n");
        with_file(text(script), "w+", [&](nb::handle file) {
            call_method(file, QN_STR("write"), nb::str("#!/bin/bash\n"));
            call_method(file, QN_STR("write"), line);
        });
        add_owner_execute(script);
    });
}

}  // namespace

}  // namespace generic

NB_MODULE(generic, m) {
    using namespace generic;
    m.doc() = "Saved configurations: a JSON file and a runnable script per configuration.";
    bind_imports(m);
    def_function(m,
                 {"save_configs_generic", "configs, output_path, scenario_path, name",
                  "Writes every configuration of `configs` into the new directory `output_path` as\n"
                  "<name>.json with the script <name>.sh (with \"-<i>\" after the name when there are\n"
                  "several), which runs the launcher of the scenario directory `scenario_path` on it:\n"
                  "<name>.sh INSTANCE SEED."},
                 save_configs_generic);
}
