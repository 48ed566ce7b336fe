// CNFTranslator: the Tseitin translation of expressions into the clauses of
// a CNF, and Env, its C++ side (see tseitin.hpp).
//
// Encoding is one iterative walk: a node whose class resolves its steps to
// this module's functions gets a frame on an explicit stack (its operand
// literals gathered on a second stack), any other node is asked through its
// own `tseytin`. Clauses and fresh ids go straight into a plain CNF; the
// translator's encoding_level is counted natively and written back whenever
// Python code may look at it, and left raised by one for every encoding in
// progress when an error passes, as the Python steps leave it.
#include <algorithm>
#include <climits>
#include <exception>

#include "formulas/clauseset_api.hpp"
#include "qn_doc.hpp"
#include "qn_pyobj.hpp"
#include "tseitin.hpp"

namespace modelling {

using namespace qn;

TseitinState T;

void register_tseytin(PyObject* fn, NativeStep step) { T.steps.push_back({fn, step}); }

namespace {

enum Mode : int { M_REIFY, M_IMPLICIT, M_LIST };

// getattr(o, name), or an invalid object when the lookup fails (the error
// is dropped: the step that needs the attribute asks again and raises it).
nb::object attr_or_none(PyObject* o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o, name);
    if (!v) PyErr_Clear();
    return nb::steal(v);
}

bool steps_are(PyObject* o, const std::vector<std::pair<PyObject*, PyObject*>>& steps) {
    for (auto& [name, fn] : steps)
        if (type_lookup(o, name) != fn) return false;
    return true;
}

nb::object negate(PyObject* x) {
    long long v;
    if (small_int(x, v) && v != LLONG_MIN) return int_(-v);
    return check(PyNumber_Negative(x));
}

nb::object new_list(Py_ssize_t n) { return check(PyList_New(n)); }
void put(nb::handle list, Py_ssize_t i, nb::object v) { PyList_SET_ITEM(list.ptr(), i, v.release().ptr()); }
nb::object pair(nb::object a, nb::object b) {
    nb::object l = new_list(2);
    put(l, 0, std::move(a));
    put(l, 1, std::move(b));
    return l;
}
nb::object triple(nb::object a, nb::object b, nb::object c) {
    nb::object l = new_list(3);
    put(l, 0, std::move(a));
    put(l, 1, std::move(b));
    put(l, 2, std::move(c));
    return l;
}

// A frame of the walks whose literals are C ints: a node of the tree, its
// operands in ops, or with virtual_index >= 0 a node of a rewrite.
struct IntFrame {
    Kind kind;
    Py_ssize_t virtual_index;
    Operands ops;
    Py_ssize_t next, count;
    size_t base;  // its first operand literal
};

// Runs such a walk from the frames `enter(root)` pushes: enter(ref) for
// every operand ref in order (it pushes the literal of a leaf to lits, or a
// frame), then the literal close(frame, its operand literals, their count)
// in place of those literals. Gives the root's literal. virtual_ops(i) are
// the operand refs of the rewrite's node i.
template <class VirtualOps, class Enter, class Close>
long long walk_ints(uintptr_t root, std::vector<IntFrame>& stack, std::vector<long long>& lits,
                    VirtualOps&& virtual_ops, Enter&& enter, Close&& close) {
    enter(root);
    while (!stack.empty()) {
        IntFrame& f = stack.back();
        if (f.next < f.count) {
            uintptr_t op = f.virtual_index >= 0 ? virtual_ops((size_t)f.virtual_index)[f.next]
                                                : (uintptr_t)f.ops[f.next];
            ++f.next;
            enter(op);  // may push a frame: f is not used after
            continue;
        }
        const size_t b = f.base;
        long long lit = close(f, lits.data() + b, lits.size() - b);
        stack.pop_back();
        lits.resize(b);
        lits.push_back(lit);
    }
    return lits.back();
}

}  // namespace

// ------------------------------------------------------------ Env

struct Env::Frame {
    nb::object node;
    nb::object tree;  // an Xor of more than two operands: the tree whose literal it takes
    Operands ops;
    Py_ssize_t next = 0, count = 0;
    size_t base = 0;  // its first operand literal in lits_
    Kind kind = K_NONE;
    int mode = M_REIFY;
    bool counted = false;  // a tseytin_encode call of its own
    Py_ssize_t virtual_index = -1;  // a node of a rewrite (Virtual), not built
};

Env::Env(PyObject* translator) : self_(nb::borrow(translator)), uncaught_(std::uncaught_exceptions()) { load(); }

Env::~Env() {
    // An error is passing: the encodings it interrupted stay counted and the
    // ids taken stay taken.
    if (std::uncaught_exceptions() > uncaught_ && ((level_native_ && dirty_) || top_dirty_)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        auto put = [](PyObject* o, PyObject* name, long long x) {
            PyObject* v = PyLong_FromLongLong(x);
            if (!v || PyObject_SetAttr(o, name, v) < 0) PyErr_Clear();
            Py_XDECREF(v);
        };
        if (level_native_ && dirty_) put(self_.ptr(), QN_STR("encoding_level"), level_);
        if (top_dirty_) put(pool_.ptr(), QN_STR("_max_var"), top_);
        PyErr_Restore(type, value, tb);
    }
}

void Env::finish() { sync_out(); }

void Env::load() {
    PyObject* s = self_.ptr();
    own_new_var_ = resolves(s, QN_STR("new_var"), T.new_var);
    own_index_var_ = resolves(s, QN_STR("index_var"), T.index_var);
    own_add_clause_ = resolves(s, QN_STR("add_clause"), T.add_clause);
    own_add_clauses_ = resolves(s, QN_STR("add_clauses"), T.add_clauses);
    own_max_var_ = resolves(s, QN_STR("max_var"), T.max_var);
    own_set_min_ = resolves(s, QN_STR("set_minimum_vars"), T.set_minimum_vars);
    own_encode_ = resolves(s, QN_STR("tseytin_encode"), T.tseytin_encode);
    types_ = TypeCache<NodeInfo>();
    variables_.clear();

    nb::object level = attr_or_none(s, QN_STR("encoding_level"));
    level_native_ = level.is_valid() && small_int(level.ptr(), level_) && level_ > LLONG_MIN / 2 &&
                    level_ < LLONG_MAX / 2;
    dirty_ = false;
    implicit_ = -1;
    nb::object implicit = attr_or_none(s, QN_STR("implicit_cnf_level"));
    long long iv;
    if (implicit.is_valid()) {
        if (small_int(implicit.ptr(), iv)) implicit_ = iv == 1 || iv == 2 ? (int)iv : -1;
        else if (compare(implicit, int_(2), Py_EQ)) implicit_ = 2;
        else if (compare(implicit, int_(1), Py_EQ)) implicit_ = 1;
    }

    direct_ = top_dirty_ = watched_ = false;
    pool_ = clauses_ = mapping_ = cnf_ = nb::object();
    nb::object f = attr_or_none(s, QN_STR("formula"));
    if (!f.is_valid() || (PyObject*)Py_TYPE(f.ptr()) != T.CNF || !steps_are(f.ptr(), T.cnf_steps)) return;
    nb::object pool = attr_or_none(f.ptr(), QN_STR("var_manager"));
    if (!pool.is_valid() || (PyObject*)Py_TYPE(pool.ptr()) != T.VarManager || !steps_are(pool.ptr(), T.pool_steps))
        return;
    nb::object clauses = attr_or_none(f.ptr(), QN_STR("clauses"));
    nb::object mapping = attr_or_none(pool.ptr(), QN_STR("mapping"));
    nb::object top = attr_or_none(pool.ptr(), QN_STR("_max_var"));
    if (!clauses.is_valid() || !PyList_CheckExact(clauses.ptr()) || !mapping.is_valid() ||
        !PyDict_CheckExact(mapping.ptr()) || !top.is_valid() || !small_int(top.ptr(), top_) || top_ < 0 ||
        top_ > LLONG_MAX / 2)
        return;
    pool_ = pool;
    clauses_ = clauses;
    cnf_ = f;
    mapping_ = mapping;
    direct_ = true;
}

