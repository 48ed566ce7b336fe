// Dict: a named group of parameters. Its value is a dict of the members'
// configured values; its description and constraints tree are its members'
// under their names.
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

namespace {

nb::object members(nb::handle self) { return getattr(self, QN_STR("dt")); }

void init(nb::handle self, nb::handle dt) {
    if (!PyDict_Check(dt.ptr())) raise(PyExc_TypeError, "Dict argument is expected to be a dict");
    for_items(dt, [](nb::handle key, nb::handle value) {
        if (!PyUnicode_Check(key.ptr())) raise(PyExc_ValueError, "Key in Dict is expected to be a string");
        check_flat_name(key);
        if (!is_parameter(value)) {
            py_print(value);
            raise(PyExc_ValueError,
                  "Value in Dict is expected to be a Configurable Parameter\nFailed on key: " + str(key));
        }
    });
    // The members are private to the group: changes to what the caller
    // passed do not reach it.
    setattr(self, QN_STR("dt"), deepcopy(dt));
    setattr(self, QN_STR("default"), nb::none());
    super_call(st.Dict, self, QN_STR("__init__"));
}

// Groups nest like Choice options (see choice.cpp): each walk over the
// members counts as one level of recursion.
bool in_domain(nb::handle self, nb::handle item) {
    if (!PyDict_Check(item.ptr())) return false;
    RecursionGuard guard(" while checking a Dict");
    nb::object dt = members(self);
    bool ok = true;
    for_items(item, [&](nb::handle name, nb::handle value) {
        if (!contains(dt, name)) return ok = false;
        nb::object member = getitem(dt, name);
        if (is_parameter(member) && !truthy(call_method(member, QN_STR("in_domain"), value))) return ok = false;
        return true;
    });
    return ok;
}

nb::object instantiate(nb::handle self, nb::handle cfg) {
    RecursionGuard guard(" while instantiating a Dict");
    nb::object dt = members(self);
    nb::dict instance;
    for_items(cfg, [&](nb::handle name, nb::handle value) {
        nb::object member = getitem(dt, name);
        if (!is_parameter(member))
            raise(PyExc_ValueError, "Provided instation value for a non parameterizable key");
        setitem(instance, name, call_method(member, QN_STR("instantiate"), value));
    });
    // Entries that are not parameters are fixed values.
    for_items(dt, [&](nb::handle name, nb::handle value) {
        if (!is_parameter(value)) setitem(instance, name, value);
    });
    nb::object keys = check(PyDict_Keys(instance.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        nb::handle key = PyList_GET_ITEM(keys.ptr(), i);
        if (contains(st.RESERVERD_WORDS, key))
            raise(PyExc_ValueError, "Word " + str(key) + " is reserved. Give your parameter a new name");
    }
    return instance;
}

// {name: member.<method>() for each member that is a parameter}.
nb::object per_member(nb::handle self, PyObject* method) {
    RecursionGuard guard(" while describing a Dict");
    nb::dict out;
    for_items(members(self), [&](nb::handle name, nb::handle value) {
        if (is_parameter(value)) setitem(out, name, call_method(value, method));
    });
    return out;
}

}  // namespace

void def_dict(nb::handle m) {
    Class c(m, "Dict", {st.Parameter}, "\n    Annotates a set of parameters all at once\n    ");
    c.attr("has_default", nb::handle(Py_False));
    c.def({"__init__", "self, dt: Dict[str, Parameter]",
           "\n        :param dt: Dictionary of pairs (string, parameter) to configure.\n\n"
           "        .. code-block:: python\n\n"
           "            >>> from quelmor.tuning import ac, Dict, Int\n"
           "            >>> @ac\n"
           "            ... def func(data, seed, d: Dict({'height': Int(3,10, default=7), "
           "'width': Int(1, 8, default=6)})):\n"
           "            ...     ...\n        "},
          init);
    c.def({"in_domain", "self, item"}, in_domain);
    c.def({"instantiate", "self, cfg"}, instantiate);
    c.def({"__eq__", "self, o"},
          [](nb::handle self, nb::handle o) { return equal_fields(self, o, st.Dict, {QN_STR("dt")}); });
    c.def({"get_params_dict", "self"}, [](nb::handle self) { return per_member(self, QN_STR("get_params")); });
    c.def({"get_constraints", "self"}, [](nb::handle self) { return per_member(self, QN_STR("get_constraints")); });
    st.Dict = c.finish().release();
}

}  // namespace basis
