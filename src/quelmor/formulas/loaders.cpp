// quelmor.formulas.loaders: the QDIMACS reader. The file is read line by
// line through Python's own text file (so encodings and line endings are
// open()'s); each line is tokenized natively.
#include <string>
#include <vector>

#include "formulas/dimacs_text.hpp"
#include "qn.hpp"
#include "qn_pyobj.hpp"

namespace nb = nanobind;
using namespace qn;
namespace text = formulas::text;

namespace {

// Filled once by the module's init. The handles hold references given up by release(), so the
// objects stay alive as long as the process does.
struct State {
    nb::handle QCNF, QCNFException;
    nb::handle header_pattern;  // compiled on first use, for lines that are not ASCII
} st;

[[noreturn]] void qcnf_error(const std::string& msg) { raise(st.QCNFException, msg); }

// Strips the end marker from `values` in place, so the caller's own list gets shorter: [1, -2, 0]
// becomes [1, -2]. A list of one element or none is refused before its content is looked at, so a
// line holding just "0" is an error too. The line number serves the messages alone.
void clean_zero(nb::handle values, nb::handle lnum) {
    Py_ssize_t n = PyObject_Length(values.ptr());
    if (n < 0) throw_error();
    if (n <= 1) qcnf_error("Empty clause or missing 0 at the end at line " + qn::str(lnum));
    nb::object last = check(PySequence_GetItem(values.ptr(), n - 1));
    if (!compare(last, int_(0), Py_EQ)) qcnf_error("Expected 0 at the end of line " + qn::str(lnum));
    check(PySequence_DelItem(values.ptr(), n - 1));
}

// "^p(\s|\t)+cnf(\s|\t)+\d+(\s|\t)+\d+" on ASCII text, matched at the start.
bool header_match(std::string_view s) {
    // Both lambdas advance this one cursor and return false when they consumed nothing, which
    // gives the "+" of the pattern. The cursor stops at n at the latest, so the compare below
    // stays in range.
    size_t i = 0, n = s.size();
    auto spaces = [&] {
        size_t b = i;
        while (i < n && text::is_space(s[i])) ++i;
        return i > b;
    };
    auto digits = [&] {
        size_t b = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i > b;
    };
    if (n == 0 || s[0] != 'p') return false;
    i = 1;
    if (!spaces() || s.compare(i, 3, "cnf") != 0) return false;
    i += 3;
    // The end is not anchored: "p cnf 3 2 7" matches here, and load_qcnf then refuses it for
    // having five tokens instead of four.
    return spaces() && digits() && spaces() && digits();
}

// Python's \s and \d also match whitespace and digits outside ASCII, which header_match does not
// look for, so such lines need the real pattern.
nb::handle header_pattern() {
    if (!st.header_pattern)
        st.header_pattern =
            call(import("re").attr("compile"), nb::str("^p(\\s|\\t)+cnf(\\s|\\t)+\\d+(\\s|\\t)+\\d+")).release();
    return st.header_pattern;
}

// One line as tokens: views into an ASCII line, or str objects for any
// other text (split by str.split, converted by int()).
struct Tokens {
    // These views point into the buffer of the current line's str object. They are valid while
    // that object lives, so each line has to be split before its tokens are read.
    std::vector<std::string_view> ascii;
    nb::object list;  // a list of str when the line is not ASCII
    bool is_ascii = true;

