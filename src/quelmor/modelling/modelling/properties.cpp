// Node properties (ExpressionProperties, with_properties) and the conversion
// of Python values into operand nodes.
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "model.hpp"
#include "qn_doc.hpp"

namespace modelling {

using namespace qn;

// ------------------------------------------------------------ conversion

nb::object get_constant(PyObject* value) {
    if (!isinst(value, reinterpret_cast<PyObject*>(&PyBool_Type)))
        raise(PyExc_TypeError, "Expected a bool, but found " + type_str(value));
    return getattr(nb::handle(S.cls[K_Bool]), truthy(nb::handle(value)) ? QN_STR("TRUE") : QN_STR("FALSE"));
}

[[noreturn]] static void cannot_convert(PyObject* value) {
    nb::object text = check(PyObject_Format(value, nb::str("").ptr()));
    raise(PyExc_TypeError, "Cannot convert " + str(text) + " to an expression");
}

nb::object dispatch_element(PyObject* value) {
    if (is_expression(value)) return nb::borrow(value);
    if (isinst(value, reinterpret_cast<PyObject*>(&PyBool_Type))) {
        PyObject* f = qn::mro_lookup(reinterpret_cast<PyTypeObject*>(S.cls[K_Bool]), QN_STR("get_constant"));
        if (f && f == S.get_constant) return get_constant(value);
        return call(getattr(nb::handle(S.cls[K_Bool]), QN_STR("get_constant")), nb::handle(value));
    }
    if (isinst(value, reinterpret_cast<PyObject*>(&PyLong_Type))) return make_int_constant(value);
    cannot_convert(value);
}

nb::object expression_dispatch(PyObject* value) {
    PyObject* f = qn::mro_lookup(reinterpret_cast<PyTypeObject*>(S.cls[K_Expression]), QN_STR("_dispatch_element"));
    if (f && f == S.dispatch_element) return dispatch_element(value);
    return call(getattr(nb::handle(S.cls[K_Expression]), QN_STR("_dispatch_element")), nb::handle(value));
}

nb::object self_dispatch(PyObject* self, PyObject* value) {
    PyObject* f = type_lookup(self, QN_STR("_dispatch_element"));
    if (f && f == S.dispatch_element) return dispatch_element(value);
    return call_method(nb::handle(self), QN_STR("_dispatch_element"), nb::handle(value));
}

// ------------------------------------------------------------ deep copy

namespace {

Late deepcopy_dispatch("copy", "_deepcopy_dispatch");
Late deepcopy_atomic("copy", "_deepcopy_atomic");
Late deepcopy_tuple("copy", "_deepcopy_tuple");
Late copyreg_dispatch("copyreg", "dispatch_table");

PyObject* object_attr(const char* name) { return qn::mro_lookup(&PyBaseObject_Type, nb::str(name).ptr()); }

// True when copy.deepcopy copies an instance of the exact class `t` the
// default way: no copy hook of its own or registered for it, object's
// __reduce_ex__ and __getstate__, state set with __dict__.update.
bool default_copy(PyTypeObject* t) {
    PyObject* cls = reinterpret_cast<PyObject*>(t);
    nb::handle dispatch = deepcopy_dispatch.get(), table = copyreg_dispatch.get();
    if (!PyDict_Check(dispatch.ptr()) || !PyDict_Check(table.ptr())) return false;
    if (PyDict_GetItemWithError(dispatch.ptr(), cls) || PyDict_GetItemWithError(table.ptr(), cls)) return false;
    if (PyErr_Occurred()) throw_error();
    if (t->tp_new != PyBaseObject_Type.tp_new || Py_TYPE(cls) != &PyType_Type) return false;
    static const char* absent[] = {"__deepcopy__", "__setstate__", "__getnewargs_ex__", "__getnewargs__"};
    for (const char* n : absent)
        if (qn::mro_lookup(t, nb::str(n).ptr())) return false;
    static const char* inherited[] = {"__reduce_ex__", "__reduce__", "__getstate__"};
    for (const char* n : inherited)
        if (qn::mro_lookup(t, nb::str(n).ptr()) != object_attr(n)) return false;
    return true;
}

// The atomic types that deepcopy returns unchanged, when its table says so.
bool atomic_types_plain() {
    nb::handle dispatch = deepcopy_dispatch.get();
    if (!PyDict_Check(dispatch.ptr())) return false;
    PyObject* atomic = deepcopy_atomic.get().ptr();
    PyTypeObject* types[] = {Py_TYPE(Py_None), &PyLong_Type, &PyBool_Type, &PyFloat_Type, &PyUnicode_Type};
    for (PyTypeObject* t : types)
        if (PyDict_GetItemWithError(dispatch.ptr(), reinterpret_cast<PyObject*>(t)) != atomic) return false;
    return PyDict_GetItemWithError(dispatch.ptr(), reinterpret_cast<PyObject*>(&PyTuple_Type)) ==
           deepcopy_tuple.get().ptr();
}

bool is_atomic(PyObject* v) {
    return v == Py_None || PyLong_CheckExact(v) || PyBool_Check(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v);
}

// The deep copy that copy.deepcopy makes of a tree of this module's nodes,
// built iteratively; `keep` objects stand for themselves (as if already in
// the memo). Returns an invalid object when some object of the tree needs
// copy.deepcopy itself (a user class, a list, a copy hook).
class NativeCopy {
public:
    // `kept`, when given, tells further objects that stand for themselves.
    explicit NativeCopy(std::initializer_list<PyObject*> keep, std::function<bool(PyObject*)> kept = {})
        : kept_(std::move(kept)) {
        for (PyObject* k : keep) memo_[k] = k;
    }

