// The one place that knows interpreter-version layouts (see qn_layout.hpp):
// the generic paths, the fast paths' slower parts, and the self-test that
// decides which fast paths are taken.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qn.hpp"

namespace qn {

namespace layout {

Paths paths;

namespace {

// ---------------------------------------------------------------- generic paths

PyObject* generic_lookup(PyTypeObject* t, PyObject* name) {
    // Held: a key's __eq__ in a class dict could replace the MRO.
    PyObject* mro = Py_XNewRef(t->tp_mro);
    if (!mro) return nullptr;
    PyObject* found = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && !found; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        PyObject* dict = type_dict(reinterpret_cast<PyTypeObject*>(base));
        if (!dict) {
            PyErr_Clear();
            continue;
        }
        found = PyDict_GetItem(dict, name);  // errors suppressed, as the interpreter's lookup does
        Py_DECREF(dict);
    }
    Py_DECREF(mro);
    return found;
}

bool generic_compact_int(PyObject* o, long long& v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || x <= -(1LL << 30) || x >= (1LL << 30)) return false;
    v = x;
    return true;
}

// ---------------------------------------------------------------- fast paths

#ifdef QN_LAYOUT_TYPES
// The version of t, given one where it can have one.
unsigned int fast_version(PyTypeObject* t) {
    if (unsigned int v = current_version(t)) return v;
#if PY_VERSION_HEX >= 0x030C0000
    PyUnstable_Type_AssignVersionTag(t);
#else
    _PyType_Lookup(t, QN_STR("__qn_version__"));  // a lookup gives the type a version, where it can have one
#endif
    return current_version(t);
}
#endif

#ifdef QN_LAYOUT_INTS
bool fast_compact_int(PyObject* o, long long& v) {
    Py_ssize_t size = Py_SIZE(o);
    if (size < -1 || size > 1) return false;
    v = size == 0 ? 0 : size * (long long)reinterpret_cast<PyLongObject*>(o)->ob_digit[0];
    return true;
}
#endif

#ifdef QN_LAYOUT_VALUES
// The keys of a dict as 3.11 to 3.13 lay them out.
struct DictKeys {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[];
};
struct UnicodeEntry {
    PyObject* me_key;
    PyObject* me_value;
};
constexpr uint8_t kUnicodeKeys = 1, kSplitKeys = 2;

// The index at slot i of the hash table of k (negative: empty or deleted).
Py_ssize_t dict_index(const DictKeys* k, size_t i) {
    uint8_t log2 = k->dk_log2_size;
    if (log2 < 8) return reinterpret_cast<const int8_t*>(k->dk_indices)[i];
    if (log2 < 16) return reinterpret_cast<const int16_t*>(k->dk_indices)[i];
    if (log2 < 32) return reinterpret_cast<const int32_t*>(k->dk_indices)[i];
    return reinterpret_cast<const int64_t*>(k->dk_indices)[i];
}

size_t index_width(const DictKeys* k) {
    return k->dk_log2_size < 8 ? 1 : k->dk_log2_size < 16 ? 2 : k->dk_log2_size < 32 ? 4 : 8;
}

const UnicodeEntry* dict_entries(const DictKeys* k) {
    return reinterpret_cast<const UnicodeEntry*>(k->dk_indices + (size_t(1) << k->dk_log2_index_bytes));
}

// The keys of d when they are str keys in one table, laid out as above.
const DictKeys* unicode_keys(PyObject* d) {
    auto* dict = reinterpret_cast<PyDictObject*>(d);
    auto* k = reinterpret_cast<const DictKeys*>(dict->ma_keys);
    if (dict->ma_values || k->dk_kind != kUnicodeKeys || k->dk_log2_size > 40) return nullptr;
    return k;
}

// The entry of the str `key` among keys of str kinds, as the interpreter's
// lookup finds it; -1 when absent.
Py_ssize_t find_str_key(const DictKeys* k, PyObject* key) {
    Py_hash_t hash = PyObject_Hash(key);  // a str's: no Python code
    if (hash == -1) {
        PyErr_Clear();
        return -1;
    }
    size_t size = size_t(1) << k->dk_log2_size, mask = size - 1, perturb = (size_t)hash, i = (size_t)hash & mask;
    // Probing reaches every slot within size + 64 steps.
    for (size_t probe = 0; probe < size + 64; ++probe) {
        Py_ssize_t ix = dict_index(k, i);
        if (ix == -1) return -1;
        if (ix >= 0 && ix < k->dk_nentries) {
            PyObject* stored = dict_entries(k)[ix].me_key;
            if (stored == key) return ix;
            if (stored && PyUnicode_CheckExact(stored) && PyObject_Hash(stored) == hash &&
                PyUnicode_Compare(stored, key) == 0)
                return ix;
        }
        perturb >>= 5;
        i = mask & (i * 5 + perturb + 1);
    }
    return -1;
}

// The index of the str `name` in keys that instances share.
int shared_index(void* keys, PyObject* name) {
    auto* k = static_cast<const DictKeys*>(keys);
    if (k->dk_kind != kSplitKeys) return -1;
    Py_ssize_t ix = find_str_key(k, name);
    return ix >= 0 && ix < 255 ? int(ix) : -1;
}
#endif

}  // namespace

