// DistributiveCNF and Expression.distributive_cnf: a Boolean expression
// rewritten into an equivalent conjunction of disjunctions of literals by
// expanding implications, equivalences and exclusive ors, pushing negations
// down and distributing disjunctions over conjunctions. Each step works on
// one node and is applied to whole trees by map_tree; the steps are found on
// the module global `DistributiveCNF` at each call and run natively while
// they are ours.
#include "qn_doc.hpp"
#include "qn_pyobj.hpp"
#include "tseitin.hpp"

namespace modelling {

using namespace qn;

namespace {

// The values index kNames, names and stored, and the first three also index the function table in
// map_step, so the order must match in all of them.
enum DStep : int { D_FIRST, D_SECOND, D_THIRD, D_TO_CNF, D_STEPS };
const char* const kNames[D_STEPS] = {"first_step", "second_step", "third_step", "to_cnf"};
// Interned attribute names, null until def_distributive_cnf fills them; own() and map_step depend
// on that having run.
PyObject* names[D_STEPS] = {};
PyObject* stored[D_STEPS] = {};  // the staticmethods in the class namespace

inline bool is(PyObject* o, Kind k) { return isinst(o, S.cls[k]); }

// DistributiveCNF.<step> as a call finds it.
bool own(nb::handle cls, DStep s) {
    // A custom metaclass could change how attributes are found, so only a plain type qualifies.
    // Comparing the raw class entry by identity notices a step that was reassigned or overridden,
    // while a subclass that merely inherits it still passes.
    return PyType_Check(cls.ptr()) && Py_TYPE(cls.ptr()) == &PyType_Type &&
           qn::mro_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), names[s]) == stored[s];
}

// Declared ahead because map_step calls the steps and first_step calls map_step.
nb::object first_step(PyObject* c);
nb::object second_step(PyObject* c);
nb::object third_step(PyObject* c);

// tree.map_tree(DistributiveCNF.<s>) for one of the three steps.
nb::object map_step(PyObject* tree, DStep s) {
    nb::object cls = qn::global(S.module, QN_STR("DistributiveCNF"));
    // Only D_FIRST to D_THIRD may be passed: fns has three entries, and D_TO_CNF would index past
    // them.
    if (own(cls, s)) {
        static const NodeFn fns[3] = {[](PyObject* x) { return first_step(x); },
                                      [](PyObject* x) { return second_step(x); },
                                      [](PyObject* x) { return third_step(x); }};
        return map_tree(tree, fns[s]);
    }
    // A replaced step is fetched as an ordinary attribute; the temporary holding it lives until
    // map_tree returns.
    return map_tree(tree, getattr(cls, names[s]).ptr());
}

// Moves the references into the tuple, leaving empty objects in `items`, so a caller that needs
// the list again must pass a copy.
nb::object tuple_of(std::vector<nb::object>& items) {
    nb::object t = check(PyTuple_New((Py_ssize_t)items.size()));
    for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, items[i].release().ptr());
    return t;
}

std::vector<nb::object> operands_list(PyObject* c) {
    std::vector<nb::object> v;
    for_each_operand(c, [&](PyObject* x) { v.push_back(nb::borrow(x)); });
    return v;
}

nb::object cannot_express(PyObject* c, PyObject* type) {
    raise(type, "Cannot express " + str(nb::handle(c)) + " as a distributive cnf");
}

