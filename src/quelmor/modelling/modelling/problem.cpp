// Problem (a conjunction of constraints with its variables, translated into
// CNF through a CNFTranslator) and TruthTable (the joint truth table of
// problems, laid out by tabulate).
#include <algorithm>

#include "qn_doc.hpp"
#include "qn_pyobj.hpp"
#include "tseitin.hpp"

namespace modelling {

using namespace qn;

namespace {

// The Python functions that def_problem and def_truth_table register, stored there by keep. Later
// calls compare what an object's attribute resolves to against these, so an override in a subclass
// or on the class is noticed and called.
struct ProblemState {
    PyObject *add_var = nullptr, *as_constr = nullptr, *evaluate = nullptr, *verify_types = nullptr;
} P;

// self.name(args...) unless type(self) resolves it to `ours`, in which case
// native(args...) runs.
template <class Native, class... A>
nb::object via(nb::handle self, PyObject* name, PyObject* ours, Native&& native, A... args) {
    // Resolved anew on every call, so a method replaced after the module was set up still takes
    // effect. The native callable is not given self, so a lambda that needs it must capture it.
    if (resolves(self.ptr(), name, ours)) return native(args...);
    return call_method(self, name, args...);
}

// Only an exact list is appended to directly; a list subclass or another container gets its own
// append method called.
void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr())) check(PyList_Append(list.ptr(), item.ptr()));
    else call_method(list, QN_STR("append"), item);
}

// And(*constraints) of the problem.
nb::object conjunction(nb::handle self) {
    // The tuple is a snapshot and the And node is built afresh on each call, so constraints added
    // later do not show in a node made earlier.
    nb::object constraints = getattr(self, QN_STR("constraints"));
    return make_nary(S.cls[K_And], check(PySequence_Tuple(constraints.ptr())));
}

// Shared by every registration path, so a refused variable raises the same TypeError whichever
// path finds it.
[[noreturn]] void not_a_bool(nb::handle var) {
    raise(PyExc_TypeError, "Expected variable to be a Bool object, but found " + type_str(var));
}

void add_var(nb::handle self, nb::handle var) {
    if (!isinst(var.ptr(), S.cls[K_Bool])) not_a_bool(var);
    // The mapping is keyed by name: a second variable of the same name replaces the stored object
    // but keeps the name's original position in a dict.
    setitem(getattr(self, QN_STR("mapping")), field(var.ptr(), QN_STR("name")), var);
}

// Checks only: the constraint comes back as the same object, neither copied nor converted.
nb::object as_constr(nb::handle constr) {
    if (!is_expression(constr.ptr()))
        raise(PyExc_TypeError,
              "Expected constraint to be an Expression object, but found " + type_str(constr));
    return nb::borrow(constr);
}

// The registrations of add_constr for a constraint made of pristine nodes
// with names of exact str, found in one depth-first walk instead of over
// rec_list_operands: preorder meets the nodes of each level in their order,
// so (depth, rank in level) orders occurrences as the listing does. Gives
// each name, in order of first occurrence, with the object of its last one,
// and the first occurrence of a variable that is not a Bool. False (having
// changed nothing) when some node needs the listing itself.
struct Registrations {
    // The position `first` decides where the name goes in the mapping, and `last` decides which
    // object is stored. For Or(And(x1, y), x2), with x1 and x2 both named x, the walk meets x1 at
    // (2,0), y at (2,1) and x2 at (1,0). So x gets first (1,0) and last (2,0), keeps x1 as its
    // object, and sorts before y.
    struct Entry {
        nb::object name, var;
        std::pair<size_t, size_t> first, last;
    };
    std::vector<Entry> entries;
    // The earliest refused variable by position, not by walk order, so the error names the one the
    // level-by-level listing would reach first.
    nb::object refused;
    std::pair<size_t, size_t> refused_at;
};