#ifdef QN_LAYOUT_VALUES
bool store_at(PyObject* o, int ix, PyObject* v) {
#if PY_VERSION_HEX >= 0x030D0000
    InlineValues* vals = inline_values(o);
    if (!vals || !vals->valid || ix >= vals->capacity) return false;
    // A __dict__ made from the values would have to hear of the change.
    if (reinterpret_cast<PyObject**>(o)[-3]) return false;
    PyObject* old = vals->values[ix];
    if (old) {
        vals->values[ix] = Py_NewRef(v);
        Py_DECREF(old);
        return true;
    }
    if (vals->size >= vals->capacity) return false;
    uint8_t* order = reinterpret_cast<uint8_t*>(&vals->values[vals->capacity]);
    vals->values[ix] = Py_NewRef(v);
    order[vals->size++] = (uint8_t)ix;
    return true;
#else
    PyObject** values = values_of(o);
    if (!values) return false;
    PyObject* old = values[ix];
    if (old) {
        values[ix] = Py_NewRef(v);
        Py_DECREF(old);
        return true;
    }
    // Before the first value: the prefix size ([-1]), the number of values
    // in use ([-2]) and their slots in insertion order ([-3], [-4], ...).
    uint8_t* used = reinterpret_cast<uint8_t*>(values) - 2;
    if (*used + 2 >= reinterpret_cast<uint8_t*>(values)[-1]) return false;
    values[ix] = Py_NewRef(v);
    ++*used;
    used[-*used] = (uint8_t)ix;
    return true;
#endif
}
#endif

// ---------------------------------------------------------------- slow parts

PyObject* lookup_slow(PyTypeObject* t, PyObject* name) {
    if (!paths.started) {
        start();
#ifdef QN_LAYOUT_TYPES
        if (paths.types) return _PyType_Lookup(t, name);
#endif
    }
    return generic_lookup(t, name);
}

unsigned int version_slow(PyTypeObject* t) {
    if (!paths.started) start();
#ifdef QN_LAYOUT_TYPES
    if (paths.types) return fast_version(t);
#else
    (void)t;
#endif
    return 0;  // no public means to tell a changed class: nothing is kept
}

bool compact_int_slow(PyObject* o, long long& v) {
#ifdef QN_LAYOUT_INTS
    if (!paths.started) {
        start();
        if (paths.ints) return fast_compact_int(o, v);
    }
#endif
    return generic_compact_int(o, v);
}

}  // namespace layout

// ---------------------------------------------------------------- types

PyObject* type_dict(PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(t);
#else
    return Py_XNewRef(t->tp_dict);
#endif
}

// ---------------------------------------------------------------- instance attributes

void InstanceField::init(const char* name) { name_ = PyUnicode_InternFromString(name); }

nb::object InstanceField::get_slow(PyObject* o, int ix) {
    if (!layout::paths.started) {
        layout::start();
        ix = kUnlearnt;
    }
    PyObject* v = PyObject_GetAttr(o, name_);
    if (!v) throw nb::python_error();
    nb::object r = nb::steal(v);
    if (ix == kUnlearnt) learn(o);
    return r;
}

void InstanceField::set_slow(PyObject* o, PyObject* v, int ix) {
    if (!layout::paths.started) {
        layout::start();
        ix = kUnlearnt;
    }
    if (PyObject_SetAttr(o, name_, v) < 0) throw nb::python_error();
    if (ix == kUnlearnt) learn(o);
}

