// Evaluation of expressions under an interpretation.
//
// One iterative walk evaluates every node whose class resolves `evaluate`
// to one of this module's functions, as long as the node's
// `_evaluate_constant` (through which each evaluate reaches its operands) is
// ours too; any other node is asked through its own method. Operands are
// evaluated in the documented order, one at a time, at the moment their
// value is needed, so And, Or and If stop where Python's would.
#include <vector>

#include "model.hpp"

namespace modelling {

using namespace qn;

namespace {

inline Py_ssize_t seq_size(PyObject* s) { return PySequence_Fast_GET_SIZE(s); }

// operands[i] of an indexable sequence, with the sequence's own IndexError.
nb::object operand_at(PyObject* seq, Py_ssize_t i) {
    if (i < seq_size(seq)) return nb::borrow(PySequence_Fast_GET_ITEM(seq, i));
    return check(PySequence_GetItem(seq, i));
}

// The values of the variables met so far in a quiet walk (see Evaluator),
// by name and by node: a name looked up once, and a variable node that
// stands in many places read once. The values are borrowed from the
// interpretation, which nothing changes meanwhile.
using Known = AddressMap<PyObject*>;

// The values by node, probed for every operand of a walk: one word a node,
// the low bits of the node's address telling True or False (an int goes to
// a side map). Half the memory of a Known, so that a walk over a large tree
// misses in it less often.
class KnownNodes {
public:
    KnownNodes(size_t first, size_t limit) : first_(first), limit_(limit), others_(64, limit) {}
    // The value kept for `key`, or null.
    PyObject* find(PyObject* key) const {
        uintptr_t k = reinterpret_cast<uintptr_t>(key);
        if (!used_ || (k & kTags)) return nullptr;
        for (size_t i = slot(key);; i = (i + 1) & mask_) {
            uintptr_t e = slots_[i];
            if ((e & ~kTags) == k) {
                switch (e & kTags) {
                    case kTrue:
                        return Py_True;
                    case kFalse:
                        return Py_False;
                    default: {
                        PyObject* const* v = others_.find(key);
                        return v ? *v : nullptr;
                    }
                }
            }
            if (!e) return nullptr;
        }
    }
    void put(PyObject* key, PyObject* value) {
        if (reinterpret_cast<uintptr_t>(key) & kTags) return;  // not word aligned: not kept
        if (2 * (used_ + 1) > slots_.size()) {
            if (slots_.size() >= limit_) return;
            grow();
        }
        uintptr_t tag = value == Py_True ? kTrue : value == Py_False ? kFalse : kOther;
        if (tag == kOther) others_.put(key, value);
        insert(reinterpret_cast<uintptr_t>(key) | tag);
    }
    void clear() {
        if (!used_) return;
        std::fill(slots_.begin(), slots_.end(), 0);
        others_.clear();
        used_ = 0;
    }

private:
    static constexpr uintptr_t kTags = 3, kTrue = 1, kFalse = 2, kOther = 3;
    size_t slot(PyObject* key) const { return ((uintptr_t)key >> 4) * 0x9E3779B97F4A7C15ull >> 20 & mask_; }
    void insert(uintptr_t e) {
        PyObject* key = reinterpret_cast<PyObject*>(e & ~kTags);
        size_t i = slot(key);
        while (slots_[i] && (slots_[i] & ~kTags) != (e & ~kTags)) i = (i + 1) & mask_;
        if (!slots_[i]) ++used_;
        slots_[i] = e;
    }
    void grow() {
        std::vector<uintptr_t> old = std::move(slots_);
        size_t n = old.empty() ? first_ : old.size() * 2;
        slots_.assign(n, 0);
        mask_ = n - 1;
        used_ = 0;
        for (uintptr_t e : old)
            if (e) insert(e);
    }
    std::vector<uintptr_t> slots_;
    size_t first_, limit_, mask_ = 0, used_ = 0;
    Known others_;
};
constexpr size_t kKnownFirst = 1024, kKnownLargest = size_t(1) << 20;

class Evaluator {
public:
    explicit Evaluator(PyObject* interpretation)
        : interp_(interpretation), quiet_(str_keys(interpretation)), warmer_(interpretation, is_known, &known_) {}

