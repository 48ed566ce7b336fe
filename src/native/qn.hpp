// Helpers shared by the package's extension modules.
//
// The documented classes are ordinary Python classes (made with `type`, an
// abstract base's metaclass, ...) whose methods are native functions of the
// type in qn_function.h; instance state lives in the instance __dict__ as
// real Python objects. This header offers:
//   - errors: raise a Python exception with an exact message from C++;
//   - interned names, late imports with a cache, small-int fast paths;
//   - native functions with a signature written as text ("self, x: int = 0");
//   - a class builder collecting a namespace and calling the metaclass;
//   - a buffered text writer that hands a stream large chunks.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qn_function.h"
#include "qn_layout.hpp"

namespace qn {

namespace nb = nanobind;

// ---------------------------------------------------------------- errors

// Throws the Python error currently set (after a failed C-API call).
[[noreturn]] inline void throw_error() { throw nb::python_error(); }

// Checks a new reference returned by the C API and takes ownership of it.
inline nb::object check(PyObject* p) {
    if (!p) throw_error();
    return nb::steal(p);
}
inline void check(int rc) {
    if (rc < 0) throw_error();
}

// Raises `type` with the message `msg` (one argument, the message text).
[[noreturn]] void raise(nb::handle type, std::string_view msg);
[[noreturn]] void raise(PyObject* type, std::string_view msg);
// Raises `type` with an arbitrary argument object.
[[noreturn]] void raise_obj(nb::handle type, nb::handle arg);

// str(x) and repr(x) as UTF-8 std::string, for building messages.
std::string str(nb::handle x);
std::string repr(nb::handle x);
// The text form of type(x), as "<class 'int'>".
std::string type_str(nb::handle x);

// ---------------------------------------------------------------- names

// An interned str made once per call site: QN_STR("clauses").
#define QN_STR(text)                                                   \
    ([]() -> PyObject* {                                               \
        static PyObject* interned_ = PyUnicode_InternFromString(text); \
        return interned_;                                              \
    }())

inline nb::object getattr(nb::handle o, PyObject* name) {
    return check(PyObject_GetAttr(o.ptr(), name));
}
inline void setattr(nb::handle o, PyObject* name, nb::handle v) {
    check(PyObject_SetAttr(o.ptr(), name, v.ptr()));
}
// Calls o.name(args...) with vectorcall.
template <class... A>
nb::object call_method(nb::handle o, PyObject* name, A... args) {
    PyObject* argv[] = {o.ptr(), nb::handle(args).ptr()...};
    return check(PyObject_VectorcallMethod(name, argv, 1 + sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}
template <class... A>
nb::object call(nb::handle f, A... args) {
    PyObject* argv[] = {nullptr, nb::handle(args).ptr()...};
    return check(PyObject_Vectorcall(f.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nullptr));
}

// Python truth, isinstance and comparison, raising on error.
inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw_error();
    return r == 1;
}
inline bool is_instance(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r == 1;
}
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_error();
    return r == 1;
}

// `for x in seq: fn(x)`. A list or tuple is walked by index, each item held
// while fn runs and the length read again at every step (as their iterators
// do), so fn may run code that changes the list; anything else goes through
// iter(). A fn returning bool stops the walk at the first false.
template <class F>
void for_each(nb::handle seq, F&& fn) {
    auto visit = [&](nb::object item) {
        if constexpr (std::is_same_v<decltype(fn(item)), bool>) return fn(item);
        else return fn(item), true;
    };
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(s); ++i)
            if (!visit(nb::borrow(PySequence_Fast_GET_ITEM(s, i)))) return;
        return;
    }
    nb::object it = check(PyObject_GetIter(s));
    while (PyObject* raw = PyIter_Next(it.ptr()))
        if (!visit(nb::steal(raw))) return;
    if (PyErr_Occurred()) throw_error();
}

