// Node access for the code of quelmor.modelling.modelling.
//
// Expression nodes are ordinary Python objects of the module's classes; their
// state is the instance __dict__ (`_properties`, `operands`, `operand`,
// `left`, `right`, `name`, `constant`). Code of this module (the expression
// operations and the translation to CNF) reaches nodes through this header:
// the class objects, the kind of an exact class, operand listing, operand
// checks and node construction. Every helper takes the native path only when
// the class in question resolves the step to this module's own function, so
// Python subclasses and overrides are honoured; walks over trees are
// iterative (explicit stacks), never native recursion.
#pragma once

#include <vector>

#include "qn.hpp"

namespace modelling {

namespace nb = nanobind;

// The module's node classes, in creation order.
enum Kind : int {
    K_NONE = 0,
    K_Expression,
    K_Operation,
    K_AbelianSemiGroup,
    K_UnitaryExpression,
    K_BiExpression,
    K_PseudoBooleanExpression,
    K_Equality,
    K_LessThan,
    K_LessOrEqual,
    K_GreaterThan,
    K_GreaterOrEqual,
    K_Atom,
    K_AtomVariable,
    K_IntConstant,
    K_Bool,
    K_Int,
    K_Add,
    K_Substract,
    K_And,
    K_Xor,
    K_Or,
    K_Not,
    K_Minus,
    K_If,
    K_Iff,
    K_Multiply,
    K_Power,
    K_COUNT
};

// Where a node class keeps its operands.
enum Shape : int {
    SH_NONE,      // Expression, Operation, Atom: no operand listing
    SH_NARY,      // `operands` tuple (AbelianSemiGroup classes)
    SH_UNARY,     // `operand` (UnitaryExpression classes)
    SH_BINARY,    // `left`, `right` (BiExpression classes)
    SH_VARIABLE,  // `name`, no operands
    SH_CONSTANT,  // `constant`, no operands
};
Shape shape_of(Kind k);

// The answer of a predicate method that returns a constant, or how to get it.
enum Answer : int { A_FALSE = 0, A_TRUE = 1, A_RAISE = 2, A_CALL = 3 };

// Objects of the module (leaked references: the module lives as long as the
// process once loaded).
struct State {
    PyObject* module = nullptr;  // the module object
    PyObject* cls[K_COUNT] = {};
    PyObject* Properties = nullptr;  // ExpressionProperties
    PyObject* TRUE = nullptr;
    PyObject* FALSE = nullptr;
    PyObject* name_pattern = nullptr;
    PyObject* uuid = nullptr;
    PyObject* copy = nullptr;

    // This module's own functions, to tell an override from ours.
    PyObject* init[K_COUNT] = {};      // __init__ by defining class
    PyObject* list_operands[K_COUNT] = {};
    PyObject* properties_init = nullptr;
    PyObject* can_unify = nullptr;
    PyObject* can_unify_not_expression = nullptr;
    PyObject* record_unify = nullptr;
    PyObject* unify_not_expression = nullptr;
    PyObject* unpack_args = nullptr;
    PyObject* assert_boolean_operands = nullptr;
    PyObject* check_name = nullptr;
    PyObject* expression_unify = nullptr;  // Expression.unify, answers None
    PyObject* semigroup_unify = nullptr;   // AbelianSemiGroup.unify
    PyObject* hash = nullptr;
    PyObject* not_is_literal = nullptr;
    // static methods as stored in the class __dict__ (the staticmethod objects)
    PyObject* dispatch_element = nullptr;
    PyObject* dispatch_elements = nullptr;
    PyObject* unify_or_instantiate = nullptr;
    PyObject* get_constant = nullptr;

