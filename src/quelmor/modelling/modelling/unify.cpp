// Unification of n-ary operands, and the in-place growth of the chains that
// the text parser builds.
//
// A chain x0 & x1 & ... & xn built one operator at a time makes n - 1 nodes
// with operand tuples of 2, 3, ..., n entries. Only the last node survives
// when each intermediate node is referenced by nobody but the code applying
// the next operator, so the work can be linear: that caller's node is grown
// in place and returned as the new node. A reference count alone does not
// prove that nobody else can see a node (a C caller may hold a borrowed
// reference from a tuple the user keeps, as `operator.and_(*pair)` does), so
// the growth is taken only when the caller vouches for every reference it
// holds: owned_binary(), which the text parser's grammar actions use for the
// values on their own parse stack while a parse is under way.
#include "model.hpp"

namespace modelling {

using namespace qn;

namespace {

// The node whose references the current owned_binary() caller vouches for.
struct Token {
    PyObject* obj = nullptr;
    Py_ssize_t refs = 0;
} token;

int chain_depth = 0;  // open parse scopes

// The last n-ary node built for an owned caller, kept to be grown.
struct Chain {
    PyObject* node = nullptr;   // strong
    PyObject* tuple = nullptr;  // strong: the node's `operands` when recorded
    Py_ssize_t size = 0, cap = 0;  // items in use, items allocated
    Kind kind = K_NONE;
    // Operand types, each resolving is_fully_boolean to a function of ours
    // answering True (Boolean kinds only).
    std::vector<std::pair<PyTypeObject*, PyObject*>> types;
} chain;

bool boolean_kind(Kind k) { return k == K_And || k == K_Or || k == K_Xor || k == K_Iff; }

// A new tuple allocated for `cap` items holding the first `size` items of
// t (it reports `size` items: the others are room to grow into).
PyObject* copy_items(PyObject* t, Py_ssize_t size, Py_ssize_t cap) {
    PyObject* r = PyTuple_New(cap);
    if (!r) return nullptr;
    for (Py_ssize_t i = 0; i < size; ++i) PyTuple_SET_ITEM(r, i, Py_NewRef(PyTuple_GET_ITEM(t, i)));
    Py_SET_SIZE(r, size);
    return r;
}

// Gives the chain's tuple back its exact allocation and forgets the chain.
void chain_release() {
    if (!chain.node) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* node = chain.node;
    PyObject* t = chain.tuple;
    chain.node = chain.tuple = nullptr;
    chain.types.clear();
    if (chain.cap > chain.size) {
        PyObject* held = PyObject_GetAttr(node, QN_STR("operands"));
        bool ok = held == t && Py_REFCNT(t) == 3;  // node, chain, `held`
        Py_XDECREF(held);
        if (!held) PyErr_Clear();
        if (ok && PyObject_SetAttr(node, QN_STR("operands"), Py_None) == 0) {
            // Now only the chain holds it: a copy of the items in use.
            if (PyObject* exact = copy_items(t, chain.size, chain.size)) {
                Py_DECREF(t);
                t = exact;
                if (PyObject_SetAttr(node, QN_STR("operands"), t) < 0) PyErr_Clear();
            } else {
                PyErr_Clear();
            }
        } else {
            PyErr_Clear();
        }
    }
    Py_XDECREF(t);
    Py_DECREF(node);
    chain.size = chain.cap = 0;
    PyErr_Restore(type, value, tb);
}

// Keeps `r`, just built for an owned caller, as the chain to grow.
void chain_record(PyObject* r, Kind k) {
    chain_release();
    if (chain_depth == 0) return;
    nb::object ops = field(r, QN_STR("operands"));
    if (!PyTuple_CheckExact(ops.ptr())) return;
    std::vector<std::pair<PyTypeObject*, PyObject*>> types;
    if (boolean_kind(k)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(ops.ptr()); ++i) {
            PyTypeObject* t = Py_TYPE(PyTuple_GET_ITEM(ops.ptr(), i));
            bool seen = false;
            for (auto& e : types) seen |= e.first == t;
            if (seen) continue;
            if (fully_boolean_answer(t) != A_TRUE || types.size() == 8) return;
            types.push_back({t, qn::mro_lookup(t, QN_STR("is_fully_boolean"))});
        }
    }
    chain.node = Py_NewRef(r);
    chain.tuple = ops.release().ptr();
    chain.size = chain.cap = PyTuple_GET_SIZE(chain.tuple);
    chain.kind = k;
    chain.types = std::move(types);
}

// self & o (for the chain's operator) as self grown by o, when self is the
// chain's node and nobody but the owned caller holds it; else invalid.
nb::object chain_grow(PyObject* self, PyObject* o, PyObject* cls, Py_ssize_t refs) {
    Kind k = chain.kind;
    if (self != chain.node || S.cls[k] != cls || Py_TYPE(self) != reinterpret_cast<PyTypeObject*>(cls)) return {};
    if (Py_REFCNT(self) != refs || !nary_fully_native(k) || list_or_tuple(o)) return {};
    {
        nb::object ops = field(self, QN_STR("operands"));
        // node, chain and `ops`: nobody else sees the tuple.
        if (ops.ptr() != chain.tuple || Py_REFCNT(ops.ptr()) != 3 || PyTuple_GET_SIZE(ops.ptr()) != chain.size)
            return {};
    }
    PyTypeObject* ot = Py_TYPE(o);
    bool new_type = false;
    if (boolean_kind(k)) {
        for (auto& [t, fn] : chain.types)
            if (qn::mro_lookup(t, QN_STR("is_fully_boolean")) != fn) return {};
        bool seen = false;
        for (auto& e : chain.types) seen |= e.first == ot;
        if (!seen) {
            // The operands before it answer True; the new one decides, as
            // the constructor's check of the whole tuple would.
            switch (fully_boolean_answer(ot)) {
                case A_TRUE:
                    break;
                case A_FALSE:
                    raise(PyExc_TypeError, "Unexpected non boolean operand in a boolean expression");
                case A_RAISE:
                    raise_on_type(o);
                default:
                    return {};
            }
            if (chain.types.size() == 8) return {};
            new_type = true;
        }
    }
    nb::object fresh = new_record();
    // Take the tuple out of the node: then only the chain holds it.
    set_field(self, QN_STR("operands"), Py_None);
    PyObject* t = chain.tuple;
    chain.tuple = nullptr;
    if (chain.size == chain.cap) {
        Py_ssize_t cap = chain.cap < 8 ? 8 : chain.cap * 2;
        PyObject* grown = copy_items(t, chain.size, cap);
        if (!grown) {
            chain.tuple = t;  // released with the chain
            chain_release();
            throw_error();
        }
        Py_DECREF(t);
        t = grown;
        chain.cap = cap;
    }
    PyTuple_SET_ITEM(t, chain.size, Py_NewRef(o));
    Py_SET_SIZE(t, chain.size + 1);
    chain.size += 1;
    if (!PyObject_GC_IsTracked(t) && PyObject_IS_GC(o)) PyObject_GC_Track(t);
    chain.tuple = t;
    set_field(self, QN_STR("operands"), t);
    set_field(self, QN_STR("_properties"), fresh.ptr());
    if (new_type) chain.types.push_back({ot, qn::mro_lookup(ot, QN_STR("is_fully_boolean"))});
    return nb::borrow(self);
}

// cls(*(first + second)) for a class whose construction is all ours, made in
// one pass over the operands: the copy into the new tuple also does what the
// constructor's unpacking and Boolean check would find. Invalid when an
// operand needs the constructor itself (a list or tuple to open, an answer
// that is not a constant of ours, an error to raise in the constructor's
// order).
nb::object merged_node(Kind k, PyObject* cls, PyObject* first, PyObject* second) {
    Py_ssize_t n1 = PyTuple_GET_SIZE(first), n2 = PyTuple_GET_SIZE(second), n = n1 + n2;
    if ((k == K_Xor || k == K_Iff) && n < 2) return {};
    bool boolean = boolean_kind(k);
    nb::object t = check(PyTuple_New(n));
    PyTypeObject* plain = nullptr;  // the last type found plain (and True)
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = i < n1 ? PyTuple_GET_ITEM(first, i) : PyTuple_GET_ITEM(second, i - n1);
        PyTypeObject* type = Py_TYPE(item);
        if (type != plain) {
            if (list_or_tuple(item)) return {};
            if (boolean && fully_boolean_answer(type) != A_TRUE) return {};
            plain = type;
        }
        PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(item));
    }
    static PyObject* empty = PyTuple_New(0);
    nb::object node = check(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), empty, nullptr));
    nb::object record = new_record();
    set_field(node.ptr(), QN_STR("_properties"), record.ptr());
    set_field(node.ptr(), QN_STR("operands"), t.ptr());
    return node;
}

