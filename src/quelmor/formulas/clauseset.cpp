// quelmor.formulas.clauseset: the variable pool, the line writer, the formula
// error type and the abstract formula base.
#include <algorithm>
#include <climits>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "formulas/clauseset_api.hpp"
#include "qn.hpp"
#include "qn_call.hpp"
#include "qn_random.hpp"

namespace nb = nanobind;
using namespace qn;

namespace {

// Classes and the native functions whose overrides the fast paths test for.
struct State {
    nb::handle VarManager, ClauseSet, CNFException, NewLineStreamer;
    nb::handle vm_get_lit, vm_new_var, vm_set_minimum_vars, vm_add_var;
    nb::handle cs_get_lit_clause, cs_extend_vars_literals, cs_set_minimum_vars;
    nb::handle cs_gen_rnd, cs_gen_shuffle_vars, cs_shuffle_vars, cs_shuffle_clauses;
    nb::handle default_stdout;
} st;

// The modelling package imports the formulas while it loads, so its node
// classes are looked up when a clause first meets one.
Late ModelExpression("quelmor.modelling.modelling", "Expression");
Late ModelNot("quelmor.modelling.modelling", "Not");
Late PackageBool("quelmor.modelling", "Bool");
Late PackageNot("quelmor.modelling", "Not");
Late deepcopy_fn("copy", "deepcopy");

[[noreturn]] void cnf_error(std::string_view msg) { raise(st.CNFException, msg); }

bool greater(nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }

// A sequence view of any iterable: lists and tuples as they are.
nb::object as_sequence(nb::handle o) { return check(PySequence_Fast(o.ptr(), "argument must be iterable")); }

// ------------------------------------------------------------ VarManager

// set_minimum_vars on a pool, natively: _max_var = max(_max_var, minimum).
void pool_raise_to(nb::handle pool, nb::handle minimum) {
    nb::object current = getattr(pool, QN_STR("_max_var"));
    if (greater(minimum, current)) setattr(pool, QN_STR("_max_var"), minimum);
}

void pool_raise_to(nb::handle pool, long long minimum) {
    nb::object current = getattr(pool, QN_STR("_max_var"));
    long long v;
    if (small_int(current.ptr(), v)) {
        if (minimum > v) setattr(pool, QN_STR("_max_var"), int_(minimum));
        return;
    }
    pool_raise_to(pool, int_(minimum));
}

// Whether set_minimum_vars on this pool is the plain native one.
bool pool_is_plain(nb::handle pool) {
    return resolves_to(pool, QN_STR("set_minimum_vars"), st.vm_set_minimum_vars);
}

nb::object vm_new_var(nb::handle self) {
    nb::object v = check(PyNumber_Add(getattr(self, QN_STR("_max_var")).ptr(), int_(1).ptr()));
    setattr(self, QN_STR("_max_var"), v);
    return v;
}

nb::object vm_add_var(nb::handle self, nb::handle lit) {
    if (!is_instance(lit, ModelExpression.get())) raise(PyExc_TypeError, "Argument lit should be an Expression");
    nb::object name = getattr(lit, QN_STR("name"));
    nb::object id = resolves_to(self, QN_STR("new_var"), st.vm_new_var) ? vm_new_var(self)
                                                                         : call_method(self, QN_STR("new_var"));
    check(PyObject_SetItem(getattr(self, QN_STR("mapping")).ptr(), name.ptr(), id.ptr()));
    check(PyObject_SetItem(getattr(self, QN_STR("inverse_mapping")).ptr(), id.ptr(), name.ptr()));
    return id;
}

nb::object vm_get_lit(nb::handle self, nb::handle lit, bool insert) {
    if (PyLong_Check(lit.ptr())) return nb::borrow(lit);
    nb::handle Expression = ModelExpression.get();
    nb::handle Not = ModelNot.get();
    if (!is_instance(lit, Expression) || !truthy(call_method(lit, QN_STR("is_literal"))))
        raise(PyExc_ValueError, "Unexpected literal " + qn::str(lit));
    bool negated = is_instance(lit, Not);
    nb::object var = negated ? getattr(lit, QN_STR("operand")) : nb::borrow(lit);
    nb::object name = getattr(var, QN_STR("name"));
    nb::object mapping = getattr(self, QN_STR("mapping"));
    nb::object id;
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw_error();
        if (found) id = nb::borrow(found);
    } else {
        PyObject* found = PyObject_GetItem(mapping.ptr(), name.ptr());
        if (found) id = nb::steal(found);
        else if (PyErr_ExceptionMatches(PyExc_KeyError)) PyErr_Clear();
        else throw_error();
    }
    if (!id.is_valid()) {
        if (!insert) raise(PyExc_KeyError, "Literal " + qn::str(var) + " not found");
        id = resolves_to(self, QN_STR("add_var"), st.vm_add_var) ? vm_add_var(self, var)
                                                                  : call_method(self, QN_STR("add_var"), var);
    }
    if (negated) return check(PyNumber_Multiply(id.ptr(), int_(-1).ptr()));
    return id;
}

// ------------------------------------------------------------ the rules of a clause
//
// What every way in for a clause checks (add_clause and add_clauses of each
// formula, the other modules through prepare_clause, the fused fast path,
// the steps _get_lit_clause, _extend_vars_literals and _check_literals),
// stated here once: a clause has literals (require_literals, checked first,
// before anything is looked up), and none is of variable 0 (walk_variables).
// The ways differ only in how they read the literals and what they do with
// each variable.

[[noreturn]] void no_literals() { cnf_error("Clause without literals."); }

void require_literals(nb::handle clause) {
    if (!truthy(clause)) no_literals();
}

nb::object absolute(nb::handle l) { return check(PyNumber_Absolute(l.ptr())); }

bool is_zero(nb::handle a) {
    int r = PyObject_RichCompareBool(a.ptr(), int_(0).ptr(), Py_EQ);
    if (r < 0) throw_error();
    return r == 1;
}