nb::object Env::formula() { return getattr(self_, QN_STR("formula")); }

// ---------------------------------------------------------------- level

void Env::sync_out() {
    if (level_native_ && dirty_) {
        setattr(self_, QN_STR("encoding_level"), int_(level_));
        dirty_ = false;
    }
    if (top_dirty_) {
        setattr(pool_, QN_STR("_max_var"), int_(top_));
        top_dirty_ = false;
    }
}

void Env::level_up() {
    if (level_native_) {
        ++level_;
        dirty_ = true;
        return;
    }
    nb::object v = getattr(self_, QN_STR("encoding_level"));
    setattr(self_, QN_STR("encoding_level"), check(PyNumber_InPlaceAdd(v.ptr(), int_(1).ptr())));
}

void Env::level_down() {
    if (level_native_) {
        --level_;
        dirty_ = true;
        return;
    }
    nb::object v = getattr(self_, QN_STR("encoding_level"));
    setattr(self_, QN_STR("encoding_level"), check(PyNumber_InPlaceSubtract(v.ptr(), int_(1).ptr())));
}

bool Env::level_is(long long v) {
    if (level_native_) return level_ == v;
    return compare(getattr(self_, QN_STR("encoding_level")), int_(v), Py_EQ);
}

// ---------------------------------------------------------------- the translator's operations

nb::object Env::new_var() {
    if (!own_new_var_) return python([&] { return call_method(self_, QN_STR("new_var")); });
    if (!direct_ || top_ >= LLONG_MAX / 2) return python([&] { return call_method(formula(), QN_STR("new_var")); });
    top_dirty_ = true;
    ++top_;
    return shared_int(top_) ? ints_.get(top_) : int_(top_);
}

// A literal whose int may come from ints_: an id up to the pool's counter,
// while the table stays in proportion to what the formula holds.
bool Env::shared_int(long long v) const {
    if (v == LLONG_MIN) return false;
    if (v < 0) v = -v;
    return direct_ && v != 0 && v <= top_ &&
           v <= 4 * (PyList_GET_SIZE(clauses_.ptr()) + PyDict_GET_SIZE(mapping_.ptr())) + 4096;
}

nb::object Env::negation(PyObject* x) {
    long long v;
    if (small_int(x, v) && shared_int(v)) return ints_.get(-v);
    return negate(x);
}

nb::object Env::index_var(PyObject* name) {
    if (!own_index_var_) return python([&] { return call_method(self_, QN_STR("index_var"), nb::handle(name)); });
    // A name of a str subclass may hash through Python code.
    if (direct_ && PyUnicode_CheckExact(name)) return check(PyObject_GetItem(mapping_.ptr(), name));
    return python([&] {
        nb::object pool = getattr(formula(), QN_STR("var_manager"));
        return getitem(getattr(pool, QN_STR("mapping")), nb::handle(name));
    });
}

nb::object Env::max_var() {
    if (!own_max_var_) return python([&] { return call_method(self_, QN_STR("max_var")); });
    if (direct_) return int_(top_);
    return python([&] { return call_method(formula(), QN_STR("max_var")); });
}

void Env::set_minimum_vars(PyObject* minimum) {
    if (!own_set_min_)
        return python([&] { call_method(self_, QN_STR("set_minimum_vars"), nb::handle(minimum)); });
    long long v;
    if (direct_ && small_int(minimum, v) && v < LLONG_MAX / 2) {
        if (v > top_) {
            top_ = v;
            top_dirty_ = true;
        }
        return;
    }
    python([&] {
        nb::object pool = getattr(formula(), QN_STR("var_manager"));
        call_method(pool, QN_STR("set_minimum_vars"), nb::handle(minimum));
    });
}

// A clause of non-zero small exact ints goes into a plain CNF as its
// add_clause would store it: the pool raised to its largest variable, the
// list kept away from the cycle collector.
bool Env::direct_clause(PyObject* clause) {
    if (!PyList_CheckExact(clause)) return false;
    Py_ssize_t n = PyList_GET_SIZE(clause);
    if (n == 0) return false;
    long long top = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long v;
        if (!small_int(PyList_GET_ITEM(clause, i), v) || v == 0 || v == LLONG_MIN) return false;
        if (v < 0) v = -v;
        if (v > top) top = v;
    }
    if (top > LLONG_MAX / 2) return false;
    store_clause(clause, top);
    return true;
}

// Appends a clause of non-zero small exact ints whose largest variable is
// `top` to the plain CNF, as its add_clause stores it.
void Env::store_clause(PyObject* clause, long long top) {
    if (top > top_) {
        top_ = top;
        top_dirty_ = true;
    }
    // Hot: once the formula has kept a clause of ints away from the
    // collector, it is watched for as long as it lives (we hold it), and
    // the next ones are untracked here as its keep_untracked would.
    if (watched_) {
        if (PyObject_GC_IsTracked(clause)) PyObject_GC_UnTrack(clause);
    } else {
        bool tracked = PyObject_GC_IsTracked(clause);
        formulas::untracked(cnf_, nb::borrow(clause));
        watched_ = tracked && !PyObject_GC_IsTracked(clause);
    }
    check(PyList_Append(clauses_.ptr(), clause));
}

void Env::add_clause(nb::object clause) {
    if (!own_add_clause_) return python([&] { call_method(self_, QN_STR("add_clause"), clause); });
    if (direct_ && direct_clause(clause.ptr())) return;
    python([&] { call_method(formula(), QN_STR("add_clause"), clause); });
}

void Env::add_clauses(nb::object clauses) {
    if (!own_add_clauses_) return python([&] { call_method(self_, QN_STR("add_clauses"), clauses); });
    if (!direct_ || !PyList_CheckExact(clauses.ptr()))
        return python([&] { call_method(formula(), QN_STR("add_clauses"), clauses); });
    // The formula's add_clauses is add_clause for each clause in order.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clauses.ptr()); ++i) {
        nb::object c = nb::borrow(PyList_GET_ITEM(clauses.ptr(), i));
        if (direct_ && direct_clause(c.ptr())) continue;
        python([&] { call_method(formula(), QN_STR("add_clause"), c); });
    }
}

