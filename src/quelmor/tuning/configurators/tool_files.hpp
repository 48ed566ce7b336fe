// What the two configurator scenario modules (smac, tervane) share: their
// imports, the chaining to TunerBase's constructor, and the texts that
// values take in the configurators' files (format(o, ''), qn::formatted).
#pragma once

#include <cmath>
#include <string>

#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_pyobj.hpp"

namespace tool_files {

namespace nb = nanobind;
using namespace nb::literals;

// `from quelmor.blackbox import ExecutionConstraints` and
// `from quelmor.tuning.configurators.tuner_base import CONFIGURABLE_TYPE_LIST, LAUNCHER_TYPE, TunerBase`.
inline void bind_imports(nb::handle m) {
    qn::from_import(m, "quelmor.blackbox", {"ExecutionConstraints"});
    qn::from_import(m, "quelmor.tuning.configurators.tuner_base",
                    {"CONFIGURABLE_TYPE_LIST", "LAUNCHER_TYPE", "TunerBase"});
}

// super(cls, self).__init__(template_name, launcher, global_cfg, constraints,
// run_obj, data_kwarg, seed_kwarg, quality_regex, input_data=input_data,
// cost_max=cost_max).
inline void init_base(nb::handle cls, nb::handle self, const char* template_name, nb::handle launcher,
                      nb::handle global_cfg, nb::handle constraints, nb::handle run_obj, nb::handle data_kwarg,
                      nb::handle seed_kwarg, nb::handle quality_regex, nb::handle input_data, nb::handle cost_max) {
    nb::handle super_type((PyObject*)&PySuper_Type);
    super_type(cls, self).attr("__init__")(template_name, launcher, global_cfg, constraints, run_obj, data_kwarg,
                                           seed_kwarg, quality_regex, "input_data"_a = input_data,
                                           "cost_max"_a = cost_max);
}

// Writes what body(out) puts into the file at `path`, opened with
// open(path, "w") (text, the platform's encoding) and closed in every case;
// what was put before an error stays in the file.
template <class F>
void write_file(nb::handle path, F&& body) {
    qn::with_file(path, "w", [&](nb::handle f) { qn::write_text(f, body); });
}

// One settings line: key, " = ", value and a line break (both texts).
inline void put_setting(qn::TextOut& out, nb::handle key, nb::handle value) {
    out.put_text(key);
    out.put(" = ");
    out.put_text(value);
    out.put('\n');
}

// float(bound), or false when float() refuses it as no number.
inline bool as_double(nb::handle bound, double& v) {
    try {
        v = nb::cast<double>(nb::float_(bound));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return true;
}

// Neither configurator can sample a real range with an infinite (or NaN)
// end, nor read one from its file.
[[noreturn]] inline void refuse_bound(nb::handle name, nb::handle bound) {
    qn::raise(PyExc_ValueError, "Cannot write the real parameter " + qn::str(name) + ": its bound " +
                                    qn::str(bound) + " is not a finite number");
}

inline void require_finite(nb::handle name, nb::handle bound) {
    double v;
    if (as_double(bound, v) && !std::isfinite(v)) refuse_bound(name, bound);
}

// The shortest text that reads back as v, in positional notation with a
// decimal point: 1e-05 gives 0.00001, 1e+16 gives 10000000000000000.0.
inline std::string positional(double v) {
    std::string r = nb::repr(nb::float_(v)).c_str();
    size_t e = r.find('e');
    if (e == std::string::npos) return r;
    int exp = std::stoi(r.substr(e + 1));
    std::string mant = r.substr(0, e);
    std::string sign;
    if (mant[0] == '-') {
        sign = "-";
        mant.erase(0, 1);
    }
    size_t dot = mant.find('.');
    long point = long(dot == std::string::npos ? mant.size() : dot) + exp;
    if (dot != std::string::npos) mant.erase(dot, 1);
    long n = long(mant.size());
    if (point <= 0) return sign + "0." + std::string(size_t(-point), '0') + mant;
    if (point >= n) return sign + mant + std::string(size_t(point - n), '0') + ".0";
    return sign + mant.substr(0, size_t(point)) + "." + mant.substr(size_t(point));
}

}  // namespace tool_files