// Walks the variables of a clause's literals in order. `take(var)` gets each
// one known not to be 0; at a literal of variable 0 the walk calls
// `before_error()` (for the caller to finish what the literals before it
// began) and raises. With `Native`, a literal that is a small int of any int
// type gives its variable as a long long, running no code of its own (hot:
// every clause added goes through here); any other literal, and every one
// without `Native`, gives abs(literal), compared with 0 by ==, as Python
// code would. The literals are read as for_each reads them: what they run
// (abs, ==) or what `take` runs may change the clause.
[[noreturn]] void variable_zero() { cnf_error("Clause cannot contain variable 0."); }

template <bool Native, class Take, class BeforeError>
void walk_variables(nb::handle clause, Take&& take, BeforeError&& before_error) {
    auto zero = [&] {
        before_error();
        variable_zero();
    };
    for_each(clause, [&](nb::handle l) {
        if constexpr (Native) {
            long long v;
            if (small_int_like(l.ptr(), v) && v != LLONG_MIN) {
                if (v == 0) zero();
                take(v < 0 ? -v : v);
                return;
            }
        }
        nb::object a = absolute(l);
        if (is_zero(a)) zero();
        take(nb::handle(a));
    });
}

// The plain pool raised for the variables of a clause, by the rules above.
// Raising the counter is a maximum, so the small ints need one raise for the
// whole clause; an error raises it for the literals before the failing one
// only, as literal-by-literal calls would.
void raise_plain_pool(nb::handle pool, nb::handle clause) {
    long long top = 0;
    auto flush = [&] {
        if (top) pool_raise_to(pool, top);
    };
    walk_variables<true>(
        clause,
        [&](auto var) {
            if constexpr (std::is_same_v<decltype(var), long long>) top = std::max(top, var);
            else pool_raise_to(pool, var);
        },
        flush);
    flush();
}

// ------------------------------------------------------------ clause mapping

// An int of any int type as the exact int it equals (True becomes 1), so
// clause lists and DIMACS text hold numbers only.
nb::object exact_int(nb::object r) {
    if (PyLong_Check(r.ptr()) && !PyLong_CheckExact(r.ptr())) return check(PyNumber_Index(r.ptr()));
    return r;
}


nb::object get_lit_clause(nb::handle self, nb::handle clause) {
    require_literals(clause);
    nb::object pool = getattr(self, QN_STR("var_manager"));
    bool plain = resolves_to(pool, QN_STR("get_lit"), st.vm_get_lit);
    // The pool's get_lit may be user code that changes the clause: the walk
    // holds each literal and sees the list as its iterator would.
    nb::object out = check(PyList_New(0));
    for_each(clause, [&](nb::handle l) {
        nb::object r;
        if (PyLong_CheckExact(l.ptr())) r = nb::borrow(l);
        else if (plain) r = exact_int(vm_get_lit(pool, l, true));
        else r = exact_int(call_method(pool, QN_STR("get_lit"), l));
        check(PyList_Append(out.ptr(), r.ptr()));
    });
    return out;
}

void extend_vars_literals(nb::handle self, nb::handle clause) {
    require_literals(clause);
    nb::object pool = getattr(self, QN_STR("var_manager"));
    if (resolves_to(self, QN_STR("set_minimum_vars"), st.cs_set_minimum_vars) && pool_is_plain(pool)) {
        raise_plain_pool(pool, clause);
        return;
    }
    walk_variables<false>(
        clause, [&](nb::handle a) { call_method(self, QN_STR("set_minimum_vars"), a); }, [] {});
}

// The whole of _extend_vars_literals(_get_lit_clause(clause)) in one pass,
// for a list or tuple of exact ints when no step is overridden. Returns an
// invalid object when the clause needs the general path.
nb::object fused_prepare(nb::handle self, nb::handle clause) {
    if (!PyList_CheckExact(clause.ptr()) && !PyTuple_CheckExact(clause.ptr())) return {};
    static formulas::TypeFact plain_formula, plain_pool;
    if (!plain_formula.get(self, [&] {
            return resolves_to(self, QN_STR("_get_lit_clause"), st.cs_get_lit_clause) &&
                   resolves_to(self, QN_STR("_extend_vars_literals"), st.cs_extend_vars_literals) &&
                   resolves_to(self, QN_STR("set_minimum_vars"), st.cs_set_minimum_vars);
        }))
        return {};
    // hot (bench/weighted.py, bench/cnf.py): every clause of exact small ints
    // comes this way, so the rules above are applied here in the one scan
    // that also checks the literals' types, raising with their errors: the
    // pool is raised to the largest variable before a literal 0, then 0 is
    // refused, as raise_plain_pool does.
    Py_ssize_t n = PySequence_Fast_GET_SIZE(clause.ptr());
    PyObject** items = PySequence_Fast_ITEMS(clause.ptr());
    if (n == 0) no_literals();
    long long top = 0;
    bool zero = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long v;
        if (!small_int(items[i], v) || v == LLONG_MIN) return {};
        if (v == 0) zero = true;
        else if (!zero) top = std::max(top, v < 0 ? -v : v);
    }
    // The copy comes first: finding the pool and raising it may run code
    // (properties of a subclass) that changes the clause.
    nb::object out = check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, Py_NewRef(items[i]));
    nb::object pool = getattr(self, QN_STR("var_manager"));
    if (!plain_pool.get(pool, [&] { return pool_is_plain(pool) && resolves_to(pool, QN_STR("get_lit"), st.vm_get_lit); }))
        return {};
    if (top) pool_raise_to(pool, top);
    if (zero) variable_zero();
    return out;
}

