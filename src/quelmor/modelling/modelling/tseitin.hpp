// The translation to CNF inside quelmor.modelling.modelling: the C++ side of
// a CNFTranslator (the `cnf_env` that every Tseitin step receives) and the
// hooks through which node classes answer their steps natively.
//
// An Env stands for one translator while C++ works on it. A translator whose
// class keeps this module's methods and whose formula is a plain CNF is
// worked on directly: ids come from the pool's counter, clauses go straight
// into `formula.clauses`, and nodes whose steps are ours are encoded on an
// explicit stack (no native recursion, no Python call per node). Anything
// else (an overridden step of the translator or of a node, another formula
// class) is asked through its own method; around every such call the
// translator's `encoding_level` is handed over and its state read again, so
// Python code sees and changes what it would see in a Python translator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "model.hpp"

namespace modelling {

class Env;

// A Tseitin step answered in C++: the literal of `node` (its clauses added
// through env), for a node whose class resolves `tseytin` to the function
// it was registered with. It runs inside the translator's encoding of the
// node (the level already counted) and reaches Python code only through
// env.python().
using NativeStep = nb::object (*)(Env& env, PyObject* node);

// This module's own functions and the formula classes' steps, to tell an
// override from ours (leaked references, recorded while the module loads).
struct TseitinState {
    PyObject* tseytin[K_COUNT] = {};           // by defining class (Bool, Not, And, Or, Xor, comparisons)
    PyObject* tseytin_simplify[K_COUNT] = {};  // Expression, If, Iff
    PyObject* implicit_cnf_encode[K_COUNT] = {};  // And, Or
    PyObject* tseytin_operands = nullptr;
    PyObject* map_tree_convergence = nullptr;  // Expression's
    PyObject* try_simplify = nullptr;  // the function handed to an overriding map_tree_convergence
    std::vector<std::pair<PyObject*, NativeStep>> steps;  // further native tseytin steps

    // CNFTranslator's methods, and Problem.
    PyObject *new_var = nullptr, *index_var = nullptr, *add_clause = nullptr, *add_clauses = nullptr,
             *max_var = nullptr, *set_minimum_vars = nullptr, *tseytin_encode = nullptr, *var = nullptr;
    PyObject* Problem = nullptr;

    // The formula classes as loaded, with the steps a plain formula runs.
    PyObject* CNF = nullptr;
    PyObject* VarManager = nullptr;
    std::vector<std::pair<PyObject*, PyObject*>> cnf_steps, pool_steps;  // (name, function)

    // The namespaces of the node classes and of ExpressionProperties when the
    // module was ready, and the last version tag seen with them (see
    // PristineKinds).
    PyObject* dict[K_COUNT] = {};
    PyObject* properties_dict = nullptr;
    unsigned int tag[K_COUNT] = {};
    unsigned int properties_tag = 0;
};
extern TseitinState T;

// slot = the member `name` of the class being built (kept for the life of
// the process, to tell an override from ours).
inline void keep(PyObject*& slot, qn::Class& c, const char* name) { slot = c.member(name).release().ptr(); }

// translator.var(v) for each v of the list `values` but the constants, in order.
void register_variables(nb::handle translator, nb::handle values);

// Registers a native Tseitin step (see NativeStep).
void register_tseytin(PyObject* fn, NativeStep step);

// Which node classes are as the module made them: their namespaces and
// their bases' hold what they held when the module was ready (checked again
// whenever the class's version tag changes, which any assignment to it or a
// base does). Walks over nodes of these classes run no Python code, so a
// walk may visit them in another order, or skip building copies, where the
// result is the same. Answers are kept for the life of the object: one walk.
class PristineKinds {
public:
    PristineKinds();
    // Nodes of the concrete class of kind k qualify.
    bool operator()(Kind k) {
        if (known_[k] < 0) known_[k] = compute(k);
        return known_[k] == 1;
    }
    // ExpressionProperties too (the records that constructors make).
    bool records() const { return records_; }

private:
    bool compute(Kind k);
    signed char known_[K_COUNT];
    bool records_;
};

// One int object per literal value, for walks that put the same literals
// in many clauses: making each anew was a good part of making the clauses.
class LiteralInts {
public:
    // The int of `lit` (the caller bounds |lit|: the table grows to it).
    nb::object get(long long lit) {
        size_t at = lit < 0 ? (size_t)(-lit) * 2 + 1 : (size_t)lit * 2;
        if (at >= ints_.size()) ints_.resize(std::max(at + 1, ints_.size() * 2));
        if (!ints_[at].is_valid()) ints_[at] = qn::int_(lit);
        return ints_[at];
    }

private:
    std::vector<nb::object> ints_;
};

// The cnf_env of a translation, as seen from C++. Operations behave as the
// translator's methods called through the translator: overridden ones are
// called, the others run natively. Not copyable; one per native entry.
class Env {
public:
    explicit Env(PyObject* translator);
    ~Env();
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    PyObject* translator() const { return self_.ptr(); }
    // Writes the translator's encoding_level and the pool's counter back;
    // call once a native entry is done (on an error the destructor does it).
    void finish();

