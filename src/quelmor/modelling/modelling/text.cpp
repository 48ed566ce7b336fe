// Text of expressions: the atoms' own texts, Representor (plain text with
// the fewest parentheses, the four parenthesis modes, LaTeX, every
// parenthesisation) and the text hooks of Expression.
//
// Representor's steps call each other through the module's name
// `Representor`, which is read once per printing. While `represent`,
// `generate_str` and `_clean_parenthesis_param` are this module's own, a
// printing is one iterative walk writing into one buffer: each node writes
// its opening parenthesis tentatively and keeps or drops it once it has
// decided, after its operands, as the documented order of the steps has it
// (so any error surfaces where it would). The other steps
// (`should_have_parens`, `get_priority`, `to_latex`) are called through the
// class when they are replaced. With a replaced `generate_str` or
// `_clean_parenthesis_param` the walk collects the operand texts of each
// node and hands them over, as the documented steps do.
//
// Beyond the documented rules, the printer adds the parentheses without
// which the text would read back as another tree: a left operand of `**`
// that is a `**` node, a unary node (enclosed whole: "(-x) ** 2") or a
// negative number; the implication of an equivalence; an atom that carries
// the parenthesis mark (it blocked a merge or a folding when the text was
// parsed); and a marked unary node below an n-ary node is enclosed whole,
// "a & b & (~c)", since there too its mark blocked a merge.
#include <charconv>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "model.hpp"
#include "qn_doc.hpp"
#include "qn_pyobj.hpp"

namespace modelling {

using namespace qn;

namespace {

inline Py_ssize_t seq_size(PyObject* s) { return PySequence_Fast_GET_SIZE(s); }
inline PyObject* seq_item(PyObject* s, Py_ssize_t i) { return PySequence_Fast_GET_ITEM(s, i); }

PyObject* object_format() {
    static PyObject* f = qn::mro_lookup(&PyBaseObject_Type, QN_STR("__format__"));
    return f;
}

// format(value, "")
nb::object formatted(PyObject* v) {
    static PyObject* empty = PyUnicode_FromString("");
    return check(PyObject_Format(v, empty));
}

// ------------------------------------------------------------ the buffer

// Text written in order, one byte a character while every character fits
// (Latin-1), four once one does not. Tentative opening parentheses are
// recorded in order of position; dropped ones are left out at the end.
class TextBuffer {
public:
    size_t size() const { return wide_ ? w_.size() : n_.size(); }

    void put(char c) {
        if (wide_)
            w_.push_back((unsigned char)c);
        else
            n_.push_back(c);
    }
    void put_ascii(std::string_view s) {
        if (wide_)
            for (char c : s) w_.push_back((unsigned char)c);
        else
            n_.append(s);
    }
    void put_text(PyObject* s) {
        Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        if (kind == PyUnicode_1BYTE_KIND) {
            const char* p = static_cast<const char*>(data);
            if (wide_)
                for (Py_ssize_t i = 0; i < len; ++i) w_.push_back((unsigned char)p[i]);
            else
                n_.append(p, (size_t)len);
            return;
        }
        widen();
        for (Py_ssize_t i = 0; i < len; ++i) w_.push_back(PyUnicode_READ(kind, data, i));
    }
    void put_int(PyObject* v) {
        long long x;
        if (compact_int(v, x)) {
            char digits[24];
            auto r = std::to_chars(digits, digits + sizeof digits, x);
            put_ascii(std::string_view(digits, (size_t)(r.ptr - digits)));
            return;
        }
        nb::object t = check(PyObject_Str(v));
        put_text(t.ptr());
    }

    // A tentative "(", kept by keep().
    size_t open() {
        marks_.push_back(size());
        kept_.push_back(0);
        put('(');
        return marks_.size() - 1;
    }
    void keep(size_t mark) { kept_[mark] = 1; }
    // Drops everything from position `at` on (marks included).
    void truncate(size_t at) {
        if (wide_)
            w_.resize(at);
        else
            n_.resize(at);
        while (!marks_.empty() && marks_.back() >= at) {
            marks_.pop_back();
            kept_.pop_back();
        }
    }

    nb::object finish() {
        if (wide_) return finish_as(w_, PyUnicode_4BYTE_KIND);
        return finish_as(n_, PyUnicode_1BYTE_KIND);
    }

private:
    void widen() {
        if (wide_) return;
        w_.reserve(n_.size() * 2 + 16);
        for (char c : n_) w_.push_back((unsigned char)c);
        n_.clear();
        n_.shrink_to_fit();
        wide_ = true;
    }

    template <class Str>
    nb::object finish_as(Str& s, int kind) {
        // Leave out the dropped parentheses, in one pass.
        size_t out = 0, from = 0;
        for (size_t m = 0; m < marks_.size(); ++m) {
            if (kept_[m]) continue;
            size_t at = marks_[m];
            if (out != from) std::copy(s.begin() + (ptrdiff_t)from, s.begin() + (ptrdiff_t)at, s.begin() + (ptrdiff_t)out);
            out += at - from;
            from = at + 1;
        }
        if (out != from) std::copy(s.begin() + (ptrdiff_t)from, s.end(), s.begin() + (ptrdiff_t)out);
        out += s.size() - from;
        s.resize(out);
        return check(PyUnicode_FromKindAndData(kind, s.data(), (Py_ssize_t)s.size()));
    }

