// parse_scenario: the table of an executed experiment's logs.
//
// The log tree is read once: the solver folders of "output" and their files,
// each name matched against "<anything>_<seed>_<task id>.o" here, rather than
// one glob of the whole tree per task (which grows with tasks times logs).
// Folders and files are taken in name order, so tables come out the same on
// every file system. Each log is read by the package's log parser.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "running/processor/processor.hpp"

namespace processor {

using namespace qn;
namespace fs = std::filesystem;

namespace {

const char* kDoc =
    "Reads the logs of an executed experiment into one table.\n"
    "\n"
    "The logs lie under the experiment's log root in the folder \"output\", one\n"
    "folder per solver, one file per run named \"<anything>_<seed>_<task>.o\",\n"
    "where <task> is the position of the run's instance in the experiment's\n"
    "task list.\n"
    "\n"
    "Parameters:\n"
    "    path: the folder of the executed experiment scenario.\n"
    "    parsing_info: what to read from the logs: one ParsingInfo for every\n"
    "        solver, or a dict from solver name to that solver's ParsingInfo.\n"
    "    trim_path: how the instance is shown: \"name\" (the last component of\n"
    "        its path), \"common\" (its path relative to the deepest folder\n"
    "        common to all task paths) or \"full\" (the path as the task list\n"
    "        holds it); True acts as \"common\" and False as \"full\".\n"
    "    add_logs: adds the column \"logs_path\" with each row's log: False (no\n"
    "        such column), \"trimmed\" or True (relative to the deepest folder\n"
    "        common to all logs) or \"full\".\n"
    "    simplify_index: with a single seed the seed leaves the row index and\n"
    "        becomes the column \"seed\"; with a single solver the solver leaves\n"
    "        the column index and becomes the column \"solver\".\n"
    "    time_scale: \"s\" or \"ms\", the unit of the time columns.\n"
    "\n"
    "Returns:\n"
    "    A DataFrame with a row for every instance and seed that has logs\n"
    "    (indexed by the instance alone under a single seed, else by the\n"
    "    levels \"instance\" and \"seed\") and a column for every field of the\n"
    "    parsing information (named by the field alone under a single solver,\n"
    "    else by the pair of solver and field): each tag, and for a tag with\n"
    "    timestamps and no history one column \"<time type>_time_<tag>\" per\n"
    "    time type. Cells no log fills are missing (NaN). Logs whose rows would\n"
    "    coincide (two runs of one instance with one seed by one solver, or two\n"
    "    instances shown by the same text) each keep a row of their own, under\n"
    "    the same label.\n"
    "\n"
    "Raises:\n"
    "    ValueError: for an invalid trim_path or add_logs, when no log is found,\n"
    "        when a dict of parsing information lacks a solver that has logs,\n"
    "        or when there is nothing to parse.\n"
    "    TypeError: for a value of parsing_info that is not a ParsingInfo.";

// hot: the discovery, the instance texts and the table's filling below run
// once per log or task (bench/processor.py: parse_scenario over 10,000 logs
// against a glob per task), so they stay on the C API; the argument checks
// and the declared columns are in nanobind's idiom.

// The bytes of a path as the file system takes them.
std::string fs_bytes(nb::handle path) {
    nb::object text = call(st.fspath, path);
    nb::object raw = check(PyUnicode_EncodeFSDefault(text.ptr()));
    return std::string(PyBytes_AS_STRING(raw.ptr()), (size_t)PyBytes_GET_SIZE(raw.ptr()));
}

nb::object fs_text(std::string_view bytes) {
    return check(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), (Py_ssize_t)bytes.size()));
}

// The entries of a folder, sorted by name; a folder that cannot be read
// has none (as a glob finds nothing there).
std::vector<fs::directory_entry> entries(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
    std::sort(out.begin(), out.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    return out;
}

bool is_dir(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_directory(ec);  // follows symbolic links, as a glob does
}

// Whether `name` is "<anything>_<seed>_<task>.o" for a task below `ntasks`
// (the task id in plain decimal, as the glob pattern of that task spells it).
bool match_log(std::string_view name, Py_ssize_t ntasks, Py_ssize_t& task, std::string_view& seed) {
    if (name.size() < 2 || name.substr(name.size() - 2) != ".o") return false;
    std::string_view stem = name.substr(0, name.size() - 2);
    size_t last = stem.rfind('_');
    if (last == std::string_view::npos) return false;
    std::string_view id = stem.substr(last + 1);
    if (id.empty() || id.size() > 18 || (id.size() > 1 && id[0] == '0')) return false;
    long long t = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return false;
        t = t * 10 + (c - '0');
    }
    if (t >= ntasks) return false;
    std::string_view before = stem.substr(0, last);
    size_t prev = before.rfind('_');
    if (prev == std::string_view::npos) return false;
    task = (Py_ssize_t)t;
    seed = before.substr(prev + 1);
    return true;
}