// ---------------------------------------------------------------- encoding

const Env::NodeInfo& Env::info(PyObject* node) {
    return types_.get(Py_TYPE(node), [](PyTypeObject* t) {
        NodeInfo in;
        if (PyObject* fn = qn::mro_lookup(t, QN_STR("tseytin"))) {
            for (Kind k : {K_Bool, K_Not, K_And, K_Or, K_Xor})
                if (fn == T.tseytin[k]) in.step = k;
            if (in.step == K_NONE)
                for (auto& [f, step] : T.steps)
                    if (f == fn) in.native = step;
        }
        in.own_operands = qn::mro_lookup(t, QN_STR("tseytin_operands")) == T.tseytin_operands;
        PyObject* lo = qn::mro_lookup(t, QN_STR("list_operands"));
        for (Kind k : {K_AbelianSemiGroup, K_UnitaryExpression, K_BiExpression, K_AtomVariable, K_IntConstant})
            if (lo && lo == S.list_operands[k]) in.own_listing = true;
        return in;
    });
}

nb::object Env::encode(PyObject* expr) {
    if (own_encode_) return encode_here(expr);
    return python([&] { return call_method(self_, QN_STR("tseytin_encode"), nb::handle(expr)); });
}

nb::object Env::encode_here(PyObject* expr) {
    RecursionGuard guard(" while encoding an expression");
    size_t base = stack_.size();
    nb::object r = enter(expr);
    return r.is_valid() ? r : run(base);
}

nb::object Env::step(PyObject* node, Kind k, bool implicit) {
    if (k == K_Bool) return index_var(field(node, QN_STR("name")).ptr());
    size_t base = stack_.size();
    push(node, k, implicit ? M_IMPLICIT : M_REIFY, false);
    return run(base);
}

nb::object Env::operand_literals(PyObject* node) {
    size_t base = stack_.size();
    push(node, K_NONE, M_LIST, false);
    return run(base);
}

nb::object Env::child(PyObject* op) {
    if (own_encode_) return enter(op);
    return python([&] { return call_method(self_, QN_STR("tseytin_encode"), nb::handle(op)); });
}

// One tseytin_encode call: the literal of `node`, or an invalid object when
// the node's frame was pushed.
nb::object Env::enter(PyObject* given) {
    if (checking_) {
        Kind k = exact_kind(given);
        if (k == K_NONE || !(*pristine_)(k)) throw Unchecked{};
        // The node its rewrite puts in its place is encoded instead.
        if (k == K_If || k == K_Iff) return enter_ref(rewrite(given, k));
    }
    level_up();
    nb::object held;
    PyObject* node = given;
    if (asserting_ && implicit_ == 2 && level_is(2) && isinst(node, S.cls[K_Or])) {
        held = python([&] { return try_flatten(node); });
        if (assert_clause(held.ptr())) {
            level_down();
            return nb::none();
        }
        node = held.ptr();  // an empty disjunction is no clause: it is reified (false)
    }
    NodeInfo in = info(node);
    switch (in.step) {
        case K_Bool: {
            // The literal of a repeated variable node, found once per walk.
            bool plain = direct_ && own_index_var_ && exact_kind(node) == K_Bool;
            if (plain)
                if (PyObject** known = variables_.find(node)) return finish_counted(nb::borrow(*known));
            nb::object name = field(node, QN_STR("name"));
            nb::object lit = index_var(name.ptr());
            if (plain && PyUnicode_CheckExact(name.ptr())) variables_.put(node, lit.ptr());  // held by mapping_
            return finish_counted(std::move(lit));
        }
        case K_Not:
        case K_And:
        case K_Or:
        case K_Xor:
            push(node, in.step, M_REIFY, true, &in);
            return {};
        default:
            break;
    }
    if (in.native) return finish_counted(in.native(*this, node));
    nb::object r = python([&] { return call_method(nb::handle(node), QN_STR("tseytin"), self_); });
    return finish_counted(std::move(r));
}

uintptr_t Env::virtual_node(Kind k, uintptr_t a, uintptr_t b) {
    virtual_.push_back({k, b ? 2 : 1, {a, b}});
    return ((uintptr_t)(virtual_.size() - 1) << 1) | 1;
}

// What the rewrite makes of a pristine If or Iff (see pristine_rewrite), as
// Virtual records over the node's operands, which are rewritten as they are
// met. Gives up where the rewrite would not be the one of pristine classes.
uintptr_t Env::rewrite(PyObject* node, Kind k) {
    PristineKinds& ok = *pristine_;
    if (!(ok(K_Or) && ok(K_Not) && ok(K_And) && ok(K_If))) throw Unchecked{};
    Operands ops;
    operands_of(node, ops);
    std::vector<uintptr_t> items;
    items.reserve((size_t)ops.size());
    for (Py_ssize_t i = 0; i < ops.size(); ++i) {
        if (!is_expression(ops[i])) throw Unchecked{};  // the rewrite leaves such operands alone or drops None
        items.push_back((uintptr_t)ops[i]);             // held by the node, itself held by the constraint
    }
    // x implies y: Or(Not(x), y).
    auto implication = [&](uintptr_t x, uintptr_t y) { return virtual_node(K_Or, virtual_node(K_Not, x), y); };
    if (k == K_If) {
        if (items.size() != 2) throw Unchecked{};
        return implication(items[0], items[1]);
    }
    if (items.size() < 2) throw Unchecked{};
    // The complete tree of pair_up, each pair x, y made And(x -> y, y -> x).
    while (items.size() > 2) {
        std::vector<uintptr_t> next;
        next.reserve(items.size() / 2 + 1);
        for (size_t i = 0; i < items.size(); i += 2)
            next.push_back(i + 1 < items.size()
                               ? virtual_node(K_And, implication(items[i], items[i + 1]),
                                              implication(items[i + 1], items[i]))
                               : items[i]);
        items.swap(next);
    }
    return virtual_node(K_And, implication(items[0], items[1]), implication(items[1], items[0]));
}

// tseytin_encode of an operand ref: a node of the constraint, or a Virtual,
// which gets a frame of its kind as a pristine node of that kind would.
nb::object Env::enter_ref(uintptr_t ref) {
    if (!(ref & 1)) return enter((PyObject*)ref);
    const Virtual& v = virtual_[ref >> 1];
    level_up();
    Frame f;
    f.kind = v.kind;
    f.mode = M_REIFY;
    f.counted = true;
    f.base = lits_.size();
    f.count = v.count;
    f.virtual_index = (Py_ssize_t)(ref >> 1);
    stack_.push_back(std::move(f));
    return {};
}

nb::object Env::finish_counted(nb::object r) {
    if (r.is_none()) raise(PyExc_Exception, "Result of the reification should be a literal");
    level_down();
    return r;
}

