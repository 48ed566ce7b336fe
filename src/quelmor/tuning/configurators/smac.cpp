// quelmor.tuning.configurators.smac: the scenario of the SMAC configurator.
// SMACScenario adds to TunerBase its constructor (the cost of failed runs and
// SMAC's own scenario options) and the three files SMAC reads: the instance
// list, the parameter space (pcs) and the scenario settings.
#include <initializer_list>
#include <utility>
#include <vector>

#include "tuning/configurators/tool_files.hpp"

namespace smac {

using namespace qn;
namespace nb = nanobind;

namespace {

struct State {
    nb::handle SMACScenario;
} st;

void init(nb::handle self, nb::handle launcher, nb::handle constraints, nb::handle run_obj, nb::handle global_cfg,
          nb::handle data_kwarg, nb::handle seed_kwarg, nb::handle input_data, nb::handle quality_regex,
          nb::handle cost_for_crash, nb::dict scenario_kwargs) {
    tool_files::init_base(st.SMACScenario, self, "smac", launcher, global_cfg, constraints, run_obj, data_kwarg,
                          seed_kwarg, quality_regex, input_data, cost_for_crash);
    self.attr("scenario_kwargs") = scenario_kwargs;
    scenario_kwargs["memory_limit"] = self.attr("constraints").attr("s_real_memory");
    scenario_kwargs["run_obj"] = self.attr("run_obj");
    scenario_kwargs["cost_for_crash"] = cost_for_crash;
    if (scenario_kwargs.contains("cutoff")) return;
    nb::object wall = constraints.attr("s_wall_time");
    if (wall.is_none()) raise(PyExc_ValueError, "Expected to find either constraints.s_wall_time or cutoff attribute set");
    scenario_kwargs["cutoff"] = wall;
}

// SMAC splits each line of instances.txt at blanks (str.split()): the first
// word is the instance, the others its specifics. An instance holding a
// blank would reach the target cut in pieces, so the file cannot carry it.
void require_one_word(nb::handle instance, nb::handle text) {
    // str.split() cuts at the very blanks SMAC's does: a text is one word
    // when it is empty or its own one piece. The text may be a str subclass
    // whose split answers another type than a list: read as Python reads it.
    nb::object words = text.attr("split")();
    if (nb::len(text) != 0 && !(nb::len(words) == 1 && words[nb::int_(0)].equal(text)))
        raise(PyExc_ValueError, "Cannot write the instance " + qn::repr(instance) +
                                    " to instances.txt: SMAC splits its lines at blanks");
}

void inst_file(nb::handle self, nb::handle out_dir) {
    nb::object instances = self.attr("_get_instances")();
    tool_files::write_file(path_join(out_dir, "instances.txt"), [&](TextOut& out) {
        for (nb::handle instance : instances) {
            nb::str text(instance);
            require_one_word(instance, text);
            out.put_text(text);
            out.put('\n');
        }
    });
}

bool is_one_of(nb::handle type, std::initializer_list<PyObject*> names) {
    for (PyObject* n : names)
        if (compare(type, n, Py_EQ)) return true;
    return false;
}

// A line in pieces, written once it is whole: an error on the way leaves
// the lines before it in the file, and no part of its own.
struct Line {
    std::vector<nb::object> pieces;
    Line& operator<<(nb::object text) {
        pieces.push_back(std::move(text));
        return *this;
    }
    Line& operator<<(const char* text) { return *this << nb::object(nb::str(text)); }
    void write(TextOut& out) {
        for (nb::object& p : pieces) out.put_text(p);
    }
};

// The values of `domain` joined by ",", each as its text between quotes for
// a categorical domain, as its str otherwise.
// hot: add_domain and put_parameter run for every row of the parameter
// table (the scenario files benchmark, params.pcs): the C-API walk and the
// interned keys keep them at a third of the Python writer's time.
void add_domain(Line& line, nb::handle name, nb::handle domain, bool quoted, bool real) {
    nb::object it = check(PyObject_GetIter(domain.ptr()));
    bool first = true;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object value = nb::steal(raw);
        if (!first) line << ",";
        first = false;
        if (quoted) {
            line << "'" << formatted(value) << "'";
        } else {
            if (real) tool_files::require_finite(name, value);
            line << check(PyObject_Str(value.ptr()));
        }
    }
    if (PyErr_Occurred()) throw_error();
}

// "name type [a,b] [default]", or "name categorical {'a','b'} ['default']".
void put_parameter(TextOut& out, nb::handle name, nb::handle description) {
    nb::object type = getitem(description, nb::handle(QN_STR("type")));
    nb::object domain = getitem(description, nb::handle(QN_STR("domain")));
    nb::object deflt = getitem(description, nb::handle(QN_STR("default")));
    bool categorical = is_one_of(type, {QN_STR("categorical"), QN_STR("ordinal"), QN_STR("bool")});
    bool is_bool = compare(type, QN_STR("bool"), Py_EQ);
    Line line;
    line << formatted(name) << " " << (is_bool ? nb::borrow(QN_STR("categorical")) : formatted(type))
         << (categorical ? " {" : " [");
    add_domain(line, name, domain, categorical, compare(type, QN_STR("real"), Py_EQ));
    line << (categorical ? "} ['" : "] [") << formatted(deflt) << (categorical ? "']\n" : "]\n");
    line.write(out);
}

void params_file(nb::handle self, nb::handle out_dir) {
    nb::object params = self.attr("_generate_params_to_config")();
    nb::object children = unpack(self.attr("_generate_constraints_tree")(), 2)[1];
    tool_files::write_file(path_join(out_dir, "params.pcs"), [&](TextOut& out) {
        for_items(params, [&](nb::handle name, nb::handle description) { put_parameter(out, name, description); });
        for_items(children, [&](nb::handle, nb::handle condition) {
            std::vector<nb::object> c = unpack(condition, 3);
            Line line;
            line << formatted(c[0]) << " | " << formatted(c[1]) << " == '" << formatted(c[2])
                 << "'\n";
            line.write(out);
        });
    });
}

void scenario_file(nb::handle self, nb::handle out_dir) {
    nb::object quote = import("shlex").attr("quote");
    tool_files::write_file(path_join(out_dir, "scenario.txt"), [&](TextOut& out) {
        for (auto [key, file] : {std::pair{"algo = ", "wrapper.sh"}, std::pair{"paramfile = ", "params.pcs"},
                                 std::pair{"train_inst_fn = ", "instances.txt"}}) {
            nb::str path(path_join(out_dir, file));
            out.put(key);
            // SMAC reads algo as a command line (shlex.split); the other two
            // are file names taken as they are. Its reader also cuts a line
            // at '#', splits it at every '=' and collapses runs of blanks, so
            // a directory whose path holds those cannot be read back.
            out.put_text(file == std::string_view("wrapper.sh") ? quote(path) : path);
            out.put('\n');
        }
        // An option without a value (no real-memory limit) is left out:
        // SMAC would read the text None as the value.
        for_items(self.attr("scenario_kwargs"), [&](nb::handle key, nb::handle value) {
            if (value.is_none()) return;
            tool_files::put_setting(out, nb::str(key), nb::str(value));
        });
    });
}

void def_smac_scenario(nb::handle m) {
    Class c(m, "SMACScenario", {m.attr("TunerBase")},
            "Handles the creation of all the needed files to use the SMAC AC tool over a configurable function.\n    ");
    c.def({"__init__",
           "self, launcher: LAUNCHER_TYPE, constraints: ExecutionConstraints, run_obj: str, "
           "global_cfg: CONFIGURABLE_TYPE_LIST = $, data_kwarg: str = None, seed_kwarg: str = None, "
           "input_data: str = None, quality_regex: str = None, cost_for_crash: float = $, **scenario_kwargs",
           "A SMAC scenario: `cost_for_crash` is the cost of runs that crash or time out; the free keyword "
           "arguments are SMAC scenario options, written to scenario.txt.",
           {nb::list(), nb::float_(2147483647.0)}},
          init);
    c.def({"_generate_inst_file", "self, out_dir",
           "Writes instances.txt: one instance a line; an instance holding a blank is refused (ValueError)."},
          inst_file);
    c.def({"_generate_params_file", "self, out_dir", "Writes params.pcs: the parameters, then their conditions."},
          params_file);
    c.def({"_generate_scenario_file", "self, out_dir",
           "Writes scenario.txt: the three files (the wrapper quoted as one shell word), then the options\n"
           "that have a value."},
          scenario_file);
    st.SMACScenario = c.finish().release();
}

}  // namespace

}  // namespace smac

NB_MODULE(smac, m) {
    m.doc() = "The SMAC configurator's scenario: instances.txt, params.pcs and scenario.txt.";
    tool_files::bind_imports(m);
    smac::def_smac_scenario(m);
}