void InstanceField::learn(PyObject* o) {
#ifdef QN_LAYOUT_VALUES
    if (!layout::paths.fields) return;
    PyTypeObject* t = Py_TYPE(o);
    unsigned int version = type_version(t);
    if (!version) return;
    void* keys = layout::shared_keys(t);
    bool plain = keys && PyType_HasFeature(t, Py_TPFLAGS_MANAGED_DICT) &&
#if PY_VERSION_HEX >= 0x030D0000
                 PyType_HasFeature(t, Py_TPFLAGS_INLINE_VALUES) &&
#endif
                 t->tp_getattro == PyObject_GenericGetAttr && t->tp_setattro == PyObject_GenericSetAttr &&
                 !mro_lookup(t, name_);
    Slot& e = slots_[slot_of(t)];
    if (!plain) {
        e = Slot{t, version, keys, kGeneric};
        return;
    }
    // Learnt once some instance has the attribute among the shared keys.
    int ix = layout::shared_index(keys, name_);
    if (ix >= 0) e = Slot{t, version, keys, ix};
#else
    (void)o;
#endif
}

void InstanceField::forget() {
    for (Slot& e : slots_) e = Slot{};
}

// ---------------------------------------------------------------- dicts

bool dict_str_keys(PyObject* d) {
#ifdef QN_LAYOUT_VALUES
    if (!layout::paths.started) layout::start();
    return layout::paths.dicts && PyDict_CheckExact(d) && layout::unicode_keys(d);
#else
    (void)d;
    return false;
#endif
}

bool prefetch_dict_lookup(PyObject* d, PyObject* key, int stage) {
#ifdef QN_LAYOUT_VALUES
    using namespace layout;
    if (!paths.dicts || !d || !PyUnicode_CheckExact(key)) return false;
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
    const DictKeys* k = unicode_keys(d);
    if (hash == -1 || !k) return false;
    size_t slot = (size_t)hash & ((size_t(1) << k->dk_log2_size) - 1);
    if (stage == 0) {
        __builtin_prefetch(k->dk_indices + slot * index_width(k));
        return true;
    }
    Py_ssize_t ix = dict_index(k, slot);
    if (ix < 0 || ix >= k->dk_nentries) return false;
    const UnicodeEntry* e = dict_entries(k) + ix;
    if (stage == 1) {
        __builtin_prefetch(e);
        return true;
    }
    if (e->me_key && e->me_key != key) __builtin_prefetch(e->me_key);
#else
    (void)d, (void)key, (void)stage;
#endif
    return false;
}

// ---------------------------------------------------------------- the self-test

// Each fast path against the generic path, on objects of the test's own.
struct SelfTest {
    static nb::object new_class(const char* name, nb::handle bases, nb::handle ns) {
        return check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", name, bases.ptr(),
                                           ns.ptr()));
    }
    static PyTypeObject* type_of(nb::handle cls) { return reinterpret_cast<PyTypeObject*>(cls.ptr()); }

    static bool types() {
#ifdef QN_LAYOUT_TYPES
        nb::dict na, nbd;
        na["a"] = int_(1);
        na["shared"] = int_(2);
        nbd["b"] = int_(3);
        nbd["shared"] = int_(4);
        nb::object A = new_class("probe_a", nb::tuple(), na);
        nb::object B = new_class("probe_b", nb::make_tuple(A), nbd);
        nb::object C = new_class("probe_c", nb::tuple(), nb::dict());
        auto agree = [&] {
            for (nb::handle cls : {nb::handle(A), nb::handle(B), nb::handle(C), nb::handle(reinterpret_cast<PyObject*>(&PyLong_Type)),
                                   nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)),
                                   nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))})
                for (const char* n : {"a", "b", "shared", "missing", "__init__", "__class__", "__add__"}) {
                    nb::str name(n);
                    PyObject* fast = _PyType_Lookup(type_of(cls), name.ptr());
                    if (fast != layout::generic_lookup(type_of(cls), name.ptr()) || PyErr_Occurred()) return false;
                }
            return true;
        };
        // A version that changes with the class and with its bases.
        std::vector<unsigned int> seen;
        auto fresh = [&](nb::handle cls) {
            unsigned int v = layout::fast_version(type_of(cls));
            if (!v || layout::fast_version(type_of(cls)) != v) return false;
            for (unsigned int s : seen)
                if (s == v) return false;
            seen.push_back(v);
            return true;
        };
        if (!agree() || !fresh(A) || !fresh(B)) return false;
        setattr(A, QN_STR("a"), int_(5));
        if (!agree() || !fresh(A) || !fresh(B)) return false;
        setattr(B, QN_STR("b"), int_(6));
        if (!agree() || !fresh(B)) return false;
        check(PyObject_DelAttr(B.ptr(), QN_STR("shared")));
        if (!agree() || !fresh(B)) return false;
        PyType_Modified(type_of(A));
        if (!agree() || !fresh(B)) return false;
        setattr(B, QN_STR("__bases__"), nb::make_tuple(C));
        return agree() && fresh(B);