struct Log {
    nb::object path;   // the Path handed to the log parser
    nb::object name;   // the file name
    size_t solver;     // discovered solver
    size_t seed;       // discovered seed text
};

struct Discovery {
    nb::object tasks;                     // list snapshot of the runner's tasks
    std::vector<nb::object> instances;    // per instance group: the task path
    std::vector<std::vector<Log>> logs;   // per instance group
    std::vector<nb::object> solvers;      // names, in order of discovery
    std::vector<nb::object> seeds;        // texts, in order of discovery
    size_t count = 0;
};

Discovery discover(nb::handle runner) {
    Discovery d;
    nb::object tasks = runner.attr("tasks"), logs = runner.attr("logs");
    d.tasks = nb::list(tasks);
    Py_ssize_t ntasks = PyList_GET_SIZE(d.tasks.ptr());
    nb::object output = st.Path(logs) / nb::str("output");

    struct Found {
        size_t dir;
        std::string name;
        std::string seed;
    };
    std::vector<std::vector<Found>> by_task((size_t)ntasks);
    std::vector<std::string> dirs;
    for (const fs::directory_entry& dir : entries(fs::path(fs_bytes(output)))) {
        if (!is_dir(dir)) continue;
        bool any = false;
        for (const fs::directory_entry& file : entries(dir.path())) {
            if (is_dir(file)) continue;
            std::string name = file.path().filename().native();
            Py_ssize_t task;
            std::string_view seed;
            if (!match_log(name, ntasks, task, seed)) continue;
            by_task[(size_t)task].push_back({dirs.size(), name, std::string(seed)});
            any = true;
        }
        if (any) dirs.push_back(dir.path().filename().native());
    }

    std::vector<nb::object> dir_paths(dirs.size());
    std::vector<long> dir_solver(dirs.size(), -1);
    std::unordered_map<std::string, size_t> seed_ids;
    nb::dict group_of;
    for (Py_ssize_t t = 0; t < ntasks; ++t) {
        if (by_task[(size_t)t].empty()) continue;
        nb::object instance = nb::borrow(PyList_GET_ITEM(d.tasks.ptr(), t));
        size_t g;
        PyObject* known = PyDict_GetItemWithError(group_of.ptr(), instance.ptr());
        if (known) {
            g = PyLong_AsSize_t(known);
        } else {
            if (PyErr_Occurred()) throw_error();
            g = d.instances.size();
            check(PyDict_SetItem(group_of.ptr(), instance.ptr(), int_((long long)g).ptr()));
            d.instances.push_back(instance);
            d.logs.emplace_back();
        }
        for (const Found& f : by_task[(size_t)t]) {
            if (dir_solver[f.dir] < 0) {
                dir_solver[f.dir] = (long)d.solvers.size();
                d.solvers.push_back(fs_text(dirs[f.dir]));
                dir_paths[f.dir] = check(PyNumber_TrueDivide(output.ptr(), d.solvers.back().ptr()));
            }
            auto [it, fresh] = seed_ids.try_emplace(f.seed, d.seeds.size());
            if (fresh) d.seeds.push_back(fs_text(f.seed));
            nb::object name = fs_text(f.name);
            nb::object path = check(PyNumber_TrueDivide(dir_paths[f.dir].ptr(), name.ptr()));
            d.logs[g].push_back({path, name, (size_t)dir_solver[f.dir], it->second});
            ++d.count;
        }
    }
    return d;
}

// The declared columns: keys in order, and per solver the column of each
// field name (under a single solver one table serves every solver).
struct Columns {
    bool single_solver;
    std::vector<nb::object> keys;
    nb::dict index;       // key -> position
    nb::dict by_solver;   // solver -> {name: position}; single solver: None -> {...}

    nb::dict names_of(nb::handle solver) {
        nb::handle slot = single_solver ? nb::handle(Py_None) : solver;
        PyObject* found = PyDict_GetItemWithError(by_solver.ptr(), slot.ptr());
        if (found) return nb::borrow<nb::dict>(found);
        if (PyErr_Occurred()) throw_error();
        nb::dict fresh;
        check(PyDict_SetItem(by_solver.ptr(), slot.ptr(), fresh.ptr()));
        return fresh;
    }

    void add(nb::handle solver, nb::handle name) {
        nb::object key = single_solver ? nb::borrow(name) : nb::object(nb::make_tuple(solver, name));
        PyObject* at = PyDict_GetItemWithError(index.ptr(), key.ptr());
        nb::object pos;
        if (at) {
            pos = nb::borrow(at);
        } else {
            if (PyErr_Occurred()) throw_error();
            pos = int_((long long)keys.size());
            check(PyDict_SetItem(index.ptr(), key.ptr(), pos.ptr()));
            keys.push_back(key);
        }
        check(PyDict_SetItem(names_of(solver).ptr(), name.ptr(), pos.ptr()));
    }
};

