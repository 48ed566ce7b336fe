// PBMirror: pseudo-Boolean normalisation over a C++ copy of a tree of
// pristine nodes (see pbnorm.hpp). Each rule below is the rule of
// PBNormalization for such nodes, with the services it calls (the
// constructors' conversion of ints, flattening, constant folding, the
// operators) worked out on the copy; a pass rebuilds only the nodes above a
// change, and what a rule leaves alone is shared between passes.
#include "pbnorm.hpp"
#include "qn_pyobj.hpp"

namespace modelling {

using namespace qn;

using Node = PBMirror::Node;

namespace {

// One value for each kind of tree pass; Impl::rule maps it to the rewrite, with R_CONSTANTS as the
// default branch there.
enum Rule { R_DIRECTION, R_OPERANDS, R_NOT, R_SUM, R_CONSTANTS };

// K_NONE marks a plain Python int in the copy, and it answers no to every kind asked about.
inline bool is(const Node* m, Kind k) { return m->k != K_NONE && kind_is(m->k, k); }
// Tests exact kinds: a Bool or a Not directly above one. An Int variable is not a literal, so a
// product with one never becomes an accepted unit.
inline bool literal(const Node* m) { return m->k == K_Bool || (m->k == K_Not && m->ops[0]->k == K_Bool); }

struct Shapes {
    Shape of[K_COUNT];
    Shapes() {
        for (int k = 0; k < K_COUNT; ++k) of[k] = shape_of(Kind(k));
    }
};
const Shapes shapes;
inline Shape shape(const Node* m) { return shapes.of[m->k]; }  // K_NONE: SH_NONE
// True for nodes whose operands have to be walked. Variables, constants and plain ints count as
// leaves.
inline bool composite(const Node* m) {
    Shape s = shape(m);
    return s == SH_NARY || s == SH_UNARY || s == SH_BINARY;
}

std::string class_text(const Node* m) {
    return str(nb::handle(m->k == K_NONE ? reinterpret_cast<PyObject*>(&PyLong_Type) : S.cls[m->k]));
}

nb::object negative(PyObject* v) { return check(PyNumber_Negative(v)); }

}  // namespace

// A counted hold on a node for the length of a walk's step.
class PBMirror::Ref {
public:
    // Counts the node for as long as this object lives. Copying is disabled because two owners of
    // a single count would drop it twice.
    Ref(PBMirror& m, Node* p) : m_(m), p_(p) {
        if (p_) m_.keep(p_);
    }
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Holds p instead (p first: it may live below the node held so far).
    Ref& operator=(Node* p) {
        if (p) m_.keep(p);
        reset();
        p_ = p;
        return *this;
    }
    Node* get() const { return p_; }
    void reset() {
        if (p_) m_.drop(p_);
        p_ = nullptr;
    }
    // The node, no longer held by this Ref, for the caller to take.
    Node* release() {
        Node* p = p_;
        p_ = nullptr;
        return p ? m_.loose(p) : p;
    }

private:
    PBMirror& m_;
    Node* p_;
};

// The rule functions return the node they were given, one of its descendants, or a new node that
// nobody holds yet. The caller must hold that result before dropping anything, or the nodes it
// shares could be freed.
struct PBMirror::Impl {
    PBMirror& m;

    Node* ic(nb::object v) { return m.constant(std::move(v)); }
    Node* ic(long long v) { return m.constant(int_(v)); }

    // The node rebuilt from new operands, as its class's constructor makes
    // it: a two-operand node takes a plain int as an IntConstant.
    Node* rebuild(const Node* c, Node* const* ops, size_t n) {
        // With two operands 5 and x, where 5 is a plain int, a LessThan is rebuilt over
        // IntConstant(5) and x. Unary and n-ary nodes keep the plain int, as reorder relies on for
        // its sums.
        if (shape(c) == SH_BINARY && n == 2) {
            Node* both[2];
            for (size_t i = 0; i < 2; ++i) both[i] = ops[i]->k == K_NONE ? ic(nb::borrow(ops[i]->value)) : ops[i];
            return m.make(c->k, both, 2);
        }
        return m.make(c->k, ops, n);
    }