PyObject* api_prepare_clause(PyObject* self, PyObject* clause) {
    try {
        nb::handle s(self);
        if (nb::object fast = fused_prepare(s, nb::handle(clause)); fast.is_valid()) return fast.release().ptr();
        nb::object lits = resolves_to(s, QN_STR("_get_lit_clause"), st.cs_get_lit_clause)
                              ? get_lit_clause(s, nb::handle(clause))
                              : call_method(s, QN_STR("_get_lit_clause"), nb::handle(clause));
        if (resolves_to(s, QN_STR("_extend_vars_literals"), st.cs_extend_vars_literals))
            extend_vars_literals(s, lits);
        else
            call_method(s, QN_STR("_extend_vars_literals"), lits);
        return lits.release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// ------------------------------------------------------------ model checks

// The generic check of one clause against a model container, with Python's
// own `in` and negation.
nb::object verify_clause(nb::handle clause, nb::handle model) {
    nb::object answer = nb::borrow(Py_False);
    nb::object it = check(PyObject_GetIter(clause.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object l = nb::steal(raw);
        int in = PySequence_Contains(model.ptr(), l.ptr());
        if (in < 0) throw_error();
        if (in) return nb::borrow(Py_True);
        nb::object neg = check(PyNumber_Negative(l.ptr()));
        in = PySequence_Contains(model.ptr(), neg.ptr());
        if (in < 0) throw_error();
        if (!in) answer = nb::none();
    }
    if (PyErr_Occurred()) throw_error();
    return answer;
}

// Model lookup for int models: two bits per variable (literal true, literal
// false) in a flat table when the ids are dense enough, a hash set otherwise.
class IntModel {
public:
    bool build(PyObject** items, Py_ssize_t n) {
        long long top = 0;
        values_.reserve((size_t)n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            long long v;
            if (!small_int_like(items[i], v) || v == LLONG_MIN) return false;
            values_.push_back(v);
            top = std::max(top, v < 0 ? -v : v);
        }
        if (top <= std::max<long long>(1 << 16, 8 * (long long)n)) {
            bits_.assign((size_t)top + 1, 0);
            for (long long v : values_) bits_[(size_t)(v < 0 ? -v : v)] |= v < 0 ? 2 : 1;
            dense_ = true;
        } else {
            set_.insert(values_.begin(), values_.end());
        }
        return true;
    }
    bool holds(long long l) const {
        if (dense_) {
            unsigned long long a = l < 0 ? 0ULL - (unsigned long long)l : (unsigned long long)l;
            return a < bits_.size() && (bits_[a] & (l < 0 ? 2 : 1));
        }
        return set_.count(l) != 0;
    }

private:
    std::vector<long long> values_;
    std::vector<unsigned char> bits_;
    std::unordered_set<long long> set_;
    bool dense_ = false;
};

nb::object verify(nb::handle clauses, nb::handle model) {
    nb::object mseq = as_sequence(model);
    Py_ssize_t mn = PySequence_Fast_GET_SIZE(mseq.ptr());
    IntModel fast;
    bool native = fast.build(PySequence_Fast_ITEMS(mseq.ptr()), mn);
    nb::object pyset;  // the model as a set, built when a clause needs it
    auto model_set = [&]() -> nb::handle {
        if (!pyset.is_valid()) pyset = check(PySet_New(mseq.ptr()));
        return pyset;
    };
    if (!native) model_set();  // as set(model) would, also for no clauses

    bool undefined = false;
    nb::object it = check(PyObject_GetIter(clauses.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object clause = nb::steal(raw);
        nb::object answer;
        if (native && (PyList_CheckExact(clause.ptr()) || PyTuple_CheckExact(clause.ptr()))) {
            PyObject** lits = PySequence_Fast_ITEMS(clause.ptr());
            Py_ssize_t n = PySequence_Fast_GET_SIZE(clause.ptr());
            int result = 0;  // 0 false, 1 true, 2 undefined
            bool generic = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                long long l;
                if (!small_int_like(lits[i], l) || l == LLONG_MIN) {
                    generic = true;
                    break;
                }
                if (fast.holds(l)) {
                    result = 1;
                    break;
                }
                if (!fast.holds(-l)) result = 2;
            }
            if (generic) answer = verify_clause(clause, model_set());
            else if (result == 1) continue;
            else if (result == 0) return nb::borrow(Py_False);
            else {
                undefined = true;
                continue;
            }
        } else {
            answer = verify_clause(clause, model_set());
        }
        if (answer.is(Py_False)) return answer;
        if (answer.is_none()) undefined = true;
    }
    if (PyErr_Occurred()) throw_error();
    return undefined ? nb::none() : nb::borrow(Py_True);
}

PyObject* api_verify(PyObject* clauses, PyObject* model) {
    try {
        return verify(nb::handle(clauses), nb::handle(model)).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// ------------------------------------------------------------ shuffling

bool list_or_tuple(nb::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

bool less_than_zero(nb::handle a) {
    long long v;
    if (small_int(a.ptr(), v)) return v < 0;
    return compare(a, int_(0), Py_LT);
}

// format(x, ""), the text that "{}".format(x) gives.
std::string formatted(nb::handle x) {
    nb::object s = check(PyObject_Format(x.ptr(), nb::str("").ptr()));
    return qn::str(s);
}

// An index for a mapping entry, or nothing when the entry is no integer.
bool entry_index(nb::handle e, Py_ssize_t& out) {
    long long v;
    if (small_int_like(e.ptr(), v)) {
        out = (Py_ssize_t)v;
        return true;
    }
    PyObject* idx = PyNumber_Index(e.ptr());
    if (!idx) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
        PyErr_Clear();
        return false;
    }
    out = PyNumber_AsSsize_t(idx, nullptr);  // clipped: out of range either way
    Py_DECREF(idx);
    return true;
}

nb::object gen_rnd(nb::handle seed) {
    nb::object random = import("random");
    if (seed.is_none()) return random;
    return call(getattr(random, QN_STR("Random")), seed);
}

// The variable mapping: entry k-1 is the signed new id of variable k.
nb::object gen_shuffle_vars(nb::handle self, nb::handle mapping_list, nb::handle polarity, Rng& rng) {
    nb::object n_obj = call_method(self, QN_STR("max_var"));
    Py_ssize_t n = PyNumber_AsSsize_t(check(PyNumber_Index(n_obj.ptr())).ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw_error();
    bool explicit_vars = list_or_tuple(mapping_list);
    // The entries are read from a snapshot: their comparisons, __index__ and
    // __format__ may be code that changes the caller's list.
    nb::object seq = explicit_vars ? check(PySequence_Tuple(mapping_list.ptr())) : nb::object();
    if ((explicit_vars && PyTuple_GET_SIZE(seq.ptr()) != n) || (list_or_tuple(polarity) && length(polarity) != n))
        raise(PyExc_ValueError, "Expected list mapping variables and polarities to have length " + qn::str(n_obj));

    nb::object mapping;
    if (explicit_vars) {
        PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (less_than_zero(items[i]))
                raise(PyExc_ValueError,
                      "Expected polarities to be described by the polarity parameter.\n"
                      "Variables in the vars list should all be positive");
        // Anything but a permutation of 1..n would merge variables or write
        // ids outside the pool, so the mapping must name each id once.
        std::string expected = "Expected the vars list to be a permutation of the variables 1 to " + std::to_string(n);
        std::vector<char> seen((size_t)n + 1, 0);
        mapping = check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_ssize_t v;
            if (!entry_index(items[i], v) || v < 1 || v > n)
                raise(PyExc_ValueError, expected + ", found " + formatted(items[i]));
            if (seen[(size_t)v]) raise(PyExc_ValueError, expected + ", found " + std::to_string(v) + " twice");
            seen[(size_t)v] = 1;
            PyList_SET_ITEM(mapping.ptr(), i, int_(v).release().ptr());  // a copy: the caller's list stays as given
        }
    } else {
        mapping = check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(mapping.ptr(), i, int_(i + 1).release().ptr());
        rng.shuffle(mapping);
    }

    if (truthy(polarity)) {
        PyObject** items = ((PyListObject*)mapping.ptr())->ob_item;
        auto sign = [&](Py_ssize_t i, nb::handle pol) {
            long long p;
            nb::object to;
            if (small_int(pol.ptr(), p) && (p == 1 || p == -1)) {
                if (p == 1) return;
                to = check(PyNumber_Negative(items[i]));
            } else {
                to = check(PyNumber_Multiply(items[i], pol.ptr()));
            }
            Py_SETREF(items[i], to.release().ptr());
        };
        if (polarity.is(Py_True)) {
            nb::object signs = nb::make_tuple(int_(-1), int_(1));
            nb::object choices = check(PySequence_List(signs.ptr()));
            for (Py_ssize_t i = 0; i < n; ++i) sign(i, rng.choice(choices));
        } else {
            nb::object allowed = check(PySequence_List(nb::make_tuple(int_(-1), int_(1)).ptr()));
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object pol = check(PyObject_GetItem(polarity.ptr(), int_(i).ptr()));
                int ok = PySequence_Contains(allowed.ptr(), pol.ptr());
                if (ok < 0) throw_error();
                if (!ok) raise(PyExc_ValueError, "Expected polarities to be -1 or 1, found " + formatted(pol));
                // Signs equal to -1 or 1 of another type (1.0, True) keep the ids ints.
                sign(i, compare(pol, int_(1), Py_EQ) ? int_(1) : int_(-1));
            }
        }
    }
    return mapping;
}

// shuffle[abs(lit) - 1], negated for a negative literal, with Python's
// indexing. Negations of small int entries are made once and shared.
class VarMap {
public:
    explicit VarMap(nb::handle shuffle) : seq_(nb::borrow(shuffle)), list_(PyList_CheckExact(shuffle.ptr())) {}
    ~VarMap() {
        for (auto& c : neg_) Py_XDECREF(c.obj);
    }
    VarMap(const VarMap&) = delete;
    VarMap& operator=(const VarMap&) = delete;

    nb::object map(PyObject* lit) {
        long long v;
        if (list_ && small_int_like(lit, v) && v != LLONG_MIN) {
            Py_ssize_t size = PyList_GET_SIZE(seq_.ptr());
            Py_ssize_t idx = (Py_ssize_t)(v < 0 ? -v : v) - 1;
            if (idx < 0) idx += size;  // literal 0 reads the last entry, as in Python
            if (idx < 0 || idx >= size) raise(PyExc_IndexError, "list index out of range");
            PyObject* to = PyList_GET_ITEM(seq_.ptr(), idx);
            if (v >= 0) return nb::borrow(to);
            long long t;
            if (!small_int(to, t) || t == LLONG_MIN) return check(PyNumber_Negative(to));
            if (neg_.size() < (size_t)size) neg_.resize((size_t)size);
            Cached& c = neg_[(size_t)idx];
            if (!c.obj || c.value != -t) {
                Py_XSETREF(c.obj, int_(-t).release().ptr());
                c.value = -t;
            }
            return nb::borrow(c.obj);
        }
        nb::object idx = check(PyNumber_Subtract(absolute(lit).ptr(), int_(1).ptr()));
        nb::object to = check(PyObject_GetItem(seq_.ptr(), idx.ptr()));
        if (less_than_zero(lit)) to = check(PyNumber_Negative(to.ptr()));
        return to;
    }

private:
    struct Cached {
        PyObject* obj = nullptr;  // owned
        long long value = 0;
    };
    nb::object seq_;
    bool list_;
    std::vector<Cached> neg_;
};

// Rewrites one clause in place, then shuffles its literals when asked.
void shuffle_vars(nb::handle clause, VarMap& map, bool literals, Rng& rng) {
    PyObject* c = clause.ptr();
    if (PyList_CheckExact(c)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c); ++i) {
            nb::object lit = nb::borrow(PyList_GET_ITEM(c, i));
            nb::object to = map.map(lit.ptr());
            if (i >= PyList_GET_SIZE(c)) break;  // shrunk by the literal's own arithmetic
            PyObject* old = PyList_GET_ITEM(c, i);
            PyList_SET_ITEM(c, i, to.release().ptr());
            Py_DECREF(old);
        }
    } else {
        Py_ssize_t n = length(clause);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object key = int_(i);
            nb::object lit = check(PyObject_GetItem(c, key.ptr()));
            nb::object to = map.map(lit.ptr());
            check(PyObject_SetItem(c, key.ptr(), to.ptr()));
        }
    }
    if (literals) rng.shuffle(clause);
}

// Reorders one clause list: by an explicit mapping into a new list, or by
// the generator in place.
nb::object shuffle_clauses(nb::handle clauses, nb::handle mapping_list, Rng& rng) {
    if (!list_or_tuple(mapping_list)) {
        rng.shuffle(clauses);
        return nb::borrow(clauses);
    }
    Py_ssize_t n = length(clauses);
    nb::object len_obj = int_(n);
    // A snapshot, as for the variable mapping: the entries' own comparisons
    // and __index__ run while the mapping is read.
    nb::object seq = check(PySequence_Tuple(mapping_list.ptr()));
    if (PyTuple_GET_SIZE(seq.ptr()) != n)
        raise(PyExc_ValueError, "Expected list mapping clauses to index of size " + std::to_string(n));
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    nb::object out = check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, Py_NewRef(Py_None));
    // A repeated position would drop the clause that no entry names.
    std::vector<char> seen((size_t)n, 0);
    Py_ssize_t repeated = -1;
    std::string expected = "Expected the clause mapping to be a permutation of the positions 0 to " + std::to_string(n - 1);
    for (Py_ssize_t to = 0; to < n; ++to) {
        nb::handle frm(items[to]);
        if (compare(frm, len_obj, Py_GE) || less_than_zero(frm))
            raise(PyExc_ValueError, "Unexpected shuffle index clause: " + formatted(frm));
        Py_ssize_t k;
        if (!entry_index(frm, k)) raise(PyExc_ValueError, expected + ", found " + formatted(frm));
        if (seen[(size_t)k] && repeated < 0) repeated = k;
        seen[(size_t)k] = 1;
        nb::object clause = check(PySequence_GetItem(clauses.ptr(), k));
        PyList_SetItem(out.ptr(), to, clause.release().ptr());
    }
    if (repeated >= 0) raise(PyExc_ValueError, expected + ", found " + std::to_string(repeated) + " twice");
    return out;
}

