// Pseudo-Boolean normalisation (PBNormalization) and the reified comparisons
// that rest on it, shared between their files.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tseitin.hpp"

namespace modelling {

// The static methods of PBNormalization, in class-body order.
enum PBStep : int {
    PB_NORMALIZE_DIRECTION,
    PB_CHECK_OPERANDS,
    PB_CHECK_UNIT,
    PB_COLLAPSE_NOT,
    PB_PARSE_UNIT,
    PB_CHECK_STRUCTURE,
    PB_REINTERPRET_SUM,
    PB_COLLAPSE_CONSTANTS,
    PB_REORDER_SIDES,
    PB_NORMALIZE,
    PB_EXTRACT,
    PB_STEPS
};

// What a call finds behind `PBNormalization.<step>` (the module global, read
// once per call): this module's own step, run natively, or something else,
// called. Looked up on first use.
class PBSteps {
public:
    PBSteps();
    bool own(PBStep s);
    // The object `PBNormalization.<step>` evaluates to.
    nb::object callable(PBStep s);
    // PBNormalization.<step>(x), natively when the step is ours.
    nb::object call(PBStep s, PyObject* x);

private:
    nb::object cls_;
    signed char own_[PB_STEPS];
    nb::object fn_[PB_STEPS];
};

// Every step of PBNormalization is this module's own.
bool pb_native(PBSteps& steps);

// PBNormalization.normalize(c) and PBNormalization.extract(c), natively (the
// steps found through `steps`).
nb::object pb_normalize(PBSteps& steps, PyObject* c);
nb::object pb_extract(PBSteps& steps, PyObject* c);

// The class of kind a is a subclass of the class of kind b (the module's
// classes as made).
extern bool kind_table[K_COUNT][K_COUNT];
inline bool kind_is(Kind a, Kind b) { return kind_table[a][b]; }

// a < b, a == 0 and gcd(a, b) on Python ints (small ones natively).
bool pb_less(PyObject* a, PyObject* b);
bool pb_is_zero(PyObject* a);
nb::object pb_gcd(PyObject* a, PyObject* b);

// What both versions of the rules share: the classes check_operands
// refuses, the errors (each takes str() of the node or of its class), and
// the weight arithmetic of extract.
inline constexpr Kind kPBRefusedOperands[] = {K_Iff, K_If, K_Xor, K_And, K_Or, K_Power};
inline constexpr const char* kPBNesting = " while normalizing a comparison";
[[noreturn]] void pb_unexpected_operand(const std::string& node);
[[noreturn]] void pb_unexpected_side(const std::string& type);
[[noreturn]] void pb_not_less_than(const std::string& type);
[[noreturn]] void pb_no_variables(const std::string& node);
// Prints the message and the node before raising, as the rule does.
[[noreturn]] void pb_rhs_not_constant(const std::string& type, const std::string& node);
[[noreturn]] void pb_failed_unit(const std::string& node, bool operand);
[[noreturn]] void pb_cannot_parse_unit(const std::string& node);
[[noreturn]] void pb_not_a_constraint(const std::string& type);
[[noreturn]] void pb_bound_not_constant(const std::string& type);

// The weights of extract, given the terms' weights and literals and the
// bound, in term order: a negative weight w turns its literal (`negate`,
// before the weight's own arithmetic) and adds |w| to the bound; `settle`
// then runs on every literal. Unless the bound is negative then (the
// constraint never holds), zero weights go with their literals, the others
// are capped at the bound, and all are divided by the common divisor of the
// weights and the bound, folded left to right.
template <class Lit, class Negate, class Settle>
void pb_settle_weights(std::vector<nb::object>& weights, std::vector<Lit>& lits, nb::object& bound, Negate&& negate,
                       Settle&& settle) {
    nb::object zero = qn::int_(0);
    for (size_t i = 0; i < weights.size(); ++i) {
        if (pb_less(weights[i].ptr(), zero.ptr())) {
            negate(lits[i]);
            weights[i] = qn::check(PyNumber_Absolute(weights[i].ptr()));
            bound = qn::check(PyNumber_Add(bound.ptr(), weights[i].ptr()));
        }
        settle(lits[i]);
    }
    if (pb_less(bound.ptr(), zero.ptr())) return;
    size_t kept = 0;
    for (size_t i = 0; i < weights.size(); ++i) {
        if (pb_is_zero(weights[i].ptr())) continue;
        weights[kept] = pb_less(bound.ptr(), weights[i].ptr()) ? bound : weights[i];
        lits[kept] = lits[i];
        ++kept;
    }
    weights.resize(kept);
    lits.resize(kept);
    nb::object g = weights.empty() ? bound : weights[0];
    for (size_t i = 1; i < weights.size(); ++i) g = pb_gcd(g.ptr(), weights[i].ptr());
    if (!weights.empty()) g = pb_gcd(g.ptr(), bound.ptr());
    if (pb_less(qn::int_(1).ptr(), g.ptr())) {
        for (auto& w : weights) w = qn::check(PyNumber_FloorDivide(w.ptr(), g.ptr()));
        bound = qn::check(PyNumber_FloorDivide(bound.ptr(), g.ptr()));
    }
}

// The normalisation of a tree whose nodes are all of classes as the module
// made them (every other value, and every IntConstant's constant, an exact
// int) worked on a C++ copy of the tree: no Python code can run or tell the
// difference there, so the documented passes run over the copy, sharing
// every subtree a rule leaves as it is and comparing only what changed, and
// the result is built as Python nodes once. The trees are those of the
// documented pipeline: every operation node and IntConstant made anew at
// each place (an IntConstant of the input where the pipeline keeps it), the
// input's variables themselves.
//
// The passes of normalize replace trees level by level, and a level may
// build a node as large as everything below it (a nested sum flattened, a
// chain of negations merged into one product): what a pass replaced is
// freed as it goes, so the copy stays proportionate to the trees in use.
// Nodes are counted: by the operand lists that hold them and, inside
// normalize, by the walks (Ref); a node made inside normalize is freed when
// its count drops to zero. A node made outside it (the input, extract's and
// opposite's nodes) and normalize's result are kept for the mirror's life.
class PBMirror {
public:
    struct Node {
        Kind k;  // exact kind; K_NONE: a plain int
        uint32_t n;
        Node** ops;
        PyObject* obj;    // the input's object: a variable, an IntConstant, a plain int (held)
        PyObject* value;  // an IntConstant's constant, a variable's name, a plain int (held)
        uint32_t refs = 0;
    };
    PBMirror() = default;
    PBMirror(const PBMirror&) = delete;
    PBMirror& operator=(const PBMirror&) = delete;
    ~PBMirror();