    // One pass of map_tree with a rule: operands first, a node rebuilt when
    // one of them changed, then the rule on it. The root is the caller's to
    // hold; the result is handed back unheld. Every node on `out` is held,
    // and a rebuilt node that the rule replaced is freed at once, with what
    // only it held: the levels of a deep tree do not pile up.
    Node* pass(Node* root, Rule r) {
        // base is the position on `out` where this node's operand results begin, and changed tells
        // whether any of them differs from the operand it came from.
        struct Frame {
            Node* node;
            uint32_t i;
            size_t base;
            bool changed;
        };
        std::vector<Frame> stack;
        std::vector<Node*> out;
        auto put = [&](Node* x) {
            m.keep(x);
            out.push_back(x);
        };
        // Returns true when a frame was pushed, and false when the result is already on `out`.
        auto enter = [&](Node* x) {
            if (x->k == K_NONE) {
                put(x);  // every rule leaves a plain int as it is
                return false;
            }
            if (!composite(x)) {
                put(rule(r, x));
                return false;
            }
            stack.push_back({x, 0, out.size(), false});
            return true;
        };
        if (!enter(root)) return m.loose(out.back());
        while (true) {
            Frame& f = stack.back();
            if (f.i < f.node->n) {
                Node* op = f.node->ops[f.i++];
                // Change is detected by pointer: a rule that does not apply returns its argument
                // itself. Without a change the old node goes to the rule and no copy is made.
                if (!enter(op) && out.back() != op) stack.back().changed = true;
                continue;
            }
            Node* was = f.node;
            Node* built = f.changed ? rebuild(was, out.data() + f.base, out.size() - f.base) : was;
            // The operands are held by `built` (or are `was`'s own) now.
            for (size_t i = f.base; i < out.size(); ++i) m.drop(out[i]);
            out.resize(f.base);
            stack.pop_back();
            Node* done = rule(r, built);
            // The result is held before the superseded node is collected, because it may be a part
            // of that node, as in ~~x giving x. A node the pass did not build is left to its
            // owner.
            m.keep(done);
            if (built != was && built != done) m.collect(built);
            if (stack.empty()) return m.loose(done);
            out.push_back(done);
            if (done != was) stack.back().changed = true;
        }
    }

    // Structural equality (exactly_equals); shared subtrees are equal at once.
    static bool same(Node* a, Node* b) {
        // Uses an explicit list instead of recursion, so depth does not matter. Nodes with a
        // value, which are variables and ints, are equal when kind and value agree; two Bool nodes
        // of the same name therefore match.
        std::vector<std::pair<Node*, Node*>> todo{{a, b}};
        while (!todo.empty()) {
            auto [x, y] = todo.back();
            todo.pop_back();
            if (x == y) continue;
            if (x->k != y->k || x->n != y->n) return false;
            if (x->value || y->value) {
                if (!x->value || !y->value || !compare(nb::handle(x->value), nb::handle(y->value), Py_EQ))
                    return false;
                continue;
            }
            for (uint32_t i = 0; i < x->n; ++i) todo.push_back({x->ops[i], y->ops[i]});
        }
        return true;
    }

    // The tree before each step is held until the step's result has been
    // compared with it; the result comes back unheld.
    template <class... R>
    Node* converge(Node* c, R... rules) {
        // One round runs each rule as a pass of its own, in the order given, over the result of
        // the pass before.
        auto step = [&](Node* t) {
            Ref cur(m, t);
            ((cur = pass(cur.get(), rules)), ...);
            return cur.release();
        };
        // At least one round is made; the loop ends at the first round whose result is
        // structurally equal to its input, so the last one only confirms.
        Ref a(m, c), b(m, step(c));
        while (!same(b.get(), a.get())) {
            a = b.get();
            b = step(b.get());
        }
        // Must come before the release: a and b may hold the very same node, and if a let go
        // afterwards the count could reach zero and free the node being returned.
        a.reset();
        return b.release();
    }

    Node* rule(Rule r, Node* c) {
        switch (r) {
            case R_DIRECTION:
                return direction(c);
            case R_OPERANDS:
                // This pass only checks: it raises for a refused kind and otherwise returns the
                // node, so the tree stays as it is and normalize can ignore the result.
                for (Kind k : kPBRefusedOperands)
                    if (is(c, k)) pb_unexpected_operand(m.text(c));
                return c;
            case R_NOT:
                return is(c, K_Not) && is(c->ops[0], K_Not) ? c->ops[0]->ops[0] : c;
            case R_SUM:
                // a - b becomes a + (-b), which leaves sums as the only additive form for the
                // later rules.
                return is(c, K_Substract) ? m.make(K_Add, {c->ops[0], m.make(K_Minus, {c->ops[1]})}) : c;
            default:
                return constants(c);
        }
    }

