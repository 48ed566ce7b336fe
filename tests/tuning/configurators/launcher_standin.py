"""A stand-in for the evaluation launcher module, which the configurator
base imports when a scenario is built, until the real module exists. The
real one is used as soon as it can be imported.

Scripts run in child interpreters import this file by path and call
`install()` before they build a scenario (the reload runs them again, so the
stand-in is in place before the pickle names it)."""

import importlib
import importlib.util
import sys
import types

NAME = "quelmor.tuning.configurators.launcher"


def tuning_execution(configurator, context):
    """Records the call: what the real launch function would evaluate."""
    tuning_execution.calls.append((configurator, context))


tuning_execution.calls = []
tuning_execution.__module__ = NAME


def install():
    """The launcher module: the real one when it exists, else this stand-in."""
    if NAME in sys.modules:
        return sys.modules[NAME]
    if importlib.util.find_spec(NAME) is not None:
        return importlib.import_module(NAME)
    module = types.ModuleType(NAME, "stand-in for the evaluation launcher")
    module.tuning_execution = tuning_execution
    sys.modules[NAME] = module
    return module
