// quelmor.tuning.configurators.generic: configurations that a configurator
// found, saved so that each can be evaluated again outside it. Every
// configuration becomes a JSON file and an executable script that runs the
// scenario's launcher script with `json` on that file, the instance and the
// seed being the script's two arguments.
//
// The module binds Path, json, stat and is_exe at load and reads them from
// its namespace at each call.
#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace generic {

using namespace qn;

namespace {

Globals global;

void bind_imports(nb::handle m) {
    from_import(m, "pathlib", {"Path"});
    m.attr("json") = import("json");
    m.attr("stat") = import("stat");
    from_import(m, "quelmor.internalutils", {"is_exe"});
    global.module = m;
}

void write_json(nb::handle path, nb::handle cfg) {
    nb::object dump = global("json").attr("dump");
    with_file(path, "w+", [&](nb::handle file) { dump(cfg, file, "indent"_a = 4); });
}

void add_owner_execute(nb::handle path) {
    nb::object mode = path.attr("stat")().attr("st_mode");
    path.attr("chmod")(mode | global("stat").attr("S_IEXEC"));
}

void save_configs_generic(nb::handle configs, nb::handle output_path, nb::handle scenario_path, nb::handle base_name) {
    nb::object Path = global("Path");
    nb::object out = Path(output_path);
    nb::object scenario = Path(scenario_path);
    if (!truthy(scenario.attr("is_dir")())) raise(PyExc_FileNotFoundError, "Scenario path does not exist");
    nb::str launcher(path_join(scenario, "python_launcher.py").attr("resolve")());
    if (!truthy(global("is_exe")(launcher)))
        raise(PyExc_ValueError, "Scenario path is not a valid configuration scenario");
    if (truthy(out.attr("exists")())) raise(PyExc_FileExistsError, "Output directory already exists");
    out.attr("mkdir")();

    // The interpreter that saves the configurations, which has the package
    // (a python3 found on the search path may not), and every inserted path
    // and both arguments quoted: the shell takes each as one word, whatever
    // blanks, quotes, ';' or "$(...)" it holds.
    nb::object quote = import("shlex").attr("quote");
    nb::object executable = import("sys").attr("executable");
    nb::str command = nb::str("{} {} json \"$1\" \"$2\" ").format(quote(executable), quote(launcher));
    nb::str prefix(base_name);
    bool numbered = nb::len(configs) != 1;
    long long i = 0;
    for_items(configs, [&](nb::handle, nb::handle cfg) {
        nb::str base = numbered ? nb::str("{}-{}").format(prefix, i) : prefix;
        ++i;
        nb::object json_path = out / nb::str("{}.json").format(base);
        write_json(nb::str(json_path), cfg);
        nb::object script = out / nb::str("{}.sh").format(base);
        nb::object line = nb::str("{}{}\n").format(command, quote(nb::str(json_path.attr("resolve")())));
        with_file(nb::str(script), "w+", [&](nb::handle file) {
            file.attr("write")("#!/bin/bash\n");
            file.attr("write")(line);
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
