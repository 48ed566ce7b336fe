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

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "qn.hpp"
#include "qn_call.hpp"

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
    PyObject* with_properties = nullptr;

    // Structure (structure.cpp).
    PyObject* exactly_equals[K_COUNT] = {};  // by defining class: Expression, AtomVariable, IntConstant
    PyObject* exactly_equal_operands = nullptr;
    PyObject* exactly_equal_constant = nullptr;  // the staticmethod
    PyObject* find_exactly_equals = nullptr;
    PyObject* map_tree[K_COUNT] = {};  // Expression, AtomVariable, IntConstant
    PyObject* rec_list_operands = nullptr;
    PyObject* try_flatten = nullptr;           // Expression's: self
    PyObject* semigroup_try_flatten = nullptr;  // AbelianSemiGroup's: self.flatten()
    PyObject* flatten = nullptr;

    // Evaluation (evaluate.cpp): evaluate by defining class, _evaluate_constant.
    PyObject* evaluate[K_COUNT] = {};
    PyObject* evaluate_constant = nullptr;

    // Folding (folding.cpp): the static operate of each concrete class.
    PyObject* operate[K_COUNT] = {};
    PyObject* try_simplify_constants[K_COUNT] = {};  // Expression, AbelianSemiGroup, Atom

    // Text (text.cpp).
    PyObject* Representor = nullptr;
    PyObject* represent = nullptr;  // Expression.represent
    PyObject* rep_represent = nullptr, *rep_should = nullptr, *rep_priority = nullptr, *rep_clean = nullptr,
             *rep_generate = nullptr, *rep_latex = nullptr, *rep_by_step = nullptr;  // staticmethods
    PyObject* atom_str[K_COUNT] = {};  // AtomVariable, IntConstant

    // Predicate functions answering a constant: (function, answer).
    std::vector<std::pair<PyObject*, Answer>> fully_boolean_fns, literal_fns, unitary_fns;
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

inline PyObject* type_lookup(PyObject* o, PyObject* name) { return qn::mro_lookup(Py_TYPE(o), name); }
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

// The instance fields of the module's classes, read and written through
// qn::InstanceField (see qn_layout.hpp): in place where the interpreter's
// layout is known and the class leaves the attribute to the instance,
// through getattr and setattr otherwise.
enum FieldId : int { F_PROPERTIES, F_OPERANDS, F_OPERAND, F_LEFT, F_RIGHT, F_NAME, F_CONSTANT, F_FORCE, F_COUNT };

extern qn::InstanceField fields[F_COUNT];
inline PyObject* field_name(FieldId f) { return fields[f].name(); }
// The field that the interned `name` is, or F_COUNT.
inline FieldId field_id(PyObject* name) {
    int f = 0;
    while (f < F_COUNT && fields[f].name() != name) ++f;
    return FieldId(f);
}

// o.<f> borrowed when it can be read in place (no Python code runs); null
// when the generic path has to answer.
inline PyObject* peek_field(PyObject* o, FieldId f) { return fields[f].peek(o); }

inline nb::object field(PyObject* o, FieldId f) { return fields[f].get(o); }

// o.<f> = v (a new or a replaced value).
inline void set_field(PyObject* o, FieldId f, PyObject* v) { fields[f].set(o, v); }
// Names the fields; before any node is made.
void fields_start();

inline nb::object field(PyObject* o, PyObject* name) {
    FieldId f = field_id(name);
    if (f != F_COUNT) return field(o, f);
    return qn::check(PyObject_GetAttr(o, name));
}
inline void set_field(PyObject* o, PyObject* name, PyObject* v) {
    FieldId f = field_id(name);
    if (f != F_COUNT) return set_field(o, f, v);
    qn::check(PyObject_SetAttr(o, name, v));
}

// o.list_operands(): the stored `operands` tuple itself, a new tuple for a
// unary or binary node, a new empty list for an atom.
nb::object list_operands(PyObject* o);

