// PBNormalization: the rewriting of a pseudo-Boolean comparison into one
// normal form (a LessThan of a sum of weighted literals and an IntConstant)
// and the extraction of its weights, literals and bound.
//
// Each rule is a static method working on one node; normalize applies them to
// whole trees in passes, and every step is found on the module global
// `PBNormalization` at each call. While every step is ours and the tree is
// made of nodes of the classes as the module made them, normalize and
// extract work on a C++ copy of the tree (PBMirror, pbmirror.cpp); otherwise
// each pass is the node's own map_tree with the steps as found.
#include "pbnorm.hpp"

#include <numeric>

#include "qn_doc.hpp"
#include "qn_pyobj.hpp"

namespace modelling {

using namespace qn;

namespace {

// Indexed by PBStep: P.names, P.stored and the registration in def_pb_normalization all use the
// step's number as the index here. The order therefore has to stay that of the enum, or a step
// would be compared and called under another step's name.
const char* const kStepNames[PB_STEPS] = {
    "normalize_direction", "check_operands",  "check_unit",         "collapse_not",
    "parse_unit",          "check_structure", "reinterpret_sum",    "collapse_constants",
    "reorder_sides",       "normalize",       "extract",
};

// PBNormalization as the module made it, and its static methods as stored in
// its namespace (leaked references).
struct PBState {
    PyObject* cls = nullptr;
    // Compared by pointer in PBSteps::own to tell whether a step is still the one the module
    // defined.
    PyObject* stored[PB_STEPS] = {};
    PyObject* names[PB_STEPS] = {};
};
// Filled at the end of def_pb_normalization; PBSteps reads it from then on.
PBState P;

// A test aid: how many normalize and extract calls took each version of the
// rules (0: the C++ copy of the tree, 1: the passes over Python nodes), so
// that the tests comparing both with the rules written out can tell which
// one ran. Read through the module's private _pb_paths().
unsigned long long path_runs[2];

// ---------------------------------------------------------------- node access

inline bool is(PyObject* o, Kind k) { return isinst(o, S.cls[k]); }
// These accessors return owning objects, so a `.ptr()` taken from a temporary holds only until the
// end of the full expression. Keep the object in a variable when the pointer is needed longer.
inline nb::object left_of(PyObject* o) { return field(o, QN_STR("left")); }
inline nb::object right_of(PyObject* o) { return field(o, QN_STR("right")); }
inline nb::object operand_of(PyObject* o) { return field(o, QN_STR("operand")); }
inline nb::object constant_of(PyObject* o) { return field(o, QN_STR("constant")); }
// The `operands` field as a tuple (a snapshot, whose items stay alive
// whatever code the rules run meanwhile).
inline nb::object factors_of(PyObject* o) {
    nb::object ops = field(o, QN_STR("operands"));
    return PyTuple_CheckExact(ops.ptr()) ? ops : check(PySequence_Tuple(ops.ptr()));
}
// No type check is made: the argument has to be a tuple or list, which factors_of guarantees.
inline Py_ssize_t seq_len(const nb::object& s) { return PySequence_Fast_GET_SIZE(s.ptr()); }
// A borrowed reference, good only while the sequence lives; callers that keep the item wrap it in
// nb::borrow.
inline PyObject* seq_at(const nb::object& s, Py_ssize_t i) { return PySequence_Fast_GET_ITEM(s.ptr(), i); }

// is_literal() of an operand; a value that is no expression is no literal.
inline bool literal_term(PyObject* o) { return is_expression(o) && literal(o); }

nb::object tuple_of(const std::vector<nb::object>& items) {
    nb::object t = check(PyTuple_New((Py_ssize_t)items.size()));
    // PyTuple_SET_ITEM takes over a reference, while `items` keeps its own, hence the new
    // reference for each slot.
    for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, Py_NewRef(items[i].ptr()));
    return t;
}

// ---------------------------------------------------------------- whole trees

// c.map_tree_convergence(fn) through the node.
nb::object node_converge(PyObject* c, PyObject* fn) {
    // The direct C++ call is taken only if the node's method is still the module's own; a class
    // that overrides map_tree_convergence gets its own method called instead.
    if (is_expression(c) && resolves(c, QN_STR("map_tree_convergence"), T.map_tree_convergence))
        return map_tree_convergence(c, fn);
    return call_method(nb::handle(c), QN_STR("map_tree_convergence"), nb::handle(fn));
}

// ---------------------------------------------------------------- the rules

// The rules over Python nodes, and the passes as the documented pipeline
// makes them: each the node's own map_tree with the steps found on the class.
class Norm {
public:
    // Only a reference is kept, so the PBSteps has to outlive the Norm.
    explicit Norm(PBSteps& steps) : steps_(steps) {}

