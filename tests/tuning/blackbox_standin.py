"""A minimal stand-in for the black-box base that the tuning parameters meet.

Used only while the real black-box module is not built. It offers what the
tuning side relies on of a black box: a class-level `config` of parameter
declarations or ready descriptions, `get_config()` and `get_constraints()`
callable on the class and on an instance, `set`, and construction that sets
each declared default.
"""

import abc
import functools
import sys
import types

from quelmor.tuning.basis import Parameter


class _ClassOrInstanceMethod:
    """Binds to the instance when read from one, else to the class."""

    def __init__(self, fn):
        self.fn = fn

    def __get__(self, obj, cls):
        return functools.partial(self.fn, cls if obj is None else obj)


class BlackBox(abc.ABC):
    _DEFAULT_CONFIG = {}

    def __init__(self):
        self.configured = {}
        if self._has_implemented_config():
            for name, description in self.get_config().items():
                self.set(name, description["default"])
        for name, value in self._DEFAULT_CONFIG.items():
            self.set(name, value)

    @_ClassOrInstanceMethod
    def _has_implemented_config(cls):
        return getattr(cls, "config", None) is not None

    @_ClassOrInstanceMethod
    def get_config(cls):
        if not cls._has_implemented_config():
            raise TypeError("Configuration not implemented on " + str(cls))
        out = {}
        for name, value in cls.config.items():
            if isinstance(value, dict):
                out[name] = value
            elif isinstance(value, Parameter):
                out[name] = value.get_params_dict()
        return out

    @_ClassOrInstanceMethod
    def get_constraints(cls):
        if not cls._has_implemented_config():
            raise TypeError("Configuration not implemented")
        from quelmor.tuning import Dict

        return Dict(cls.config).get_constraints()

    def set(self, key, value, check_domain=True):
        if check_domain and key not in self.get_config():
            raise KeyError("Cannot configure parameter " + key)
        self.configured[key] = value


def install(monkeypatch):
    """Puts the stand-in where the tuning side imports the black boxes from."""
    module = types.ModuleType("quelmor.blackbox")
    module.BlackBox = BlackBox
    monkeypatch.setitem(sys.modules, "quelmor.blackbox", module)
    return module