// The operands that o.list_operands() gives, held without building a tuple
// for the one- and two-operand nodes of this module. Every item is held
// (a listing that is a list is taken as a snapshot), so items and size stay
// valid across calls into Python.
class Operands {
public:
    Py_ssize_t size() const { return n_; }
    PyObject* operator[](Py_ssize_t i) const {
        return seq_.is_valid() ? PySequence_Fast_GET_ITEM(seq_.ptr(), i) : (i == 0 ? a_.ptr() : b_.ptr());
    }
    // Asks the memory system for the operands ahead of their turn: walks
    // over big trees wait on memory more than they compute. The operands'
    // headers first, then their attribute values, whose address is in the
    // header's neighbourhood: the loads of all operands overlap.
    void prefetch() const {
        Py_ssize_t n = n_ < 16 ? n_ : 16;
        for (Py_ssize_t i = 0; i < n; ++i) prefetch_header((*this)[i]);
        for (Py_ssize_t i = 0; i < n; ++i) prefetch_values((*this)[i]);
    }
    static void prefetch_header(PyObject* o) { qn::prefetch_object(o); }
    static void prefetch_values(PyObject* o) { qn::prefetch_instance_values(o); }
    // A new tuple of the operands (the listing itself when it is one).
    nb::object tuple() const;
    // Listed by this module's own list_operands.
    bool own() const { return own_; }

private:
    friend void operands_of(PyObject* o, Operands& out);
    nb::object seq_, a_, b_;
    Py_ssize_t n_ = 0;
    bool own_ = true;
};
// Fills `out` with the operands of o, as o.list_operands() lists them.
void operands_of(PyObject* o, Operands& out);

// A map from object addresses to values for the length of one walk over
// nodes that runs no Python code (so no object dies or changes meanwhile):
// what was found for a variable node the first time serves its repeats.
// With a limit, the table grows to that many slots at most and then keeps
// only what it holds (a cache that stays proportionate).
template <class V>
class AddressMap {
public:
    explicit AddressMap(size_t first = 64, size_t limit = SIZE_MAX) : first_(first), limit_(limit) {}
    const V* find(PyObject* key) const {
        if (!used_) return nullptr;
        for (size_t i = slot(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (!slots_[i].key) return nullptr;
        }
    }
    V* find(PyObject* key) { return const_cast<V*>(std::as_const(*this).find(key)); }
    void put(PyObject* key, V value) {
        if (2 * (used_ + 1) > slots_.size()) {
            if (slots_.size() >= limit_) return;
            grow();
        }
        size_t i = slot(key);
        while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask_;
        if (!slots_[i].key) ++used_;
        slots_[i] = Slot{key, value};
    }
    void clear() {
        if (!used_) return;
        std::fill(slots_.begin(), slots_.end(), Slot{});
        used_ = 0;
    }

private:
    // A key and its value side by side: a lookup that hits reads one place.
    struct Slot {
        PyObject* key = nullptr;
        V value{};
    };
    size_t slot(PyObject* key) const { return ((uintptr_t)key >> 4) * 0x9E3779B97F4A7C15ull >> 20 & mask_; }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        size_t n = old.empty() ? first_ : old.size() * 2;
        slots_.assign(n, Slot{});
        mask_ = n - 1;
        used_ = 0;
        for (const Slot& e : old)
            if (e.key) put(e.key, e.value);
    }
    std::vector<Slot> slots_;
    size_t first_, limit_, mask_ = 0, used_ = 0;
};

// A post-order walk over a tree of nodes on an explicit stack that folds
// the values of each node's operands into the node's own. The walk asks
// `enter(x)` about every node met (the root, then each frame's operands in
// order), which puts x's value on `out` (V_LEAF), opens x's frame with
// open() (V_OPEN), or gives the walk up (V_REFUSE). Once a frame's operands
// are done, `close(frame)` makes the node's value from theirs,
// out[frame.base..], or gives the walk up with an empty V. run() answers
// the root's value, or an empty V when the walk was given up.
enum Visit { V_REFUSE, V_LEAF, V_OPEN };

template <class V>
class Fold {
public:
    struct Frame {
        nb::object node;
        Operands ops;
        Py_ssize_t i = 0;
        size_t base = 0;
        Kind k = K_NONE;
    };
    std::vector<V> out;

    // The frame of x (of kind k), its operands listed and asked for ahead.
    Frame& open(PyObject* x, Kind k) {
        Frame& f = stack_.emplace_back();
        f.node = nb::borrow(x);
        f.k = k;
        f.base = out.size();
        operands_of(x, f.ops);
        f.ops.prefetch();
        return f;
    }