// ------------------------------------------------------------ record steps

bool record_free(PyObject* rec) {  // rec.can_unify_not_expression()
    if (resolves(rec, QN_STR("can_unify_not_expression"), S.can_unify_not_expression))
        return !truthy(field(rec, QN_STR("force_parenthesis")));
    return truthy(call_method(nb::handle(rec), QN_STR("can_unify_not_expression")));
}

bool records_match(PyObject* ra, PyObject* rb) {  // ra.can_unify(rb)
    if (resolves(ra, QN_STR("can_unify"), S.can_unify)) {
        nb::object fa = field(ra, QN_STR("force_parenthesis"));
        nb::object fb = field(rb, QN_STR("force_parenthesis"));
        if (PyBool_Check(fa.ptr()) && PyBool_Check(fb.ptr())) return fa.ptr() == fb.ptr();
        return truthy(check(PyObject_RichCompare(fa.ptr(), fb.ptr(), Py_EQ)));
    }
    return truthy(call_method(nb::handle(ra), QN_STR("can_unify"), nb::handle(rb)));
}

nb::object record_unify(PyObject* ra, PyObject* rb) {  // ra.unify(rb)
    if (resolves(ra, QN_STR("unify"), S.record_unify)) {
        bool ok = resolves(ra, QN_STR("can_unify"), S.can_unify)
                      ? records_match(ra, rb)
                      : truthy(call_method(nb::handle(ra), QN_STR("can_unify"), nb::handle(rb)));
        if (ok) return nb::borrow(ra);
        nb::object text = check(PyObject_Format(rb, nb::str("").ptr()));
        raise(PyExc_ValueError, "Cannot unify " + str(text));
    }
    return call_method(nb::handle(ra), QN_STR("unify"), nb::handle(rb));
}

