// The expression node classes: constructors, predicates, operand listings,
// the Boolean constants and Bool.parse. Each class body is assembled here in
// its documented order; the members specified elsewhere come from the other
// files of the module through the def_* pieces of model.hpp.
#include <string>

#include "model.hpp"
#include "qn_doc.hpp"
#include "qn_pyobj.hpp"

namespace modelling {

using namespace qn;

namespace {

// ------------------------------------------------------------ helpers

PyObject* const* items_of(nb::handle tuple) { return &PyTuple_GET_ITEM(tuple.ptr(), 0); }
Py_ssize_t size_of(nb::handle tuple) { return PyTuple_GET_SIZE(tuple.ptr()); }

// The direct C++ call is taken only while the name still resolves on self to the function stored
// in S.unpack_args. An override in a Python subclass goes through an ordinary method call instead,
// and it receives args alone: may_keep has no meaning for it.
nb::object unpack_via_self(PyObject* self, PyObject* args, bool may_keep) {
    if (resolves(self, QN_STR("_unpack_args"), S.unpack_args)) return unpack_args(args, may_keep);
    return call_method(nb::handle(self), QN_STR("_unpack_args"), nb::handle(args));
}

// Same choice as unpack_via_self. What an override returns is ignored, so it can refuse the
// operands only by raising.
void assert_via_self(PyObject* self) {
    if (resolves(self, QN_STR("assert_boolean_operands"), S.assert_boolean_operands))
        return assert_boolean_operands(self);
    call_method(nb::handle(self), QN_STR("assert_boolean_operands"));
}

// Moves the items into a new tuple. PyTuple_SET_ITEM steals a reference, so release() hands over
// the one each item holds; the vector keeps its length but its entries are empty afterwards.
nb::object tuple_of(std::vector<nb::object>& items) {
    nb::object t = check(PyTuple_New((Py_ssize_t)items.size()));
    for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, items[i].release().ptr());
    return t;
}

// The name pattern "[_a-zA-Z][A-Za-z0-9_]*" matched in full, for a str.
bool plain_name(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    // The pattern demands a first character, so the empty string has to fail here; the loop below
    // would let it through.
    if (n == 0) return false;
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        // Digits count only from the second character on: "x1" passes, "1x" fails at i = 0. An
        // accented letter lies outside the ASCII ranges and fails anywhere.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Returns the name the node should carry and stores nothing itself; name_and_check writes the
// result back. It reads the name from self, so that attribute must be set before the call.
nb::object check_name(PyObject* self) {
    nb::object name = field(self, QN_STR("name"));
    // None asks for a generated name: the 32 hex digits of a new uuid4, returned ahead of the
    // pattern test below.
    if (name.is_none()) {
        nb::object u = call(getattr(nb::handle(S.uuid), QN_STR("uuid4")));
        return getattr(u, QN_STR("hex"));
    }
    // The pattern is read through self, so a subclass may replace it. The C++ scan stands in for
    // it only when it is the very object compiled in def_nodes_to_and and the name is an exact
    // str; other combinations go to the pattern's own fullmatch.
    nb::object pattern = field(self, QN_STR("name_pattern"));
    bool ok = pattern.ptr() == S.name_pattern && PyUnicode_CheckExact(name.ptr())
                  ? plain_name(name.ptr())
                  : truthy(call_method(pattern, QN_STR("fullmatch"), name));
    if (ok) return name;
    nb::object msg = check(PyUnicode_Concat(nb::str("Invalid name ").ptr(), name.ptr()));
    raise_obj(nb::handle(PyExc_ValueError), msg);
}

// ------------------------------------------------------------ class building

void def_answer(Class& c, const char* name, Answer a, std::vector<std::pair<PyObject*, Answer>>* table) {
    // Defines a method with a fixed answer and, given a table, records the function object beside
    // that answer. C++ code can then look a method up on a type, compare pointers and know the
    // result without a Python call; an override is a different object and is not matched. The
    // table receives an owned reference, which keeps the recorded address valid.
    if (a == A_TRUE)
        c.def({name, "self"}, [](nb::handle) { return true; });
    else
        c.def({name, "self"}, [](nb::handle) { return false; });
    if (table) table->push_back({c.member(name).release().ptr(), a});
}

void fully_boolean_answer_member(Class& c, Answer a) { def_answer(c, "is_fully_boolean", a, &S.fully_boolean_fns); }

// Ends the class body and registers the class under its kind. Later definitions name their bases
// through S.cls, so a base has to pass through here before the first class derived from it is
// begun.
PyObject* finish(Class& c, Kind k) {
    PyObject* cls = c.finish().release().ptr();
    register_class(k, cls);
    return cls;
}

// Stores an owned reference to the function just defined, so it must follow the matching c.def.
// Slots filled this way are what resolves() and the pointer comparisons in this module test
// against to tell a built-in method from an override.
void keep(PyObject*& slot, Class& c, const char* name) { slot = c.member(name).release().ptr(); }

void symbol(Class& c, const char* text) { c.attr("symbol", nb::str(text)); }

// An n-ary class; `order` lists the members after __init__ in body order:
// e evaluate, f is_fully_boolean, c is_clause, o operate, t the Tseitin steps.
void nary_class(nb::handle m, Kind k, const char* name, const char* sym, const std::string& doc, Answer fb,
                const char* order) {
    Class c(m, name, {nb::handle(S.cls[K_AbelianSemiGroup])}, doc.c_str());
    symbol(c, sym);
    // The tuple collected for *args belongs to this call alone, which is why may_keep is true: for
    // And(a, b) it can become the operands without being copied.
    c.def({"__init__", "self, *args"}, [k](nb::handle self, nb::tuple args) { nary_init(self.ptr(), k, args.ptr(), true); });
    keep(S.init[k], c, "__init__");
    // Walks the letters one by one, so "feto" defines is_fully_boolean, evaluate, the Tseitin
    // steps and operate in that sequence. A letter without a case is skipped silently, and fb has
    // an effect only if the string contains f.
    for (const char* o = order; *o; ++o) {
        switch (*o) {
            case 'e':
                def_evaluate(c, k);
                break;
            case 'f':
                fully_boolean_answer_member(c, fb);
                break;
            case 'o':
                def_operate(c, k);
                break;
            case 't':
                def_tseytin(c, k);
                break;
            case 'c':
                // Only Or asks for this member; the other n-ary classes inherit the constant False
                // from Expression. With no operands the loop finds nothing to object to and the
                // answer is True.
                c.def({"is_clause", "self"}, [](nb::handle self) {
                    // False at the first operand that is not a literal.
                    nb::object ops = field(self.ptr(), QN_STR("operands"));
                    nb::object it = check(PyObject_GetIter(ops.ptr()));
                    while (PyObject* raw = PyIter_Next(it.ptr())) {
                        nb::object op = nb::steal(raw);
                        if (!literal(op.ptr())) return false;
                    }
                    // PyIter_Next returns null both at the end and on failure, so the pending
                    // error has to be looked for before the loop's end is taken as an answer.
                    if (PyErr_Occurred()) throw_error();
                    return true;
                });
                break;
        }
    }
    finish(c, k);
}

void comparison_class(nb::handle m, Kind k, const char* name, const char* sym, const char* doc_line) {
    Class c(m, name, {nb::handle(S.cls[K_PseudoBooleanExpression])}, docstring({doc_line}).c_str());
    symbol(c, sym);
    // Equality defines evaluate before the Tseitin steps and the four orderings define them after;
    // the two tests around def_evaluate differ only in the member order they produce.
    if (k != K_Equality) def_tseytin(c, k);
    def_evaluate(c, k);
    if (k == K_Equality) def_tseytin(c, k);
    finish(c, k);
}

}  // namespace

// ------------------------------------------------------------ constructor bodies

bool list_or_tuple(PyObject* o) {
    if (PyList_Check(o) || PyTuple_Check(o)) return true;
    // Exact nodes, ints, strings, None, floats and bools are ruled out cheaply. What is left goes
    // through isinstance, which can run Python code, since it also honours an object's own
    // __class__.
    if (exact_kind(o) != K_NONE || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || o == Py_None ||
        PyFloat_CheckExact(o) || PyBool_Check(o))
        return false;
    // Built on first use and kept for the life of the process, so that later calls allocate
    // nothing.
    static PyObject* both = PyTuple_Pack(2, (PyObject*)&PyList_Type, (PyObject*)&PyTuple_Type);
    int r = PyObject_IsInstance(o, both);
    if (r < 0) throw_error();
    return r == 1;
}

// Gives the node a record of its own under _properties; a new one is made on each call, so nodes
// do not share it.
void expression_init(PyObject* self) {
    nb::object record = new_record();
    set_field(self, QN_STR("_properties"), record.ptr());
}

// Turns constructor arguments into the operand tuple. Lists and tuples among them are opened one
// level and their elements converted by expression_dispatch, while arguments given directly are
// kept as they are: (a, [1, b], 2) becomes a, the converted 1, the converted b, and the plain 2.
// If there is nothing to open, nothing is converted.
nb::object unpack_args(PyObject* args, bool may_keep) {
    nb::object seq = PyTuple_CheckExact(args) ? nb::borrow(args) : check(PySequence_Tuple(args));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    bool open = false;
    PyTypeObject* plain = nullptr;  // the last type found not to be opened
    for (Py_ssize_t i = 0; i < n && !open; ++i) {
        PyObject* item = PyTuple_GET_ITEM(seq.ptr(), i);
        // Long runs of one type cost one test: for a thousand Bool operands list_or_tuple runs
        // once and the rest are pointer comparisons.
        if (Py_TYPE(item) == plain) continue;
        open = list_or_tuple(item);
        // Only classes that isinstance answers from the type alone.
        if (!open && (exact_kind(item) != K_NONE || PyLong_CheckExact(item))) plain = Py_TYPE(item);
    }
    if (!open) {
        // tuple(result): a new tuple, unless the caller hands over its own.
        if (may_keep) return seq;
        if (n == 0) return check(PyTuple_New(0));
        nb::object t = check(PyTuple_New(n));
        // The source tuple keeps its references, so each item needs a new one for PyTuple_SET_ITEM
        // to steal.
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(seq.ptr(), i)));
        return t;
    }
    std::vector<nb::object> out;
    out.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* arg = PyTuple_GET_ITEM(seq.ptr(), i);
        if (!list_or_tuple(arg)) {
            out.push_back(nb::borrow(arg));
            continue;
        }
        if (PyList_CheckExact(arg) || PyTuple_CheckExact(arg)) {
            // Index each time: converting may run code that changes a list.
            for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(arg); ++j) {
                // The borrowed element gets its own reference before conversion, because code run
                // by the conversion could remove it from the list and free it.
                nb::object e = nb::borrow(PySequence_Fast_GET_ITEM(arg, j));
                out.push_back(expression_dispatch(e.ptr()));
            }
            continue;
        }
        // A subclass of list or tuple may define its own __iter__, so it is read by the iterator
        // protocol rather than straight from its storage.
        nb::object it = check(PyObject_GetIter(arg));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object e = nb::steal(raw);
            out.push_back(expression_dispatch(e.ptr()));
        }
        if (PyErr_Occurred()) throw_error();
    }
    return tuple_of(out);
}

