// The flat parameter table (one row per terminal parameter of every
// configurable, keyed by its position and path), the names the
// configurators see, and the condition tree over those names.
#include "tuning/configurators/tuner_base/tuner_base.hpp"

namespace tuner_base {

using namespace qn;

namespace {

// hot: the table, the names and the condition tree are built row by row
// over every parameter of every configurable (the configurator base's
// benchmark, bench/tuner_base.py): the C-API walks below keep them at or
// under the Python peer's time. str(o) is nb::str(o).
nb::object concat(nb::handle a, nb::handle b) { return check(PyUnicode_Concat(a.ptr(), b.ptr())); }

// list(self.global_cfg): a snapshot, since the steps below run user code.
nb::object configurables(nb::handle self) {
    return check(PySequence_List(getattr(self, QN_STR("global_cfg")).ptr()));
}

void init_config(nb::handle self) {
    nb::dict table;
    setattr(self, QN_STR("generated_dict_params"), table);
    nb::object cfgs = configurables(self);
    nb::object flatten = global("config_flatten");
    nb::object sep = nb::str(global("NAMESPACE_SEPARATOR"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cfgs.ptr()); ++i) {
        nb::object cfg = call(flatten, nb::handle(PyList_GET_ITEM(cfgs.ptr(), i)));
        nb::object prefix = concat(int_text(i), sep);
        nb::dict rows;
        for_items(cfg, [&](nb::handle path, nb::handle description) {
            setitem(rows, concat(prefix, nb::str(path)), description);
        });
        check(PyDict_Update(table.ptr(), rows.ptr()));
    }
    if (PyDict_GET_SIZE(table.ptr()) == 0)
        raise(PyExc_ValueError, "Nothing to configure. Did you add configurable parameters to your configurables?");
    nb::object keys = check(PyDict_Keys(table.ptr()));
    nb::dict lookup;
    nb::object underscore = nb::str("_");
    for (Py_ssize_t n = 0; n < PyList_GET_SIZE(keys.ptr()); ++n) {
        nb::object key = nb::borrow(PyList_GET_ITEM(keys.ptr(), n));
        nb::object safe = call_method(self, QN_STR("_safe_python_id"), key);
        nb::object name = concat(concat(concat(underscore, int_text(n)), underscore), safe);
        setitem(lookup, name, key);
    }
    setattr(self, QN_STR("reverse_index_lookup"), lookup);
}

nb::object safe_python_id(nb::handle name) {
    nb::object replaced =
        call_method(name, QN_STR("replace"), global("NAMESPACE_SEPARATOR"), nb::str("__"));
    if (!PyUnicode_Check(replaced.ptr())) raise(PyExc_TypeError, "Expected the name to be a string");
    // Read through the class itself, so a subclass cannot change the rule.
    nb::object allowed = getattr(st.TunerBase, QN_STR("SAFE_CHAR_SET"));
    Py_ssize_t n = PyUnicode_GET_LENGTH(replaced.ptr());
    std::vector<Py_UCS4> out((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(replaced.ptr(), i);
        nb::object one = check(PyUnicode_FromOrdinal((int)ch));
        out[(size_t)i] = contains(allowed, one) ? ch : Py_UCS4('_');
    }
    return check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n));
}

nb::object mangle_names(nb::handle self) {
    nb::dict out;
    for_items(getattr(self, QN_STR("reverse_index_lookup")),
              [&](nb::handle name, nb::handle key) { setitem(out, key, name); });
    return std::move(out);
}

nb::object params_to_config(nb::handle self) {
    nb::object names = call_method(self, QN_STR("_get_mangle_name"));
    nb::dict out;
    for_items(getattr(self, QN_STR("generated_dict_params")),
              [&](nb::handle key, nb::handle description) { setitem(out, getitem(names, key), description); });
    return std::move(out);
}

nb::object constraints_to_config(nb::handle self) {
    nb::object names = call_method(self, QN_STR("_get_mangle_name"));
    nb::object cfgs = configurables(self);
    nb::object flatten = global("constraints_flatten");
    nb::object Condition = global("Condition");
    nb::list out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cfgs.ptr()); ++i) {
        nb::object conditions = call(flatten, nb::handle(PyList_GET_ITEM(cfgs.ptr(), i)), int_text(i));
        nb::object it = check(PyObject_GetIter(conditions.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object condition = nb::steal(raw);
            std::vector<nb::object> parts = unpack(condition, 3);
            out.append(call(Condition, getitem(names, parts[0]), getitem(names, parts[1]), parts[2]));
        }
        if (PyErr_Occurred()) throw_error();
    }
    return std::move(out);
}