    nb::object run(PyObject* root) {
        if (!atomic_types_plain()) return {};
        nb::object r;
        if (!value(root, r)) return {};
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            if (!f.tuple) {
                PyObject *key, *val;
                if (PyDict_Next(f.dict.ptr(), &f.pos, &key, &val)) {
                    if (!PyUnicode_CheckExact(key) || dunder(key) || shadowed(Py_TYPE(f.orig), key)) return {};
                    f.key = nb::borrow(key);
                    nb::object v;
                    size_t depth = stack_.size();
                    if (!value(val, v)) return {};
                    if (stack_.size() == depth) deliver(v);
                    continue;
                }
            } else if (f.index < PyTuple_GET_SIZE(f.orig)) {
                nb::object v;
                size_t depth = stack_.size();
                if (!value(PyTuple_GET_ITEM(f.orig, f.index++), v)) return {};
                if (stack_.size() == depth) deliver(v);
                continue;
            }
            // Frame complete.
            nb::object done = complete(f);
            stack_.pop_back();
            if (stack_.empty()) return done;
            deliver(done);
        }
        return r;
    }

private:
    struct Frame {
        PyObject* orig;
        bool tuple;
        nb::object copy, dict, key;  // node frames
        Py_ssize_t pos = 0;
        std::vector<nb::object> items;  // tuple frames
        Py_ssize_t index = 0;
        bool changed = false;
    };

    // A data descriptor of the class under this name would take the
    // attribute setting that __dict__.update() bypasses.
    static bool shadowed(PyTypeObject* t, PyObject* key) {
        PyObject* d = qn::mro_lookup(t, key);
        return d && Py_TYPE(d)->tp_descr_set;
    }

    static bool dunder(PyObject* key) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(key);
        return n >= 4 && PyUnicode_READ_CHAR(key, 0) == '_' && PyUnicode_READ_CHAR(key, 1) == '_' &&
               PyUnicode_READ_CHAR(key, n - 1) == '_' && PyUnicode_READ_CHAR(key, n - 2) == '_';
    }

    bool copyable_type(PyTypeObject* t) {
        auto it = types_.find(t);
        if (it != types_.end()) return it->second;
        PyObject* o = reinterpret_cast<PyObject*>(t);
        bool ours = o == S.Properties || (PyType_Check(o) && [&] {
                        for (PyObject* c : S.cls)
                            if (c == o) return true;
                        return false;
                    }());
        bool ok = ours && default_copy(t);
        types_[t] = ok;
        return ok;
    }