    // Serves the five rules that rewrite or check a single node. Any step not listed ends in
    // collapse_constants, so the other six must be handled before, as PBSteps::call does.
    nb::object rule(PBStep s, PyObject* c) {
        switch (s) {
            case PB_NORMALIZE_DIRECTION:
                return direction(c);
            case PB_CHECK_OPERANDS:
                return check_operands(c);
            case PB_COLLAPSE_NOT:
                return collapse_not(c);
            case PB_REINTERPRET_SUM:
                return reinterpret_sum(c);
            default:
                return collapse_constants(c);
        }
    }

    // c.map_tree(PBNormalization.<s>).
    nb::object map(PyObject* c, PBStep s) { return map_tree(c, steps_.callable(s).ptr()); }
    // c.map_tree_convergence(PBNormalization.<s>), and with the list [s1, s2].
    nb::object converge(PyObject* c, PBStep s) { return node_converge(c, steps_.callable(s).ptr()); }
    nb::object converge2(PyObject* c, PBStep s1, PBStep s2) {
        nb::object fns = check(PyList_New(2));
        // PyList_SET_ITEM takes over the reference that release() gives up, so nothing is left to
        // decrement here.
        PyList_SET_ITEM(fns.ptr(), 0, steps_.callable(s1).release().ptr());
        PyList_SET_ITEM(fns.ptr(), 1, steps_.callable(s2).release().ptr());
        return node_converge(c, fns.ptr());
    }

    // Leaves LessThan as the only ordering: a > b becomes b < a, and a <= b becomes a - 1 < b. a
    // >= b takes two steps, first a > b - 1, then b - 1 < a. For example 3x >= 2 becomes 3x > 1
    // and then 1 < 3x. Shifting by 1 is exact only because both sides are integers.
    nb::object direction(PyObject* c) {
        nb::object n;
        if (is(c, K_GreaterThan)) {
            n = make_binary(S.cls[K_LessThan], right_of(c).ptr(), left_of(c).ptr());
        } else if (is(c, K_GreaterOrEqual)) {
            // The subtraction goes through the Python operator, so the side may be any node that
            // supports it, not just a constant.
            nb::object r = check(PyNumber_Subtract(right_of(c).ptr(), int_(1).ptr()));
            n = make_binary(S.cls[K_GreaterThan], left_of(c).ptr(), r.ptr());
        } else if (is(c, K_LessOrEqual)) {
            nb::object l = check(PyNumber_Subtract(left_of(c).ptr(), int_(1).ptr()));
            n = make_binary(S.cls[K_LessThan], l.ptr(), right_of(c).ptr());
        } else {
            return nb::borrow(c);
        }
        // The new node goes through its own pass (comparisons nest).
        RecursionGuard guard(kPBNesting);
        // This second pass is what turns the GreaterThan made from a GreaterOrEqual into a
        // LessThan. A LessThan falls into the last branch above and comes back as it is, so the
        // recursion ends.
        return map(n.ptr(), PB_NORMALIZE_DIRECTION);
    }

    // A check in the shape of a rewriting rule: it hands the node back unchanged, so map_tree can
    // run it over a whole tree, and reports a refused kind by raising ValueError.
    nb::object check_operands(PyObject* c) {
        for (Kind k : kPBRefusedOperands)
            if (is(c, k)) pb_unexpected_operand(str(nb::handle(c)));
        return nb::borrow(c);
    }

    // Removes one pair of negations per call: Not(Not(Not(x))) gives Not(x). Longer chains need
    // repeated calls, which is why normalize and extract run this rule to convergence.
    nb::object collapse_not(PyObject* c) {
        if (is(c, K_Not)) {
            nb::object op = operand_of(c);
            if (is(op.ptr(), K_Not)) return operand_of(op.ptr());
        }
        return nb::borrow(c);
    }

