// Structural equality, search, tree maps, listing and flattening of
// expression trees, and ExactDictionaryComparator.
//
// Every walk is iterative. A node takes the native step only when its class
// resolves the method to this module's own function (and, for the helpers a
// method reaches through self, the helper too); any other node is asked
// through its own method, so overrides see the calls the methods make.
#include <string>

#include "model.hpp"
#include "qn_doc.hpp"

namespace modelling {

using namespace qn;

namespace {

inline Py_ssize_t seq_size(PyObject* s) { return PySequence_Fast_GET_SIZE(s); }
inline PyObject* seq_item(PyObject* s, Py_ssize_t i) { return PySequence_Fast_GET_ITEM(s, i); }

nb::object tuple_from(std::vector<nb::object>& items) {
    nb::object t = check(PyTuple_New((Py_ssize_t)items.size()));
    for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, items[i].release().ptr());
    return t;
}

// ------------------------------------------------------------ equality

// What a.exactly_equals(b) amounts to for an atom of ours: the same exact
// class and equal `name` (or `constant`).
nb::object atom_equal(PyObject* a, PyObject* b, PyObject* field_name) {
    if (Py_TYPE(a) != Py_TYPE(b)) return nb::borrow(Py_False);
    nb::object x = field(a, field_name), y = field(b, field_name);
    return check(PyObject_RichCompare(x.ptr(), y.ptr(), Py_EQ));
}

enum EqStep { EQ_FALSE, EQ_TRUE, EQ_WALK };

// The first steps of a.exactly_equals(b) for a compound node of ours: the
// class test and the identity test; EQ_WALK when the operands decide.
EqStep expression_head(PyObject* a, PyObject* b) {
    if (Py_TYPE(a) != Py_TYPE(b)) return EQ_FALSE;
    if (a == b) return EQ_TRUE;
    return EQ_WALK;
}

// Exact equality of two trees, iteratively. A frame compares the operand
// listings of two compound nodes whose operands the module's own
// _exactly_equal_operands compares; the first unequal pair decides.
class EqualWalk {
public:
    // bool(a.exactly_equals(b)).
    bool run(PyObject* a, PyObject* b) { return finish(pair(a, b)); }
    // bool(a._exactly_equal_operands(b)) for the module's own method.
    bool run_operands(PyObject* a, PyObject* b) { return finish(operands(a, b)); }

private:
    struct Frame {
        nb::object owner;  // the node whose operands these are
        Operands a, b;
        bool own_constant;  // owner._exactly_equal_constant is ours
        Py_ssize_t i = 0;
    };
    // What a walk needs to know of a class.
    struct Info {
        Kind equals = K_NONE;  // the exactly_equals it resolves to
        bool own_operands = false, own_constant = false;
    };

    const Info& info(PyTypeObject* t) {
        return types_.get(t, [](PyTypeObject* t) {
            Info i;
            PyObject* fn = qn::mro_lookup(t, QN_STR("exactly_equals"));
            for (Kind k : {K_Expression, K_AtomVariable, K_IntConstant})
                if (fn && fn == S.exactly_equals[k]) i.equals = k;
            i.own_operands = qn::mro_lookup(t, QN_STR("_exactly_equal_operands")) == S.exactly_equal_operands;
            i.own_constant = qn::mro_lookup(t, QN_STR("_exactly_equal_constant")) == S.exactly_equal_constant;
            return i;
        });
    }

    bool finish(EqStep first) {
        if (first != EQ_WALK) return first == EQ_TRUE;
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            if (f.i == f.a.size()) {
                stack_.pop_back();
                continue;
            }
            Py_ssize_t i = f.i++;
            PyObject *x = f.a[i], *y = f.b[i];
            EqStep r;
            if (f.own_constant) {
                // Held by the frame's listings, which outlive this step.
                r = constant_pair(x, y);
            } else {
                nb::object owner = f.owner, hx = nb::borrow(x), hy = nb::borrow(y);
                r = truthy(call_method(owner, QN_STR("_exactly_equal_constant"), hx, hy)) ? EQ_TRUE : EQ_FALSE;
            }
            if (r == EQ_FALSE) return false;
        }
        return true;
    }