enum class Trim { Name, Common, Full };

Trim trim_mode(nb::handle trim_path) {
    if (trim_path.equal(nb::str("name"))) return Trim::Name;
    if (trim_path.is(Py_True) || trim_path.equal(nb::str("common"))) return Trim::Common;
    return Trim::Full;
}

// The instances as the rows show them. "common" trims by path components:
// the deepest folder (or file) that every task path lies in.
std::vector<nb::object> instance_texts(const Discovery& d, Trim trim) {
    std::vector<nb::object> out;
    if (trim == Trim::Common) {
        nb::object absolute = check(PyList_New(0));
        for (nb::handle t : nb::borrow<nb::list>(d.tasks)) check(PyList_Append(absolute.ptr(), call(st.abspath, t).ptr()));
        nb::object common = call(st.commonpath, absolute);
        for (const nb::object& instance : d.instances) out.push_back(call(st.relpath, instance, common));
    } else {
        for (const nb::object& instance : d.instances)
            out.push_back(trim == Trim::Name ? nb::object(st.Path(instance).attr("name")) : instance);
    }
    return out;
}

// The text of a log relative to the deepest folder common to all logs:
// every log lies in output/<solver>, so that folder is output/<solver> with
// one solver, output with several, and the log itself when it is alone.
nb::object trimmed_log(const Discovery& d, const Log& log) {
    if (d.count == 1) return nb::str(".");
    if (d.solvers.size() == 1) return log.name;
    return check(PyUnicode_FromFormat("%U/%U", d.solvers[log.solver].ptr(), log.name.ptr()));
}

struct RowKey {
    size_t group, seed, occurrence;
    bool operator==(const RowKey& o) const {
        return group == o.group && seed == o.seed && occurrence == o.occurrence;
    }
};
struct RowKeyHash {
    size_t operator()(const RowKey& k) const {
        size_t h = k.group * 0x9E3779B97F4A7C15ULL;
        h ^= k.seed + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
        h ^= k.occurrence + 0x85EBCA77C2B2AE63ULL + (h << 6) + (h >> 2);
        return h;
    }
};