    // Brings comparisons to LessThan, using that the values are integers: a > b is b < a, a >= b
    // is a > b - 1, and a <= b is a - 1 < b. Thus x >= 3 turns into x > 3 - 1 and, by the pass
    // below, into 3 - 1 < x.
    Node* direction(Node* c) {
        Node* n;
        if (is(c, K_GreaterThan)) n = m.make(K_LessThan, {c->ops[1], c->ops[0]});
        else if (is(c, K_GreaterOrEqual))
            n = m.make(K_GreaterThan, {c->ops[0], m.make(K_Substract, {c->ops[1], ic(1)})});
        else if (is(c, K_LessOrEqual)) n = m.make(K_LessThan, {m.make(K_Substract, {c->ops[0], ic(1)}), c->ops[1]});
        else return c;
        // The rewritten node may need turning again, so pass and this function call each other;
        // the guard limits how deeply comparisons can nest.
        RecursionGuard guard(kPBNesting);
        Ref turned(m, n);
        Ref done(m, pass(n, R_DIRECTION));
        // Let go before the release, as both may hold the same node and the result must not be
        // freed on the way out.
        turned.reset();
        return done.release();
    }

    // Applies at most one rewrite for each call and the order of the tests decides which; converge
    // repeats the pass until none applies.
    Node* constants(Node* c) {
        if (c->k == K_Not && is(c->ops[0], K_Minus)) return m.make(K_Minus, {m.make(K_Not, {c->ops[0]->ops[0]})});
        if (c->k == K_Minus) {
            Node* op = c->ops[0];
            if (is(op, K_Minus)) return op->ops[0];
            if (is(op, K_Multiply)) {  // op * -1 merges into the product
                std::vector<Node*> fs(op->ops, op->ops + op->n);
                fs.push_back(ic(-1));
                return m.make(K_Multiply, fs);
            }
            // Turns a negated variable or literal into a product with the constant last, -b into b
            // * -1; a later round moves the constant to the front.
            if (is(op, K_AtomVariable) || literal(op)) return m.make(K_Multiply, {op, ic(-1)});
        }
        if (c->k == K_Add && c->n == 1) return c->ops[0];
        // The negation of an IntConstant is again an IntConstant. A plain int under Minus is dealt
        // with further down and stays a plain int.
        if (c->k == K_Minus && is(c->ops[0], K_IntConstant)) return ic(negative(c->ops[0]->value));
        if (c->k == K_Multiply) {
            if (Node* r = product(c)) return r;
        }
        // Rule 8: flattening and constant folding, as the classes do them.
        switch (shape(c)) {
            case SH_NARY:
                return fold(c);
            case SH_UNARY:  // -x and ~x of a node rebuild it; -v of a plain int is -v
                if (c->ops[0]->k == K_NONE && c->k == K_Minus) return m.plain(negative(c->ops[0]->value));
                return c;
            case SH_BINARY:
                if (c->k == K_If) raise(PyExc_ValueError, "Expression should not be evaluted to a Python boolean expression");
                return c;  // x - y, x ** y and the comparisons
            default:
                return c;
        }
    }

    // Rules 5 to 7 on a product, or null.
    Node* product(Node* c) {
        Node** fs = c->ops;
        uint32_t n = c->n;
        // -1 means not found. The search stops once both are found, so until then a later match
        // replaces an earlier one: in -x * -y * 3 the pair taken is -y and 3.
        int64_t neg = -1, cst = -1;
        for (uint32_t i = 0; i < n && (neg < 0 || cst < 0); ++i) {
            if (is(fs[i], K_Minus) && !is(fs[i]->ops[0], K_IntConstant)) neg = i;
            else if (is(fs[i], K_IntConstant)) cst = i;
        }
        // The sign moves into the constant, which goes to the front: y * 3 * -x becomes -3 * x *
        // y.
        if (neg >= 0 && cst >= 0) {
            std::vector<Node*> items{ic(negative(fs[cst]->value)), fs[neg]->ops[0]};
            for (uint32_t i = 0; i < n; ++i)
                if (i != neg && i != cst) items.push_back(fs[i]);
            return m.make(K_Multiply, items);
        }
        std::vector<Node*> lits, others;
        bool out_of_order = false;
        for (uint32_t i = 0; i < n; ++i) {
            if (literal(fs[i])) {
                lits.push_back(fs[i]);
            } else {
                out_of_order |= !lits.empty();
                others.push_back(fs[i]);
            }
        }
        // Literals go behind all other factors, each group keeping its own order, so b * 2 becomes
        // 2 * b. That is the order unit() and extract() ask for.
        if (out_of_order) {
            others.insert(others.end(), lits.begin(), lits.end());
            return m.make(K_Multiply, others);
        }
        // Distributes a constant over a sum: 3 * (x + y) becomes 3 * x + 3 * y. It needs exactly
        // two factors with the constant in front; longer products wait until folding has shortened
        // them.
        if (n == 2 && is(fs[0], K_IntConstant) && is(fs[1], K_Add)) {
            std::vector<Node*> terms;
            for (uint32_t i = 0; i < fs[1]->n; ++i) terms.push_back(m.make(K_Multiply, {fs[0], fs[1]->ops[i]}));
            return m.make(K_Add, terms);
        }
        return nullptr;
    }