    // a.exactly_equals(b): EQ_WALK when a frame was pushed.
    EqStep pair(PyObject* a, PyObject* b) {
        const Info& ia = info(Py_TYPE(a));
        switch (ia.equals) {
            case K_AtomVariable:
                return truthy(atom_equal(a, b, QN_STR("name"))) ? EQ_TRUE : EQ_FALSE;
            case K_IntConstant:
                return truthy(atom_equal(a, b, QN_STR("constant"))) ? EQ_TRUE : EQ_FALSE;
            case K_Expression: {
                EqStep head = expression_head(a, b);
                if (head != EQ_WALK) return head;
                if (!ia.own_operands)
                    return truthy(call_method(nb::handle(a), QN_STR("_exactly_equal_operands"), nb::handle(b)))
                               ? EQ_TRUE
                               : EQ_FALSE;
                return operands(a, b);
            }
            default:
                return truthy(call_method(nb::handle(a), QN_STR("exactly_equals"), nb::handle(b))) ? EQ_TRUE
                                                                                                  : EQ_FALSE;
        }
    }

    // a._exactly_equal_operands(b), ours: the listings, their lengths, then
    // a frame over the pairs.
    EqStep operands(PyObject* a, PyObject* b) {
        stack_.emplace_back();
        Frame& f = stack_.back();
        operands_of(a, f.a);
        operands_of(b, f.b);
        if (f.a.size() != f.b.size()) {
            stack_.pop_back();
            return EQ_FALSE;
        }
        f.a.prefetch();
        f.b.prefetch();
        f.owner = nb::borrow(a);
        f.own_constant = info(Py_TYPE(a)).own_constant;
        return EQ_WALK;
    }

    // The module's _exactly_equal_constant(x, y): EQ_WALK when a frame was
    // pushed for two compound nodes.
    EqStep constant_pair(PyObject* x, PyObject* y) {
        bool ex = is_expression(x), ey = is_expression(y);
        if (ex != ey) return EQ_FALSE;
        if (ex) return pair(x, y);
        nb::object hx = nb::borrow(x), hy = nb::borrow(y);
        return compare(hx, hy, Py_EQ) ? EQ_TRUE : EQ_FALSE;
    }

    std::vector<Frame> stack_;
    TypeCache<Info> types_;
};

nb::object exactly_equal_constant(PyObject* a, PyObject* b) {
    bool ea = is_expression(a), eb = is_expression(b);
    if (ea != eb) return nb::borrow(Py_False);
    if (ea) {
        if (resolved_kind(a, QN_STR("exactly_equals"), S.exactly_equals) != K_NONE)
            return nb::borrow(exactly_equals(a, b) ? Py_True : Py_False);
        return call_method(nb::handle(a), QN_STR("exactly_equals"), nb::handle(b));
    }
    return check(PyObject_RichCompare(a, b, Py_EQ));
}

// ------------------------------------------------------------ maps

// One function of a map: a Python callable, or a C++ function together with
// the Python callable made from it when an override needs one.
class MapFn {
public:
    explicit MapFn(PyObject* py) : py_(nb::borrow(py)) {}
    explicit MapFn(const NodeFn& native) : native_(&native) {}

    nb::object operator()(PyObject* v) const {
        if (native_) return (*native_)(v);
        return check(PyObject_CallOneArg(py_.ptr(), v));
    }
    // The callable to hand an overriding map_tree.
    nb::handle python() {
        if (!py_.is_valid()) {
            NodeFn copy = *native_;
            py_ = function({"map_function", "value"}, [copy](nb::handle v) { return copy(v.ptr()); });
        }
        return py_;
    }

private:
    nb::object py_;
    const NodeFn* native_ = nullptr;
};

nb::object atom_map(PyObject* self, PyObject* fn) {
    nb::object e = nb::borrow(self);
    if (!list_or_tuple(fn)) return check(PyObject_CallOneArg(fn, e.ptr()));
    nb::object fns = indexable(nb::borrow(fn));
    for (Py_ssize_t i = 0; i < seq_size(fns.ptr()); ++i) {
        nb::object f = nb::borrow(seq_item(fns.ptr(), i));
        e = check(PyObject_CallOneArg(f.ptr(), e.ptr()));
    }
    return e;
}