// Imports between modules are written at one kind of call site, naming the
// module by its absolute dotted name as a string literal, so that a reader
// and `./dev imports` see which module uses which:
//   qn::import("quelmor.x")                      the module object;
//   qn::from_import(m, "quelmor.x", {"A", "B"})  bound into a module's
//                                                namespace at load;
//   qn::from_import("quelmor.x", "A")            the value at call time;
//   qn::Late("quelmor.x", "A")                   at first use, where an import
//                                                at load would close a cycle.

// The module `name` as `import name` gives it: the entry in sys.modules,
// else imported (a dictionary lookup once loaded, which calls at every use
// rely on).
nb::object import(const char* module);

// The value of `from source import name` as the statement gives it at the
// time of the call (a replaced module or name is followed), with the
// statement's ImportError when the module lacks the name.
nb::object from_import(const char* source, nb::handle name);
inline nb::object from_import(const char* source, const char* name) {
    return from_import(source, nb::handle(nb::str(name)));
}
// `from source import names...` into a module's namespace, as the statement
// binds them at load; the module's code reads them at call time through
// qn::global, so that tests and users may replace them.
void from_import(nb::handle module, const char* source, std::initializer_list<const char*> names);

// The pointer in the capsule `<module>._C_API` named `name`. Unlike
// PyCapsule_Import this works while a parent package is still initialising.
void* capsule(const char* module, const char* name);

// A name loaded from a module at its first use, never at load time (imports
// that would close a cycle). The value is looked up again when the module
// object in sys.modules changes, so a replaced module is followed.
class Late {
public:
    Late(const char* module, const char* name) : module_(module), name_(name) {}
    nb::handle get();

private:
    const char* module_;
    const char* name_;
    PyObject* key_ = nullptr;  // module_ as an interned str, made once
    PyObject* mod_ = nullptr;
    PyObject* value_ = nullptr;
};

// True when type(self) resolves `name` to `native` (no Python override), in
// which case a method may take its native path instead of calling self.name.
bool resolves_to(nb::handle self, PyObject* name, nb::handle native);

// ---------------------------------------------------------------- ints

// The value of an exact int (bool excluded) that fits in a long long.
inline bool small_int(PyObject* o, long long& v) {
    if (!PyLong_CheckExact(o)) return false;
    if (compact_int(o, v)) return true;
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0 && !(v == -1 && PyErr_Occurred());
}
// Same, but bool and int subclasses count as ints.
inline bool small_int_like(PyObject* o, long long& v) {
    if (!PyLong_Check(o)) return false;
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    return overflow == 0 && !(v == -1 && PyErr_Occurred());
}
inline nb::object int_(long long v) { return check(PyLong_FromLongLong(v)); }

// ---------------------------------------------------------------- functions

using Impl = std::function<nb::object(PyObject** slots)>;

namespace detail {
template <class T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
    using ret = R;
    static constexpr size_t arity = sizeof...(A);
    using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (C::*)(A...) const> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using ret = R;
    static constexpr size_t arity = sizeof...(A);
    using args = std::tuple<A...>;
};

template <class T>
T from_slot(PyObject* o) {
    if constexpr (std::is_same_v<T, nb::handle>)
        return nb::handle(o);
    else if constexpr (std::is_same_v<T, PyObject*>)
        return o;
    else
        return nb::borrow<std::decay_t<T>>(o);
}

template <class R>
nb::object to_object(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_base_of_v<nb::handle, D> && !std::is_same_v<D, nb::handle>)
        return std::move(r);
    else if constexpr (std::is_same_v<D, nb::handle>)
        return nb::borrow(r);
    else if constexpr (std::is_same_v<D, bool>)
        return nb::borrow(r ? Py_True : Py_False);
    else if constexpr (std::is_integral_v<D>)
        return int_(static_cast<long long>(r));
    else
        return nb::cast(std::forward<R>(r));
}

template <class F, size_t... I>
nb::object invoke(F& f, PyObject** s, std::index_sequence<I...>) {
    using traits = fn_traits<std::decay_t<F>>;
    using R = typename traits::ret;
    if constexpr (std::is_void_v<R>) {
        f(from_slot<std::tuple_element_t<I, typename traits::args>>(s[I])...);
        return nb::none();
    } else {
        return to_object(f(from_slot<std::tuple_element_t<I, typename traits::args>>(s[I])...));
    }
}
}  // namespace detail