    // The value of `node`, evaluated by the evaluate of kind k.
    nb::object run(PyObject* node, Kind k) {
        nb::object v;
        if (leaf(node, k, v)) return v;
        push(node, k);
        bool have = false;
        while (true) {
            Frame& f = stack_.back();
            nb::object op;
            if (advance(f, have ? &v : nullptr, v, op)) {
                // The frame is done; its value goes to the frame below.
                stack_.pop_back();
                if (stack_.empty()) return v;
                have = true;
                continue;
            }
            // The frame needs the value of `op`.
            have = value_of(op.ptr(), v);
        }
    }

private:
    struct Frame {
        nb::object node, seq, acc;
        Kind k;
        bool own_constant;  // node._evaluate_constant is ours
        bool early_right = false;
        Py_ssize_t i = 0;
    };
    // What a class resolves evaluate and _evaluate_constant to.
    struct Info {
        Kind k = K_NONE;
        bool expression = false, own_constant = false;
        bool plain_right = false;  // `left` and `right` are plain instance attributes: reading early changes nothing
    };

    const Info& info(PyObject* o) {
        return types_.get(Py_TYPE(o), [this, o](PyTypeObject* t) {
            // isinstance() asks an overridden __class__.
            if (qn::mro_lookup(t, QN_STR("__class__")) != object_class()) noisy();
            Info i;
            i.expression = is_expression(o);
            i.k = resolved_kind(o, QN_STR("evaluate"), S.evaluate);
            i.own_constant = qn::mro_lookup(t, QN_STR("_evaluate_constant")) == S.evaluate_constant;
            i.plain_right = !qn::mro_lookup(t, QN_STR("right")) && !qn::mro_lookup(t, QN_STR("left"));
            return i;
        });
    }

    // The operands of an n-ary node, asked for from memory at once.
    nb::object operands_field(PyObject* node) { return operands_seq(quiet_field(node, F_OPERANDS)); }