// One pass of Expression.map_tree with a single function over the tree of
// `root`, a node whose class resolves map_tree to Expression's.
nb::object map_pass(PyObject* root, MapFn& f) {
    struct Frame {
        nb::object node, ops;
        Py_ssize_t i = 0;
        std::vector<nb::object> mapped;
    };
    std::vector<Frame> stack;
    auto start = [&](PyObject* node) {
        Frame fr;
        fr.node = nb::borrow(node);
        fr.ops = indexable(list_operands(node));
        fr.mapped.reserve((size_t)seq_size(fr.ops.ptr()));
        stack.push_back(std::move(fr));
    };
    start(root);
    while (true) {
        Frame& fr = stack.back();
        if (fr.i < seq_size(fr.ops.ptr())) {
            nb::object op = nb::borrow(seq_item(fr.ops.ptr(), fr.i++));
            if (!is_expression(op.ptr())) {
                nb::object v = f(op.ptr());
                stack.back().mapped.push_back(std::move(v));
                continue;
            }
            switch (resolved_kind(op.ptr(), QN_STR("map_tree"), S.map_tree)) {
                case K_Expression:
                    start(op.ptr());
                    break;
                case K_AtomVariable:
                case K_IntConstant: {
                    nb::object v = f(op.ptr());
                    stack.back().mapped.push_back(std::move(v));
                    break;
                }
                default: {
                    nb::object v = call_method(op, QN_STR("map_tree"), f.python());
                    stack.back().mapped.push_back(std::move(v));
                    break;
                }
            }
            continue;
        }
        nb::object built = construct(reinterpret_cast<PyObject*>(Py_TYPE(fr.node.ptr())), tuple_from(fr.mapped));
        nb::object result = f(built.ptr());
        stack.pop_back();
        if (stack.empty()) return result;
        stack.back().mapped.push_back(std::move(result));
    }
}

nb::object expression_map(PyObject* self, PyObject* fn);

// e.map_tree(fn) through e's own method.
nb::object map_via(PyObject* e, PyObject* fn) {
    switch (resolved_kind(e, QN_STR("map_tree"), S.map_tree)) {
        case K_Expression:
            return expression_map(e, fn);
        case K_AtomVariable:
        case K_IntConstant:
            return atom_map(e, fn);
        default:
            return call_method(nb::handle(e), QN_STR("map_tree"), nb::handle(fn));
    }
}

nb::object expression_map(PyObject* self, PyObject* fn) {
    if (!list_or_tuple(fn)) {
        MapFn f(fn);
        return map_pass(self, f);
    }
    // Each function in turn over what the one before returned.
    nb::object fns = indexable(nb::borrow(fn));
    nb::object e = nb::borrow(self);
    for (Py_ssize_t i = 0; i < seq_size(fns.ptr()); ++i) {
        nb::object f = nb::borrow(seq_item(fns.ptr(), i));
        e = i == 0 ? expression_map(self, f.ptr()) : map_via(e.ptr(), f.ptr());
    }
    return e;
}

// The result of a convergence step compared with the tree before it.
bool converged(PyObject* b, PyObject* a) {
    if (resolved_kind(b, QN_STR("exactly_equals"), S.exactly_equals) != K_NONE) return exactly_equals(b, a);
    return truthy(call_method(nb::handle(b), QN_STR("exactly_equals"), nb::handle(a)));
}

// ------------------------------------------------------------ flattening

// Walks over a level of nodes ask memory for the nodes some steps ahead:
// the headers far ahead, the attribute values (whose address the header's
// line holds) nearer.
inline void prefetch_ahead(const std::vector<nb::object>& level, size_t i) {
    constexpr size_t kFar = 16, kNear = 6;
    if (i + kFar < level.size()) {
        const char* p = reinterpret_cast<const char*>(level[i + kFar].ptr());
        __builtin_prefetch(p);
        __builtin_prefetch(p - 32);
    }
    if (i + kNear < level.size()) Operands::prefetch_values(level[i + kNear].ptr());
}