    // a - b becomes Add(a, Minus(b)). split_side accepts no Substract, so this has to happen
    // before reorder_sides; the Minus is left for collapse_constants to remove.
    nb::object reinterpret_sum(PyObject* c) {
        if (!is(c, K_Substract)) return nb::borrow(c);
        nb::object l = left_of(c);
        nb::object m = make_unary(S.cls[K_Minus], right_of(c).ptr());
        return make_nary(S.cls[K_Add], nb::make_tuple(l, m));
    }

    // The numbered rules are tried in order and the first that matches returns, so one call makes
    // one rewrite and may leave a node that another rule still applies to. Callers that need the
    // final form repeat the rule until nothing changes.
    nb::object collapse_constants(PyObject* c) {
        // 1. Not(Minus(x)) -> Minus(Not(x))
        if (is(c, K_Not)) {
            // Moving the sign outside the negation brings Minus to the top, where rules 2 and 4
            // can reach it.
            nb::object op = operand_of(c);
            if (is(op.ptr(), K_Minus)) {
                nb::object n = make_unary(S.cls[K_Not], operand_of(op.ptr()).ptr());
                return make_unary(S.cls[K_Minus], n.ptr());
            }
        }
        // 2. Minus(Minus(x)) -> x; Minus(x) of a product or literal -> x * -1
        if (is(c, K_Minus)) {
            // Turning the sign into a factor lets it end up in the weight of the term, the only
            // place where check_unit accepts one.
            nb::object op = operand_of(c);
            if (is(op.ptr(), K_Minus)) return operand_of(op.ptr());
            if (is(op.ptr(), K_Multiply) || is(op.ptr(), K_AtomVariable) || literal_term(op.ptr()))
                return check(PyNumber_Multiply(op.ptr(), int_(-1).ptr()));
        }
        // 3. a sum of one term is that term
        if (is(c, K_Add)) {
            nb::object ops = factors_of(c);
            if (seq_len(ops) == 1) return nb::borrow(seq_at(ops, 0));
        }
        // 4. Minus(IntConstant(v)) -> IntConstant(-v)
        if (is(c, K_Minus)) {
            nb::object op = operand_of(c);
            if (is(op.ptr(), K_IntConstant))
                return make_int_constant(check(PyNumber_Negative(constant_of(op.ptr()).ptr())).ptr());
        }
        if (is(c, K_Multiply)) {
            // Rules 5 to 7 all read this one snapshot, and each builds a new product or sum
            // instead of changing the node.
            nb::object fs = factors_of(c);
            Py_ssize_t n = seq_len(fs);
            // 5. a negated factor and a constant factor: the constant negated first
            Py_ssize_t neg = -1, cst = -1;
            // The search stops once both positions are known. Until then a later match replaces an
            // earlier one; further negated or constant factors simply stay in `rest`, so the value
            // of the product is kept.
            for (Py_ssize_t i = 0; i < n && (neg < 0 || cst < 0); ++i) {
                PyObject* f = seq_at(fs, i);
                // A Minus around an IntConstant does not count as a negated factor, since rule 4
                // folds it into a constant by itself.
                if (is(f, K_Minus) && !is(operand_of(f).ptr(), K_IntConstant)) neg = i;
                else if (is(f, K_IntConstant)) cst = i;
            }
            // The sign moves from the factor to the constant: (Minus(x), 3, y) becomes (-3, x, y).
            // With only one of the two present, the product goes on to the rules below.
            if (neg >= 0 && cst >= 0) {
                std::vector<nb::object> rest;
                for (Py_ssize_t i = 0; i < n; ++i)
                    if (i != neg && i != cst) rest.push_back(nb::borrow(seq_at(fs, i)));
                nb::object k = check(PyNumber_Negative(constant_of(seq_at(fs, cst)).ptr()));
                std::vector<nb::object> items{make_int_constant(k.ptr()), operand_of(seq_at(fs, neg))};
                items.insert(items.end(), rest.begin(), rest.end());
                return make_nary(S.cls[K_Multiply], tuple_of(items));
            }
            // 6. factors that are no literals before the literals
            std::vector<nb::object> lits, others;
            // Set when a factor that is no literal follows a literal. Only then is the product
            // rebuilt; a product already in order passes through, so repeated passes can come to
            // rest.
            bool out_of_order = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object f = nb::borrow(seq_at(fs, i));
                if (literal_term(f.ptr())) {
                    lits.push_back(std::move(f));
                } else {
                    out_of_order |= !lits.empty();
                    others.push_back(std::move(f));
                }
            }
            if (out_of_order) {
                // Both groups keep their inner order: (x, 2) becomes (2, x), the constant-first
                // shape that check_unit and unit_parts look for.
                others.insert(others.end(), lits.begin(), lits.end());
                return make_nary(S.cls[K_Multiply], tuple_of(others));
            }
            // 7. w * (t1 + ... + tn) -> w * t1 + ... + w * tn
            if (n == 2 && is(seq_at(fs, 0), K_IntConstant) && is(seq_at(fs, 1), K_Add)) {
                // Applies to exactly two factors with the constant in front: 2 * (x + y) becomes 2
                // * x + 2 * y. Without it the sum would stay inside a product, which is no valid
                // unit.
                nb::object w = nb::borrow(seq_at(fs, 0));
                nb::object terms = factors_of(seq_at(fs, 1));
                std::vector<nb::object> products;
                for (Py_ssize_t i = 0; i < seq_len(terms); ++i)
                    products.push_back(make_nary(S.cls[K_Multiply], nb::make_tuple(w, nb::handle(seq_at(terms, i)))));
                return make_nary(S.cls[K_Add], tuple_of(products));
            }
        }
        // 8. operations: flattened, constants folded
        if (is_expression(c) && !is(c, K_AtomVariable) && !is(c, K_PseudoBooleanExpression)) {
            // Products and sums that matched none of the rules above arrive here too. Flattening
            // comes first so that constants from nested operations lie in one node when they are
            // folded.
            nb::object flat = try_flatten(c);
            return try_simplify_constants(flat.ptr());
        }
        // 9. anything else
        return nb::borrow(c);
    }

private:
    PBSteps& steps_;
};