bool walk_variables(PyObject* root, Registrations& out) {
    PristineKinds pristine;
    // The root is only checked and expanded here, never recorded as an occurrence. A caller whose
    // root may itself be a variable has to register it separately.
    if (exact_kind(root) == K_NONE || !pristine(exact_kind(root))) return false;
    nb::object index = check(PyDict_New());  // name -> entry
    // Keyed by node address, which is sound because the constraint keeps its nodes alive during
    // the walk. A variable object shared by many places then costs one name lookup.
    AddressMap<size_t> seen;                   // a variable node met before -> its entry
    // For each depth, how many variables were met so far. Other nodes are not counted, since only
    // the relative order of variables on a level matters.
    std::vector<size_t> ranks;
    struct Frame {
        Operands ops;
        Py_ssize_t i = 0;
        size_t depth;
    };
    // An explicit stack in place of recursion, so a deeply nested constraint cannot exhaust the
    // C++ call stack.
    std::vector<Frame> stack;
    stack.push_back({{}, 0, 1});
    operands_of(root, stack.back().ops);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.i == f.ops.size()) {
            stack.pop_back();
            continue;
        }
        PyObject* e = f.ops[f.i++];  // held by the listing; no Python code runs here
        // Copied out because pushing a child frame below may reallocate the stack and leave `f`
        // dangling; `f` must not be used after that push.
        size_t depth = f.depth;
        Kind k = exact_kind(e);
        if (k == K_NONE) {
            // An expression of a class other than the module's own may list its operands
            // differently, so the walk gives up. A value that is no expression, such as a plain
            // int operand, holds no variables and is skipped.
            if (is_expression(e)) return false;
            continue;
        }
        if (!pristine(k)) return false;
        switch (shape_of(k)) {
            case SH_VARIABLE: {
                if (ranks.size() < depth) ranks.resize(depth, 0);
                std::pair<size_t, size_t> at{depth, ranks[depth - 1]++};
                size_t* entry_of = seen.find(e);
                size_t met;  // the entry of a node met now for the first time
                if (!entry_of) {
                    nb::object name = field(e, QN_STR("name"));
                    // With an exact str, hashing and comparing names in `index` runs no Python
                    // code, which the borrowed node pointers here rely on.
                    if (!PyUnicode_CheckExact(name.ptr())) return false;
                    if (k != K_Bool) {
                        // Refusal does not end the walk: a shallower variable may still turn up
                        // and take precedence, or a later node may require the full listing.
                        if (!out.refused.is_valid() || at < out.refused_at) out.refused = nb::borrow(e), out.refused_at = at;
                        break;
                    }
                    PyObject* known = PyDict_GetItemWithError(index.ptr(), name.ptr());
                    if (!known && PyErr_Occurred()) throw_error();
                    // Two distinct objects with the same name share one entry, so the second one
                    // goes on to update the positions below.
                    size_t i = known ? (size_t)PyLong_AsSsize_t(known) : out.entries.size();
                    if (!known) {
                        check(PyDict_SetItem(index.ptr(), name.ptr(), int_((long long)i).ptr()));
                        out.entries.push_back({name, nb::borrow(e), at, at});
                    }
                    seen.put(e, i);
                    met = i;
                    entry_of = &met;
                    // A new entry already has this position as both first and last, so there is
                    // nothing to update.
                    if (!known) break;
                }
                auto& entry = out.entries[*entry_of];
                // Both comparisons are needed because a depth-first walk can reach a deep
                // occurrence before a shallow one.
                if (at < entry.first) entry.first = at;
                if (at > entry.last) entry.last = at, entry.var = nb::borrow(e);
                break;
            }
            case SH_CONSTANT:
                break;
            default: {
                Frame g{{}, 0, depth + 1};
                operands_of(e, g.ops);
                g.ops.prefetch();
                stack.push_back(std::move(g));
            }
        }
    }
    // Entries were added in depth-first order; sorting by first occurrence restores the level
    // order in which names must enter the mapping.
    std::stable_sort(out.entries.begin(), out.entries.end(),
                     [](const Registrations::Entry& x, const Registrations::Entry& y) { return x.first < y.first; });
    return true;
}