// Raises at the first operand that is not fully Boolean and returns quietly otherwise, also when
// there are no operands. The operands come from list_operands, so a constructor must have stored
// them before calling this.
void assert_boolean_operands(PyObject* self) {
    nb::object ops = list_operands(self);
    PyTypeObject* known = nullptr;  // a type already answering True natively
    auto one = [&](PyObject* op) {
        if (Py_TYPE(op) == known) return;
        // The answer is found from the type alone where is_fully_boolean is one of the registered
        // functions. A_FALSE falls out of the switch to the TypeError below.
        switch (fully_boolean_answer(Py_TYPE(op))) {
            case A_TRUE:
                known = Py_TYPE(op);
                return;
            case A_FALSE:
                break;
            // The type still has Expression's own is_fully_boolean, which raises when called; the
            // same error is raised here without the call.
            case A_RAISE:
                raise_on_type(op);
            default:
                known = nullptr;  // user code ran; classes may have changed
                // An unregistered is_fully_boolean is called on each operand and its type is not
                // remembered, since the result may depend on the instance.
                if (truthy(call_method(nb::handle(op), QN_STR("is_fully_boolean")))) return;
        }
        raise(PyExc_TypeError, "Unexpected non boolean operand in a boolean expression");
    };
    if (PyTuple_CheckExact(ops.ptr()) || PyList_CheckExact(ops.ptr())) {
        // The size is read again on each round because an operand's Python method may change the
        // list meanwhile.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(ops.ptr()); ++i) {
            PyObject* op = PySequence_Fast_GET_ITEM(ops.ptr(), i);
            if (Py_TYPE(op) == known) continue;
            // Keeps the operand alive while its own method runs, even if that method removes it
            // from the container. The test above skips this cost for a type already known.
            nb::object hold = nb::borrow(op);
            one(op);
        }
        return;
    }
    nb::object it = check(PyObject_GetIter(ops.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object op = nb::steal(raw);
        one(op.ptr());
    }
    if (PyErr_Occurred()) throw_error();
}