    bool wide_ = false;
    std::string n_;
    std::u32string w_;
    std::vector<size_t> marks_;
    std::vector<char> kept_;
};

// ------------------------------------------------------------ Representor's steps

// The Representor of one printing, its steps, and its tables once read.
class Rep {
public:
    Rep() {
        cls_ = qn::global(S.module, QN_STR("Representor"));
        own_represent_ = ours(QN_STR("represent"), S.rep_represent);
        own_should_ = ours(QN_STR("should_have_parens"), S.rep_should);
        own_priority_ = ours(QN_STR("get_priority"), S.rep_priority);
        own_clean_ = ours(QN_STR("_clean_parenthesis_param"), S.rep_clean);
        own_generate_ = ours(QN_STR("generate_str"), S.rep_generate);
        own_latex_ = ours(QN_STR("to_latex"), S.rep_latex);
        own_by_step_ = ours(QN_STR("represent_by_step"), S.rep_by_step);
    }

    // One buffer walk serves the printing.
    bool buffered() const { return own_represent_ && own_generate_ && own_clean_; }
    bool own_represent() const { return own_represent_; }
    bool own_should() const { return own_should_; }
    bool own_by_step() const { return own_by_step_; }
    nb::handle cls() const { return cls_; }

    nb::object attr(PyObject* name) { return getattr(cls_, name); }

    nb::object clean(PyObject* p) {
        if (own_clean_) return clean_native(p);
        return call(attr(QN_STR("_clean_parenthesis_param")), nb::handle(p));
    }

    static nb::object clean_native(PyObject* p) {
        if (p == Py_None || PyList_Check(p) || PyBool_Check(p)) return nb::borrow(p);
        static PyObject* simplify = PyUnicode_InternFromString("simplify");
        static PyObject* force = PyUnicode_InternFromString("force");
        if (compare(nb::handle(p), nb::handle(simplify), Py_EQ)) return nb::borrow(Py_False);
        if (compare(nb::handle(p), nb::handle(force), Py_EQ)) return nb::borrow(Py_True);
        nb::object text = check(PyObject_Str(p));
        raise(PyExc_ValueError, "Unexpected parenthesis param " + str(text));
    }

    nb::object latex(PyObject* text) {
        if (own_latex_) return latex_native(text);
        return call(attr(QN_STR("to_latex")), nb::handle(text));
    }

    static nb::object latex_native(PyObject* text) {
        static const char* const table[][2] = {{"<->", "\\leftrightarrow"}, {"->", "\\rightarrow"},
                                               {"<-", "\\leftarrow"},      {"~", "\\neg{}"},
                                               {"&", "\\wedge"},           {"|", "\\vee"},
                                               {"^", "\\oplus"}};
        nb::object s = nb::borrow(text);
        for (auto& [from, to] : table) {
            nb::str a(from), b(to);
            if (PyUnicode_Check(s.ptr()))
                s = check(PyUnicode_Replace(s.ptr(), a.ptr(), b.ptr(), -1));
            else
                s = call_method(s, QN_STR("replace"), a, b);
        }
        nb::str dollar("$");
        nb::object left = check(PyNumber_Add(dollar.ptr(), s.ptr()));
        return check(PyNumber_Add(left.ptr(), dollar.ptr()));
    }

    // Representor.get_priority(op).
    nb::object priority(PyObject* op) {
        if (own_priority_) return int_(priority_native(op));
        return call(attr(QN_STR("get_priority")), nb::handle(op));
    }

    int priority_native(PyObject* op) {
        load_rows();
        if (!by_type_ || !plain_class(Py_TYPE(op))) return priority_of(op);
        auto it = priority_map_.find(Py_TYPE(op));
        if (it != priority_map_.end()) return it->second;
        int p = priority_of(op);
        set_priority(Py_TYPE(op), p);
        return p;
    }

    // Representor.should_have_parens(father, son, is_primary, p); `count`
    // is the number of operands that son.list_operands() gave, when the
    // caller listed them through this module's own listing (else -1).
    nb::object should(PyObject* father, PyObject* son, PyObject* is_primary, PyObject* p,
                      const std::unordered_set<PyObject*>* listed, Py_ssize_t count) {
        if (!own_should_)
            return call(attr(QN_STR("should_have_parens")), nb::handle(father), nb::handle(son),
                        nb::handle(is_primary), nb::handle(p));
        return nb::borrow(should_native(father, son, is_primary, p, listed, count) ? Py_True : Py_False);
    }

    bool should_native(PyObject* father, PyObject* son, PyObject* is_primary, PyObject* p,
                       const std::unordered_set<PyObject*>* listed, Py_ssize_t count) {
        // 1. "force" parenthesises every node that is not unary.
        if (p == Py_True && !unitary(son)) return true;
        // 2. The listed nodes, by identity.
        if (PyList_Check(p) && is_listed(son, p, listed)) return true;
        // 3. The user's mark, unless "simplify".
        if (is_expression(son) && marked(son) && p != Py_False) return true;
        // 4. The outermost node.
        if (father == Py_None) return false;
        // 5. Under a unary node: compound operands only.
        if (isinst(father, S.cls[K_UnitaryExpression])) return operand_count(son, count) >= 2;
        return by_types(father, son, is_primary);
    }

