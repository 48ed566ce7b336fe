"""What to read from the text of a run: named fields, each the first group
of a regular expression matched on a line (see `quelmor.internalutils`'s
`GeneralParser` and `general_parser`, which apply them)."""

import re

__all__ = ["ParsingInfo", "Tag"]


class Tag:
    """One field of a `ParsingInfo`.

    - `name`: the field's name in the parse.
    - `regex`: the compiled pattern, searched on each line (`re.search`, so
      anchor it with "^" to match at the line start). The value is its
      first group, or the whole match when it has no group.
    - `cast_to`: a callable applied to the matched text, or None for the
      default conversion: an int for a text of digits (with an optional
      sign), a float for a decimal number ("1.5", "2e-05"), otherwise the
      text itself.
    - `save_history`: keep every value, in line order, as a list (with
      `timestamp`, a list of tuples: the value, then the line's times);
      otherwise a later match replaces an earlier one.
    - `join`: concatenate the values (each a list, from `cast_to`) of all
      matching lines into one list: a model spread over several lines.
    - `timestamp`: record the line times of the kept value in the fields
      "<time type>_time_<name>" (only without `save_history`).
    """

    def __init__(self, name, regex, cast_to=None, save_history=False, timestamp=False, join=False):
        if not isinstance(name, str):
            raise TypeError(f"filter name must be a text, not {type(name).__name__}")
        if isinstance(regex, str):
            regex = re.compile(regex)
        elif not isinstance(regex, re.Pattern) or not isinstance(regex.pattern, str):
            raise TypeError(f"filter {name} needs a regular expression text or a compiled text pattern")
        if cast_to is not None and not callable(cast_to):
            raise TypeError(f"cast_to of filter {name} must be callable or None")
        if save_history and join:
            raise ValueError(f"filter {name} cannot both save its history and join its values")
        self.name = name
        self.regex = regex
        self.cast_to = cast_to
        self.save_history = bool(save_history)
        self.timestamp = bool(timestamp)
        self.join = bool(join)

    def __repr__(self):
        return (f"Tag({self.name!r}, {self.regex.pattern!r}, cast_to={self.cast_to!r}, "
                f"save_history={self.save_history}, timestamp={self.timestamp}, join={self.join})")


# ---------------------------------------------------------------- models


def dimacs_literals(text):
    """The literals of a DIMACS model line ("1 -2 3 0"); zeros, which end a
    model, are dropped."""
    return [lit for lit in map(int, text.split()) if lit]


def binary_literals(text):
    """The literals of a model written as a string of 0 and 1, one character
    per variable from 1 on ("101" gives [1, -2, 3])."""
    text = text.strip()
    if text.strip("01"):
        raise ValueError(f"not a model of 0 and 1: {text!r}")
    return [i if bit == "1" else -i for i, bit in enumerate(text, 1)]


_BINARY = re.compile(r"\s*[01]{2,}\s*")


def auto_literals(text):
    """A model line in either form: a blank-free run of two or more 0 and 1
    characters is read as `binary_literals`, anything else as
    `dimacs_literals`."""
    if _BINARY.fullmatch(text):
        return binary_literals(text)
    return dimacs_literals(text)


_MODEL_FORMATS = {"auto": auto_literals, "dimacs": dimacs_literals, "binary": binary_literals}

# Status line and model of a SAT or MaxSAT solver's standard output.
_STATUS = r"^s\s+(\S(?:.*\S)?)\s*$"
_MODEL = r"^v(?:\s+(.*))?$"
_COST = r"^o\s+(-?\d+)\s*$"


class ParsingInfo:
    """A description of what to parse from a run's output: filters in the
    mapping `tags` (name to `Tag`), applied to every line in their order."""

    def __init__(self):
        self.tags = {}

    def add_filter(self, name, regex, cast_to=None, save_history=False, timestamp=False, join=False):
        """Adds (or, for a name already present, replaces in place) the field
        `name`: see `Tag` for the arguments. Returns the `Tag`."""
        tag = Tag(name, regex, cast_to=cast_to, save_history=save_history, timestamp=timestamp, join=join)
        self.tags[name] = tag
        return tag

    @classmethod
    def from_template(cls, output_format="sat", model_format="auto"):
        """The fields of a solver's standard output in the competition format.

        `output_format` "sat": "sat", the text of the status line ("s
        SATISFIABLE" gives "SATISFIABLE"), and "model", the literals of the
        "v" lines joined into one list of ints. "maxsat" adds "cost", the
        int of the last "o" line. The status and cost record their line
        times when the output is timestamped. `model_format`: "dimacs"
        ("v 1 -2 0"), "binary" ("v 101") or "auto" (either, see
        `auto_literals`).
        """
        if output_format not in ("sat", "maxsat"):
            raise ValueError(f"unknown output format {output_format!r}: expected 'sat' or 'maxsat'")
        literals = _MODEL_FORMATS.get(model_format)
        if literals is None:
            raise ValueError(f"unknown model format {model_format!r}: expected 'auto', 'dimacs' or 'binary'")
        info = cls()
        info.add_filter("sat", _STATUS, cast_to=str, timestamp=True)
        if output_format == "maxsat":
            info.add_filter("cost", _COST, cast_to=int, timestamp=True)
        info.add_filter("model", _MODEL, cast_to=literals, join=True)
        return info

    def __repr__(self):
        return f"ParsingInfo({list(self.tags.values())!r})"
