"""The module's floors, benchmark aids reached through its capsule (the
capsule's last entries):
- floor_build(description, leaves, tick): a tree of the objects the node
  classes require and nothing more (bench/modelling_shapes.py);
- floor_translate(root): the objects that Problem(root).to_cnf_dimacs()
  makes, (clauses, mapping, inverse_mapping) of its CNF and the problem's
  mapping, for a tree of Bool, Not, And, Or, If and Iff nodes
  (bench/translate.py)."""

import ctypes

from quelmor.modelling import modelling as mm

_ENTRIES = ("chains_open", "chains_close", "owned_binary", "owned_group", "floor_build", "floor_translate")
_ARITY = {"floor_build": 3, "floor_translate": 1}
_SINCE = {"floor_build": 4, "floor_translate": 5}  # the capsule version that has the entry as it is here


def _floor(name):
    class API(ctypes.Structure):
        _fields_ = [("version", ctypes.c_int)] + [(n, ctypes.c_void_p) for n in _ENTRIES]

    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    api = API.from_address(get(mm._C_API, b"quelmor.modelling.modelling._C_API"))
    if api.version < _SINCE[name]:
        return None
    # PYFUNCTYPE: called holding the GIL, a NULL result raises the error set.
    return ctypes.PYFUNCTYPE(ctypes.py_object, *[ctypes.py_object] * _ARITY[name])(getattr(api, name))


def floor_function():
    """floor_translate, or None where the capsule has no such entry."""
    return _floor("floor_translate")


def build_floor_function():
    """floor_build, or None where the capsule has no such entry."""
    return _floor("floor_build")