// Shared constructor body of the n-ary classes. The order matters: operands are unpacked, stored
// on self, counted, and only then checked, as the check reads them back from self. Add and
// Multiply take any operands; And and Or accept even none.
void nary_init(PyObject* self, Kind k, PyObject* args, bool may_keep) {
    base_init(self, k);
    nb::object ops = unpack_via_self(self, args, may_keep);
    set_field(self, QN_STR("operands"), ops.ptr());
    if (k == K_Xor || k == K_Iff) {
        // The count is taken after unpacking, so Xor([a, b]) passes with its single list argument,
        // while Xor(a) is refused with "found 1". PyObject_Length is used because an override of
        // _unpack_args may return something other than a tuple.
        Py_ssize_t n = PyObject_Length(ops.ptr());
        if (n < 0) throw_error();
        if (n < 2) {
            // The two classes raise different types, ValueError for Xor and plain Exception for
            // Iff, so a handler for ValueError does not catch the second.
            if (k == K_Xor) raise(PyExc_ValueError, "Expected at least two operands, found " + std::to_string(n));
            raise(PyExc_Exception, "Iff requires at least 2 operands, but found " + std::to_string(n));
        }
    }
    if (k == K_And || k == K_Or || k == K_Xor || k == K_Iff) assert_via_self(self);
}

