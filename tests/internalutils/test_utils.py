import math
import os
import shutil
import stat
from pathlib import Path

import pytest

from quelmor.internalutils import (
    ErrorHandlerParser,
    get_program,
    is_exe,
    none_parse_mem_units,
    none_parse_time_units,
    parse_bool,
    path_or_err,
)
from quelmor.internalutils.utils import exists


# ------------------------------------------------------------ units


@pytest.mark.parametrize("value, seconds", [
    (None, None), (0, 0), (90, 90), (1.5, 1.5), (60.0, 60), ("90", 90), ("90s", 90), (" 10 sec ", 10),
    ("1.5h", 5400), ("0.1h", 360), ("2min", 120), ("2M", 120), ("500ms", 0.5), ("1D", 86400), (".5", 0.5),
])
def test_time_units(value, seconds):
    out = none_parse_time_units(value)
    assert out == seconds and type(out) is type(seconds)


@pytest.mark.parametrize("value, megabytes", [
    (None, None), (256, 256), ("512", 512), ("512M", 512), ("512mb", 512), ("2G", 2048), ("2 GiB", 2048),
    ("1.5g", 1536), ("512K", 0.5), ("1T", 1048576), (0.5, 0.5),
])
def test_mem_units(value, megabytes):
    out = none_parse_mem_units(value)
    assert out == megabytes and type(out) is type(megabytes)


@pytest.mark.parametrize("parse", [none_parse_time_units, none_parse_mem_units])
@pytest.mark.parametrize("value, error", [
    ("-5", ValueError), (-1, ValueError), ("abc", ValueError), ("5 parsecs", ValueError), ("", ValueError),
    ("1e3", ValueError), (math.inf, ValueError), (math.nan, ValueError), (True, TypeError), ([1], TypeError),
])
def test_unit_errors(parse, value, error):
    with pytest.raises(error):
        parse(value)


# ------------------------------------------------------------ programs


@pytest.fixture
def files(tmp_path):
    exe = tmp_path / "prog"
    exe.write_text("#!/bin/sh\nexit 0\n")
    exe.chmod(0o755)
    plain = tmp_path / "data"
    plain.write_text("x")
    return exe, plain, tmp_path


def test_is_exe_and_exists(files):
    exe, plain, folder = files
    assert is_exe(exe) and is_exe(str(exe))
    assert not is_exe(plain) and not is_exe(folder) and not is_exe(folder / "missing")
    assert not is_exe(None) and not is_exe("") and not is_exe(5)
    assert not is_exe("sh")  # a bare name is not a path to a file here
    assert exists("sh") and exists(str(exe))
    assert not exists(plain) and not exists("no-such-program-quelmor") and not exists(None)


def test_get_program(files):
    exe, plain, _ = files
    assert get_program("sh", None) == shutil.which("sh")
    assert get_program("sh", True) == shutil.which("sh")
    assert get_program("x", str(exe)) == str(exe)
    assert get_program("x", exe) == str(exe)
    assert get_program("x", "sh") == shutil.which("sh")
    with pytest.raises(FileNotFoundError, match="no-such-program-quelmor"):
        get_program("no-such-program-quelmor", None)
    with pytest.raises(FileNotFoundError):
        get_program("x", str(plain))
    with pytest.raises(TypeError):
        get_program("x", 5)


def test_runsolver_is_the_binary_not_its_wrapper():
    # The console script is Python and would swallow the signals meant for
    # runsolver; the program found is the compiled one.
    path = get_program("runsolver", None)
    with open(os.path.realpath(path), "rb") as f:
        assert f.read(4) == b"\x7fELF"
    assert os.stat(path).st_mode & stat.S_IXUSR


# ------------------------------------------------------------ values and command lines


@pytest.mark.parametrize("value, out", [
    (True, True), (False, False), (1, True), (0, False), ("True", True), ("false", False), (" YES ", True),
    ("n", False), ("1", True), ("0", False), ("on", True), ("Off", False),
])
def test_parse_bool(value, out):
    assert parse_bool(value) is out


@pytest.mark.parametrize("value", ["maybe", "", 2, None, 1.0, "tru"])
def test_parse_bool_errors(value):
    with pytest.raises(ValueError):
        parse_bool(value)


def test_error_handler_parser(tmp_path, capsys):
    parser = ErrorHandlerParser(description="Quelmor Scenario CLI")
    parser.add_argument("scenario_path", type=path_or_err, help="Path to the scenario")
    args, rest = parser.parse_known_args([str(tmp_path), "--extra", "1"])
    assert args.scenario_path == Path(tmp_path) and isinstance(args.scenario_path, Path)
    assert rest == ["--extra", "1"]
    for argv in ([str(tmp_path / "missing")], []):
        with pytest.raises(SystemExit) as exc:
            parser.parse_known_args(argv)
        assert exc.value.code == 2
        err = capsys.readouterr().err
        assert "error:" in err and "Path to the scenario" in err
