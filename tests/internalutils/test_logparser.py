import re
import subprocess
import sys
import textwrap

import pytest

from quelmor.internalutils import GeneralParser, general_parser
from quelmor.running import ParsingInfo

REPORT = textwrap.dedent("""\
    runsolver version 3.4.0
    [startup+0.1 s]
    Current children cumulated CPU time: 0.11 s
    Maximum wall clock time exceeded: sending SIGTERM then SIGKILL
    Child status: 3
    Real time (s): 1.01165
    CPU time (s): 1.01366
    CPU user time (s): 0
    #   total CPU time (s): 9.5
    """)


def info(*filters):
    pi = ParsingInfo()
    for name, regex, kw in filters:
        pi.add_filter(name, regex, **kw)
    return pi


def parse_lines(pi, lines, **kw):
    parser = GeneralParser(pi, **kw)
    for line in lines:
        parser.process_line(line)
    return parser.parsed


def test_report_fields_and_default_conversion(tmp_path):
    path = tmp_path / "w.txt"
    path.write_text(REPORT)
    pi = info(("status", r"Child status: (\d+)", {}),
              ("cpu_limit", r"^Maximum CPU time exceeded:(.)", {}),
              ("wall_limit", r"^Maximum wall clock time exceeded:(.)", {}),
              ("cpu", r"^CPU time \(s\): (\S+)", {}),
              ("usr", r"^CPU user time \(s\): (\S+)", {"cast_to": float}),
              ("version", r"^runsolver version (\S+)", {}))
    out = general_parser(path, pi, None, None, None)
    assert out == {"status": 3, "cpu_limit": None, "wall_limit": " ", "cpu": 1.01366, "usr": 0.0,
                   "version": "3.4.0"}
    assert list(out) == list(pi.tags)
    assert type(out["status"]) is int and type(out["usr"]) is float
    assert general_parser(str(path), pi) == out


@pytest.mark.parametrize("text, value", [
    ("12", 12), ("-3", -3), ("+4", 4), ("1.5", 1.5), ("2e-05", 2e-05), (".5", 0.5), ("5.", 5.0),
    ("1E3", 1000.0), ("abc", "abc"), ("1.2.3", "1.2.3"), ("", ""), ("1_000", "1_000"), ("inf", "inf"),
    ("٣", "٣"), ("e5", "e5"), ("1e", "1e"),
])
def test_default_conversion(text, value):
    out = parse_lines(info(("x", r"^x=(.*)$", {})), ["x=" + text])["x"]
    assert out == value and type(out) is type(value)


def test_modes_last_history_join():
    pi = info(("last", r"^o (\d+)", {}),
              ("all", r"^o (\d+)", {"save_history": True}),
              ("joined", r"^v (.*)", {"join": True, "cast_to": lambda t: [int(x) for x in t.split()]}),
              ("whole", r"^c \w+", {}),
              ("absent", r"^never", {"save_history": True}))
    out = parse_lines(pi, ["o 9", "c hello", "v 1 -2", "o 7", "v 3", "o 5"])
    assert out == {"last": 5, "all": [9, 7, 5], "joined": [1, -2, 3], "whole": "c hello", "absent": None}


def test_group_not_taking_part_is_no_match():
    out = parse_lines(info(("x", r"^x(?:=(\d+))?", {"save_history": True})), ["x=1", "x", "x=2"])
    assert out["x"] == [1, 2]


def test_time_stamps():
    pi = info(("sat", r"^s (\w+)", {"timestamp": True}),
              ("costs", r"^o (\d+)", {"timestamp": True, "save_history": True}),
              ("plain", r"^c (\w+)", {}))
    lines = ["0.10/0.20\to 8", "o0.30/0.45\to 6", "c stamp-less", "1.50/2.00\ts SATISFIABLE"]
    out = parse_lines(pi, lines)
    assert list(out) == ["sat", "cpu_time_sat", "wall_time_sat", "costs", "plain"]
    assert out["sat"] == "SATISFIABLE" and (out["cpu_time_sat"], out["wall_time_sat"]) == (1.5, 2.0)
    assert out["costs"] == [(8, 0.1, 0.2), (6, 0.3, 0.45)]
    ms = parse_lines(pi, lines, timestamp=True, time_types=["c", "w", "x"], time_scale="ms")
    assert (ms["c_time_sat"], ms["w_time_sat"], ms["x_time_sat"]) == (1500.0, 2000.0, None)
    # False reads the lines as they are, stamps included; by default only
    # runsolver's two times make a stamp, a true value takes any number.
    first = info(("x", r"^(.*)", {"timestamp": True}))
    assert parse_lines(first, ["0.10/0.20\tv"], timestamp=False)["x"] == "0.10/0.20\tv"
    assert parse_lines(first, ["0.5\t17"])["x"] == "0.5\t17"
    assert parse_lines(first, ["0.5\t17"], timestamp=True, time_types=["w"]) == {"x": 17, "w_time_x": 0.5}
    assert parse_lines(first, ["1.0/2.0/3.0\t5"], timestamp=1)["x"] == 5
    assert parse_lines(pi, ["c x"], timestamp=False)["cpu_time_sat"] is None
    with pytest.raises(ValueError, match="time_scale"):
        GeneralParser(pi, None, None, "h")