nb::object semigroup_flatten(PyObject* self) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    // isinstance(e, cls) decided by the types, and list_operands that only
    // read a field, may be asked ahead of their turn.
    bool plain_cls = Py_TYPE(cls) == &PyType_Type;
    std::vector<nb::object> to_expand, next, expanded;
    Operands ops;
    operands_of(self, ops);
    for (Py_ssize_t i = 0; i < ops.size(); ++i) to_expand.push_back(nb::borrow(ops[i]));
    constexpr size_t kAhead = 4, kRing = 8;
    Operands ring[kRing];
    bool ready[kRing] = {};
    auto nested = [&](PyObject* e) { return isinst(e, cls); };
    auto early = [&](size_t j) {
        // The listing of a nested node some steps ahead, and its operands' headers.
        ready[j % kRing] = false;
        if (!plain_cls || j >= to_expand.size()) return;
        PyObject* e = to_expand[j].ptr();
        if (!PyObject_TypeCheck(e, reinterpret_cast<PyTypeObject*>(cls))) return;
        if (type_lookup(e, QN_STR("list_operands")) != S.list_operands[K_AbelianSemiGroup]) return;
        operands_of(e, ring[j % kRing]);
        ring[j % kRing].prefetch();
        ready[j % kRing] = true;
    };
    while (!to_expand.empty()) {
        next.clear();
        for (size_t j = 0; j < kAhead && j < to_expand.size(); ++j) early(j);
        for (size_t j = 0; j < to_expand.size(); ++j) {
            prefetch_ahead(to_expand, j);
            early(j + kAhead);
            nb::object& e = to_expand[j];
            Operands* listed = &ops;
            if (ready[j % kRing]) {
                listed = &ring[j % kRing];
            } else {
                if (!nested(e.ptr())) {
                    expanded.push_back(std::move(e));
                    continue;
                }
                operands_of(e.ptr(), ops);
            }
            for (Py_ssize_t i = 0; i < listed->size(); ++i) next.push_back(nb::borrow((*listed)[i]));
        }
        std::swap(to_expand, next);
    }
    return construct(cls, tuple_from(expanded));
}

bool matches(PyObject* node, PyObject* o) {
    if (resolved_kind(node, QN_STR("exactly_equals"), S.exactly_equals) != K_NONE) return exactly_equals(node, o);
    return truthy(call_method(nb::handle(node), QN_STR("exactly_equals"), nb::handle(o)));
}

// Expression.find_exactly_equals: depth first, left to right; the answer is
// self or the direct operand of self on the way to the first match.
nb::object expression_find(PyObject* self, PyObject* o) {
    if (!is_expression(o)) raise(PyExc_TypeError, "Expected an Expression but found " + type_str(o));
    if (matches(self, o)) return nb::borrow(self);
    struct Frame {
        nb::object node, ops;
        Py_ssize_t i = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({nb::borrow(self), indexable(list_operands(self))});
    while (!stack.empty()) {
        Frame& f = stack.back();
        // A listing that is a list may have shrunk under an operand's
        // exactly_equals or find_exactly_equals: its size is read afresh.
        if (f.i >= seq_size(f.ops.ptr())) {
            stack.pop_back();
            continue;
        }
        nb::object op = nb::borrow(seq_item(f.ops.ptr(), f.i++));
        if (!is_expression(op.ptr())) continue;
        nb::object direct = stack.size() == 1 ? op : stack[1].node;
        if (!resolves(op.ptr(), QN_STR("find_exactly_equals"), S.find_exactly_equals)) {
            if (!call_method(op, QN_STR("find_exactly_equals"), nb::handle(o)).is_none()) return direct;
            continue;
        }
        if (matches(op.ptr(), o)) return direct;
        nb::object ops = indexable(list_operands(op.ptr()));
        stack.push_back({op, ops});
    }
    return nb::none();
}

// The operands at every depth, level by level.
nb::object list_levels(PyObject* self) {
    nb::object result = check(PyList_New(0));
    std::vector<nb::object> level, next;
    Operands ops;
    operands_of(self, ops);
    for (Py_ssize_t i = 0; i < ops.size(); ++i) level.push_back(nb::borrow(ops[i]));
    while (!level.empty()) {
        for (nb::object& e : level) check(PyList_Append(result.ptr(), e.ptr()));
        next.clear();
        for (size_t j = 0; j < level.size(); ++j) {
            prefetch_ahead(level, j);
            if (!is_expression(level[j].ptr())) continue;
            operands_of(level[j].ptr(), ops);
            for (Py_ssize_t i = 0; i < ops.size(); ++i) next.push_back(nb::borrow(ops[i]));
        }
        std::swap(level, next);
    }
    return result;
}

}  // namespace