#else
        return false;
#endif
    }

    static bool ints() {
#ifdef QN_LAYOUT_INTS
        const long long values[] = {0, 1, -1, 7, -7, (1LL << 30) - 1, -(1LL << 30) + 1, 1LL << 30, -(1LL << 30),
                                    1LL << 15, -(1LL << 20), 1LL << 40, -(1LL << 62)};
        std::vector<nb::object> objects;
        for (long long x : values) objects.push_back(int_(x));
        objects.push_back(nb::borrow(Py_True));
        objects.push_back(nb::borrow(Py_False));
        objects.push_back(check(PyNumber_Lshift(int_(1).ptr(), int_(100).ptr())));
        for (const nb::object& o : objects) {
            long long a = 0, b = 0;
            bool fa = layout::fast_compact_int(o.ptr(), a), fb = layout::generic_compact_int(o.ptr(), b);
            if (fa != fb || (fa && a != b)) return false;
        }
        return true;
#else
        return false;
#endif
    }

    static bool fields() {
#ifdef QN_LAYOUT_VALUES
        static InstanceField left, right;
        left.init("left");
        right.init("right");
        left.forget();
        right.forget();
        nb::object P = new_class("probe_p", nb::tuple(), nb::dict());
        nb::object Q = new_class("probe_q", nb::tuple(), nb::dict());
        auto make = [](nb::handle cls) { return check(PyObject_CallNoArgs(cls.ptr())); };
        auto attr = [](nb::handle o, InstanceField& f) { return getattr(o, f.name()); };
        auto items = [](nb::handle o) {
            return check(PySequence_List(call_method(getattr(o, QN_STR("__dict__")), QN_STR("items")).ptr()));
        };
        auto pairs = [](std::initializer_list<std::pair<InstanceField*, nb::handle>> kv) {
            nb::object l = check(PyList_New(0));
            for (auto& [f, v] : kv) check(PyList_Append(l.ptr(), nb::make_tuple(nb::handle(f->name()), v).ptr()));
            return l;
        };
        nb::object one = int_(1000001), two = nb::str("two"), three = nb::str("three"), four = int_(1000004);
        // Written the generic way on a (and learnt), in place on b.
        nb::object a = make(P), b = make(P);
        left.set(a.ptr(), one.ptr());
        right.set(a.ptr(), two.ptr());
        if (left.slot(type_of(P)) < 0 || right.slot(type_of(P)) < 0) return false;
        left.set(b.ptr(), one.ptr());
        right.set(b.ptr(), two.ptr());
        if (!attr(b, left).is(one) || !attr(b, right).is(two) || left.peek(a.ptr()) != one.ptr() ||
            right.peek(b.ptr()) != two.ptr() || !compare(items(b), pairs({{&left, one}, {&right, two}}), Py_EQ))
            return false;
        // Replaced in place; then once b has a __dict__ of its own.
        left.set(b.ptr(), three.ptr());
        if (!attr(b, left).is(three) || !left.get(b.ptr()).is(three)) return false;
        nb::object dict = getattr(b, QN_STR("__dict__"));
        left.set(b.ptr(), four.ptr());
        PyObject* peeked = left.peek(b.ptr());
        if (!attr(b, left).is(four) || (peeked && peeked != four.ptr()) ||
            !nb::borrow(check(PyObject_GetItem(dict.ptr(), left.name()))).is(four))
            return false;
        check(PyObject_SetItem(dict.ptr(), right.name(), three.ptr()));
        peeked = right.peek(b.ptr());
        if ((peeked && peeked != three.ptr()) || !right.get(b.ptr()).is(three)) return false;
        // Deleted, then added again at the end of the order.
        check(PyObject_DelAttr(a.ptr(), left.name()));
        if (left.peek(a.ptr())) return false;
        try {
            left.get(a.ptr());
            return false;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_AttributeError)) return false;
        }
        left.set(a.ptr(), three.ptr());
        if (!attr(a, left).is(three) || !compare(items(a), pairs({{&right, two}, {&left, three}}), Py_EQ))
            return false;
        // Another class keeps them in the other order; an instance moved
        // there keeps its own values.
        nb::object q = make(Q);
        right.set(q.ptr(), four.ptr());
        left.set(q.ptr(), one.ptr());
        right.set(q.ptr(), four.ptr());
        nb::object c = make(P);
        left.set(c.ptr(), one.ptr());
        right.set(c.ptr(), two.ptr());
        setattr(c, QN_STR("__class__"), Q);
        peeked = left.peek(c.ptr());
        if ((peeked && peeked != one.ptr()) || !left.get(c.ptr()).is(one) || !right.get(c.ptr()).is(two))
            return false;
        right.set(c.ptr(), three.ptr());
        if (!attr(c, right).is(three)) return false;
        // A class attribute of the name takes the generic path: a property
        // answers for the instance.
        nb::object prop = call(import("builtins").attr("property"), import("builtins").attr("id"));
        setattr(P, right.name(), prop);
        nb::object expected = check(PyLong_FromVoidPtr(b.ptr()));
        if (right.peek(b.ptr()) || !compare(right.get(b.ptr()), expected, Py_EQ)) return false;
        // Without such an attribute again: in place again (on an instance
        // whose __dict__ was never asked for).
        check(PyObject_DelAttr(P.ptr(), right.name()));
        nb::object d = make(P);
        right.set(d.ptr(), four.ptr());
        right.set(d.ptr(), two.ptr());
        return right.peek(d.ptr()) == two.ptr() && attr(d, right).is(two);
