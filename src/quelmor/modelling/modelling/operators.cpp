// Operators of Expression, the hash of a node and the refused truth test.
#include "model.hpp"

namespace modelling {

using namespace qn;

namespace {

// Expression._unify_or_instantiate(a, b, cls), looked up on the class.
nb::object unified(PyObject* a, PyObject* b, Kind k) {
    // Replacing _unify_or_instantiate on Expression takes effect here, but an override in a
    // subclass does not, since neither operand's own type is asked. While the function is the
    // registered one it is called directly in C++.
    PyObject* f = qn::mro_lookup(reinterpret_cast<PyTypeObject*>(S.cls[K_Expression]), QN_STR("_unify_or_instantiate"));
    if (f && f == S.unify_or_instantiate) return unify_or_instantiate(a, b, S.cls[k]);
    nb::object fn = getattr(nb::handle(S.cls[K_Expression]), QN_STR("_unify_or_instantiate"));
    return call(fn, nb::handle(a), nb::handle(b), nb::handle(S.cls[k]));
}

// Reflected restores the written order: for 3 - x Python calls x.__rsub__(3), and the operands
// passed on are the converted 3 first, then x.
template <Kind K, bool Reflected>
nb::object binary(nb::handle self, nb::handle o) {
    nb::object other = self_dispatch(self.ptr(), o.ptr());
    return Reflected ? unified(other.ptr(), self.ptr(), K) : unified(self.ptr(), other.ptr(), K);
}

// Builds a new two-sided node without any attempt at unification. There are no reflected forms:
// for 3 < x Python itself tries x.__gt__(3), which gives GreaterThan(x, 3).
template <Kind K>
nb::object comparison(nb::handle self, nb::handle o) {
    nb::object other = self_dispatch(self.ptr(), o.ptr());
    return make_binary(S.cls[K], self.ptr(), other.ptr());
}

}  // namespace

// XOR makes the result independent of operand order, so a & b and b & a hash alike; equal operands
// cancel in pairs, leaving a & a with the hash of its class alone.
Py_hash_t node_hash(PyObject* self) {
    // hash(type(node)) ^ hash(op) for every operand, iteratively: operands
    // hashed by this same method are walked here instead of recursing.
    struct Frame {
        // Owns a reference, so the node cannot vanish while its operands are still being walked.
        nb::object node;
        Operands ops;
        Py_ssize_t i = 0;
        Py_hash_t acc = 0;
    };
    std::vector<Frame> stack;
    TypeCache<char> ours;  // the type resolves __hash__ to this function
    auto start = [&](PyObject* node) {
        stack.emplace_back();
        Frame& f = stack.back();
        f.node = nb::borrow(node);
        f.acc = PyObject_Hash(reinterpret_cast<PyObject*>(Py_TYPE(node)));
        operands_of(node, f.ops);
        f.ops.prefetch();
    };
    start(self);
    while (true) {
        Frame& f = stack.back();
        if (f.i < f.ops.size()) {
            PyObject* op = f.ops[f.i++];
            if (ours.get(Py_TYPE(op), [](PyTypeObject* t) {
                    return char(qn::mro_lookup(t, QN_STR("__hash__")) == S.hash);
                })) {
                // Pushing a frame may move the vector, which leaves f dangling; the loop therefore
                // starts over and fetches the top frame again.
                start(op);
                continue;
            }
            // A foreign __hash__ may run Python code, so the operand is held for the length of the
            // call.
            nb::object hold = nb::borrow(op);
            Py_hash_t h = PyObject_Hash(op);
            if (h == -1 && PyErr_Occurred()) throw_error();
            f.acc ^= h;
            continue;
        }
        Py_hash_t r = f.acc;
        stack.pop_back();
        if (stack.empty()) return r;
        stack.back().acc ^= r == -1 ? -2 : r;  // what hash() makes of the operand's answer
    }
}

void def_expression_bool(Class& c) {
    // Stops Python from silently picking a branch: "a and b", "if x < y" and the chained 1 < x < 5
    // all test an expression for truth and end up here.
    c.def({"__bool__", "self"}, [](nb::handle) -> nb::object {
        raise(PyExc_ValueError, "Expression should not be evaluted to a Python boolean expression");
    });
}

void def_expression_operators(Class& c) {
    // Two fully Boolean sides give an Iff; as soon as one is not, the result is an Equality. The
    // __eq__ operator below does not come this way and makes an Equality in either case.
    c.def_static({"_dispatch_equality", "a, b"}, [](nb::handle a, nb::handle b) {
        if (fully_boolean(a.ptr()) && fully_boolean(b.ptr())) return make_nary(S.cls[K_Iff], nb::make_tuple(a, b));
        return make_binary(S.cls[K_Equality], a.ptr(), b.ptr());
    });
    c.def({"__eq__", "self, o"}, comparison<K_Equality>);
    c.def({"__and__", "self, o"}, binary<K_And, false>);
    c.def({"__rand__", "self, o"}, binary<K_And, true>);
    c.def({"__or__", "self, o"}, binary<K_Or, false>);
    c.def({"__ror__", "self, o"}, binary<K_Or, true>);
    c.def({"__lt__", "self, o"}, comparison<K_LessThan>);
    c.def({"__le__", "self, o"}, comparison<K_LessOrEqual>);
    c.def({"__gt__", "self, o"}, comparison<K_GreaterThan>);
    c.def({"__ge__", "self, o"}, comparison<K_GreaterOrEqual>);
    c.def({"__add__", "self, o"}, binary<K_Add, false>);
    c.def({"__radd__", "self, o"}, binary<K_Add, true>);
    c.def({"__xor__", "self, o"}, binary<K_Xor, false>);
    c.def({"__rxor__", "self, o"}, binary<K_Xor, true>);
    c.def({"__sub__", "self, o"}, binary<K_Substract, false>);
    c.def({"__rsub__", "self, o"}, binary<K_Substract, true>);
    c.def({"__invert__", "self"}, [](nb::handle self) { return make_unary(S.cls[K_Not], self.ptr()); });
    c.def({"__neg__", "self"}, [](nb::handle self) { return make_unary(S.cls[K_Minus], self.ptr()); });
    c.def({"__mul__", "self, o"}, binary<K_Multiply, false>);
    c.def({"__rmul__", "self, o"}, binary<K_Multiply, true>);
    c.def({"__pow__", "self, o"}, binary<K_Power, false>);
    c.def({"__rpow__", "self, o"}, binary<K_Power, true>);
}

void def_expression_hash(Class& c) {
    c.def({"__hash__", "self"}, [](nb::handle self) {
        // node_hash walks ordinary nodes without recursion, but an operand with its own __hash__
        // may hash further expressions and re-enter here. The guard turns endless nesting into a
        // Python error, and both exits must leave it again.
        if (Py_EnterRecursiveCall(" while hashing an expression")) throw_error();
        Py_hash_t h;
        try {
            h = node_hash(self.ptr());
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        return check(PyLong_FromSsize_t(h));
    });
    // node_hash compares against this object to decide which operands it can walk itself, so it
    // has to be the function just defined.
    S.hash = c.member("__hash__").release().ptr();
}

}  // namespace modelling
