"""Experiment running and results: what to parse from a run's output, and
the stored experiments whose logs `quelmor.running.processor` reads."""

from .parsing import ParsingInfo, Tag
from .scenario import RunningScenario
