"""The output-parsing box: one parse per run, made when first asked for, and
parsed fields read like attributes of the box."""

import copy
import pickle

import pytest

import quelmor.internalutils
from quelmor.blackbox import BlackBoxRedirection, ParsingBlackBox, SystemBlackBox
from quelmor.running import ParsingInfo

from .fresh import assert_prints

OUTPUT = ["printf", "s SATISFIABLE\\nv 3\\nodd 7\\n"]


def info():
    i = ParsingInfo()
    i.add_filter("sat", r"^s (\w+)")
    i.add_filter("value", r"^v (\d+)", cast_to=int)
    i.add_filter("__x", r"^odd (\d+)")
    return i


@pytest.fixture
def parses(monkeypatch):
    """Counts the line parsers built."""
    made = []
    real = quelmor.internalutils.GeneralParser

    def counting(*args):
        made.append(args)
        return real(*args)

    monkeypatch.setattr(quelmor.internalutils, "GeneralParser", counting)
    return made


def test_fields_read_like_attributes_and_parse_once_per_run(parses):
    box = SystemBlackBox(OUTPUT, parsing_info=info())
    box.run("i")
    assert parses == []  # nothing is parsed until asked for
    for _ in range(10):
        assert box.sat == "SATISFIABLE" and box.value == 3
    assert box.__x == 7  # only names that also end in "__" are special
    assert box.parsed == {"sat": "SATISFIABLE", "value": 3, "__x": 7} and len(parses) == 1
    assert parses[0][1] is None
    box.arguments[1] = "v 4\\n"
    box.run("i")
    assert box._parsed is None and box.value == 4 and box.sat is None and len(parses) == 2
    with pytest.raises(AttributeError) as e:
        box.missing
    assert str(e.value) == f"{box} does not contain missing"
    assert getattr(box, "missing", "default") == "default" and len(parses) == 2


def test_without_parsing_description(parses):
    box = SystemBlackBox(OUTPUT)
    assert box.parsed is None  # nothing is read, so no run is needed
    box.run("i")
    assert box.parsed is None and box._parsed is None
    with pytest.raises(AttributeError, match=" does not contain sat$"):
        box.sat
    assert parses == []


def test_special_names_never_parse(parses):
    box = SystemBlackBox(OUTPUT, parsing_info=info())
    for name in ("__deepcopy__", "__getstate__x__", "config"):
        with pytest.raises(AttributeError) as e:
            getattr(box, name)
        assert e.value.args == ()
    other = copy.deepcopy(box)  # an unrun box: copying parses nothing
    again = pickle.loads(pickle.dumps(box))
    assert parses == [] and other.arguments == again.arguments == OUTPUT
    with pytest.raises(ValueError, match="^Run Blackbox before checking for output$"):
        box.sat  # a probe parses, and the output is not there yet
    with pytest.raises(ValueError):
        hasattr(box, "sat")
    assert box._parsed is None


def test_parse_failures(parses):
    box = SystemBlackBox(OUTPUT, parsing_info=info())
    box.run("i", stdout=BlackBoxRedirection.Null)
    with pytest.raises(AttributeError, match="splitlines"):
        box.parsed  # nothing was captured
    assert box._parsed is None
    box.run("i", text=False)
    assert box.value == 3  # byte lines


def test_own_fields_hidden_by_a_failing_property():
    class Box(SystemBlackBox):
        @property
        def hidden(self):
            raise AttributeError("no")

    box = Box(["true"])
    box.__dict__["hidden"] = 5
    assert box.hidden == 5


def test_abstract_base_and_a_kind_of_ones_own():
    with pytest.raises(TypeError):
        ParsingBlackBox()

    class Echo(ParsingBlackBox):
        def __init__(self, text):
            self.text = text
            super().__init__()

        def get_parsing_info(self):
            return info()

        @property
        def stdout(self):
            return self.text

        @property
        def stderr(self):
            return None

    box = Echo("v 9")
    assert box.value == 9 and box.configured == {}
    box.text = ""
    assert box.value == 9  # the parse stays until the next run
    assert box.run() is None and box.parsed == {"sat": None, "value": None, "__x": None}


def test_a_box_missing_its_fields_raises_instead_of_crashing():
    code = ("from quelmor.blackbox import SystemBlackBox\n"
            "box = SystemBlackBox.__new__(SystemBlackBox)\n"
            "try:\n    box.sat\nexcept RecursionError:\n    print('recursion')\n")
    assert_prints(code, "recursion\n")


def test_a_parser_that_empties_the_lines_it_is_given_ends_the_parse():
    # The lines are the list splitlines() gave; the parser empties it at the
    # first line, which must end the walk instead of reading freed items.
    code = '''
import gc
import quelmor.internalutils
from quelmor.blackbox import ParsingBlackBox

lines = ["a" * 50 + str(i) for i in range(4)]
seen = []

class Output(str):
    def splitlines(self):
        return lines

class Parser:
    def __init__(self, info, timestamp):
        self.parsed = {"seen": seen}
    def process_line(self, line):
        seen.append(line[-1])
        del lines[:]
        gc.collect()

quelmor.internalutils.GeneralParser = Parser

class Box(ParsingBlackBox):
    stdout = Output("unused")
    stderr = ""
    def get_parsing_info(self):
        return object()

print(Box().parsed)
'''
    assert_prints(code, "{'seen': ['0']}\n")
