// Shared machinery of the node classes: the kind of an exact class, predicate
// answers, operand listing and construction that skips the interpreter's call
// machinery when every step would reach this module's own code.
#include "model.hpp"

namespace modelling {

using namespace qn;

State S;

Shape shape_of(Kind k) {
    switch (k) {
        case K_AbelianSemiGroup:
        case K_Add:
        case K_And:
        case K_Xor:
        case K_Or:
        case K_Iff:
        case K_Multiply:
            return SH_NARY;
        case K_UnitaryExpression:
        case K_Not:
        case K_Minus:
            return SH_UNARY;
        case K_BiExpression:
        case K_PseudoBooleanExpression:
        case K_Equality:
        case K_LessThan:
        case K_LessOrEqual:
        case K_GreaterThan:
        case K_GreaterOrEqual:
        case K_Substract:
        case K_If:
        case K_Power:
            return SH_BINARY;
        case K_AtomVariable:
        case K_Bool:
        case K_Int:
            return SH_VARIABLE;
        case K_IntConstant:
            return SH_CONSTANT;
        default:
            return SH_NONE;
    }
}

// ------------------------------------------------------------ exact kinds

namespace {

// Open addressing over the type pointer; the module has 28 classes.
constexpr size_t kSlots = 128;
PyTypeObject* slot_type[kSlots];
Kind slot_kind[kSlots];

size_t slot_of(PyTypeObject* t) { return (reinterpret_cast<uintptr_t>(t) >> 4) & (kSlots - 1); }

}  // namespace

void register_class(Kind k, PyObject* cls) {
    S.cls[k] = cls;
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    size_t i = slot_of(t);
    while (slot_type[i] && slot_type[i] != t) i = (i + 1) & (kSlots - 1);
    slot_type[i] = t;
    slot_kind[i] = k;
}

Kind exact_kind(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    for (size_t i = slot_of(t);; i = (i + 1) & (kSlots - 1)) {
        if (slot_type[i] == t) return slot_kind[i];
        if (!slot_type[i]) return K_NONE;
    }
}

Kind class_kind(PyObject* cls) {
    if (!PyType_Check(cls)) return K_NONE;
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    for (size_t i = slot_of(t);; i = (i + 1) & (kSlots - 1)) {
        if (slot_type[i] == t) return slot_kind[i];
        if (!slot_type[i]) return K_NONE;
    }
}

bool isinst(PyObject* o, PyObject* cls) {
    if (PyType_Check(cls) && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cls))) return true;
    // For a class whose metaclass is type, isinstance() looks further only
    // at an overridden __class__.
    static PyObject* object_class = PyDict_GetItemString(PyBaseObject_Type.tp_dict, "__class__");
    if (PyType_CheckExact(cls) && type_lookup(o, QN_STR("__class__")) == object_class) return false;
    int r = PyObject_IsInstance(o, cls);
    if (r < 0) throw_error();
    return r == 1;
}

// ------------------------------------------------------------ predicates

static Answer answer_in(const std::vector<std::pair<PyObject*, Answer>>& table, PyObject* fn) {
    if (fn)
        for (auto& [f, a] : table)
            if (f == fn) return a;
    return A_CALL;
}

Answer fully_boolean_answer(PyTypeObject* t) {
    return answer_in(S.fully_boolean_fns, _PyType_Lookup(t, QN_STR("is_fully_boolean")));
}

Answer literal_answer(PyTypeObject* t) {
    return answer_in(S.literal_fns, _PyType_Lookup(t, QN_STR("is_literal")));
}

void raise_on_type(PyObject* o) { raise(PyExc_NotImplementedError, "On type " + type_str(o)); }

bool fully_boolean(PyObject* o) {
    switch (fully_boolean_answer(Py_TYPE(o))) {
        case A_TRUE:
            return true;
        case A_FALSE:
            return false;
        case A_RAISE:
            raise_on_type(o);
        default:
            return truthy(call_method(o, QN_STR("is_fully_boolean")));
    }
}