    // c.try_flatten().try_simplify_constants() of an n-ary node.
    Node* fold(Node* c) {
        bool nested = false;
        size_t count = 0;
        for (uint32_t i = 0; i < c->n; ++i) {
            nested |= c->ops[i]->k == c->k;
            count += c->ops[i]->k == K_IntConstant || c->ops[i]->k == K_NONE;
        }
        if (!nested) {
            if (!count) return c;
            // One fresh constant in front already: the folded node is exactly equal.
            if (count == 1 && c->ops[0]->k == K_IntConstant && !c->ops[0]->obj) return c;
        }
        std::vector<Node*> ops;
        if (nested) {  // level by level, breadth first
            // Operands of nested nodes land behind those of the outer level: (a + (b + c)) + d
            // comes out as d, a, b, c.
            std::vector<Node*> level(c->ops, c->ops + c->n), next;
            while (!level.empty()) {
                next.clear();
                for (Node* e : level) {
                    if (e->k == c->k) next.insert(next.end(), e->ops, e->ops + e->n);
                    else ops.push_back(e);
                }
                level.swap(next);
            }
        } else {
            ops.assign(c->ops, c->ops + c->n);
        }
        nb::object value;
        std::vector<Node*> rest;
        for (Node* op : ops) {
            if (op->k != K_IntConstant && op->k != K_NONE) {
                rest.push_back(op);
                continue;
            }
            PyObject* v = op->value;
            // Folds the ints into one value, so 2 + x + 3 becomes 5 + x. Testing for Add alone is
            // enough, because read refuses Boolean n-ary nodes with int operands and only Multiply
            // remains.
            if (!value.is_valid()) value = nb::borrow(v);
            else value = check(c->k == K_Add ? PyNumber_InPlaceAdd(value.ptr(), v) : PyNumber_InPlaceMultiply(value.ptr(), v));
        }
        if (!value.is_valid()) return m.make(c->k, ops);
        // The folded constant goes first even when it is neutral: x + 0 gives 0 + x. If only ints
        // were summed, the one-operand Add left here is unwrapped by constants() in the next
        // round.
        rest.insert(rest.begin(), ic(std::move(value)));
        return m.make(c->k, rest);
    }

    // Sides, units and the checks.
    struct Split {
        std::vector<nb::object> consts;
        std::vector<Node*> units;
    };
    // Separates the numbers of a side from its other terms. A plain int inside a sum counts as a
    // unit here, not as a constant, and reorder negates it on its own when it moves it across. A
    // side that is not a sum, product, variable, negated variable or IntConstant raises.
    Split split(Node* side) {
        Split sp;
        auto term = [&](Node* t) {
            if (t->k == K_IntConstant) sp.consts.push_back(nb::borrow(t->value));
            else sp.units.push_back(t);
        };
        if (is(side, K_Add)) {
            for (uint32_t i = 0; i < side->n; ++i) term(side->ops[i]);
        } else if (is(side, K_Multiply) || is(side, K_AtomVariable) ||
                   (is(side, K_Not) && is(side->ops[0], K_AtomVariable)) || is(side, K_IntConstant)) {
            term(side);
        } else {
            pb_unexpected_side(class_text(side));
        }
        return sp;
    }