int api_shuffle(PyObject* self_, PyObject* vars, PyObject* literals, PyObject* polarity, PyObject* seed,
                const formulas::ShuffleList* lists, int n_lists) {
    try {
        nb::handle self(self_);
        bool own_rnd = resolves_to(self, QN_STR("_gen_rnd"), st.cs_gen_rnd);
        bool own_gen = resolves_to(self, QN_STR("_gen_shuffle_vars"), st.cs_gen_shuffle_vars);
        bool own_vars = resolves_to(self, QN_STR("_shuffle_vars"), st.cs_shuffle_vars);
        bool own_clauses = resolves_to(self, QN_STR("_shuffle_clauses"), st.cs_shuffle_clauses);
        nb::object rnd = own_rnd ? gen_rnd(nb::handle(seed)) : call_method(self, QN_STR("_gen_rnd"), nb::handle(seed));
        with_rng(rnd, [&](Rng& rng) {
            // Before an overriding step draws from the generator itself, it
            // gets the state drawn so far.
            auto hand_over = [&] {
                rng.sync(true);
                if (PyErr_Occurred()) throw_error();
            };
            if (truthy(nb::handle(vars))) {
                nb::object mapping;
                if (own_gen) {
                    mapping = gen_shuffle_vars(self, nb::handle(vars), nb::handle(polarity), rng);
                } else {
                    hand_over();
                    mapping = call_method(self, QN_STR("_gen_shuffle_vars"), nb::handle(vars), nb::handle(polarity), rnd);
                }
                VarMap map(mapping);
                bool lits = own_vars && truthy(nb::handle(literals));
                for (int k = 0; k < n_lists; ++k) {
                    nb::object it = check(PyObject_GetIter(getattr(self, lists[k].name).ptr()));
                    while (PyObject* raw = PyIter_Next(it.ptr())) {
                        nb::object entry = nb::steal(raw), clause = entry;
                        if (lists[k].pairs) {
                            nb::object pair[2];
                            unpack(entry, 2, pair);
                            clause = pair[1];
                        }
                        if (own_vars) {
                            shuffle_vars(clause, map, lits, rng);
                        } else {
                            hand_over();
                            call_method(self, QN_STR("_shuffle_vars"), clause, mapping, nb::handle(literals), rnd);
                        }
                    }
                    if (PyErr_Occurred()) throw_error();
                }
            }
            for (int k = 0; k < n_lists; ++k) {
                nb::handle option(lists[k].option);
                if (!truthy(option)) continue;
                nb::object current = getattr(self, lists[k].name);
                nb::object result;
                if (own_clauses) {
                    result = shuffle_clauses(current, option, rng);
                } else {
                    hand_over();
                    result = call_method(self, QN_STR("_shuffle_clauses"), current, option, rnd);
                }
                setattr(self, lists[k].name, result);
            }
        });
        return 0;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return -1;
}

// ------------------------------------------------------------ stored clauses and the cycle collector
//
// A formula stores each clause as a new list of ints. Tracking millions of
// such lists makes the cycle collector the larger part of building a big
// formula, so a stored list is kept out of it while it holds exact ints only
// (and a soft clause's (weight, clause) pair with it, for an int or float
// weight). The lists are public, though, and may come to hold anything,
// the formula itself included: every formula holding such lists is watched
// through a weak reference, and each full collection first walks the lists
// in the __dict__ of every watched formula and tracks again each clause that
// holds an object the collector follows (and the pair around it), so a
// cycle through a clause is found by that collection. A formula that goes
// away has its lists walked the same way first (its weak reference's
// callback runs while its __dict__ is still whole), so a clause changed
// while it was stored and outliving the formula is followed from then on.
// A clause taken out of every formula before it is changed is not seen.
class UntrackedClauses {
public:
    // Untracks `item` (a clause, or a (weight, clause) pair) stored by
    // `formula` when it holds atoms only and the formula can be watched.
    // Leaves it tracked otherwise; never fails.
    void keep(PyObject* formula, PyObject* item) {
        PyObject* clause = item;
        if (PyTuple_CheckExact(item)) {
            if (PyTuple_GET_SIZE(item) != 2) return;
            PyObject* w = PyTuple_GET_ITEM(item, 0);
            if (!PyLong_CheckExact(w) && !PyFloat_CheckExact(w)) return;
            clause = PyTuple_GET_ITEM(item, 1);
        }
        if (!PyList_CheckExact(clause) || !ints_only(clause) || !watch(formula)) return;
        if (PyObject_GC_IsTracked(clause)) PyObject_GC_UnTrack(clause);
        if (item != clause && PyObject_GC_IsTracked(item)) PyObject_GC_UnTrack(item);
    }

    // The weak reference's callback: the formula is going away.
    void forget(PyObject* ref) {
        auto it = owners_.find(ref);
        if (it == owners_.end()) return;
        // Making the dict may start a collection, whose finalizers may
        // watch or forget formulas: the entry is looked up again.
        revisit_formula(it->second);
        it = owners_.find(ref);
        if (it == owners_.end()) return;
        if (last_ == it->second) last_ = nullptr;
        refs_.erase(it->second);
        owners_.erase(it);
        dropped_.push_back(ref);  // released later: its callback is running now
    }

    // At the start of a full collection.
    void revisit() {
        release_dropped();
        for (auto& [formula, ref] : refs_) revisit_formula(formula);
    }

    nb::handle hook, forget_fn;  // the collector's callback and the weak references'
    // gc.callbacks, the list the collector calls, taken while the module
    // loads: importing gc at the first clause ran the import system's
    // Python code in the middle of adding it, and an exception raised there
    // (a signal handler's, a KeyboardInterrupt) was lost with the import.
    nb::handle callbacks;

private:
    static bool ints_only(PyObject* list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
            if (!PyLong_CheckExact(PyList_GET_ITEM(list, i))) return false;
        return true;
    }
    // What CPython's own untracking of tuples counts as possibly tracked.
    static bool followed(PyObject* o) {
        return PyObject_IS_GC(o) && (!PyTuple_CheckExact(o) || PyObject_GC_IsTracked(o));
    }
    // Tracks an untracked clause that holds something followed; true then.
    static bool retrack(PyObject* clause) {
        if (!PyList_CheckExact(clause) || PyObject_GC_IsTracked(clause)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause); ++i) {
            if (followed(PyList_GET_ITEM(clause, i))) {
                PyObject_GC_Track(clause);
                return true;
            }
        }
        return false;
    }
    // The lists in the formula's __dict__; runs no Python code (the dict is
    // read from its slot, made first where the instance holds its values
    // inline) and never fails.
    static void revisit_formula(PyObject* formula) {
        // The instance's own dict, as generic attribute access finds it.
        PyObject* dict = PyObject_GenericGetDict(formula, nullptr);
        if (!dict || !PyDict_Check(dict)) {
            Py_XDECREF(dict);
            PyErr_Clear();
            return;
        }
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &value))
            if (PyList_CheckExact(value)) revisit_list(value);
        Py_DECREF(dict);
    }
    static void revisit_list(PyObject* list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* e = PyList_GET_ITEM(list, i);
            if (PyList_CheckExact(e)) {
                retrack(e);
            } else if (PyTuple_CheckExact(e) && !PyObject_GC_IsTracked(e)) {
                bool changed = false;
                for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(e); ++j) changed |= retrack(PyTuple_GET_ITEM(e, j));
                if (changed) PyObject_GC_Track(e);
            }
        }
    }

    bool watch(PyObject* formula) {
        if (formula == last_) return true;
        if (refs_.count(formula)) {
            last_ = formula;
            return true;
        }
        if (!hook || !callbacks || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(formula))) return false;
        if (!hooked_) {
            if (PyList_Append(callbacks.ptr(), hook.ptr()) < 0) {
                PyErr_Clear();
                return false;
            }
            hooked_ = true;
        }
        PyObject* ref = PyWeakref_NewRef(formula, forget_fn.ptr());
        if (!ref) {
            PyErr_Clear();
            return false;
        }
        release_dropped();
        refs_[formula] = ref;
        owners_[ref] = formula;
        last_ = formula;
        return true;
    }

    void release_dropped() {
        for (PyObject* r : dropped_) Py_DECREF(r);
        dropped_.clear();
    }

    std::unordered_map<PyObject*, PyObject*> refs_;    // formula -> its weak reference (owned)
    std::unordered_map<PyObject*, PyObject*> owners_;  // weak reference -> formula
    std::vector<PyObject*> dropped_;
    PyObject* last_ = nullptr;  // the formula watched last, found without a lookup
    bool hooked_ = false;
} untracked_clauses;

