"""Black boxes and the limits they run under."""

from .enforcer import DockerEnforcer, Enforcer, ExecutionConstraints, RunSolver
