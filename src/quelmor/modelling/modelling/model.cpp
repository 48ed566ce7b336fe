// Shared machinery of the node classes: the kind of an exact class, predicate
// answers, operand listing and construction that skips the interpreter's call
// machinery when every step would reach this module's own code.
#include <string>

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

void note_creation(Kind k, PyObject* cls);

void register_class(Kind k, PyObject* cls) {
    S.cls[k] = cls;
    note_creation(k, cls);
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
    static PyObject* object_class = qn::mro_lookup(&PyBaseObject_Type, QN_STR("__class__"));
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
    // Kept per class version: asked for every operand of every node built.
    struct Entry {
        PyTypeObject* type;
        unsigned int version;
        Answer answer;
    };
    static Entry cache[64];
    Entry& e = cache[(reinterpret_cast<uintptr_t>(t) >> 4) & 63];
    unsigned int version = qn::type_version(t);
    if (e.type == t && version && e.version == version) return e.answer;
    Answer a = answer_in(S.fully_boolean_fns, qn::mro_lookup(t, QN_STR("is_fully_boolean")));
    if (version) e = Entry{t, version, a};
    return a;
}

Answer literal_answer(PyTypeObject* t) {
    return answer_in(S.literal_fns, qn::mro_lookup(t, QN_STR("is_literal")));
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

// ------------------------------------------------------------ fields

qn::InstanceField fields[F_COUNT];

void fields_start() {
    static const char* names[F_COUNT] = {"_properties", "operands", "operand", "left",
                                         "right",       "name",     "constant", "force_parenthesis"};
    for (int f = 0; f < F_COUNT; ++f) fields[f].init(names[f]);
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

bool dict_of_str_keys(PyObject* d) { return qn::dict_str_keys(d); }

Warmer::Warmer(PyObject* interpretation, Known known, const void* context)
    : dict_(interpretation && PyDict_CheckExact(interpretation) ? interpretation : nullptr),
      known_(known),
      context_(context) {}

void Warmer::advance(Item it) {
    PyObject* o = it.o;
    switch (it.stage) {
        case NODE_VALUES:
            if (qn::prefetch_instance_values(o)) push(o, NODE_FIELDS);
            return;
        case NODE_FIELDS: {
            auto at = [&](FieldId f) { return peek_field(o, f); };
            switch (shape_of(exact_kind(o))) {
                case SH_NARY:
                    if (PyObject* t = at(F_OPERANDS)) {
                        __builtin_prefetch(t);
                        __builtin_prefetch(reinterpret_cast<char*>(t) + 64);
                        push(t, TUPLE);
                    }
                    return;
                case SH_UNARY:
                    if (PyObject* c = at(F_OPERAND)) start(c);
                    return;
                case SH_BINARY:
                    if (PyObject* c = at(F_LEFT)) start(c);
                    if (PyObject* c = at(F_RIGHT)) start(c);
                    return;
                case SH_VARIABLE:
                    if (PyObject* c = at(F_NAME)) {
                        __builtin_prefetch(c);
                        if (dict_) push(c, NAME_SLOT);
                    }
                    return;
                default:
                    return;
            }
        }
        case TUPLE: {
            if (!PyTuple_CheckExact(o)) return;
            Py_ssize_t n = PyTuple_GET_SIZE(o) < 8 ? PyTuple_GET_SIZE(o) : 8;
            for (Py_ssize_t i = 0; i < n; ++i) start(PyTuple_GET_ITEM(o, i));
            return;
        }
        case NAME_SLOT:
        case NAME_INDEX:
        case NAME_ENTRY:
            // A name: the dict's slot for it, then the entry there, then its key.
            if (qn::prefetch_dict_lookup(dict_, o, it.stage - NAME_SLOT) && it.stage != NAME_ENTRY)
                push(o, Stage(it.stage + 1));
            return;
    }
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
        return qn::mro_lookup(t->tp_base, name);
    // Held: a key's __eq__ in a class dict could replace the MRO.
    nb::object held = nb::borrow(t->tp_mro);
    PyObject* mro = held.ptr();
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0, i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != after) ++i;
    if (i == n) raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    for (++i; i < n; ++i) {
        nb::object dict = check(qn::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))));
        PyObject* v = PyDict_GetItemWithError(dict.ptr(), name);  // the class's dict keeps it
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
    if (!fn) fn = qn::mro_lookup(&PyBaseObject_Type, QN_STR("__init__"));
    if (!fn) raise(PyExc_TypeError, "object has no __init__");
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

namespace {

PyObject* empty_args() {
    static PyObject* empty = PyTuple_New(0);
    return empty;
}

// object.__new__(t)
nb::object allocate(PyObject* cls) {
    return check(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), empty_args(), nullptr));
}