    template <class Enter, class Close>
    V run(PyObject* root, Enter&& enter, Close&& close) {
        Visit e = enter(root);
        if (e == V_REFUSE) return V{};
        if (e == V_LEAF) return std::move(out.back());
        while (true) {
            Frame& f = stack_.back();
            if (f.i < f.ops.size()) {
                // Wide nodes (a long sum) wait on memory: ask for the operands ahead.
                if (f.i + 8 < f.ops.size()) {
                    Operands::prefetch_header(f.ops[f.i + 8]);
                    Operands::prefetch_values(f.ops[f.i + 4]);
                }
                PyObject* op = f.ops[f.i++];  // held by the frame's listing
                if (enter(op) == V_REFUSE) return V{};
                continue;
            }
            V r = close(f);
            if (!r) return V{};
            out.resize(f.base);
            stack_.pop_back();
            if (stack_.empty()) return r;
            out.push_back(std::move(r));
        }
    }

private:
    std::vector<Frame> stack_;
};

// Whether the exact dict d keeps str keys only (its lookups of a str run
// no Python code).
bool dict_of_str_keys(PyObject* d);

// Asks memory for what a walk will read of the trees ahead of it. A tree
// started now has its root's header fetched; each step() takes the work a
// little further: a node's attribute values once its header is in, then
// what they point to (operand tuples, operands, names), and, with an
// interpretation that is a dict of str keys, a variable's slot, entry and
// key in it, each read from what an earlier step brought in. It keeps
// borrowed pointers between steps, so a walk uses it only while no Python
// code can run (which could free what they point to) and stops it before
// anything that can. It reads this module's nodes only.
class Warmer {
public:
    // `known`, when given, tells the objects the walk no longer reads
    // (variables whose values it keeps).
    using Known = bool (*)(const void* context, PyObject* o);
    explicit Warmer(PyObject* interpretation = nullptr, Known known = nullptr, const void* context = nullptr);
    void start(PyObject* o) {
        if (known_ && known_(context_, o)) return;
        Operands::prefetch_header(o);
        push(o, NODE_VALUES);
    }
    // Takes each tree one level further: what was asked for kDelay steps
    // of the walk ago has had the time to come in.
    void step() {
        size_t end = marks_[step_ % kDelay];
        marks_[step_++ % kDelay] = tail_;
        while (head_ != end) {
            Item it = ring_[head_++ & (kRing - 1)];
            advance(it);
        }
    }
    void stop() {
        head_ = tail_ = 0;
        for (size_t& m : marks_) m = 0;
    }
    static constexpr size_t kDelay = 3;
    // How many items ahead of a walk trees are started: enough for the
    // levels of a clause of negated variables.
    static constexpr Py_ssize_t kAhead = 12 * kDelay;

private:
    enum Stage : uint8_t { NODE_VALUES, NODE_FIELDS, TUPLE, NAME_SLOT, NAME_INDEX, NAME_ENTRY };
    struct Item {
        PyObject* o;
        Stage stage;
    };
    static constexpr size_t kRing = 2048;
    void push(PyObject* o, Stage stage) {
        if (tail_ - head_ < kRing) ring_[tail_++ & (kRing - 1)] = Item{o, stage};
    }
    void advance(Item it);
    Item ring_[kRing];
    size_t head_ = 0, tail_ = 0, step_ = 0, marks_[kDelay] = {};
    PyObject* dict_;
    Known known_;
    const void* context_;
};

// A small cache from exact types to what a walk computed for them, valid
// for one walk (no user code changes classes in between).
template <class Info>
class TypeCache {
public:
    template <class Compute>
    const Info& get(PyTypeObject* t, Compute&& compute) {
        size_t i = (reinterpret_cast<uintptr_t>(t) >> 4) & (kSlots - 1);
        for (size_t probe = 0; probe < kSlots; ++probe, i = (i + 1) & (kSlots - 1)) {
            if (keys_[i] == t) return vals_[i];
            if (!keys_[i]) {
                vals_[i] = compute(t);
                keys_[i] = t;
                return vals_[i];
            }
        }
        spill_ = compute(t);  // full: computed each time
        return spill_;
    }

private:
    static constexpr size_t kSlots = 64;
    PyTypeObject* keys_[kSlots] = {};
    Info vals_[kSlots];
    Info spill_;
};