static void set_sides(PyObject* self, PyObject* left, PyObject* right) {
    nb::object l, r;
    // The lookup is made on Expression itself, not on self: replacing the function on that class
    // takes effect, while an override in a subclass is not consulted.
    PyObject* f = qn::mro_lookup(reinterpret_cast<PyTypeObject*>(S.cls[K_Expression]), QN_STR("_dispatch_elements"));
    if (f && f == S.dispatch_elements) {
        l = expression_dispatch(left);
        r = expression_dispatch(right);
    } else {
        nb::object fn = getattr(nb::handle(S.cls[K_Expression]), QN_STR("_dispatch_elements"));
        nb::object sides[2];
        unpack(call(fn, nb::handle(left), nb::handle(right)), 2, sides);
        l = sides[0];
        r = sides[1];
    }
    // Both sides are converted before either is stored, so a failed conversion leaves left and
    // right untouched.
    set_field(self, QN_STR("left"), l.ptr());
    set_field(self, QN_STR("right"), r.ptr());
}

void binary_init(PyObject* self, PyObject* left, PyObject* right) {
    base_init(self, K_BiExpression);
    set_sides(self, left, right);
}

// The sides are passed up through base_init, since this body does not store them itself. They must
// be in place before assert_via_self, which lists them.
void if_init(PyObject* self, PyObject* left, PyObject* right) {
    PyObject* argv[] = {left, right};
    base_init(self, K_If, argv, 2);
    assert_via_self(self);
}

// Minus stores its operand exactly as given, so a node such as Minus(3) can hold a plain int. Not
// converts its operand first and then insists that it is fully Boolean.
void unary_init(PyObject* self, Kind k, PyObject* operand) {
    base_init(self, k);
    if (k == K_Minus) return set_field(self, QN_STR("operand"), operand);
    nb::object op = expression_dispatch(operand);
    set_field(self, QN_STR("operand"), op.ptr());
    assert_via_self(self);
}

static void name_and_check(PyObject* self, PyObject* name) {
    // The raw name is stored first because _check_name takes no argument and reads it from self;
    // the checked or generated name then replaces it. If the check raises, the raw name is what
    // stays on the node.
    set_field(self, QN_STR("name"), name);
    nb::object checked = resolves(self, QN_STR("_check_name"), S.check_name)
                             ? check_name(self)
                             : call_method(nb::handle(self), QN_STR("_check_name"));
    set_field(self, QN_STR("name"), checked.ptr());
}

void variable_init(PyObject* self, PyObject* name) {
    base_init(self, K_AtomVariable);
    name_and_check(self, name);
}

