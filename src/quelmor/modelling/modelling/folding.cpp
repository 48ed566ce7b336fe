// Constant folding: the `operate` function of each operation class and
// try_simplify_constants on one node.
#include "model.hpp"

namespace modelling {

using namespace qn;

namespace {

// Python's augmented assignment with the class's operator.
nb::object combine(Kind k, PyObject* a, PyObject* b) {
    // Callers pass only kinds that nary_operate accepts, so the default stands for Xor alone.
    switch (k) {
        case K_Add:
            return check(PyNumber_InPlaceAdd(a, b));
        case K_Multiply:
            return check(PyNumber_InPlaceMultiply(a, b));
        case K_And:
            return check(PyNumber_InPlaceAnd(a, b));
        case K_Or:
            return check(PyNumber_InPlaceOr(a, b));
        default:
            return check(PyNumber_InPlaceXor(a, b));
    }
}

// Kinds whose operate takes one or more values. A kind added here also needs its case in combine,
// or it would fold with ^=.
bool nary_operate(Kind k) { return k == K_Add || k == K_Multiply || k == K_And || k == K_Or || k == K_Xor; }

// The n-ary operate: the first value combined with each further one.
nb::object fold(Kind k, PyObject* values) {
    nb::object base = check(PySequence_GetItem(values, 0));  // the tuple's IndexError when empty
    // Goes left to right: for Add, (2, 3, 4) gives 5, then 9. A single value comes back as it is,
    // with no operator applied.
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(values); ++i) base = combine(k, base.ptr(), PyTuple_GET_ITEM(values, i));
    return base;
}

// ~a, except that a bool gives its negation: ~True is -2, a true value.
nb::object negate(PyObject* a) {
    if (PyBool_Check(a)) return nb::borrow(a == Py_True ? Py_False : Py_True);
    return check(PyNumber_Invert(a));
}

// not a or b
nb::object implies(PyObject* a, PyObject* b) {
    // The result is b itself, not its truth: (3, 7) gives 7, while (0, 7) gives True.
    if (!truthy(nb::handle(a))) return nb::borrow(Py_True);
    return nb::borrow(b);
}

// (a and b) or (not a and not b), with Python's truth tests in its order.
nb::object equivalent(PyObject* a, PyObject* b) {
    // The value of `a and b`, so two true operands give b: (2, 3) returns 3. With (0, 5) it is 0,
    // and the last line then gives False; (0, 0) gives True.
    PyObject* both = truthy(nb::handle(a)) ? b : a;
    if (truthy(nb::handle(both))) return nb::borrow(both);
    if (truthy(nb::handle(a))) return nb::borrow(Py_False);
    return nb::borrow(truthy(nb::handle(b)) ? Py_False : Py_True);
}

// The arity of the operate of kind k (-1: one or more values).
int arity(Kind k) {
    if (nary_operate(k)) return -1;
    return k == K_Not || k == K_Minus ? 1 : 2;
}

// operate of kind k on the values of a tuple of matching size.
nb::object operate_native(Kind k, PyObject* values) {
    // The tuple items are read unchecked below, so the caller must have matched the size to
    // arity(k).
    if (nary_operate(k)) return fold(k, values);
    PyObject* a = PyTuple_GET_ITEM(values, 0);
    switch (k) {
        case K_Not:
            return negate(a);
        case K_Minus:
            return check(PyNumber_Negative(a));
        default:
            break;
    }
    PyObject* b = PyTuple_GET_ITEM(values, 1);
    switch (k) {
        case K_Substract:
            return check(PyNumber_Subtract(a, b));
        case K_Power:
            return check(PyNumber_Power(a, b, Py_None));
        case K_If:
            return implies(a, b);
        // A further two-value kind needs its own case above, or it would be folded as an
        // equivalence.
        default:
            return equivalent(a, b);
    }
}

// The kind whose static operate the class object `cls` resolves, or K_NONE.
Kind operate_kind(PyObject* cls) {
    // A class with a metaclass of its own may look attributes up differently, so it goes through
    // the ordinary getattr in class_operate.
    if (Py_TYPE(cls) != &PyType_Type) return K_NONE;
    PyObject* fn = qn::mro_lookup(reinterpret_cast<PyTypeObject*>(cls), QN_STR("operate"));
    if (!fn) return K_NONE;
    // Matched by identity with the members def_operate stored: a subclass that inherits operate
    // keeps its kind, one that overrides it gets K_NONE.
    for (int k = 0; k < K_COUNT; ++k)
        if (S.operate[k] == fn) return Kind(k);
    return K_NONE;
}

// cls.operate(*values) for a tuple of values.
nb::object class_operate(PyObject* cls, nb::object values) {
    Kind k = operate_kind(cls);
    if (k != K_NONE) {
        int n = arity(k);
        Py_ssize_t size = PyTuple_GET_SIZE(values.ptr());
        // With a wrong number of values, such as two for Not, the Python call below is made
        // instead, and the function raises its own error.
        if (n < 0 ? size >= 1 : size == n) return operate_native(k, values.ptr());
    }
    nb::object fn = getattr(nb::handle(cls), QN_STR("operate"));
    return check(PyObject_Call(fn.ptr(), values.ptr(), nullptr));
}

nb::object expression_simplify(PyObject* self) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    nb::object ops = list_operands(self);
    nb::object values = PyTuple_CheckExact(ops.ptr()) ? ops : check(PySequence_Tuple(ops.ptr()));
    return class_operate(cls, values);
}

