// quelmor.formulas.wcnf: the weighted CNF formula (hard clauses and weighted
// soft clauses) with its two weighted DIMACS layouts.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "formulas/clauseset_api.hpp"
#include "formulas/weights.hpp"
#include "qn.hpp"

namespace nb = nanobind;
using namespace qn;
using formulas::clauseset_api;

namespace {

struct State {
    nb::handle WCNF, WCNFException;
    nb::handle add_clause, add_clause_impl;
    nb::handle ordered, cost_full, satisfied_clause;
    nb::handle base_write_dimacs, base_write_dimacs_file;
    nb::handle formats;  // ["classic", "simplified"]
    nb::handle default_stdout;
} st;

Late deepcopy_fn("copy", "deepcopy");

nb::object attr(nb::handle self, PyObject* name) { return getattr(self, name); }

// ------------------------------------------------------------ weights

// -1 below 0, 0 equal to 0 (a hard clause), 1 above 0; 2 when neither (NaN).
int weight_sign(nb::handle w) {
    long long v;
    if (small_int_like(w.ptr(), v)) return v < 0 ? -1 : v > 0;
    if (PyFloat_CheckExact(w.ptr())) {
        double d = PyFloat_AS_DOUBLE(w.ptr());
        return d == 0 ? 0 : d > 0 ? 1 : d < 0 ? -1 : 2;
    }
    nb::object zero = int_(0);
    if (compare(w, zero, Py_EQ)) return 0;
    return compare(w, zero, Py_GT) ? 1 : 2;
}

void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) check(PyList_Append(list.ptr(), item.ptr()));
    else call_method(list, QN_STR("append"), item);
}

// The fields add_clause reads and writes on every call, found straight in
// the instance dictionary: what getattr and setattr do there while the
// type keeps the generic attribute access and defines none of these names
// (no property or other class attribute in its MRO), checked once per type
// version. Anything else, a missing entry included, takes getattr/setattr.
class Fields {
public:
    explicit Fields(nb::handle self) : self_(self) { refresh(); }
    // After Python code has run: it may have replaced the dictionary, or
    // the instance's class.
    void refresh() {
        static formulas::TypeFact plain;
        dict_ = nb::object();
        bool ok = plain.get(self_, [&] {
            PyTypeObject* t = Py_TYPE(self_.ptr());
            if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) return false;
            for (PyObject* name : {QN_STR("hard_clauses"), QN_STR("soft_clauses"), QN_STR("_sum_soft_weights")})
                if (qn::mro_lookup(t, name)) return false;
            return true;
        });
        if (!ok) return;
        // The instance's own dict, where the generic access finds the fields.
        dict_ = nb::steal(PyObject_GenericGetDict(self_.ptr(), nullptr));
        if (!dict_.is_valid()) PyErr_Clear();
        else if (!PyDict_CheckExact(dict_.ptr())) dict_ = nb::object();
    }
    nb::object get(PyObject* name) const {
        if (dict_.is_valid()) {
            if (PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name)) return nb::borrow(v);
            if (PyErr_Occurred()) throw_error();
        }
        return getattr(self_, name);
    }
    void set(PyObject* name, nb::handle v) const {
        if (dict_.is_valid()) check(PyDict_SetItem(dict_.ptr(), name, v.ptr()));
        else setattr(self_, name, v);
    }

private:
    nb::handle self_;
    nb::object dict_;
};

