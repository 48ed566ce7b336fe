// Flattening and unflattening: nested descriptions and constraints trees to
// the flat table of named parameters and the list of conditions that the
// configurators read, and flat configurations back to nested ones. Flat
// names join the keys along a path with the namespace separator.
#include <algorithm>
#include <unordered_set>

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

// ---- unflattening
//
// Each flat name k1:SEP:k2:SEP:...:SEP:kn with value v is merged into the
// result as merge_dict_rec({k2: {...: {kn: v}}}, result[k1]) would merge
// it, the newest path in front of what earlier names opened: below the
// first level every mapping lists its entries newest first. Copying the
// mapping at each name made the whole quadratic in the number of names;
// here the mappings this function makes ("own" ones) are changed in place,
// their entries kept in the reverse of the final order (bringing an entry
// to the front is taking it out and putting it back at the end), and each
// is turned round once at the end. Mappings of the caller (dict values)
// are never changed: they are copied into an own one where a path meets
// them, as merging copies them.

namespace {

class Unflatten {
public:
    nb::object run(nb::handle config) {
        nb::dict nested;
        for_items(config, [&](nb::handle name, nb::handle value) {
            if (contains(name, st.SEPARATOR)) {
                auto [outer, rest] = split(name);
                nb::object fragment = path(rest, value);
                PyObject* found = PyDict_GetItemWithError(nested.ptr(), outer.ptr());
                if (!found && PyErr_Occurred()) throw_error();
                nb::object existing = found ? nb::borrow(found) : own_dict();
                setitem(nested, outer, merge(fragment, existing));
            } else {
                if (contains(nested, name)) raise(PyExc_ValueError, "Unexpected nested configuration");
                setitem(nested, name, value);
            }
        });
        // Mappings merged away (held here only) need no turning.
        for (nb::object& d : own_)
            if (Py_REFCNT(d.ptr()) > 1) turn_round(d);
        return std::move(nested);
    }

private:
    std::pair<nb::object, nb::object> split(nb::handle name) {
        nb::object parts = PyUnicode_CheckExact(name.ptr())
                               ? check(PyUnicode_Split(name.ptr(), st.SEPARATOR.ptr(), 1))
                               : call_method(name, QN_STR("split"), st.SEPARATOR, int_(1));
        std::vector<nb::object> two = unpack(parts, 2);
        return {two[0], two[1]};
    }

    nb::object own_dict() {
        nb::object d = check(PyDict_New());
        own_.push_back(d);
        own_set_.insert(d.ptr());
        return d;
    }
    bool is_own(nb::handle d) const { return own_set_.count(d.ptr()) != 0; }

    // {k1: {k2: ... {kn: value}}} for the name k1:SEP:...:SEP:kn.
    nb::object path(nb::handle name, nb::handle value) {
        RecursionGuard guard(" while unflattening a configuration");
        nb::object d = own_dict();
        if (contains(name, st.SEPARATOR)) {
            auto [outer, rest] = split(name);
            setitem(d, outer, path(rest, value));
        } else {
            setitem(d, name, value);
        }
        return d;
    }

    // A snapshot of a mapping's entries in their order: an own mapping's
    // turned round, a caller's as its items() gives them (`raw`: as its
    // storage holds them, which is what copying it takes).
    std::vector<std::pair<nb::object, nb::object>> entries(nb::handle d, bool raw) {
        std::vector<std::pair<nb::object, nb::object>> out;
        if (raw || is_own(d)) {
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(d.ptr(), &pos, &k, &v)) out.emplace_back(nb::borrow(k), nb::borrow(v));
            if (is_own(d)) std::reverse(out.begin(), out.end());
        } else {
            for_items(d, [&](nb::handle k, nb::handle v) { out.emplace_back(nb::borrow(k), nb::borrow(v)); });
        }
        return out;
    }

    // merge_dict_rec(a, b): the entries of `a`, then those of `b` it lacks;
    // an entry both hold is the merge of the two values. Returns an own
    // mapping: `b` itself when it is one.
    nb::object merge(nb::handle a, nb::handle b) {
        if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr())) {
            nb::object types = nb::make_tuple(nb::handle((PyObject*)Py_TYPE(a.ptr())), nb::handle((PyObject*)Py_TYPE(b.ptr())));
            raise(PyExc_TypeError, "merge_dict_rec expects dictionaries, but found " + str(types));
        }
        RecursionGuard guard(" while merging configurations");
        // The entries of `a` as a copy of it holds them.
        std::vector<std::pair<nb::object, nb::object>> first = entries(a, true);
        nb::object target = nb::borrow(b);
        if (!is_own(b)) {
            // A caller's mapping: copied, in its items() order, into an own one.
            std::vector<std::pair<nb::object, nb::object>> theirs = entries(b, false);
            target = own_dict();
            for (auto it = theirs.rbegin(); it != theirs.rend(); ++it) setitem(target, it->first, it->second);
        }
        auto held = [&](nb::handle key) -> nb::object {
            PyObject* v = PyDict_GetItemWithError(target.ptr(), key.ptr());
            if (!v && PyErr_Occurred()) throw_error();
            return v ? nb::borrow(v) : nb::object();
        };
        // An entry of `a` to the front: taken out and put back at the end.
        auto to_front = [&](nb::handle key, nb::handle value, bool was_there) {
            if (was_there) check(PyDict_DelItem(target.ptr(), key.ptr()));
            setitem(target, key, value);
        };
        if (first.size() == 1) {
            // One path: the usual case.
            auto& [key, value] = first[0];
            nb::object theirs = held(key);
            to_front(key, theirs.is_valid() ? merge(value, theirs) : value, theirs.is_valid());
            return target;
        }
        // Entries both hold are merged in the order of `b`, looking keys up
        // in a copy of `a`, which comparing keys cannot change.
        nb::object lookup = check(PyDict_Copy(a.ptr()));
        nb::dict merged;
        for (auto& [key, theirs] : entries(target, true)) {
            PyObject* v = PyDict_GetItemWithError(lookup.ptr(), key.ptr());
            if (!v && PyErr_Occurred()) throw_error();
            if (v) setitem(merged, key, merge(nb::borrow(v), theirs));
        }
        for (auto it = first.rbegin(); it != first.rend(); ++it) {
            PyObject* m = PyDict_GetItemWithError(merged.ptr(), it->first.ptr());
            if (!m && PyErr_Occurred()) throw_error();
            to_front(it->first, m ? nb::handle(m) : nb::handle(it->second), m != nullptr);
        }
        return target;
    }

    static void turn_round(nb::handle d) {
        nb::object items = check(PyDict_Items(d.ptr()));
        PyDict_Clear(d.ptr());
        for (Py_ssize_t i = PyList_GET_SIZE(items.ptr()); i-- > 0;) {
            PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
            check(PyDict_SetItem(d.ptr(), PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)));
        }
    }

    std::vector<nb::object> own_;
    std::unordered_set<PyObject*> own_set_;
};

}  // namespace

nb::object str_to_dict(nb::handle config) {
    if (!PyDict_Check(config.ptr())) raise(PyExc_TypeError, "Argument config should be a dict");
    return Unflatten().run(config);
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