    // The operands as a sequence to index: a tuple made of anything but a
    // tuple or list is an allocation, which may start the cycle collector
    // (and finalizers).
    nb::object operands_seq(nb::object raw) {
        if (!PyTuple_CheckExact(raw.ptr()) && !PyList_CheckExact(raw.ptr())) noisy();
        nb::object seq = indexable(std::move(raw));
        Py_ssize_t n = seq_size(seq.ptr());
        if (n > 16) n = 16;
        for (Py_ssize_t i = 0; i < n; ++i) Operands::prefetch_header(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        for (Py_ssize_t i = 0; i < n; ++i) Operands::prefetch_values(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        return seq;
    }

    // Atoms need no frame.
    bool leaf(PyObject* node, Kind k, nb::object& out) {
        if (k == K_AtomVariable) {
            if (cached())
                if (PyObject* v = known_.find(node)) {
                    ++hits_;
                    out = nb::borrow(v);
                    return true;
                }
            nb::object name = quiet_field(node, F_NAME);
            if (quiet_ && (!PyUnicode_CheckExact(name.ptr()) || !str_keys(interp_))) noisy();
            if (cached())
                if (PyObject** v = names_.find(name.ptr())) {
                    ++hits_;
                    out = nb::borrow(*v);
                    return true;
                }
            out = check(PyObject_GetItem(interp_, name.ptr()));
            quiet_value(out.ptr());
            if (cached()) {
                // The node too, for a variable used in many places (not for
                // each of many variables of one name).
                names_.put(name.ptr(), out.ptr());
                known_.put(node, out.ptr());
                // A tree whose variables stand in one place each would
                // only pay for the tables: no more of them. (Over many
                // variables met again at random, a few of the first
                // lookups find them already: 1 in 16 for 30,000 names.)
                if (++misses_ == kJudgeAfter && hits_ < misses_ / 64) caching_ = false;
            }
            return true;
        }
        if (k == K_IntConstant) {
            out = quiet_field(node, F_CONSTANT);
            quiet_value(out.ptr());
            return true;
        }
        return false;
    }

    void push(PyObject* node, Kind k) {
        stack_.emplace_back();
        Frame& f = stack_.back();
        f.node = nb::borrow(node);
        f.k = k;
        const Info& i = info(node);
        f.own_constant = i.own_constant;
        f.early_right = i.plain_right && shape_of(k) == SH_BINARY;
    }

    // The left side of a two-operand node; with plain attributes the right
    // side is read at once too, so that both are fetched from memory
    // together (it is still evaluated only when its turn comes).
    nb::object left_side(Frame& f) {
        nb::object left = quiet_field(f.node.ptr(), F_LEFT);
        if (f.early_right) {
            PyObject* right = quiet_ ? Py_XNewRef(peek_field(f.node.ptr(), F_RIGHT))
                                     : PyObject_GetAttr(f.node.ptr(), QN_STR("right"));
            if (right) {
                f.seq = nb::steal(right);
                Operands::prefetch_header(left.ptr());
                Operands::prefetch_header(right);
                Operands::prefetch_values(left.ptr());
                Operands::prefetch_values(right);
            } else {
                PyErr_Clear();  // reported when the right side is read in its turn
            }
        }
        return left;
    }

    nb::object right_side(Frame& f) {
        if (f.seq.is_valid()) return f.seq;
        return quiet_field(f.node.ptr(), F_RIGHT);
    }

    // The value of the operand `op` of the top frame, as its node's
    // _evaluate_constant gives it: true with the value in `out`, false when
    // a frame was pushed to compute it.
    bool value_of(PyObject* op, nb::object& out) {
        Frame& f = stack_.back();
        if (!f.own_constant) {
            noisy();
            out = call_method(f.node, QN_STR("_evaluate_constant"), nb::handle(op), nb::handle(interp_));
            return true;
        }
        const Info& oi = info(op);
        if (!oi.expression) {
            out = nb::borrow(op);
            quiet_value(op);
            return true;
        }
        Kind k = oi.k;
        if (k == K_NONE) {
            noisy();
            out = call_method(nb::handle(op), QN_STR("evaluate"), nb::handle(interp_));
            return true;
        }
        if (leaf(op, k, out)) return true;
        if (k == K_Not && oi.own_constant && not_of_leaf(op, out)) return true;
        if ((k == K_And || k == K_Or) && oi.own_constant) return small_junction(op, k, out);
        if ((k == K_Xor || k == K_Iff) && oi.own_constant) return small_parity(op, k, out);
        push(op, k);
        return false;
    }

    // An And or Or over a few operands, evaluated in place as far as its
    // operands allow; at the first that needs a frame, the node gets its
    // frame, which goes on from that operand.
    bool small_junction(PyObject* op, Kind k, nb::object& out) {
        nb::object seq = quiet_field(op, F_OPERANDS);
        auto resume = [&](Py_ssize_t i) {  // the frame, with the operands read
            push(op, k);
            stack_.back().seq = operands_seq(seq);
            stack_.back().i = i;
            return false;
        };
        if (!PyTuple_CheckExact(seq.ptr()) || PyTuple_GET_SIZE(seq.ptr()) > 8) return resume(0);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.ptr()); ++i) {
            int t = truth(PyTuple_GET_ITEM(seq.ptr(), i));
            if (t < 0) return resume(i);
            if (t == (k == K_Or)) {
                out = boolean(k == K_Or);  // decided: the rest is not evaluated
                return true;
            }
        }
        out = boolean(k == K_And);
        return true;
    }