static void set_constant(PyObject* self, PyObject* constant) {
    // A bool passes, being a subclass of int, and is stored unchanged; a float such as 1.0 is
    // refused.
    if (!isinst(constant, reinterpret_cast<PyObject*>(&PyLong_Type)))
        raise(PyExc_TypeError, "Expected an int, but found " + type_str(constant));
    set_field(self, QN_STR("constant"), constant);
}

void int_constant_init(PyObject* self, PyObject* constant) {
    base_init(self, K_IntConstant);
    set_constant(self, constant);
}

// A negation is a literal only directly above a variable that is itself one: ~b is for a Bool b,
// while ~~b and ~(a & b) are not, because their operand is no AtomVariable.
nb::object not_is_literal(PyObject* self) {
    nb::object op = field(self, QN_STR("operand"));
    if (!isinst(op.ptr(), S.cls[K_AtomVariable])) return nb::borrow(Py_False);
    // The registered functions answer without a Python call. For an override the method is called
    // and its result is returned as it is, not reduced to True or False.
    PyObject* fn = type_lookup(op.ptr(), QN_STR("is_literal"));
    for (auto& [f, a] : S.literal_fns)
        if (f == fn) return nb::borrow(a == A_TRUE ? Py_True : Py_False);
    return call_method(op, QN_STR("is_literal"));
}

// ------------------------------------------------------------ the classes

void def_expression(nb::handle m) {
    Class c(m, "Expression", {},
            docstring({"A general class for boolean/mathematical expressions.", "It is the most general class.",
                       "An expression can be: A constant, a variable, a constraint, or an operation."})
                .c_str());
    c.def({"__init__", "self"}, [](nb::handle self) { expression_init(self.ptr()); });
    keep(S.init[K_Expression], c, "__init__");
    def_expression_bool(c);
    def_expression_equality(c);
    def_expression_conversion(c);
    def_expression_evaluate_constant(c);
    def_expression_operators(c);
    def_expression_unify(c);
    // Only a default that raises: node classes with operands, and the atoms, replace it with their
    // own listing.
    c.def({"list_operands", "self"}, [](nb::handle self) -> nb::object { raise_on_type(self.ptr()); });
    keep(S.list_operands[K_Expression], c, "list_operands");
    def_expression_maps(c);
    def_expression_hash(c);
    def_expression_listing(c);
    c.def({"is_fully_boolean", "self"}, [](nb::handle self) -> nb::object { raise_on_type(self.ptr()); });
    // Recorded by hand because def_answer can produce only the fixed answers True and False, while
    // this one has to be known as the version that raises.
    S.fully_boolean_fns.push_back({c.member("is_fully_boolean").release().ptr(), A_RAISE});
    def_expression_tseytin(c);
    c.def({"assert_boolean_operands", "self"}, [](nb::handle self) { assert_boolean_operands(self.ptr()); });
    keep(S.assert_boolean_operands, c, "assert_boolean_operands");
    def_expression_text(c);
    def_answer(c, "is_clause", A_FALSE, nullptr);
    def_answer(c, "is_literal", A_FALSE, &S.literal_fns);
    def_answer(c, "is_unitary", A_FALSE, &S.unitary_fns);
    def_expression_folding(c);
    finish(c, K_Expression);
}

