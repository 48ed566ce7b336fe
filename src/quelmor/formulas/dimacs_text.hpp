// Tokens of DIMACS-family text, read natively: whitespace as Python's
// str.isspace() and re's \s see it on ASCII text, and decimal ints as int()
// reads them (anything else is handed to int() itself).
#pragma once

#include <string_view>
#include <vector>

#include "qn.hpp"

namespace formulas::text {

using namespace qn;

inline bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

inline std::string_view strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// str.split() with no argument.
inline void split(std::string_view s, std::vector<std::string_view>& out) {
    out.clear();
    size_t i = 0, n = s.size();
    while (true) {
        while (i < n && is_space(s[i])) ++i;
        if (i >= n) return;
        size_t b = i;
        while (i < n && !is_space(s[i])) ++i;
        out.push_back(s.substr(b, i - b));
    }
}

// An optional sign and up to 18 decimal digits: the ints that need no
// Python object to be read.
inline bool parse_int(std::string_view t, long long& v) {
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i == t.size() || t.size() - i > 18) return false;
    long long r = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        r = r * 10 + (t[i] - '0');
    }
    v = neg ? -r : r;
    return true;
}

inline nb::object ascii_str(std::string_view t) {
    return check(PyUnicode_DecodeASCII(t.data(), (Py_ssize_t)t.size(), "strict"));
}

// int(token): native for plain decimals, else Python's own int() (big
// numbers, underscores, and its ValueError for anything else).
inline nb::object to_int(std::string_view t) {
    long long v;
    if (parse_int(t, v)) return int_(v);
    return check(PyLong_FromUnicodeObject(ascii_str(t).ptr(), 10));
}

}  // namespace formulas::text
