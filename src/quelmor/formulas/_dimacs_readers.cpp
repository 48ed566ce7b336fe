// quelmor.formulas._dimacs_readers: readers of DIMACS CNF and weighted
// DIMACS (both layouts) files, offered through quelmor.formulas.loaders.
//
// The file is read in binary chunks and split into lines natively (a line
// ends at LF, CR LF or CR), so a large instance never needs one Python
// object a line or the whole text in memory. Clauses may span lines (a
// clause ends at its 0). Comments become the formula's comments; malformed
// input raises ValueError naming the line.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "formulas/clauseset_api.hpp"
#include "formulas/dimacs_text.hpp"
#include "formulas/weights.hpp"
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
            const char* data = buf_.data();
            size_t size = buf_.size();
            size_t end = pos_;
            while (end < size && data[end] != '\n' && data[end] != '\r') ++end;
            // A CR at the end of what is read may be the first half of CR LF.
            if (end < size && (data[end] == '\n' || end + 1 < size || eof_)) {
                line = std::string_view(data + pos_, end - pos_);
                pos_ = end + 1 + (data[end] == '\r' && end + 1 < size && data[end + 1] == '\n');
                ++lnum;
                return true;
            }
            if (eof_) {
                if (pos_ >= size) return false;
                line = std::string_view(data + pos_, size - pos_);
                pos_ = size;
                ++lnum;
                return true;
            }
            fill();
        }
    }

    long long lnum = 0;

private:
    void fill() {
        buf_.erase(0, pos_);
        pos_ = 0;
        // Reading a big file is a long native loop: let Ctrl-C in.
        if (PyErr_CheckSignals() < 0) throw_error();
        nb::object chunk = call(read_, int_(1 << 20));
        char* data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) < 0) throw_error();
        if (size == 0) eof_ = true;
        else buf_.append(data, (size_t)size);
    }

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

// A DIMACS integer of any size; null when the token is none.
nb::object integer(std::string_view t) {
    long long v;
    if (text::parse_int(t, v)) return int_(v);
    if (!all_digits(t)) return nb::object();
    std::string z(t);
    return check(PyLong_FromString(z.c_str(), nullptr, 10));
}

// A literal token as an int, of any size.
nb::object literal(const char* kind, long long lnum, std::string_view t) {
    long long v;
    if (text::parse_int(t, v)) return int_(v);
    nb::object big = integer(t);  // beyond 18 digits, or no integer at all
    if (!big.is_valid()) invalid(kind, lnum, quoted(t) + " is not an integer");
    return big;
}

// A weight in the one syntax weights are written in, positive.
nb::object positive_weight(long long lnum, std::string_view t, const char* what) {
    const char* kind = "weighted DIMACS";
    nb::object w = text::weight(t);
    if (!w.is_valid()) {
        // A negative number is a weight in the wrong place rather than no weight.
        if (t.size() > 1 && t[0] == '-' && text::weight(t.substr(1)).is_valid())
            invalid(kind, lnum, std::string(what) + quoted(t) + " is not positive");
        invalid(kind, lnum, quoted(t) + " is not a weight");
    }
    long long v;
    if (small_int(w.ptr(), v) ? v <= 0 : !compare(w, int_(0), Py_GT))
        invalid(kind, lnum, std::string(what) + quoted(t) + " is not positive");
    return w;
}

// w >= top, exactly (ints and floats compare exactly).
bool at_least(nb::handle w, nb::handle top) {
    long long a, b;
    if (small_int(w.ptr(), a) && small_int(top.ptr(), b)) return a >= b;
    return compare(w, top, Py_GE);
}