// object.__new__(cls) when cls(...) would run the native __init__ `init`:
// type(cls) is type, cls keeps object's __new__ and resolves __init__ to ours.
nb::object pristine_alloc(PyObject* cls, PyObject* init) {
    if (Py_TYPE(cls) != &PyType_Type) return {};
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    if (t->tp_new != PyBaseObject_Type.tp_new || !init || qn::mro_lookup(t, QN_STR("__init__")) != init) return {};
    return allocate(cls);
}

// A verdict on a class, valid while the class keeps the version it had:
// any change to it or to a base gives it a new one.
struct Verdict {
    unsigned int version = 0;
    bool ok = false;
};
Verdict built[K_COUNT];
Verdict record_verdict;
PyObject* creation_mro[K_COUNT];  // each class's MRO when made

bool still(PyTypeObject* t, const Verdict& v) {
    return v.version != 0 && qn::type_version(t) == v.version;
}

// Keeps `ok` as the verdict on t for its current version (none when t has
// no version to be had: then the verdict is found again each time).
bool remember(PyTypeObject* t, Verdict& v, bool ok) {
    v = Verdict{qn::type_version(t), ok};
    return ok;
}

bool resolves_on(Kind k, const char* name, PyObject* fn) {
    return fn && qn::mro_lookup(reinterpret_cast<PyTypeObject*>(S.cls[k]), nb::str(name).ptr()) == fn;
}

// Whether every step of building a node of kind k by its constructor is
// this module's own function: the documented constructors run as the
// native builders below, with no call into the interpreter.
bool check_build(Kind k) {
    auto* t = reinterpret_cast<PyTypeObject*>(S.cls[k]);
    if (t->tp_new != PyBaseObject_Type.tp_new || t->tp_mro != creation_mro[k]) return false;
    if (!resolves_on(K_Expression, "_dispatch_element", S.dispatch_element)) return false;
    // The chain of __init__ up to Expression's: the classes in between
    // define none of their own or this module's.
    auto init_is = [&](Kind on, Kind fn) { return resolves_on(on, "__init__", S.init[fn]); };
    if (!init_is(K_Operation, K_Expression)) return false;
    auto checks_booleans = [&] {
        return resolves_on(k, "assert_boolean_operands", S.assert_boolean_operands) &&
               resolves_on(k, "list_operands", S.list_operands[shape_of(k) == SH_NARY ? K_AbelianSemiGroup
                                                               : shape_of(k) == SH_UNARY ? K_UnitaryExpression
                                                                                         : K_BiExpression]);
    };
    switch (shape_of(k)) {
        case SH_NARY: {
            bool boolean = k != K_Add && k != K_Multiply;
            return k != K_AbelianSemiGroup && init_is(k, k) && init_is(K_AbelianSemiGroup, K_AbelianSemiGroup) &&
                   resolves_on(k, "_unpack_args", S.unpack_args) && (!boolean || checks_booleans());
        }
        case SH_UNARY:
            return (k == K_Not || k == K_Minus) && init_is(k, k) && init_is(K_UnitaryExpression, K_UnitaryExpression) &&
                   (k == K_Minus || checks_booleans());
        case SH_BINARY:
            if (k == K_If && (!init_is(k, K_If) || !checks_booleans())) return false;
            return (k == K_If || init_is(k, K_BiExpression)) && init_is(K_BiExpression, K_BiExpression) &&
                   resolves_on(K_Expression, "_dispatch_elements", S.dispatch_elements);
        case SH_CONSTANT:
            return init_is(k, K_IntConstant) && init_is(K_Atom, K_Expression);
        default:
            return false;
    }
}

// A node built natively: a new instance with a record.
nb::object new_node(Kind k, PyObject* record) {
    nb::object node = allocate(S.cls[k]);
    if (record) {
        set_field(node.ptr(), F_PROPERTIES, record);
    } else {
        nb::object r = new_record();
        set_field(node.ptr(), F_PROPERTIES, r.ptr());
    }
    return node;
}

[[noreturn]] void not_boolean() { raise(PyExc_TypeError, "Unexpected non boolean operand in a boolean expression"); }

// assert_boolean_operands() over one operand, the way ours asks it.
void check_boolean(PyObject* op) {
    if (!fully_boolean(op)) not_boolean();
}

}  // namespace