nb::object first_step(PyObject* c) {
    // a -> b becomes Or(Not(a), b).
    if (is(c, K_If)) {
        nb::object n = make_unary(S.cls[K_Not], field(c, QN_STR("left")).ptr());
        return make_nary(S.cls[K_Or], nb::make_tuple(n, field(c, QN_STR("right"))));
    }
    if (is(c, K_Iff)) {
        nb::object t = as_complete_tree(field(c, QN_STR("operands")).ptr(), S.cls[K_Iff]);
        std::vector<nb::object> x = unpack(field(t.ptr(), QN_STR("operands")), 2);
        nb::object forth = make_binary(S.cls[K_If], x[0].ptr(), x[1].ptr());
        nb::object back = make_binary(S.cls[K_If], x[1].ptr(), x[0].ptr());
        nb::object both = make_nary(S.cls[K_And], nb::make_tuple(forth, back));
        // The new If nodes still need expanding, and to_cnf maps this step only once, so it is
        // mapped here again: Iff(a, b) gives And(If(a, b), If(b, a)), then And(Or(Not(a), b),
        // Or(Not(b), a)).
        return map_step(both.ptr(), D_FIRST);
    }
    if (is(c, K_Xor)) {
        nb::object tree = as_complete_tree(field(c, QN_STR("operands")).ptr(), S.cls[K_Xor]);
        nb::object ops = indexable(list_operands(tree.ptr()));
        if (PySequence_Fast_GET_SIZE(ops.ptr()) != 2)
            raise(PyExc_ValueError, "Internal Error. Expected formula to only have two operands.");
        nb::object iff = make_nary(S.cls[K_Iff], nb::make_tuple(nb::handle(PySequence_Fast_GET_ITEM(ops.ptr(), 0)),
                                                               nb::handle(PySequence_Fast_GET_ITEM(ops.ptr(), 1))));
        // Xor(a, b) is rewritten as Not(Iff(a, b)); mapping the first step expands the Iff and
        // leaves the outer negation for second_step.
        nb::object n = make_unary(S.cls[K_Not], iff.ptr());
        return map_step(n.ptr(), D_FIRST);
    }
    // The later steps rewrite only And, Or and Not, so any other kind of node is refused here.
    if (!is(c, K_And) && !is(c, K_Or) && !is(c, K_Not) && !is(c, K_AtomVariable))
        return cannot_express(c, PyExc_TypeError);
    return nb::borrow(c);
}

nb::object second_step(PyObject* c) {
    if (!is(c, K_Not)) return nb::borrow(c);
    nb::object op = field(c, QN_STR("operand"));
    // A negated variable is already a literal, so it stays as it is.
    if (is(op.ptr(), K_AtomVariable)) return nb::borrow(c);
    if (is(op.ptr(), K_Not)) return field(op.ptr(), QN_STR("operand"));
    bool conj = is(op.ptr(), K_And);
    if (!conj && !is(op.ptr(), K_Or)) return nb::borrow(c);
    // De Morgan: the new negations are handled by the next pass.
    std::vector<nb::object> nots;
    for (auto& x : operands_list(op.ptr())) nots.push_back(make_unary(S.cls[K_Not], x.ptr()));
    // Not(And(a, b)) becomes Or(Not(a), Not(b)), and Not(Or(a, b)) becomes And(Not(a), Not(b)).
    return make_nary(S.cls[conj ? K_Or : K_And], tuple_of(nots));
}

nb::object third_step(PyObject* c) {
    bool conj = is(c, K_And);
    if (!conj && !is(c, K_Or)) return nb::borrow(c);
    // The node's concrete type, not just And or Or, decides what counts as nested and which class
    // the flattened node is built with.
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(c));
    std::vector<nb::object> ops = operands_list(c);
    std::vector<size_t> same_cls;
    nb::object first_and;
    std::vector<nb::object> distributive;
    for (size_t i = 0; i < ops.size(); ++i) {
        PyObject* x = ops[i].ptr();
        if (isinst(x, cls)) same_cls.push_back(i);
        bool is_and = is(x, K_And);
        // Only the first conjunction is distributed in this pass; further ones are carried along
        // with the literals and wait for a later pass.
        if (is_and && !first_and.is_valid()) first_and = ops[i];
        else if (is_and || literal(x)) distributive.push_back(ops[i]);
    }
    if (!same_cls.empty()) {
        // One level flattened: the operands of the last nested node first.
        std::vector<nb::object> acc, rest = ops;
        // Going backwards keeps the remaining indices valid while erasing. Or(a, Or(b, c), Or(d,
        // e)) has same_cls = {1, 2} and becomes Or(d, e, b, c, a).
        for (size_t j = same_cls.size(); j-- > 0;) {
            for (auto& x : operands_list(ops[same_cls[j]].ptr())) acc.push_back(x);
            rest.erase(rest.begin() + (std::ptrdiff_t)same_cls[j]);
        }
        acc.insert(acc.end(), rest.begin(), rest.end());
        return construct(cls, tuple_of(acc));
    }
    // A flat And needs nothing at this level, and an Or without a conjunction is already a clause.
    if (conj || !first_and.is_valid()) return nb::borrow(c);
    std::vector<nb::object> ors;
    for (auto& x : operands_list(first_and.ptr())) {
        // Copied for each operand because tuple_of empties its argument. Or(a, And(b, c), And(d,
        // e)) gives And(Or(a, And(d, e), b), Or(a, And(d, e), c)). Repeated passes multiply the
        // clauses: an Or of n two-operand conjunctions can reach 2^n.
        std::vector<nb::object> items = distributive;
        items.push_back(x);
        ors.push_back(make_nary(S.cls[K_Or], tuple_of(items)));
    }
    return make_nary(S.cls[K_And], tuple_of(ors));
}