    // cnf_env.tseytin_encode(expr).
    nb::object encode(PyObject* expr);
    // The body of CNFTranslator.tseytin_encode, whatever the translator's
    // class resolves the name to.
    nb::object encode_here(PyObject* expr);
    // The step of kind k (K_Bool, K_Not, K_And, K_Or, K_Xor) of `node` run
    // natively: `tseytin`, or with `implicit` `implicit_cnf_encode`.
    nb::object step(PyObject* node, Kind k, bool implicit = false);
    // node.tseytin_operands(cnf_env), natively.
    nb::object operand_literals(PyObject* node);
    // The constraint `root` (an And) asserted clause by clause: its flattened
    // form's implicit_cnf_encode (see CNFTranslator.add_constr).
    void assert_conjunction(PyObject* root);

    nb::object new_var();
    nb::object index_var(PyObject* name);
    nb::object max_var();
    void set_minimum_vars(PyObject* minimum);
    // One clause and a list of clauses, new lists that nobody else holds
    // (a plain formula keeps them as they are).
    void add_clause(nb::object clause);
    void add_clauses(nb::object clauses);

    // Runs f, which may reach Python code: the translator's encoding_level
    // and the pool's counter are written before, everything read again after.
    template <class F>
    auto python(F&& f) -> decltype(f()) {
        if (checking_) throw Unchecked{};
        sync_out();
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            load();
        } else {
            auto r = f();
            load();
            return r;
        }
    }

    // The translator's implicit_cnf_level equals 1.
    bool implicit_mode() const { return implicit_ == 1; }

    // Inside encode_unrewritten, gives the walk up: a step that is bound to
    // reach Python code says so before it does any work.
    void leave_unchecked() {
        if (checking_) throw Unchecked{};
    }

    // The literal of a constraint encoded as its rewrite would be, without
    // building the rewrite: a walk that gives up (undoing what it added) at
    // the first node whose class is not pristine and before any Python code
    // would run. An If or an Iff is encoded as the nodes it is rewritten
    // into, which the walk keeps as plain records (see Virtual). An invalid
    // object when it gave up (also on an error, which the rewritten
    // constraint then meets or not, as the documented order has it).
    nb::object encode_unrewritten(PyObject* constraint);

private:
    struct Frame;
    struct Unchecked {};  // thrown where a walk without the rewrite gives up
    // A node of the rewrite of an If or an Iff (a Not, an Or or an And) that
    // encode_unrewritten meets instead of building it. Its operands are refs:
    // a node of the constraint (a PyObject*, held by the constraint while no
    // Python code runs) or, with the low bit set, twice the index of another
    // Virtual plus one.
    struct Virtual {
        Kind kind;
        int count;
        uintptr_t ops[2];
    };
    struct NodeInfo {
        Kind step = K_NONE;            // the native tseytin of the node's class, or K_NONE
        NativeStep native = nullptr;   // a registered step
        bool own_operands = false;     // tseytin_operands is ours
        bool own_listing = false;      // list_operands is ours (operands_of reads fields only)
    };

    void load();
    void sync_out();
    void level_up();
    void level_down();
    bool level_is(long long v);
    const NodeInfo& info(PyObject* node);