nb::object add_constr(nb::handle self, nb::handle given) {
    // Run even when _as_constr is overridden, so that fully_boolean below is given an expression.
    as_constr(given);
    if (!fully_boolean(given.ptr()))
        raise(PyExc_ValueError, "Expected constraint to be fully boolean, but found " + qn::str(given));
    nb::object constraint =
        via(self, QN_STR("_as_constr"), P.as_constr, [&](nb::handle c) { return as_constr(c); }, given);
    // What joins the list, and is returned, is the object _as_constr gave back, which an override
    // may have made different from the argument.
    nb::object constraints = getattr(self, QN_STR("constraints"));
    bool own_add_var = resolves(self.ptr(), QN_STR("add_var"), P.add_var);
    bool root_var = isinst(constraint.ptr(), S.cls[K_AtomVariable]);
    if (own_add_var) {
        nb::object mapping = getattr(self, QN_STR("mapping"));
        Registrations found;
        // The walk stands in for rec_list_operands and add_var, so it is used only when neither is
        // overridden and the mapping is an exact dict. If it returns false, `found` may be partly
        // filled and is dropped.
        if (PyDict_CheckExact(mapping.ptr()) &&
            resolves(constraint.ptr(), QN_STR("rec_list_operands"), S.rec_list_operands) &&
            walk_variables(constraint.ptr(), found)) {
            // A constraint that cannot be registered is refused before it joins.
            if (found.refused.is_valid()) not_a_bool(found.refused);
            if (root_var && !isinst(constraint.ptr(), S.cls[K_Bool])) not_a_bool(constraint);
            append(constraints, constraint);
            for (auto& e : found.entries) check(PyDict_SetItem(mapping.ptr(), e.name.ptr(), e.var.ptr()));
            // The root goes last, as in the listing path, so its object wins over any operand of
            // the same name.
            if (root_var) add_var(self, constraint);
            return constraint;
        }
    }
    // Its variables, shallower first, then the constraint itself when it is one.
    std::vector<nb::object> vars;
    // Collected in full before anything changes, so an error raised while listing the operands
    // leaves the problem as it was.
    for_each(rec_list_operands(constraint.ptr()), [&](nb::handle node) {
        if (isinst(node.ptr(), S.cls[K_AtomVariable])) vars.push_back(nb::borrow(node));
    });
    if (root_var) vars.push_back(constraint);
    if (own_add_var) {
        // All variables are checked before the constraint is appended; otherwise a bad one in the
        // middle would leave the constraint in the list with part of its variables registered.
        for (auto& v : vars)
            if (!isinst(v.ptr(), S.cls[K_Bool])) not_a_bool(v);
        append(constraints, constraint);
        for (auto& v : vars) add_var(self, v);
        return constraint;
    }
    // An overridden add_var decides for itself what to refuse, so nothing can be checked ahead:
    // the constraint joins first and is taken out if a call raises.
    append(constraints, constraint);
    try {
        for (auto& v : vars) call_method(self, QN_STR("add_var"), v);
    } catch (nb::python_error&) {
        // The refused constraint leaves the list again (if still last).
        if (PyList_CheckExact(constraints.ptr())) {
            Py_ssize_t n = PyList_GET_SIZE(constraints.ptr());
            // Compared by identity, so if the override appended something after the constraint,
            // that newer item is not removed by mistake.
            if (n && PyList_GET_ITEM(constraints.ptr(), n - 1) == constraint.ptr())
                PyList_SetSlice(constraints.ptr(), n - 1, n, nullptr);
        }
        throw;
    }
    return constraint;
}