bool literal(PyObject* o) {
    PyObject* fn = type_lookup(o, QN_STR("is_literal"));
    if (fn && fn == S.not_is_literal) return truthy(not_is_literal(o));
    switch (answer_in(S.literal_fns, fn)) {
        case A_TRUE:
            return true;
        case A_FALSE:
            return false;
        default:
            return truthy(call_method(o, QN_STR("is_literal")));
    }
}

// ------------------------------------------------------------ operands

nb::object list_operands(PyObject* o) {
    PyObject* fn = type_lookup(o, QN_STR("list_operands"));
    if (fn) {
        if (fn == S.list_operands[K_AbelianSemiGroup]) return field(o, QN_STR("operands"));
        if (fn == S.list_operands[K_UnitaryExpression]) return nb::make_tuple(field(o, QN_STR("operand")));
        if (fn == S.list_operands[K_BiExpression]) {
            nb::object l = field(o, QN_STR("left"));
            return nb::make_tuple(l, field(o, QN_STR("right")));
        }
        if (fn == S.list_operands[K_AtomVariable] || fn == S.list_operands[K_IntConstant]) return nb::list();
        if (fn == S.list_operands[K_Expression]) raise_on_type(o);
    }
    return call_method(o, QN_STR("list_operands"));
}

void operands_of(PyObject* o, Operands& out) {
    out.seq_ = nb::object();
    out.a_ = nb::object();
    out.b_ = nb::object();
    out.own_ = true;
    PyObject* fn = type_lookup(o, QN_STR("list_operands"));
    if (fn) {
        if (fn == S.list_operands[K_AbelianSemiGroup]) {
            out.seq_ = snapshot(field(o, QN_STR("operands")));
            out.n_ = PySequence_Fast_GET_SIZE(out.seq_.ptr());
            return;
        }
        if (fn == S.list_operands[K_UnitaryExpression]) {
            out.a_ = field(o, QN_STR("operand"));
            out.n_ = 1;
            return;
        }
        if (fn == S.list_operands[K_BiExpression]) {
            out.a_ = field(o, QN_STR("left"));
            out.b_ = field(o, QN_STR("right"));
            out.n_ = 2;
            return;
        }
        if (fn == S.list_operands[K_AtomVariable] || fn == S.list_operands[K_IntConstant]) {
            out.n_ = 0;
            return;
        }
        if (fn == S.list_operands[K_Expression]) raise_on_type(o);
    }
    out.seq_ = snapshot(call_method(nb::handle(o), QN_STR("list_operands")));
    out.n_ = PySequence_Fast_GET_SIZE(out.seq_.ptr());
    out.own_ = false;
}

nb::object Operands::tuple() const {
    if (seq_.is_valid() && PyTuple_CheckExact(seq_.ptr())) return seq_;
    nb::object t = check(PyTuple_New(n_));
    for (Py_ssize_t i = 0; i < n_; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef((*this)[i]));
    return t;
}

nb::object indexable(nb::object ops) {
    if (PyTuple_CheckExact(ops.ptr()) || PyList_CheckExact(ops.ptr())) return ops;
    return check(PySequence_Tuple(ops.ptr()));
}

nb::object snapshot(nb::object ops) {
    if (PyTuple_CheckExact(ops.ptr())) return ops;
    return check(PySequence_Tuple(ops.ptr()));
}

Kind resolved_kind(PyObject* o, PyObject* name, PyObject* const* table) {
    PyObject* fn = type_lookup(o, name);
    if (!fn) return K_NONE;
    Kind k = exact_kind(o);
    if (k != K_NONE && table[k] == fn) return k;
    for (int i = 0; i < K_COUNT; ++i)
        if (table[i] == fn) return Kind(i);
    return K_NONE;
}

// ------------------------------------------------------------ base classes