// ---------------------------------------------------------------- sides, units, structure

struct Split {
    // `consts` holds the values of the IntConstant terms, not the nodes; `units` holds the nodes
    // of the other terms.
    std::vector<nb::object> consts, units;
};

// Sorts the terms of one side of a comparison. A product, a variable, a negated variable or a
// constant counts as a side of one term; other kinds, such as a bare Minus, raise TypeError.
Split split_side(PyObject* side) {
    Split sp;
    auto term = [&](PyObject* t) {
        if (is(t, K_IntConstant)) sp.consts.push_back(constant_of(t));
        else sp.units.push_back(nb::borrow(t));
    };
    if (is(side, K_Add)) {
        // Terms of a sum are only divided into constants and the rest here; whether each one is a
        // proper unit is left to check_structure.
        for_each_operand(side, term);
    } else if (is(side, K_Multiply) || is(side, K_AtomVariable) ||
               (is(side, K_Not) && is(operand_of(side).ptr(), K_AtomVariable)) || is(side, K_IntConstant)) {
        term(side);
    } else {
        pb_unexpected_side(type_str(nb::handle(side)));
    }
    return sp;
}

// Brings units to the left and constants to the right, changing the sign of whatever crosses. 2x +
// 3 < y + 5 becomes 2x + (-y) < 5 + (-3). Nothing is folded here, so normalize runs the collapsing
// rules once more afterwards.
nb::object reorder_sides(PyObject* c) {
    if (!is(c, K_LessThan)) pb_not_less_than(type_str(nb::handle(c)));
    Split l = split_side(left_of(c).ptr());
    Split r = split_side(right_of(c).ptr());
    std::vector<nb::object> right = std::move(r.consts), left = std::move(l.units);
    for (auto& k : l.consts) right.push_back(check(PyNumber_Negative(k.ptr())));
    // With no constant on either side the bound is 0, so x < y becomes x + (-y) < 0.
    if (right.empty()) right.push_back(int_(0));
    for (auto& u : r.units) left.push_back(check(PyNumber_Negative(u.ptr())));
    // Nothing but constants: no sum of units to compare.
    if (left.empty()) pb_no_variables(str(nb::handle(c)));
    // A single item stays bare instead of becoming a sum of one term. Neither list can be empty at
    // this point, so x[0] exists.
    auto pack = [](std::vector<nb::object>& x) {
        return x.size() > 1 ? make_nary(S.cls[K_Add], tuple_of(x)) : x[0];
    };
    nb::object pl = pack(left), pr = pack(right);
    return make_binary(S.cls[K_LessThan], pl.ptr(), pr.ptr());
}