    // The copy of v in `out`, or a new frame on the stack whose result is
    // delivered when it completes. False when v needs copy.deepcopy.
    bool value(PyObject* v, nb::object& out) {
        if (is_atomic(v)) {
            out = nb::borrow(v);
            return true;
        }
        auto m = memo_.find(v);
        if (m != memo_.end()) {
            out = nb::borrow(m->second);
            return true;
        }
        if (kept_ && kept_(v)) {
            memo_[v] = v;
            out = nb::borrow(v);
            return true;
        }
        if (PyTuple_CheckExact(v)) {
            Frame f{v, true};
            f.items.reserve((size_t)PyTuple_GET_SIZE(v));
            stack_.push_back(std::move(f));
            return true;
        }
        if (!copyable_type(Py_TYPE(v))) return false;
        static PyObject* empty = PyTuple_New(0);
        nb::object y = check(PyBaseObject_Type.tp_new(Py_TYPE(v), empty, nullptr));
        memo_[v] = y.ptr();  // held by its frame, then by its parent
        Frame f{v, false};
        f.copy = y;
        f.dict = check(PyObject_GenericGetDict(v, nullptr));
        stack_.push_back(std::move(f));
        return true;
    }

    void deliver(nb::object& v) {
        Frame& f = stack_.back();
        if (f.tuple) {
            if (v.ptr() != PyTuple_GET_ITEM(f.orig, (Py_ssize_t)f.items.size())) f.changed = true;
            f.items.push_back(std::move(v));
        } else {
            // What __dict__.update() does: no descriptor of the class is in
            // the way (checked when the key was read).
            check(PyObject_GenericSetAttr(f.copy.ptr(), f.key.ptr(), v.ptr()));
        }
    }

    nb::object complete(Frame& f) {
        if (!f.tuple) return f.copy;
        nb::object out;
        if (!f.changed) {
            out = nb::borrow(f.orig);
        } else {
            out = check(PyTuple_New((Py_ssize_t)f.items.size()));
            for (size_t i = 0; i < f.items.size(); ++i)
                PyTuple_SET_ITEM(out.ptr(), (Py_ssize_t)i, f.items[i].release().ptr());
        }
        memo_[f.orig] = out.ptr();
        return out;
    }

    std::unordered_map<PyObject*, PyObject*> memo_;
    std::unordered_map<PyTypeObject*, bool> types_;
    std::vector<Frame> stack_;
    std::function<bool(PyObject*)> kept_;
};

// copy.deepcopy(self, memo) with the shared constants kept below a root that
// is not one of them, natively where NativeCopy can (`native` tells which).
nb::object deep_copy(PyObject* self, const std::function<bool(PyObject*)>& kept, bool& native) {
    bool root_constant = self == S.TRUE || self == S.FALSE;
    nb::object cp;
    {
        // The copy makes no garbage, so a collection halfway finds none.
        int gc_was_on = PyGC_Disable();
        try {
            NativeCopy copier = root_constant ? NativeCopy({}) : NativeCopy({S.TRUE, S.FALSE}, kept);
            cp = copier.run(self);
        } catch (...) {
            if (gc_was_on) PyGC_Enable();
            throw;
        }
        if (gc_was_on) PyGC_Enable();
    }
    native = cp.is_valid();
    if (native) return cp;
    nb::dict memo;
    if (!root_constant) {
        memo[check(PyLong_FromVoidPtr(S.TRUE))] = nb::handle(S.TRUE);
        memo[check(PyLong_FromVoidPtr(S.FALSE))] = nb::handle(S.FALSE);
    }
    return call(getattr(nb::handle(S.copy), QN_STR("deepcopy")), nb::handle(self), memo);
}

// The groups the text parser marked during the open parse scopes: copies
// made here, that nobody else has seen (see parse_group).
struct Groups {
    std::vector<nb::object> held;
    std::unordered_set<PyObject*> set;
} groups;

}  // namespace

nb::object with_properties(PyObject* self, PyObject* properties) {
    // The shared constants stay themselves inside the copy: the translation
    // to CNF recognises them by identity. A root that is one of them is
    // copied, since the copy's record is replaced.
    bool native;
    nb::object cp = deep_copy(self, {}, native);
    set_field(cp.ptr(), QN_STR("_properties"), properties);
    return cp;
}

