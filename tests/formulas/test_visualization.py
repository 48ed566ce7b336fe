import sys

import pytest
import termcolor

from quelmor.formulas import visualization
from quelmor.formulas.visualization import get_color_tuples_to_consider, print_clauses_color


@pytest.fixture
def marked(monkeypatch):
    """colored() replaced by a visible marker of its arguments."""
    calls = []

    def colored(text, color=None, on_color=None, attrs=None):
        calls.append(attrs)
        return "<%s|%s|%s>" % (text, color, on_color)

    monkeypatch.setattr(visualization, "colored", colored)
    return calls


def test_default_pairs_follow_termcolor():
    colors = [c for c in termcolor.COLORS if c != "black" and "light_" not in c and "dark_" not in c]
    highlights = [h for h in termcolor.HIGHLIGHTS if h != "on_black" and "light_" not in h and "dark_" not in h]
    expected = ([(c, "on_grey") for c in colors if "grey" not in c]
                + [(c, "on_white") for c in colors if "white" not in c and "cyan" not in c]
                + [("grey", h) for h in highlights if "grey" not in h and "white" not in h])
    pairs = get_color_tuples_to_consider()
    assert pairs == expected and pairs[0] == ("red", "on_grey")
    assert pairs is not get_color_tuples_to_consider() and "black" in termcolor.COLORS


@pytest.mark.parametrize(
    "kwargs, out",
    [
        (dict(), "[<1|red|on_grey>, -2]\n"),
        (dict(filter_clauses=False), "[<1|red|on_grey>, -2]\n[3]\n[]\n"),
        (dict(filter_clauses=None), "[<1|red|on_grey>, -2]\n[3]\n[]\n"),
        (dict(colors="blue"), "[<1|blue|on_grey>, -2]\n"),
        (dict(colors=[["green", "on_red"]]), "[<1|green|on_red>, -2]\n"),
    ],
)
def test_printing(marked, capsys, kwargs, out):
    print_clauses_color([[1]], [[1, -2], [3], []], **kwargs)
    assert capsys.readouterr().out == out
    assert marked == [["bold"]]


def test_first_set_wins_and_sign_matters(marked, capsys):
    pairs = [("red", "on_grey"), ("green", "on_grey"), ("blue", "on_grey")]
    print_clauses_color([[9], [2, -3], [2]], [[2, -2, 3, -3, 2]], colors=pairs)
    assert capsys.readouterr().out == "[<2|green|on_grey>, -2, 3, <-3|green|on_grey>, <2|green|on_grey>]\n"


def test_equal_pairs_and_empty_sets(marked, capsys):
    print_clauses_color([[1], [2]], [[1, 2]], colors=[("red", "on_grey")] * 2)
    print_clauses_color([], [[1], [2]])
    print_clauses_color([], [[1]], filter_clauses=False)
    assert capsys.readouterr().out == "[<1|red|on_grey>, <2|red|on_grey>]\n[1]\n"


def test_flushes_at_the_end(monkeypatch):
    class Out:
        def __init__(self):
            self.parts, self.flushed = [], 0

        def write(self, s):
            self.parts.append(s)

        def flush(self):
            self.flushed += 1

    out = Out()
    monkeypatch.setattr(sys, "stdout", out)
    print_clauses_color([[1]], [])
    assert "".join(out.parts) == "" and out.flushed == 1


@pytest.mark.parametrize(
    "sets, colors, message",
    [
        ([[1]] * 20, None, "Not enough colors by default, specify a single color or a list of colors"),
        ([[1]], 5, "colors must be a string, list or tuple"),
        ([[1], [2], [3]], [("red", "on_grey")] * 2, "Not enough colors for the given literals"),
        ([[1]], ["red"], "colors must be a list of tuples"),
        ([[1]], [("red",)], "colors must be a list of tuples of length 2"),
        ([[1]], [(1, "on_grey")], "colors must be a list of tuples of strings"),
        ([[1]], [("red", None)], "colors must be a list of tuples of strings"),
        ([[1]], [("pink", "on_grey")], "Invalid color: pink"),
        ([[1]], [("red", "grey")], "Invalid color highlight: grey"),
        ([[1], [2]], [("red", "on_grey"), ("red", "on_grey"), ("red", "bad")], "Invalid color highlight: bad"),
        ({1: 2}, [("red", "on_grey")], "sets_of_literals must be a list or tuple"),
        ([{1}], [("red", "on_grey")], "sets_of_literals must be a list of lists or tuples"),
        ([[1, "2"]], [("red", "on_grey")], "sets_of_literals must be a list of lists of integers"),
    ],
)
def test_checks_run_before_printing(capsys, sets, colors, message):
    with pytest.raises(ValueError) as e:
        print_clauses_color(sets, [[1, 2]], colors=colors)
    assert str(e.value) == message and capsys.readouterr().out == ""


def test_check_one_comes_first(capsys):
    with pytest.raises(ValueError, match="^Not enough colors by default"):
        print_clauses_color(([1, "x"],) * 30, [[1]])
    assert capsys.readouterr().out == ""
