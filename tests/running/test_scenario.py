import json
from pathlib import Path

import pytest

from quelmor.running import RunningScenario
from quelmor.running.scenario import SCENARIO_FILE


def test_save_and_load(tmp_path):
    RunningScenario([Path("/d/a.cnf"), "b.cnf"], timestamp=False, time_types=["wall"]).save(tmp_path / "x" / "e")
    runner = RunningScenario.load_from_path(tmp_path / "x" / "e")
    assert runner.tasks == ["/d/a.cnf", "b.cnf"]
    assert runner.timestamp is False and runner._get_time_types() == ["wall"]
    # Without a log root the experiment's folder holds the logs.
    assert Path(runner.logs) == tmp_path / "x" / "e"
    # A fresh list each time: callers may consume it.
    assert runner._get_time_types() is not runner._get_time_types()


@pytest.mark.parametrize("logs, where", [("runs", "e/runs"), ("/abs/logs", "/abs/logs")])
def test_log_root(tmp_path, logs, where):
    RunningScenario(["a.cnf"], logs=logs).save(tmp_path / "e")
    runner = RunningScenario.load_from_path(tmp_path / "e")
    assert Path(runner.logs) == tmp_path / where
    assert runner.log_path("s1", 0, 7, prefix="a") == tmp_path / where / "output" / "s1" / "a_7_0.o"
    assert RunningScenario.load_from_path(tmp_path / "e")._get_time_types() == ["cpu", "wall"]


@pytest.mark.parametrize("args", [("../s", 0, 1), ("", 0, 1), ("s", 1, 1), ("s", -1, 1), ("s", True, 1),
                                  ("s", 0, "1_2"), ("s", 0, "a/b")])
def test_log_path_refuses(args):
    with pytest.raises(ValueError):
        RunningScenario(["a.cnf"]).log_path(*args)


@pytest.mark.parametrize("content", [[], {"tasks": "a.cnf"}, {"tasks": [], "logs": 3}, {"tasks": [], "time_types": "cpu"}])
def test_load_refuses_malformed(tmp_path, content):
    (tmp_path / SCENARIO_FILE).write_text(json.dumps(content))
    with pytest.raises(ValueError):
        RunningScenario.load_from_path(tmp_path)


def test_load_missing(tmp_path):
    with pytest.raises(FileNotFoundError):
        RunningScenario.load_from_path(tmp_path)