// edges[key].append(item), the list made on the key's first use.
void add_edge(nb::handle edges, nb::handle key, nb::handle item) {
    PyObject* found = PyDict_GetItemWithError(edges.ptr(), key.ptr());  // borrowed
    if (!found && PyErr_Occurred()) throw_error();
    nb::object list = found ? nb::borrow(found) : nb::object(nb::list());
    if (!found) setitem(edges, key, list);
    call_method(list, QN_STR("append"), item);
}

// The params of a list of conditions, as a set.
nb::object params_of(nb::handle conditions) {
    nb::object out = check(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < length(conditions); ++i)
        check(PySet_Add(out.ptr(), getattr(getitem(conditions, i), QN_STR("param")).ptr()));
    return out;
}

nb::object constraints_tree(nb::handle self) {
    nb::object constraints = check(PySequence_List(call_method(self, QN_STR("_generate_constraints_to_config")).ptr()));
    nb::dict by_param, by_child;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(constraints.ptr()); ++i) {
        nb::object c = nb::borrow(PyList_GET_ITEM(constraints.ptr(), i));
        add_edge(by_param, getattr(c, QN_STR("param")), c);
        add_edge(by_child, getattr(c, QN_STR("child")), c);
    }
    // Pruning, read from the full child map only: a condition of child x on
    // parent k goes when some parent of x is itself conditional on k, so a
    // row keeps only its condition on the innermost choice.
    nb::dict child_map;
    nb::object children = check(PyDict_Keys(by_child.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children.ptr()); ++i) {
        nb::object x = nb::borrow(PyList_GET_ITEM(children.ptr(), i));
        nb::object full = getitem(by_child, x);
        nb::object parents = params_of(full);
        nb::object outer = check(PySet_New(nullptr));
        nb::object it = check(PyObject_GetIter(parents.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object j = nb::steal(raw);
            PyObject* of_parent = PyDict_GetItemWithError(by_child.ptr(), j.ptr());  // borrowed
            if (!of_parent && PyErr_Occurred()) throw_error();
            if (!of_parent) continue;
            nb::object keep = nb::borrow(of_parent);
            call_method(outer, QN_STR("update"), params_of(keep));
        }
        if (PyErr_Occurred()) throw_error();
        nb::list pruned;
        for (Py_ssize_t k = 0; k < length(full); ++k) {
            nb::object c = getitem(full, k);
            int gone = PySet_Contains(outer.ptr(), getattr(c, QN_STR("param")).ptr());
            if (gone < 0) throw_error();
            if (!gone) pruned.append(c);
        }
        // Conditions in a cycle can remove each other: no tree either.
        if (PyList_GET_SIZE(pruned.ptr()) != 1)
            raise(PyExc_ValueError,
                  "Configurators generally do not support recursive constraints.\n"
                  "Constraints have to form a tree. i.e Choice cannot become self recursive");
        setitem(child_map, x, getitem(pruned, (Py_ssize_t)0));
    }
    return nb::make_tuple(by_param, child_map);
}

}  // namespace

void def_init_config(Class& c) { c.def({"_init_config", "self"}, init_config); }

void def_safe_python_id(Class& c) { c.def_static({"_safe_python_id", "name"}, safe_python_id); }

void def_tables(Class& c) {
    c.def({"_get_mangle_name", "self"}, mangle_names);
    c.def({"_generate_params_to_config", "self"}, params_to_config);
    c.def({"_generate_constraints_to_config", "self"}, constraints_to_config);
    c.def({"_generate_constraints_tree", "self"}, constraints_tree);
}

}  // namespace tuner_base
