// Flattening and unflattening: nested descriptions and constraints trees to
// the flat table of named parameters and the list of conditions that the
// configurators read, and flat configurations back to nested ones. Flat
// names join the keys along a path with the namespace separator.
#include "tuning/basis/basis.hpp"

namespace basis {

using namespace qn;

namespace {

nb::object join(nb::handle names) { return check(PyUnicode_Join(st.SEPARATOR.ptr(), names.ptr())); }

nb::object constraints_flatten_level(nb::handle current, nb::handle current_params, nb::handle stack) {
    RecursionGuard guard(" while flattening a constraints tree");
    if (compare(current, nb::dict(), Py_EQ)) return nb::list();
    nb::list result;
    nb::handle self_key = QN_STR("___self");
    nb::object own = contains(current, self_key) ? getitem(current, self_key) : nb::object(nb::list());
    bool has_own = compare(own, nb::list(), Py_NE);
    for_items(current, [&](nb::handle key, nb::handle value) {
        if (compare(key, self_key, Py_EQ)) return;
        if (!contains(current_params, key))
            raise(PyExc_ValueError, "Got namespace constraint for " + format(key) +
                                        ", but it was not available in the parameters. Stack: " + format(stack));
        nb::object params = getitem(current_params, key);
        if (has_own) {
            // Every terminal at or below `key` depends on the conditions whose
            // child is `key`; their parent is a sibling on this level.
            nb::list key_path;
            key_path.append(key);
            nb::object path = check(PyNumber_Add(stack.ptr(), key_path.ptr()));
            nb::object flat = config_flatten_level(params, path);
            for_items(flat, [&](nb::handle flat_name, nb::handle) {
                nb::object it = check(PyObject_GetIter(own.ptr()));
                while (PyObject* raw = PyIter_Next(it.ptr())) {
                    nb::object condition = nb::steal(raw);
                    std::vector<nb::object> parts = unpack(condition, 3);
                    if (!compare(key, parts[0], Py_EQ)) continue;
                    nb::object prefix = check(PyNumber_Add(join(stack).ptr(), st.SEPARATOR.ptr()));
                    nb::object param = check(PyNumber_Add(prefix.ptr(), parts[1].ptr()));
                    result.append(call(st.Condition, flat_name, param, parts[2]));
                }
                if (PyErr_Occurred()) throw_error();
            });
        }
        call_method(stack, QN_STR("append"), key);
        nb::object inner = constraints_flatten_level(value, params, stack);
        Py_ssize_t n = PyList_GET_SIZE(result.ptr());
        check(PyList_SetSlice(result.ptr(), n, n, inner.ptr()));
        call_method(stack, QN_STR("pop"));
    });
    return std::move(result);
}

}  // namespace

nb::object config_flatten_level(nb::handle current, nb::handle stack) {
    RecursionGuard guard(" while flattening a params description");
    nb::dict flat;
    if (check_if_terminal(current)) {
        setitem(flat, join(stack), current);
        return std::move(flat);
    }
    for_items(current, [&](nb::handle key, nb::handle value) {
        check_flat_name(key);
        call_method(stack, QN_STR("append"), key);
        nb::object inner = config_flatten_level(value, stack);
        check(PyDict_Update(flat.ptr(), inner.ptr()));
        call_method(stack, QN_STR("pop"));
    });
    return std::move(flat);
}

nb::object config_flatten(nb::handle o) { return config_flatten_level(params_target(o), nb::list()); }

nb::object str_to_dict(nb::handle config) {
    if (!PyDict_Check(config.ptr())) raise(PyExc_TypeError, "Argument config should be a dict");
    RecursionGuard guard(" while unflattening a configuration");
    nb::dict nested;
    for_items(config, [&](nb::handle name, nb::handle value) {
        if (contains(name, st.SEPARATOR)) {
            std::vector<nb::object> parts = unpack(call_method(name, QN_STR("split"), st.SEPARATOR, int_(1)), 2);
            nb::dict single;
            setitem(single, parts[1], value);
            nb::object fragment = str_to_dict(single);
            call_method(nested, QN_STR("setdefault"), parts[0], nb::dict());
            // The newest path goes in front of what earlier names opened.
            setitem(nested, parts[0], merge_dict(fragment, getitem(nested, parts[0])));
        } else {
            if (contains(nested, name)) raise(PyExc_ValueError, "Unexpected nested configuration");
            setitem(nested, name, value);
        }
    });
    return std::move(nested);
}

void def_constraints_flatten(nb::handle m) {
    def_function(m, {"constraints_flatten", "o, namespace"}, [](nb::handle o, nb::handle ns) {
        // Constraints first, then the description: each reads the signature.
        nb::object tree = constraints_target(o);
        nb::object params = params_target(o);
        nb::list stack;
        stack.append(ns);
        return constraints_flatten_level(tree, params, stack);
    });
}

void def_config_flatten(nb::handle m) { def_function(m, {"config_flatten", "o"}, config_flatten); }

void def_config_flatten_worker(nb::handle m) {
    def_function(m, {"_config_flatten", "current, stack"}, config_flatten_level);
}

void def_constraints_flatten_worker(nb::handle m) {
    def_function(m, {"_constraints_flatten", "current, current_params, stack_namespace"}, constraints_flatten_level);
}

void def_config_str_to_dict(nb::handle m) { def_function(m, {"config_str_to_dict", "config"}, str_to_dict); }

}  // namespace basis