bool record_native() {
    auto* t = reinterpret_cast<PyTypeObject*>(S.Properties);
    if (Py_TYPE(S.Properties) != &PyType_Type) return false;
    if (still(t, record_verdict)) return record_verdict.ok;
    bool ok = t->tp_new == PyBaseObject_Type.tp_new &&
              qn::mro_lookup(t, QN_STR("__init__")) == S.properties_init &&
              qn::mro_lookup(t, QN_STR("can_unify")) == S.can_unify &&
              qn::mro_lookup(t, QN_STR("can_unify_not_expression")) == S.can_unify_not_expression &&
              qn::mro_lookup(t, QN_STR("unify")) == S.record_unify &&
              qn::mro_lookup(t, QN_STR("unify_not_expression")) == S.unify_not_expression;
    return remember(t, record_verdict, ok);
}

bool build_native(Kind k) {
    PyObject* cls = S.cls[k];
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    if (!cls || Py_TYPE(cls) != &PyType_Type || !record_native()) return false;
    if (still(t, built[k])) return built[k].ok;
    return remember(t, built[k], check_build(k));
}

void note_creation(Kind k, PyObject* cls) { creation_mro[k] = Py_XNewRef(reinterpret_cast<PyTypeObject*>(cls)->tp_mro); }

nb::object make_record(PyObject* flag) {
    if (record_native()) {
        nb::object r = allocate(S.Properties);
        set_field(r.ptr(), F_FORCE, flag);
        return r;
    }
    return call(nb::handle(S.Properties), nb::handle(flag));
}

nb::object new_record() { return record_native() ? make_record(Py_False) : call(nb::handle(S.Properties)); }

nb::object build_nary(Kind k, nb::object items, PyObject* record) {
    PyObject* t = items.ptr();
    Py_ssize_t n = PyTuple_GET_SIZE(t);
    bool boolean = k == K_And || k == K_Or || k == K_Xor || k == K_Iff;
    // Lists and tuples among the operands are opened by the constructor.
    PyTypeObject* plain = nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(t, i);
        if (Py_TYPE(item) == plain) continue;
        if (list_or_tuple(item)) {
            items = unpack_args(t, false);
            break;
        }
        if (exact_kind(item) != K_NONE) plain = Py_TYPE(item);
    }
    nb::object node = new_node(k, record);
    set_field(node.ptr(), F_OPERANDS, items.ptr());
    if (k == K_Xor || k == K_Iff) {
        Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
        if (size < 2) {
            if (k == K_Xor) raise(PyExc_ValueError, "Expected at least two operands, found " + std::to_string(size));
            raise(PyExc_Exception, "Iff requires at least 2 operands, but found " + std::to_string(size));
        }
    }
    if (boolean) assert_boolean_operands(node.ptr());  // ours, and so is list_operands
    return node;
}

nb::object make_nary(PyObject* cls, nb::object items) {
    Kind k = class_kind(cls);
    if (shape_of(k) == SH_NARY && k != K_AbelianSemiGroup) {
        if (build_native(k)) return build_nary(k, std::move(items), nullptr);
        if (nb::object r = pristine_alloc(cls, S.init[k]); r.is_valid()) {
            nary_init(r.ptr(), k, items.ptr(), true);
            return r;
        }
    }
    return check(PyObject_Call(cls, items.ptr(), nullptr));
}

nb::object build_binary(Kind k, PyObject* a, PyObject* b, PyObject* record) {
    nb::object node = new_node(k, record);
    // Expression._dispatch_elements(a, b): a first, then b.
    nb::object l = dispatch_element(a);
    nb::object r = dispatch_element(b);
    set_field(node.ptr(), F_LEFT, l.ptr());
    set_field(node.ptr(), F_RIGHT, r.ptr());
    if (k == K_If) {
        check_boolean(l.ptr());
        check_boolean(r.ptr());
    }
    return node;
}