    // Gathers the units on the left and the constants on the right, changing the sign of whatever
    // crosses over: 2*b + 3 < c + 7 becomes 2*b + -(c) < 7 + -3. The sums are not folded here; the
    // converge that follows in normalize does that.
    Node* reorder(Node* c) {
        if (!is(c, K_LessThan)) pb_not_less_than(class_text(c));
        Split l = split(c->ops[0]), r = split(c->ops[1]);
        std::vector<Node*> right, left = l.units;
        for (auto& k : r.consts) right.push_back(m.plain(k));
        for (auto& k : l.consts) right.push_back(m.plain(negative(k.ptr())));
        // With no constant on either side the bound is zero: a < b gives a + -(b) < 0.
        if (right.empty()) right.push_back(m.plain(int_(0)));
        for (Node* u : r.units) left.push_back(u->k == K_NONE ? m.plain(negative(u->value)) : m.make(K_Minus, {u}));
        if (left.empty()) pb_no_variables(m.text(c));
        Node* pl = left.size() > 1 ? m.make(K_Add, left) : left[0];
        Node* pr = right.size() > 1 ? m.make(K_Add, right) : right[0];
        Node* sides[2] = {pl, pr};
        // Going through rebuild matters when the right side is one plain int: it becomes the
        // IntConstant that check_structure demands.
        return rebuild(c, sides, 2);  // a LessThan
    }

    // A unit is a literal or exactly constant times literal in that order: b, ~b and 3 * b pass,
    // while b * 3 or 3 * x with an Int x fail.
    static bool unit(const Node* u) {
        if (u->k == K_Multiply && u->n == 2 && u->ops[0]->k == K_IntConstant && literal(u->ops[1])) return true;
        return literal(u);
    }

