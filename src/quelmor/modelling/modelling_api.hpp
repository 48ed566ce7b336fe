// What quelmor.modelling.modelling offers other extension modules, through
// its capsule `_C_API` (plain C functions: new reference or NULL with a
// Python error set; nothing throws across the module boundary).
#pragma once
#include <Python.h>

namespace modelling {

// Operators of owned_binary.
enum OwnedOp : int { OWNED_ADD = 0, OWNED_AND = 1, OWNED_XOR = 2, OWNED_OR = 3, OWNED_MUL = 4 };

struct ModellingAPI {
    int version;
    // A parse scope: while one is open, owned_binary may grow chains in place.
    void (*chains_open)();
    // Closes a scope; the last one gives the chains their exact size back.
    // Keeps a pending Python error.
    void (*chains_close)();
    // a + b, a & b, a ^ b, a | b or a * b with Python's own operators, where
    // the caller vouches that it holds `caller_refs` of the references to `a`
    // and that they all go away once it has the result (the values of a
    // parse stack). A chain node built for such a caller may then be grown
    // in place instead of copied.
    PyObject* (*owned_binary)(int op, PyObject* a, PyObject* b, Py_ssize_t caller_refs);
    // e.with_properties(mark) for a parenthesised group, inside a scope,
    // where the caller vouches for `caller_refs` of the references to `e` as
    // for owned_binary: a group copied before may be taken as it stands.
    PyObject* (*owned_group)(PyObject* e, PyObject* mark, Py_ssize_t caller_refs);
    // A benchmark aid (bench/modelling_shapes.py calls it through ctypes):
    // the tree of `description` made of the objects that the node classes
    // require and nothing more, calling `tick` (unless None) after each
    // node, as floor_build in model.cpp describes.
    PyObject* (*floor_build)(PyObject* description, PyObject* leaves, PyObject* tick);
    // A benchmark aid (bench/translate.py calls it through ctypes): the
    // objects that Problem(root).to_cnf_dimacs() makes, made and nothing
    // more, as floor_translate in translator.cpp describes.
    PyObject* (*floor_translate)(PyObject* root);
};

#define MODELLING_API_VERSION 5
inline constexpr const char* kModellingCapsule = "quelmor.modelling.modelling._C_API";

}  // namespace modelling
