// Scores over a long result table (one row per run): answers averaged over
// seeds, PAR scores, the virtual best solver and the scores relative to it.
//
// A missing value equals nothing: a run whose value is missing in a column
// that a function groups by ("solver", "instance") is left out there.
#include <cmath>
#include <unordered_map>

#include "running/processor/processor.hpp"

namespace processor {

using namespace qn;

namespace {

// hot: the score functions walk every row of a long result table and build
// their results group by group (bench/processor.py, 100,000 rows): the
// loops over rows and groups below stay on the C API.

// Pairs of two groupings (a solver and an instance), numbered in order of
// first appearance.
struct Pairs {
    std::unordered_map<unsigned long long, size_t> id;
    size_t of(Py_ssize_t a, Py_ssize_t b, size_t b_count) {
        unsigned long long key = (unsigned long long)a * (unsigned long long)b_count + (unsigned long long)b;
        return id.try_emplace(key, id.size()).first->second;
    }
};

nb::object keys_list(const std::vector<nb::object>& keys) {
    nb::object list = check(PyList_New((Py_ssize_t)keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) PyList_SET_ITEM(list.ptr(), (Py_ssize_t)i, nb::object(keys[i]).release().ptr());
    return list;
}

nb::object one_column(nb::handle name) {
    nb::list list;
    list.append(name);
    return labels(list);
}

nb::object names(std::initializer_list<const char*> texts) {
    nb::list list;
    for (const char* t : texts) list.append(t);
    return labels(list);
}

// Sum of the values as numpy adds a float64 array (pairwise, in blocks of
// eight), so means come out as pandas' Series.mean gives them.
double pairwise_sum(const double* a, size_t n) {
    if (n < 8) {
        double res = 0.;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

double to_double(const Column& c, Py_ssize_t r) {
    double d;
    if (c.number(r, d)) return d;
    nb::object v = c.value(r);
    d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw_error();
    return d;
}

// c[a] < c[b] and c[a] == c[b] as Python compares the values; row -1
// stands for positive infinity, where the comparisons start.
bool cell_less(const Column& c, Py_ssize_t a, Py_ssize_t b) {
    double x, y = INFINITY;
    if (c.number(a, x) && (b < 0 || c.number(b, y))) return x < y;
    nb::object va = c.value(a), vb = b < 0 ? nb::borrow(st.inf) : c.value(b);
    return compare(va, vb, Py_LT);
}

bool cell_equal(const Column& c, Py_ssize_t a, Py_ssize_t b) {
    double x, y = INFINITY;
    if (c.number(a, x) && (b < 0 || c.number(b, y))) return x == y;
    nb::object va = c.value(a), vb = b < 0 ? nb::borrow(st.inf) : c.value(b);
    return compare(va, vb, Py_EQ);
}

// The costs of the virtual best as int64 when every one is a whole number
// (a cost column with gaps holds its whole costs as floats), otherwise as
// the values are.
nb::object costs_series(nb::handle list) {
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    nb::object ints = check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(list.ptr(), i);
        long long k;
        if (small_int(v, k)) {
            PyList_SET_ITEM(ints.ptr(), i, nb::borrow(v).release().ptr());
            continue;
        }
        double d = PyFloat_Check(v) ? PyFloat_AS_DOUBLE(v) : NAN;
        if (!(std::abs(d) < 9.2e18) || d != std::trunc(d)) return inferred_series(list);
        PyList_SET_ITEM(ints.ptr(), i, int_((long long)d).release().ptr());
    }
    return inferred_series(ints);
}

// A run without a solution: its cost is missing, or no finite number (inf
// and -inf are common ways of writing "none found"). Such a run takes no
// part in the virtual best and scores 0, so an instance that no run solved
// counts against every solver that ran it instead of dropping out of means.
bool unsolved(const Column& cost, Py_ssize_t r) {
    double d;
    return cost.missing(r) || (cost.number(r, d) && !std::isfinite(d));
}

std::vector<uint8_t> unsolved_mask(const Column& cost) {
    std::vector<uint8_t> out((size_t)cost.size());
    for (Py_ssize_t r = 0; r < cost.size(); ++r) out[(size_t)r] = unsolved(cost, r);
    return out;
}

// ---------------------------------------------------------------- per solver

nb::object average_over_seeds(nb::handle df, nb::handle column) {
    Column solver(df, "solver"), instance(df, "instance"), value(df, column);
    Grouping by_instance = group_rows(instance);
    std::vector<uint8_t> no_instance = ungrouped(by_instance);
    Grouping by_solver = group_rows(solver, &no_instance);

    // For each solver, its instances in order, each with its runs and the
    // runs that gave a value.
    Pairs pairs;
    std::vector<long long> runs, answered;
    std::vector<std::vector<size_t>> of_solver(by_solver.keys.size());
    size_t ninst = by_instance.keys.size();
    for (Py_ssize_t r = 0; r < solver.size(); ++r) {
        Py_ssize_t s = by_solver.of_row[(size_t)r];
        if (s < 0) continue;
        size_t p = pairs.of(s, by_instance.of_row[(size_t)r], ninst);
        if (p == runs.size()) {
            runs.push_back(0);
            answered.push_back(0);
            of_solver[(size_t)s].push_back(p);
        }
        ++runs[p];
        if (!value.missing(r)) ++answered[p];
    }
    std::vector<double> result;
    for (const std::vector<size_t>& ps : of_solver) {
        double acc = 0;
        for (size_t p : ps) acc += (double)answered[p] / (double)runs[p];
        result.push_back(acc);
    }
    return make_frame({typed_series(float_list(result), st.float64)}, one_column(column),
                      labels(keys_list(by_solver.keys)));
}

nb::object num_solved(nb::handle df) { return global("average_over_seeds")(df, "sat"); }

// ---------------------------------------------------------------- per run

nb::object par_score(nb::handle df, nb::handle objective, nb::handle par, nb::handle max_value) {
    nb::object copy = table_copy(df);
    Column v(copy, objective);
    nb::object penalty = check(PyNumber_Multiply(par.ptr(), max_value.ptr()));
    double limit;
    bool fast_limit = as_double(max_value.ptr(), limit);
    auto penalised = [&](Py_ssize_t r) {
        double d;
        if (v.missing(r)) return true;  // None, NaN and pandas' other missing values alike
        if (fast_limit && v.number(r, d)) return d > limit;
        nb::object o = v.value(r);
        if (PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr())) return compare(o, max_value, Py_GT);
        return truthy(call(st.isnan, o)) || compare(o, max_value, Py_GT);
    };
    Py_ssize_t n = v.size();
    std::vector<uint8_t> flags((size_t)n);
    bool any = false;
    for (Py_ssize_t r = 0; r < n; ++r) any |= (flags[(size_t)r] = penalised(r));
    // A column of numbers gets the array pandas infers from the list of
    // new values: int64 when all are ints, else float64.
    nb::object column;
    double penalty_d;
    long long penalty_i = 0;
    bool ints = v.ints() && (!any || (PyLong_CheckExact(penalty.ptr()) && small_int(penalty.ptr(), penalty_i)));
    if (ints) {
        column = numpy_array<int64_t>(n, st.int64, [&](int64_t* out) {
            for (Py_ssize_t r = 0; r < n; ++r) out[r] = flags[(size_t)r] ? penalty_i : v.int_at(r);
        });
    } else if ((v.floats() || (v.ints() && !PyLong_Check(penalty.ptr()))) && as_double(penalty.ptr(), penalty_d)) {
        column = numpy_array<double>(n, st.float64, [&](double* out) {
            for (Py_ssize_t r = 0; r < n; ++r)
                out[r] = flags[(size_t)r] ? penalty_d : v.floats() ? v.float_at(r) : (double)v.int_at(r);
        });
    } else {
        column = check(PyList_New(n));
        for (Py_ssize_t r = 0; r < n; ++r)
            PyList_SET_ITEM(column.ptr(), r, (flags[(size_t)r] ? penalty : v.value(r)).release().ptr());
    }
    // Through the bound method: pandas 2 takes a frame with as few
    // references as a subscript from native code leaves it for a chained
    // assignment, and warns.
    copy.attr("__setitem__")(nb::str("par_") + formatted(objective), column);
    return copy;
}

// ---------------------------------------------------------------- per instance

[[noreturn]] void no_cost() { raise(PyExc_KeyError, "df does not have a \"cost\" column"); }

nb::object virtual_best_solver(nb::handle df) {
    if (!has_column(df, "cost")) no_cost();
    Column cost(df, "cost"), instance(df, "instance"), time(df, "time_cost"), solver(df, "solver");
    std::vector<uint8_t> no_cost_mask = unsolved_mask(cost);
    Grouping by_instance = group_rows(instance, &no_cost_mask);

    // The lowest cost wins, then the lowest time at that cost, then the run
    // met first. Costs are compared as the numbers they are; a missing time
    // wins no tie and loses none.
    struct Best {
        Py_ssize_t row = -1;  // -1: cost and time still infinite
        bool time_missing = false;
    };
    std::vector<Best> best(by_instance.keys.size());
    for (Py_ssize_t r = 0; r < cost.size(); ++r) {
        Py_ssize_t g = by_instance.of_row[(size_t)r];
        if (g < 0) continue;
        Best& b = best[(size_t)g];
        bool wins = cell_less(cost, r, b.row);
        if (!wins && !b.time_missing && !time.missing(r) && cell_equal(cost, r, b.row))
            wins = cell_less(time, r, b.row);
        if (wins) b = Best{r, time.missing(r)};
    }
    size_t n = best.size();
    nb::object costs = check(PyList_New((Py_ssize_t)n)), times = check(PyList_New((Py_ssize_t)n)),
               solvers = check(PyList_New((Py_ssize_t)n));
    for (size_t i = 0; i < n; ++i) {
        Py_ssize_t r = best[i].row;
        nb::object c = r < 0 ? nb::borrow(st.inf) : cost.value(r);
        nb::object t = r < 0 ? nb::borrow(st.inf) : time.value(r);
        nb::object s = r < 0 ? nb::none() : solver.value(r);
        PyList_SET_ITEM(costs.ptr(), (Py_ssize_t)i, c.release().ptr());
        PyList_SET_ITEM(times.ptr(), (Py_ssize_t)i, t.release().ptr());
        PyList_SET_ITEM(solvers.ptr(), (Py_ssize_t)i, s.release().ptr());
    }
    nb::object int64 = nb::str("int64");
    std::vector<nb::object> data;
    if (n == 0) {
        data = {typed_series(costs, int64), typed_series(times, int64), typed_series(solvers, st.object)};
    } else {
        data = {costs_series(costs), inferred_series(times), typed_series(solvers, st.object)};
    }
    return make_frame(data, names({"cost", "time_cost", "solver"}), labels(keys_list(by_instance.keys)));
}

nb::object get_scores(nb::handle df) {
    nb::object best = global("virtual_best_solver")(df);
    // The virtual best cost of each instance, by its label in `best`.
    nb::object best_labels = best.attr("index").attr("tolist")();
    nb::object best_costs = best["cost"].attr("tolist")();
    nb::dict best_of;
    Py_ssize_t nbest = std::min(length(best_labels), length(best_costs));
    for (Py_ssize_t i = 0; i < nbest; ++i) {
        nb::object label = getitem(best_labels, i);
        if (PyDict_SetDefault(best_of.ptr(), label.ptr(), getitem(best_costs, i).ptr()) == nullptr) throw_error();
    }

    Column instance(df, "instance"), solver(df, "solver"), cost(df, "cost");
    Grouping by_solver = group_rows(solver);
    std::vector<uint8_t> no_solver = ungrouped(by_solver);
    Grouping by_instance = group_rows(instance, &no_solver);

    std::vector<nb::object> vbs(by_instance.keys.size());  // invalid: no virtual best
    std::vector<double> vbs_number(vbs.size());
    std::vector<uint8_t> vbs_fast(vbs.size());
    for (size_t g = 0; g < vbs.size(); ++g) {
        PyObject* v = PyDict_GetItemWithError(best_of.ptr(), by_instance.keys[g].ptr());
        if (v) vbs[g] = nb::borrow(v);
        else if (PyErr_Occurred()) throw_error();
        vbs_fast[g] = v && as_double(v, vbs_number[g]);
    }

    struct Pair {
        size_t solver;
        double sum = 0;
        long long count = 0;
    };
    Pairs pairs;
    std::vector<Pair> stats;
    std::vector<std::vector<size_t>> of_instance(by_instance.keys.size());
    size_t nsolvers = by_solver.keys.size();
    for (Py_ssize_t r = 0; r < cost.size(); ++r) {
        Py_ssize_t g = by_instance.of_row[(size_t)r];
        if (g < 0) continue;
        size_t s = (size_t)by_solver.of_row[(size_t)r];
        size_t p = pairs.of(g, (Py_ssize_t)s, nsolvers);
        if (p == stats.size()) {
            stats.push_back(Pair{s});
            of_instance[(size_t)g].push_back(p);
        }
        double score, c;
        if (unsolved(cost, r)) {
            score = 0;
        } else if (cost.number(r, c) ? c == 0 : equal(cost.value(r).ptr(), st.zero.ptr())) {
            score = 1;
        } else if (!vbs[(size_t)g].is_valid()) {
            score = 1;
        } else if (vbs_fast[(size_t)g] && cost.number(r, c)) {
            score = vbs_number[(size_t)g] / c;
        } else {
            nb::object quotient = check(PyNumber_TrueDivide(vbs[(size_t)g].ptr(), cost.value(r).ptr()));
            score = PyFloat_AsDouble(quotient.ptr());
            if (score == -1.0 && PyErr_Occurred()) throw_error();
        }
        stats[p].sum += score;
        ++stats[p].count;
    }

    std::vector<double> scores;
    nb::object solvers = check(PyList_New(0)), instances = check(PyList_New(0));
    for (size_t g = 0; g < of_instance.size(); ++g) {
        for (size_t p : of_instance[g]) {
            scores.push_back(stats[p].sum / (double)stats[p].count);
            check(PyList_Append(solvers.ptr(), by_solver.keys[stats[p].solver].ptr()));
            check(PyList_Append(instances.ptr(), by_instance.keys[g].ptr()));
        }
    }
    return make_frame({typed_series(float_list(scores), st.float64), typed_series(solvers, st.object),
                       typed_series(instances, st.object)},
                      names({"score", "solver", "instance"}), nb::handle());
}

nb::object get_scores_solvers(nb::handle df) {
    nb::object scores = global("get_scores")(df);
    Column solver(scores, "solver"), score(scores, "score");
    Grouping by_solver = group_rows(solver);
    // Missing scores are skipped: summed as 0 and not counted, as Series.mean does.
    std::vector<std::vector<double>> values(by_solver.keys.size());
    std::vector<long long> counts(by_solver.keys.size(), 0);
    for (Py_ssize_t r = 0; r < solver.size(); ++r) {
        Py_ssize_t s = by_solver.of_row[(size_t)r];
        if (s < 0) continue;
        bool missing = score.missing(r);
        double v = missing ? 0.0 : to_double(score, r);
        if (std::isnan(v)) v = 0.0, missing = true;
        values[(size_t)s].push_back(v);
        if (!missing) ++counts[(size_t)s];
    }
    std::vector<double> means;
    for (size_t s = 0; s < values.size(); ++s)
        means.push_back(counts[s] ? pairwise_sum(values[s].data(), values[s].size()) / (double)counts[s] : NAN);
    return make_frame({typed_series(float_list(means), st.float64)}, names({"score"}),
                      labels(keys_list(by_solver.keys)));
}

}  // namespace

void def_scores_head(nb::handle m) {
    def_function(m,
                 {"average_over_seeds", "df, column",
                  "Per solver: the number of instances it answered, averaged over seeds.\n\n"
                  "For every solver (rows labelled by the \"solver\" values, in order of\n"
                  "appearance), the sum over the instances it ran of the share of its\n"
                  "runs on that instance whose `column` value is not missing, in the\n"
                  "float column `column`. Runs without a solver or an instance are left\n"
                  "out."},
                 average_over_seeds);
    def_function(m,
                 {"num_solved", "df",
                  "Per solver: the instances it answered (a \"sat\" value that is not\n"
                  "missing, False included), averaged over seeds: average_over_seeds(df,\n"
                  "'sat')."},
                 num_solved);
    def_function(m,
                 {"par_score", "df, objective, par, max_value",
                  "A copy of df with the column \"par_<objective>\": each value of\n"
                  "`objective`, or par * max_value where that value is missing (None,\n"
                  "NaN) or above max_value."},
                 par_score);
}

void def_scores_tail(nb::handle m) {
    def_function(m,
                 {"virtual_best_solver", "df",
                  "Per instance (rows labelled by the \"instance\" values), the best run:\n"
                  "the lowest \"cost\", then the lowest \"time_cost\" at that cost, then the\n"
                  "run met first; columns \"cost\", \"time_cost\" and \"solver\". Runs\n"
                  "without a solution (a missing cost, inf or -inf) are left out, and so\n"
                  "are instances without any.\n\n"
                  "Raises KeyError when df has no \"cost\" column."},
                 virtual_best_solver);
    def_function(m,
                 {"get_scores", "df",
                  "Per instance and solver that ran it, the average score of its runs:\n"
                  "1 for a cost of 0, 0 for a run without a solution (a missing cost,\n"
                  "inf or -inf), 1 on an instance without a virtual best, else the\n"
                  "virtual best cost divided by the run's cost. Columns \"score\",\n"
                  "\"solver\", \"instance\"."},
                 get_scores);
    def_function(m,
                 {"get_scores_solvers", "df",
                  "Per solver, the mean of its get_scores scores over the instances it\n"
                  "ran, each instance weighing the same (column \"score\")."},
                 get_scores_solvers);
}

}  // namespace processor