// Accepts a literal, or a product of exactly an IntConstant and a literal in that order.
// unit_parts takes apart the same two shapes, so the two have to change together, or extract would
// refuse terms that passed the check.
bool check_unit(PyObject* c) {
    if (is(c, K_Multiply)) {
        nb::object fs = factors_of(c);
        if (seq_len(fs) == 2 && is(seq_at(fs, 0), K_IntConstant) && literal_term(seq_at(fs, 1))) return true;
    }
    return literal_term(c);
}

// Returns the node itself and raises on a wrong shape. Anything but a LessThan passes without a
// check.
nb::object check_structure(PBSteps& steps, PyObject* c) {
    if (!is(c, K_LessThan)) return nb::borrow(c);
    nb::object r = right_of(c);
    if (!is(r.ptr(), K_IntConstant)) {
        std::string type = type_str(r);
        pb_rhs_not_constant(type, str(r));
    }
    // A replaced check_unit on the class is honoured, and only the truth value of its result
    // counts.
    auto unit = [&](PyObject* x) {
        if (steps.own(PB_CHECK_UNIT)) return check_unit(x);
        return truthy(steps.call(PB_CHECK_UNIT, x));
    };
    nb::object l = left_of(c);
    if (is(l.ptr(), K_Add)) {
        nb::object ops = factors_of(l.ptr());
        for (Py_ssize_t i = 0; i < seq_len(ops); ++i) {
            nb::object op = nb::borrow(seq_at(ops, i));
            if (!unit(op.ptr())) pb_failed_unit(str(op), true);
        }
    } else if (!unit(l.ptr())) {
        pb_failed_unit(str(l), false);
    }
    return nb::borrow(c);
}

// parse_unit: the weight and the literal of one term, or false.
bool unit_parts(PyObject* c, nb::object& weight, nb::object& lit) {
    if (is(c, K_Multiply)) {
        nb::object fs = factors_of(c);
        if (seq_len(fs) == 2 && is(seq_at(fs, 0), K_IntConstant) && literal_term(seq_at(fs, 1))) {
            // The product 3 * x gives weight 3 and literal x.
            weight = constant_of(seq_at(fs, 0));
            lit = nb::borrow(seq_at(fs, 1));
            return true;
        }
    }
    if (literal_term(c)) {
        // A bare literal stands for 1 * x. When the function returns false, neither output has
        // been set, so callers must test the result first.
        weight = int_(1);
        lit = nb::borrow(c);
        return true;
    }
    return false;
}

nb::object parse_unit(PyObject* c) {
    nb::object w, lit;
    if (!unit_parts(c, w, lit)) pb_cannot_parse_unit(str(nb::handle(c)));
    return nb::make_tuple(w, lit);
}

// ---------------------------------------------------------------- integers

bool less(PyObject* a, PyObject* b) {
    // Compares as machine integers where both values fit, and otherwise by Python comparison, so
    // weights of any size work.
    long long x, y;
    if (small_int(a, x) && small_int(b, y)) return x < y;
    return compare(nb::handle(a), nb::handle(b), Py_LT);
}
bool is_zero(PyObject* a) {
    long long x;
    if (small_int(a, x)) return x == 0;
    return compare(nb::handle(a), int_(0), Py_EQ);
}

// gcd(a, b) as the module's `gcd` gives it.
nb::object gcd_of(PyObject* a, PyObject* b) {
    long long x, y;
    // LLONG_MIN is kept out because its absolute value does not fit in a long long, so negating it
    // would overflow. The exact type test sends bools and int subclasses to the module global
    // `gcd`.
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b) && small_int(a, x) && small_int(b, y) && x > LLONG_MIN &&
        y > LLONG_MIN)
        return int_(std::gcd(x < 0 ? -x : x, y < 0 ? -y : y));
    return call(qn::global(S.module, QN_STR("gcd")), nb::handle(a), nb::handle(b));
}

}  // namespace

// ---------------------------------------------------------------- shared

bool kind_table[K_COUNT][K_COUNT];

bool pb_less(PyObject* a, PyObject* b) { return less(a, b); }
bool pb_is_zero(PyObject* a) { return is_zero(a); }
nb::object pb_gcd(PyObject* a, PyObject* b) { return gcd_of(a, b); }