nb::object parse_scenario(nb::handle path, nb::handle parsing_info, nb::handle trim_path, nb::handle add_logs,
                          nb::handle simplify_index, nb::handle time_scale) {
    nb::object trims = nb::make_tuple(false, true, "common", "full", "name");
    if (!contains(trims, trim_path)) raise(PyExc_ValueError, "invalid trim_path value");
    nb::object log_modes = nb::make_tuple(false, true, "trimmed", "full");
    if (!contains(log_modes, add_logs)) raise(PyExc_ValueError, "invalid add_logs value");

    nb::object runner = global("RunningScenario").attr("load_from_path")(st.Path(path));
    Discovery d = discover(runner);
    if (d.count == 0) raise(PyExc_ValueError, "No logs found");

    // One parsing information per solver that has logs.
    nb::object infos;
    if (nb::isinstance<nb::dict>(parsing_info)) {
        for (const nb::object& s : d.solvers)
            if (!contains(parsing_info, s)) raise(PyExc_ValueError, "No parsing info found for the solver " + qn::str(s));
        infos = nb::borrow(parsing_info);
    } else {
        nb::dict same;
        for (const nb::object& s : d.solvers) same[s] = parsing_info;
        infos = same;
    }
    // list(infos.items()): ours alone, each pair held while checked.
    nb::list items(infos.attr("items")());
    std::vector<std::pair<nb::object, nb::object>> solver_infos;
    for (nb::handle item : items) {
        std::vector<nb::object> kv = unpack(item, 2);
        if (!nb::isinstance(kv[1], st.ParsingInfo))
            raise(PyExc_TypeError, "unexpected instance of " + type_str(kv[1]) + " in parsing_info");
        solver_infos.emplace_back(kv[0], kv[1]);
    }

    bool simplify = truthy(simplify_index);
    bool single_seed = simplify && d.seeds.size() == 1;
    bool single_solver = simplify && d.solvers.size() == 1;
    bool with_logs = truthy(add_logs);
    bool full_logs = with_logs && add_logs.equal(nb::str("full"));

    std::vector<nb::object> time_types;
    for_each(runner.attr("_get_time_types")(), [&](nb::handle t) { time_types.push_back(nb::borrow(t)); });
    nb::str seed_name("seed"), solver_name("solver"), logs_name("logs_path");
    Columns cols{single_solver, {}, {}, {}};
    for (auto& [solver, info] : solver_infos) {
        if (single_seed) cols.add(solver, seed_name);
        if (with_logs) cols.add(solver, logs_name);
        for_items(info.attr("tags"), [&](nb::handle name, nb::handle tag) {
            cols.add(solver, name);
            if (!truthy(tag.attr("save_history")) && truthy(tag.attr("timestamp")))
                for (const nb::object& t : time_types)
                    cols.add(solver, nb::str(t) + nb::str("_time_") + nb::str(name));
        });
    }
    std::vector<nb::object> instance_text = instance_texts(d, trim_mode(trim_path));
    if (single_solver) cols.add(d.solvers[0], solver_name);
    if (cols.keys.empty()) raise(PyExc_ValueError, "Nothing to parse. Please expand ParsingInfo");

    // Per discovered solver: its parsing information and its columns.
    std::vector<nb::object> parsers, solver_cols;
    for (const nb::object& s : d.solvers) {
        parsers.push_back(nb::object(infos[s]));
        solver_cols.push_back(cols.names_of(s));
    }

    nb::object parser = global("general_parser");
    nb::object timestamp = runner.attr("timestamp");
    nb::object get_time_types = runner.attr("_get_time_types");

    size_t ncols = cols.keys.size();
    std::vector<nb::object> cells;  // row-major
    std::vector<uint8_t> filled(ncols, 0);
    nb::object row_labels = check(PyList_New(0));
    std::unordered_map<RowKey, size_t, RowKeyHash> rows;
    std::unordered_map<RowKey, size_t, RowKeyHash> runs;  // (group, seed, solver) -> logs so far

    for (size_t g = 0; g < d.instances.size(); ++g) {
        for (const Log& log : d.logs[g]) {
            nb::object types = call(get_time_types);
            nb::object parsed = call(parser, log.path, parsers[log.solver], timestamp, types, time_scale);
            if (!PyDict_Check(parsed.ptr())) parsed = call(nb::handle((PyObject*)&PyDict_Type), parsed);

            // Another log of this solver for this instance and seed gets a row of its own.
            size_t occurrence = runs[RowKey{g, log.seed, log.solver}]++;
            auto [at, fresh] = rows.try_emplace(RowKey{g, log.seed, occurrence}, rows.size());
            size_t row = at->second;
            if (fresh) {
                nb::object label = single_seed ? instance_text[g]
                                               : nb::object(nb::make_tuple(instance_text[g], d.seeds[log.seed]));
                check(PyList_Append(row_labels.ptr(), label.ptr()));
                cells.resize(cells.size() + ncols);
            }

            nb::dict names = nb::borrow<nb::dict>(solver_cols[log.solver]);
            auto put = [&](nb::handle name, nb::handle value) {
                PyObject* pos = PyDict_GetItemWithError(names.ptr(), name.ptr());
                if (!pos) {
                    if (PyErr_Occurred()) throw_error();
                    return;  // not a declared column
                }
                size_t j = PyLong_AsSize_t(pos);
                cells[row * ncols + j] = nb::borrow(value);
                filled[j] = 1;
            };
            if (single_seed) put(seed_name, d.seeds[log.seed]);
            if (single_solver) put(solver_name, d.solvers[log.solver]);
            if (with_logs) put(logs_name, full_logs ? check(PyObject_Str(log.path.ptr())) : trimmed_log(d, log));
            nb::object fields = check(PyDict_Items(parsed.ptr()));
            for (nb::handle item : nb::borrow<nb::list>(fields))
                put(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
        }
    }

    size_t nrows = rows.size();
    std::vector<nb::object> data;
    for (size_t j = 0; j < ncols; ++j) {
        nb::object values = check(PyList_New((Py_ssize_t)nrows));
        for (size_t r = 0; r < nrows; ++r) {
            nb::handle v = cells[r * ncols + j].is_valid() ? nb::handle(cells[r * ncols + j]) : st.nan;
            PyList_SET_ITEM(values.ptr(), (Py_ssize_t)r, nb::borrow(v).release().ptr());
        }
        // A column no log wrote holds missing values of no particular type.
        data.push_back(filled[j] ? inferred_series(values) : typed_series(values, st.object));
    }
    nb::object key_list = check(PyList_New(0));
    for (const nb::object& k : cols.keys) check(PyList_Append(key_list.ptr(), k.ptr()));
    nb::object columns = single_solver ? labels(key_list) : multi_labels(key_list, {nullptr, nullptr});
    nb::object index = single_seed ? labels(row_labels) : multi_labels(row_labels, {"instance", "seed"});
    return make_frame(data, columns, index);
}

}  // namespace

void def_logs(nb::handle m) {
    def_function(m,
                 {"parse_scenario",
                  "path: str, parsing_info: Union[ParsingInfo, Dict[str, ParsingInfo]], trim_path='common', "
                  "add_logs: bool = False, simplify_index: bool = True, time_scale: str = 's' -> pd.DataFrame",
                  kDoc},
                 parse_scenario);
}

}  // namespace processor