nb::object record_alone(PyObject* rec) {  // rec.unify_not_expression()
    if (resolves(rec, QN_STR("unify_not_expression"), S.unify_not_expression)) return nb::borrow(rec);
    return call_method(nb::handle(rec), QN_STR("unify_not_expression"));
}

// x.unify(y, cls, is_primary=primary)
nb::object call_unify(PyObject* x, PyObject* y, PyObject* cls, bool primary) {
    PyObject* fn = type_lookup(x, QN_STR("unify"));
    if (fn && fn == S.expression_unify) return nb::none();
    if (fn && fn == S.semigroup_unify) return semigroup_unify(x, y, cls, primary);
    static PyObject* kwnames = Py_BuildValue("(s)", "is_primary");
    PyObject* argv[] = {x, y, cls, primary ? Py_True : Py_False};
    return check(PyObject_VectorcallMethod(QN_STR("unify"), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// cls(a, b)
nb::object instantiate(PyObject* cls, PyObject* a, PyObject* b) {
    if (shape_of(class_kind(cls)) == SH_NARY) return make_nary(cls, nb::make_tuple(nb::handle(a), nb::handle(b)));
    return make_binary(cls, a, b);
}

}  // namespace

namespace {

nb::object unify_general(PyObject* a, PyObject* b, PyObject* cls);

// The flag of a record of ours holding a bool: 0 or 1; -1 for anything
// the record steps must ask.
int plain_flag(PyObject* rec) {
    if (Py_TYPE(rec) != reinterpret_cast<PyTypeObject*>(S.Properties)) return -1;
    nb::object flag = field(rec, F_FORCE);
    return flag.ptr() == Py_False ? 0 : flag.ptr() == Py_True ? 1 : -1;
}

// Steps 3 and 4 over a and b called no user code, and neither does building
// a node of kind k over them: both are nodes of this module whose `unify`
// and Boolean answers (where asked) are ours.
bool quiet_build(Kind k, Kind ka, Kind kb, PyObject* a, PyObject* b) {
    if (ka == K_NONE || kb == K_NONE || !build_native(k)) return false;
    for (PyObject* x : {a, b}) {
        PyObject* fn = type_lookup(x, QN_STR("unify"));
        if (!fn || (fn != S.expression_unify && fn != S.semigroup_unify)) return false;
    }
    if (k != K_And && k != K_Or && k != K_Xor && k != K_Iff && k != K_If) return true;
    return fully_boolean_answer(Py_TYPE(a)) != A_CALL && fully_boolean_answer(Py_TYPE(b)) != A_CALL;
}

}  // namespace

nb::object unify_or_instantiate(PyObject* a, PyObject* b, PyObject* cls) {
    Kind ka = exact_kind(a), kb = exact_kind(b);
    if (ka != K_NONE && kb != K_NONE && record_native()) {
        // Two nodes of this module with records of ours holding bools: the
        // steps below without a call into the interpreter.
        nb::object ra = field(a, F_PROPERTIES), rb = field(b, F_PROPERTIES);
        int fa = plain_flag(ra.ptr()), fb = plain_flag(rb.ptr());
        if (fa >= 0 && fb >= 0) {
            if (fa || fb) return instantiate(cls, a, b);  // 1 (2 cannot refuse two False flags)
            nb::object r = call_unify(a, b, cls, true);  // 3
            if (!r.is_none()) return r;
            r = call_unify(b, a, cls, false);
            if (!r.is_none()) return r;
            // 4: the node gets a's record, which is what unify(b's) answers;
            // it is built with it when nothing can run in between.
            Kind k = class_kind(cls);
            if (quiet_build(k, ka, kb, a, b)) {
                if (shape_of(k) == SH_NARY) return build_nary(k, nb::make_tuple(nb::handle(a), nb::handle(b)), ra.ptr());
                if (shape_of(k) == SH_BINARY) return build_binary(k, a, b, ra.ptr());
            }
        }
    }
    return unify_general(a, b, cls);
}

namespace {

nb::object unify_general(PyObject* a, PyObject* b, PyObject* cls) {
    bool ae = is_expression(a), be = is_expression(b);
    // 1. Parentheses block merging.
    if (ae && !record_free(field(a, QN_STR("_properties")).ptr())) return instantiate(cls, a, b);
    if (be && !record_free(field(b, QN_STR("_properties")).ptr())) return instantiate(cls, a, b);
    // 2. So do records that differ.
    if (ae && be) {
        nb::object ra = field(a, QN_STR("_properties")), rb = field(b, QN_STR("_properties"));
        if (!records_match(ra.ptr(), rb.ptr())) return instantiate(cls, a, b);
    }
    // 3. Merge, the left operand first.
    if (ae) {
        nb::object r = call_unify(a, b, cls, true);
        if (!r.is_none()) return r;
    }
    if (be) {
        nb::object r = call_unify(b, a, cls, false);
        if (!r.is_none()) return r;
    }
    // 4. Two operands; the node shares the record of its operand(s).
    nb::object e = instantiate(cls, a, b);
    nb::object rec;
    if (ae && be) {
        nb::object ra = field(a, QN_STR("_properties")), rb = field(b, QN_STR("_properties"));
        rec = record_unify(ra.ptr(), rb.ptr());
    } else if (ae || be) {
        rec = record_alone(field(ae ? a : b, QN_STR("_properties")).ptr());
    }
    if (rec.is_valid()) set_field(e.ptr(), QN_STR("_properties"), rec.ptr());
    return e;
}

}  // namespace

nb::object semigroup_unify(PyObject* self, PyObject* o, PyObject* cls, bool is_primary) {
    if (!isinst(self, cls)) return nb::none();
    bool owned = chain_depth > 0 && token.obj == self;
    Py_ssize_t refs = token.refs;
    if (owned) token.obj = nullptr;  // vouches for this one merge only
    bool both = isinst(o, cls);
    if (owned && is_primary && !both && chain.node)
        if (nb::object grown = chain_grow(self, o, cls, refs); grown.is_valid()) return grown;

    nb::object mine = field(self, QN_STR("operands"));
    nb::object first = PyTuple_CheckExact(mine.ptr()) ? mine : check(PySequence_Tuple(mine.ptr()));
    nb::object second;
    if (both) {
        nb::object theirs = field(o, QN_STR("operands"));
        second = PyTuple_CheckExact(theirs.ptr()) ? theirs : check(PySequence_Tuple(theirs.ptr()));
    } else {
        second = nb::make_tuple(nb::handle(o));
    }
    Kind k = class_kind(cls);
    if (shape_of(k) == SH_NARY && k != K_AbelianSemiGroup && nary_fully_native(k)) {
        nb::object r = is_primary ? merged_node(k, cls, first.ptr(), second.ptr())
                                  : merged_node(k, cls, second.ptr(), first.ptr());
        if (r.is_valid()) {
            if (owned) chain_record(r.ptr(), k);
            return r;
        }
    }
    nb::object seq = is_primary ? check(PySequence_Concat(first.ptr(), second.ptr()))
                                : check(PySequence_Concat(second.ptr(), first.ptr()));
    if (seq.ptr() == first.ptr() || seq.ptr() == second.ptr()) {
        // Concatenating an empty tuple hands back the other one; the new
        // node gets a tuple of its own.
        Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
        nb::object copy = check(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(copy.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(seq.ptr(), i)));
        seq = copy;
    }
    nb::object r = make_nary(cls, seq);
    Kind rk = exact_kind(r.ptr());
    if (owned && shape_of(rk) == SH_NARY && S.cls[rk] == cls) chain_record(r.ptr(), rk);
    return r;
}

void chains_open() { ++chain_depth; }

bool chains_active() { return chain_depth > 0; }

void chains_close() {
    if (chain_depth > 0 && --chain_depth == 0) {
        chain_release();
        groups_release();
    }
}

PyObject* owned_binary(int op, PyObject* a, PyObject* b, Py_ssize_t caller_refs) {
    Token saved = token;
    token.obj = a;
    token.refs = caller_refs + (a == chain.node ? 1 : 0);
    PyObject* r;
    switch (op) {
        case 0:
            r = PyNumber_Add(a, b);
            break;
        case 1:
            r = PyNumber_And(a, b);
            break;
        case 2:
            r = PyNumber_Xor(a, b);
            break;
        case 3:
            r = PyNumber_Or(a, b);
            break;
        default:
            r = PyNumber_Multiply(a, b);
            break;
    }
    token = saved;
    return r;
}

void def_expression_unify(Class& c) {
    c.def_static({"_unify_or_instantiate", "a, b, cls"},
                 [](nb::handle a, nb::handle b, nb::handle cls) { return unify_or_instantiate(a.ptr(), b.ptr(), cls.ptr()); });
    S.unify_or_instantiate = c.member("_unify_or_instantiate").release().ptr();
    c.def({"unify", "self, o, cls, is_primary"}, [](nb::handle, nb::handle, nb::handle, nb::handle) {});
    S.expression_unify = c.member("unify").release().ptr();
}

void def_semigroup_unify(Class& c) {
    c.def({"unify", "self, o, cls, is_primary"}, [](nb::handle self, nb::handle o, nb::handle cls, nb::handle primary) {
        return semigroup_unify(self.ptr(), o.ptr(), cls.ptr(), truthy(primary));
    });
    S.semigroup_unify = c.member("unify").release().ptr();
}

}  // namespace modelling
