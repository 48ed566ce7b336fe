"""Experiment running and results: what to parse from a run's output."""

from .parsing import ParsingInfo, Tag
