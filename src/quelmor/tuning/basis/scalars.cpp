// The scalar parameter kinds: Int, Real, Bool and Categorical. Each knows its
// domain, hands a configured value through unchanged, describes itself as a
// terminal params description and is rebuilt from one.
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

namespace {

nb::object field(nb::handle self, PyObject* name) { return getattr(self, name); }

// The result has exactly the three keys and the list domain that check_if_terminal demands, so a
// further key here would make the description read as a group. Int(-10, 10) with default 0 gives
// type "integer", domain [-10, 10], default 0.
nb::object terminal(const char* type, nb::handle domain, nb::handle def) {
    nb::dict d;
    d["type"] = nb::str(type);
    d["domain"] = domain;
    d["default"] = def;
    return d;
}

// Builds a new list on each call, start before end: from_params_dict reads them back by position 0
// and 1.
nb::object bounds(nb::handle self) {
    nb::list l;
    l.append(field(self, QN_STR("start")));
    l.append(field(self, QN_STR("end")));
    return l;
}

// `isinstance(item, <types>) and item >= start and item <= end`.
nb::object range_in_domain(nb::handle self, nb::handle item, bool real) {
    // bool is a subclass of int in Python, so True passes this test and is then compared as 1. For
    // Int, 3.0 stops here with False; for Real, the int 3 goes on to the comparisons.
    bool typed = PyLong_Check(item.ptr()) || (real && PyFloat_Check(item.ptr()));
    if (!typed) return nb::borrow(Py_False);
    nb::object r = check(PyObject_RichCompare(item.ptr(), field(self, QN_STR("start")).ptr(), Py_GE));
    // Hands back the comparison's own result, as Python's `and` does, and leaves the end bound
    // unread. A NaN item ends here, since its comparison with start is false.
    if (!truthy(r)) return r;
    return check(PyObject_RichCompare(item.ptr(), field(self, QN_STR("end")).ptr(), Py_LE));
}

// No cast and no domain test: a value outside the domain comes back as the same object, with a new
// reference for the caller.
nb::object identity(nb::handle, nb::handle item) { return nb::borrow(item); }

const char* const kNote =
    "\n\n        **Note:** May be specified in the definition of the function.\n\n"
    "        .. code-block:: python\n\n";

// Int and Real: an inclusive range with an optional default.
void def_range(nb::handle m, const char* name, bool real) {
    std::string cls_doc = std::string("Annotates ") + (real ? "a real" : "an integer") + " parameter.\n    ";
    Class c(m, name, {st.Parameter}, cls_doc.c_str());
    c.attr("has_default", nb::handle(Py_True));
    std::string doc = std::string(
              "\n        :param start: Start of parameter range (inclusive)\n"
              "        :param end: End of parameter range (inclusive)\n"
              "        :param default: Default value of the parameter.") +
          kNote + "            >>> from quelmor.tuning import ac, " + name +
          "\n            >>> @ac\n" +
          (real ? "            ... def func(data, seed, p: Real(-1.3, 3.14) = 0.18):\n"
                : "            ... def func(data, seed, p: Int(-10, 10) = 0):\n") +
          "            ...     ...\n        ";
    const char* sig = real ? "self, start: float, end: float, default: float = None"
                           : "self, start: int, end: int, default: int = None";
    // The lambdas keep the address of the slot, not its content, because the class is stored there
    // only after they have been defined. They read the slot when they are called.
    nb::handle* self_cls = real ? &st.Real : &st.Int;
    c.def({"__init__", sig, doc.c_str()}, [self_cls](nb::handle self, nb::handle start, nb::handle end, nb::handle def) {
        setattr(self, QN_STR("start"), start);
        setattr(self, QN_STR("end"), end);
        setattr(self, QN_STR("default"), def);
        // Starts from this class rather than from the type of self, as super(Int, self).__init__()
        // would; from the type of self, a subclass instance would come back to this same method.
        super_call(*self_cls, self, QN_STR("__init__"));
    });
    c.def({"in_domain", "self, item"},
          [real](nb::handle self, nb::handle item) { return range_in_domain(self, item, real); });
    c.def({"instantiate", "self, item"}, identity);
    // Both names are string literals, which outlive def_range, so the lambda can keep the bare
    // pointer. A pointer into a local std::string would dangle once the function returns.
    const char* type = real ? "real" : "integer";
    c.def({"get_params_dict", "self"},
          [type](nb::handle self) { return terminal(type, bounds(self), field(self, QN_STR("default"))); });
    // Int(0, 1) and Real(0, 1) are unequal although their fields match, because equal_fields first
    // requires o to be an instance of this class.
    c.def({"__eq__", "self, o"}, [self_cls](nb::handle self, nb::handle o) {
        return equal_fields(self, o, *self_cls, {QN_STR("start"), QN_STR("end"), QN_STR("default")});
    });
    // Inverse of get_params_dict. The "type" entry is not read, so the caller must already have
    // picked the matching class.
    c.def_static({"from_params_dict", "params"}, [self_cls](nb::handle params) {
        nb::object start = getitem(getitem(params, QN_STR("domain")), 0);
        nb::object end = getitem(getitem(params, QN_STR("domain")), 1);
        nb::object def = getitem(params, QN_STR("default"));
        return nb::handle(*self_cls)(start, end, nb::arg("default") = def);
    });
    *self_cls = c.finish().release();
}

}  // namespace

// st.Parameter must hold the base class before this runs, since the new class is derived from it
// at definition.
void def_int(nb::handle m) { def_range(m, "Int", false); }
void def_real(nb::handle m) { def_range(m, "Real", true); }

