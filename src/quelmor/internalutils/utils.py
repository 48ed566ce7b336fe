"""Small helpers the package's modules share: unit parsers for limits,
program lookup, truth values from text, and the scenario command line's
argument parser."""

import argparse
import importlib.util
import math
import os
import re
import shutil
import sys
from fractions import Fraction
from pathlib import Path

__all__ = [
    "none_parse_time_units",
    "none_parse_mem_units",
    "get_program",
    "is_exe",
    "exists",
    "parse_bool",
    "path_or_err",
    "ErrorHandlerParser",
]

# ---------------------------------------------------------------- units

_AMOUNT = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)\s*([A-Za-z]*)\s*")

# Seconds per unit; the empty unit is seconds.
_TIME_UNITS = {
    "": 1, "s": 1, "sec": 1, "secs": 1, "second": 1, "seconds": 1,
    "ms": Fraction(1, 1000),
    "m": 60, "min": 60, "mins": 60, "minute": 60, "minutes": 60,
    "h": 3600, "hour": 3600, "hours": 3600,
    "d": 86400, "day": 86400, "days": 86400,
}

# Megabytes (MiB, as runsolver and docker count them) per unit; the empty
# unit is megabytes.
_MEM_UNITS = {
    "": 1,
    "k": Fraction(1, 1024), "kb": Fraction(1, 1024), "kib": Fraction(1, 1024),
    "m": 1, "mb": 1, "mib": 1,
    "g": 1024, "gb": 1024, "gib": 1024,
    "t": 1024 * 1024, "tb": 1024 * 1024, "tib": 1024 * 1024,
}


def _whole(value):
    """An integral float as an int, so it is written "90", not "90.0"."""
    if isinstance(value, float) and value.is_integer():
        return int(value)
    return value


def _parse_amount(value, units, what):
    if value is None:
        return None
    if isinstance(value, bool):
        raise TypeError(f"{what} must be a number or a text, not bool")
    if isinstance(value, (int, float)):
        if isinstance(value, float) and not math.isfinite(value):
            raise ValueError(f"{what} must be finite: {value!r}")
        if value < 0:
            raise ValueError(f"{what} must not be negative: {value!r}")
        return _whole(value) if isinstance(value, float) else int(value)
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a number or a text, not {type(value).__name__}")
    match = _AMOUNT.fullmatch(value)
    factor = units.get(match.group(2).lower()) if match else None
    if factor is None:
        raise ValueError(f"invalid {what}: {value!r}")
    # Exact arithmetic, so "0.1h" is 360 and not 360.00000000000006.
    amount = Fraction(match.group(1)) * factor
    return int(amount) if amount.denominator == 1 else float(amount)


def none_parse_time_units(value):
    """A time limit in seconds, or None for None.

    Numbers are seconds. Texts are a non-negative number followed by an
    optional unit, case-insensitive and blanks allowed around it: none or
    "s" (seconds), "ms", "m"/"min" (minutes), "h" (hours), "d" (days);
    for example "90", "90s", "1.5h", "2min", "500ms". The result is an int
    when the amount is a whole number of seconds (5400 for "1.5h"), else a
    float. Negative or non-finite values raise ValueError, bools and other
    types TypeError.
    """
    return _parse_amount(value, _TIME_UNITS, "time limit")


def none_parse_mem_units(value):
    """A memory limit in megabytes (MiB), or None for None.

    Numbers are megabytes. Texts are a non-negative number followed by an
    optional unit, case-insensitive: none or "M"/"MB"/"MiB" (megabytes),
    "K"/"KB"/"KiB", "G"/"GB"/"GiB", "T"/"TB"/"TiB", all counted in powers
    of 1024; for example "512", "512M", "2G" (2048), "1.5GiB" (1536). The
    result is an int when the amount is a whole number of megabytes, else a
    float ("512K" gives 0.5). Negative or non-finite values raise
    ValueError, bools and other types TypeError.
    """
    return _parse_amount(value, _MEM_UNITS, "memory limit")


# ---------------------------------------------------------------- programs

# Programs that a Python package ships as a compiled binary inside itself,
# with only a Python wrapper as its console script: the wrapper does not
# pass signals on, so the binary is run directly.
_SHIPPED_BINARIES = {"runsolver": ("runsolver", ("runsolver", "runsolver"))}


def _path_text(path):
    """The text of a path object or text, or None for an empty or other value."""
    try:
        return os.fspath(path) or None
    except TypeError:
        return None


def is_exe(path):
    """True when `path` (a text or path object) names an existing regular
    file that this process may execute; False for anything else, a missing
    file, a directory or a value that is no path included."""
    path = _path_text(path)
    return path is not None and os.path.isfile(path) and os.access(path, os.X_OK)


def exists(path):
    """True when the program lookup of the executable search path finds an
    executable for `path`: a bare program name on PATH, or a path to an
    executable file. A command's first word that `is_exe` rejects is
    replaced by that lookup's result, so this says whether the lookup has
    something to give."""
    path = _path_text(path)
    return path is not None and shutil.which(path) is not None


def _shipped_binary(name):
    entry = _SHIPPED_BINARIES.get(name)
    if entry is None:
        return None
    package, parts = entry
    try:
        spec = importlib.util.find_spec(package)
    except (ImportError, ValueError):
        return None
    if spec is None or not spec.submodule_search_locations:
        return None
    for location in spec.submodule_search_locations:
        candidate = os.path.join(location, *parts)
        if is_exe(candidate):
            return candidate
    return None


def get_program(name, path=None):
    """The location (a text) of the executable program `name`.

    `path` None or True asks for the program itself: for runsolver the
    binary that the Python package `runsolver` ships (its console script
    is a wrapper that does not pass signals on), otherwise, or when that
    package is missing, the program found on the executable search path.
    A text or path object names the program: an executable file, or a bare
    name looked up on the search path. FileNotFoundError when nothing
    executable is found, TypeError for a `path` of another type.
    """
    if path is None or path is True:
        found = _shipped_binary(name) or shutil.which(name)
        if found is None:
            raise FileNotFoundError(f"Program {name} not found on the executable search path")
        return found
    if isinstance(path, bool) or not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path of program {name} must be a text or a path, not {type(path).__name__}")
    text = os.fspath(path)
    if is_exe(text):
        return text
    if text and os.sep not in text:
        found = shutil.which(text)
        if found is not None:
            return found
    raise FileNotFoundError(f"Program {name} not found at {text}")


# ---------------------------------------------------------------- values

_TRUE = {"true", "t", "yes", "y", "1", "on"}
_FALSE = {"false", "f", "no", "n", "0", "off"}


def parse_bool(value):
    """A bool from a configuration value: a bool as it is, the ints 0 and 1,
    and the texts (any case, blanks around allowed) "true", "t", "yes",
    "y", "1", "on" and "false", "f", "no", "n", "0", "off". Anything else
    raises ValueError."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    if isinstance(value, str):
        text = value.strip().lower()
        if text in _TRUE:
            return True
        if text in _FALSE:
            return False
    raise ValueError(f"cannot read a bool from {value!r}")


def path_or_err(value):
    """argparse type of an existing path: the `Path` of `value`, or the
    parser's usage error when nothing exists there."""
    path = Path(value)
    if not path.exists():
        raise argparse.ArgumentTypeError(f"{value} does not exist")
    return path


class ErrorHandlerParser(argparse.ArgumentParser):
    """An argument parser that answers a wrong command line with the error
    and the full help on standard error, then exits with status 2."""

    def error(self, message):
        sys.stderr.write(f"{self.prog}: error: {message}\n\n")
        self.print_help(sys.stderr)
        self.exit(2)