    static bool is_listed(PyObject* son, PyObject* p, const std::unordered_set<PyObject*>* listed) {
        if (listed) return listed->count(son) != 0;
        nb::object items = indexable(nb::borrow(p));
        for (Py_ssize_t i = 0; i < seq_size(items.ptr()); ++i)
            if (seq_item(items.ptr(), i) == son) return true;
        return false;
    }

    // len(son.list_operands()); `count` when the listing was this module's own.
    static Py_ssize_t operand_count(PyObject* son, Py_ssize_t count) {
        if (count >= 0 && resolves_listing(son)) return count;
        return length(list_operands(son));
    }

    // Tests 6 to 8, which look at the classes of father and son and at the
    // primacy only: kept per pair of classes while the tables allow it.
    bool by_types(PyObject* father, PyObject* son, PyObject* is_primary) {
        PyTypeObject *tf = Py_TYPE(father), *ts = Py_TYPE(son);
        bool cacheable = own_priority_ && PyBool_Check(is_primary) && plain_class(tf) && plain_class(ts);
        if (cacheable) {
            load_rows();
            load_rules();
            cacheable = by_type_ && plain_rules_;
        }
        if (!cacheable) return tests_6_to_8(father, son, is_primary);
        Decision key{tf, ts, is_primary == Py_True};
        auto it = decisions_.find(key);
        if (it != decisions_.end()) return it->second;
        bool r = tests_6_to_8(father, son, is_primary);
        decisions_.emplace(key, r);
        return r;
    }

    bool tests_6_to_8(PyObject* father, PyObject* son, PyObject* is_primary) {
        // 6. The same class: n-ary sons merge in reading, and binary ones
        //    associate to the left, except `**`, which binds to the right.
        if (same_type(reinterpret_cast<PyObject*>(Py_TYPE(father)), reinterpret_cast<PyObject*>(Py_TYPE(son))) &&
            (isinst(son, S.cls[K_AbelianSemiGroup]) || (truthy(nb::handle(is_primary)) && !isinst(son, S.cls[K_Power]))))
            return false;
        // 7. The rules for neighbours of equal priority.
        load_rules();
        for (Rule& r : rules_) {
            if (same_type(reinterpret_cast<PyObject*>(Py_TYPE(father)), r.father.ptr()) &&
                same_type(reinterpret_cast<PyObject*>(Py_TYPE(son)), r.son.ptr()) &&
                (r.flag.ptr() == is_primary || compare(nb::handle(is_primary), r.flag, Py_EQ)))
                return false;
        }
        // 8. Priorities; equal ones take parentheses.
        if (own_priority_) return priority_native(father) >= priority_native(son);
        nb::object pf = priority(father), ps = priority(son);
        return compare(pf, ps, Py_GE);
    }

    // isinstance() of instances of t is decided by t alone: t keeps
    // object's __class__.
    static bool plain_class(PyTypeObject* t) {
        static PyObject* object_class = qn::mro_lookup(&PyBaseObject_Type, QN_STR("__class__"));
        return qn::mro_lookup(t, QN_STR("__class__")) == object_class;
    }

    // Representor.generate_str(root, operands, parens) through the class.
    nb::object generate(PyObject* root, PyObject* operands, PyObject* parens) {
        if (own_generate_) return generate_native(root, operands, parens);
        return call(attr(QN_STR("generate_str")), nb::handle(root), nb::handle(operands), nb::handle(parens));
    }

    static nb::object generate_native(PyObject* root, PyObject* operands, PyObject* parens) {
        nb::object sym = symbol_text(root);
        bool wrap = truthy(nb::handle(parens));
        if (isinst(root, S.cls[K_UnitaryExpression])) {
            nb::object first = formatted(getitem(nb::handle(operands), (Py_ssize_t)0).ptr());
            if (wrap) return check(PyUnicode_FromFormat("%U(%U)", sym.ptr(), first.ptr()));
            return check(PyUnicode_Concat(sym.ptr(), first.ptr()));
        }
        nb::object sep = check(PyUnicode_FromFormat(" %U ", sym.ptr()));
        nb::object inner = check(PyUnicode_Join(sep.ptr(), operands));
        if (wrap) return check(PyUnicode_FromFormat("(%U)", inner.ptr()));
        return inner;
    }

    // The text of root.symbol.
    static nb::object symbol_text(PyObject* root) {
        nb::object sym = field(root, QN_STR("symbol"));
        if (PyUnicode_CheckExact(sym.ptr())) return sym;
        return formatted(sym.ptr());
    }

    static bool unitary(PyObject* son) {
        PyObject* fn = type_lookup(son, QN_STR("is_unitary"));
        for (auto& [f, a] : S.unitary_fns)
            if (f == fn) return a == A_TRUE;
        return truthy(call_method(nb::handle(son), QN_STR("is_unitary")));
    }

    static bool marked(PyObject* node) {
        nb::object rec = field(node, QN_STR("_properties"));
        nb::object flag = field(rec.ptr(), QN_STR("force_parenthesis"));
        if (flag.ptr() == Py_False) return false;
        if (flag.ptr() == Py_True) return true;
        return truthy(flag);
    }

private:
    struct Rule {
        nb::object father, son, flag;
    };
    struct Decision {
        PyTypeObject *father, *son;
        bool primary;
        bool operator==(const Decision& o) const { return father == o.father && son == o.son && primary == o.primary; }
    };
    struct DecisionHash {
        size_t operator()(const Decision& d) const {
            return (reinterpret_cast<uintptr_t>(d.father) >> 4) * 31 + (reinterpret_cast<uintptr_t>(d.son) >> 4) * 2 +
                   d.primary;
        }
    };