// The raising helpers lie outside the unnamed namespace, so every caller shares one wording and
// exception type for the same failure.
void pb_unexpected_operand(const std::string& node) { raise(PyExc_ValueError, "Unexpected Operand " + node); }
void pb_unexpected_side(const std::string& type) { raise(PyExc_TypeError, "Unexpected type " + type); }
void pb_not_less_than(const std::string& type) {
    raise(PyExc_TypeError, "Expected LessThan expression but found " + type);
}
void pb_no_variables(const std::string& node) {
    raise(PyExc_ValueError, "Cannot normalize a comparison without variables: " + node);
}
void pb_rhs_not_constant(const std::string& type, const std::string& node) {
    std::string msg = "Expected RHS to be an IntConstant, but found " + type;
    // The node's text is only printed; the exception itself carries just the type.
    py_print(nb::str((msg + " " + node).c_str()));
    raise(PyExc_TypeError, msg);
}
// `operand` tells a term within a sum from a left side that is a single term.
void pb_failed_unit(const std::string& node, bool operand) {
    raise(PyExc_Exception, std::string(operand ? "Failed unit check for operand " : "Failed unit check for ") + node);
}
void pb_cannot_parse_unit(const std::string& node) { raise(PyExc_ValueError, "Cannot parse Unit " + node); }
void pb_not_a_constraint(const std::string& type) {
    raise(PyExc_TypeError, "Expected a constraint of type LessThan, but found " + type);
}
void pb_bound_not_constant(const std::string& type) {
    raise(PyExc_TypeError, "Expected right operand to be an IntConstant, but found " + type);
}

// ---------------------------------------------------------------- PBSteps

PBSteps::PBSteps() { std::fill(std::begin(own_), std::end(own_), -1); }

// Whether the step on the class is still the module's own. The answer is kept for the life of this
// object, where -1 means not yet looked up. Each static method that needs steps makes a fresh
// PBSteps, so a replacement is noticed at the next call.
bool PBSteps::own(PBStep s) {
    if (own_[s] < 0) {
        if (!cls_.is_valid()) cls_ = qn::global(S.module, QN_STR("PBNormalization"));
        // The metaclass must be exactly `type`, since another could answer attribute access
        // differently from the MRO lookup made here. A subclass that inherits the step still
        // counts as ours, as the lookup finds the same stored object.
        own_[s] = PyType_Check(cls_.ptr()) && Py_TYPE(cls_.ptr()) == &PyType_Type &&
                  qn::mro_lookup(reinterpret_cast<PyTypeObject*>(cls_.ptr()), P.names[s]) == P.stored[s];
    }
    return own_[s] == 1;
}

nb::object PBSteps::callable(PBStep s) {
    if (!fn_[s].is_valid()) {
        if (!cls_.is_valid()) cls_ = qn::global(S.module, QN_STR("PBNormalization"));
        // Plain attribute access, so whatever the class offers under that name is used, replaced
        // or not.
        fn_[s] = getattr(cls_, P.names[s]);
    }
    return fn_[s];
}

// Runs a step without a Python call while it is the module's own. The default case is for the five
// node rules that Norm::rule knows.
nb::object PBSteps::call(PBStep s, PyObject* x) {
    if (own(s)) {
        switch (s) {
            case PB_CHECK_UNIT:
                return nb::bool_(check_unit(x));
            case PB_PARSE_UNIT:
                return parse_unit(x);
            case PB_CHECK_STRUCTURE:
                return check_structure(*this, x);
            case PB_REORDER_SIDES:
                return reorder_sides(x);
            case PB_NORMALIZE:
                return pb_normalize(*this, x);
            case PB_EXTRACT:
                return pb_extract(*this, x);
            default: {
                Norm n(*this);
                return n.rule(s, x);
            }
        }
    }
    return qn::call(callable(s), nb::handle(x));
}

// ---------------------------------------------------------------- normalize, extract

bool pb_native(PBSteps& steps) {
    // One replaced step is enough to refuse the C++ copy for the whole call, because the copy
    // never calls steps through the class.
    for (int s = 0; s < PB_STEPS; ++s)
        if (!steps.own(PBStep(s))) return false;
    return true;
}