#else
        return false;
#endif
    }

    static bool dicts() {
#ifdef QN_LAYOUT_VALUES
        for (int size : {0, 5, 300, 70000}) {
            nb::dict d;
            std::vector<nb::object> keys;
            for (int i = 0; i < size; ++i) {
                keys.push_back(nb::str(("k" + std::to_string(i * 7919)).c_str()));
                d[keys.back()] = int_(i);
            }
            const layout::DictKeys* k = layout::unicode_keys(d.ptr());
            if (!k || k->dk_nentries != size ||
                (size_t(1) << k->dk_log2_size) * layout::index_width(k) != (size_t(1) << k->dk_log2_index_bytes))
                return false;
            for (int i = 0; i < size; ++i) {
                PyObject* key = keys[(size_t)i].ptr();
                Py_ssize_t ix = layout::find_str_key(k, key);
                if (ix < 0 || layout::dict_entries(k)[ix].me_key != key ||
                    layout::dict_entries(k)[ix].me_value != PyDict_GetItem(d.ptr(), key))
                    return false;
            }
            if (layout::find_str_key(k, nb::str("absent").ptr()) != -1) return false;
        }
        // Other keys, and the dicts that instances share their keys in.
        nb::dict mixed;
        mixed["a"] = int_(1);
        mixed[int_(2)] = int_(2);
        nb::object o = check(PyObject_CallNoArgs(new_class("probe_d", nb::tuple(), nb::dict()).ptr()));
        setattr(o, QN_STR("x"), int_(1));
        nb::object shared = getattr(o, QN_STR("__dict__"));
        return !layout::unicode_keys(mixed.ptr()) && !layout::unicode_keys(shared.ptr());
#else
        return false;
#endif
    }

    static bool run(bool (*test)()) {
        try {
            bool ok = test();
            if (PyErr_Occurred()) ok = false;
            PyErr_Clear();
            return ok;
        } catch (nb::python_error&) {
        } catch (std::exception&) {
        }
        PyErr_Clear();
        return false;
    }
};

namespace layout {

void start() {
    if (paths.started) return;
    paths.started = true;  // the test itself runs on the generic paths
    // The generic paths alone, when asked for (the tests compare the two).
    const char* generic = std::getenv("QUELMOR_GENERIC_LAYOUT");
    if (generic && *generic && std::strcmp(generic, "0") != 0) return;
    // No collection (so no finalizer) runs in the middle of a caller that
    // holds borrowed pointers, and an error already set is kept.
    int collecting = PyGC_Disable();
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    Paths found;
    found.started = true;
    found.types = SelfTest::run(SelfTest::types);
    found.ints = SelfTest::run(SelfTest::ints);
    found.dicts = SelfTest::run(SelfTest::dicts);
    if (found.types) {
        paths.types = true;
        paths.fields = true;
        found.fields = SelfTest::run(SelfTest::fields);
    }
    paths = found;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, traceback);
#endif
    if (collecting) PyGC_Enable();
}

}  // namespace layout

}  // namespace qn
