"""The module's floor of translation, a benchmark aid reached through its
capsule: floor_translate(root, variables) makes the objects that
Problem(root).to_cnf_dimacs() leaves in its result, (clauses, mapping,
inverse_mapping), for a tree of Bool, Not, And, Or, If and Iff nodes whose
variables are `variables`, numbered from 1 in that order."""

import ctypes

from quelmor.modelling import modelling as mm


def floor_function():
    """floor_translate, or None where the capsule has no such entry."""

    class API(ctypes.Structure):
        _fields_ = [("version", ctypes.c_int)] + [(n, ctypes.c_void_p) for n in (
            "chains_open", "chains_close", "owned_binary", "owned_group", "floor_translate")]

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    api = API.from_address(get(mm._C_API, b"quelmor.modelling.modelling._C_API"))
    if api.version < 3:
        return None
    # PYFUNCTYPE: called holding the GIL, a NULL result raises the error set.
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)(api.floor_translate)