    int priority_of(PyObject* op) {
        for (size_t i = 0; i < rows_.size(); ++i)
            for (nb::object& c : rows_[i])
                if (isinst(op, c.ptr())) return (int)i;
        raise(PyExc_ValueError, "Unexpected type " + type_str(op));
    }
    void set_priority(PyTypeObject* t, int p) { priority_map_[t] = p; }

    bool ours(PyObject* name, PyObject* fn) {
        if (!PyType_Check(cls_.ptr()) || Py_TYPE(cls_.ptr()) != &PyType_Type) return false;
        return qn::mro_lookup(reinterpret_cast<PyTypeObject*>(cls_.ptr()), name) == fn;
    }

    static bool resolves_listing(PyObject* son) {
        PyObject* fn = type_lookup(son, QN_STR("list_operands"));
        for (PyObject* f : S.list_operands)
            if (f && f == fn) return true;
        return false;
    }

    // type(x) == cls: identity for classes whose metaclass is type.
    static bool same_type(PyObject* t, PyObject* cls) {
        if (t == cls) return true;
        if (Py_TYPE(t) == &PyType_Type && PyType_Check(cls) && Py_TYPE(cls) == &PyType_Type) return false;
        return compare(nb::handle(t), nb::handle(cls), Py_EQ);
    }

    void load_rows() {
        if (rows_ready_) return;
        nb::object table = attr(QN_STR("priorities"));
        nb::object it = check(PyObject_GetIter(table.ptr()));
        by_type_ = true;
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object row = nb::steal(raw);
            nb::object items = check(PySequence_List(row.ptr()));
            std::vector<nb::object> classes;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                PyObject* c = PyList_GET_ITEM(items.ptr(), i);
                // isinstance decided by the type alone: the node kinds' priorities can be kept.
                if (!PyType_Check(c) || Py_TYPE(c) != &PyType_Type) by_type_ = false;
                classes.push_back(nb::borrow(c));
            }
            rows_.push_back(std::move(classes));
        }
        if (PyErr_Occurred()) throw_error();
        rows_ready_ = true;
    }

    void load_rules() {
        if (rules_ready_) return;
        nb::object table = attr(QN_STR("associative_rules"));
        nb::object it = check(PyObject_GetIter(table.ptr()));
        plain_rules_ = true;
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object row = nb::steal(raw);
            std::vector<nb::object> v = unpack(row, 3);
            // Classes compared by identity and bool flags: the answer depends on the classes alone.
            for (int i = 0; i < 2; ++i)
                if (!PyType_Check(v[i].ptr()) || Py_TYPE(v[i].ptr()) != &PyType_Type) plain_rules_ = false;
            if (!PyBool_Check(v[2].ptr())) plain_rules_ = false;
            rules_.push_back({v[0], v[1], v[2]});
        }
        if (PyErr_Occurred()) throw_error();
        rules_ready_ = true;
    }

    nb::object cls_;
    bool own_represent_, own_should_, own_priority_, own_clean_, own_generate_, own_latex_, own_by_step_;
    bool rows_ready_ = false, rules_ready_ = false, by_type_ = false, plain_rules_ = false;
    std::vector<std::vector<nb::object>> rows_;
    std::vector<Rule> rules_;
    std::unordered_map<PyTypeObject*, int> priority_map_;
    std::unordered_map<Decision, bool, DecisionHash> decisions_;
};

// A node that `represent` prints as it is: no expression, or an atom.
bool leaf(PyObject* v) { return !is_expression(v) || isinst(v, S.cls[K_Atom]); }

bool power_left(PyObject* father, PyObject* is_primary) {
    return father != Py_None && isinst(father, S.cls[K_Power]) && truthy(nb::handle(is_primary));
}

// Whether a unary node that takes parentheses encloses itself, "(-x)",
// rather than its operand, "-(x)": as the left operand of `**`, which binds
// tighter, and, when it carries the mark, as the operand of an n-ary node
// (where the mark kept it from being merged).
bool encloses_itself(PyObject* node, PyObject* father, PyObject* is_primary) {
    if (father == Py_None) return false;
    if (power_left(father, is_primary)) return true;
    return isinst(father, S.cls[K_AbelianSemiGroup]) && Rep::marked(node);
}

// Whether the marks of the user act for this (possibly not yet normalised)
// parenthesis option: everything but "simplify".
bool marks_act(PyObject* p) {
    if (p == Py_False) return false;
    if (PyUnicode_Check(p)) {
        static PyObject* simplify = PyUnicode_InternFromString("simplify");
        return PyUnicode_Compare(p, simplify) != 0;
    }
    return true;
}

// The text of a leaf printed below `father`: in parentheses when it carries
// the mark, or when it would read as a negation of the `**` it is the left
// operand of.
nb::object leaf_text(PyObject* v, PyObject* father, PyObject* is_primary, PyObject* p) {
    nb::object text = formatted(v);
    if (father == Py_None) return text;
    bool wrap = is_expression(v) && marks_act(p) && Rep::marked(v);
    if (!wrap && power_left(father, is_primary) && PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 0 &&
        PyUnicode_READ_CHAR(text.ptr(), 0) == '-')
        wrap = true;
    if (wrap) return check(PyUnicode_FromFormat("(%U)", text.ptr()));
    return text;
}