// Nested groups would copy the tree below them once per level, which makes
// parsing quadratic in the depth. A group's copy is only ever seen by the
// parser, until the parse ends, so an enclosing group may take it into its
// own copy as it stands (and, as its root, mark it again), which is what a
// copy of it would be to anyone: fresh objects, records of their own, the
// shared constants kept. Each node is then copied once. A group is taken so
// only while nothing but its place in the tree (and `groups`) holds it.
nb::object parse_group(PyObject* e, PyObject* mark, Py_ssize_t caller_refs) {
    if (!chains_active() || !resolves(e, QN_STR("with_properties"), S.with_properties))
        return call_method(nb::handle(e), QN_STR("with_properties"), nb::handle(mark));
    if (groups.set.count(e) && Py_REFCNT(e) == caller_refs + 1) {
        set_field(e, QN_STR("_properties"), mark);
        return nb::borrow(e);
    }
    bool native;
    nb::object cp = deep_copy(e, [](PyObject* v) { return groups.set.count(v) && Py_REFCNT(v) == 2; }, native);
    set_field(cp.ptr(), QN_STR("_properties"), mark);
    if (native && groups.set.insert(cp.ptr()).second) groups.held.push_back(cp);
    return cp;
}

void groups_release() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    groups.set.clear();
    std::vector<nb::object> held;
    held.swap(groups.held);
    held.clear();
    PyErr_Restore(type, value, tb);
}

// ------------------------------------------------------------ class bodies

void def_properties(nb::handle m) {
    Class c(m, "ExpressionProperties", {},
            docstring({"A class to store and manage properties of various expressions.",
                       "Currently used to store information about parenthesis."})
                .c_str());
    c.def({"__init__", "self, force_parenthesis=False"}, [](nb::handle self, nb::handle flag) {
        set_field(self.ptr(), QN_STR("force_parenthesis"), flag.ptr());
    });
    S.properties_init = c.member("__init__").release().ptr();
    c.def({"can_unify", "self, o"}, [](nb::handle self, nb::handle o) {
        nb::object a = field(self.ptr(), QN_STR("force_parenthesis"));
        nb::object b = field(o.ptr(), QN_STR("force_parenthesis"));
        return check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    });
    S.can_unify = c.member("can_unify").release().ptr();
    c.def({"can_unify_not_expression", "self"},
          [](nb::handle self) { return !truthy(field(self.ptr(), QN_STR("force_parenthesis"))); });
    S.can_unify_not_expression = c.member("can_unify_not_expression").release().ptr();
    c.def({"unify", "self, o"}, [](nb::handle self, nb::handle o) -> nb::object {
        if (truthy(call_method(self, QN_STR("can_unify"), o))) return nb::borrow(self);
        nb::object text = check(PyObject_Format(o.ptr(), nb::str("").ptr()));
        raise(PyExc_ValueError, "Cannot unify " + str(text));
    });
    S.record_unify = c.member("unify").release().ptr();
    c.def({"unify_not_expression", "self"}, [](nb::handle self) { return nb::borrow(self); });
    S.unify_not_expression = c.member("unify_not_expression").release().ptr();
    S.Properties = c.finish().release().ptr();
}

void def_expression_conversion(Class& c) {
    c.def({"with_properties", "self, properties"},
          [](nb::handle self, nb::handle properties) { return with_properties(self.ptr(), properties.ptr()); });
    S.with_properties = c.member("with_properties").release().ptr();
    c.def_static({"_dispatch_element", "value"}, [](nb::handle value) { return dispatch_element(value.ptr()); });
    S.dispatch_element = c.member("_dispatch_element").release().ptr();
    c.def_static({"_dispatch_elements", "*values"}, [](nb::tuple values) {
        // Lazy: each value is converted when the iterator reaches it.
        nb::object fn = getattr(nb::handle(S.cls[K_Expression]), QN_STR("_dispatch_element"));
        return call(import("builtins").attr("map"), fn, values);
    });
    S.dispatch_elements = c.member("_dispatch_elements").release().ptr();
}

}  // namespace modelling
