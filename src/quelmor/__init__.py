"""SAT-based problem solving and the tuning of the programs that solve it."""

__version__ = "0.1.0"
