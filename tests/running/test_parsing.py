import pickle
import re

import pytest

from quelmor.internalutils import GeneralParser
from quelmor.running import ParsingInfo, Tag

SOLVER_OUTPUT = """c a SAT solver
c comment v 9
s SATISFIABLE
v 1 -2 3
v -4 5 0
"""


def parse(pi, text):
    parser = GeneralParser(pi, None)
    for line in text.splitlines():
        parser.process_line(line)
    return parser.parsed


def test_add_filter():
    pi = ParsingInfo()
    assert pi.tags == {}
    tag = pi.add_filter("a", r"^a(\d)")
    pi.add_filter("b", re.compile(r"^b"), cast_to=int, save_history=True, timestamp=True)
    assert isinstance(tag, Tag) and tag.regex.pattern == r"^a(\d)" and tag.cast_to is None
    assert (tag.save_history, tag.timestamp, tag.join) == (False, False, False)
    pi.add_filter("a", r"^A(\d)")  # replaced where it stood
    assert list(pi.tags) == ["a", "b"] and pi.tags["a"].regex.pattern == r"^A(\d)"


@pytest.mark.parametrize("args, kwargs, error", [
    ((1, "x"), {}, TypeError), (("a", 5), {}, TypeError), (("a", re.compile(b"x")), {}, TypeError),
    (("a", "x"), {"cast_to": 3}, TypeError), (("a", "("), {}, re.error),
    (("a", "x"), {"save_history": True, "join": True}, ValueError),
])
def test_add_filter_errors(args, kwargs, error):
    with pytest.raises(error):
        ParsingInfo().add_filter(*args, **kwargs)


@pytest.mark.parametrize("model_format", ["auto", "dimacs"])
def test_sat_template(model_format):
    pi = ParsingInfo.from_template(output_format="sat", model_format=model_format)
    out = parse(pi, SOLVER_OUTPUT)
    assert out["sat"] == "SATISFIABLE" and out["model"] == [1, -2, 3, -4, 5]
    assert parse(pi, "s UNSATISFIABLE\n") == {"sat": "UNSATISFIABLE", "cpu_time_sat": None,
                                              "wall_time_sat": None, "model": None}


@pytest.mark.parametrize("model_format, line, model", [
    ("auto", "v 0110", [-1, 2, 3, -4]), ("binary", "v 1", [1]), ("auto", "v 1 0", [1]), ("auto", "v 1", [1]),
    ("dimacs", "v 0110", [110]),
])
def test_model_formats(model_format, line, model):
    pi = ParsingInfo.from_template(output_format="sat", model_format=model_format)
    assert parse(pi, line)["model"] == model


def test_maxsat_template_and_stamps():
    pi = ParsingInfo.from_template(output_format="maxsat", model_format="auto")
    out = parse(pi, "0.01/0.01\to 10\n0.50/0.52\to 4\n0.60/0.61\ts OPTIMUM FOUND\n0.60/0.61\tv 101\n")
    assert out["cost"] == 4 and out["sat"] == "OPTIMUM FOUND" and out["model"] == [1, -2, 3]
    assert (out["cpu_time_cost"], out["wall_time_cost"], out["wall_time_sat"]) == (0.5, 0.52, 0.61)


def test_template_errors():
    with pytest.raises(ValueError, match="output format"):
        ParsingInfo.from_template(output_format="csv")
    with pytest.raises(ValueError, match="model format"):
        ParsingInfo.from_template(model_format="hex")
    with pytest.raises(ValueError):
        parse(ParsingInfo.from_template(model_format="binary"), "v 1 2")


def test_pickles():
    pi = ParsingInfo.from_template(output_format="maxsat", model_format="auto")
    copy = pickle.loads(pickle.dumps(pi))
    assert list(copy.tags) == list(pi.tags)
    assert parse(copy, SOLVER_OUTPUT) == parse(pi, SOLVER_OUTPUT)
