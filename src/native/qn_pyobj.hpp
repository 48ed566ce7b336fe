// Python object-model helpers on top of qn.hpp, for modules whose classes
// lean on more of the object model than methods: abstract properties,
// named tuples, super() calls, deep copies, mapping walks with Python's
// unpacking rules, star-argument calls, printing, recursion guards.
//
// Things the object model gives for free once a class is made with
// qn::Class (so no helper exists for them):
//   - a class whose body defines __eq__ and no __hash__ is unhashable
//     (type.__new__ sets __hash__ to None), and so are its subclasses;
//   - instances keep their state in __dict__, so pickle and copy.deepcopy
//     work by default, for Python subclasses too, as long as the class is
//     reachable as <module>.<qualname>.
#pragma once

#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

#include "qn.hpp"

namespace qn {

// ---------------------------------------------------------------- module namespace

// collections.namedtuple(name, fields, module=<module's name>), bound in the
// module, so it pickles and prints as that module's own named tuple.
nb::object namedtuple(nb::handle module, const char* name, std::initializer_list<const char*> fields);

// ---------------------------------------------------------------- classes

// An abstract property made with abc.abstractproperty around a native getter.
template <class G>
Class& def_abstract_property(Class& c, FnSpec desc, G&& getter) {
    nb::object fget = c.method(desc, std::forward<G>(getter));
    return c.attr(desc.name, call(import("abc").attr("abstractproperty"), fget));
}

// super(cls, self).name(args...): the next class after `cls` in type(self)'s
// method resolution order, as a super() call in a method of `cls`.
template <class... A>
nb::object super_call(nb::handle cls, nb::handle self, PyObject* name, A... args) {
    nb::object sup = call(nb::handle((PyObject*)&PySuper_Type), cls, self);
    return call(getattr(sup, name), args...);
}

// type(o).__name__, for messages naming the concrete class.
std::string class_name(nb::handle o);

// str(o.__name__) for messages naming a function or class, or repr(o) when
// it has no __name__ (an instance, a number).
std::string name_or_repr(nb::handle o);

// ---------------------------------------------------------------- values

nb::object deepcopy(nb::handle o);

// format(o, ""), which is what "{}".format(o) puts in a message.
std::string format(nb::handle o);

// int(o), with int()'s own errors.
inline nb::object to_int(nb::handle o) { return check(PyNumber_Long(o.ptr())); }

// The decimal text of i, as str(i) gives it.
inline nb::object int_text(long long i) { return check(PyUnicode_FromFormat("%lld", i)); }

inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw_error();
    return r == 1;
}
inline nb::object getitem(nb::handle o, nb::handle key) { return check(PyObject_GetItem(o.ptr(), key.ptr())); }
inline nb::object getitem(nb::handle o, Py_ssize_t i) {
    return check(PySequence_GetItem(o.ptr(), i));
}
inline void setitem(nb::handle o, nb::handle key, nb::handle v) {
    check(PyObject_SetItem(o.ptr(), key.ptr(), v.ptr()));
}
inline Py_ssize_t length(nb::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw_error();
    return n;
}
inline bool is_none(nb::handle o) { return o.ptr() == Py_None; }

// hasattr(o, name): only an AttributeError counts as "absent"; any other
// error of the lookup propagates, as with the builtin.
bool hasattr(nb::handle o, PyObject* name);

// `a, b, ... = o` for exactly n values into out[0..n), with the
// interpreter's errors: TypeError "cannot unpack non-iterable X object",
// ValueError "not enough values to unpack (expected n, got k)" and "too many
// values to unpack (expected n)". An exact list or tuple is read by index
// (its iterator would yield the same items), anything else through iter().
void unpack(nb::handle o, Py_ssize_t n, nb::object* out);
inline std::vector<nb::object> unpack(nb::handle o, size_t n) {
    std::vector<nb::object> out(n);
    unpack(o, (Py_ssize_t)n, out.data());
    return out;
}

// The tuple of `o` as a call f(*o) sees it: the interpreter's TypeError
// "<f>() argument after * must be an iterable, not <type>" when it is not one.
nb::object star_args(nb::handle f, nb::handle o);

// Calls f(*args, **kwargs) with a tuple and a dict (either may be empty handles).
nb::object call_star(nb::handle f, nb::handle args, nb::handle kwargs);

// `for key, value in mapping.items(): fn(key, value)`. A fn returning bool
// stops the walk at the first false.
template <class F>
void for_items(nb::handle mapping, F&& fn) {
    nb::object items = call_method(mapping, QN_STR("items"));
    nb::object it = check(PyObject_GetIter(items.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        nb::object k, v;
        if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
            k = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
            v = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        } else {
            std::vector<nb::object> kv = unpack(item, 2);
            k = kv[0];
            v = kv[1];
        }
        if constexpr (std::is_same_v<decltype(fn(k, v)), bool>) {
            if (!fn(k, v)) return;
        } else {
            fn(k, v);
        }
    }
    if (PyErr_Occurred()) throw_error();
}

// dir / name on a path object (the path-join operator, with its TypeError
// for a text).
inline nb::object path_join(nb::handle dir, const char* name) {
    nb::object text = nb::str(name);
    return check(PyNumber_TrueDivide(dir.ptr(), text.ptr()));
}

// ---------------------------------------------------------------- errors

// `raise type(msg) from cause` inside `except ... as cause`: the new error
// carries `cause` as its __cause__ and __context__.
[[noreturn]] void raise_from(nb::handle type, std::string_view msg, nb::handle cause);

// ---------------------------------------------------------------- output

// Calls fn(file) on open(path, mode) (the builtin as it is at call time) and
// closes the file in every case; an error of the body wins over one of the
// closing.
template <class F>
void with_file(nb::handle path, const char* mode, F&& fn) {
    nb::object file = call(import("builtins").attr("open"), path, nb::str(mode));
    try {
        fn(nb::handle(file));
    } catch (...) {
        PyObject* r = PyObject_CallMethodNoArgs(file.ptr(), QN_STR("close"));
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        throw;
    }
    call_method(file, QN_STR("close"));
}

// print(o): builtins.print at call time, so to sys.stdout as it is then.
void py_print(nb::handle o);

// ---------------------------------------------------------------- recursion

// Guards one level of a native recursion over user data: a structure too
// deep raises RecursionError instead of overflowing the C stack. The levels
// count against the interpreter's recursion limit (sys.getrecursionlimit())
// on every version, as recursive Python code would: from 3.12 on,
// Py_EnterRecursiveCall alone counts them against a fixed limit of C
// levels so large that levels the size of ours overflow the stack first.
extern thread_local int native_depth;
[[noreturn]] void raise_recursion(const char* where);
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (++native_depth > Py_GetRecursionLimit()) {
            --native_depth;
            raise_recursion(where);
        }
        if (Py_EnterRecursiveCall(where)) {
            --native_depth;
            throw_error();
        }
    }
    ~RecursionGuard() {
        Py_LeaveRecursiveCall();
        --native_depth;
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace qn