void debug_line(bool debug, const char* label, const nb::object& tree) {
    // The tree is turned into text only when debugging, since that can be costly for large
    // formulas.
    if (debug) py_print(nb::str((std::string(label) + " " + str(tree)).c_str()));
}

// The passes of one step until a pass changes nothing.
nb::object fixed_point(nb::object pre, DStep s, bool debug, const char* mid) {
    nb::object post = map_step(pre.ptr(), s);
    // At least one pass always runs, and the loop ends only if the step eventually returns an
    // equal tree, which also binds a replacement step.
    while (!exactly_equals(pre.ptr(), post.ptr())) {
        debug_line(debug, mid, post);
        pre = post;
        post = map_step(pre.ptr(), s);
    }
    return post;
}

nb::object to_cnf(PyObject* c, bool debug) {
    // The order matters: negations can be pushed down only once implications are gone, and
    // distribution expects them to sit on variables. The first step needs no repetition because it
    // expands its own results.
    nb::object first = map_step(c, D_FIRST);
    debug_line(debug, "First step\t", first);
    nb::object second = fixed_point(first, D_SECOND, debug, "Mid Second step\t");
    debug_line(debug, "Second step\t", second);
    nb::object third = fixed_point(second, D_THIRD, debug, "Mid Third step\t");
    debug_line(debug, "Third step\t", third);
    return third;
}

}  // namespace

void def_expression_distributive(Class& c) {
    c.def({"distributive_cnf", "self, debug=False"}, [](nb::handle self, nb::handle debug) {
        // cannot_express raises, so nothing below runs for an expression that is not fully
        // Boolean.
        if (!fully_boolean(self.ptr())) cannot_express(self.ptr(), PyExc_Exception);
        nb::object cls = qn::global(S.module, QN_STR("DistributiveCNF"));
        // Running to_cnf natively still honours replaced single steps, because map_step checks
        // each one separately.
        if (own(cls, D_TO_CNF)) return to_cnf(self.ptr(), truthy(debug));
        nb::object fn = getattr(cls, names[D_TO_CNF]);
        nb::object kw = nb::dict();
        // A replaced to_cnf receives the caller's debug object unchanged, by keyword, rather than
        // its truth value.
        setitem(kw, nb::str("debug"), debug);
        return call_star(fn, nb::make_tuple(self), kw);
    });
}

void def_distributive_cnf(nb::handle m) {
    Class c(m, "DistributiveCNF", {},
            docstring({"A class for CNF representation using distributive properties.",
                       "This class has the same logic that students would use in class to apply the distributive "
                       "properties to reduce a formula to CNF."})
                .c_str());
    c.def_static({"first_step", "c"}, [](nb::handle x) { return first_step(x.ptr()); });
    c.def_static({"second_step", "c"}, [](nb::handle x) { return second_step(x.ptr()); });
    c.def_static({"third_step", "c"}, [](nb::handle x) { return third_step(x.ptr()); });
    c.def_static({"to_cnf", "c, debug=False"},
                 [](nb::handle x, nb::handle debug) { return to_cnf(x.ptr(), truthy(debug)); });
    nb::object cls = c.finish();
    // The class must be finished before its entries can be looked up. What is recorded here is the
    // reference own() later compares against, so it must be taken before anyone can replace a
    // step.
    for (int s = 0; s < D_STEPS; ++s) {
        names[s] = PyUnicode_InternFromString(kNames[s]);
        stored[s] = qn::mro_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), names[s]);
    }
}

}  // namespace modelling