void api_keep_untracked(PyObject* formula, PyObject* item) { untracked_clauses.keep(formula, item); }

formulas::ClauseSetAPI capi;

// ------------------------------------------------------------ ClauseSet members

nb::object deep_copy(nb::handle o) { return call(deepcopy_fn.get(), o); }

// A copy of a list of str: the same as a deep copy, since str is immutable.
nb::object copy_str_list(nb::handle lst) {
    if (PyList_CheckExact(lst.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
        bool all_str = true;
        for (Py_ssize_t i = 0; i < n && all_str; ++i) all_str = PyUnicode_CheckExact(PyList_GET_ITEM(lst.ptr(), i));
        if (all_str) return check(PyList_GetSlice(lst.ptr(), 0, n));
    }
    return deep_copy(lst);
}

void add_comment(nb::handle self, nb::handle comment) {
    nb::object header = getattr(self, QN_STR("_header"));
    if (PyUnicode_Check(comment.ptr())) {
        call_method(header, QN_STR("append"), comment);
        return;
    }
    if (truthy(comment) && PyList_Check(comment.ptr())) {
        nb::object seq = as_sequence(comment);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!PyUnicode_Check(PySequence_Fast_GET_ITEM(seq.ptr(), i)))
                cnf_error("All comments must be of type string.");
        call_method(header, QN_STR("extend"), comment);
        return;
    }
    cnf_error("String of list of strings is expected. No method to add '" + qn::str(comment) +
              "' comment of type " + type_str(comment) + ".");
}