    // A copy of the tree, or null when some node or value does not qualify.
    Node* read(PyObject* tree);
    // PBNormalization.normalize of the tree (its errors as normalize raises them).
    Node* normalize(Node* c);
    // The tree as Python nodes.
    nb::object python(Node* m);
    // PBNormalization.extract of a normal form: weights and bound held.
    struct Parts {
        std::vector<nb::object> weights;
        std::vector<Node*> vars;
        nb::object bound;
    };
    Parts extract(Node* c);
    // GreaterOrEqual(c.left, c.right).
    Node* opposite(Node* c);

private:
    struct Impl;
    class Ref;
    // Counting: keep adds a reference, drop removes one (freeing the node
    // and what only it held when none is left inside normalize), loose
    // removes one and leaves the node to whoever takes it next.
    void keep(Node* x) { ++x->refs; }
    void drop(Node* x);
    Node* loose(Node* x) {
        --x->refs;
        return x;
    }
    // Frees x when nothing holds it (a node made and then replaced).
    void collect(Node* x) {
        if (collecting_ && x->refs == 0) free_tree(x);
    }
    void free_tree(Node* x);
    Node** alloc_ops(size_t n);
    void free_ops(Node** ops, size_t n);
    Node* make(Kind k, Node* const* ops, size_t n, PyObject* obj = nullptr, PyObject* value = nullptr);
    Node* make(Kind k, std::initializer_list<Node*> ops) { return make(k, ops.begin(), ops.size()); }
    Node* make(Kind k, const std::vector<Node*>& ops) { return make(k, ops.data(), ops.size()); }
    Node* constant(nb::object value);  // a new IntConstant
    Node* plain(nb::object value);     // a plain int
    PyObject* hold(nb::object o);
    std::string text(Node* m);

    // Operand lists up to this long come from chunks and are reused by
    // length; longer ones are allocated one by one.
    static constexpr size_t kShort = 8;
    std::deque<Node> nodes_;
    std::vector<Node*> spare_nodes_;
    std::vector<std::unique_ptr<Node*[]>> chunks_;
    std::vector<Node**> spare_ops_[kShort + 1];
    Node** free_ = nullptr;
    size_t left_ = 0;
    std::vector<nb::object> held_;
    std::vector<Node*> dying_;  // free_tree's stack
    bool collecting_ = false;   // inside normalize
};

// LessThan._tseytin_without_norm(cnf_env, bidirectional, use_var) on `env`.
nb::object tseytin_without_norm(Env& env, PyObject* self, bool bidirectional, PyObject* use_var);

}  // namespace modelling