// Gathers the constants into one and puts it in front of the other operands, which keep their
// order: Add over 2, x, 3 becomes Add over 5, x. This reordering is sound only for a commutative,
// associative operate.
nb::object semigroup_simplify(PyObject* self) {
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    nb::object ops = indexable(field(self, QN_STR("operands")));
    nb::object constant_eval = nb::none();
    std::vector<nb::object> rest;
    Kind k = operate_kind(cls);
    bool native = k != K_NONE && (arity(k) < 0 || arity(k) == 2);
    // The size is read again on each pass, and each operand is held by its own reference, because
    // an operate written in Python may change a list of operands meanwhile.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(ops.ptr()); ++i) {
        nb::object op = nb::borrow(PySequence_Fast_GET_ITEM(ops.ptr(), i));
        bool int_constant = isinst(op.ptr(), S.cls[K_IntConstant]);
        // PyLong_Check also accepts bools and int subclasses, so a bare True counts as a constant.
        if (!int_constant && !PyLong_Check(op.ptr())) {
            rest.push_back(std::move(op));
            continue;
        }
        if (int_constant) op = field(op.ptr(), QN_STR("constant"));
        if (constant_eval.is_none()) {
            constant_eval = op;
        } else if (native) {
            // The n-ary kinds combine the pair directly, which spares a tuple for each constant.
            constant_eval = nary_operate(k) ? combine(k, constant_eval.ptr(), op.ptr())
                                            : operate_native(k, nb::make_tuple(constant_eval, op).ptr());
        } else {
            constant_eval = class_operate(cls, nb::make_tuple(constant_eval, op));
            // That code may have replaced operate on the class, so the native shortcut is decided
            // afresh.
            k = operate_kind(cls);  // user code ran
            native = k != K_NONE && (arity(k) < 0 || arity(k) == 2);
        }
    }
    // Without a constant the node itself is returned, not a copy.
    if (constant_eval.is_none()) return nb::borrow(self);
    nb::object args = check(PyTuple_New((Py_ssize_t)rest.size() + 1));
    // PyTuple_SET_ITEM takes over the reference, hence each release().
    PyTuple_SET_ITEM(args.ptr(), 0, make_int_constant(constant_eval.ptr()).release().ptr());
    for (size_t i = 0; i < rest.size(); ++i) PyTuple_SET_ITEM(args.ptr(), (Py_ssize_t)i + 1, rest[i].release().ptr());
    return construct(cls, args);
}

}  // namespace

nb::object try_simplify_constants(PyObject* self) {
    // Chosen by the method the class resolves, not by the node's own kind; an override in a
    // subclass reaches the default and is called through Python.
    switch (resolved_kind(self, QN_STR("try_simplify_constants"), S.try_simplify_constants)) {
        case K_Expression:
            return expression_simplify(self);
        case K_AbelianSemiGroup:
            return semigroup_simplify(self);
        case K_Atom:
            return nb::borrow(self);
        default:
            return call_method(nb::handle(self), QN_STR("try_simplify_constants"));
    }
}

void def_expression_folding(Class& c) {
    c.def({"try_simplify_constants", "self"}, [](nb::handle self) { return expression_simplify(self.ptr()); });
    S.try_simplify_constants[K_Expression] = c.member("try_simplify_constants").release().ptr();
    def_expression_try_flatten(c);
    // This operate is not stored in S.operate, so a class that only inherits it gets K_NONE and
    // class_operate reaches the error through the Python call.
    c.def_classmethod({"operate", "cls, *ops"}, [](nb::handle cls, nb::tuple) -> nb::object {
        nb::object text = check(PyObject_Str(cls.ptr()));
        raise(PyExc_NotImplementedError, "On type " + str(text));
    });
}

void def_semigroup_folding(Class& c) {
    c.def({"try_simplify_constants", "self"}, [](nb::handle self) { return semigroup_simplify(self.ptr()); });
    S.try_simplify_constants[K_AbelianSemiGroup] = c.member("try_simplify_constants").release().ptr();
}

void def_atom_folding(Class& c) {
    c.def({"try_simplify_constants", "self"}, [](nb::handle self) { return nb::borrow(self); });
    S.try_simplify_constants[K_Atom] = c.member("try_simplify_constants").release().ptr();
}

void def_operate(Class& c, Kind k) {
    switch (arity(k)) {
        case -1:
            c.def_static({"operate", "*ops"}, [k](nb::tuple ops) { return fold(k, ops.ptr()); });
            break;
        case 1:
            c.def_static({"operate", "a"}, [k](nb::handle a) {
                return k == K_Not ? negate(a.ptr()) : check(PyNumber_Negative(a.ptr()));
            });
            break;
        default:
            c.def_static({"operate", "a, b"},
                         [k](nb::handle a, nb::handle b) { return operate_native(k, nb::make_tuple(a, b).ptr()); });
            break;
    }
    // Must follow the definition above; operate_kind compares with this very object, and release()
    // keeps its reference alive.
    S.operate[k] = c.member("operate").release().ptr();
}

}  // namespace modelling