    nb::object enter(PyObject* node);
    uintptr_t rewrite(PyObject* node, Kind k);
    uintptr_t virtual_node(Kind k, uintptr_t a, uintptr_t b = 0);
    nb::object enter_ref(uintptr_t ref);
    nb::object finish_counted(nb::object r);
    nb::object child(PyObject* op);
    void push(PyObject* node, Kind k, int mode, bool counted, const NodeInfo* known = nullptr);
    nb::object run(size_t base);
    nb::object complete();
    bool assert_clause(PyObject* flat);
    bool direct_clause(PyObject* clause);
    void store_clause(PyObject* clause, long long top);
    nb::object encode_ints(PyObject* constraint);
    long long variable_int(PyObject* node);
    nb::object literal_int(long long v);
    bool shared_int(long long v) const;
    nb::object negation(PyObject* x);
    nb::object formula();

    nb::object self_;
    int uncaught_;
    // Which operations of the translator are ours.
    bool own_new_var_ = false, own_index_var_ = false, own_add_clause_ = false, own_add_clauses_ = false,
         own_max_var_ = false, own_set_min_ = false, own_encode_ = false;
    // A plain CNF with a plain pool: worked on directly.
    bool direct_ = false;
    nb::object pool_, clauses_, mapping_, cnf_;  // cnf_: the formula clauses_ belongs to
    long long top_ = 0;  // the pool's counter while direct (`top_dirty_` until written back)
    bool top_dirty_ = false;
    bool watched_ = false;  // the formula keeps clauses away from the collector (see direct_clause)
    LiteralInts ints_;      // literals of ids up to top_ (see shared_int)
    // encoding_level: counted natively while it is a small int (`dirty_`
    // until written back), else read and written at each step.
    bool level_native_ = false, dirty_ = false;
    long long level_ = 0;
    int implicit_ = -1;  // implicit_cnf_level when it is 1 or 2, else -1
    // Inside assert_conjunction: only there is a disjunction directly below
    // asserted as a clause (a level of 2 set by a caller asserts nothing,
    // since the parent would then meet None where it needs a literal).
    bool asserting_ = false;
    std::vector<Frame> stack_;
    std::vector<nb::object> lits_;
    TypeCache<NodeInfo> types_;
    AddressMap<PyObject*> variables_;  // a Bool node's literal (held by mapping_), while direct
    bool checking_ = false;            // inside encode_unrewritten
    std::optional<PristineKinds> pristine_;
    std::vector<Virtual> virtual_;  // inside encode_unrewritten
};

// f(env) on an Env of the translator `cnf_env`: the body of a Tseitin step
// called from Python.
template <class F>
nb::object with_env(nb::handle cnf_env, F&& f) {
    Env env(cnf_env.ptr());
    nb::object r = f(env);
    env.finish();
    return r;
}

// The Tseitin steps of the comparison classes (reified.cpp) and
// Expression.distributive_cnf (distributive.cpp), in their class bodies.
void def_comparison_tseytin(qn::Class& c, Kind k);
void def_expression_distributive(qn::Class& c);

// const.map_tree_convergence(try_simplify) of CNFTranslator.add_constr.
nb::object tseitin_rewrite(PyObject* constraint);
// _as_complete_tree(operands, cls).
nb::object as_complete_tree(PyObject* operands, PyObject* cls);
// Or(Not(x), y), what an implication from x to y is rewritten into.
nb::object implication(PyObject* x, PyObject* y);
// If.tseytin_simplify and Iff.tseytin_simplify of a node.
nb::object if_simplify(PyObject* node);
nb::object iff_simplify(PyObject* node);
// The floor of translating a tree, a benchmark aid (translator.cpp).
nb::object floor_translate(PyObject* root);

// The complete tree of _as_complete_tree over `items`: neighbours paired from
// the left level by level, an unpaired last item (or one paired with None,
// as zip_longest pads) carried up, combine(x, y) making each inner node.
template <class Combine>
nb::object pair_up(std::vector<nb::object> items, Combine&& combine) {
    auto is_none = [](const nb::object& o) { return !o.is_valid() || o.is_none(); };
    if (items.empty()) qn::raise(PyExc_IndexError, "list index out of range");
    while (items.size() > 2) {
        std::vector<nb::object> next;
        next.reserve(items.size() / 2 + 1);
        for (size_t i = 0; i < items.size(); i += 2) {
            nb::object second = i + 1 < items.size() ? items[i + 1] : nb::object();
            next.push_back(is_none(second) ? items[i] : combine(items[i], second));
        }
        items.swap(next);
    }
    nb::object second = items.size() > 1 ? items[1] : nb::none();
    return combine(items[0], is_none(second) ? nb::none() : second);
}

}  // namespace modelling