nb::object to_cnf_dimacs(nb::handle self) {
    nb::object cnf = call(qn::global(S.module, QN_STR("CNFTranslator")));
    nb::object mapping = getattr(self, QN_STR("mapping"));
    nb::object values = PyDict_CheckExact(mapping.ptr())
                            ? check(PyDict_Values(mapping.ptr()))
                            : check(PySequence_List(call_method(mapping, QN_STR("values")).ptr()));
    // Done before any constraint is encoded, so the variables reach the translator in mapping
    // order rather than in the order the constraints use them.
    register_variables(cnf, values);
    // Pins a constant that the problem holds as a variable: its literal becomes a clause of its
    // own. TRUE is encoded as itself and FALSE as Not(FALSE), so every model must make TRUE true
    // and FALSE false.
    auto constant = [&](PyObject* c, nb::object literal_of) {
        if (!truthy(call_method(self, QN_STR("has_variable"), nb::handle(c)))) return;
        call_method(cnf, QN_STR("var"), nb::handle(c));
        nb::object lit = call_method(cnf, QN_STR("tseytin_encode"), literal_of);
        nb::object unit = check(PyList_New(1));
        // PyList_SET_ITEM takes over the reference, hence the release.
        PyList_SET_ITEM(unit.ptr(), 0, lit.release().ptr());
        call_method(cnf, QN_STR("add_clause"), unit);
    };
    constant(S.TRUE, nb::borrow(S.TRUE));
    // Tested here as well so that the Not node is built only for a problem that holds FALSE.
    if (truthy(call_method(self, QN_STR("has_variable"), nb::handle(S.FALSE))))
        constant(S.FALSE, make_unary(S.cls[K_Not], S.FALSE));
    for_each(getattr(self, QN_STR("constraints")), [&](nb::handle c) { call_method(cnf, QN_STR("add_constr"), c); });
    return getattr(cnf, QN_STR("formula"));
}

// ------------------------------------------------------------ truth tables

void verify_types(nb::handle self) {
    for_each(getattr(self, QN_STR("problems")), [](nb::handle p) {
        if (!isinst(p.ptr(), T.Problem)) raise(PyExc_ValueError, "Unexpected type " + type_str(p));
    });
}

void verify(nb::handle self) {
    // Goes through the attribute so that a subclass's _verify_types runs instead; the native
    // branch returns None because via needs an object.
    via(self, QN_STR("_verify_types"), P.verify_types, [&] {
        verify_types(self);
        return nb::none();
    });
}

bool same_variable(PyObject* stored, PyObject* var) {
    // The native comparison runs only when the stored variable still resolves exactly_equals to
    // the module's own; otherwise its method is called and the result taken by truth value.
    if (resolved_kind(stored, QN_STR("exactly_equals"), S.exactly_equals) != K_NONE) return exactly_equals(stored, var);
    return truthy(call_method(nb::handle(stored), QN_STR("exactly_equals"), nb::handle(var)));
}