// Describes one function: its names, its signature text and documentation.
//   sig: "self, clause: List[int], *args, insert: bool = True, **kw -> None"
//   A default written "$" takes the next object of `defaults`; literals None,
//   True, False, numbers and quoted strings are read as written. Annotations
//   are type expressions over the names of `typing`, the builtins and
//   `globals`; a quoted annotation stays text.
struct FnSpec {
    const char* name;
    const char* sig;
    const char* doc = nullptr;
    std::vector<nb::object> defaults = {};
    std::string qualname = {};   // defaults to name
    std::string module = {};     // module name
    nb::handle globals = {};     // extra names for annotations
    bool hide_signature = false; // signature found through __wrapped__
};

// Creates a native function object from an implementation taking one
// PyObject* per parameter of the signature (var-positional as a tuple,
// var-keyword as a new dict).
// With `state`, the implementation takes one more first argument: the state
// object, which the function holds (visible to the garbage collector, unlike
// objects captured by the C++ callable).
nb::object make_function(const FnSpec& desc, Impl impl, size_t arity, nb::handle state = nb::handle());

template <class F>
nb::object function(const FnSpec& desc, F&& f) {
    using traits = detail::fn_traits<std::decay_t<F>>;
    constexpr size_t n = traits::arity;
    Impl impl = [g = std::forward<F>(f)](PyObject** s) mutable {
        return detail::invoke(g, s, std::make_index_sequence<n>{});
    };
    return make_function(desc, std::move(impl), n);
}

// A function whose implementation receives `state` before its arguments:
// the native form of a closure over Python objects.
template <class F>
nb::object function_with_state(const FnSpec& desc, nb::handle state, F&& f) {
    using traits = detail::fn_traits<std::decay_t<F>>;
    constexpr size_t n = traits::arity;
    static_assert(n >= 1, "the implementation takes the state first");
    Impl impl = [g = std::forward<F>(f)](PyObject** s) mutable {
        return detail::invoke(g, s, std::make_index_sequence<n>{});
    };
    return make_function(desc, std::move(impl), n - 1, state);
}

// Defines a module-level function; returns it.
template <class F>
nb::object def_function(nb::handle module, FnSpec desc, F&& f) {
    desc.module = str(getattr(module, QN_STR("__name__")));
    if (desc.qualname.empty()) desc.qualname = desc.name;
    if (!desc.globals) desc.globals = getattr(module, QN_STR("__dict__"));
    nb::object fn = function(desc, std::forward<F>(f));
    check(PyObject_SetAttrString(module.ptr(), desc.name, fn.ptr()));
    return fn;
}

// ---------------------------------------------------------------- classes

// Builds a class: members are collected in order into a namespace and the
// metaclass is called once at finish(), so abstract methods, __init_subclass__
// and __set_name__ see the whole body, as with a class statement.
class Class {
public:
    // meta: the metaclass; by default the one the bases imply.
    Class(nb::handle module, const char* name, std::initializer_list<nb::handle> bases = {},
          const char* doc = nullptr, nb::handle meta = nb::handle(), const char* qualname = nullptr);

