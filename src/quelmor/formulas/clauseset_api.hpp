// What quelmor.formulas.clauseset offers the other formula modules natively,
// through the capsule quelmor.formulas.clauseset._C_API. Each entry follows
// the C-API convention: a new reference (or 0) on success, NULL (or -1) with
// a Python error set on failure.
#pragma once
#include <Python.h>

#include "qn.hpp"

namespace qn::formulas {

struct ClauseSetAPI {
    int version;
    // self._extend_vars_literals(self._get_lit_clause(clause)), returning the
    // mapped clause; takes the native path for every step nobody overrides.
    PyObject* (*prepare_clause)(PyObject* self, PyObject* clause);
    // ClauseSet._verify(clauses, model).
    PyObject* (*verify)(PyObject* clauses, PyObject* model);
    // The classes, for exact-type tests.
    PyObject* VarManager;
    PyObject* ClauseSet;
    PyObject* CNFException;
    PyObject* NewLineStreamer;
};

inline constexpr int kClauseSetAPIVersion = 1;
inline constexpr const char* kClauseSetCapsule = "quelmor.formulas.clauseset._C_API";

// Imports clauseset (once) and returns its native entry points.
inline const ClauseSetAPI& clauseset_api() {
    static const ClauseSetAPI* api = [] {
        return static_cast<const ClauseSetAPI*>(capsule("quelmor.formulas.clauseset", kClauseSetCapsule));
    }();
    return *api;
}

inline nb::object prepare_clause(nb::handle self, nb::handle clause) {
    return check(clauseset_api().prepare_clause(self.ptr(), clause.ptr()));
}

// Text layout shared by the DIMACS-family writers: lines separated by one
// line break, none after the last (what a fresh NewLineStreamer produces).
class Lines {
public:
    explicit Lines(TextOut& out) : out_(out) {}
    TextOut& next() {
        if (started_) out_.put('\n');
        started_ = true;
        return out_;
    }

    // One "c <text>" line per comment; a comment holding line breaks becomes
    // several comment lines, so it cannot inject lines into the formula.
    void comments(nb::handle header) {
        nb::object seq = check(PySequence_Fast(header.ptr(), "comments must be a sequence"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) comment(items[i]);
    }

    void comment(nb::handle c) {
        nb::object text = PyUnicode_Check(c.ptr()) ? nb::borrow(c) : check(PyObject_Str(c.ptr()));
        Py_ssize_t size;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!p) {
            PyErr_Clear();
            comment_slow(text);
            return;
        }
        std::string_view s(p, (size_t)size);
        size_t start = 0;
        while (true) {
            size_t brk = s.find_first_of("\r\n", start);
            TextOut& o = next();
            o.put("c ");
            o.put(s.substr(start, brk == std::string_view::npos ? std::string_view::npos : brk - start));
            if (brk == std::string_view::npos) break;
            start = brk + ((s[brk] == '\r' && brk + 1 < s.size() && s[brk + 1] == '\n') ? 2 : 1);
        }
    }

private:
    // Text that is not valid UTF-8 (lone surrogates): split with str methods.
    void comment_slow(nb::handle text) {
        nb::object t = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
        for (nb::handle part : t.attr("split")("\n")) {
            TextOut& o = next();
            o.put("c ");
            o.put_text(part);
        }
    }

    TextOut& out_;
    bool started_ = false;
};

}  // namespace qn::formulas