    Py_ssize_t size() const { return is_ascii ? (Py_ssize_t)ascii.size() : PyList_GET_SIZE(list.ptr()); }
    nb::object str(Py_ssize_t i) const {
        return is_ascii ? text::ascii_str(ascii[(size_t)i]) : nb::borrow(PyList_GET_ITEM(list.ptr(), i));
    }
    nb::object to_int(Py_ssize_t i) const {
        if (is_ascii) return text::to_int(ascii[(size_t)i]);
        return check(PyLong_FromUnicodeObject(PyList_GET_ITEM(list.ptr(), i), 10));
    }
    // [int(t) for t in tokens[from:]]
    nb::object ints(Py_ssize_t from) const {
        nb::object out = check(PyList_New(0));
        for (Py_ssize_t i = from; i < size(); ++i) check(PyList_Append(out.ptr(), to_int(i).ptr()));
        return out;
    }
};

nb::object load_qcnf(nb::handle file_path) {
    nb::object qcnf = call(st.QCNF);
    bool header = false;
    nb::object n_vars, n_clauses;  // read, never applied
    with_file(file_path, "r", [&](nb::handle f) {
        Tokens tokens;
        long long lnum = 0;
        nb::object it = check(PyObject_GetIter(f.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object line = nb::steal(raw);
            // Counted before any `continue`, so blank and comment lines count and error messages
            // give the line's place in the file.
            ++lnum;
            if ((lnum & 0xfff) == 0 && PyErr_CheckSignals() < 0) throw_error();
            if (!PyUnicode_Check(line.ptr())) raise(PyExc_TypeError, "the file must be opened as text");
            tokens.is_ascii = PyUnicode_IS_ASCII(line.ptr());
            std::string_view s;
            nb::object stripped;
            if (tokens.is_ascii) {
                s = text::strip(std::string_view((const char*)PyUnicode_DATA(line.ptr()),
                                                 (size_t)PyUnicode_GET_LENGTH(line.ptr())));
                if (s.empty()) continue;
            } else {
                stripped = call_method(line, QN_STR("strip"));
                if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) continue;
            }
            // Tested before the header and clause checks, so comments are accepted anywhere in the
            // file. Any line starting with 'c' counts as one. The strip above left at least one
            // character to read.
            bool comment = tokens.is_ascii ? s[0] == 'c' : PyUnicode_READ_CHAR(stripped.ptr(), 0) == 'c';
            if (comment) {
                // Drops the 'c' and the character after it: "c hello" yields "hello". A bare "c"
                // yields an empty string; the size test keeps substr(2) from throwing on it.
                nb::object rest = tokens.is_ascii ? text::ascii_str(s.size() > 2 ? s.substr(2) : std::string_view())
                                                  : check(PyUnicode_Substring(stripped.ptr(), 2, PY_SSIZE_T_MAX));
                call_method(qcnf, QN_STR("add_comment"), rest);
                continue;
            }
            if (tokens.is_ascii) text::split(s, tokens.ascii);
            else tokens.list = check(PyUnicode_Split(stripped.ptr(), nullptr, -1));
            bool is_header = tokens.is_ascii
                                 ? header_match(s)
                                 : !call_method(header_pattern(), QN_STR("match"), stripped).is_none();
            if (is_header) {
                if (header) qcnf_error("Found two headers in QCNF");
                if (tokens.size() != 4) qcnf_error("Invalid number of elements at line " + std::to_string(lnum));
                // Converting the counts still matters although they go unused, since a number that
                // int() refuses raises here.
                n_vars = tokens.to_int(2);
                n_clauses = tokens.to_int(3);
                header = true;
                continue;
            }
            if (!header) qcnf_error("Clause found before preamble");
            nb::object first = tokens.str(0);
            // The first token decides the kind of line: one of QCNF.QUANTIFIERS opens a level,
            // anything else is read as a clause.
            int quantifier = PySequence_Contains(getattr(st.QCNF, QN_STR("QUANTIFIERS")).ptr(), first.ptr());
            if (quantifier < 0) throw_error();
            if (quantifier) {
                // The prefix has to be complete before the matrix starts, so one stored clause
                // closes it.
                if (compare(call_method(qcnf, QN_STR("num_clauses")), int_(0), Py_GT))
                    qcnf_error("Found quantifier after starting clauses");
                // Starts at 1 to skip the quantifier letter: "e 1 2 0" gives [1, 2, 0], and
                // clean_zero leaves [1, 2].
                nb::object values = tokens.ints(1);
                clean_zero(values, int_(lnum));
                call_method(qcnf, QN_STR("append_quant_set"), first, values);
            } else {
                nb::object values = tokens.ints(0);
                clean_zero(values, int_(lnum));
                call_method(qcnf, QN_STR("add_clause"), values);
            }
        }
        // PyIter_Next returns null both at the end of the file and on a failed read, such as a
        // decoding error; the pending exception tells them apart.
        if (PyErr_Occurred()) throw_error();
    });
    return qcnf;
}

}  // namespace

NB_MODULE(loaders, m) {
    m.doc() = "Formula files read into new formulas: DIMACS, weighted DIMACS and QDIMACS.";
    m.attr("re") = import("re");
    from_import(m, "quelmor.formulas", {"QCNF", "QCNFException"});
    // Read back from the module, so from_import has to come first.
    st.QCNF = nb::object(m.attr("QCNF")).release();
    st.QCNFException = nb::object(m.attr("QCNFException")).release();

    def_function(m, {"load_qcnf", "file_path: str -> QCNF", "Reads a QDIMACS file into a new QCNF."}, load_qcnf);
    def_function(m, {"_clean_zero", "values, lnum"}, clean_zero);

    // The CNF and weighted CNF readers live beside this module.
    from_import(m, "quelmor.formulas._dimacs_readers", {"load_cnf", "load_wcnf"});
}
