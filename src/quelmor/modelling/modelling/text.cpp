// Text of nodes: the atoms' own texts and a plain infix text for the other
// nodes (operators between operands, compound operands in parentheses),
// which serves str() and repr() until the printer with the fewest
// parentheses replaces Expression.__str__.
#include "model.hpp"

namespace modelling {

using namespace qn;

nb::object node_text(PyObject* self) {
    struct Frame {
        nb::object node, ops, sym, parts;
        Py_ssize_t i = 0;
        bool unary = false;
    };
    std::vector<Frame> stack;
    PyObject* own_str = type_lookup(self, QN_STR("__str__"));
    auto start = [&](PyObject* node) {
        Frame f;
        f.node = nb::borrow(node);
        f.ops = check(PySequence_Tuple(list_operands(node).ptr()));
        f.sym = getattr(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(node))), QN_STR("symbol"));
        f.unary = isinst(node, S.cls[K_UnitaryExpression]);
        f.parts = nb::list();
        stack.push_back(std::move(f));
    };
    // A finished operand text, in parentheses when the operand is compound.
    auto deliver = [&](nb::object text, bool compound) {
        if (compound) text = check(PyUnicode_FromFormat("(%U)", text.ptr()));
        check(PyList_Append(stack.back().parts.ptr(), text.ptr()));
    };
    start(self);
    while (true) {
        Frame& f = stack.back();
        if (f.i < PyTuple_GET_SIZE(f.ops.ptr())) {
            PyObject* op = PyTuple_GET_ITEM(f.ops.ptr(), f.i++);
            if (is_expression(op) && type_lookup(op, QN_STR("__str__")) == own_str) {
                start(op);
                continue;
            }
            deliver(check(PyObject_Str(op)), false);
            continue;
        }
        nb::object text;
        if (f.unary) {
            nb::object first = PyList_GET_SIZE(f.parts.ptr()) ? nb::borrow(PyList_GET_ITEM(f.parts.ptr(), 0)) : nb::str("");
            text = check(PyUnicode_Concat(f.sym.ptr(), first.ptr()));
        } else {
            nb::object sep = check(PyUnicode_FromFormat(" %U ", f.sym.ptr()));
            text = check(PyUnicode_Join(sep.ptr(), f.parts.ptr()));
        }
        bool compound = PyTuple_GET_SIZE(f.ops.ptr()) >= 2;
        stack.pop_back();
        if (stack.empty()) return text;
        deliver(text, compound);
    }
}

void def_expression_text(Class& c) {
    c.def({"__repr__", "self"}, [](nb::handle self) { return check(PyObject_Str(self.ptr())); });
    c.def({"__str__", "self"}, [](nb::handle self) {
        if (Py_EnterRecursiveCall(" while printing an expression")) throw_error();
        try {
            nb::object t = node_text(self.ptr());
            Py_LeaveRecursiveCall();
            return t;
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
    });
}

void def_atom_text(Class& c, Kind k) {
    if (k == K_AtomVariable)
        c.def({"__str__", "self"}, [](nb::handle self) { return field(self.ptr(), QN_STR("name")); });
    else
        c.def({"__str__", "self"},
              [](nb::handle self) { return check(PyObject_Str(field(self.ptr(), QN_STR("constant")).ptr())); });
}

}  // namespace modelling