void Env::push(PyObject* node, Kind k, int mode, bool counted, const NodeInfo* known) {
    Frame f;
    f.node = nb::borrow(node);
    f.kind = k;
    f.mode = mode;
    f.counted = counted;
    f.base = lits_.size();
    if (k == K_Xor && mode == M_REIFY) {
        nb::object ops = field(node, QN_STR("operands"));
        if (length(ops) != 2) {
            // (Pristine Xor nodes, checked, build it without Python code.)
            f.tree = checking_ ? as_complete_tree(ops.ptr(), S.cls[K_Xor])
                               : python([&] { return as_complete_tree(ops.ptr(), S.cls[K_Xor]); });
            f.count = 1;
            stack_.push_back(std::move(f));
            return;
        }
    }
    NodeInfo in = known ? *known : info(node);
    if (mode != M_LIST && !in.own_operands) {
        nb::object got = python([&] {
            nb::object r = call_method(nb::handle(node), QN_STR("tseytin_operands"), self_);
            return check(PySequence_List(r.ptr()));
        });
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(got.ptr()); ++i)
            lits_.push_back(nb::borrow(PyList_GET_ITEM(got.ptr(), i)));
    } else if (in.own_listing) {
        operands_of(node, f.ops);
        f.ops.prefetch();
        f.count = f.ops.size();
    } else {
        python([&] { operands_of(node, f.ops); });
        f.count = f.ops.size();
    }
    stack_.push_back(std::move(f));
}

nb::object Env::run(size_t base) {
    while (true) {
        Frame& f = stack_.back();
        if (f.next < f.count && f.virtual_index >= 0) {
            uintptr_t op = virtual_[(size_t)f.virtual_index].ops[f.next];
            ++f.next;
            nb::object r = enter_ref(op);  // may push a frame: f is not used after
            if (r.is_valid()) lits_.push_back(std::move(r));
            continue;
        }
        if (f.next < f.count) {
            nb::object op = f.tree.is_valid() ? f.tree : nb::borrow(f.ops[f.next]);
            ++f.next;
            nb::object r = child(op.ptr());  // may push a frame: f is not used after
            if (r.is_valid()) lits_.push_back(std::move(r));
            continue;
        }
        bool counted = f.counted;
        nb::object r = complete();
        if (counted) r = finish_counted(std::move(r));
        if (stack_.size() == base) return r;
        lits_.push_back(std::move(r));
    }
}

// The step of the top frame, whose operand literals are all there; pops it.
nb::object Env::complete() {
    Frame& f = stack_.back();
    const size_t b = f.base;
    const Py_ssize_t n = (Py_ssize_t)(lits_.size() - b);
    auto lit = [&](Py_ssize_t i) { return lits_[b + (size_t)i].ptr(); };
    nb::object r = nb::none();
    if (f.mode == M_LIST) {
        r = new_list(n);
        for (Py_ssize_t i = 0; i < n; ++i) put(r, i, nb::borrow(lit(i)));
    } else if (f.mode == M_IMPLICIT) {
        if (f.kind == K_And) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (lit(i) == Py_None) continue;
                nb::object unit = new_list(1);
                put(unit, 0, nb::borrow(lit(i)));
                add_clause(unit);
            }
        } else {
            Py_ssize_t m = 0;
            for (Py_ssize_t i = 0; i < n; ++i) m += lit(i) != Py_None;
            if (m) {
                nb::object clause = new_list(m);
                for (Py_ssize_t i = 0, j = 0; i < n; ++i)
                    if (lit(i) != Py_None) put(clause, j++, nb::borrow(lit(i)));
                add_clause(clause);
            }
        }
    } else if (f.tree.is_valid()) {
        r = nb::borrow(lit(0));
    } else {
        switch (f.kind) {
            case K_Not:
                if (n != 1) raise(PyExc_Exception, "Expected a single var_operand, but found " + std::to_string(n));
                r = negation(lit(0));
                break;
            case K_And:
            case K_Or: {
                // And: [-x1, ..., -xn, v], then [-v, xi]; Or: every sign flipped.
                bool conj = f.kind == K_And;
                r = new_var();
                nb::object first = new_list(n + 1);
                for (Py_ssize_t i = 0; i < n; ++i) put(first, i, conj ? negation(lit(i)) : nb::borrow(lit(i)));
                put(first, n, conj ? r : negation(r.ptr()));
                add_clause(first);
                nb::object nr = negation(r.ptr());
                for (Py_ssize_t i = 0; i < n; ++i)
                    add_clause(conj ? pair(nr, nb::borrow(lit(i))) : pair(r, negation(lit(i))));
                break;
            }
            case K_Xor: {
                if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
                if (n < 2)
                    raise(PyExc_ValueError,
                          "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
                nb::object l = nb::borrow(lit(0)), rr = nb::borrow(lit(1));
                r = new_var();
                nb::object nl = negation(l.ptr()), nrr = negation(rr.ptr()), ni = negation(r.ptr());
                nb::object four = new_list(4);
                put(four, 0, triple(nl, nrr, ni));
                put(four, 1, triple(l, rr, ni));
                put(four, 2, triple(l, nrr, r));
                put(four, 3, triple(nl, rr, r));
                add_clauses(four);
                break;
            }
            default:
                break;
        }
    }
    lits_.resize(b);
    stack_.pop_back();
    return r;
}

nb::object Env::encode_unrewritten(PyObject* constraint) {
    if (!direct_ || !own_encode_ || !own_new_var_ || !own_index_var_ || !own_add_clause_ || !own_add_clauses_ ||
        !level_native_ || implicit_ == 2)
        return {};
    pristine_.emplace();
    if (!pristine_->records()) return {};
    const Py_ssize_t clauses = PyList_GET_SIZE(clauses_.ptr());
    const long long top = top_, level = level_;
    const bool top_dirty = top_dirty_, dirty = dirty_;
    const size_t frames = stack_.size(), lits = lits_.size();
    // Only these walks change the formula and the counters (no Python code
    // runs in them): a walk that gives up puts them back as they were.
    auto undo = [&] {
        virtual_.clear();
        stack_.resize(frames);
        lits_.resize(lits);
        check(PyList_SetSlice(clauses_.ptr(), clauses, PyList_GET_SIZE(clauses_.ptr()), nullptr));
        top_ = top;
        top_dirty_ = top_dirty;
        level_ = level;
        dirty_ = dirty;
    };
    checking_ = true;
    virtual_.clear();
    try {
        // The walks make a clause list or two per node and no cycle, and
        // run no Python code that could see the collector paused.
        CollectorPaused quiet;
        nb::object r;
        try {
            r = encode_ints(constraint);
        } catch (Unchecked&) {
            undo();  // the node-by-node walk takes the nodes that one leaves
            r = encode_here(constraint);
        }
        checking_ = false;
        virtual_.clear();
        return r;
    } catch (...) {
        checking_ = false;
        undo();
        return {};
    }
}