// Bases come before the classes derived from them, and each block closes its class before the next
// begins. def_nodes_after_and builds on AbelianSemiGroup, UnitaryExpression and BiExpression, so
// this function has to run first.
void def_nodes_to_and(nb::handle m) {
    {
        Class c(m, "Operation", {nb::handle(S.cls[K_Expression])});
        finish(c, K_Operation);
    }
    {
        Class c(m, "AbelianSemiGroup", {nb::handle(S.cls[K_Operation])},
                docstring({"A class representing an Abelian semi-group, a fancy term for expressions that have "
                           "associative and commutative operations (like addition).",
                           "It is used to represent N-operands operations."})
                    .c_str());
        // Hands its arguments up and stores no operands; nary_init does that for the concrete
        // classes.
        c.def({"__init__", "self, *args, **kwargs"}, [](nb::handle self, nb::tuple args, nb::dict kwargs) {
            base_init(self.ptr(), K_AbelianSemiGroup, items_of(args), size_of(args), kwargs.ptr());
        });
        keep(S.init[K_AbelianSemiGroup], c, "__init__");
        // A Python caller may go on using its own args, so may_keep is false and a non-empty tuple
        // with nothing to open is copied.
        c.def({"_unpack_args", "self, args"},
              [](nb::handle, nb::handle args) { return unpack_args(args.ptr(), false); });
        keep(S.unpack_args, c, "_unpack_args");
        def_semigroup_flatten(c);
        def_semigroup_folding(c);
        // Returns the stored operands object itself, with no copy made here.
        c.def({"list_operands", "self"}, [](nb::handle self) { return field(self.ptr(), QN_STR("operands")); });
        keep(S.list_operands[K_AbelianSemiGroup], c, "list_operands");
        def_semigroup_unify(c);
        finish(c, K_AbelianSemiGroup);
    }
    {
        Class c(m, "UnitaryExpression", {nb::handle(S.cls[K_Operation])},
                docstring({"A class for expressions with only one operand"}).c_str());
        c.def({"__init__", "self, *args, **kwargs"}, [](nb::handle self, nb::tuple args, nb::dict kwargs) {
            base_init(self.ptr(), K_UnitaryExpression, items_of(args), size_of(args), kwargs.ptr());
        });
        keep(S.init[K_UnitaryExpression], c, "__init__");
        def_answer(c, "is_unitary", A_TRUE, &S.unitary_fns);
        c.def({"list_operands", "self"},
              [](nb::handle self) { return nb::make_tuple(field(self.ptr(), QN_STR("operand"))); });
        keep(S.list_operands[K_UnitaryExpression], c, "list_operands");
        finish(c, K_UnitaryExpression);
    }
    {
        Class c(m, "BiExpression", {nb::handle(S.cls[K_Operation])},
                docstring({"A class for expressions with two operands (like If, Power).",
                           "Used for operations that do not fit the AbelianSemiGroup definition."})
                    .c_str());
        // left and right are consumed here and only the surplus arguments travel on to the base;
        // set_sides then converts both, so x - 1 holds a node on its right and not a bare int.
        c.def({"__init__", "self, left, right, *args, **kwargs"},
              [](nb::handle self, nb::handle left, nb::handle right, nb::tuple args, nb::dict kwargs) {
                  base_init(self.ptr(), K_BiExpression, items_of(args), size_of(args), kwargs.ptr());
                  set_sides(self.ptr(), left.ptr(), right.ptr());
              });
        keep(S.init[K_BiExpression], c, "__init__");
        c.def({"list_operands", "self"}, [](nb::handle self) {
            nb::object l = field(self.ptr(), QN_STR("left"));
            return nb::make_tuple(l, field(self.ptr(), QN_STR("right")));
        });
        keep(S.list_operands[K_BiExpression], c, "list_operands");
        finish(c, K_BiExpression);
    }
    {
        Class c(m, "PseudoBooleanExpression", {nb::handle(S.cls[K_BiExpression])},
                docstring({"A class for pseudo boolean expressions (like LessOrEqual, GreaterOrEqual, etc.)"}).c_str());
        // The five comparisons inherit this True, whatever their sides are. For an Int x and a
        // Bool b, And(b, x < 3) is therefore accepted, whereas And(b, x) raises TypeError.
        fully_boolean_answer_member(c, A_TRUE);
        finish(c, K_PseudoBooleanExpression);
    }
    comparison_class(m, K_Equality, "Equality", "==", "A class for equality constraints");
    comparison_class(m, K_LessThan, "LessThan", "<", "A class for less than constraints");
    comparison_class(m, K_LessOrEqual, "LessOrEqual", "<=", "A class for less or equal constraints");
    comparison_class(m, K_GreaterThan, "GreaterThan", ">", "A class for greater than constraints");
    comparison_class(m, K_GreaterOrEqual, "GreaterOrEqual", ">=", "A class for greater or equal constraints");
    {
        Class c(m, "Atom", {nb::handle(S.cls[K_Expression])},
                docstring({"A class for atoms in expressions.", "An atom is a variable or a constant."}).c_str());
        def_atom_folding(c);
        finish(c, K_Atom);
    }
    {
        Class c(m, "AtomVariable", {nb::handle(S.cls[K_Atom])},
                docstring({"A class for variables in expressions.",
                           "This class represents actual variables of the problem."})
                    .c_str());
        // plain_name is a hand-written equivalent of this pattern and check_name uses it whenever
        // the attribute is this object, so a change to the text must be made in both places.
        nb::object pattern = call(getattr(import("re"), QN_STR("compile")), nb::str("[_a-zA-Z][A-Za-z0-9_]*"));
        // A second reference is taken for the identity test in check_name, apart from the one held
        // by the class attribute.
        S.name_pattern = nb::object(pattern).release().ptr();
        c.attr("name_pattern", pattern);
        c.def({"__init__", "self, name, *args, **kwargs"},
              [](nb::handle self, nb::handle name, nb::tuple args, nb::dict kwargs) {
                  base_init(self.ptr(), K_AtomVariable, items_of(args), size_of(args), kwargs.ptr());
                  name_and_check(self.ptr(), name.ptr());
              });
        keep(S.init[K_AtomVariable], c, "__init__");
        def_atom_equality(c, K_AtomVariable);
        c.def({"_check_name", "self"}, [](nb::handle self) { return check_name(self.ptr()); });
        keep(S.check_name, c, "_check_name");
        def_evaluate(c, K_AtomVariable);
        def_atom_text(c, K_AtomVariable);
        // Atoms answer with a new empty list while the unary and two-sided classes answer with
        // tuples, so code using list_operands must cope with both types.
        c.def({"list_operands", "self"}, [](nb::handle) { return nb::list(); });
        keep(S.list_operands[K_AtomVariable], c, "list_operands");
        def_atom_map(c, K_AtomVariable);
        finish(c, K_AtomVariable);
    }
    {
        Class c(m, "IntConstant", {nb::handle(S.cls[K_Atom])},
                docstring({"A class for constants in expressions."}).c_str());
        c.def({"__init__", "self, constant, *args, **kwargs"},
              [](nb::handle self, nb::handle constant, nb::tuple args, nb::dict kwargs) {
                  base_init(self.ptr(), K_IntConstant, items_of(args), size_of(args), kwargs.ptr());
                  set_constant(self.ptr(), constant.ptr());
              });
        keep(S.init[K_IntConstant], c, "__init__");
        def_atom_equality(c, K_IntConstant);
        def_evaluate(c, K_IntConstant);
        def_atom_text(c, K_IntConstant);
        c.def({"list_operands", "self"}, [](nb::handle) { return nb::list(); });
        keep(S.list_operands[K_IntConstant], c, "list_operands");
        def_atom_map(c, K_IntConstant);
        finish(c, K_IntConstant);
    }
    {
        Class c(m, "Bool", {nb::handle(S.cls[K_AtomVariable])}, docstring({"A class for Boolean variables."}).c_str());
        // Stores nothing itself: the name goes up through base_init to be stored and checked on
        // the way.
        c.def({"__init__", "self, name"}, [](nb::handle self, nb::handle name) {
            PyObject* argv[] = {name.ptr()};
            base_init(self.ptr(), K_Bool, argv, 1);
        });
        keep(S.init[K_Bool], c, "__init__");
        c.def_static({"parse", "txt"}, [](nb::handle txt) {
            // Looked up at each call, as the module's global name.
            return call(qn::global(S.module, QN_STR("parse_boolean_environment")), txt);
        });
        // not_is_literal finds this function in the table when it looks at a negated Bool, which
        // is how ~b is recognised without a call.
        def_answer(c, "is_literal", A_TRUE, &S.literal_fns);
        fully_boolean_answer_member(c, A_TRUE);
        def_tseytin(c, K_Bool);
        c.def_static({"get_constant", "value"}, [](nb::handle value) { return get_constant(value.ptr()); });
        keep(S.get_constant, c, "get_constant");
        PyObject* Bool = finish(c, K_Bool);
        // The two shared constants, made by calling the module's Bool.
        nb::object b = getattr(m, QN_STR("Bool"));
        // Both constants need the finished class, and their names take the ordinary route through
        // the name check, which they pass: letters and underscores only.
        nb::object t = call(b, nb::str("__CONSTANT_TRUE__"));
        setattr(nb::handle(Bool), QN_STR("TRUE"), t);
        // The class attribute has its own reference; release() leaves the other one with S.TRUE,
        // so the object outlives even a replaced attribute.
        S.TRUE = t.release().ptr();
        nb::object f = call(b, nb::str("__CONSTANT_FALSE__"));
        setattr(nb::handle(Bool), QN_STR("FALSE"), f);
        S.FALSE = f.release().ptr();
    }
    {
        Class c(m, "Int", {nb::handle(S.cls[K_AtomVariable])}, docstring({"A class for integer variables."}).c_str());
        c.def({"__init__", "self, name"}, [](nb::handle self, nb::handle name) {
            PyObject* argv[] = {name.ptr()};
            base_init(self.ptr(), K_Int, argv, 1);
        });
        keep(S.init[K_Int], c, "__init__");
        // Makes the Boolean constructors refuse an Int operand. is_literal is not redefined here,
        // so the False from Expression applies.
        fully_boolean_answer_member(c, A_FALSE);
        finish(c, K_Int);
    }
    nary_class(m, K_Add, "Add", "+", docstring({"A class for addition expressions."}), A_FALSE, "efo");
    {
        Class c(m, "Substract", {nb::handle(S.cls[K_BiExpression])},
                docstring({"A class for substraction expressions."}).c_str());
        symbol(c, "-");
        def_evaluate(c, K_Substract);
        def_operate(c, K_Substract);
        finish(c, K_Substract);
    }
    nary_class(m, K_And, "And", "&", docstring({"A class for conjunction expressions."}), A_TRUE, "feto");
}

