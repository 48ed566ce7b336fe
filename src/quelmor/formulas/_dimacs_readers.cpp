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
#include "qn_lines.hpp"

namespace nb = nanobind;
using namespace qn;
namespace text = formulas::text;

namespace {

struct State {
    nb::handle CNF, WCNF;
} st;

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
    ClauseBuffer() = default;
    ClauseBuffer(const ClauseBuffer&) = delete;
    ClauseBuffer& operator=(const ClauseBuffer&) = delete;
    ~ClauseBuffer() { drop(); }
    void add(PyObject* lit) {  // takes the reference
        push(lit);
        long long v;
        if (small_int(lit, v) && v != LLONG_MIN) {
            long long a = v < 0 ? -v : v;
            if (a > top_small_) top_small_ = a;
        } else {
            nb::object a = check(PyNumber_Absolute(lit));
            if (!top_big_.is_valid() || compare(a, top_big_, Py_GT)) top_big_ = a;
        }
    }
    void add(long long v) {  // |v| < 10**18
        long long a = v < 0 ? -v : v;
        PyObject* lit;
        if (a < kShared) {
            // Literals of small variables share one int object per value
            // (ints are immutable, so nothing can tell): fewer allocations.
            // The table grows with the largest variable seen; its objects
            // are made in runs of neighbouring values, so that they lie
            // together in memory and stay in the cache.
            size_t at = 2 * (size_t)a + (v < 0);
            if (at >= shared_.size() || !shared_[at]) make_run(at);
            lit = Py_NewRef(shared_[at]);
        } else if (!(lit = PyLong_FromLongLong(v))) {
            throw_error();
        }
        push(lit);
        if (a > top_small_) top_small_ = a;
    }
    bool empty() const { return n_ == 0; }
    // The clause as a new list, which takes the references. The list's
    // item array is filled as list slicing fills it inside CPython, without
    // the zeroing PyList_New does.
    nb::object take() {
        PyObject* out = PyList_New(0);
        if (!out) throw_error();
        PyObject** items = n_ ? PyMem_New(PyObject*, n_) : nullptr;
        if (n_ && !items) {
            Py_DECREF(out);
            PyErr_NoMemory();
            throw_error();
        }
        for (size_t i = 0; i < n_; ++i) items[i] = lits_[i];
        PyListObject* list = (PyListObject*)out;
        list->ob_item = items;
        list->allocated = (Py_ssize_t)n_;
        Py_SET_SIZE(list, (Py_ssize_t)n_);
        n_ = 0;
        return nb::steal(out);
    }
    // Raises the formula's pool to the largest variable seen and to `declared`.
    void reserve(nb::handle formula, nb::handle declared) {
        call_method(formula, QN_STR("set_minimum_vars"), int_(top_small_));
        if (top_big_.is_valid()) call_method(formula, QN_STR("set_minimum_vars"), top_big_);
        if (declared.is_valid()) call_method(formula, QN_STR("set_minimum_vars"), declared);
    }

private:
    // The shared objects of the run holding entry `at` (2|v|, plus 1 for
    // v < 0), v = 0 excepted.
    [[gnu::noinline]] void make_run(size_t at) {
        size_t from = at & ~(kRun - 1);
        if (shared_.size() < from + kRun) shared_.resize(std::max(from + kRun, 2 * shared_.size()), nullptr);
        for (size_t i = std::max(from, (size_t)2); i < from + kRun; ++i) {
            long long v = (long long)(i / 2);
            if (!shared_[i] && !(shared_[i] = PyLong_FromLongLong(i % 2 ? -v : v))) throw_error();
        }
    }
    void push(PyObject* lit) {
        if (n_ == cap_) grow();
        lits_[n_++] = lit;
    }
    [[gnu::noinline]] void grow() {
        if (lits_ == first_) long_.assign(first_, first_ + n_);
        long_.resize(2 * cap_);
        lits_ = long_.data();
        cap_ = long_.size();
    }
    void drop() {
        for (size_t i = 0; i < n_; ++i) Py_DECREF(lits_[i]);
        n_ = 0;
        for (PyObject* o : shared_) Py_XDECREF(o);
    }
    static constexpr long long kShared = 1 << 12;
    static constexpr size_t kRun = 32;
    // The literals of the clause being read (owned): in first_, or in
    // long_ once a clause outgrew it.
    PyObject* first_[64];
    std::vector<PyObject*> long_;
    PyObject** lits_ = first_;
    size_t n_ = 0, cap_ = 64;
    std::vector<PyObject*> shared_;  // owned; entry 2|v| (+1 for v < 0), for |v| < kShared
    long long top_small_ = 0;
    nb::object top_big_;
};