    void check_structure(Node* c) {
        if (!is(c, K_LessThan)) return;
        Node* r = c->ops[1];
        if (!is(r, K_IntConstant)) {
            std::string type = class_text(r);
            pb_rhs_not_constant(type, m.text(r));
        }
        Node* l = c->ops[0];
        if (is(l, K_Add)) {
            for (uint32_t i = 0; i < l->n; ++i)
                if (!unit(l->ops[i])) pb_failed_unit(m.text(l->ops[i]), true);
        } else if (!unit(l)) {
            pb_failed_unit(m.text(l), false);
        }
    }
};

// ---------------------------------------------------------------- the copy

PyObject* PBMirror::hold(nb::object o) {
    // Nodes store bare pointers to Python objects; the reference kept in held_ until the mirror is
    // destroyed is what keeps those pointers valid.
    PyObject* p = o.ptr();
    held_.push_back(std::move(o));
    return p;
}

PBMirror::~PBMirror() {
    // Only long operand arrays were allocated one by one; short ones lie in the chunks. A node
    // already freed was reset to zero operands, so its array is not deleted a second time.
    for (Node& x : nodes_)
        if (x.n > kShort) delete[] x.ops;
}

Node** PBMirror::alloc_ops(size_t n) {
    if (n == 0) return nullptr;
    if (n > kShort) return new Node*[n];
    // Short arrays are recycled by exact length, so free_ops must be given the same n that was
    // used here.
    std::vector<Node**>& spare = spare_ops_[n];
    if (!spare.empty()) {
        Node** p = spare.back();
        spare.pop_back();
        return p;
    }
    // When the current chunk has too few slots left, they are abandoned and a new chunk is begun.
    // kShort must not exceed kChunk, or a new chunk could not hold the array.
    if (n > left_) {
        constexpr size_t kChunk = 4096;
        chunks_.emplace_back(new Node*[kChunk]);
        free_ = chunks_.back().get();
        left_ = kChunk;
    }
    Node** p = free_;
    free_ += n;
    left_ -= n;
    return p;
}

void PBMirror::free_ops(Node** ops, size_t n) {
    if (n > kShort) delete[] ops;
    else if (n) spare_ops_[n].push_back(ops);
}

void PBMirror::drop(Node* x) {
    // Outside normalize the count goes down but nothing is freed, so nodes stay readable until the
    // mirror goes.
    if (--x->refs == 0 && collecting_) free_tree(x);
}

// Uses a list instead of recursion, so that a deep tree cannot exhaust the C++ stack. An operand
// still held elsewhere keeps a count above zero and survives; the emptied node goes to
// spare_nodes_ for make to reuse.
void PBMirror::free_tree(Node* x) {
    dying_.push_back(x);
    while (!dying_.empty()) {
        Node* d = dying_.back();
        dying_.pop_back();
        for (uint32_t i = 0; i < d->n; ++i)
            if (--d->ops[i]->refs == 0) dying_.push_back(d->ops[i]);
        free_ops(d->ops, d->n);
        *d = Node{K_NONE, 0, nullptr, nullptr, nullptr};
        spare_nodes_.push_back(d);
    }
}

// Copies the operand pointers and takes a count on each. During normalize the new node itself
// starts at zero, so the caller must hold it before the next drop that could reach it.
Node* PBMirror::make(Kind k, Node* const* ops, size_t n, PyObject* obj, PyObject* value) {
    Node** own = alloc_ops(n);
    std::copy(ops, ops + n, own);
    for (size_t i = 0; i < n; ++i) keep(own[i]);
    // Outside normalize a node is kept for the mirror's life.
    Node made{k, (uint32_t)n, own, obj, value, collecting_ ? 0u : 1u};
    if (!spare_nodes_.empty()) {
        Node* x = spare_nodes_.back();
        spare_nodes_.pop_back();
        *x = made;
        return x;
    }
    // Pointers to nodes are kept throughout, so the container must not move its elements when it
    // grows.
    nodes_.push_back(made);
    return &nodes_.back();
}

// With obj null, python() creates a new IntConstant from the value. A plain int made below is its
// own obj, so it comes back as the int itself.
Node* PBMirror::constant(nb::object value) { return make(K_IntConstant, nullptr, 0, nullptr, hold(std::move(value))); }

Node* PBMirror::plain(nb::object value) {
    PyObject* v = hold(std::move(value));
    return make(K_NONE, nullptr, 0, v, v);
}

Node* PBMirror::read(PyObject* tree) {
    PristineKinds ok;
    if (!ok.records()) return nullptr;
    Fold<Node*> walk;
    auto enter = [&](PyObject* x) -> Visit {
        Kind k = exact_kind(x);
        if (k == K_NONE) {
            // The copy accepts only what it can represent exactly: a bool or another int subclass
            // is refused here, and so are names that are not exact str and constants that are not
            // exact int.
            if (!PyLong_CheckExact(x)) return V_REFUSE;
            walk.out.push_back(plain(nb::borrow(x)));
            return V_LEAF;
        }
        if (!ok(k)) return V_REFUSE;
        switch (shape_of(k)) {
            case SH_VARIABLE: {
                nb::object name = field(x, QN_STR("name"));
                if (!PyUnicode_CheckExact(name.ptr())) return V_REFUSE;
                // The variable object is kept so that python() can return the same one; the name
                // is kept as the value that same() compares.
                walk.out.push_back(make(k, nullptr, 0, hold(nb::borrow(x)), hold(std::move(name))));
                return V_LEAF;
            }
            case SH_CONSTANT: {
                nb::object v = field(x, QN_STR("constant"));
                if (!PyLong_CheckExact(v.ptr())) return V_REFUSE;
                walk.out.push_back(make(k, nullptr, 0, hold(nb::borrow(x)), hold(std::move(v))));
                return V_LEAF;
            }
            case SH_NARY:
            case SH_UNARY:
            case SH_BINARY:
                break;
            default:
                return V_REFUSE;
        }
        const Operands& ops = walk.open(x, k).ops;
        // The Boolean n-ary classes hold no constants (their constructors refuse them).
        if (shape_of(k) == SH_NARY && k != K_Add && k != K_Multiply)
            for (Py_ssize_t i = 0; i < ops.size(); ++i)
                if (exact_kind(ops[i]) == K_NONE || exact_kind(ops[i]) == K_IntConstant) return V_REFUSE;
        return V_OPEN;
    };
    auto close = [&](Fold<Node*>::Frame& f) {
        return make(f.k, walk.out.data() + f.base, walk.out.size() - f.base);
    };
    return walk.run(tree, enter, close);
}

nb::object PBMirror::python(Node* root) {
    // Post-order; every operation node and new constant made at each place.
    struct Frame {
        Node* node;
        uint32_t i;
        size_t base;
    };
    std::vector<Frame> stack;
    std::vector<nb::object> out;
    auto leaf = [&](Node* x) {
        // Leaves read from Python come back as the objects they were. A constant made by the rules
        // becomes a new object at each place it occurs, even where the mirror shares one node.
        if (x->obj) out.push_back(nb::borrow(x->obj));
        else out.push_back(make_int_constant(x->value));
    };
    if (!composite(root)) {
        leaf(root);
        return out.back();
    }
    stack.push_back({root, 0, 0});
    while (true) {
        Frame& f = stack.back();
        if (f.i < f.node->n) {
            Node* op = f.node->ops[f.i++];
            if (composite(op)) stack.push_back({op, 0, out.size()});
            else leaf(op);
            continue;
        }
        Node* node = f.node;
        size_t base = f.base;
        PyObject* cls = S.cls[node->k];
        nb::object built;
        switch (shape_of(node->k)) {
            case SH_UNARY:
                built = make_unary(cls, out[base].ptr());
                break;
            case SH_BINARY:
                built = make_binary(cls, out[base].ptr(), out[base + 1].ptr());
                break;
            default: {
                nb::object t = check(PyTuple_New((Py_ssize_t)(out.size() - base)));
                // The tuple takes over the references of the operand results; the resize below
                // then removes only empty entries.
                for (size_t i = base; i < out.size(); ++i)
                    PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)(i - base), out[i].release().ptr());
                built = make_nary(cls, std::move(t));
            }
        }
        out.resize(base);
        stack.pop_back();
        if (stack.empty()) return built;
        out.push_back(std::move(built));
    }
}