// The attribute `name` of the first class after `after` in the MRO of
// type(self) that defines it (borrowed), as super(after, self) finds it.
static PyObject* mro_after(PyObject* self, PyObject* after, PyObject* name) {
    PyTypeObject* t = Py_TYPE(self);
    // A node of the class itself: its MRO after the class is its one base's
    // MRO, where the interpreter's method cache answers.
    if (reinterpret_cast<PyObject*>(t) == after && t->tp_base && PyTuple_GET_SIZE(t->tp_bases) == 1)
        return _PyType_Lookup(t->tp_base, name);
    // Held: a key's __eq__ in a class dict could replace the MRO.
    nb::object held = nb::borrow(t->tp_mro);
    PyObject* mro = held.ptr();
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != after) ++i;
    if (i == n) raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    for (++i; i < n; ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject* v = PyDict_GetItemWithError(dict, name);
        if (v) return v;
        if (PyErr_Occurred()) throw_error();
    }
    return nullptr;
}

// Calls the attribute `fn` found on the class as a method of self.
static void call_found(PyObject* fn, PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwargs) {
    descrgetfunc get = Py_TYPE(fn)->tp_descr_get;
    nb::object bound = get ? check(get(fn, self, reinterpret_cast<PyObject*>(Py_TYPE(self)))) : nb::borrow(fn);
    check(PyObject_VectorcallDict(bound.ptr(), argv, (size_t)nargs, kwargs));
}

void base_init(PyObject* self, Kind after, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwargs) {
    PyObject* fn = mro_after(self, S.cls[after], QN_STR("__init__"));
    if (!fn) fn = PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, QN_STR("__init__"));
    if (!fn) throw_error();
    bool nokw = !kwargs || PyDict_GET_SIZE(kwargs) == 0;
    if (nokw) {
        if (nargs == 0) {
            if (fn == S.init[K_Expression]) return expression_init(self);
            if (fn == S.init[K_AbelianSemiGroup]) return base_init(self, K_AbelianSemiGroup);
            if (fn == S.init[K_UnitaryExpression]) return base_init(self, K_UnitaryExpression);
        }
        if (nargs == 2 && fn == S.init[K_BiExpression]) return binary_init(self, argv[0], argv[1]);
        if (nargs == 1 && fn == S.init[K_AtomVariable]) return variable_init(self, argv[0]);
    }
    nb::object held = nb::borrow(fn);  // the call may replace the class attribute
    call_found(fn, self, argv, nargs, nokw ? nullptr : kwargs);
}

// ------------------------------------------------------------ construction

// object.__new__(cls) when cls(...) would run the native __init__ `init`:
// type(cls) is type, cls keeps object's __new__ and resolves __init__ to ours.
static nb::object pristine_alloc(PyObject* cls, PyObject* init) {
    if (Py_TYPE(cls) != &PyType_Type) return {};
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    if (t->tp_new != PyBaseObject_Type.tp_new || !init || _PyType_Lookup(t, QN_STR("__init__")) != init) return {};
    static PyObject* empty = PyTuple_New(0);
    return check(PyBaseObject_Type.tp_new(t, empty, nullptr));
}

nb::object make_record(PyObject* flag) {
    if (nb::object r = pristine_alloc(S.Properties, S.properties_init); r.is_valid()) {
        set_field(r.ptr(), QN_STR("force_parenthesis"), flag);
        return r;
    }
    return call(nb::handle(S.Properties), nb::handle(flag));
}

nb::object new_record() {
    if (nb::object r = pristine_alloc(S.Properties, S.properties_init); r.is_valid()) {
        set_field(r.ptr(), QN_STR("force_parenthesis"), Py_False);
        return r;
    }
    return call(nb::handle(S.Properties));
}