// ------------------------------------------------------------ entries

bool exactly_equals(PyObject* a, PyObject* b) {
    EqualWalk walk;
    return walk.run(a, b);
}

nb::object find_exactly_equals(PyObject* self, PyObject* o) {
    if (!resolves(self, QN_STR("find_exactly_equals"), S.find_exactly_equals))
        return call_method(nb::handle(self), QN_STR("find_exactly_equals"), nb::handle(o));
    return expression_find(self, o);
}

nb::object map_tree(PyObject* self, PyObject* fn) { return map_via(self, fn); }

nb::object map_tree(PyObject* self, const NodeFn& fn) {
    MapFn f(fn);
    switch (resolved_kind(self, QN_STR("map_tree"), S.map_tree)) {
        case K_Expression:
            return map_pass(self, f);
        case K_AtomVariable:
        case K_IntConstant:
            return f(self);
        default:
            return call_method(nb::handle(self), QN_STR("map_tree"), f.python());
    }
}

// The fixed point of step: applied to self, then to each result until a
// result is exactly equal to the one before.
template <class Step>
nb::object converge(PyObject* self, Step&& step) {
    nb::object a = nb::borrow(self);
    nb::object b = step(self);
    while (!converged(b.ptr(), a.ptr())) {
        a = b;
        b = step(b.ptr());
    }
    return b;
}

nb::object map_tree_convergence(PyObject* self, PyObject* fn) {
    return converge(self, [fn](PyObject* t) { return map_via(t, fn); });
}

nb::object map_tree_convergence(PyObject* self, const NodeFn& fn) {
    return converge(self, [&fn](PyObject* t) { return map_tree(t, fn); });
}

nb::object map_convergence(PyObject* self, PyObject* fn) {
    return converge(self, [fn](PyObject* t) { return check(PyObject_CallOneArg(fn, t)); });
}

nb::object rec_list_operands(PyObject* self) {
    if (!resolves(self, QN_STR("rec_list_operands"), S.rec_list_operands))
        return call_method(nb::handle(self), QN_STR("rec_list_operands"));
    return list_levels(self);
}

nb::object flatten(PyObject* self) {
    if (resolves(self, QN_STR("flatten"), S.flatten)) return semigroup_flatten(self);
    return call_method(nb::handle(self), QN_STR("flatten"));
}

nb::object try_flatten(PyObject* self) {
    PyObject* fn = type_lookup(self, QN_STR("try_flatten"));
    if (fn && fn == S.try_flatten) return nb::borrow(self);
    if (fn && fn == S.semigroup_try_flatten) return flatten(self);
    return call_method(nb::handle(self), QN_STR("try_flatten"));
}

// ------------------------------------------------------------ class bodies

void def_expression_equality(Class& c) {
    c.def_static({"_exactly_equal_constant", "a, b"},
                 [](nb::handle a, nb::handle b) { return exactly_equal_constant(a.ptr(), b.ptr()); });
    S.exactly_equal_constant = c.member("_exactly_equal_constant").release().ptr();
    c.def({"_exactly_equal_operands", "self, o"}, [](nb::handle self, nb::handle o) {
        EqualWalk walk;
        return walk.run_operands(self.ptr(), o.ptr());
    });
    S.exactly_equal_operands = c.member("_exactly_equal_operands").release().ptr();
    c.def({"exactly_equals", "self, o"}, [](nb::handle self, nb::handle o) {
        switch (expression_head(self.ptr(), o.ptr())) {
            case EQ_FALSE:
                return false;
            case EQ_TRUE:
                return true;
            default:
                break;
        }
        if (!resolves(self.ptr(), QN_STR("_exactly_equal_operands"), S.exactly_equal_operands))
            return truthy(call_method(self, QN_STR("_exactly_equal_operands"), o));
        EqualWalk walk;
        return walk.run_operands(self.ptr(), o.ptr());
    });
    S.exactly_equals[K_Expression] = c.member("exactly_equals").release().ptr();
    c.def({"find_exactly_equals", "self, o"},
          [](nb::handle self, nb::handle o) { return expression_find(self.ptr(), o.ptr()); });
    S.find_exactly_equals = c.member("find_exactly_equals").release().ptr();
}