void def_nodes_after_and(nb::handle m) {
    nary_class(m, K_Xor, "Xor", "^", docstring({"A class for exclusive disjunction expressions."}), A_TRUE, "feto");
    nary_class(m, K_Or, "Or", "|", docstring({"A class for disjunction expressions."}), A_TRUE, "ecfto");
    // One text serves both Not and Minus, so an edit here shows in the documentation of each.
    const std::string negation = docstring({"A class for negation expressions."});
    {
        Class c(m, "Not", {nb::handle(S.cls[K_UnitaryExpression])}, negation.c_str());
        symbol(c, "~");
        c.def({"__init__", "self, operand"},
              [](nb::handle self, nb::handle operand) { unary_init(self.ptr(), K_Not, operand.ptr()); });
        keep(S.init[K_Not], c, "__init__");
        c.def({"is_literal", "self"}, [](nb::handle self) { return not_is_literal(self.ptr()); });
        // Kept in a slot of its own and not in S.literal_fns, because the answer depends on the
        // operand and cannot be read from the type.
        keep(S.not_is_literal, c, "is_literal");
        fully_boolean_answer_member(c, A_TRUE);
        def_evaluate(c, K_Not);
        def_tseytin(c, K_Not);
        def_operate(c, K_Not);
        finish(c, K_Not);
    }
    {
        Class c(m, "Minus", {nb::handle(S.cls[K_UnitaryExpression])}, negation.c_str());
        symbol(c, "-");
        c.def({"__init__", "self, operand"},
              [](nb::handle self, nb::handle operand) { unary_init(self.ptr(), K_Minus, operand.ptr()); });
        keep(S.init[K_Minus], c, "__init__");
        def_evaluate(c, K_Minus);
        def_operate(c, K_Minus);
        fully_boolean_answer_member(c, A_FALSE);
        finish(c, K_Minus);
    }
    {
        Class c(m, "If", {nb::handle(S.cls[K_BiExpression])}, docstring({"A class for implication expressions."}).c_str());
        symbol(c, "->");
        // Forwards whatever it is given, so a wrong number of sides is reported further up; the
        // Boolean check comes after, when left and right exist.
        c.def({"__init__", "self, *args, **kwargs"}, [](nb::handle self, nb::tuple args, nb::dict kwargs) {
            base_init(self.ptr(), K_If, items_of(args), size_of(args), kwargs.ptr());
            assert_via_self(self.ptr());
        });
        keep(S.init[K_If], c, "__init__");
        def_evaluate(c, K_If);
        fully_boolean_answer_member(c, A_TRUE);
        def_operate(c, K_If);
        def_tseytin(c, K_If);
        finish(c, K_If);
    }
    // Being n-ary, Iff(a, b, c) is a single node; nary_init sets the lower limit of two operands.
    nary_class(m, K_Iff, "Iff", "<->",
               docstring({"A class for equivalence expressions.", "Notice that Iff is a semi-group, not a bi-expression."}),
               A_TRUE, "efot");
    nary_class(m, K_Multiply, "Multiply", "*", docstring({"A class for multiplication expressions."}), A_FALSE, "eof");
    {
        Class c(m, "Power", {nb::handle(S.cls[K_BiExpression])}, docstring({"A class for power expressions."}).c_str());
        symbol(c, "**");
        def_evaluate(c, K_Power);
        def_operate(c, K_Power);
        fully_boolean_answer_member(c, A_FALSE);
        finish(c, K_Power);
    }
}

}  // namespace modelling