// Collects the literals of the clause being read and the largest variable.
class ClauseBuffer {
public:
    void add(nb::object lit) {
        long long v;
        if (small_int(lit.ptr(), v) && v != LLONG_MIN) {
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

// The clause lists of the formula being filled, read again after a comment
// (add_comment is reached through the formula and might replace them).
class Target {
public:
    Target(nb::handle formula, std::initializer_list<PyObject*> names) : formula_(formula) {
        for (PyObject* n : names) names_.push_back(n);
        lists_.resize(names_.size());
        refresh();
    }
    void comment(nb::object text) {
        call_method(formula_, QN_STR("add_comment"), text);
        refresh();
    }
    // Stores a clause (or a soft pair) in list k, as add_clause stores it.
    void store(size_t k, nb::object item) {
        nb::handle list = lists_[k];
        if (PyList_CheckExact(list.ptr())) check(PyList_Append(list.ptr(), formulas::untracked(formula_, std::move(item)).ptr()));
        else call_method(list, QN_STR("append"), item);
    }

private:
    void refresh() {
        for (size_t k = 0; k < names_.size(); ++k) lists_[k] = getattr(formula_, names_[k]);
    }
    nb::handle formula_;
    std::vector<PyObject*> names_;
    std::vector<nb::object> lists_;
};

// The next line holding tokens, split; blank lines are passed over and
// comment lines become the formula's comments.
bool next_tokens(LineReader& in, Target& target, const char* kind, std::vector<std::string_view>& tokens) {
    std::string_view line;
    while (in.next(line)) {
        std::string_view s = text::strip(line);
        if (s.empty()) continue;
        if (s[0] == 'c') {
            target.comment(comment_text(kind, in.lnum, line));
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

bool is_zero(nb::handle lit) {
    long long v;
    return small_int(lit.ptr(), v) && v == 0;
}

// A clause ends at its 0; one without literals is refused, as add_clause
// refuses it.
[[noreturn]] void empty_clause(const char* kind, long long lnum) { invalid(kind, lnum, "the clause has no literals"); }

nb::object load_cnf(nb::handle path) {
    const char* kind = "DIMACS";
    nb::object cnf = call(st.CNF);
    Target target(cnf, {QN_STR("clauses")});
    LineReader in(path);
    std::vector<std::string_view> tokens;
    ClauseBuffer clause;
    long long clause_line = 0;
    bool header = false, any_clause = false;
    nb::object declared;
    while (next_tokens(in, target, kind, tokens)) {
        if (tokens[0] == "p") {
            if (header) invalid(kind, in.lnum, "a second problem line");
            if (any_clause || !clause.empty()) invalid(kind, in.lnum, "the problem line comes after clauses");
            declared = problem_line(tokens, 4, "cnf", kind, in.lnum, "p cnf <variables> <clauses>");
            header = true;
            continue;
        }
        if (!header) invalid(kind, in.lnum, "a clause before the problem line");
        for (std::string_view t : tokens) {
            nb::object lit = literal(kind, in.lnum, t);
            if (clause.empty()) clause_line = in.lnum;
            if (is_zero(lit)) {
                if (clause.empty()) empty_clause(kind, in.lnum);
                // Stored as add_clause would store it: a new list of ints,
                // the pool raised to its variables (once, at the end).
                target.store(0, clause.take());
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
    Target target(wcnf, {QN_STR("hard_clauses"), QN_STR("soft_clauses")});
    LineReader in(path);
    std::vector<std::string_view> tokens;
    ClauseBuffer clause;
    formulas::WeightSum sum;
    enum { UNKNOWN, CLASSIC, SIMPLIFIED } layout = UNKNOWN;
    nb::object declared, top;
    nb::object w;       // the weight of the clause being read; None for a hard one
    bool open = false;  // inside a clause
    long long clause_line = 0;
    while (next_tokens(in, target, kind, tokens)) {
        if (tokens[0] == "p") {
            if (layout != UNKNOWN) invalid(kind, in.lnum, "a problem line after the first clause or problem line");
            declared = problem_line(tokens, 5, "wcnf", kind, in.lnum, "p wcnf <variables> <clauses> <top weight>");
            top = positive_weight(in.lnum, tokens[4], "the top weight ");
            layout = CLASSIC;
            continue;
        }
        if (layout == UNKNOWN) layout = SIMPLIFIED;
        for (std::string_view t : tokens) {
            if (!open) {
                clause_line = in.lnum;
                open = true;
                if (layout == SIMPLIFIED && t == "h") {
                    w = nb::none();
                    continue;
                }
                w = positive_weight(in.lnum, t, "the weight ");
                // The top weight and any weight above it mark hard clauses.
                if (layout == CLASSIC && at_least(w, top)) w = nb::none();
                continue;
            }
            nb::object lit = literal(kind, in.lnum, t);
            if (!is_zero(lit)) {
                clause.add(std::move(lit));
                continue;
            }
            if (clause.empty()) empty_clause(kind, in.lnum);
            if (w.is_none()) {
                target.store(0, clause.take());
            } else {
                target.store(1, nb::make_tuple(w, clause.take()));
                sum.add(w.ptr());
            }
            open = false;
        }
    }
    if (open) invalid(kind, clause_line, "the clause is not ended by 0");
    in.close();
    setattr(wcnf, QN_STR("_sum_soft_weights"), sum.value());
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