    template <class F>
    Class& def(FnSpec desc, F&& f) {
        return add(desc.name, prepare(desc, std::forward<F>(f)));
    }
    template <class F>
    Class& def_static(FnSpec desc, F&& f) {
        nb::object fn = prepare(desc, std::forward<F>(f));
        return add(desc.name, check(PyStaticMethod_New(fn.ptr())));
    }
    template <class F>
    Class& def_classmethod(FnSpec desc, F&& f) {
        nb::object fn = prepare(desc, std::forward<F>(f));
        return add(desc.name, check(PyClassMethod_New(fn.ptr())));
    }
    // An abstract method: its body still runs when a subclass calls it.
    template <class F>
    Class& def_abstract(FnSpec desc, F&& f) {
        nb::object fn = prepare(desc, std::forward<F>(f));
        setattr(fn, QN_STR("__isabstractmethod__"), nb::handle(Py_True));
        return add(desc.name, fn);
    }
    // A property from native getter (and setter) functions.
    template <class G>
    Class& def_property(FnSpec desc, G&& getter, bool abstract = false) {
        nb::object fget = prepare(desc, std::forward<G>(getter));
        if (abstract) setattr(fget, QN_STR("__isabstractmethod__"), nb::handle(Py_True));
        return add(desc.name, call(import("builtins").attr("property"), fget));
    }
    template <class G, class S>
    Class& def_property(FnSpec desc, G&& getter, FnSpec setter_spec, S&& setter) {
        nb::object fget = prepare(desc, std::forward<G>(getter));
        nb::object fset = prepare(setter_spec, std::forward<S>(setter));
        return add(desc.name, call(import("builtins").attr("property"), fget, fset));
    }
    // A plain class attribute.
    Class& attr(const char* name, nb::handle value) { return add(name, nb::borrow(value)); }
    // A function made as a member would be (module, qualified name and
    // annotation globals filled in) but not added: for members wrapped in a
    // descriptor of one's own, added with attr().
    template <class F>
    nb::object method(FnSpec desc, F&& f) {
        return prepare(desc, std::forward<F>(f));
    }

    // Creates the class, binds it in the module, and returns it.
    nb::object finish();

    // The function object stored under `name` (before or after finish()).
    nb::object member(const char* name) const;
    const std::string& qualname() const { return qualname_; }

private:
    template <class F>
    nb::object prepare(FnSpec& desc, F&& f) {
        fill(desc);
        return function(desc, std::forward<F>(f));
    }
    void fill(FnSpec& desc) const;
    Class& add(const char* name, nb::object value);

    nb::object module_;
    std::string name_, qualname_, module_name_;
    nb::object bases_, meta_, ns_, cls_;
};

// An exception class `name(base)` with its documentation string, bound in
// the module.
nb::object exception(nb::handle module, const char* name, nb::handle base, const char* doc);

// ---------------------------------------------------------------- text output

// Collects text in a buffer and writes it to `stream` in large chunks, with
// the stream's own write(), looked up once. A stream of None stands for the
// sys.stdout current at construction, as print(file=None) does.
class TextOut {
public:
    explicit TextOut(nb::handle stream, size_t chunk = 1 << 20);
    ~TextOut();  // drops unflushed text: callers flush() on success only
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    void put(char c) {
        buf_.push_back(c);
        if (buf_.size() >= chunk_) flush();
    }
    void put(std::string_view s) {
        buf_.append(s);
        if (buf_.size() >= chunk_) flush();
    }
    void put_int(long long v);
    // Writes str(o): exact ints natively, anything else through str().
    void put_str(nb::handle o);
    // Writes the text of a str object (any content, surrogates included).
    void put_text(nb::handle s);
    // Writes an int as "%d" formats it (a bool as 1, a float truncated).
    void put_d(nb::handle o);
    void flush();
    // Hands over what is buffered while an error propagates: text written
    // before a failure stays written, as with line-by-line output. Errors of
    // the stream itself are dropped in favour of the one propagating.
    void flush_on_error() noexcept;

private:
    nb::object write_;
    std::string buf_;
    size_t chunk_;
};

// Runs body(out) with a TextOut over `stream` and flushes it; on an error,
// what was written before it still reaches the stream.
template <class F>
void write_text(nb::handle stream, F&& body) {
    TextOut out(stream);
    try {
        body(out);
    } catch (...) {
        out.flush_on_error();
        throw;
    }
    out.flush();
}

// Keeps the cycle collector from running for the life of the object: for
// native work that makes many objects holding no cycle (clause lists), whose
// allocations would start collections that find nothing. The setting is
// restored on the way out.
class CollectorPaused {
public:
    CollectorPaused() : was_(PyGC_Disable()) {}
    ~CollectorPaused() {
        if (was_) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

private:
    int was_;
};

}  // namespace qn