nb::object truth_table(nb::handle self, nb::handle order_given) {
    nb::object order = order_given.is_none() ? check(PyList_New(0)) : nb::borrow(order_given);
    nb::object problems = getattr(self, QN_STR("problems"));
    nb::object all_vars = check(PyDict_New());
    for_each(problems, [&](nb::handle p) {
        for_items(getattr(p, QN_STR("mapping")), [&](nb::handle name, nb::handle var) {
            PyObject* known = PyDict_GetItemWithError(all_vars.ptr(), name.ptr());
            if (!known && PyErr_Occurred()) throw_error();
            if (known) {
                // The dict lends only a borrowed reference, and the comparison may run Python
                // code, so the object is held until it is done.
                nb::object hold = nb::borrow(known);
                if (!same_variable(known, var.ptr()))
                    raise(PyExc_ValueError, "Internal Error. Expected formula manipulation to be exactly equal");
            }
            // A repeated name keeps the column position of the first problem that had it.
            check(PyDict_SetItem(all_vars.ptr(), name.ptr(), var.ptr()));
        });
    });
    nb::object header = check(PyList_New(0));
    std::vector<nb::object> variables;
    nb::object seen = check(PySet_New(nullptr));
    // The requested variables take the leading columns. One that occurs in no problem still gets a
    // column, and so doubles the number of rows.
    for_each(order, [&](nb::handle v) {
        if (!isinst(v.ptr(), S.cls[K_AtomVariable]))
            raise(PyExc_ValueError, "Expected Variable not type " + type_str(v));
        nb::object name = field(v.ptr(), QN_STR("name"));
        if (contains(seen, name)) raise(PyExc_ValueError, "Repeated variable " + format(name) + " found in variable_order");
        append(header, name);
        variables.push_back(name);
        check(PySet_Add(seen.ptr(), name.ptr()));
    });
    for_each(check(PySequence_List(all_vars.ptr())), [&](nb::handle name) {
        if (name.is_none() || contains(seen, name)) return;
        append(header, name);
        variables.push_back(nb::borrow(name));
    });
    for_each(problems, [&](nb::handle p) { append(header, call_method(p, QN_STR("represent"))); });
    append(header, nb::str("Output"));
    nb::object rows = check(PyList_New(0));
    append(rows, header);
    // Every assignment in itertools.product's order: the first variable
    // changes slowest, False before True.
    size_t n = variables.size();
    // Read as a binary number with the first variable as its highest bit: n variables give 2^n
    // rows, and no variables give a single row.
    std::vector<bool> bits(n, false);
    nb::object zero = int_(0), one = int_(1);
    while (true) {
        // Made anew for each row and shared by the problems evaluated in it.
        nb::object interp = check(PyDict_New());
        nb::object row = check(PyList_New(0));
        for (size_t i = 0; i < n; ++i) {
            check(PyDict_SetItem(interp.ptr(), variables[i].ptr(), bits[i] ? Py_True : Py_False));
            append(row, bits[i] ? one : zero);
        }
        for_each(problems, [&](nb::handle p) {
            nb::object value = via(p, QN_STR("evaluate"), P.evaluate,
                                   [&](nb::handle i) { return evaluate(conjunction(p).ptr(), i.ptr()); }, interp);
            append(row, truthy(value) ? one : zero);
        });
        append(rows, row);
        // Adds one to the binary number: trailing ones are cleared and the zero before them is
        // set. With two variables, 01 clears the last bit and sets the first, giving 10; from 11
        // both are cleared, i reaches 0 and the loop ends.
        size_t i = n;
        while (i > 0 && bits[i - 1]) bits[--i] = false;
        if (i == 0) break;
        bits[i - 1] = true;
    }
    nb::object kwargs = check(PyDict_New());
    check(PyDict_SetItemString(kwargs.ptr(), "headers", nb::str("firstrow").ptr()));
    check(PyDict_SetItemString(kwargs.ptr(), "tablefmt", nb::str("pretty").ptr()));
    nb::object table = call_star(qn::global(S.module, QN_STR("tabulate")), nb::make_tuple(rows), kwargs);
    // Without its top and bottom border lines.
    nb::object lines = call_method(table, QN_STR("split"), nb::str("\n"));
    Py_ssize_t count = length(lines);
    // Five lines give the slice 1 to 4, keeping the middle three; with one or two lines the slice
    // is 1 to 1, which is empty rather than out of order.
    nb::object inner = check(PySequence_GetSlice(lines.ptr(), 1, count > 1 ? count - 1 : 1));
    return call_method(nb::str("\n"), QN_STR("join"), inner);
}

}  // namespace

void def_truth_table(nb::handle m) {
    Class c(m, "TruthTable", {},
            docstring({"A class to represent and handle truth tables for Boolean expressions. Can print the TruthTable "
                       "on the terminal."})
                .c_str());
    c.def({"__init__", "self, *problems: 'Problem'"}, [](nb::handle self, nb::tuple problems) {
        // The problems come as one iterable (TruthTable([p, q])) or one by
        // one (TruthTable(p, q)): a single argument that is no Problem but
        // can be iterated is the iterable.
        nb::object given = problems;
        // A single Problem stays in the argument tuple. So does a single value that cannot be
        // iterated, which verify then refuses with its ValueError.
        if (PyTuple_GET_SIZE(problems.ptr()) == 1) {
            PyObject* only = PyTuple_GET_ITEM(problems.ptr(), 0);
            if (!isinst(only, T.Problem) && (Py_TYPE(only)->tp_iter || PySequence_Check(only)))
                given = nb::borrow(only);
        }
        // Copied into a new list, so add_problem does not alter the caller's own; it must be set
        // before verify, which reads it back from self.
        setattr(self, QN_STR("problems"), check(PySequence_List(given.ptr())));
        verify(self);
    });
    c.def({"_verify_types", "self"}, [](nb::handle self) { verify_types(self); });
    keep(P.verify_types, c, "_verify_types");
    c.def({"add_problem", "self, problem: 'Problem'"}, [](nb::handle self, nb::handle problem) {
        // Checked before it joins: a refused problem leaves the list as it was.
        if (!isinst(problem.ptr(), T.Problem))
            raise(PyExc_ValueError, "Unexpected type " + type_str(problem));
        append(getattr(self, QN_STR("problems")), problem);
        // The whole list is verified again, which gives an overridden _verify_types its say on the
        // new problem.
        verify(self);
    });
    c.def({"print", "self, variable_order=None"}, [](nb::handle self, nb::handle variable_order) {
        nb::object order = variable_order.is_none() ? check(PyList_New(0)) : nb::borrow(variable_order);
        nb::object kwargs = check(PyDict_New());
        check(PyDict_SetItemString(kwargs.ptr(), "variable_order", order.ptr()));
        // Fetched from self, so an overridden _truth_table supplies the printed text.
        nb::object text = call_star(getattr(self, QN_STR("_truth_table")), nb::tuple(), kwargs);
        py_print(text);
    });
    c.def({"_truth_table", "self, variable_order=None"}, truth_table);
    c.finish();
}