// The tokens of one line, in place.
struct Tokens {
    std::string_view s;
    size_t i = 0;
    bool next(std::string_view& t) {
        while (i < s.size() && text::is_space(s[i])) ++i;
        if (i >= s.size()) return false;
        size_t b = i;
        while (i < s.size() && !text::is_space(s[i])) ++i;
        t = s.substr(b, i - b);
        return true;
    }
};

// Adds a literal token to the clause: false for the 0 that ends it.
bool literal_into(ClauseBuffer& clause, const char* kind, long long lnum, std::string_view t) {
    long long v;
    if (text::parse_int(t, v)) {
        if (v == 0) return false;
        clause.add(v);
        return true;
    }
    clause.add(literal(kind, lnum, t).release().ptr());  // beyond 18 digits: never the 0
    return true;
}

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
    // The item is a new list of ints, or a (weight, such a list) pair with
    // an int or float weight.
    void store(size_t k, nb::object item) {
        nb::handle list = lists_[k];
        if (!PyList_CheckExact(list.ptr())) {
            call_method(list, QN_STR("append"), item);
            return;
        }
        if (watched_) {
            // What untracked() would do with such an item once the formula
            // is watched, without the checks of what it holds.
            PyObject_GC_UnTrack(item.ptr());
            if (PyTuple_CheckExact(item.ptr())) PyObject_GC_UnTrack(PyTuple_GET_ITEM(item.ptr(), 1));
        } else {
            item = formulas::untracked(formula_, std::move(item));
            watched_ = !PyObject_GC_IsTracked(item.ptr());
        }
        check(PyList_Append(list.ptr(), item.ptr()));
    }

private:
    void refresh() {
        for (size_t k = 0; k < names_.size(); ++k) lists_[k] = getattr(formula_, names_[k]);
    }
    nb::handle formula_;
    std::vector<PyObject*> names_;
    std::vector<nb::object> lists_;
    bool watched_ = false;  // untracked() kept an item of the formula untracked
};