// A literal as a clause holds it: the shared int while shared_int allows.
nb::object Env::literal_int(long long v) { return shared_int(v) ? ints_.get(v) : int_(v); }

// The id of a variable node, as index_var gives it, when it is a small int
// a clause can hold as it is.
long long Env::variable_int(PyObject* node) {
    nb::object name = field(node, F_NAME);
    if (!PyUnicode_CheckExact(name.ptr())) throw Unchecked{};  // it may hash through Python code
    PyObject* id = PyDict_GetItemWithError(mapping_.ptr(), name.ptr());
    long long v;
    if (!id || !small_int(id, v) || v == 0 || v == LLONG_MIN || v > LLONG_MAX / 2 || v < -(LLONG_MAX / 2)) {
        PyErr_Clear();
        throw Unchecked{};
    }
    return v;
}

// The walk of encode_unrewritten for constraints of Bool, Not, And, Or,
// two-operand Xor, If and Iff nodes whose variables are mapped to small
// ints, with literals kept as C ints until they go into a clause: the
// clauses, their order and the ids of the node-by-node walk (the step of
// each kind below is that walk's, see complete). Throws Unchecked at the
// first node it does not take, before any Python code would run.
nb::object Env::encode_ints(PyObject* constraint) {
    PristineKinds& ok = *pristine_;
    std::vector<IntFrame> stack;
    std::vector<long long> lits;
    auto clause = [&](const long long* xs, size_t n) {
        long long top = 0;
        for (size_t i = 0; i < n; ++i) top = std::max(top, xs[i] < 0 ? -xs[i] : xs[i]);
        nb::object c = new_list((Py_ssize_t)n);
        for (size_t i = 0; i < n; ++i) put(c, (Py_ssize_t)i, literal_int(xs[i]));
        store_clause(c.ptr(), top);
    };
    auto fresh = [&] {
        if (top_ >= LLONG_MAX / 2) throw Unchecked{};
        top_dirty_ = true;
        return ++top_;
    };
    // The literal of a variable goes to lits; any other node gets a frame.
    auto enter = [&](uintptr_t ref) {
        if (!(ref & 1)) {
            PyObject* node = (PyObject*)ref;  // held by the constraint
            Kind k = exact_kind(node);
            if (k == K_NONE || !ok(k)) throw Unchecked{};
            if (k == K_Bool) {
                lits.push_back(variable_int(node));
                return;
            }
            if (k == K_If || k == K_Iff) {
                ref = rewrite(node, k);
            } else {
                if (k != K_Not && k != K_And && k != K_Or && k != K_Xor) throw Unchecked{};
                IntFrame f{k, -1, Operands(), 0, 0, lits.size()};
                operands_of(node, f.ops);
                f.count = f.ops.size();
                if ((k == K_Not && f.count != 1) || (k == K_Xor && f.count != 2)) throw Unchecked{};
                f.ops.prefetch();
                stack.push_back(std::move(f));
                return;
            }
        }
        const Virtual& v = virtual_[ref >> 1];
        stack.push_back({v.kind, (Py_ssize_t)(ref >> 1), Operands(), 0, v.count, lits.size()});
    };
    auto close = [&](const IntFrame& f, const long long* x, size_t n) {
        if (f.kind == K_Not) {
            if (n != 1) throw Unchecked{};
            return -x[0];
        }
        long long lit = fresh();
        if (f.kind == K_Xor) {
            long long l = x[0], r = x[1];
            long long four[4][3] = {{-l, -r, -lit}, {l, r, -lit}, {l, -r, lit}, {-l, r, lit}};
            for (auto& c : four) clause(c, 3);
            return lit;
        }
        // And: [-x1, ..., -xn, v], then [-v, xi]; Or: every sign flipped.
        long long s = f.kind == K_And ? -1 : 1;
        nb::object first = new_list((Py_ssize_t)n + 1);
        long long top = lit;
        for (size_t i = 0; i < n; ++i) {
            long long y = s * x[i];
            top = std::max(top, y < 0 ? -y : y);
            put(first, (Py_ssize_t)i, literal_int(y));
        }
        put(first, (Py_ssize_t)n, literal_int(-s * lit));
        store_clause(first.ptr(), top);
        for (size_t i = 0; i < n; ++i) {
            long long two[2] = {s * lit, -s * x[i]};
            clause(two, 2);
        }
        return lit;
    };
    auto virtual_ops = [&](size_t i) { return virtual_[i].ops; };
    return literal_int(walk_ints((uintptr_t)constraint, stack, lits, virtual_ops, enter, close));
}

// In the translator's implicit mode, a flattened Or directly below a
// conjunction that is being asserted is asserted as one clause instead of
// reified, when it has operands. True when it was.
bool Env::assert_clause(PyObject* flat) {
    if (length(python([&] { return list_operands(flat); })) == 0) return false;
    if (resolves(flat, QN_STR("implicit_cnf_encode"), T.implicit_cnf_encode[K_Or])) step(flat, K_Or, true);
    else if (resolves(flat, QN_STR("implicit_cnf_encode"), T.implicit_cnf_encode[K_And])) step(flat, K_And, true);
    else python([&] { call_method(nb::handle(flat), QN_STR("implicit_cnf_encode"), self_); });
    return true;
}

void Env::assert_conjunction(PyObject* root) {
    level_up();
    nb::object flat = python([&] { return try_flatten(root); });
    auto shift = [&](int by) {
        python([&] {
            nb::object v = getattr(self_, QN_STR("implicit_cnf_level"));
            nb::object nv = check(by > 0 ? PyNumber_InPlaceAdd(v.ptr(), int_(1).ptr())
                                         : PyNumber_InPlaceSubtract(v.ptr(), int_(1).ptr()));
            setattr(self_, QN_STR("implicit_cnf_level"), nv);
        });
    };
    shift(1);
    struct Asserting {
        bool& flag;
        bool was;
        ~Asserting() { flag = was; }
    } asserting{asserting_, asserting_};
    asserting_ = true;
    if (resolves(flat.ptr(), QN_STR("implicit_cnf_encode"), T.implicit_cnf_encode[K_And]))
        step(flat.ptr(), K_And, true);
    else
        python([&] { call_method(flat, QN_STR("implicit_cnf_encode"), self_); });
    shift(-1);
    level_down();
}

// ------------------------------------------------------------ the rewrite before encoding

namespace {

// The class's version (0 when none can be had).
unsigned int tag_of(PyObject* cls) { return qn::type_version(reinterpret_cast<PyTypeObject*>(cls)); }

// The class's namespace holds exactly what it held when the module was ready
// (besides the __slotnames__ that copyreg caches there the first time an
// instance is copied or pickled).
bool as_recorded(PyObject* cls, PyObject* recorded) {
    PyObject* now = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    if (!recorded) return false;
    Py_ssize_t extra = 0;
    if (PyObject* names = PyDict_GetItemWithError(now, QN_STR("__slotnames__")); names && PyList_CheckExact(names))
        extra = PyDict_GetItemWithError(recorded, QN_STR("__slotnames__")) ? 0 : 1;
    if (PyErr_Occurred()) PyErr_Clear();
    if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(recorded) + extra) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(recorded, &pos, &key, &value))
        if (PyDict_GetItemWithError(now, key) != value) {
            PyErr_Clear();
            return false;
        }
    return true;
}