// ------------------------------------------------------------ the buffered walk

// What the printer needs to know of a node, decided by its class.
struct NodeInfo {
    bool plain = true;  // isinstance() of its instances is decided by the class
    bool expression = false, leaf = false, unary = false, semigroup = false, power = false;
    signed char unitary = -1;  // the constant answer of is_unitary, -1: ask the node
    enum Text : char { GENERIC, STR, INT, NAME, CONSTANT } text = GENERIC;  // how a leaf prints
    nb::object sym;  // the text of the class's symbol, when it is a plain class attribute
};

NodeInfo describe(PyTypeObject* t) {
    NodeInfo i;
    i.plain = Rep::plain_class(t);
    i.expression = type_is(t, S.cls[K_Expression]);
    i.leaf = !i.expression || type_is(t, S.cls[K_Atom]);
    i.unary = type_is(t, S.cls[K_UnitaryExpression]);
    i.semigroup = type_is(t, S.cls[K_AbelianSemiGroup]);
    i.power = type_is(t, S.cls[K_Power]);
    PyObject* u = qn::mro_lookup(t, QN_STR("is_unitary"));
    for (auto& [f, a] : S.unitary_fns)
        if (f == u) i.unitary = a == A_TRUE;
    if (t == &PyUnicode_Type) {
        i.text = NodeInfo::STR;
    } else if (t == &PyLong_Type) {
        i.text = NodeInfo::INT;
    } else if (qn::mro_lookup(t, QN_STR("__format__")) == object_format()) {
        PyObject* str_fn = qn::mro_lookup(t, QN_STR("__str__"));
        if (str_fn && str_fn == S.atom_str[K_AtomVariable]) i.text = NodeInfo::NAME;
        if (str_fn && str_fn == S.atom_str[K_IntConstant]) i.text = NodeInfo::CONSTANT;
    }
    if (i.expression && !i.leaf) {
        PyObject* sym = qn::mro_lookup(t, QN_STR("symbol"));
        if (sym && PyUnicode_CheckExact(sym)) i.sym = nb::borrow(sym);
    }
    return i;
}

class Writer {
public:
    Writer(Rep& rep, PyObject* p) : rep_(rep), p_(p) {
        if (PyList_Check(p)) {
            // The listed nodes, by identity (a snapshot held for the walk).
            listed_items_ = snapshot(nb::borrow(p));
            for (Py_ssize_t i = 0; i < seq_size(listed_items_.ptr()); ++i)
                listed_.insert(seq_item(listed_items_.ptr(), i));
        }
        marks_act_ = p != Py_False;
    }

    // The text of the compound node `root` below `father`.
    nb::object run(PyObject* root, PyObject* father, PyObject* is_primary) {
        bool father_unary = father != Py_None && isinst(father, S.cls[K_UnitaryExpression]);
        start(root, info(root), father, father_unary, is_primary);
        while (true) {
            Frame& f = stack_.back();
            if (f.i < f.ops.size()) {
                Py_ssize_t i = f.i++;
                if (f.info.unary && i == 1) f.cut = out_.size();  // only the first operand is printed
                if (!f.info.unary && i > 0) separator(f);
                PyObject* op = f.ops[i];  // held by the frame's listing
                PyObject* primary = i == 0 ? Py_True : Py_False;
                const NodeInfo& oi = info(op);
                if (oi.leaf)
                    write_leaf(op, oi, f.info.power && i == 0);
                else
                    start(op, oi, f.node.ptr(), f.info.unary, primary);
                continue;
            }
            end(f);
            stack_.pop_back();
            if (stack_.empty()) return out_.finish();
        }
    }

private:
    struct Frame {
        nb::object node, sym;
        Operands ops;
        NodeInfo info;
        PyObject* father;   // held by the frame below, or by the caller
        PyObject* primary;  // True, False, or the caller's object
        bool father_unary = false;
        Py_ssize_t i = 0;
        size_t open_outer = 0, open_inner = 0, cut = SIZE_MAX;
        std::shared_ptr<nb::python_error> sym_error;  // raised where generate_str would read it
    };

    const NodeInfo& info(PyObject* o) {
        const NodeInfo& i = types_.get(Py_TYPE(o), describe);
        if (i.plain) return i;
        // A class that answers isinstance() per instance.
        scratch_ = i;
        scratch_.expression = is_expression(o);
        scratch_.leaf = !scratch_.expression || isinst(o, S.cls[K_Atom]);
        scratch_.unary = isinst(o, S.cls[K_UnitaryExpression]);
        scratch_.semigroup = isinst(o, S.cls[K_AbelianSemiGroup]);
        scratch_.power = isinst(o, S.cls[K_Power]);
        return scratch_;
    }

