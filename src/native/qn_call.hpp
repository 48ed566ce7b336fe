// Thin helpers for cold code (command lines, files, result lines) that
// drives Python in nanobind's idiom: module globals read at call time, the
// two text forms of a value, print with keywords.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

#include "qn.hpp"
#include "qn_pyobj.hpp"

namespace qn {

namespace nb = nanobind;
// Keyword arguments as nanobind writes them, "kw"_a = v, for every file
// that says `using namespace qn`.
using namespace nb::literals;

// The global `name` of `module` as the module's own code reads it at the
// time of the call: its namespace, then the builtins, else Python's
// NameError "name 'X' is not defined". Collaborators bound at load can so be
// replaced in the module by tests and users.
// The name may be an interned str (QN_STR) where code reads a global at
// every use: two dictionary lookups once loaded.
inline nb::object global(nb::handle module, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyModule_GetDict(import("builtins").ptr()), name);
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw_error();
    raise(PyExc_NameError, "name '" + str(name) + "' is not defined");
}
inline nb::object global(nb::handle module, const char* name) {
    nb::str key(name);
    return global(module, key.ptr());
}

// The module whose globals a module's functions read at call time: set once
// while the module loads (a leaked reference: it lives as long as the
// interpreter). `global("sys")` is `sys` as the module's code would see it.
struct Globals {
    nb::handle module;
    nb::object operator()(const char* name) const { return global(module, name); }
    nb::object operator()(PyObject* name) const { return global(module, name); }
};

// format(o, ''): what "{}".format(o) and an f-string put in a text.
inline nb::str formatted(nb::handle o) { return nb::borrow<nb::str>(check(PyObject_Format(o.ptr(), nullptr))); }

// print(args..., **keywords) with builtins.print as it is at call time, so
// to sys.stdout as it is then: qn::print(line, "flush"_a = true).
template <class... A>
void print(A&&... args) {
    import("builtins").attr("print")(std::forward<A>(args)...);
}

}  // namespace qn
