"""The package's shared helpers: unit parsers for execution limits, program
lookup, the log and output parser, and the scenario command line's argument
parser."""

from ._logparser import GeneralParser, general_parser
from .utils import (
    ErrorHandlerParser,
    exists,
    get_program,
    is_exe,
    none_parse_mem_units,
    none_parse_time_units,
    parse_bool,
    path_or_err,
)

__all__ = [
    "GeneralParser",
    "general_parser",
    "ErrorHandlerParser",
    "exists",
    "get_program",
    "is_exe",
    "none_parse_mem_units",
    "none_parse_time_units",
    "parse_bool",
    "path_or_err",
]
