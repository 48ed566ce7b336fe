// Target descriptions: the params description and the constraints tree of
// anything that is tuned. A black box describes itself; any other callable
// is described by the declarations of its signature.
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

namespace {

// The black-box module imports this one while it loads, so its base class
// is looked up only when a target is described.
Late blackbox_base("quelmor.blackbox", "BlackBox");

bool is_blackbox(nb::handle o) {
    nb::handle base = blackbox_base.get();
    if (is_instance(o, base)) return true;
    if (!PyType_Check(o.ptr())) return false;
    int r = PyObject_IsSubclass(o.ptr(), base.ptr());
    if (r < 0) throw_error();
    return r == 1;
}

nb::object describe(nb::handle o, PyObject* box_method, PyObject* parameter_method) {
    if (is_blackbox(o)) return call_method(o, box_method);
    nb::object params = getitem(params_obj_fn(o), 0);
    // Values are replaced in place: keys and their order stay.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(params.ptr(), &pos, &key, &value)) {
        // Held across the parameter's own method, which is user code.
        nb::object k = nb::borrow(key), v = nb::borrow(value);
        nb::object described = call_method(v, parameter_method);
        check(PyDict_SetItem(params.ptr(), k.ptr(), described.ptr()));
    }
    return params;
}

}  // namespace

nb::object params_target(nb::handle o) { return describe(o, QN_STR("get_config"), QN_STR("get_params")); }

nb::object constraints_target(nb::handle o) {
    return describe(o, QN_STR("get_constraints"), QN_STR("get_constraints"));
}

void def_get_params_target(nb::handle m) { def_function(m, {"get_params_target", "o"}, params_target); }

void def_get_constraints_target(nb::handle m) {
    def_function(m, {"get_constraints_target", "o"}, constraints_target);
}

}  // namespace basis