void add_clause_impl(nb::handle self, nb::handle literals, nb::handle weight) {
    int sign = weight_sign(weight);
    if (sign == 0) {
        nb::object hard = Fields(self).get(QN_STR("hard_clauses"));
        append(hard, PyList_CheckExact(hard.ptr()) ? formulas::untracked(self, nb::borrow(literals)) : nb::borrow(literals));
        return;
    }
    if (sign != 1) raise(st.WCNFException, "Unexpected negative weight while adding clauses");
    Fields fields(self);
    // The new sum first: when it cannot be made (an int weight too large
    // for a float sum), nothing has changed. Two small ints add natively.
    nb::object sum = fields.get(QN_STR("_sum_soft_weights"));
    long long a, b;
    if (PyLong_CheckExact(sum.ptr()) && PyLong_CheckExact(weight.ptr()) && compact_int(sum.ptr(), a) &&
        compact_int(weight.ptr(), b)) {
        sum = int_(a + b);
    } else {
        sum = check(PyNumber_InPlaceAdd(sum.ptr(), weight.ptr()));
        fields.refresh();
    }
    nb::object soft = fields.get(QN_STR("soft_clauses"));
    nb::object pair = check(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.ptr(), 0, Py_NewRef(weight.ptr()));
    PyTuple_SET_ITEM(pair.ptr(), 1, Py_NewRef(literals.ptr()));
    if (PyList_CheckExact(soft.ptr())) {
        check(PyList_Append(soft.ptr(), formulas::untracked(self, pair).ptr()));
    } else {
        call_method(soft, QN_STR("append"), pair);
        fields.refresh();
    }
    fields.set(QN_STR("_sum_soft_weights"), sum);
}

void add_clause(nb::handle self, nb::handle clause, nb::handle weight) {
    nb::object lits = formulas::prepare_clause(self, clause);
    static formulas::TypeFact own_add;
    if (own_add.get(self, [&] { return resolves_to(self, QN_STR("_add_clause"), st.add_clause_impl); }))
        add_clause_impl(self, lits, weight);
    else call_method(self, QN_STR("_add_clause"), lits, weight);
}

void add_clauses(nb::handle self, nb::handle clauses, nb::handle weight) {
    formulas::add_each(self, clauses, st.add_clause, add_clause, weight);
}

// ------------------------------------------------------------ cost

std::string formatted(nb::handle x) { return qn::str(check(PyObject_Format(x.ptr(), nb::str("").ptr()))); }

[[noreturn]] void twice_error(nb::handle lit, nb::handle before) {
    raise(PyExc_ValueError, "Found literals " + formatted(lit) + " and " + formatted(before) + " while getting the cost");
}
[[noreturn]] void zero_error() { raise(PyExc_ValueError, "Unexpected variable 0 in model while getting the cost"); }

// The assignment indexed by variable, natively: entry v-1 is the sign of the
// literal given for v (so the literal is sign * v), 0 when v is unassigned.
// One byte a variable keeps the table in cache while the clauses stream by.
using Signs = std::vector<signed char>;

inline nb::object literal_at(const Signs& model, size_t v) {
    return model[v] ? int_(model[v] * (long long)(v + 1)) : nb::none();
}

// False when a literal is no small int, for the caller to take the Python
// path (nothing observable has happened then).
bool ordered_native(PyObject** items, Py_ssize_t n, long long max_var, Signs& model) {
    model.assign((size_t)std::max<long long>(n, max_var), 0);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyLong_CheckExact(items[i])) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long lit;
        if (!small_int(items[i], lit) || lit == LLONG_MIN) return false;
        unsigned long long var = lit < 0 ? 0ULL - (unsigned long long)lit : (unsigned long long)lit;
        if (var == 0) zero_error();
        if (var > model.size()) model.resize((size_t)var, 0);  // once to each new largest id
        signed char& slot = model[(size_t)var - 1];
        if (slot) twice_error(nb::handle(items[i]), literal_at(model, (size_t)var - 1));
        slot = lit < 0 ? -1 : 1;
    }
    return true;
}

nb::object as_list(const Signs& model) {
    nb::object out = check(PyList_New((Py_ssize_t)model.size()));
    for (size_t v = 0; v < model.size(); ++v) PyList_SET_ITEM(out.ptr(), (Py_ssize_t)v, literal_at(model, v).release().ptr());
    return out;
}