void def_categorical(nb::handle m) {
    Class c(m, "Categorical", {st.Parameter}, "Annotates a categorical parameter.\n    ");
    c.attr("has_default", nb::handle(Py_True));
    const std::string doc = std::string(
                                       "\n        :param args: List of possible categorical values\n"
                                       "        :param default: Default value of the parameter.") +
                                   kNote +
                                   "            >>> from quelmor.tuning import ac, Categorical\n"
                                   "            >>> @ac\n"
                                   "            ... def func(data, seed, p: Categorical('A', 'B', 'C') = 'A'):\n"
                                   "            ...     ...\n        ";
    // Everything positional lands in args, so default can be given by keyword only:
    // Categorical('A', 'B') has two options and the default None.
    c.def({"__init__", "self, *args: List[str], default: str = None", doc.c_str()},
          [](nb::handle self, nb::tuple args, nb::handle def) {
              nb::object options = check(PySequence_List(args.ptr()));
              setattr(self, QN_STR("options"), options);
              Py_ssize_t n = PyList_GET_SIZE(options.ptr());
              // Rejecting an empty list here also makes from_params_dict fail with ValueError on
              // an empty domain, as it builds through this constructor.
              if (n == 0) raise(PyExc_ValueError, "Categoricals are not allowed without options");
              for (Py_ssize_t i = 0; i < n; ++i)
                  if (!PyUnicode_Check(PyList_GET_ITEM(options.ptr(), i)))
                      raise(PyExc_ValueError, "Categorical can only have strings as options");
              setattr(self, QN_STR("default"), def);
              super_call(st.Categorical, self, QN_STR("__init__"));
          });
    c.def({"in_domain", "self, item"}, [](nb::handle self, nb::handle item) {
        // The type test comes first, so a non-string is refused without being compared with the
        // options.
        return PyUnicode_Check(item.ptr()) && contains(field(self, QN_STR("options")), item);
    });
    c.def({"instantiate", "self, item"}, identity);
    c.def({"get_params_dict", "self"}, [](nb::handle self) {
        // A copy, so that a caller who edits the description leaves the parameter's own options
        // alone.
        nb::object domain = check(PySequence_List(field(self, QN_STR("options")).ptr()));
        return terminal("categorical", domain, field(self, QN_STR("default")));
    });
    c.def({"__eq__", "self, o"}, [](nb::handle self, nb::handle o) -> nb::object {
        // Must precede the reads below: an unrelated object need not have options, and comparing
        // with it should give False, not an attribute error.
        if (!is_instance(o, st.Categorical)) return nb::borrow(Py_False);
        // Options compare as sets: order and repetitions do not matter.
        nb::object mine = check(PySet_New(field(self, QN_STR("options")).ptr()));
        nb::object theirs = check(PySet_New(field(o, QN_STR("options")).ptr()));
        // Options A, B, A and options B, A both become the set {A, B}; the defaults then decide.
        nb::object r = check(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
        if (!truthy(r)) return r;
        return check(PyObject_RichCompare(field(self, QN_STR("default")).ptr(),
                                          field(o, QN_STR("default")).ptr(), Py_EQ));
    });
    c.def_static({"from_params_dict", "params"}, [](nb::handle params) {
        nb::object domain = getitem(params, QN_STR("domain"));
        nb::dict kw;
        // Passed by keyword because a positional default would be taken as one more option. Domain
        // ["A", "B"] with default "A" becomes Categorical("A", "B", default="A").
        kw["default"] = getitem(params, QN_STR("default"));
        return call_star(st.Categorical, star_args(st.Categorical, domain), kw);
    });
    st.Categorical = c.finish().release();
}

void def_bool(nb::handle m) {
    Class c(m, "Bool", {st.Parameter}, "\n    Annotates a boolean parameter.\n    ");
    c.attr("has_default", nb::handle(Py_True));
    const std::string doc = std::string("\n        :param default: Default value of the parameter. Defaults to None.") +
                                   kNote +
                                   "            >>> from quelmor.tuning import ac, Bool\n"
                                   "            >>> @ac\n"
                                   "            ... def func(data, seed, p: Bool() = True):\n"
                                   "            ...     ...\n        ";
    c.def({"__init__", "self, default: bool = None", doc.c_str()}, [](nb::handle self, nb::handle def) {
        setattr(self, QN_STR("default"), def);
        super_call(st.Bool, self, QN_STR("__init__"));
    });
    // Only True and False pass; 1 and "True" do not. The comparison with 0 turns the C int into a
    // bool, so Python receives a bool too.
    c.def({"in_domain", "self, item"}, [](nb::handle, nb::handle item) { return PyBool_Check(item.ptr()) != 0; });
    c.def({"instantiate", "self, item"}, identity);
    c.def({"get_params_dict", "self"}, [](nb::handle self) {
        nb::list domain;
        // The domain lists texts, while the default stays the object that was configured.
        // from_params_dict rebuilds from the default alone and ignores this list.
        domain.append(nb::str("True"));
        domain.append(nb::str("False"));
        return terminal("bool", domain, field(self, QN_STR("default")));
    });
    // The domain is the same for each Bool, which leaves the default as the only field to compare.
    c.def({"__eq__", "self, o"},
          [](nb::handle self, nb::handle o) { return equal_fields(self, o, st.Bool, {QN_STR("default")}); });
    c.def_static({"from_params_dict", "params"}, [](nb::handle params) {
        return st.Bool(nb::arg("default") = getitem(params, QN_STR("default")));
    });
    // release() gives up ownership without dropping the reference, so the class stays alive for
    // the methods above, which look it up in st.Bool at each call.
    st.Bool = c.finish().release();
}

}  // namespace basis