    void start(PyObject* node, const NodeInfo& ni, PyObject* father, bool father_unary, PyObject* primary) {
        stack_.emplace_back();
        Frame& f = stack_.back();
        f.node = nb::borrow(node);
        f.info = ni;
        f.father = father;
        f.father_unary = father_unary;
        f.primary = primary;
        operands_of(node, f.ops);
        f.ops.prefetch();
        if (f.info.sym.is_valid()) {
            f.sym = f.info.sym;
        } else {
            try {
                f.sym = Rep::symbol_text(node);
            } catch (nb::python_error& e) {
                f.sym_error = std::make_shared<nb::python_error>(std::move(e));
            }
        }
        f.open_outer = out_.open();
        if (f.info.unary) {
            if (f.sym.is_valid()) out_.put_text(f.sym.ptr());
            f.open_inner = out_.open();
        }
    }

    void separator(Frame& f) {
        if (!f.sym.is_valid()) return;
        out_.put(' ');
        out_.put_text(f.sym.ptr());
        out_.put(' ');
    }

    void write_leaf(PyObject* v, const NodeInfo& vi, bool left_of_power) {
        bool wrap = marks_act_ && vi.expression && Rep::marked(v);
        if (left_of_power && !wrap) {
            // A negative number would read as the negation of the power.
            nb::object text = leaf_string(v, vi);
            bool minus = PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '-';
            if (minus) out_.put('(');
            out_.put_text(text.ptr());
            if (minus) out_.put(')');
            return;
        }
        if (wrap) out_.put('(');
        switch (vi.text) {
            case NodeInfo::STR:
                out_.put_text(v);
                break;
            case NodeInfo::INT:
                out_.put_int(v);
                break;
            case NodeInfo::NAME: {
                nb::object name = field(v, QN_STR("name"));
                if (PyUnicode_CheckExact(name.ptr())) {
                    out_.put_text(name.ptr());
                    break;
                }
                nb::object text = formatted(v);
                out_.put_text(text.ptr());
                break;
            }
            default: {
                nb::object text = leaf_string(v, vi);
                out_.put_text(text.ptr());
                break;
            }
        }
        if (wrap) out_.put(')');
    }

    // format(v, "") of a leaf.
    static nb::object leaf_string(PyObject* v, const NodeInfo& vi) {
        if (vi.text == NodeInfo::STR) return nb::borrow(v);
        if (vi.text == NodeInfo::CONSTANT) {
            nb::object c = field(v, QN_STR("constant"));
            nb::object t = check(PyObject_Str(c.ptr()));
            if (PyUnicode_CheckExact(t.ptr())) return t;
        }
        return formatted(v);
    }

    bool decide(Frame& f) {
        if (!rep_.own_should()) return truthy(rep_.should(f.father, f.node.ptr(), f.primary, p_, &listed_, -1));
        PyObject* son = f.node.ptr();
        // 1. "force" parenthesises every node that is not unary.
        if (p_ == Py_True && !(f.info.unitary >= 0 ? f.info.unitary == 1 : Rep::unitary(son))) return true;
        // 2. The listed nodes; 3. the user's mark, unless "simplify".
        if (!listed_.empty() && listed_.count(son)) return true;
        if (marks_act_ && Rep::marked(son)) return true;
        // 4. The outermost node; 5. below a unary node, compound operands only.
        if (f.father == Py_None) return false;
        if (f.father_unary) return Rep::operand_count(son, f.ops.own() ? f.ops.size() : -1) >= 2;
        return rep_.by_types(f.father, son, f.primary);
    }

    void end(Frame& f) {
        if (f.cut != SIZE_MAX) out_.truncate(f.cut);
        bool wrap = decide(f);
        if (f.sym_error) throw *f.sym_error;
        if (f.info.unary && f.ops.size() == 0) raise(PyExc_IndexError, "list index out of range");
        if (!wrap) return;
        bool whole = !f.info.unary || encloses_itself(f.node.ptr(), f.father, f.primary);
        out_.keep(whole ? f.open_outer : f.open_inner);
        out_.put(')');
    }

    Rep& rep_;
    PyObject* p_;
    bool marks_act_ = true;
    nb::object listed_items_;
    std::unordered_set<PyObject*> listed_;
    TextBuffer out_;
    std::vector<Frame> stack_;
    TypeCache<NodeInfo> types_;
    NodeInfo scratch_;
};

// ------------------------------------------------------------ the collecting walk

// The walk for a replaced generate_str or _clean_parenthesis_param (or
// represent): each node's operand texts are collected and handed over.
class Collector {
public:
    explicit Collector(Rep& rep) : rep_(rep) {}

    nb::object run(PyObject* root, PyObject* father, PyObject* is_primary, PyObject* p) {
        push(root, father, is_primary, nb::borrow(p));
        while (true) {
            Frame& f = stack_.back();
            if (f.i < f.n) {
                nb::object op = nb::borrow(seq_item(f.ops.ptr(), f.i++));
                PyObject* primary = f.i == 1 ? Py_True : Py_False;
                nb::object text;
                if (!rep_.own_represent()) {
                    text = call_keywords(rep_.attr(QN_STR("represent")), op.ptr(), f.node.ptr(), primary, f.p.ptr());
                } else if (leaf(op.ptr())) {
                    text = leaf_text(op.ptr(), f.node.ptr(), primary, f.p.ptr());
                } else {
                    nb::object node = f.node, p = f.p;
                    push(op.ptr(), node.ptr(), primary, rep_.clean(p.ptr()));
                    continue;
                }
                check(PyList_Append(f.texts.ptr(), text.ptr()));
                continue;
            }
            nb::object parens = rep_.should(f.father, f.node.ptr(), f.primary, f.p.ptr(), nullptr,
                                            f.own_listing ? f.n : -1);
            nb::object text;
            if (f.unary && encloses_itself(f.node.ptr(), f.father, f.primary) && truthy(parens)) {
                nb::object inner = rep_.generate(f.node.ptr(), f.texts.ptr(), Py_False);
                text = check(PyUnicode_FromFormat("(%S)", inner.ptr()));
            } else {
                text = rep_.generate(f.node.ptr(), f.texts.ptr(), parens.ptr());
            }
            stack_.pop_back();
            if (stack_.empty()) return text;
            check(PyList_Append(stack_.back().texts.ptr(), text.ptr()));
        }
    }