nb::object get_ordered_interpretation(nb::handle self, nb::handle interpret) {
    Py_ssize_t given = length(interpret);
    nb::object mv = call_method(self, QN_STR("max_var"));
    // A snapshot of the literals: the general path below runs their own
    // arithmetic and comparisons, which may change the caller's list.
    nb::object seq = check(PySequence_Tuple(interpret.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    long long max_var;
    Signs model;
    if (small_int(mv.ptr(), max_var) && ordered_native(items, n, max_var, model)) return as_list(model);
    // Any other numbers, with Python's arithmetic and list indexing.
    nb::object size = check(PyNumber_Index(mv.ptr()));
    if (compare(int_(given), size, Py_GT)) size = int_(given);
    Py_ssize_t s = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
    if (s == -1 && PyErr_Occurred()) throw_error();
    nb::object out = check(PyList_New(s));
    for (Py_ssize_t i = 0; i < s; ++i) PyList_SET_ITEM(out.ptr(), i, Py_NewRef(Py_None));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle lit(items[i]);
        nb::object var = check(PyNumber_Absolute(lit.ptr()));
        if (compare(var, int_(0), Py_EQ)) zero_error();
        nb::object index = check(PyNumber_Subtract(var.ptr(), int_(1).ptr()));
        if (!PyLong_Check(index.ptr()))
            raise(PyExc_TypeError, std::string("list indices must be integers or slices, not ") + Py_TYPE(index.ptr())->tp_name);
        if (compare(var, int_(PyList_GET_SIZE(out.ptr())), Py_GT)) {
            Py_ssize_t to = PyNumber_AsSsize_t(var.ptr(), PyExc_OverflowError);
            if (to == -1 && PyErr_Occurred()) throw_error();
            while (PyList_GET_SIZE(out.ptr()) < to) check(PyList_Append(out.ptr(), Py_None));
        }
        nb::object before = check(PyObject_GetItem(out.ptr(), index.ptr()));
        if (!before.is_none()) twice_error(lit, before);
        check(PyObject_SetItem(out.ptr(), index.ptr(), lit.ptr()));
    }
    return out;
}

// assignment[abs(lit) - 1] == lit for some literal of the clause, over the
// Python list (or any sequence) `assignment`.
bool satisfied_clause(nb::handle clause, nb::handle assignment) {
    PyObject* a = assignment.ptr();
    bool list = PyList_CheckExact(a);
    auto test = [&](PyObject* lit) {
        long long l;
        if (list && small_int_like(lit, l) && l != LLONG_MIN) {
            Py_ssize_t size = PyList_GET_SIZE(a);
            Py_ssize_t idx = (Py_ssize_t)(l < 0 ? -l : l) - 1;
            if (idx < 0) idx += size;
            if (idx < 0 || idx >= size) raise(PyExc_IndexError, "list index out of range");
            PyObject* entry = PyList_GET_ITEM(a, idx);
            long long e;
            if (small_int_like(entry, e)) return e == l;
            if (entry == Py_None) return false;
            nb::object keep = nb::borrow(entry);
            return truthy(check(PyObject_RichCompare(entry, lit, Py_EQ)));
        }
        nb::object idx = check(PyNumber_Subtract(check(PyNumber_Absolute(lit)).ptr(), int_(1).ptr()));
        nb::object entry = check(PyObject_GetItem(a, idx.ptr()));
        return truthy(check(PyObject_RichCompare(entry.ptr(), lit, Py_EQ)));
    };
    if (PyList_CheckExact(clause.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(clause.ptr()); ++i) {
            nb::object lit = nb::borrow(PyList_GET_ITEM(clause.ptr(), i));
            if (test(lit.ptr())) return true;
        }
        return false;
    }
    nb::object it = check(PyObject_GetIter(clause.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object lit = nb::steal(raw);
        if (test(lit.ptr())) return true;
    }
    if (PyErr_Occurred()) throw_error();
    return false;
}

// Whether some literal of an int clause matches the native assignment; -1
// when the clause holds anything but small ints.
int satisfied_native(nb::handle clause, const Signs& model) {
    if (!PyList_CheckExact(clause.ptr())) return -1;
    Py_ssize_t n = PyList_GET_SIZE(clause.ptr());
    PyObject** lits = ((PyListObject*)clause.ptr())->ob_item;
    Py_ssize_t size = (Py_ssize_t)model.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
        long long l;
        if (!small_int(lits[i], l) || l == LLONG_MIN) return -1;
        Py_ssize_t idx = (Py_ssize_t)(l < 0 ? -l : l) - 1;
        if (idx < 0) idx += size;
        if (idx < 0 || idx >= size) raise(PyExc_IndexError, "list index out of range");
        // The entry is model[idx] * (idx + 1); a literal 0 reads the last entry and matches nothing.
        if (l != 0 && model[(size_t)idx] == (l < 0 ? -1 : 1)) return 1;
    }
    return 0;
}

// The sum of the weights of the soft clauses that the assignment leaves
// unsatisfied. `model` is the native form of `assignment` when it has one.
nb::object cost_full(nb::handle self, nb::handle assignment, const Signs* model) {
    bool own_test = resolves_to(self, QN_STR("_satisfied_clause"), st.satisfied_clause);
    nb::object materialized;
    auto listed = [&]() -> nb::handle {
        if (assignment.is_valid()) return assignment;
        if (!materialized.is_valid()) materialized = as_list(*model);
        return materialized;
    };
    formulas::WeightSum total;
    auto one = [&](nb::handle entry) {
        nb::object pair[2];
        unpack(entry, 2, pair);
        bool ok;
        if (!own_test) {
            ok = truthy(call_method(self, QN_STR("_satisfied_clause"), pair[1], listed()));
        } else {
            int r = model ? satisfied_native(pair[1], *model) : -1;
            ok = r >= 0 ? r == 1 : satisfied_clause(pair[1], listed());
        }
        if (!ok) total.add(pair[0].ptr());
    };
    nb::object soft = attr(self, QN_STR("soft_clauses"));
    if (PyList_CheckExact(soft.ptr()) && own_test && model) {
        // Plain (weight, clause) tuples are read in place.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(soft.ptr()); ++i) {
            nb::object entry = nb::borrow(PyList_GET_ITEM(soft.ptr(), i));
            PyObject* e = entry.ptr();
            if (PyTuple_CheckExact(e) && PyTuple_GET_SIZE(e) == 2) {
                int r = satisfied_native(PyTuple_GET_ITEM(e, 1), *model);
                if (r >= 0) {
                    if (!r) total.add(PyTuple_GET_ITEM(e, 0));
                    continue;
                }
            }
            one(entry);
        }
        return total.value();
    }
    nb::object it = check(PyObject_GetIter(soft.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) one(nb::steal(raw));
    if (PyErr_Occurred()) throw_error();
    return total.value();
}

// The native form of an assignment list whose entry i is None, i+1 or -(i+1).
bool native_assignment(nb::handle assignment, Signs& model) {
    if (!PyList_CheckExact(assignment.ptr())) return false;
    Py_ssize_t n = PyList_GET_SIZE(assignment.ptr());
    model.assign((size_t)n, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(assignment.ptr(), i);
        if (e == Py_None) continue;
        long long v;
        if (!small_int(e, v) || (v != i + 1 && v != -(i + 1))) return false;
        model[(size_t)i] = v < 0 ? -1 : 1;
    }
    return true;
}

nb::object cost(nb::handle self, nb::handle assignment, nb::handle inverse) {
    nb::object sum = attr(self, QN_STR("_sum_soft_weights"));
    if (!truthy(assignment)) return truthy(inverse) ? int_(0) : sum;
    nb::object c;
    bool own_order = resolves_to(self, QN_STR("_get_ordered_interpretation"), st.ordered);
    bool own_full = resolves_to(self, QN_STR("_cost_full_interpretation"), st.cost_full);
    Signs model;
    if (own_order && own_full) {
        // The indexed assignment stays native unless a step needs the list.
        Py_ssize_t given = length(assignment);
        nb::object mv = call_method(self, QN_STR("max_var"));
        nb::object seq = check(PySequence_Fast(assignment.ptr(), "argument must be iterable"));
        long long max_var;
        if (small_int(mv.ptr(), max_var) && PySequence_Fast_GET_SIZE(seq.ptr()) == given &&
            ordered_native(PySequence_Fast_ITEMS(seq.ptr()), given, max_var, model))
            c = cost_full(self, nb::handle(), &model);
        else
            c = cost_full(self, get_ordered_interpretation(self, assignment), nullptr);
    } else {
        nb::object ordered = own_order ? get_ordered_interpretation(self, assignment)
                                       : call_method(self, QN_STR("_get_ordered_interpretation"), assignment);
        if (own_full) c = cost_full(self, ordered, native_assignment(ordered, model) ? &model : nullptr);
        else c = call_method(self, QN_STR("_cost_full_interpretation"), ordered);
    }
    if (truthy(inverse)) return check(PyNumber_Subtract(sum.ptr(), c.ptr()));
    return c;
}

// ------------------------------------------------------------ text

void check_format(nb::handle format) {
    int ok = PySequence_Contains(st.formats.ptr(), format.ptr());
    if (ok < 0) throw_error();
    if (!ok)
        raise(PyExc_ValueError, "Unexpected format for write_dimacs " + qn::str(format) +
                                    ".Expected options are: " + qn::str(st.formats));
}

// str() of a number; floats as float.__repr__ writes them.
std::string number_text(nb::handle w) {
    if (!PyFloat_CheckExact(w.ptr())) return qn::str(w);
    char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(w.ptr()), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw_error();
    std::string text(s);
    PyMem_Free(s);
    return text;
}

void put_number(TextOut& out, nb::handle w) {
    long long v;
    if (small_int(w.ptr(), v)) out.put_int(v);
    else out.put(number_text(w));
}

// A sum of ints (the weights rounded up), native while it fits.
class WeightSumCeil {
public:
    void add(nb::handle w) {
        long long v, r;
        if (!big_.is_valid() && small_int(w.ptr(), v) && !__builtin_add_overflow(small_, v, &r)) {
            small_ = r;
            return;
        }
        if (!big_.is_valid()) big_ = int_(small_);
        big_ = check(PyNumber_Add(big_.ptr(), w.ptr()));
    }
    nb::object plus_one() const {
        nb::object total = big_.is_valid() ? big_ : int_(small_);
        return check(PyNumber_Add(total.ptr(), int_(1).ptr()));
    }

private:
    long long small_ = 0;
    nb::object big_;
};

// w < top, exactly (Python compares ints and floats exactly).
bool below(PyObject* w, PyObject* top) {
    long long a, b;
    if (small_int(w, a) && small_int(top, b)) return a < b;
    if (PyFloat_CheckExact(w) && PyFloat_CheckExact(top)) return PyFloat_AS_DOUBLE(w) < PyFloat_AS_DOUBLE(top);
    return compare(w, top, Py_LT);
}

// The weight written before every hard clause in the classic layout: the
// top weight. A sum of weights that became a float can round to a soft
// weight or below it (2**64 + 1 and 0.5; 1e20 and 1), and a reader would
// then take those soft clauses for hard ones: such a top is replaced by the
// int one above the sum of the soft weights rounded up. A weight that
// nothing lies above (inf) cannot be written in this layout. (An int top is
// exact; it can only fall short when the lists were changed directly, which
// the formula does not guard.)
PyObject* weight_of(nb::handle entry) {
    PyObject* e = entry.ptr();
    bool pair = (PyTuple_CheckExact(e) || PyList_CheckExact(e)) && PySequence_Fast_GET_SIZE(e) == 2;
    return pair ? PySequence_Fast_GET_ITEM(e, 0) : nullptr;  // anything else fails where it is written
}

// No top weight lies above a soft weight of inf or nan, so the classic
// layout refuses them before anything is written.
void check_finite_weights(nb::handle soft) {
    for_each(soft, [&](nb::handle entry) {
        nb::object w = nb::borrow(weight_of(entry));
        if (w.is_valid() && PyFloat_Check(w.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(w.ptr())))
            raise(PyExc_ValueError, "The soft weight " + number_text(w) +
                                        " cannot be written in the classic layout: no top weight lies above it");
    });
}

nb::object classic_top(nb::handle top, nb::handle soft) {
    if (PyLong_Check(top.ptr())) return nb::borrow(top);
    // A float sum that overflowed (1e308 + 1e308) lies above everything but
    // cannot be written: the int top is made from the weights instead.
    bool above = !PyFloat_Check(top.ptr()) || std::isfinite(PyFloat_AS_DOUBLE(top.ptr()));
    if (above)
        for_each(soft, [&](nb::handle entry) {
            nb::object w = nb::borrow(weight_of(entry));
            return !w.is_valid() || (above = below(w.ptr(), top.ptr()));
        });
    if (above) return nb::borrow(top);
    nb::object ceil = import("math").attr("ceil");
    WeightSumCeil sum;
    for_each(soft, [&](nb::handle entry) {
        nb::object w = nb::borrow(weight_of(entry));
        if (!w.is_valid()) return;  // (finite: checked before)
        sum.add(PyLong_CheckExact(w.ptr()) ? w : call(ceil, w));
    });
    return sum.plus_one();
}

void write_dimacs_body(nb::handle self, nb::handle stream, nb::handle format) {
    check_format(format);
    nb::object header = attr(self, QN_STR("_header"));
    bool classic = compare(format, nb::str("classic"), Py_EQ);
    nb::object hard = attr(self, QN_STR("hard_clauses"));
    nb::object soft = attr(self, QN_STR("soft_clauses"));
    // The top weight, read once, also prefixes every hard clause; it is
    // settled before anything is written.
    nb::object top;
    if (classic) {
        check_finite_weights(soft);
        top = classic_top(call_method(self, QN_STR("top_weight")), soft);
    }
    write_text(stream, [&](TextOut& out) {
        formulas::Lines lines(out);
        lines.comments(header);
        std::string prefix = "h";
        if (classic) {
            nb::object mv = call_method(self, QN_STR("max_var"));
            nb::object nc = call_method(self, QN_STR("num_clauses"));
            prefix = number_text(top);
            TextOut& o = lines.next();
            o.put("p wcnf ");
            o.put_str(mv);
            o.put(' ');
            o.put_str(nc);
            o.put(' ');
            o.put(prefix);
        }
        nb::object it = check(PyObject_GetIter(hard.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object clause = nb::steal(raw);
            TextOut& o = lines.next();
            o.put(prefix);
            o.put(' ');
            formulas::put_literals(o, clause);
            o.put(" 0");
        }
        if (PyErr_Occurred()) throw_error();
        it = check(PyObject_GetIter(soft.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(raw), pair[2];
            unpack(entry, 2, pair);
            TextOut& o = lines.next();
            put_number(o, pair[0]);
            o.put(' ');
            formulas::put_literals(o, pair[1]);
            o.put(" 0");
        }
        if (PyErr_Occurred()) throw_error();
    });
}

}  // namespace

NB_MODULE(wcnf, m) {
    m.doc() = "The weighted CNF formula: hard and weighted soft clauses, in both weighted DIMACS layouts.";
    nb::object typing = import("typing");
    nb::object sys = import("sys");
    nb::object clauseset = import("quelmor.formulas.clauseset");
    for (const char* n : {"ClauseSet", "CNFException", "NewLineStreamer"}) m.attr(n) = clauseset.attr(n);
    m.attr("sys") = sys;
    for (const char* n : {"List", "Optional", "Union", "IO"}) m.attr(n) = typing.attr(n);
    st.default_stdout = nb::object(sys.attr("stdout")).release();
    const auto& capi = clauseset_api();
    st.formats = nb::list().release();
    check(PyList_Append(st.formats.ptr(), nb::str("classic").ptr()));
    check(PyList_Append(st.formats.ptr(), nb::str("simplified").ptr()));
    nb::object ClauseSet = nb::borrow(capi.ClauseSet);
    nb::object base_dict = getattr(ClauseSet, QN_STR("__dict__"));
    st.base_write_dimacs = nb::object(base_dict["write_dimacs"]).release();
    st.base_write_dimacs_file = nb::object(base_dict["write_dimacs_file"]).release();

    st.WCNFException = exception(m, "WCNFException", PyExc_Exception, "Invalid weighted CNF operation.").release();
    m.attr("INF_WEIGHT") = int_(0);

    Class c(m, "WCNF", {ClauseSet}, "In-memory representation of a weighted conjunctive normal form formula.");
    c.attr("INF_WEIGHT", int_(0));
    c.def({"__init__", "self, *args, **kwargs"}, [](nb::handle self, nb::tuple args, nb::dict kwargs) {
        nb::object base = call(nb::handle((PyObject*)&PySuper_Type), st.WCNF, self);
        check(PyObject_Call(getattr(base, QN_STR("__init__")).ptr(), args.ptr(), kwargs.ptr()));
        setattr(self, QN_STR("hard_clauses"), nb::list());
        setattr(self, QN_STR("soft_clauses"), nb::list());
        setattr(self, QN_STR("_sum_soft_weights"), int_(0));
    });
    c.def({"sum_soft_weights", "self -> Union[int, float]", "The sum of the soft clause weights."},
          [](nb::handle self) { return attr(self, QN_STR("_sum_soft_weights")); });
    c.def({"num_clauses", "self -> int", "The number of hard and soft clauses."}, [](nb::handle self) {
        return check(PyNumber_Add(int_(length(attr(self, QN_STR("hard_clauses")))).ptr(),
                                  int_(length(attr(self, QN_STR("soft_clauses")))).ptr()));
    });
    c.def({"top_weight", "self -> Union[int, float]", "The sum of the soft weights plus 1, the weight of a hard clause."},
          [](nb::handle self) {
              return check(PyNumber_Add(attr(self, QN_STR("_sum_soft_weights")).ptr(), int_(1).ptr()));
          });
    c.def({"feasible", "self, model: List[int] -> Optional[bool]",
           "True when the model satisfies every hard clause, False when it falsifies one, None otherwise."},
          [](nb::handle self, nb::handle model) {
              return check(clauseset_api().verify(attr(self, QN_STR("hard_clauses")).ptr(), model.ptr()));
          });
    c.def({"copy", "self -> 'WCNF'", "A WCNF sharing nothing with this one."}, [](nb::handle self) {
        nb::handle deepcopy = deepcopy_fn.get();
        nb::object out = call(st.WCNF);
        setattr(out, QN_STR("soft_clauses"), formulas::copy_clauses(attr(self, QN_STR("soft_clauses")), deepcopy, true, out));
        setattr(out, QN_STR("hard_clauses"), formulas::copy_clauses(attr(self, QN_STR("hard_clauses")), deepcopy, false, out));
        setattr(out, QN_STR("_header"), call(deepcopy, attr(self, QN_STR("_header"))));
        setattr(out, QN_STR("_sum_soft_weights"), attr(self, QN_STR("_sum_soft_weights")));
        setattr(out, QN_STR("var_manager"), call(deepcopy, attr(self, QN_STR("var_manager"))));
        return out;
    });
    c.def({"add_clauses", "self, clauses: List[List[int]], weight: int = 0 -> None",
           "Adds each clause in order with the same weight (0, the default, for hard clauses)."},
          add_clauses);
    c.def({"add_clause", "self, clause: List[int], weight: int = 0 -> None",
           "Adds a clause of ints and modelling literals: hard for the weight 0, soft for a weight above 0."},
          add_clause);
    c.def({"cost", "self, assignment: List[int], inverse: bool = False -> Union[int, float]",
           "The weight of the soft clauses the assignment leaves unsatisfied (with inverse, of those it satisfies)."},
          cost);
    c.def({"_get_ordered_interpretation", "self, interpret"}, get_ordered_interpretation);
    c.def({"_cost_full_interpretation", "self, assignment"}, [](nb::handle self, nb::handle assignment) {
        Signs model;
        return cost_full(self, assignment, native_assignment(assignment, model) ? &model : nullptr);
    });
    c.def({"_satisfied_clause", "self, clause, assignment"},
          [](nb::handle, nb::handle clause, nb::handle assignment) { return satisfied_clause(clause, assignment); });
    c.def({"write_dimacs", "self, stream: IO = $, format='classic'",
           "Writes the formula in the layout format ('classic' or 'simplified') and a line break.",
           {nb::borrow(st.default_stdout)}},
          [](nb::handle self, nb::handle stream, nb::handle format) {
              nb::dict kw;
              kw["format"] = format;
              nb::object args = nb::make_tuple(self, stream);
              check(PyObject_Call(st.base_write_dimacs.ptr(), args.ptr(), kw.ptr()));
          });
    c.def({"write_dimacs_file", "self, file_path: str, format='classic' -> None",
           "Writes the formula into the file file_path, replacing its content."},
          [](nb::handle self, nb::handle file_path, nb::handle format) {
              check_format(format);  // before the file is opened, so a bad format leaves it as it was
              nb::dict kw;
              kw["format"] = format;
              nb::object args = nb::make_tuple(self, file_path);
              check(PyObject_Call(st.base_write_dimacs_file.ptr(), args.ptr(), kw.ptr()));
          });
    c.def({"_write_dimacs", "self, stream=$, format='classic'", nullptr, {nb::borrow(st.default_stdout)}},
          write_dimacs_body);
    c.def({"_add_clause", "self, literals, weight"}, add_clause_impl);
    c.def({"_check_weight", "self, weight"}, [](nb::handle, nb::handle weight) {
        if (compare(weight, int_(0), Py_LE)) raise(clauseset_api().CNFException, "Soft clause weight can not be under 1.");
    });
    c.def({"shuffle",
           "self, vars: bool = True, soft_clauses: bool = True, hard_clauses: bool = True, literals: bool = True, "
           "polarity: bool = True, seed: int = None -> None",
           "Shuffles the formula in place, for instance to try encodings on scrambled copies of one formula.\n\n"
           ":param vars: whether to shuffle the variables (or the new id of each variable, as a list)\n"
           ":param soft_clauses: whether to shuffle the order of the soft clauses (or the old position of each)\n"
           ":param hard_clauses: whether to shuffle the order of the hard clauses (or the old position of each)\n"
           ":param literals: whether to shuffle the order of the literals of the clauses\n"
           ":param polarity: whether to shuffle the polarity of the variables (or the sign of each, as a list)\n"
           ":param seed: optional seed for the shuffle"},
          [](nb::handle self, nb::handle vars, nb::handle soft, nb::handle hard, nb::handle literals,
             nb::handle polarity, nb::handle seed) {
              formulas::ShuffleList lists[] = {{QN_STR("soft_clauses"), soft.ptr(), 1},
                                               {QN_STR("hard_clauses"), hard.ptr(), 0}};
              check(clauseset_api().shuffle(self.ptr(), vars.ptr(), literals.ptr(), polarity.ptr(), seed.ptr(),
                                            lists, 2));
          });
    st.WCNF = c.finish().release();
    st.add_clause = c.member("add_clause").release();
    st.add_clause_impl = c.member("_add_clause").release();
    st.ordered = c.member("_get_ordered_interpretation").release();
    st.cost_full = c.member("_cost_full_interpretation").release();
    st.satisfied_clause = c.member("_satisfied_clause").release();
}