nb::object make_binary(PyObject* cls, PyObject* a, PyObject* b) {
    Kind k = class_kind(cls);
    if (shape_of(k) == SH_BINARY) {
        if (build_native(k)) return build_binary(k, a, b, nullptr);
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
    if (k == K_Not || k == K_Minus) {
        if (build_native(k)) {
            nb::object node = new_node(k, nullptr);
            if (k == K_Minus) {
                set_field(node.ptr(), F_OPERAND, a);
                return node;
            }
            nb::object op = dispatch_element(a);
            set_field(node.ptr(), F_OPERAND, op.ptr());
            check_boolean(op.ptr());
            return node;
        }
        if (nb::object r = pristine_alloc(cls, S.init[k]); r.is_valid()) {
            unary_init(r.ptr(), k, a);
            return r;
        }
    }
    PyObject* argv[] = {nullptr, a};
    return check(PyObject_Vectorcall(cls, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

nb::object make_int_constant(PyObject* value) {
    PyObject* cls = S.cls[K_IntConstant];
    if (build_native(K_IntConstant)) {
        nb::object node = new_node(K_IntConstant, nullptr);
        if (!PyLong_Check(value) && !isinst(value, reinterpret_cast<PyObject*>(&PyLong_Type)))
            raise(PyExc_TypeError, "Expected an int, but found " + type_str(value));
        set_field(node.ptr(), F_CONSTANT, value);
        return node;
    }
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

bool nary_fully_native(Kind k) { return build_native(k); }

// ------------------------------------------------------------ the floor

// A benchmark aid (bench/modelling_shapes.py): the tree of a description
// made of the objects that the node classes require and nothing more (each
// node, its new record, its operand tuple), the fields written in place as
// the native builders write them; no operator, check or unification runs.
// What building the same tree with operators costs beyond this is ours.
// A description is a str (a new Bool of that name), an int (that item of
// `leaves`, as it is) or a tuple (class name, operand descriptions...); a
// class name after "=" makes a node that shares the record of its first
// operand, as a node that an operator builds without merging does.
// `tick`, unless None, is called after each node: from 3.12 on, a
// collection that allocations make due runs only once the interpreter
// gets control, which building with operators gives it all the time.
nb::object floor_build(PyObject* desc, PyObject* leaves, PyObject* tick) {
    struct Frame {
        PyObject* item;  // held by the description
        Py_ssize_t i;
        size_t base;
        Kind k;
        bool shared;
    };
    std::vector<Frame> stack;
    std::vector<nb::object> out;
    auto node = [](Kind k, PyObject* shared = nullptr) {
        nb::object n = allocate(S.cls[k]);
        if (shared) {
            set_field(n.ptr(), F_PROPERTIES, field(shared, F_PROPERTIES).ptr());
            return n;
        }
        nb::object r = allocate(S.Properties);
        set_field(r.ptr(), F_FORCE, Py_False);
        set_field(n.ptr(), F_PROPERTIES, r.ptr());
        return n;
    };
    static PyObject* mark = PyUnicode_InternFromString("=");
    auto made = [&] {
        if (tick != Py_None) check(PyObject_CallNoArgs(tick));
    };
    auto enter = [&](PyObject* item) {
        if (PyUnicode_Check(item)) {
            nb::object b = node(K_Bool);
            set_field(b.ptr(), F_NAME, item);
            out.push_back(std::move(b));
            made();
        } else if (PyLong_Check(item)) {
            out.push_back(check(PyObject_GetItem(leaves, item)));
        } else if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) > 0) {
            nb::object name = nb::borrow(PyTuple_GET_ITEM(item, 0));
            bool shared = PyUnicode_Check(name.ptr()) && PyUnicode_Tailmatch(name.ptr(), mark, 0, 1, -1) == 1;
            if (shared) name = check(PyUnicode_Substring(name.ptr(), 1, PY_SSIZE_T_MAX));
            nb::object cls = check(PyObject_GetAttr(S.module, name.ptr()));
            Kind k = class_kind(cls.ptr());
            if (shape_of(k) != SH_NARY && shape_of(k) != SH_UNARY && shape_of(k) != SH_BINARY)
                raise(PyExc_ValueError, "not a class of operations: " + str(nb::handle(PyTuple_GET_ITEM(item, 0))));
            stack.push_back(Frame{item, 1, out.size(), k, shared});
        } else {
            raise(PyExc_TypeError, "a description is a str, an int or a tuple");
        }
    };
    enter(desc);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.i < PyTuple_GET_SIZE(f.item)) {
            enter(PyTuple_GET_ITEM(f.item, f.i++));
            continue;
        }
        Kind k = f.k;
        size_t n = out.size() - f.base;
        Shape sh = shape_of(k);
        if ((sh == SH_UNARY && n != 1) || (sh == SH_BINARY && n != 2) || n == 0)
            raise(PyExc_ValueError, "wrong number of operands");
        nb::object e = node(k, f.shared ? out[f.base].ptr() : nullptr);
        if (sh == SH_NARY) {
            nb::object t = check(PyTuple_New((Py_ssize_t)n));
            for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, out[f.base + i].release().ptr());
            set_field(e.ptr(), F_OPERANDS, t.ptr());
        } else if (sh == SH_UNARY) {
            set_field(e.ptr(), F_OPERAND, out[f.base].ptr());
        } else {
            set_field(e.ptr(), F_LEFT, out[f.base].ptr());
            set_field(e.ptr(), F_RIGHT, out[f.base + 1].ptr());
        }
        out.resize(f.base);
        out.push_back(std::move(e));
        stack.pop_back();
        made();
    }
    return out.back();
}

}  // namespace modelling