// For example 3x >= y + 2 becomes (y + 2) - 1 < 3x, and with constants folded y + 1 < 3x. Moving
// the terms gives y - 3x < -1. An expression that is not fully boolean is refused before either
// route is chosen.
nb::object pb_normalize(PBSteps& steps, PyObject* c) {
    if (!fully_boolean(c)) raise(PyExc_ValueError, "Expression " + str(nb::handle(c)) + " is not fully boolean");
    if (pb_native(steps)) {
        PBMirror mirror;
        // read gives null for a tree it does not take; control then falls through to the passes
        // below, with nothing counted yet.
        if (PBMirror::Node* m = mirror.read(c)) {
            ++path_runs[0];
            return mirror.python(mirror.normalize(m));
        }
    }
    ++path_runs[1];
    Norm n(steps);
    // Direction comes first because reorder_sides accepts a LessThan only.
    nb::object x = n.map(c, PB_NORMALIZE_DIRECTION);
    x = n.map(x.ptr(), PB_COLLAPSE_CONSTANTS);
    // Run for its exception alone, so the result is dropped. It sees the tree after the two
    // rewrites above, not the caller's tree.
    n.map(x.ptr(), PB_CHECK_OPERANDS);
    x = n.converge(x.ptr(), PB_COLLAPSE_NOT);
    // The two rules run together since each makes work for the other: a subtraction becomes a sum
    // with a Minus, and the Minus then has to be turned into a factor.
    x = n.converge2(x.ptr(), PB_REINTERPRET_SUM, PB_COLLAPSE_CONSTANTS);
    x = steps.call(PB_REORDER_SIDES, x.ptr());
    // Cleans up after reorder_sides: a right side of 5 + (-3) folds to 2, and negated units get
    // their sign back into the weight.
    x = n.converge2(x.ptr(), PB_REINTERPRET_SUM, PB_COLLAPSE_CONSTANTS);
    // Last, because it requires the folded right side to be a single IntConstant.
    steps.call(PB_CHECK_STRUCTURE, x.ptr());
    return x;
}

// Returns the tuple (weights, literals, bound), where the two lists run in parallel. The
// comparison should already be in the form normalize gives; nothing is reordered here.
nb::object pb_extract(PBSteps& steps, PyObject* c) {
    if (pb_native(steps)) {
        PBMirror mirror;
        if (PBMirror::Node* m = mirror.read(c)) {
            ++path_runs[0];
            PBMirror::Parts p = mirror.extract(m);
            nb::object wl = check(PyList_New((Py_ssize_t)p.weights.size()));
            nb::object vl = check(PyList_New((Py_ssize_t)p.vars.size()));
            // Weights are already Python objects and only need a new reference, while each literal
            // is turned from a mirror node into a Python node, whose reference passes to the list.
            for (size_t i = 0; i < p.weights.size(); ++i) {
                PyList_SET_ITEM(wl.ptr(), (Py_ssize_t)i, Py_NewRef(p.weights[i].ptr()));
                PyList_SET_ITEM(vl.ptr(), (Py_ssize_t)i, mirror.python(p.vars[i]).release().ptr());
            }
            return nb::make_tuple(wl, vl, p.bound);
        }
    }
    ++path_runs[1];
    if (!is(c, K_LessThan)) pb_not_a_constraint(type_str(nb::handle(c)));
    nb::object l = left_of(c), r = right_of(c);
    std::vector<nb::object> weights, vars;
    auto term = [&](PyObject* t) {
        nb::object w, lit;
        if (steps.own(PB_PARSE_UNIT)) {
            if (!unit_parts(t, w, lit)) pb_cannot_parse_unit(str(nb::handle(t)));
        } else {
            // A replaced parse_unit has to give exactly a pair, weight first.
            std::vector<nb::object> wl = unpack(steps.call(PB_PARSE_UNIT, t), 2);
            w = wl[0];
            lit = wl[1];
        }
        // Both vectors grow together, so index i names the same term in each.
        weights.push_back(std::move(w));
        vars.push_back(std::move(lit));
    };
    if (is(l.ptr(), K_Add)) for_each_operand(l.ptr(), term);
    else term(l.ptr());
    // Checked after the terms, so a term that cannot be parsed is reported before a wrong bound.
    if (!is(r.ptr(), K_IntConstant))
        pb_bound_not_constant(type_str(r));
    // Changing a sign moves a constant across the comparison, so the bound is settled together
    // with the weights: -3x + 2y < 1 says the same as 3 * ~x + 2y < 4. Negating a literal that is
    // already a Not gives a double negation, which the collapse_not callback removes.
    nb::object bound = constant_of(r.ptr());

    // Sign: w * x = w + |w| * ~x for a negative w.
    pb_settle_weights(
        weights, vars, bound, [](nb::object& v) { v = make_unary(S.cls[K_Not], v.ptr()); },
        [&](nb::object& v) { v = node_converge(v.ptr(), steps.callable(PB_COLLAPSE_NOT).ptr()); });
    nb::object wl = check(PyList_New((Py_ssize_t)weights.size()));
    nb::object vl = check(PyList_New((Py_ssize_t)vars.size()));
    for (size_t i = 0; i < weights.size(); ++i) {
        PyList_SET_ITEM(wl.ptr(), (Py_ssize_t)i, Py_NewRef(weights[i].ptr()));
        PyList_SET_ITEM(vl.ptr(), (Py_ssize_t)i, Py_NewRef(vars[i].ptr()));
    }
    return nb::make_tuple(wl, vl, bound);
}

