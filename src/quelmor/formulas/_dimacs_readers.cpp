// quelmor.formulas._dimacs_readers: readers of DIMACS CNF and weighted
// DIMACS (both layouts) files, offered through quelmor.formulas.loaders.
//
// The file is read in binary chunks and split into lines natively, so a
// large instance never needs one Python object a line or the whole text in
// memory. Clauses may span lines (a clause ends at its 0). Comments become
// the formula's comments; malformed input raises ValueError naming the line.
#include <string>
#include <vector>

#include "formulas/clauseset_api.hpp"
#include "formulas/dimacs_text.hpp"
#include "qn.hpp"

namespace nb = nanobind;
using namespace qn;
namespace text = qn::formulas::text;

namespace {

struct State {
    nb::handle CNF, WCNF;
} st;

// The lines of a file, read in chunks of 1 MiB; line numbers count from 1.
class LineReader {
public:
    explicit LineReader(nb::handle path) {
        file_ = call(import("builtins").attr("open"), path, nb::str("rb"));
        read_ = getattr(file_, QN_STR("read"));
    }
    ~LineReader() {
        if (file_.is_valid()) {
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyObject* r = PyObject_CallMethod(file_.ptr(), "close", nullptr);
            Py_XDECREF(r);
            PyErr_Clear();
            PyErr_Restore(t, v, tb);
        }
    }
    void close() {
        nb::object f = std::move(file_);
        call_method(f, QN_STR("close"));
    }

    // The next line without its line break; false at the end of the file.
    bool next(std::string_view& line) {
        while (true) {
            size_t nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                line = std::string_view(buf_).substr(pos_, nl - pos_);
                pos_ = nl + 1;
                ++lnum;
                return true;
            }
            if (eof_) {
                if (pos_ >= buf_.size()) return false;
                line = std::string_view(buf_).substr(pos_);
                pos_ = buf_.size();
                ++lnum;
                return true;
            }
            buf_.erase(0, pos_);
            pos_ = 0;
            nb::object chunk = call(read_, int_(1 << 20));
            char* data;
            Py_ssize_t size;
            if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw_error();
            if (size == 0) eof_ = true;
            else buf_.append(data, (size_t)size);
        }
    }

    long long lnum = 0;

private:
    nb::object file_, read_;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
};


[[noreturn]] void invalid(const char* kind, long long lnum, const std::string& what) {
    raise(PyExc_ValueError, std::string("Invalid ") + kind + " text at line " + std::to_string(lnum) + ": " + what);
}

std::string quoted(std::string_view t) {
    nb::object s = check(PyUnicode_DecodeUTF8(t.data(), (Py_ssize_t)t.size(), "backslashreplace"));
    return qn::repr(s);
}