std::string PBMirror::text(Node* m) { return str(python(m)); }

// ---------------------------------------------------------------- the pipeline

Node* PBMirror::normalize(Node* c) {
    // Switches freeing on for this call and restores the former state on every exit, also when a
    // rule raises.
    struct Collecting {
        bool &on, before;
        explicit Collecting(bool& flag) : on(flag), before(flag) { on = true; }
        ~Collecting() { on = before; }
    } collecting(collecting_);
    Impl im{*this};
    // For a Bool b, 3 * b >= 2 is first turned into 2 - 1 < 3 * b and folded to 1 < 3 * b; reorder
    // gives -(3 * b) < -1, and the last converge leaves -3 * b < -1.
    Ref x(*this, im.pass(c, R_DIRECTION));
    x = im.pass(x.get(), R_CONSTANTS);
    im.pass(x.get(), R_OPERANDS);
    x = im.converge(x.get(), R_NOT);
    x = im.converge(x.get(), R_SUM, R_CONSTANTS);
    x = im.reorder(x.get());
    // reorder leaves Minus nodes and unfolded sums behind, so the folding has to run again before
    // the structure can be checked.
    x = im.converge(x.get(), R_SUM, R_CONSTANTS);
    im.check_structure(x.get());
    keep(x.get());  // the result, and what it holds, outlive this call
    return x.get();
}

// The negation of l < r is l >= r. The result is no LessThan, so it has to go through normalize
// before extract accepts it.
Node* PBMirror::opposite(Node* c) { return make(K_GreaterOrEqual, {c->ops[0], c->ops[1]}); }

// Expects the form normalize produces and fills weights and vars in step, entry by entry: -3 * b +
// c < 2 gives the weights -3 and 1, the literals b and c, and the bound 2. These raw values are
// then settled in place before they are returned.
PBMirror::Parts PBMirror::extract(Node* c) {
    Parts p;
    if (!is(c, K_LessThan)) pb_not_a_constraint(class_text(c));
    Node* l = c->ops[0];
    Node* r = c->ops[1];
    auto term = [&](Node* t) {
        if (t->k == K_Multiply && t->n == 2 && t->ops[0]->k == K_IntConstant && literal(t->ops[1])) {
            p.weights.push_back(nb::borrow(t->ops[0]->value));
            p.vars.push_back(t->ops[1]);
        } else if (literal(t)) {
            p.weights.push_back(int_(1));
            p.vars.push_back(t);
        } else {
            pb_cannot_parse_unit(text(t));
        }
    };
    if (is(l, K_Add)) {
        for (uint32_t i = 0; i < l->n; ++i) term(l->ops[i]);
    } else {
        term(l);
    }
    if (!is(r, K_IntConstant))
        pb_bound_not_constant(class_text(r));
    p.bound = nb::borrow(r->value);
    // The first callback negates a literal: b becomes ~b, and ~b becomes b again, so no double
    // negation is built.
    pb_settle_weights(
        p.weights, p.vars, p.bound,
        [&](Node*& v) { v = v->k == K_Not ? v->ops[0] : make(K_Not, {v}); },  // the double negation collapsed
        [](Node*&) {});
    return p;
}

}  // namespace modelling