nb::object make_nary(PyObject* cls, nb::object items) {
    Kind k = class_kind(cls);
    if (shape_of(k) == SH_NARY && k != K_AbelianSemiGroup)
        if (nb::object r = pristine_alloc(cls, S.init[k]); r.is_valid()) {
            nary_init(r.ptr(), k, items.ptr(), true);
            return r;
        }
    return check(PyObject_Call(cls, items.ptr(), nullptr));
}

nb::object make_binary(PyObject* cls, PyObject* a, PyObject* b) {
    Kind k = class_kind(cls);
    if (shape_of(k) == SH_BINARY) {
        if (nb::object r = pristine_alloc(cls, S.init[K_BiExpression]); r.is_valid()) {
            binary_init(r.ptr(), a, b);
            return r;
        }
        if (nb::object r = pristine_alloc(cls, S.init[K_If]); r.is_valid()) {
            if_init(r.ptr(), a, b);
            return r;
        }
    }
    PyObject* argv[] = {nullptr, a, b};
    return check(PyObject_Vectorcall(cls, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object make_unary(PyObject* cls, PyObject* a) {
    Kind k = class_kind(cls);
    if (k == K_Not || k == K_Minus)
        if (nb::object r = pristine_alloc(cls, S.init[k]); r.is_valid()) {
            unary_init(r.ptr(), k, a);
            return r;
        }
    PyObject* argv[] = {nullptr, a};
    return check(PyObject_Vectorcall(cls, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object make_int_constant(PyObject* value) {
    PyObject* cls = S.cls[K_IntConstant];
    if (nb::object r = pristine_alloc(cls, S.init[K_IntConstant]); r.is_valid()) {
        int_constant_init(r.ptr(), value);
        return r;
    }
    return call(nb::handle(cls), nb::handle(value));
}

nb::object construct(PyObject* cls, nb::object args) {
    Kind k = class_kind(cls);
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    switch (shape_of(k)) {
        case SH_NARY:
            if (k != K_AbelianSemiGroup) return make_nary(cls, args);
            break;
        case SH_BINARY:
            if (n == 2) return make_binary(cls, PyTuple_GET_ITEM(args.ptr(), 0), PyTuple_GET_ITEM(args.ptr(), 1));
            break;
        case SH_UNARY:
            if (n == 1 && (k == K_Not || k == K_Minus)) return make_unary(cls, PyTuple_GET_ITEM(args.ptr(), 0));
            break;
        default:
            break;
    }
    return check(PyObject_Call(cls, args.ptr(), nullptr));
}

bool nary_fully_native(Kind k) {
    PyObject* cls = S.cls[k];
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    if (Py_TYPE(cls) != &PyType_Type || t->tp_new != PyBaseObject_Type.tp_new) return false;
    if (_PyType_Lookup(t, QN_STR("__init__")) != S.init[k]) return false;
    if (_PyType_Lookup(t, QN_STR("_unpack_args")) != S.unpack_args) return false;
    if (_PyType_Lookup(t, QN_STR("assert_boolean_operands")) != S.assert_boolean_operands) return false;
    if (_PyType_Lookup(t, QN_STR("list_operands")) != S.list_operands[K_AbelianSemiGroup]) return false;
    auto own = [](Kind c, PyObject* name) {
        PyObject* v = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(S.cls[c])->tp_dict, name);
        if (!v && PyErr_Occurred()) throw_error();
        return v;
    };
    // super() from the class reaches AbelianSemiGroup's and then Expression's __init__.
    if (own(K_AbelianSemiGroup, QN_STR("__init__")) != S.init[K_AbelianSemiGroup]) return false;
    if (own(K_Operation, QN_STR("__init__"))) return false;
    if (own(K_Expression, QN_STR("__init__")) != S.init[K_Expression]) return false;
    auto* pt = reinterpret_cast<PyTypeObject*>(S.Properties);
    return Py_TYPE(S.Properties) == &PyType_Type && pt->tp_new == PyBaseObject_Type.tp_new &&
           _PyType_Lookup(pt, QN_STR("__init__")) == S.properties_init;
}

}  // namespace modelling