void def_atom_equality(Class& c, Kind k) {
    if (k == K_AtomVariable)
        c.def({"exactly_equals", "self, o"},
              [](nb::handle self, nb::handle o) { return atom_equal(self.ptr(), o.ptr(), QN_STR("name")); });
    else
        c.def({"exactly_equals", "self, o"},
              [](nb::handle self, nb::handle o) { return atom_equal(self.ptr(), o.ptr(), QN_STR("constant")); });
    S.exactly_equals[k] = c.member("exactly_equals").release().ptr();
}

void def_expression_maps(Class& c) {
    c.def({"map_tree", "self, fn"}, [](nb::handle self, nb::handle fn) { return expression_map(self.ptr(), fn.ptr()); });
    S.map_tree[K_Expression] = c.member("map_tree").release().ptr();
    c.def({"map_tree_convergence", "self, fn"},
          [](nb::handle self, nb::handle fn) { return map_tree_convergence(self.ptr(), fn.ptr()); });
    c.def({"map_convergence", "self, fn"},
          [](nb::handle self, nb::handle fn) { return map_convergence(self.ptr(), fn.ptr()); });
}

void def_atom_map(Class& c, Kind k) {
    c.def({"map_tree", "self, fn"}, [](nb::handle self, nb::handle fn) { return atom_map(self.ptr(), fn.ptr()); });
    S.map_tree[k] = c.member("map_tree").release().ptr();
}

void def_expression_listing(Class& c) {
    c.def({"rec_list_operands", "self"}, [](nb::handle self) { return list_levels(self.ptr()); });
    S.rec_list_operands = c.member("rec_list_operands").release().ptr();
}

void def_semigroup_flatten(Class& c) {
    c.def({"try_flatten", "self"}, [](nb::handle self) { return flatten(self.ptr()); });
    S.semigroup_try_flatten = c.member("try_flatten").release().ptr();
    c.def({"flatten", "self"}, [](nb::handle self) { return semigroup_flatten(self.ptr()); });
    S.flatten = c.member("flatten").release().ptr();
}

void def_expression_try_flatten(Class& c) {  // Expression.try_flatten
    c.def({"try_flatten", "self"}, [](nb::handle self) { return nb::borrow(self); });
    S.try_flatten = c.member("try_flatten").release().ptr();
}

void def_exact_dictionary_comparator(nb::handle m) {
    Class c(m, "ExactDictionaryComparator", {},
            docstring({"A class to compare two dictionaries for exact matching of the objects.",
                       "Used to implement the translation cache."})
                .c_str());
    c.def({"__init__", "self, obj"}, [](nb::handle self, nb::handle obj) { setattr(self, QN_STR("obj"), obj); });
    c.def({"__eq__", "self, o"}, [](nb::handle self, nb::handle o) {
        if (Py_TYPE(o.ptr()) != Py_TYPE(self.ptr()))
            raise(PyExc_TypeError, "ExactDictionaryComparator is only intended to be used as a dict wrapper");
        nb::object a = getattr(self, QN_STR("obj")), b = getattr(o, QN_STR("obj"));
        return a.ptr() == b.ptr();
    });
    c.def({"__hash__", "self"}, [](nb::handle self) {
        Py_hash_t h = PyObject_Hash(getattr(self, QN_STR("obj")).ptr());
        if (h == -1 && PyErr_Occurred()) throw_error();
        return check(PyLong_FromSsize_t(h));
    });
    c.finish();
}

}  // namespace modelling