    // Representor.represent(op, father=..., is_primary_operand=..., parenthesis=...).
    static nb::object call_keywords(nb::object fn, PyObject* op, PyObject* father, PyObject* primary, PyObject* p) {
        static PyObject* names = Py_BuildValue("(sss)", "father", "is_primary_operand", "parenthesis");
        PyObject* argv[] = {nullptr, op, father, primary, p};
        return check(PyObject_Vectorcall(fn.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
    }

private:
    struct Frame {
        nb::object node, ops, p, texts;
        PyObject* father;
        PyObject* primary;
        Py_ssize_t i = 0, n = 0;
        bool unary = false, own_listing = false;
    };

    void push(PyObject* node, PyObject* father, PyObject* primary, nb::object p) {
        Frame f;
        f.node = nb::borrow(node);
        f.father = father;
        f.primary = primary;
        f.p = std::move(p);
        nb::object ops = list_operands(node);
        f.own_listing = PyTuple_CheckExact(ops.ptr()) || PyList_CheckExact(ops.ptr());
        f.ops = snapshot(std::move(ops));
        f.n = seq_size(f.ops.ptr());
        f.unary = isinst(node, S.cls[K_UnitaryExpression]);
        f.texts = check(PyList_New(0));
        stack_.push_back(std::move(f));
    }

    Rep& rep_;
    std::vector<Frame> stack_;
};

// The body of Representor.represent.
nb::object represent_with(Rep& rep, PyObject* root, PyObject* father, PyObject* is_primary, PyObject* parenthesis,
                          PyObject* latex) {
    if (leaf(root)) return leaf_text(root, father, is_primary, parenthesis);
    nb::object p = rep.clean(parenthesis);
    nb::object text;
    if (rep.buffered()) {
        Writer w(rep, p.ptr());
        text = w.run(root, father, is_primary);
    } else {
        Collector c(rep);
        text = c.run(root, father, is_primary, p.ptr());
    }
    if (truthy(nb::handle(latex))) text = rep.latex(text.ptr());
    return text;
}

// Representor.represent(node, parenthesis=p, latex=latex), as Expression.represent calls it.
nb::object represent_node(PyObject* node, PyObject* p, PyObject* latex) {
    Rep rep;
    if (rep.own_represent()) return represent_with(rep, node, Py_None, Py_True, p, latex);
    static PyObject* names = Py_BuildValue("(ss)", "parenthesis", "latex");
    PyObject* argv[] = {nullptr, node, p, latex};
    nb::object fn = rep.attr(QN_STR("represent"));
    return check(PyObject_Vectorcall(fn.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

// The body of Representor.represent_by_step: every combination of forced
// parentheses over the operands at every depth, in itertools.product order.
nb::object by_step(PyObject* root) {
    nb::object all = snapshot(rec_list_operands(root));
    Py_ssize_t n = seq_size(all.ptr());
    nb::object texts = check(PySet_New(nullptr));
    std::vector<char> on((size_t)n, 1);
    static PyObject* names = Py_BuildValue("(s)", "parenthesis");
    while (true) {
        nb::object force = check(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i)
            if (on[(size_t)i]) check(PyList_Append(force.ptr(), seq_item(all.ptr(), i)));
        Rep rep;
        nb::object text;
        if (rep.own_represent()) {
            text = represent_with(rep, root, Py_None, Py_True, force.ptr(), Py_False);
        } else {
            PyObject* argv[] = {nullptr, root, force.ptr()};
            nb::object fn = rep.attr(QN_STR("represent"));
            text = check(PyObject_Vectorcall(fn.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
        }
        check(PySet_Add(texts.ptr(), text.ptr()));
        // The next combination: the last position changes fastest, True first.
        Py_ssize_t j = n - 1;
        while (j >= 0 && !on[(size_t)j]) on[(size_t)j--] = 1;
        if (j < 0) break;
        on[(size_t)j] = 0;
    }
    return check(PySequence_List(texts.ptr()));
}

nb::object expression_represent(PyObject* self, PyObject* p, PyObject* latex) { return represent_node(self, p, latex); }

}  // namespace

nb::object represent(PyObject* root, PyObject* father, PyObject* is_primary, PyObject* parenthesis, PyObject* latex) {
    Rep rep;
    if (rep.own_represent()) return represent_with(rep, root, father, is_primary, parenthesis, latex);
    static PyObject* names = Py_BuildValue("(ssss)", "father", "is_primary_operand", "parenthesis", "latex");
    PyObject* argv[] = {nullptr, root, father, is_primary, parenthesis, latex};
    nb::object fn = rep.attr(QN_STR("represent"));
    return check(PyObject_Vectorcall(fn.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

nb::object text(PyObject* node) { return check(PyObject_Str(node)); }

// ------------------------------------------------------------ class bodies

void def_expression_text(Class& c) {
    c.def({"__repr__", "self"}, [](nb::handle self) { return check(PyObject_Str(self.ptr())); });
    c.def({"__str__", "self"}, [](nb::handle self) {
        if (resolves(self.ptr(), QN_STR("represent"), S.represent))
            return expression_represent(self.ptr(), Py_None, Py_False);
        return call_method(self, QN_STR("represent"));
    });
    c.def({"represent", "self, parenthesis=None, latex=False"}, [](nb::handle self, nb::handle p, nb::handle latex) {
        return expression_represent(self.ptr(), p.ptr(), latex.ptr());
    });
    S.represent = c.member("represent").release().ptr();
    c.def({"represent_by_step", "self"}, [](nb::handle self) {
        Rep rep;
        if (rep.own_by_step()) return by_step(self.ptr());
        return call(rep.attr(QN_STR("represent_by_step")), self);
    });
}

void def_atom_text(Class& c, Kind k) {
    if (k == K_AtomVariable)
        c.def({"__str__", "self"}, [](nb::handle self) { return field(self.ptr(), QN_STR("name")); });
    else
        c.def({"__str__", "self"},
              [](nb::handle self) { return check(PyObject_Str(field(self.ptr(), QN_STR("constant")).ptr())); });
    S.atom_str[k] = c.member("__str__").release().ptr();
}

void def_representor(nb::handle m) {
    Class c(m, "Representor", {},
            docstring({"A class to represent expressions or constraints in a human-readable way.",
                       "This class has all the logic to print the expressions on the terminal.",
                       "Many constraints have to be considered (printing in python priority of operands, maintain "
                       "parenthesis if provided by the user, provide options for printing with the maximum amount "
                       "of parenthesis and the minimum amount, etc.)"})
                .c_str());
    auto row = [](std::initializer_list<Kind> kinds) {
        nb::list r;
        for (Kind k : kinds) r.append(nb::handle(S.cls[k]));
        return r;
    };
    nb::list priorities;
    for (auto kinds : {row({K_PseudoBooleanExpression}), row({K_Atom}), row({K_If, K_Iff}), row({K_Or}), row({K_Xor}),
                       row({K_And}), row({K_Add, K_Substract}), row({K_Multiply}), row({K_Minus, K_Not}),
                       row({K_Power})})
        priorities.append(kinds);
    c.attr("priorities", priorities);
    // A son of the class beside a father of the class goes without
    // parentheses on that side. An implication over an equivalence keeps
    // them: "a <-> b -> c" reads as a <-> (b -> c).
    auto rule = [](Kind father, Kind son, bool primary) {
        nb::list r;
        r.append(nb::handle(S.cls[father]));
        r.append(nb::handle(S.cls[son]));
        r.append(nb::handle(primary ? Py_True : Py_False));
        return r;
    };
    nb::list rules;
    rules.append(rule(K_Add, K_Substract, false));
    rules.append(rule(K_Substract, K_Add, true));
    rules.append(rule(K_Iff, K_If, true));
    c.attr("associative_rules", rules);
    c.def_static({"get_priority", "op"}, [](nb::handle op) {
        Rep rep;
        return int_(rep.priority_native(op.ptr()));
    });
    S.rep_priority = c.member("get_priority").release().ptr();
    c.def_static({"should_have_parens", "father, son, is_primary_operand, parenthesis"},
                 [](nb::handle father, nb::handle son, nb::handle primary, nb::handle p) {
                     Rep rep;
                     return rep.should_native(father.ptr(), son.ptr(), primary.ptr(), p.ptr(), nullptr, -1);
                 });
    S.rep_should = c.member("should_have_parens").release().ptr();
    c.def_static({"_clean_parenthesis_param", "parenthesis"},
                 [](nb::handle p) { return Rep::clean_native(p.ptr()); });
    S.rep_clean = c.member("_clean_parenthesis_param").release().ptr();
    c.def_static({"represent", "root, father=None, is_primary_operand=True, parenthesis=None, latex=False"},
                 [](nb::handle root, nb::handle father, nb::handle primary, nb::handle p, nb::handle latex) {
                     Rep rep;
                     return represent_with(rep, root.ptr(), father.ptr(), primary.ptr(), p.ptr(), latex.ptr());
                 });
    S.rep_represent = c.member("represent").release().ptr();
    c.def_static({"to_latex", "str_repr"}, [](nb::handle s) { return Rep::latex_native(s.ptr()); });
    S.rep_latex = c.member("to_latex").release().ptr();
    c.def_static({"represent_by_step", "root"}, [](nb::handle root) { return by_step(root.ptr()); });
    S.rep_by_step = c.member("represent_by_step").release().ptr();
    c.def_static({"generate_str", "root, operands, parenthesis"}, [](nb::handle root, nb::handle ops, nb::handle p) {
        return Rep::generate_native(root.ptr(), ops.ptr(), p.ptr());
    });
    S.rep_generate = c.member("generate_str").release().ptr();
    S.Representor = c.finish().release().ptr();
}

}  // namespace modelling