// A class (the node class of kind k, or the record class for K_NONE) whose
// namespace and bases' namespaces are as recorded. The version tag changes
// with any assignment to the class or a base; a tag once checked is kept.
bool as_loaded(PyObject* cls, Kind k) {
    unsigned int& good = k == K_NONE ? T.properties_tag : T.tag[k];
    unsigned int tag = tag_of(cls);
    if (!tag) return false;
    if (tag == good) return true;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (base == (PyObject*)&PyBaseObject_Type) continue;
        Kind kb = base == S.Properties ? K_NONE : class_kind(base);
        if ((kb == K_NONE && base != S.Properties) || !as_recorded(base, kb == K_NONE ? T.properties_dict : T.dict[kb]))
            return false;
    }
    good = tag;
    return true;
}

bool concrete(Kind k) {
    switch (k) {
        case K_Expression:
        case K_Operation:
        case K_AbelianSemiGroup:
        case K_UnitaryExpression:
        case K_BiExpression:
        case K_PseudoBooleanExpression:
        case K_Atom:
        case K_NONE:
            return false;
        default:
            return true;
    }
}

}  // namespace

PristineKinds::PristineKinds() : records_(as_loaded(S.Properties, K_NONE)) {
    std::fill(std::begin(known_), std::end(known_), -1);
}

bool PristineKinds::compute(Kind k) { return records_ && concrete(k) && as_loaded(S.cls[k], k); }

namespace {

nb::object tuple_of(std::vector<nb::object>& items, size_t from) {
    nb::object t = check(PyTuple_New((Py_ssize_t)(items.size() - from)));
    for (size_t i = from; i < items.size(); ++i)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)(i - from), items[i].release().ptr());
    return t;
}

// The fixed point of map_tree_convergence(try_simplify) computed in one
// pass, for a tree made only of nodes of pristine classes: there the
// passes are pure (copies, If into Or(Not(l), r), Iff into its tree of
// implications) and the fixed point is that of the two rewrite rules, so
// only the nodes above an If or an Iff are rebuilt and a tree without them is
// its own result. An invalid object when some node is of another class.
nb::object pristine_rewrite(PyObject* root) {
    PristineKinds ok;
    if (!ok.records()) return {};
    Fold<nb::object> walk;
    auto enter = [&](PyObject* node) -> Visit {
        Kind k = exact_kind(node);
        if (k == K_NONE) {
            if (is_expression(node)) return V_REFUSE;
            walk.out.push_back(nb::borrow(node));  // try_simplify leaves other values alone
            return V_LEAF;
        }
        if (!ok(k)) return V_REFUSE;
        Shape sh = shape_of(k);
        if (sh == SH_VARIABLE || sh == SH_CONSTANT) {
            walk.out.push_back(nb::borrow(node));
            return V_LEAF;
        }
        if ((k == K_If || k == K_Iff) && !(ok(K_Or) && ok(K_Not) && ok(K_And) && ok(K_If))) return V_REFUSE;
        walk.open(node, k);
        return V_OPEN;
    };
    auto close = [&](Fold<nb::object>::Frame& f) -> nb::object {
        std::vector<nb::object>& out = walk.out;
        size_t b = f.base;
        if (f.k == K_If) {
            if (out.size() - b != 2) return {};
            return implication(out[b].ptr(), out[b + 1].ptr());
        }
        if (f.k == K_Iff) {
            if (out.size() - b < 2) return {};
            std::vector<nb::object> items(out.begin() + (std::ptrdiff_t)b, out.end());
            return pair_up(std::move(items), [](nb::handle x, nb::handle y) {
                nb::object l = implication(x.ptr(), y.ptr()), rr = implication(y.ptr(), x.ptr());
                return make_nary(S.cls[K_And], nb::make_tuple(l, rr));
            });
        }
        // A node none of whose operands changed is its own result.
        for (size_t j = b; j < out.size(); ++j)
            if (out[j].ptr() != f.ops[(Py_ssize_t)(j - b)])
                return construct(reinterpret_cast<PyObject*>(Py_TYPE(f.node.ptr())), tuple_of(out, b));
        return f.node;
    };
    return walk.run(root, enter, close);
}

// The step of try_simplify for one node.
nb::object simplify_node(PyObject* x) {
    if (!is_expression(x)) return nb::borrow(x);
    PyObject* fn = type_lookup(x, QN_STR("tseytin_simplify"));
    if (fn && fn == T.tseytin_simplify[K_Expression]) return nb::borrow(x);
    if (fn && fn == T.tseytin_simplify[K_If]) return if_simplify(x);
    if (fn && fn == T.tseytin_simplify[K_Iff]) return iff_simplify(x);
    return call_method(nb::handle(x), QN_STR("tseytin_simplify"));
}

}  // namespace

void note_pristine_classes() {
    auto record = [](PyObject* cls, PyObject*& dict, unsigned int& tag) {
        dict = check(PyDict_Copy(reinterpret_cast<PyTypeObject*>(cls)->tp_dict)).release().ptr();
        tag = tag_of(cls);
    };
    for (int k = K_Expression; k < K_COUNT; ++k)
        if (S.cls[k]) record(S.cls[k], T.dict[k], T.tag[k]);
    record(S.Properties, T.properties_dict, T.properties_tag);
}

nb::object tseitin_rewrite(PyObject* c) {
    if (is_expression(c) && resolves(c, QN_STR("map_tree_convergence"), T.map_tree_convergence)) {
        if (nb::object r = pristine_rewrite(c); r.is_valid()) return r;
        static const NodeFn fn = [](PyObject* x) { return simplify_node(x); };
        return map_tree_convergence(c, fn);
    }
    return call_method(nb::handle(c), QN_STR("map_tree_convergence"), nb::handle(T.try_simplify));
}

// ------------------------------------------------------------ the floor