// ---------------------------------------------------------------- the class

void def_pb_normalization(nb::handle m) {
    Class c(m, "PBNormalization", {},
            docstring({"A class for normalizing pseudo-Boolean expressions.",
                       "This class has all the logic procedure of normalizing from different sides."})
                .c_str());
    // The step number is captured by value in the inner lambda, because that lambda lives on in
    // the class after this function has returned.
    auto rule = [&c](PBStep s) {
        c.def_static({kStepNames[s], "c"}, [s](nb::handle x) {
            PBSteps steps;
            Norm n(steps);
            return n.rule(s, x.ptr());
        });
    };
    rule(PB_NORMALIZE_DIRECTION);
    rule(PB_CHECK_OPERANDS);
    // Needs no PBSteps, as it calls no other step; check_structure below does, because it may have
    // to call a replaced check_unit.
    c.def_static({"check_unit", "c"}, [](nb::handle x) { return check_unit(x.ptr()); });
    rule(PB_COLLAPSE_NOT);
    c.def_static({"parse_unit", "c"}, [](nb::handle x) { return parse_unit(x.ptr()); });
    c.def_static({"check_structure", "c"}, [](nb::handle x) {
        PBSteps steps;
        return check_structure(steps, x.ptr());
    });
    rule(PB_REINTERPRET_SUM);
    rule(PB_COLLAPSE_CONSTANTS);
    c.def_static({"reorder_sides", "c"}, [](nb::handle x) { return reorder_sides(x.ptr()); });
    c.def_static({"normalize", "c"}, [](nb::handle x) {
        PBSteps steps;
        return pb_normalize(steps, x.ptr());
    });
    c.def_static({"extract", "c"}, [](nb::handle x) {
        PBSteps steps;
        return pb_extract(steps, x.ptr());
    });
    nb::object cls = c.finish();
    // The reference is released and never given back, so the class stays alive even if the module
    // global is rebound.
    P.cls = cls.release().ptr();
    // Outside the module's documented functions (no __module__ of its own).
    nb::object paths = function({"_pb_paths", "", "Normalize and extract calls so far: (C++ copy, passes)."},
                                [] { return nb::make_tuple(int_((long long)path_runs[0]), int_((long long)path_runs[1])); });
    check(PyObject_SetAttrString(m.ptr(), "_pb_paths", paths.ptr()));
    // kind_table[a][b] is true if class a is b or derives from it. A kind without a class gives
    // false, so the node classes have to be in S.cls before this runs.
    for (int a = 0; a < K_COUNT; ++a)
        for (int b = 0; b < K_COUNT; ++b)
            kind_table[a][b] = S.cls[a] && S.cls[b] &&
                               PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(S.cls[a]),
                                                reinterpret_cast<PyTypeObject*>(S.cls[b]));
    // Has to follow finish(), when the class exists, and records each step before other code can
    // replace one. Until this has run, PBSteps::own has nothing to compare with.
    for (int s = 0; s < PB_STEPS; ++s) {
        P.names[s] = PyUnicode_InternFromString(kStepNames[s]);
        P.stored[s] = qn::mro_lookup(reinterpret_cast<PyTypeObject*>(P.cls), P.names[s]);
    }
}

}  // namespace modelling