    // An Xor or Iff over a few operands, evaluated in place as far as its
    // operands need no frame of their own; at the first that does, the
    // node gets its frame, which goes on from that operand with the value
    // so far.
    bool small_parity(PyObject* op, Kind k, nb::object& out) {
        nb::object seq = quiet_field(op, F_OPERANDS);
        nb::object acc = k == K_Iff ? boolean(true) : nb::object();
        auto resume = [&](Py_ssize_t i) {
            push(op, k);
            Frame& f = stack_.back();
            f.seq = operands_seq(seq);
            f.i = i;
            f.acc = acc;
            return false;
        };
        // Fewer than two operands: the frame raises as the method does.
        if (!PyTuple_CheckExact(seq.ptr()) || PyTuple_GET_SIZE(seq.ptr()) > 8 || PyTuple_GET_SIZE(seq.ptr()) < 2)
            return resume(0);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.ptr()); ++i) {
            nb::object v;
            if (!direct_value(PyTuple_GET_ITEM(seq.ptr(), i), v)) return resume(i);
            acc = parity_step(k, i, acc, v);
        }
        out = acc;
        return true;
    }

    // The value so far of an Xor or Iff frame after the value v of operand i
    // (Xor: operands[0] ^ operands[1], then ^= each further value; Iff: ==
    // from True on).
    static nb::object parity_step(Kind k, Py_ssize_t i, const nb::object& acc, const nb::object& v) {
        if (k == K_Iff) return check(PyObject_RichCompare(acc.ptr(), v.ptr(), Py_EQ));
        if (i == 0) return v;
        if (i == 1) return check(PyNumber_Xor(acc.ptr(), v.ptr()));
        return check(PyNumber_InPlaceXor(acc.ptr(), v.ptr()));
    }

    // The value of the operand v (held by its node) when it needs no frame:
    // a plain value, a variable, a constant or a Not of one of them; false
    // with nothing evaluated otherwise.
    bool direct_value(PyObject* v, nb::object& out) {
        const Info& vi = info(v);
        if (!vi.expression) {
            out = nb::borrow(v);
            quiet_value(v);
            return true;
        }
        if (leaf(v, vi.k, out)) return true;
        return vi.k == K_Not && vi.own_constant && not_of_leaf(v, out);
    }

    // The truth of the value of the operand v (held by its node), when it is
    // a plain value, a variable, a constant or a Not of one of them; -1 when
    // it needs a frame (nothing was evaluated then).
    int truth(PyObject* v) {
        if (cached())
            if (PyObject* value = known_.find(v)) {
                ++hits_;
                return truth_of(value);
            }
        const Info& vi = info(v);
        if (!vi.expression) return truth_of(v);
        switch (vi.k) {
            case K_AtomVariable:
            case K_IntConstant: {
                nb::object value;
                leaf(v, vi.k, value);
                return truth_of(value.ptr());
            }
            case K_Not: {
                if (!vi.own_constant) return -1;
                PyObject* inner = peek_field(v, F_OPERAND);
                if (!inner) return -1;
                if (cached())
                    if (PyObject* value = known_.find(inner)) {
                        ++hits_;
                        return !truth_of(value);
                    }
                const Info& ii = info(inner);
                if (ii.expression && ii.k != K_AtomVariable && ii.k != K_IntConstant) return -1;
                nb::object held = nb::borrow(inner), value;
                if (!ii.expression)
                    value = held;
                else
                    leaf(inner, ii.k, value);
                return !truth_of(value.ptr());
            }
            default:
                return -1;
        }
    }

    int truth_of(PyObject* v) {
        if (v == Py_True) return 1;
        if (v == Py_False) return 0;
        quiet_value(v);
        return truthy(nb::handle(v)) ? 1 : 0;
    }

    static nb::object boolean(bool b) { return nb::borrow(b ? Py_True : Py_False); }

    // The value of a Not over a variable, a constant or a plain value,
    // without a frame of its own.
    bool not_of_leaf(PyObject* op, nb::object& out) {
        nb::object inner = quiet_field(op, F_OPERAND);
        const Info& ii = info(inner.ptr());
        nb::object v;
        if (!ii.expression) {
            v = inner;
            quiet_value(v.ptr());
        } else if (!leaf(inner.ptr(), ii.k, v)) {
            return false;
        }
        out = boolean(!truthy(v));
        return true;
    }

