"""Black boxes and the limits they run under."""

from .enforcer import DockerEnforcer, Enforcer, ExecutionConstraints, RunSolver
from .boxkit import (
    BlackBox,
    BlackBoxArgument,
    BlackBoxRedirection,
    ClassOrInstanceMethod,
    DisableConstraints,
    ParsingBlackBox,
    PythonBlackBox,
    SatexBlackBox,
    SystemBlackBox,
)