// isinstance(o, cls) answered from type(o) alone, for the per-type caches.
inline bool type_is(PyTypeObject* t, PyObject* cls) {
    return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(cls)) != 0;
}

// A sequence that can be indexed (PySequence_Fast_GET_ITEM): `ops` itself
// when it is an exact tuple or list, else a tuple made from it. A list may
// change under any call into Python: index it afresh after each.
nb::object indexable(nb::object ops);
// The items of `ops` as a tuple (`ops` itself when it is an exact tuple): a
// walk that keeps borrowed items and a size across calls into Python walks
// this snapshot, which holds every item.
nb::object snapshot(nb::object ops);

// The kind k for which table[k] is the function that type(o) resolves
// `name` to (tables of this module's functions by defining class); K_NONE
// when type(o) resolves it to anything else.
Kind resolved_kind(PyObject* o, PyObject* name, PyObject* const* table);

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

// Whether ExpressionProperties() runs only this module's code, and so do
// the record steps of unification.
bool record_native();
// Whether building a node of the class of kind k runs only this module's
// code (no step of its constructor is overridden or replaced); then the
// make_* functions build it without calls into the interpreter.
bool build_native(Kind k);
// cls(*items) for the class of kind k where build_native(k), with `record`
// as its record when given (the node's own fresh one otherwise): what the
// constructor makes, when the caller gives the node that record next.
nb::object build_nary(Kind k, nb::object items, PyObject* record);
// cls(a, b) the same way for a two-operand class.
nb::object build_binary(Kind k, PyObject* a, PyObject* b, PyObject* record);

// cls(*items): `items` is a new tuple that nobody else holds; a node built
// natively may keep it as its operands.
nb::object make_nary(PyObject* cls, nb::object items);
// cls(a, b) and cls(a), as the class statement's call makes them.
nb::object make_binary(PyObject* cls, PyObject* a, PyObject* b);
nb::object make_unary(PyObject* cls, PyObject* a);
nb::object make_int_constant(PyObject* value);
// cls(*args) for a new tuple `args`, natively where make_* can.
nb::object construct(PyObject* cls, nb::object args);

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
// e.with_properties(mark) for a parenthesised group the text parser reads,
// whose caller holds `caller_refs` references to e (see properties.cpp).
nb::object parse_group(PyObject* e, PyObject* mark, Py_ssize_t caller_refs);
void groups_release();  // when the last parse scope closes
Py_hash_t node_hash(PyObject* self);

// Chains that the text parser grows in place (see unify.cpp).
void chains_open();
void chains_close();
bool chains_active();
PyObject* owned_binary(int op, PyObject* a, PyObject* b, Py_ssize_t caller_refs);

// ------------------------------------------------------------ tree operations
//
// The C++ entries of the tree operations, for the code of this module (the
// translation to CNF among it): each behaves as the Python method of the
// same name called on the node, honouring overrides the same way, walks the
// tree iteratively and makes no Python call per node while every step is
// this module's own.

// bool(a.exactly_equals(b)).
bool exactly_equals(PyObject* a, PyObject* b);
// a.find_exactly_equals(o).
nb::object find_exactly_equals(PyObject* self, PyObject* o);
// A function of a tree map given in C++ (no Python call per node).
using NodeFn = std::function<nb::object(PyObject*)>;
// self.map_tree(fn) with fn a Python callable or a list or tuple of them;
// and with one C++ function.
nb::object map_tree(PyObject* self, PyObject* fn);
nb::object map_tree(PyObject* self, const NodeFn& fn);
// self.map_tree_convergence(fn), the same two ways.
nb::object map_tree_convergence(PyObject* self, PyObject* fn);
nb::object map_tree_convergence(PyObject* self, const NodeFn& fn);
// self.map_convergence(fn).
nb::object map_convergence(PyObject* self, PyObject* fn);
// self.rec_list_operands(), self.flatten(), self.try_flatten().
nb::object rec_list_operands(PyObject* self);
nb::object flatten(PyObject* self);
nb::object try_flatten(PyObject* self);
// self.evaluate(interpretation).
nb::object evaluate(PyObject* self, PyObject* interpretation);
// self.try_simplify_constants().
nb::object try_simplify_constants(PyObject* self);
// Representor.represent(root, father, is_primary_operand, parenthesis,
// latex) and str(node).
nb::object represent(PyObject* root, PyObject* father, PyObject* is_primary, PyObject* parenthesis,
                     PyObject* latex);