    // While a walk is quiet, no Python code can run during it: the nodes
    // are read in place, the interpretation is a dict of str keys, and every
    // value is a bool or an int. Only then may the warmer keep its borrowed
    // pointers; anything else stops it for the rest of the walk.
    void noisy() {
        if (!quiet_) return;
        quiet_ = false;
        warmer_.stop();
        known_.clear();
        names_.clear();
    }
    // The tables of values met are used (quiet walks only).
    bool cached() const { return quiet_ && caching_; }
    void quiet_value(PyObject* v) {
        if (quiet_ && !PyBool_Check(v) && !PyLong_CheckExact(v)) noisy();
    }
    nb::object quiet_field(PyObject* o, FieldId f) {
        if (PyObject* v = peek_field(o, f)) return nb::borrow(v);
        noisy();
        return field(o, f);
    }
    static bool is_known(const void* known, PyObject* o) { return static_cast<const KnownNodes*>(known)->find(o) != nullptr; }
    static bool str_keys(PyObject* interp) { return PyDict_CheckExact(interp) && dict_of_str_keys(interp); }
    static PyObject* object_class() {
        static PyObject* c = qn::mro_lookup(&PyBaseObject_Type, QN_STR("__class__"));
        return c;
    }

    // The next operand of an n-ary frame; the ones after it in a long tuple
    // are warmed on the way. Shorter tuples are mostly in the caches: there
    // warming costs more than it saves.
    static constexpr Py_ssize_t kWarmFrom = 4096;
    nb::object next_operand(Frame& f) {
        PyObject* seq = f.seq.ptr();
        if (quiet_ && PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) >= kWarmFrom) {
            constexpr Py_ssize_t kAhead = Warmer::kAhead;
            if (f.i == 0)
                for (Py_ssize_t j = 0; j < kAhead && j < PyTuple_GET_SIZE(seq); ++j) warmer_.start(PyTuple_GET_ITEM(seq, j));
            if (f.i + kAhead < PyTuple_GET_SIZE(seq)) warmer_.start(PyTuple_GET_ITEM(seq, f.i + kAhead));
            warmer_.step();
        }
        return operand_at(seq, f.i++);
    }

    // One step of frame f. `v` is the value of the operand it asked for
    // last (null at the start). Returns true when the frame is done, with
    // its value in `out`; false with the next operand to evaluate in `op`.
    bool advance(Frame& f, nb::object* v, nb::object& out, nb::object& op) {
        switch (f.k) {
            case K_Not:
            case K_Minus:
                if (!v) {
                    op = field(f.node.ptr(), QN_STR("operand"));
                    return false;
                }
                out = f.k == K_Not ? boolean(!truthy(*v)) : check(PyNumber_Negative(v->ptr()));
                return true;
            case K_Add:
            case K_Multiply:
                if (!v) {
                    f.seq = operands_field(f.node.ptr());
                    f.acc = int_(f.k == K_Add ? 0 : 1);
                } else {
                    f.acc = check(f.k == K_Add ? PyNumber_InPlaceAdd(f.acc.ptr(), v->ptr())
                                               : PyNumber_InPlaceMultiply(f.acc.ptr(), v->ptr()));
                }
                if (f.i < seq_size(f.seq.ptr())) {
                    op = next_operand(f);
                    return false;
                }
                out = f.acc;
                return true;
            case K_And:
            case K_Or:
                if (!v) {
                    if (!f.seq.is_valid()) f.seq = operands_field(f.node.ptr());  // else resumed
                } else if (truthy(*v) == (f.k == K_Or)) {
                    out = boolean(f.k == K_Or);  // decided: the rest is not evaluated
                    return true;
                }
                if (f.i < seq_size(f.seq.ptr())) {
                    op = next_operand(f);
                    return false;
                }
                out = boolean(f.k == K_And);
                return true;
            case K_Xor:
                if (!v) {
                    if (!f.seq.is_valid()) f.seq = operands_field(f.node.ptr());  // else resumed
                } else {
                    f.acc = parity_step(K_Xor, f.i - 1, f.acc, *v);
                }
                if (f.i < 2 || f.i < seq_size(f.seq.ptr())) {
                    op = next_operand(f);
                    return false;
                }
                out = f.acc;
                return true;
            case K_Iff:
                if (!v) {
                    if (!f.seq.is_valid()) {  // else resumed
                        f.seq = operands_field(f.node.ptr());
                        f.acc = nb::borrow(Py_True);
                    }
                } else {
                    f.acc = parity_step(K_Iff, f.i - 1, f.acc, *v);
                }
                if (f.i < seq_size(f.seq.ptr())) {
                    op = next_operand(f);
                    return false;
                }
                out = f.acc;
                return true;
            case K_If:
                if (!v) {
                    op = left_side(f);
                    f.i = 1;
                    return false;
                }
                if (f.i == 1) {
                    if (!truthy(*v)) {
                        out = nb::borrow(Py_True);  // the right side is not evaluated
                        return true;
                    }
                    op = right_side(f);
                    f.i = 2;
                    return false;
                }
                out = *v;
                return true;
            default:
                break;
        }
        // The two-operand nodes: left, then right, then the operator.
        if (!v) {
            op = left_side(f);
            f.i = 1;
            return false;
        }
        if (f.i == 1) {
            f.acc = *v;
            op = right_side(f);
            f.i = 2;
            return false;
        }
        PyObject *l = f.acc.ptr(), *r = v->ptr();
        switch (f.k) {
            case K_Substract:
                out = check(PyNumber_Subtract(l, r));
                break;
            case K_Power:
                out = check(PyNumber_Power(l, r, Py_None));
                break;
            case K_Equality:
                out = check(PyObject_RichCompare(l, r, Py_EQ));
                break;
            case K_LessThan:
                out = check(PyObject_RichCompare(l, r, Py_LT));
                break;
            case K_LessOrEqual:
                out = check(PyObject_RichCompare(l, r, Py_LE));
                break;
            case K_GreaterThan:
                out = check(PyObject_RichCompare(l, r, Py_GT));
                break;
            default:
                out = check(PyObject_RichCompare(l, r, Py_GE));
                break;
        }
        return true;
    }

    PyObject* interp_;
    bool quiet_;
    KnownNodes known_{kKnownFirst, kKnownLargest};
    Known names_{kKnownFirst, kKnownLargest};
    // Variables looked up in the interpretation and found in the tables.
    static constexpr size_t kJudgeAfter = 4096;
    size_t misses_ = 0, hits_ = 0;
    bool caching_ = true;
    Warmer warmer_;
    std::vector<Frame> stack_;
    TypeCache<Info> types_;
};

}  // namespace

nb::object evaluate(PyObject* self, PyObject* interpretation) {
    Kind k = resolved_kind(self, QN_STR("evaluate"), S.evaluate);
    if (k == K_NONE) return call_method(nb::handle(self), QN_STR("evaluate"), nb::handle(interpretation));
    Evaluator e(interpretation);
    return e.run(self, k);
}

void def_expression_evaluate_constant(Class& c) {
    c.def_static({"_evaluate_constant", "a, interpretation"}, [](nb::handle a, nb::handle interpretation) {
        if (!is_expression(a.ptr())) return nb::borrow(a);
        return evaluate(a.ptr(), interpretation.ptr());
    });
    S.evaluate_constant = c.member("_evaluate_constant").release().ptr();
}

void def_evaluate(Class& c, Kind k) {
    c.def({"evaluate", "self, interpretation"}, [k](nb::handle self, nb::handle interpretation) {
        Evaluator e(interpretation.ptr());
        return e.run(self.ptr(), k);
    });
    S.evaluate[k] = c.member("evaluate").release().ptr();
}

}  // namespace modelling
