"""Configurator scenarios: the base that checks what is tuned, names the
parameters for the configurators and arranges their conditions in a tree."""

from .tuner_base import (
    CONFIGURABLE_TYPE,
    CONFIGURABLE_TYPE_LIST,
    LAUNCHER_TYPE,
    TunerBase,
    TuningGlobalConfigurableType,
    TuningLauncherType,
)

__all__ = [
    "CONFIGURABLE_TYPE",
    "CONFIGURABLE_TYPE_LIST",
    "LAUNCHER_TYPE",
    "TunerBase",
    "TuningGlobalConfigurableType",
    "TuningLauncherType",
]

# The configurators' own scenarios.
from .smac import SMACScenario
from .tervane import TervaneScenario

__all__ += ["SMACScenario", "TervaneScenario"]