void def_problem(nb::handle m) {
    Class c(m, "Problem", {},
            docstring({"A general class to represent problems that can be solved or manipulated.",
                       "It assumes the conjunction of expressions."})
                .c_str());
    c.def({"__init__", "self, expr=None, name=None"}, [](nb::handle self, nb::handle expr, nb::handle name) {
        // Both containers must exist before add_constr is called below, since it reads them from
        // self.
        setattr(self, QN_STR("mapping"), check(PyDict_New()));
        setattr(self, QN_STR("constraints"), check(PyList_New(0)));
        setattr(self, QN_STR("name"), name);
        if (!expr.is_none()) call_method(self, QN_STR("add_constr"), expr);
    });
    c.def({"add_var", "self, var"}, add_var);
    keep(P.add_var, c, "add_var");
    c.def({"has_variable", "self, variable"}, [](nb::handle self, nb::handle variable) {
        if (!isinst(variable.ptr(), S.cls[K_AtomVariable]))
            raise(PyExc_TypeError,
                  "Expected variable to be a Variable object, but found " + type_str(variable));
        // Membership goes by name alone: a different variable object with the same name counts as
        // present.
        return contains(getattr(self, QN_STR("mapping")), field(variable.ptr(), QN_STR("name")));
    });
    c.def_static({"_as_constr", "constr"}, as_constr);
    keep(P.as_constr, c, "_as_constr");
    c.def({"evaluate", "self, interpretation"}, [](nb::handle self, nb::handle interpretation) {
        return evaluate(conjunction(self).ptr(), interpretation.ptr());
    });
    keep(P.evaluate, c, "evaluate");
    c.def({"add_constr", "self, constraint"}, add_constr);
    c.def({"to_cnf_dimacs", "self"}, to_cnf_dimacs);
    c.def({"represent", "self"}, [](nb::handle self) -> nb::object {
        nb::object name = getattr(self, QN_STR("name"));
        // An explicit name wins; otherwise a lone constraint represents itself without an And
        // around it, and any other number goes through the conjunction.
        if (!name.is_none()) return name;
        nb::object constraints = getattr(self, QN_STR("constraints"));
        if (length(constraints) == 1) return call_method(getitem(constraints, (Py_ssize_t)0), QN_STR("represent"));
        return call_method(conjunction(self), QN_STR("represent"));
    });
    c.def({"__repr__", "self"}, [](nb::handle self) {
        nb::object mapping = check(PyObject_Format(getattr(self, QN_STR("mapping")).ptr(), nb::str("").ptr()));
        nb::object constraints =
            check(PyObject_Format(getattr(self, QN_STR("constraints")).ptr(), nb::str("").ptr()));
        return check(PyUnicode_FromFormat("<Problem\nMapping: %U\nConstraints: %U>", mapping.ptr(), constraints.ptr()));
    });
    // The reference is released into T and so kept for good. TruthTable reads T.Problem when its
    // methods run, so this must be set before a table is made, whichever class is defined first.
    T.Problem = c.finish().release().ptr();
}

}  // namespace modelling