void check_literals(nb::handle self, nb::handle clause) {
    require_literals(clause);
    walk_variables<false>(
        clause,
        [&](nb::handle a) {
            if (greater(a, call_method(self, QN_STR("max_var"))))
                cnf_error("Clause contains variable " + qn::str(a) + ", not defined by new_var()");
        },
        [] {});
}

void print_line_break(nb::handle stream) { qn::print(nb::str(""), nb::arg("file") = stream); }

}  // namespace

NB_MODULE(clauseset, m) {
    m.doc() = "The formula base: the variable pool, the line writer, the formula error type and the abstract ClauseSet.";
    nb::object typing = import("typing");
    nb::object abc = import("abc");
    nb::object sys = import("sys");
    // The module's documented imports, visible to its users as in a source module.
    m.attr("io") = import("io");
    m.attr("sys") = sys;
    m.attr("random") = import("random");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    for (const char* n : {"IO", "List", "Union"}) m.attr(n) = typing.attr(n);
    st.default_stdout = nb::object(sys.attr("stdout")).release();

    // ---- VarManager
    Class vm(m, "VarManager");
    vm.def({"__init__", "self"}, [](nb::handle self) {
        setattr(self, QN_STR("_max_var"), int_(0));
        setattr(self, QN_STR("mapping"), nb::dict());
        setattr(self, QN_STR("inverse_mapping"), nb::dict());
    });
    vm.def({"max_var", "self -> int", "The highest id in use."},
           [](nb::handle self) { return getattr(self, QN_STR("_max_var")); });
    vm.def({"new_var", "self -> int", "Takes a new unnamed id and returns it."}, vm_new_var);
    vm.def({"extend_vars", "self, how_many: int -> None", "Takes how_many new unnamed ids."},
           [](nb::handle self, nb::handle how_many) {
               int neg = PyObject_RichCompareBool(how_many.ptr(), int_(0).ptr(), Py_LT);
               if (neg < 0) throw_error();
               if (neg) raise(PyExc_ValueError, "Cannot extend a negative quantity");
               setattr(self, QN_STR("_max_var"),
                       check(PyNumber_Add(getattr(self, QN_STR("_max_var")).ptr(), how_many.ptr())));
           });
    vm.def({"set_minimum_vars", "self, minimum: int -> None", "Raises the highest id to at least minimum."},
           [](nb::handle self, nb::handle minimum) { pool_raise_to(self, minimum); });
    vm.def({"add_var", "self, lit: 'Expression' -> int", "Registers a named variable under a new id."},
           vm_add_var);
    vm.def({"get_lit", "self, lit: 'Expression', insert: bool = True -> int",
            "Maps an int or a modelling literal to a DIMACS literal."},
           [](nb::handle self, nb::handle lit, nb::handle insert) {
               return vm_get_lit(self, lit, truthy(insert));
           });
    vm.def({"decode_dimacs", "self, model", "The named variables of a DIMACS model as modelling literals."},
           [](nb::handle self, nb::handle model) {
               nb::handle Bool = PackageBool.get(), Not = PackageNot.get();
               nb::object inverse = getattr(self, QN_STR("inverse_mapping"));
               nb::list out;
               nb::object it = check(PyObject_GetIter(model.ptr()));
               while (PyObject* raw = PyIter_Next(it.ptr())) {
                   nb::object lit = nb::steal(raw);
                   nb::object id = absolute(lit);
                   PyObject* name = PyObject_GetItem(inverse.ptr(), id.ptr());
                   if (!name) {
                       if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
                       PyErr_Clear();
                       continue;
                   }
                   nb::object var = call(Bool, nb::steal(name));
                   int negative = PyObject_RichCompareBool(lit.ptr(), int_(0).ptr(), Py_LT);
                   if (negative < 0) throw_error();
                   out.append(negative ? call(Not, var) : var);
               }
               if (PyErr_Occurred()) throw_error();
               return out;
           });
    st.VarManager = vm.finish().release();
    st.vm_get_lit = vm.member("get_lit").release();
    st.vm_new_var = vm.member("new_var").release();
    st.vm_set_minimum_vars = vm.member("set_minimum_vars").release();
    st.vm_add_var = vm.member("add_var").release();

    // ---- NewLineStreamer
    Class nls(m, "NewLineStreamer");
    nls.def({"__init__", "self, stream"}, [](nb::handle self, nb::handle stream) {
        setattr(self, QN_STR("stream"), stream);
        setattr(self, QN_STR("printed_before"), nb::handle(Py_False));
    });
    nls.def({"print", "self, *args", "Writes one line: a line break first unless it is the first line."},
            [](nb::handle self, nb::tuple args) {
                nb::object stream = getattr(self, QN_STR("stream"));
                if (truthy(getattr(self, QN_STR("printed_before")))) print_line_break(stream);
                qn::print(*args, nb::arg("file") = stream, nb::arg("end") = "");
                setattr(self, QN_STR("printed_before"), nb::handle(Py_True));
            });
    st.NewLineStreamer = nls.finish().release();

    // ---- CNFException
    st.CNFException = exception(m, "CNFException", PyExc_Exception, "Invalid CNF operation.").release();

    // ---- ClauseSet
    Class cs(m, "ClauseSet", {abc.attr("ABC")});
    cs.def({"__init__", "self, var_manager=None"}, [](nb::handle self, nb::handle var_manager) {
        setattr(self, QN_STR("var_manager"), var_manager.is_none() ? call(st.VarManager) : nb::borrow(var_manager));
        setattr(self, QN_STR("_header"), nb::list());
    });
    cs.def({"to_dimacs", "self, clause", "The clause as a new list of DIMACS literals."},
           [](nb::handle self, nb::handle clause) { return call_method(self, QN_STR("_get_lit_clause"), clause); });
    cs.def({"_get_lit_clause", "self, clause"}, get_lit_clause);
    cs.def({"extend_vars", "self, how_many: int -> None"}, [](nb::handle self, nb::handle how_many) {
        return call_method(getattr(self, QN_STR("var_manager")), QN_STR("extend_vars"), how_many);
    });
    cs.def({"set_minimum_vars", "self, minimum"}, [](nb::handle self, nb::handle minimum) {
        nb::object pool = getattr(self, QN_STR("var_manager"));
        if (pool_is_plain(pool)) pool_raise_to(pool, minimum);
        else call_method(pool, QN_STR("set_minimum_vars"), minimum);
    });
    cs.def({"max_var", "self -> int"}, [](nb::handle self) {
        return call_method(getattr(self, QN_STR("var_manager")), QN_STR("max_var"));
    });
    cs.def({"decode_dimacs", "self, model"}, [](nb::handle self, nb::handle model) {
        return call_method(getattr(self, QN_STR("var_manager")), QN_STR("decode_dimacs"), model);
    });
    cs.def({"header", "self -> List[str]", "A copy of the comment lines."},
           [](nb::handle self) { return copy_str_list(getattr(self, QN_STR("_header"))); });
    cs.def({"new_var", "self -> int"}, [](nb::handle self) {
        return call_method(getattr(self, QN_STR("var_manager")), QN_STR("new_var"));
    });
    cs.def_static({"_verify", "clauses, model"}, verify);
    cs.def({"_verify_clause", "clause, model"}, verify_clause);
    cs.def_abstract({"_write_dimacs", "self, stream"}, [](nb::handle, nb::handle) {});
    cs.def({"write_dimacs", "self, stream: IO = $, *args, **kwargs", "Writes the formula and a line break.",
            {nb::borrow(st.default_stdout)}},
           [](nb::handle self, nb::handle stream, nb::tuple args, nb::dict kwargs) {
               nb::dict kw;
               kw["stream"] = stream;
               check(PyDict_Update(kw.ptr(), kwargs.ptr()));
               check(PyObject_Call(getattr(self, QN_STR("_write_dimacs")).ptr(), args.ptr(), kw.ptr()));
               print_line_break(stream);
           });
    cs.def({"write_dimacs_file", "self, file_path: str, *args, **kwargs -> None",
            "Writes the formula into the file file_path, replacing its content."},
           [](nb::handle self, nb::handle file_path, nb::tuple args, nb::dict kwargs) {
               with_file(file_path, "w+", [&](nb::handle f) {
                   getattr(self, QN_STR("write_dimacs"))(f, *args, **kwargs);
               });
           });
    cs.def({"add_comment", "self, comment: Union[str, List[str]] -> None",
            "Appends a comment line or a list of comment lines."},
           add_comment);
    cs.def({"_extend_vars_literals", "self, clause"}, extend_vars_literals);
    cs.def({"_check_literals", "self, clause"}, check_literals);
    cs.def({"_check_clauses", "self, clauses"}, [](nb::handle self, nb::handle clauses) {
        if (!truthy(clauses)) cnf_error("Clauses must be a list of clauses.");
        nb::object it = check(PyObject_GetIter(clauses.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) call_method(self, QN_STR("_check_literals"), nb::steal(raw));
        if (PyErr_Occurred()) throw_error();
    });
    cs.def({"_gen_shuffle_vars", "self, mapping_list, polarity, rnd"},
           [](nb::handle self, nb::handle mapping_list, nb::handle polarity, nb::handle rnd) {
               return with_rng(rnd, [&](Rng& rng) { return gen_shuffle_vars(self, mapping_list, polarity, rng); });
           });
    cs.def({"_shuffle_clauses", "self, clauses, mapping_list, rnd"},
           [](nb::handle, nb::handle clauses, nb::handle mapping_list, nb::handle rnd) {
               return with_rng(rnd, [&](Rng& rng) { return shuffle_clauses(clauses, mapping_list, rng); });
           });
    cs.def({"_shuffle_vars", "self, clause, shuffle, literals, rnd"},
           [](nb::handle, nb::handle clause, nb::handle shuffle, nb::handle literals, nb::handle rnd) {
               VarMap map(shuffle);
               with_rng(rnd, [&](Rng& rng) { shuffle_vars(clause, map, truthy(literals), rng); });
           });
    cs.def({"_gen_rnd", "self, seed"}, [](nb::handle, nb::handle seed) { return gen_rnd(seed); });
    cs.def({"__str__", "self -> str"}, [](nb::handle self) {
        nb::object buffer = call(import("io").attr("StringIO"));
        nb::dict kw;
        kw["stream"] = buffer;
        check(PyObject_Call(getattr(self, QN_STR("_write_dimacs")).ptr(), nb::tuple().ptr(), kw.ptr()));
        nb::object text = call_method(buffer, QN_STR("getvalue"));
        call_method(buffer, QN_STR("close"));
        return text;
    });
    cs.def({"__repr__", "self -> str"}, [](nb::handle self) { return check(PyObject_Str(self.ptr())); });
    st.ClauseSet = cs.finish().release();
    st.cs_get_lit_clause = cs.member("_get_lit_clause").release();
    st.cs_extend_vars_literals = cs.member("_extend_vars_literals").release();
    st.cs_set_minimum_vars = cs.member("set_minimum_vars").release();
    st.cs_gen_rnd = cs.member("_gen_rnd").release();
    st.cs_gen_shuffle_vars = cs.member("_gen_shuffle_vars").release();
    st.cs_shuffle_vars = cs.member("_shuffle_vars").release();
    st.cs_shuffle_clauses = cs.member("_shuffle_clauses").release();

    untracked_clauses.hook =
        function({"_revisit_untracked_clauses", "phase, info", nullptr, {}, "", str(getattr(m, QN_STR("__name__")))},
                 [](nb::handle phase, nb::handle info) {
                     if (!PyUnicode_Check(phase.ptr()) || PyUnicode_CompareWithASCIIString(phase.ptr(), "start") != 0)
                         return;
                     PyObject* gen = PyDict_Check(info.ptr()) ? PyDict_GetItemString(info.ptr(), "generation") : nullptr;
                     long long g;
                     if (gen && small_int(gen, g) && g == 2) untracked_clauses.revisit();
                 })
            .release();
    untracked_clauses.callbacks = nb::object(import("gc").attr("callbacks")).release();
    untracked_clauses.forget_fn =
        function({"_forget_formula", "ref", nullptr, {}, "", str(getattr(m, QN_STR("__name__")))},
                 [](nb::handle ref) { untracked_clauses.forget(ref.ptr()); })
            .release();
    capi = {formulas::kClauseSetAPIVersion, api_prepare_clause, api_verify,
            st.VarManager.ptr(), st.ClauseSet.ptr(), st.CNFException.ptr(), st.NewLineStreamer.ptr(),
            api_shuffle, api_keep_untracked};
    m.attr("_C_API") = check(PyCapsule_New(&capi, formulas::kClauseSetCapsule, nullptr));
}