nb::object text(PyObject* node);

// Expression._dispatch_element looked up on the class, as `Expression.
// _dispatch_element(v)` calls it; and self._dispatch_element(v).
nb::object expression_dispatch(PyObject* value);
nb::object self_dispatch(PyObject* self, PyObject* value);

// ------------------------------------------------------------ class bodies

// Pieces of the class bodies, each adding its members in order.
void def_expression_bool(qn::Class& c);         // __bool__
void def_expression_equality(qn::Class& c);     // _exactly_equal_constant ... find_exactly_equals
void def_expression_evaluate_constant(qn::Class& c);  // _evaluate_constant
void def_expression_maps(qn::Class& c);         // map_tree, map_tree_convergence, map_convergence
void def_expression_listing(qn::Class& c);      // rec_list_operands
void def_expression_folding(qn::Class& c);      // try_simplify_constants, try_flatten, operate
void def_expression_try_flatten(qn::Class& c);  // try_flatten (called by def_expression_folding)
void def_semigroup_flatten(qn::Class& c);       // AbelianSemiGroup.try_flatten, flatten
void def_semigroup_folding(qn::Class& c);       // AbelianSemiGroup.try_simplify_constants
void def_atom_folding(qn::Class& c);            // Atom.try_simplify_constants
void def_atom_equality(qn::Class& c, Kind k);   // AtomVariable / IntConstant exactly_equals
void def_atom_map(qn::Class& c, Kind k);        // AtomVariable / IntConstant map_tree
void def_evaluate(qn::Class& c, Kind k);        // evaluate of the class of kind k
void def_operate(qn::Class& c, Kind k);         // operate of the class of kind k
void def_expression_conversion(qn::Class& c);   // with_properties, _dispatch_element(s)
void def_expression_operators(qn::Class& c);    // _dispatch_equality, __eq__ ... __rpow__
void def_expression_unify(qn::Class& c);        // _unify_or_instantiate, unify
void def_expression_hash(qn::Class& c);         // __hash__
void def_expression_text(qn::Class& c);         // __repr__, __str__, represent, represent_by_step
void def_semigroup_unify(qn::Class& c);         // AbelianSemiGroup.unify
void def_atom_text(qn::Class& c, Kind k);       // AtomVariable / IntConstant __str__

// The classes, in the order the module creates them; the classes of the
// translation to CNF take their places between these calls.
void def_exact_dictionary_comparator(nb::handle m);  // ExactDictionaryComparator
void def_properties(nb::handle m);   // ExpressionProperties
void def_expression(nb::handle m);   // Expression
void def_nodes_to_and(nb::handle m);     // Operation ... And
void def_nodes_after_and(nb::handle m);  // Xor ... Power
void def_representor(nb::handle m);      // Representor

// The translation to CNF (problem.cpp, translator.cpp, tseitin.cpp): its
// classes and function in their places, the Tseitin members of the node
// classes (in the class bodies), and, once every class exists, the record
// of the classes as loaded.
void def_truth_table(nb::handle m);        // TruthTable
void def_problem(nb::handle m);            // Problem
void def_cnf_translator(nb::handle m);     // CNFTranslator
void def_as_complete_tree(nb::handle m);   // _as_complete_tree
void def_pb_normalization(nb::handle m);   // PBNormalization
void def_distributive_cnf(nb::handle m);   // DistributiveCNF
void def_symbolic_cnf(nb::handle m);       // SymbolicCNF, _find_negation ... resolve
void def_expression_tseytin(qn::Class& c);  // Expression: distributive_cnf ... tseytin_reified
void def_tseytin(qn::Class& c, Kind k);     // tseytin and the other steps of the class of kind k
void note_pristine_classes();
// The floor of building a tree, a benchmark aid (model.cpp).
nb::object floor_build(PyObject* description, PyObject* leaves, PyObject* tick);

}  // namespace modelling