    // Predicate functions answering a constant: (function, answer).
    std::vector<std::pair<PyObject*, Answer>> fully_boolean_fns, literal_fns;
};
extern State S;

// ------------------------------------------------------------ classes

// Registers `cls` as the class of kind `k` (exact kinds are found by type).
void register_class(Kind k, PyObject* cls);
// The kind of the exact class of `o`; K_NONE for any other type (subclasses
// of the module's classes included).
Kind exact_kind(PyObject* o);
// The kind of the class object `cls` itself (K_NONE for any other class).
Kind class_kind(PyObject* cls);

inline PyObject* type_lookup(PyObject* o, PyObject* name) { return _PyType_Lookup(Py_TYPE(o), name); }
// True when type(o) resolves `name` to `fn`.
inline bool resolves(PyObject* o, PyObject* name, PyObject* fn) { return fn && type_lookup(o, name) == fn; }

// isinstance(o, cls), the builtin's answer.
bool isinst(PyObject* o, PyObject* cls);
inline bool is_expression(PyObject* o) { return isinst(o, S.cls[K_Expression]); }
// isinstance(o, (list, tuple)): the arguments that n-ary constructors open.
bool list_or_tuple(PyObject* o);

// The answer of o.is_fully_boolean() / o.is_literal() when type(o) resolves it
// to one of this module's constant functions, else A_CALL.
Answer fully_boolean_answer(PyTypeObject* t);
Answer literal_answer(PyTypeObject* t);
// bool(o.is_fully_boolean()), with the NotImplementedError of Expression and
// the AttributeError of a non-expression.
bool fully_boolean(PyObject* o);
// bool(o.is_literal()).
bool literal(PyObject* o);

[[noreturn]] void raise_on_type(PyObject* o);  // NotImplementedError "On type <class ...>"

// ------------------------------------------------------------ fields

inline nb::object field(PyObject* o, PyObject* name) { return qn::check(PyObject_GetAttr(o, name)); }
inline void set_field(PyObject* o, PyObject* name, PyObject* v) { qn::check(PyObject_SetAttr(o, name, v)); }

// o.list_operands(): the stored `operands` tuple itself, a new tuple for a
// unary or binary node, a new empty list for an atom.
nb::object list_operands(PyObject* o);

// Calls visit(operand) for each item of o.list_operands(), in order.
template <class F>
void for_each_operand(PyObject* o, F&& visit) {
    nb::object ops = list_operands(o);
    if (PyTuple_CheckExact(ops.ptr()) || PyList_CheckExact(ops.ptr())) {
        // Index each time: a list may change under user code.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(ops.ptr()); ++i) {
            nb::object op = nb::borrow(PySequence_Fast_GET_ITEM(ops.ptr(), i));
            visit(op.ptr());
        }
        return;
    }
    nb::object it = qn::check(PyObject_GetIter(ops.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object op = nb::steal(raw);
        visit(op.ptr());
    }
    if (PyErr_Occurred()) qn::throw_error();
}

// ------------------------------------------------------------ construction

// ExpressionProperties() / ExpressionProperties(flag).
nb::object new_record();
nb::object make_record(PyObject* flag);

// cls(*items): `items` is a new tuple that nobody else holds; a node built
// natively may keep it as its operands.
nb::object make_nary(PyObject* cls, nb::object items);
// cls(a, b) and cls(a), as the class statement's call makes them.
nb::object make_binary(PyObject* cls, PyObject* a, PyObject* b);
nb::object make_unary(PyObject* cls, PyObject* a);
nb::object make_int_constant(PyObject* value);

// Expression._dispatch_element(value): the operand conversion.
nb::object dispatch_element(PyObject* value);
// Bool.get_constant(value).
nb::object get_constant(PyObject* value);

// ------------------------------------------------------------ entry points

// Bodies shared by the class definitions and the fast paths (other files).
void expression_init(PyObject* self);
// super(after, self).__init__(*argv, **kwargs); kwargs may be null.
void base_init(PyObject* self, Kind after, PyObject* const* argv = nullptr, Py_ssize_t nargs = 0,
               PyObject* kwargs = nullptr);
// The __init__ bodies of the node classes (`args` of nary_init is the tuple
// of positional arguments; with may_keep it may become the operands).
void nary_init(PyObject* self, Kind k, PyObject* args, bool may_keep);
void binary_init(PyObject* self, PyObject* left, PyObject* right);
void if_init(PyObject* self, PyObject* left, PyObject* right);
void unary_init(PyObject* self, Kind k, PyObject* operand);
void variable_init(PyObject* self, PyObject* name);
void int_constant_init(PyObject* self, PyObject* constant);
nb::object not_is_literal(PyObject* self);
// True when building a node of the n-ary class of kind k runs only this
// module's code: no step of its construction is overridden.
bool nary_fully_native(Kind k);
nb::object unpack_args(PyObject* args, bool may_keep);
void assert_boolean_operands(PyObject* self);
nb::object unify_or_instantiate(PyObject* a, PyObject* b, PyObject* cls);
nb::object semigroup_unify(PyObject* self, PyObject* o, PyObject* cls, bool is_primary);
nb::object with_properties(PyObject* self, PyObject* properties);
Py_hash_t node_hash(PyObject* self);
nb::object node_text(PyObject* self);

// Chains that the text parser grows in place (see unify.cpp).
void chains_open();
void chains_close();
PyObject* owned_binary(int op, PyObject* a, PyObject* b, Py_ssize_t caller_refs);

// Expression._dispatch_element looked up on the class, as `Expression.
// _dispatch_element(v)` calls it; and self._dispatch_element(v).
nb::object expression_dispatch(PyObject* value);
nb::object self_dispatch(PyObject* self, PyObject* value);

// ------------------------------------------------------------ class bodies

// Pieces of the class bodies, each adding its members in order.
void def_expression_bool(qn::Class& c);         // __bool__
void def_expression_conversion(qn::Class& c);   // with_properties, _dispatch_element(s)
void def_expression_operators(qn::Class& c);    // _dispatch_equality, __eq__ ... __rpow__
void def_expression_unify(qn::Class& c);        // _unify_or_instantiate, unify
void def_expression_hash(qn::Class& c);         // __hash__
void def_expression_text(qn::Class& c);         // __repr__, __str__
void def_semigroup_unify(qn::Class& c);         // AbelianSemiGroup.unify
void def_atom_text(qn::Class& c, Kind k);       // AtomVariable / IntConstant __str__

// The classes, in the order the module creates them; the classes of the
// translation to CNF take their places between these calls.
void def_properties(nb::handle m);   // ExpressionProperties
void def_expression(nb::handle m);   // Expression
void def_nodes_to_and(nb::handle m);     // Operation ... And
void def_nodes_after_and(nb::handle m);  // Xor ... Power

}  // namespace modelling
