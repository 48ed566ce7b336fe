// Clause weights of the weighted formula, shared by the formula and the
// weighted DIMACS reader: the running sum as Python adds it, and the one
// syntax weights are read in.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "formulas/dimacs_text.hpp"
#include "qn.hpp"

namespace formulas {

using namespace qn;

// Python's `total += w` over a run of weights starting from the int 0, kept
// native while the weights are small ints and floats.
class WeightSum {
public:
    void add(PyObject* w) {
        long long v;
        if (mode_ == INT) {
            long long r;
            if (small_int(w, v) && !__builtin_add_overflow(i_, v, &r)) {
                i_ = r;
                return;
            }
            if (PyFloat_CheckExact(w)) {
                d_ = (double)i_ + PyFloat_AS_DOUBLE(w);  // int + float rounds the int as float() does
                mode_ = FLOAT;
                return;
            }
        } else if (mode_ == FLOAT) {
            if (PyFloat_CheckExact(w)) {
                d_ += PyFloat_AS_DOUBLE(w);
                return;
            }
            if (small_int(w, v)) {
                d_ += (double)v;
                return;
            }
        }
        nb::object current = value();
        o_ = check(PyNumber_InPlaceAdd(current.ptr(), w));
        mode_ = OBJECT;
    }
    nb::object value() const {
        if (mode_ == INT) return int_(i_);
        if (mode_ == FLOAT) return check(PyFloat_FromDouble(d_));
        return o_;
    }

private:
    enum { INT, FLOAT, OBJECT } mode_ = INT;
    long long i_ = 0;
    double d_ = 0;
    nb::object o_;
};

namespace text {

// A weight as the writers print them, and nothing else: decimal digits for
// an int, or digits with a fraction and/or an exponent for a finite float
// ("2.5", "1e+16", "3.0"). No sign, no underscores, no other digits, no
// inf or nan. Null when the token is no such number.
inline nb::object weight(std::string_view t) {
    size_t i = 0, n = t.size();
    auto digits = [&] {
        size_t b = i;
        while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
        return i > b;
    };
    if (!digits()) return {};
    bool fraction = false, exponent = false;
    if (i < n && t[i] == '.') {
        ++i;
        if (!digits()) return {};
        fraction = true;
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return {};
        exponent = true;
    }
    if (i != n) return {};
    std::string z(t);
    if (!fraction && !exponent) {
        long long v;
        if (parse_int(t, v)) return int_(v);
        return check(PyLong_FromString(z.c_str(), nullptr, 10));
    }
    double d = PyOS_string_to_double(z.c_str(), nullptr, nullptr);
    if (d == -1.0 && PyErr_Occurred()) throw_error();
    if (!std::isfinite(d)) return {};
    return check(PyFloat_FromDouble(d));
}

}  // namespace text

}  // namespace formulas