@pytest.mark.parametrize("stamp", [
    "1" + "0" * 400 + ".5/2.0",            # above the doubles
    "0." + "0" * 400 + "1/2.0",            # below the least of them
    "0." + "0" * 320 + "1/" + "9" * 309 + ".0",  # a subnormal; the largest double rounded up
    "0.10/00" + "0" * 500 + "3.25",
])
def test_stamp_times_are_read_as_float_reads_them(tmp_path, stamp):
    # Times beyond a double used to keep what the line before left, or
    # whatever the stack held (6.9e-310), in the result tables.
    pi = info(("s", r"^s (\w+)", {"timestamp": True}), ("o", r"^o (\d+)", {"timestamp": True, "save_history": True}))
    expected = tuple(float(t) for t in stamp.split("/"))
    lines = ["5.00/6.00\to 1", stamp + "\to 2", stamp + "\ts SAT"]
    path = tmp_path / "log"
    path.write_text("\n".join(lines) + "\n")
    for out in (parse_lines(pi, lines), general_parser(path, pi)):
        assert (out["cpu_time_s"], out["wall_time_s"]) == expected
        assert out["o"] == [(1, 5.0, 6.0), (2, *expected)]


# Literal checks before the regular expression must never change a result:
# each pattern against each line, against re.search itself.
PATTERNS = [
    r"^a\.b(\d)", r"ab?c(\d)", r"x*(\d)", r"^foo|bar(\d)", r"(?i)^child (\d)", r"^é(\d)", r"\((\d)\)",
    r"a{2}(\d)", r"^\d", r"^(a)", r"z+(\d)", r"\tq(\d)", r"^\ (\d)", r"^CPU time \(s\): (\d+\.\d+)",
    r"Child status: (\d+)", r"^$", r"a\|b(\d)", "^A(\\d)", r"^M (a|b)(\d)", r"^[|(]x(\d)", r"^[]|]y(\d)",
    r"(a|b)c|d(\d)", r"^(x|y)|z(\d)", r"[(]|w(\d)", r"^[^]|]q(\d)", r"^\[|v(\d)",
]
LINES = ["a.b1", "axb1", "ac2", "abc3", "abbc4", "5", "xx6", "foo", "bar7", "CHILD 8", "child 9", "é1", "e1",
         "(2)", "aa3", "a3", "7x", "a", "zz4", "\tq5", " 6", "CPU time (s): 1.25", "x Child status: 3",
         "", "a|b8", "A9", "0.1/0.2\tA9", "M a1", "M c1", "|x1", "(x2", "]y3", "|y4", "d5", "ac6", "z7", "w8",
         "x9", "kq1", "]q2", "[v", "v3"]


def test_prefilter_agrees_with_re():
    pi = ParsingInfo()
    for i, p in enumerate(PATTERNS):
        pi.add_filter(f"p{i}", p, cast_to=str, save_history=True)
    pi.add_filter("ci", re.compile(r"^child (\d)", re.IGNORECASE), cast_to=str, save_history=True)
    out = parse_lines(pi, LINES, timestamp=False)
    for name, tag in pi.tags.items():
        expected = []
        for line in LINES:
            m = tag.regex.search(line)
            if m and m.group(1 if tag.regex.groups else 0) is not None:
                expected.append(m.group(1 if tag.regex.groups else 0))
        assert out[name] == (expected or None), tag.regex.pattern


def test_file_lines(tmp_path):
    path = tmp_path / "log"
    path.write_bytes(b"s SAT\r\nv 1\xff 2\nv last")
    pi = info(("s", r"^s (\w+)$", {}), ("v", r"^v (.*)", {"save_history": True}))
    assert general_parser(path, pi) == {"s": "SAT", "v": ["1\ufffd 2", "last"]}
    with pytest.raises(FileNotFoundError):
        general_parser(tmp_path / "missing", pi)


def test_line_kinds():
    pi = info(("x", r"^x(.)", {"cast_to": str, "save_history": True}))
    out = parse_lines(pi, ["xa", b"xb", "x\udc80", b"x\xff"])
    assert out["x"] == ["a", "b", "\udc80", "\ufffd"]
    with pytest.raises(TypeError, match="str or bytes"):
        GeneralParser(pi).process_line(5)


def test_callbacks_may_raise_or_mutate():
    parser = None

    def clear(text):
        parser.parsed.clear()
        return text

    def replace(text):
        parser.parsed = {}
        return [1]

    pi = info(("a", r"^a(.)", {"cast_to": clear}), ("b", r"^a(.)", {"cast_to": replace, "join": True}))
    parser = GeneralParser(pi)
    first = parser.parsed
    parser.process_line("a1")
    # The line's values go to the dict that was current when it began.
    assert first == {"a": "1", "b": [1]} and parser.parsed == {}
    parser = GeneralParser(info(("n", r"^n(.*)", {"cast_to": int})))
    with pytest.raises(ValueError):
        parser.process_line("nope")


def test_plans_own_their_filters_in_subprocess():
    code = textwrap.dedent("""
        import gc
        from quelmor.internalutils import GeneralParser
        from quelmor.running import ParsingInfo
        pi = ParsingInfo()
        pi.add_filter("x", r"^x(.)", cast_to=lambda t: t * 2)
        first, second = GeneralParser(pi), GeneralParser(ParsingInfo())
        second._plan = first._plan
        del first, pi
        gc.collect()
        second.process_line("xa")
        print(second.parsed)
        second._plan = ("x", ())
        try:
            second.process_line("a")
        except TypeError:
            print("TypeError")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.split("\n")[:2] == ["{'x': 'aa'}", "TypeError"], out.stderr
