// quelmor.tuning.configurators.tervane: the scenario of the Tervane
// configurator. TervaneScenario adds to TunerBase the settings Tervane runs
// with (its constructor), the instance list paired with the seed, the
// settings file, and the parameter tree conf.xml (conf.cpp).
#include "tuning/configurators/tervane/tervane.hpp"

namespace tervane {

using namespace qn;

// The one instance behind the extern declaration, shared with conf.cpp. Its handles own no
// references: module must be set before global() can find os, ET or md, and TervaneScenario before
// init can chain to the base.
State st;

// An absolute name discards dir, as in Python; instances_directory relies on this.
nb::object os_join(nb::handle dir, const char* name) { return global("os").attr("path").attr("join")(dir, name); }

namespace {

// The attributes set here feed the writers below: default_settings reads eval_time_limit and seed,
// inst_file reads seed, and scenario_file merges scenario_kwargs.
void init(nb::handle self, nb::handle launcher, nb::handle constraints, nb::handle run_obj, nb::handle seed,
          nb::handle cost_min, nb::handle cost_max, nb::handle global_cfg, nb::handle eval_time_limit,
          nb::handle data_kwarg, nb::handle seed_kwarg, nb::handle input_data, nb::handle quality_regex,
          nb::handle default_as_elite, nb::dict scenario_kwargs) {
    // The class is passed explicitly, not taken from self's type, so that a subclass instance
    // still reaches TunerBase's constructor instead of this one again. cost_max also serves as the
    // base's cost_max.
    tool_files::init_base(st.TervaneScenario, self, "tervane", launcher, global_cfg, constraints, run_obj,
                          data_kwarg, seed_kwarg, quality_regex, input_data, cost_max);
    // The two costs are added to a copy, so the dict received stays as it was.
    nb::dict settings = nb::borrow<nb::dict>(scenario_kwargs.attr("copy")());
    self.attr("scenario_kwargs") = settings;
    settings["cost_min"] = cost_min;
    settings["cost_max"] = cost_max;
    self.attr("default_as_elite") = default_as_elite;
    nb::object wall = constraints.attr("s_wall_time");
    // Only None counts as absent, so a limit of 0 is kept. An explicit limit wins over the wall
    // time: 10 with a limit of 5 gives 5, 10 with None gives 10.
    if (wall.is_none() && eval_time_limit.is_none())
        raise(PyExc_ValueError, "Expected to find either constraints.s_wall_time or eval_time_limit set");
    self.attr("eval_time_limit") = eval_time_limit.is_none() ? nb::borrow(wall) : nb::borrow(eval_time_limit);
    self.attr("seed") = seed;
}

void inst_file(nb::handle self, nb::handle out_dir) {
    nb::object instances = self.attr("_get_instances")();
    // Formatted before the file is opened: a seed that cannot be formatted leaves an existing
    // instances.txt untouched.
    nb::str seed = formatted(self.attr("seed"));
    tool_files::write_file(os_join(out_dir, "instances.txt"), [&](TextOut& out) {
        for (nb::handle instance : instances) {
            // Formatted before the seed is put, so a failure here leaves no half-written line.
            // Seed 7 with /data/a gives "7 /data/a".
            nb::str text = formatted(instance);
            out.put_text(seed);
            out.put(' ');
            out.put_text(text);
            out.put('\n');
        }
    });
}

// os.path.join with "/" gives the root whatever the directory: the
// instances are listed by their absolute paths.
nb::object instances_directory(nb::handle scenario_dir) { return os_join(scenario_dir, "/"); }

// The settings Tervane runs with unless the scenario's own say otherwise.
nb::dict default_settings(nb::handle self, nb::handle instances_dir) {
    // Insertion order becomes the line order of settings.txt.
    nb::dict t;
    t["population"] = 25;
    t["generations"] = 30;
    t["min_generations"] = 0;
    t["max_age"] = 3;
    t["eval_group_size"] = 8;
    t["eval_time_limit"] = self.attr("eval_time_limit");
    // This limit and the next exceed 2147483647, the largest 32-bit int, hence the long long
    // literals.
    t["tuner_rt_limit"] = 9223372036LL;
    t["tuner_evals_limit"] = 2147483648LL;
    t["winners_percentage"] = 0.1;
    t["mutation_probability"] = 0.1;
    t["sigma_percentage"] = 1.0;
    t["crossover_operator"] = "tervane";
    t["crossover_probability"] = 0.1;
    t["objective"] = "sum";
    t["cost_tolerance"] = 0.05;
    t["use_elite_group"] = true;
    t["instances_selector"] = "ilinear";
    t["instances_dir"] = instances_dir;
    t["instances_min"] = 1;
    t["instances_max"] = 0;
    t["instances_gen_max"] = -2;
    t["seed"] = self.attr("seed");
    return t;
}

void scenario_file(nb::handle self, nb::handle out_dir) {
    nb::object parameters = self.attr("scenario_kwargs").attr("copy")();
    // Looked up on self, so a subclass can supply another directory.
    nb::object where = self.attr("get_instances_directory")(out_dir);
    // The directory is written relative to out_dir: with the root and an out_dir of /tmp/run it
    // becomes "../..".
    nb::dict table = default_settings(self, global("os").attr("path").attr("relpath")(where, out_dir));
    // An existing key keeps its place and takes the new value, so population=50 replaces 25; new
    // keys such as cost_min follow the defaults.
    for_items(parameters, [&](nb::handle key, nb::handle value) { table[key] = value; });
    // How Tervane starts an evaluation is not the caller's to choose.
    table["wrapper_exe"] = "bash";
    // Set after the merge, so that a caller's value for either wrapper key is overwritten.
    table["wrapper_name"] = "wrapper.sh";
    tool_files::write_file(os_join(out_dir, "settings.txt"), [&](TextOut& out) {
        // A value of None is not skipped here, unlike in the SMAC writer: it is written as the
        // text None.
        for_items(table, [&](nb::handle key, nb::handle value) {
            tool_files::put_setting(out, formatted(key), formatted(value));
        });
    });
}

void def_tervane_scenario(nb::handle m) {
    // TunerBase is read from the module, so bind_imports must have run.
    Class c(m, "TervaneScenario", {m.attr("TunerBase")},
            "Handles the creation of all the needed files to use the Tervane AC tool over a configurable function.");
    // The $ in the signature stands for the empty list passed after the docstring.
    c.def({"__init__",
           "self, launcher: LAUNCHER_TYPE, constraints: ExecutionConstraints, run_obj: str, seed: int, "
           "cost_min: int, cost_max: int, global_cfg: CONFIGURABLE_TYPE_LIST = $, eval_time_limit: int = None, "
           "data_kwarg: str = None, seed_kwarg: str = None, input_data: str = None, quality_regex: str = None, "
           "default_as_elite: bool = False, **scenario_kwargs",
           "A Tervane scenario; the free keyword arguments are Tervane settings under their own names.\n\n"
           ":param seed: Seed used by Tervane on every instance\n"
           ":param cost_min: Minimum possible cost of the algorithm\n"
           ":param cost_max: Maximum possible cost of the algorithm\n"
           ":param eval_time_limit: Time limit for each evaluation in seconds (defaults to the wall time limit "
           "constraint)\n"
           ":param default_as_elite: Whether the default configuration starts as an elite of the population",
           {nb::list()}},
          init);
    c.def({"_generate_inst_file", "self, out_dir", "Writes instances.txt: the seed and one instance a line."},
          inst_file);
    def_conf(c);
    c.def({"_generate_scenario_file", "self, out_dir", "Writes settings.txt: one setting a line."}, scenario_file);
    c.def_static({"get_instances_directory", "scenario_dir",
                  "The instances directory of a scenario directory: the file-system root. Tervane joins it "
                  "with each instance of instances.txt, so instances are given by absolute paths (a glob of "
                  "input data gives them so)."},
                 instances_directory);
    // release() gives up ownership without dropping the reference, which keeps the class alive for
    // the plain handle in st.
    st.TervaneScenario = c.finish().release();
}

}  // namespace

}  // namespace tervane

NB_MODULE(tervane, m) {
    using namespace tervane;
    using namespace qn;
    m.doc() = "The Tervane configurator's scenario: instances.txt, settings.txt and conf.xml.";
    // Comes first because later lookups of os, ET and md go through this handle to the attributes
    // set next.
    st.module = m;
    m.attr("os") = import("os");
    m.attr("ET") = import("xml.etree.ElementTree");
    m.attr("md") = import("xml.dom.minidom");
    tool_files::bind_imports(m);
    def_tervane_scenario(m);
}