// Runs over the text of a file, line by line (a line ends at LF, CR LF or
// CR; lines count from 1), and hands the handler what it finds:
//   h.line(text, lnum)     a line whose first character (after blanks) is
//                          'c' or 'p', from that character on;
//   h.number(v, text, lnum) a token of 1 to 18 digits, perhaps after a '-';
//   h.token(text, lnum)    any other token.
// Clause lines take the first two, read in place in one pass.
template <class Handler>
void scan(LineReader& in, Handler& h) {
    long long lnum = 1;
    bool line_start = true;
    std::string_view block;
    while (in.block(block)) {
        const char* p = block.data();
        const char* e = p + block.size();
        auto starts_number = [](unsigned char c) { return (unsigned)(c - '0') <= 9 || c == '-'; };
        while (p < e) {
            unsigned char c = (unsigned char)*p;
            const char* t = p;
            if (starts_number(c)) {
                line_start = false;
                // Numbers one blank apart, as clause lines hold them, read in
                // one loop. No bound check on the digits: a run ends at a line
                // end, or before a "\0".
                bool more = true;
                while (more) {
                    const char* q = p;
                    bool neg = *q == '-';
                    q += neg;
                    const char* d = q;
                    unsigned long long v = 0;  // wraps past 19 digits; such a token is no number here
                    unsigned x;
                    // Two digits a step: the byte after a digit can be read.
                    while ((x = (unsigned)((unsigned char)q[0] - '0')) <= 9) {
                        unsigned y = (unsigned)((unsigned char)q[1] - '0');
                        if (y > 9) {
                            v = v * 10 + x;
                            ++q;
                            break;
                        }
                        v = v * 100 + x * 10 + y;
                        q += 2;
                    }
                    unsigned char after = (unsigned char)*q;
                    if ((size_t)(q - d) - 1 >= 18 || !(after == ' ' || q == e || text::is_space((char)after))) {
                        p = q;  // inside a token that is no number
                        break;
                    }
                    h.number(neg ? -(long long)v : (long long)v, std::string_view(t, (size_t)(q - t)), lnum);
                    p = q;
                    more = after == ' ' && starts_number((unsigned char)q[1]);
                    if (more) t = ++p;
                }
                if (!more) continue;
            } else if (c == ' ') {
                ++p;
                continue;
            } else if (c == '\n' || c == '\r') {
                ++p;
                if (c == '\r' && p < e && *p == '\n') ++p;
                ++lnum;
                line_start = true;
                continue;
            } else if (text::is_space((char)c)) {
                ++p;
                continue;
            } else if (line_start && (c == 'c' || c == 'p')) {
                while (p < e && *p != '\n' && *p != '\r') ++p;
                line_start = false;
                h.line(std::string_view(t, (size_t)(p - t)), lnum);
                continue;
            }
            line_start = false;
            while (p < e && !text::is_space(*p)) ++p;
            h.token(std::string_view(t, (size_t)(p - t)), lnum);
        }
    }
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

// A clause ends at its 0; one without literals is refused, as add_clause
// refuses it.
[[noreturn]] void empty_clause(const char* kind, long long lnum) { invalid(kind, lnum, "the clause has no literals"); }

// What both readers do with the lines the scanner hands over whole: a
// comment, a problem line (first token "p"), or a clause line that starts
// oddly, whose tokens go on one by one.
template <class Reader>
void whole_line(Reader& r, Target& target, const char* kind, std::string_view line, long long lnum) {
    if (line[0] == 'c') {
        target.comment(comment_text(kind, lnum, line));
        return;
    }
    Tokens tokens{line};
    std::string_view t;
    tokens.next(t);
    if (t == "p") {
        std::vector<std::string_view> all;
        text::split(line, all);
        r.problem(all, lnum);
        return;
    }
    do {
        long long v;
        if (t.size() <= 19 && t[0] != '+' && text::parse_int(t, v)) r.number(v, t, lnum);
        else r.token(t, lnum);
    } while (tokens.next(t));
}

class CNFReader {
public:
    explicit CNFReader(nb::handle cnf) : target_(cnf, {QN_STR("clauses")}) {}

    void line(std::string_view line, long long lnum) { whole_line(*this, target_, kind, line, lnum); }
    void problem(const std::vector<std::string_view>& all, long long lnum) {
        if (header_) invalid(kind, lnum, "a second problem line");
        if (any_clause_ || !clause_.empty()) invalid(kind, lnum, "the problem line comes after clauses");
        declared_ = problem_line(all, 4, "cnf", kind, lnum, "p cnf <variables> <clauses>");
        header_ = true;
    }
    void number(long long v, std::string_view, long long lnum) {
        start(lnum);
        if (v) clause_.add(v);
        else end(lnum);
    }
    void token(std::string_view t, long long lnum) {
        start(lnum);
        if (!literal_into(clause_, kind, lnum, t)) end(lnum);
    }
    void finish(nb::handle cnf) {
        if (!clause_.empty()) invalid(kind, clause_line_, "the clause is not ended by 0");
        clause_.reserve(cnf, declared_);
    }

    static constexpr const char* kind = "DIMACS";

private:
    void start(long long lnum) {
        if (!header_) invalid(kind, lnum, "a clause before the problem line");
        if (clause_.empty()) clause_line_ = lnum;
    }
    void end(long long lnum) {
        if (clause_.empty()) empty_clause(kind, lnum);
        // Stored as add_clause would store it: a new list of ints, the pool
        // raised to its variables (once, at the end).
        target_.store(0, clause_.take());
        any_clause_ = true;
    }

    Target target_;
    ClauseBuffer clause_;
    long long clause_line_ = 0;
    bool header_ = false, any_clause_ = false;
    nb::object declared_;
};

class WCNFReader {
public:
    explicit WCNFReader(nb::handle wcnf) : target_(wcnf, {QN_STR("hard_clauses"), QN_STR("soft_clauses")}) {}

    void line(std::string_view line, long long lnum) { whole_line(*this, target_, kind, line, lnum); }
    void problem(const std::vector<std::string_view>& all, long long lnum) {
        if (layout_ != UNKNOWN) invalid(kind, lnum, "a problem line after the first clause or problem line");
        declared_ = problem_line(all, 5, "wcnf", kind, lnum, "p wcnf <variables> <clauses> <top weight>");
        top_ = positive_weight(lnum, all[4], "the top weight ");
        top_is_small_ = small_int(top_.ptr(), small_top_);
        layout_ = CLASSIC;
    }
    void number(long long v, std::string_view t, long long lnum) {
        if (open_) {
            if (v) clause_.add(v);
            else end(lnum);
            return;
        }
        // A plain positive int weight, the common case.
        if (v > 0 && t[0] != '-') {
            begin(lnum);
            bool hard = layout_ == CLASSIC && (top_is_small_ ? v >= small_top_ : at_least(int_(v), top_));
            w_ = hard ? nb::none() : int_(v);
            return;
        }
        token(t, lnum);
    }
    void token(std::string_view t, long long lnum) {
        if (!open_) {
            begin(lnum);
            if (layout_ == SIMPLIFIED && t == "h") {
                w_ = nb::none();
                return;
            }
            // The simplified writer prints a soft weight of inf as "inf".
            if (layout_ == SIMPLIFIED && t == "inf") {
                w_ = check(PyFloat_FromDouble(INFINITY));
                return;
            }
            w_ = positive_weight(lnum, t, "the weight ");
            // The top weight and any weight above it mark hard clauses.
            if (layout_ == CLASSIC && at_least(w_, top_)) w_ = nb::none();
            return;
        }
        if (!literal_into(clause_, kind, lnum, t)) end(lnum);
    }
    void finish(nb::handle wcnf) {
        if (open_) invalid(kind, clause_line_, "the clause is not ended by 0");
        setattr(wcnf, QN_STR("_sum_soft_weights"), sum_.value());
        clause_.reserve(wcnf, declared_);
    }

    static constexpr const char* kind = "weighted DIMACS";

private:
    void begin(long long lnum) {
        if (layout_ == UNKNOWN) layout_ = SIMPLIFIED;
        clause_line_ = lnum;
        open_ = true;
    }
    void end(long long lnum) {
        if (clause_.empty()) empty_clause(kind, lnum);
        if (w_.is_none()) {
            target_.store(0, clause_.take());
        } else {
            PyObject* pair = PyTuple_New(2);
            if (!pair) throw_error();
            PyTuple_SET_ITEM(pair, 0, w_.inc_ref().ptr());
            PyTuple_SET_ITEM(pair, 1, clause_.take().release().ptr());
            target_.store(1, nb::steal(pair));
            sum_.add(w_.ptr());
        }
        open_ = false;
    }

    Target target_;
    ClauseBuffer clause_;
    formulas::WeightSum sum_;
    enum { UNKNOWN, CLASSIC, SIMPLIFIED } layout_ = UNKNOWN;
    nb::object declared_, top_;
    long long small_top_ = 0;
    bool top_is_small_ = false;
    nb::object w_;       // the weight of the clause being read; None for a hard one
    bool open_ = false;  // inside a clause
    long long clause_line_ = 0;
};

// The cycle collector is paused while a file is read: the reader makes
// objects that it keeps out of the collector (see untracked()), so the
// collections their allocations would start find nothing, and cost a sixth
// of reading a small file.
template <class Reader>
nb::object load(nb::handle cls, nb::handle path) {
    qn::CollectorPaused quiet;
    nb::object formula = call(cls);
    Reader reader(formula);
    LineReader in(path);
    scan(in, reader);
    in.close();
    reader.finish(formula);
    return formula;
}

nb::object load_cnf(nb::handle path) { return load<CNFReader>(st.CNF, path); }
nb::object load_wcnf(nb::handle path) { return load<WCNFReader>(st.WCNF, path); }

}  // namespace

NB_MODULE(_dimacs_readers, m) {
    m.doc() = "Readers of DIMACS and weighted DIMACS files, offered through quelmor.formulas.loaders.";
    from_import(m, "quelmor.formulas.cnf", {"CNF"});
    from_import(m, "quelmor.formulas.wcnf", {"WCNF"});
    st.CNF = nb::object(m.attr("CNF")).release();
    st.WCNF = nb::object(m.attr("WCNF")).release();
    def_function(m, {"load_cnf", "path -> CNF", "Reads a DIMACS CNF file into a new CNF."}, load_cnf);
    def_function(m, {"load_wcnf", "path -> WCNF",
                     "Reads a weighted DIMACS file, in the classic or the simplified layout, into a new WCNF."},
                 load_wcnf);
}