// A benchmark aid (bench/translate.py calls it through the capsule): the
// objects that Problem(root).to_cnf_dimacs() makes for a tree of Bool, Not,
// And, Or, If and Iff nodes, made by the leanest loops we can write and
// nothing else. A walk finds the variables in the order the problem lists
// them (shallower first, then left to right), each name with the node of
// its last occurrence: the problem's mapping. Each then gets its
// pool mapping entries both ways, numbered from 1, as the pool's add_var
// makes them. The encoding walk then makes the clause lists of ints that
// the translation stores, in its order and numbering (an If or an Iff
// encoded as its rewrite would be, its operands once per place in it), and
// keeps them away from the cycle collector as a formula does. Literals are
// plain C ints until they go into a clause; each value is one int object
// shared by every clause that holds it. The collector stays on. Returns
// (clauses, mapping, inverse_mapping, the problem's mapping).
nb::object floor_translate(PyObject* root) {
    nb::object found = check(PyDict_New()), mapping = check(PyDict_New()), inverse = check(PyDict_New()),
               clauses = new_list(0);
    // No Python code runs in the walks: every node is held by the tree.
    // field(), not peek_field(): the generic layout path (3.10, and
    // QUELMOR_GENERIC_LAYOUT) reads no field in place.
    auto name_of = [](PyObject* node) {
        nb::object name = field(node, F_NAME);
        if (!PyUnicode_CheckExact(name.ptr())) raise(PyExc_TypeError, "a variable without a str name");
        return name;
    };
    // Depth first (nodes in about the order they were made in), the
    // occurrences of variables kept by depth in the order met.
    std::vector<std::pair<size_t, PyObject*>> todo{{0, root}};
    std::vector<std::vector<PyObject*>> occurrences;  // by depth
    while (!todo.empty()) {
        auto [depth, node] = todo.back();
        todo.pop_back();
        Kind k = exact_kind(node);
        if (k == K_Bool) {
            if (occurrences.size() <= depth) occurrences.resize(depth + 1);
            occurrences[depth].push_back(node);
            continue;
        }
        if (k != K_Not && k != K_And && k != K_Or && k != K_If && k != K_Iff)
            raise(PyExc_TypeError, "the floor takes Bool, Not, And, Or, If and Iff nodes only");
        Operands ops;
        operands_of(node, ops);
        ops.prefetch();
        for (Py_ssize_t i = ops.size(); i-- > 0;) todo.push_back({depth + 1, ops[i]});
    }
    for (auto& level : occurrences)
        for (PyObject* node : level) check(PyDict_SetItem(found.ptr(), name_of(node).ptr(), node));
    long long top = 0;
    Py_ssize_t pos = 0;
    PyObject *name, *node;
    while (PyDict_Next(found.ptr(), &pos, &name, &node)) {
        nb::object id = int_(++top);
        check(PyDict_SetItem(mapping.ptr(), name, id.ptr()));
        check(PyDict_SetItem(inverse.ptr(), id.ptr(), name));
    }
    LiteralInts ints;  // ids up to top
    auto clause = [&](const std::vector<long long>& xs) {
        nb::object c = new_list((Py_ssize_t)xs.size());
        for (size_t i = 0; i < xs.size(); ++i) put(c, (Py_ssize_t)i, ints.get(xs[i]));
        PyObject_GC_UnTrack(c.ptr());
        check(PyList_Append(clauses.ptr(), c.ptr()));
    };
    // An operand ref: a node of the tree (even) or, odd, twice the index of
    // a node of a rewrite plus one: Or(Not(x), y) for an If, the pair tree
    // of And(x -> y, y -> x) for an Iff.
    struct Rewritten {
        Kind kind;
        Py_ssize_t count;
        uintptr_t ops[2];
    };
    std::vector<Rewritten> rewritten;
    auto made = [&](Kind k, uintptr_t a, uintptr_t b = 0) {
        rewritten.push_back({k, b ? 2 : 1, {a, b}});
        return ((uintptr_t)(rewritten.size() - 1) << 1) | 1;
    };
    auto implies = [&](uintptr_t x, uintptr_t y) { return made(K_Or, made(K_Not, x), y); };
    std::vector<IntFrame> stack;  // virtual_index: its Rewritten
    std::vector<Operands> held;  // the operands of the Ifs and Iffs met, which refs point to
    std::vector<long long> lits, buf;
    // The literal of a leaf goes to lits; any other node gets a frame.
    auto enter = [&](uintptr_t ref) {
        if (!(ref & 1)) {
            PyObject* node = (PyObject*)ref;
            Kind k = exact_kind(node);
            if (k == K_Bool) {
                PyObject* id = PyDict_GetItemWithError(mapping.ptr(), name_of(node).ptr());
                if (!id) throw nb::python_error();  // every name was found above
                lits.push_back(PyLong_AsLongLong(id));
                return;
            }
            Operands ops;
            operands_of(node, ops);
            ops.prefetch();
            if (k != K_If && k != K_Iff) {
                Py_ssize_t n = ops.size();
                stack.push_back({k, -1, std::move(ops), 0, n, lits.size()});
                return;
            }
            std::vector<uintptr_t> items;
            for (Py_ssize_t i = 0; i < ops.size(); ++i) items.push_back((uintptr_t)ops[i]);
            held.push_back(std::move(ops));
            if (items.size() < 2 || (k == K_If && items.size() != 2)) raise(PyExc_ValueError, "a short If or Iff");
            while (k == K_Iff && items.size() > 2) {
                std::vector<uintptr_t> next;
                for (size_t i = 0; i < items.size(); i += 2)
                    next.push_back(i + 1 < items.size() ? made(K_And, implies(items[i], items[i + 1]),
                                                               implies(items[i + 1], items[i]))
                                                        : items[i]);
                items.swap(next);
            }
            ref = k == K_If ? implies(items[0], items[1])
                            : made(K_And, implies(items[0], items[1]), implies(items[1], items[0]));
        }
        const Rewritten& r = rewritten[ref >> 1];
        stack.push_back({r.kind, (Py_ssize_t)(ref >> 1), Operands(), 0, r.count, lits.size()});
    };
    auto close = [&](const IntFrame& f, const long long* x, size_t n) {
        if (f.kind == K_Not) {
            if (n != 1) raise(PyExc_ValueError, "a Not of other than one operand");
            return -x[0];
        }
        // And: [-x1, ..., -xn, v], then [-v, xi]; Or: every sign flipped.
        long long s = f.kind == K_And ? -1 : 1, lit = ++top;
        buf.clear();
        for (size_t i = 0; i < n; ++i) buf.push_back(s * x[i]);
        buf.push_back(-s * lit);
        clause(buf);
        for (size_t i = 0; i < n; ++i) {
            buf.assign({s * lit, -s * x[i]});
            clause(buf);
        }
        return lit;
    };
    auto virtual_ops = [&](size_t i) { return rewritten[i].ops; };
    clause({walk_ints((uintptr_t)root, stack, lits, virtual_ops, enter, close)});
    return nb::make_tuple(clauses, mapping, inverse, found);
}

// ------------------------------------------------------------ registering variables