// The text of a comment line: what follows the "c" and one blank.
nb::object comment_text(const char* kind, long long lnum, std::string_view line) {
    size_t i = 0;
    while (i < line.size() && text::is_space(line[i])) ++i;
    ++i;  // the c
    if (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string_view rest = i < line.size() ? line.substr(i) : std::string_view();
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    PyObject* s = PyUnicode_DecodeUTF8(rest.data(), (Py_ssize_t)rest.size(), "strict");
    if (!s) {
        PyErr_Clear();
        invalid(kind, lnum, "the comment is not UTF-8 text");
    }
    return nb::steal(s);
}

bool all_digits(std::string_view t) {
    size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (i == t.size()) return false;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// A DIMACS integer; null when the token is none.
nb::object integer(std::string_view t) {
    long long v;
    if (text::parse_int(t, v)) return int_(v);
    if (!all_digits(t)) return nb::object();
    std::string z(t);
    return check(PyLong_FromString(z.c_str(), nullptr, 10));
}

nb::object int_or_fail(const char* kind, long long lnum, std::string_view t) {
    nb::object v = integer(t);
    if (!v.is_valid()) invalid(kind, lnum, quoted(t) + " is not an integer");
    return v;
}

// An int or float weight, as the writers print them.
nb::object weight(long long lnum, std::string_view t) {
    nb::object v = integer(t);
    if (v.is_valid()) return v;
    std::string z(t);
    PyObject* s = PyUnicode_DecodeUTF8(z.data(), (Py_ssize_t)z.size(), "strict");
    PyObject* f = s ? PyFloat_FromString(s) : nullptr;
    Py_XDECREF(s);
    if (!f) {
        PyErr_Clear();
        invalid("weighted DIMACS", lnum, quoted(t) + " is not a weight");
    }
    return nb::steal(f);
}

// Collects the literals of the clause being read and the largest variable.
class ClauseBuffer {
public:
    void add(nb::object lit) {
        long long v;
        if (small_int(lit.ptr(), v)) {
            top_small_ = std::max(top_small_, v < 0 ? -v : v);
        } else {
            nb::object a = check(PyNumber_Absolute(lit.ptr()));
            if (!top_big_.is_valid() || compare(a, top_big_, Py_GT)) top_big_ = a;
        }
        lits_.push_back(std::move(lit));
    }
    bool empty() const { return lits_.empty(); }
    nb::object take() {
        nb::object out = check(PyList_New((Py_ssize_t)lits_.size()));
        for (size_t i = 0; i < lits_.size(); ++i) PyList_SET_ITEM(out.ptr(), (Py_ssize_t)i, lits_[i].release().ptr());
        lits_.clear();
        return out;
    }
    // Raises the formula's pool to the largest variable seen and to `declared`.
    void reserve(nb::handle formula, nb::handle declared) {
        call_method(formula, QN_STR("set_minimum_vars"), int_(top_small_));
        if (top_big_.is_valid()) call_method(formula, QN_STR("set_minimum_vars"), top_big_);
        if (declared.is_valid()) call_method(formula, QN_STR("set_minimum_vars"), declared);
    }

private:
    std::vector<nb::object> lits_;
    long long top_small_ = 0;
    nb::object top_big_;
};

void append(nb::handle formula, PyObject* list_name, nb::handle item) {
    check(PyList_Append(getattr(formula, list_name).ptr(), item.ptr()));
}

// The next line holding tokens, split; blank lines are passed over and
// comment lines become the formula's comments.
bool next_tokens(LineReader& in, nb::handle formula, const char* kind, std::vector<std::string_view>& tokens) {
    std::string_view line;
    while (in.next(line)) {
        std::string_view s = text::strip(line);
        if (s.empty()) continue;
        if (s[0] == 'c') {
            call_method(formula, QN_STR("add_comment"), comment_text(kind, in.lnum, line));
            continue;
        }
        text::split(s, tokens);
        return true;
    }
    return false;
}

// The variable count of "p <name> <variables> <clauses> ..." with `size`
// tokens in all, both counts non-negative integers.
nb::object problem_line(const std::vector<std::string_view>& tokens, size_t size, std::string_view name,
                        const char* kind, long long lnum, const char* usage) {
    nb::object v, c;
    if (tokens.size() != size || tokens[1] != name || !(v = integer(tokens[2])).is_valid() ||
        !(c = integer(tokens[3])).is_valid() || compare(v, int_(0), Py_LT) || compare(c, int_(0), Py_LT))
        invalid(kind, lnum, std::string("expected '") + usage + "'");
    return v;
}

nb::object load_cnf(nb::handle path) {
    const char* kind = "DIMACS";
    nb::object cnf = call(st.CNF);
    LineReader in(path);
    std::vector<std::string_view> tokens;
    ClauseBuffer clause;
    long long clause_line = 0;
    bool header = false, any_clause = false;
    nb::object declared;
    while (next_tokens(in, cnf, kind, tokens)) {
        if (tokens[0] == "p") {
            if (header) invalid(kind, in.lnum, "a second problem line");
            if (any_clause || !clause.empty()) invalid(kind, in.lnum, "the problem line comes after clauses");
            nb::object v = problem_line(tokens, 4, "cnf", kind, in.lnum, "p cnf <variables> <clauses>");
            declared = v;
            header = true;
            continue;
        }
        if (!header) invalid(kind, in.lnum, "a clause before the problem line");
        for (std::string_view t : tokens) {
            nb::object lit = int_or_fail(kind, in.lnum, t);
            if (clause.empty()) clause_line = in.lnum;
            long long v;
            if (small_int(lit.ptr(), v) && v == 0) {
                // Appended as add_clause would store them: a new list of ints,
                // the pool raised to its variables (once, at the end).
                append(cnf, QN_STR("clauses"), formulas::untracked(cnf, clause.take()));
                any_clause = true;
                continue;
            }
            clause.add(std::move(lit));
        }
    }
    if (!clause.empty()) invalid(kind, clause_line, "the clause is not ended by 0");
    in.close();
    clause.reserve(cnf, declared);
    return cnf;
}

nb::object load_wcnf(nb::handle path) {
    const char* kind = "weighted DIMACS";
    nb::object wcnf = call(st.WCNF);
    LineReader in(path);
    std::vector<std::string_view> tokens;
    ClauseBuffer clause;
    enum { UNKNOWN, CLASSIC, SIMPLIFIED } layout = UNKNOWN;
    nb::object declared, top;
    std::string top_text;
    nb::object w;     // the weight of the clause being read; None for a hard one
    bool open = false;  // inside a clause
    long long clause_line = 0;
    auto finish = [&] {
        nb::object lits = clause.take();
        if (w.is_none()) {
            append(wcnf, QN_STR("hard_clauses"), formulas::untracked(wcnf, lits));
        } else {
            append(wcnf, QN_STR("soft_clauses"), formulas::untracked(wcnf, nb::make_tuple(w, lits)));
            nb::object sum = getattr(wcnf, QN_STR("_sum_soft_weights"));
            setattr(wcnf, QN_STR("_sum_soft_weights"), check(PyNumber_InPlaceAdd(sum.ptr(), w.ptr())));
        }
        open = false;
    };
    while (next_tokens(in, wcnf, kind, tokens)) {
        size_t i = 0;
        if (tokens[0] == "p") {
            if (layout != UNKNOWN) invalid(kind, in.lnum, "a problem line after the first clause or problem line");
            nb::object v =
                problem_line(tokens, 5, "wcnf", kind, in.lnum, "p wcnf <variables> <clauses> <top weight>");
            top = weight(in.lnum, tokens[4]);
            top_text = tokens[4];
            declared = v;
            layout = CLASSIC;
            continue;
        }
        if (layout == UNKNOWN) layout = SIMPLIFIED;
        for (; i < tokens.size(); ++i) {
            std::string_view t = tokens[i];
            if (!open) {
                clause_line = in.lnum;
                open = true;
                if (layout == SIMPLIFIED && t == "h") {
                    w = nb::none();
                    continue;
                }
                w = weight(in.lnum, t);
                if (!compare(w, int_(0), Py_GT)) invalid(kind, in.lnum, "the weight " + quoted(t) + " is not positive");
                // The top weight marks hard clauses. Its own text decides first: a
                // float top weight may round to the value of the largest soft weight.
                if (layout == CLASSIC && (t == top_text || compare(w, top, Py_GT))) w = nb::none();
                continue;
            }
            nb::object lit = int_or_fail(kind, in.lnum, t);
            long long v;
            if (small_int(lit.ptr(), v) && v == 0) finish();
            else clause.add(std::move(lit));
        }
    }
    if (open) invalid(kind, clause_line, "the clause is not ended by 0");
    in.close();
    clause.reserve(wcnf, declared);
    return wcnf;
}

}  // namespace

NB_MODULE(_dimacs_readers, m) {
    nb::object cnf = import("quelmor.formulas.cnf");
    nb::object wcnf = import("quelmor.formulas.wcnf");
    st.CNF = nb::object(cnf.attr("CNF")).release();
    st.WCNF = nb::object(wcnf.attr("WCNF")).release();
    m.attr("CNF") = cnf.attr("CNF");
    m.attr("WCNF") = wcnf.attr("WCNF");
    def_function(m, {"load_cnf", "path -> CNF", "Reads a DIMACS CNF file into a new CNF."}, load_cnf);
    def_function(m, {"load_wcnf", "path -> WCNF",
                     "Reads a weighted DIMACS file, in the classic or the simplified layout, into a new WCNF."},
                 load_wcnf);
}
