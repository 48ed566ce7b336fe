// The Tseitin steps that the node classes carry (tseytin, tseytin_operands,
// tseytin_simplify, tseytin_reified, implicit_cnf_encode) and the module
// function _as_complete_tree. The steps called from Python run on an Env
// (translator.cpp), so the operands below them are encoded natively too.
#include "qn_pyobj.hpp"
#include "tseitin.hpp"

namespace modelling {

using namespace qn;

namespace {

// A native step `name(self, cnf_env)` of the class being built.
void def_step(Class& c, const char* name, Kind k, bool implicit, PyObject*& slot) {
    // The lambda outlives this call, so k and implicit are captured by value. Each call from
    // Python gets an Env of its own through with_env, which writes the encoding level and the
    // pool's counter back before the literal is returned.
    c.def({name, "self, cnf_env"}, [k, implicit](nb::handle self, nb::handle cnf_env) {
        return with_env(cnf_env, [&](Env& env) { return env.step(self.ptr(), k, implicit); });
    });
    keep(slot, c, name);
}

// simplify_iff of Iff.tseytin_simplify.
nb::object simplify_iff(PyObject* node) {
    // Nodes of other classes pass through unchanged, so the function can be applied to a whole
    // tree.
    if (!isinst(node, S.cls[K_Iff])) return nb::borrow(node);
    nb::object ops = field(node, QN_STR("operands"));
    Py_ssize_t n = length(ops);
    // The two implications below cover exactly one pair, so an Iff of three operands is refused
    // here.
    if (n != 2) raise(PyExc_Exception, "Expected 2 operands, but found " + std::to_string(n));
    nb::object a = getitem(ops, (Py_ssize_t)0), b = getitem(ops, (Py_ssize_t)1);
    // Iff(a, b) becomes If(a, b) & If(b, a). The halves are joined with Python's & operator
    // instead of a direct And construction, so an overridden operator still takes part.
    nb::object forth = make_binary(S.cls[K_If], a.ptr(), b.ptr());
    nb::object back = make_binary(S.cls[K_If], b.ptr(), a.ptr());
    return check(PyNumber_And(forth.ptr(), back.ptr()));
}

}  // namespace

nb::object implication(PyObject* x, PyObject* y) {
    nb::object n = make_unary(S.cls[K_Not], x);
    // False only when x is true and y is false, the one case an implication forbids.
    return make_nary(S.cls[K_Or], nb::make_tuple(n, nb::handle(y)));
}

nb::object if_simplify(PyObject* node) {
    nb::object left = field(node, QN_STR("left"));
    nb::object right = field(node, QN_STR("right"));
    return implication(left.ptr(), right.ptr());
}

nb::object iff_simplify(PyObject* node) {
    // Pairing first gives the inner nodes the two operands simplify_iff demands: Iff(a, b, c)
    // turns into Iff(Iff(a, b), c).
    nb::object tree = as_complete_tree(field(node, QN_STR("operands")).ptr(), S.cls[K_Iff]);
    // The native walk stands in only while the tree's class still resolves the method to ours; an
    // override is called below with a Python function doing the same rewrite.
    if (resolves(tree.ptr(), QN_STR("map_tree_convergence"), T.map_tree_convergence)) {
        static const NodeFn fn = [](PyObject* x) { return simplify_iff(x); };
        return map_tree_convergence(tree.ptr(), fn);
    }
    // Built once, on first use, and its reference is released on purpose so that it lives as long
    // as the process.
    static PyObject* py = [] {
        FnSpec spec{"simplify_iff", "node"};
        spec.qualname = "Iff.tseytin_simplify.<locals>.simplify_iff";
        spec.module = "quelmor.modelling.modelling";
        return function(spec, [](nb::handle x) { return simplify_iff(x.ptr()); }).release().ptr();
    }();
    return call_method(tree, QN_STR("map_tree_convergence"), nb::handle(py));
}

nb::object as_complete_tree(PyObject* operands, PyObject* cls) {
    nb::object seq = check(PySequence_List(operands));
    // pair_up would turn a single item into combine(item, None), so the count is settled before it
    // runs.
    Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    // Fewer than two leave nothing to pair.
    if (n < 2) raise(PyExc_ValueError, "Expected at least two operands, found " + std::to_string(n));
    std::vector<nb::object> items;
    items.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(nb::borrow(PyList_GET_ITEM(seq.ptr(), i)));
    nb::object owner = nb::borrow(cls);
    // Five items a to e become ab, cd, e, then abcd, e, then one root, so the depth grows with the
    // logarithm of the count.
    return pair_up(std::move(items),
                   [&](nb::handle x, nb::handle y) { return construct(owner.ptr(), nb::make_tuple(x, y)); });
}

void def_as_complete_tree(nb::handle m) {
    def_function(m, {"_as_complete_tree", "operands, cls"},
                 [](nb::handle operands, nb::handle cls) { return as_complete_tree(operands.ptr(), cls.ptr()); });
}

void def_expression_tseytin(Class& c) {
    def_expression_distributive(c);
    c.def({"tseytin_operands", "self, cnf_env"}, [](nb::handle self, nb::handle cnf_env) {
        return with_env(cnf_env, [&](Env& env) { return env.operand_literals(self.ptr()); });
    });
    keep(T.tseytin_operands, c, "tseytin_operands");
    // The default rewrite is the node itself; If and Iff replace it in def_tseytin.
    c.def({"tseytin_simplify", "self"}, [](nb::handle self) { return nb::borrow(self); });
    keep(T.tseytin_simplify[K_Expression], c, "tseytin_simplify");
    c.def({"tseytin_reified", "self, cnv_env"}, [](nb::handle self, nb::handle) -> nb::object {
        raise(PyExc_NotImplementedError, "Not implemented on class " + type_str(self));
    });
    // The class must already have map_tree_convergence when this runs, since iff_simplify compares
    // against the function recorded here.
    T.map_tree_convergence = c.member("map_tree_convergence").release().ptr();
}

void def_tseytin(Class& c, Kind k) {
    switch (k) {
        case K_Bool:
        case K_Not:
        case K_Xor:
            def_step(c, "tseytin", k, false, T.tseytin[k]);
            break;
        case K_And:
        case K_Or:
            def_step(c, "implicit_cnf_encode", k, true, T.implicit_cnf_encode[k]);
            def_step(c, "tseytin", k, false, T.tseytin[k]);
            break;
        // If and Iff get a rewrite here and no tseytin step: they are encoded through the nodes
        // they turn into.
        case K_If:
            c.def({"tseytin_simplify", "self"}, [](nb::handle self) { return if_simplify(self.ptr()); });
            keep(T.tseytin_simplify[K_If], c, "tseytin_simplify");
            break;
        case K_Iff:
            c.def({"tseytin_simplify", "self"}, [](nb::handle self) { return iff_simplify(self.ptr()); });
            keep(T.tseytin_simplify[K_Iff], c, "tseytin_simplify");
            break;
        case K_Equality:
        case K_LessThan:
        case K_LessOrEqual:
        case K_GreaterThan:
        case K_GreaterOrEqual:
            def_comparison_tseytin(c, k);
            break;
        default:
            break;
    }
}

}  // namespace modelling