void register_variables(nb::handle translator, nb::handle values) {
    // Natively for a fresh translator of ours over a plain CNF and pool:
    // each Bool (of the class as loaded) with a name of exact str takes the
    // next id and its two mapping entries, as the pool's add_var gives
    // them. The mappings then hold exact str and int keys only, so no
    // Python code runs until the first other variable, from which on
    // everything goes through var().
    nb::object pool, mapping, inverse, top_held;
    long long top = 0;
    PristineKinds pristine;  // a Bool's name is then read without Python code
    bool native = resolves(translator.ptr(), QN_STR("var"), T.var) && pristine(K_Bool);
    if (native) {
        nb::object f = attr_or_none(translator.ptr(), QN_STR("formula"));
        native = f.is_valid() && (PyObject*)Py_TYPE(f.ptr()) == T.CNF && steps_are(f.ptr(), T.cnf_steps);
        if (native) pool = attr_or_none(f.ptr(), QN_STR("var_manager"));
        native = native && pool.is_valid() && (PyObject*)Py_TYPE(pool.ptr()) == T.VarManager &&
                 steps_are(pool.ptr(), T.pool_steps);
    }
    if (native) {
        mapping = attr_or_none(pool.ptr(), QN_STR("mapping"));
        inverse = attr_or_none(pool.ptr(), QN_STR("inverse_mapping"));
        top_held = attr_or_none(pool.ptr(), QN_STR("_max_var"));
        native = mapping.is_valid() && PyDict_CheckExact(mapping.ptr()) && !PyDict_GET_SIZE(mapping.ptr()) &&
                 inverse.is_valid() && PyDict_CheckExact(inverse.ptr()) && !PyDict_GET_SIZE(inverse.ptr()) &&
                 top_held.is_valid() && small_int(top_held.ptr(), top) && top >= 0 && top < LLONG_MAX / 2;
    }
    const long long start = top;
    // The counter as the pool's own steps leave it, also when a mapping
    // entry could not be made.
    auto write_back = [&] {
        if (top != start) setattr(pool, QN_STR("_max_var"), int_(top));
        native = false;
    };
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PyList_GET_ITEM(values.ptr(), i);  // held by the list, which nobody else sees
        if (v == S.TRUE || v == S.FALSE) continue;
        if (native && exact_kind(v) == K_Bool) {
            nb::object name = field(v, F_NAME);
            if (PyUnicode_CheckExact(name.ptr())) {
                nb::object id = int_(top + 1);
                ++top;
                if (PyDict_SetItem(mapping.ptr(), name.ptr(), id.ptr()) < 0 ||
                    PyDict_SetItem(inverse.ptr(), id.ptr(), name.ptr()) < 0) {
                    nb::python_error error;
                    write_back();
                    throw error;
                }
                continue;
            }
        }
        if (native) write_back();
        call_method(translator, QN_STR("var"), nb::handle(v));
    }
    if (native) write_back();
}

// ------------------------------------------------------------ the class

namespace {

nb::object formula_of(nb::handle self) { return getattr(self, QN_STR("formula")); }
nb::object pool_of(nb::handle self) { return getattr(formula_of(self), QN_STR("var_manager")); }

// `name(self, *args, **kwargs)`, passing everything on to the formula's
// method (or its pool's).
void def_forwarder(Class& c, const char* name, bool on_pool, PyObject*& slot) {
    PyObject* n = PyUnicode_InternFromString(name);
    c.def({name, "self, *args, **kwargs"}, [n, on_pool](nb::handle self, nb::tuple args, nb::dict kwargs) {
        nb::object fn = getattr(on_pool ? pool_of(self) : formula_of(self), n);
        return check(PyObject_Call(fn.ptr(), args.ptr(), PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr));
    });
    keep(slot, c, name);
}

}  // namespace

void def_cnf_translator(nb::handle m) {
    // The formula classes and the steps a plain formula runs, as loaded.
    PyObject* cnf = qn::global(S.module, QN_STR("DimacsCNF")).release().ptr();
    T.CNF = cnf;
    T.VarManager = formulas::clauseset_api().VarManager;
    for (const char* name : {"add_clause", "add_clauses", "_add_clause", "_get_lit_clause", "_extend_vars_literals",
                             "set_minimum_vars", "new_var", "max_var"}) {
        PyObject* n = PyUnicode_InternFromString(name);
        T.cnf_steps.push_back({n, qn::mro_lookup((PyTypeObject*)cnf, n)});
    }
    for (const char* name : {"new_var", "set_minimum_vars", "max_var", "get_lit", "add_var"}) {
        PyObject* n = PyUnicode_InternFromString(name);
        T.pool_steps.push_back({n, qn::mro_lookup((PyTypeObject*)T.VarManager, n)});
    }

    Class c(m, "CNFTranslator", {},
            docstring({"A class to translate Boolean expressions into Conjunctive Normal Form (CNF)."}).c_str());
    c.def({"__init__", "self"}, [](nb::handle self) {
        setattr(self, QN_STR("formula"), call(qn::global(S.module, QN_STR("DimacsCNF"))));
        setattr(self, QN_STR("encoding_level"), int_(0));
        setattr(self, QN_STR("implicit_cnf_level"), int_(0));
    });
    def_forwarder(c, "max_var", false, T.max_var);
    def_forwarder(c, "add_clause", false, T.add_clause);
    def_forwarder(c, "add_clauses", false, T.add_clauses);
    def_forwarder(c, "set_minimum_vars", true, T.set_minimum_vars);
    c.def({"new_var", "self"}, [](nb::handle self) { return call_method(formula_of(self), QN_STR("new_var")); });
    keep(T.new_var, c, "new_var");
    c.def({"index_var", "self, name"}, [](nb::handle self, nb::handle name) {
        return getitem(getattr(pool_of(self), QN_STR("mapping")), name);
    });
    keep(T.index_var, c, "index_var");
    c.def({"var", "self, var"},
          [](nb::handle self, nb::handle var) { return call_method(pool_of(self), QN_STR("add_var"), var); });
    keep(T.var, c, "var");
    c.def({"tseytin_encode", "self, expr"}, [](nb::handle self, nb::handle expr) {
        Env env(self.ptr());
        nb::object r = env.encode_here(expr.ptr());
        env.finish();
        return r;
    });
    keep(T.tseytin_encode, c, "tseytin_encode");
    c.def({"add_constr", "self, const"}, [](nb::handle self, nb::handle constraint) {
        Env env(self.ptr());
        auto assert_literal = [&](nb::object lit) {
            nb::object unit = new_list(1);
            put(unit, 0, std::move(lit));
            env.add_clause(std::move(unit));
            env.finish();
        };
        // A constraint that needs no rewrite is encoded as it stands.
        if (!env.implicit_mode() && is_expression(constraint.ptr()) &&
            resolves(constraint.ptr(), QN_STR("map_tree_convergence"), T.map_tree_convergence))
            if (nb::object lit = env.encode_unrewritten(constraint.ptr()); lit.is_valid())
                return assert_literal(std::move(lit));
        nb::object rewritten = env.python([&] { return tseitin_rewrite(constraint.ptr()); });
        if (env.implicit_mode() && isinst(rewritten.ptr(), S.cls[K_And])) {
            env.assert_conjunction(rewritten.ptr());
            env.finish();
            return;
        }
        assert_literal(env.encode(rewritten.ptr()));
    });
    c.finish();

    // The try_simplify handed to an overriding map_tree_convergence.
    FnSpec spec{"try_simplify", "x"};
    spec.qualname = "CNFTranslator.add_constr.<locals>.try_simplify";
    spec.module = "quelmor.modelling.modelling";
    T.try_simplify = function(spec, [](nb::handle x) { return simplify_node(x.ptr()); }).release().ptr();
}

}  // namespace modelling
