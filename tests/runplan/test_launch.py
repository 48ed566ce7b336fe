"""Running a scenario directory: the launch entry and its execution flag,
the context, loading a directory's launcher script, and the scenario
command line."""

import sys
from pathlib import Path

import pytest

from quelmor.runplan import CliRunPlan, RunPlan, RunPlanContext, run_plan_annotation

from .helpers import error_message, report, run_ok, run_py, write_script

FLAG_MESSAGE = (
    "You have tried to create a new scenario in {} where one exists already.\n"
    "Moreover, you are trying to do that while executing an scenario.\n"
    "This error probably happened because you are creating your scenario in the same file that is imported at "
    "runtime by Quelmor without using if __name__ == \"__main__\"\n"
    "You can fix this by either defining the scenario generation in a separate file or adding if __name__ == "
    "\"__main__\" before calling generate_scenario()")


@pytest.fixture
def scenario(tmp_path):
    """A generated scenario directory `out` beside its script."""
    write_script(tmp_path, 'if __name__ == "__main__":\n    make("out")\n')
    run_ok([tmp_path / "gen.py"], tmp_path)
    return tmp_path / "out"


def test_context():
    c = RunPlanContext("wd", Path("scen"), a=1, b=None)
    assert vars(c) == {"original_wd": "wd", "scenario_path": Path("scen"), "kwargs": {"a": 1, "b": None}}
    assert RunPlanContext(1, 2).kwargs == {}
    assert type(run_plan_annotation).__name__ == "GlobalRunPlanAnnotation"
    assert run_plan_annotation.execution is False  # this process runs no scenario


def test_launcher_with_a_relative_path(scenario):
    probe = scenario.parent / "probe.py"
    probe.write_text(
        "from quelmor.runplan import RunPlanContext, run_plan_annotation, run_plan_launcher\n"
        "print(run_plan_annotation.execution)\n"
        "print(run_plan_launcher(RunPlanContext('start', 'out', extra=[1])))\n")
    done = run_ok([probe], scenario.parent)
    first, line, last = done.stdout.splitlines()
    got = report(done)
    assert first == "False" and last == "None"  # the launch function's result is dropped
    assert got["cwd"] == str(scenario) and got["executing"] is True
    assert got["original_wd"] == "start" and got["scenario_path"] == "out" and got["kwargs"] == {"extra": [1]}


def test_generation_while_executing_is_refused(tmp_path):
    # The script generates without a main guard: run as a scenario, its
    # import meets the execution flag and creates nothing.
    write_script(tmp_path, 'make("out")\n')
    run_ok([tmp_path / "gen.py"], tmp_path)
    before = sorted(p.name for p in (tmp_path / "out").iterdir())
    done = run_py([tmp_path / "out/python_launcher.py", "json"], tmp_path)
    assert error_message(done) == FLAG_MESSAGE.format(tmp_path / "out/out")
    assert "{" not in done.stdout  # the launch function did not run
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == before


def test_flag_refuses_generation_at_any_path(tmp_path):
    probe = tmp_path / "probe.py"
    probe.write_text(
        "from quelmor.blackbox import ExecutionConstraints, RunSolver\n"
        "from quelmor.runplan import RunPlan, run_plan_annotation\n"
        "run_plan_annotation.set_execution_flag()\n"
        "plan = RunPlan(runnables={}, constraints=ExecutionConstraints(RunSolver()), scenario_launcher=None)\n"
        "plan.generate_run_plan('new')\n")
    done = run_py([probe], tmp_path)
    assert error_message(done) == FLAG_MESSAGE.format(tmp_path / "new")
    assert not (tmp_path / "new").exists()


def test_main_template(tmp_path, capsys):
    (tmp_path / "python_launcher.py").write_text("print('top', __name__)\ndef main():\n    print('main')\n")
    assert RunPlan.run_main_template(tmp_path) is None
    assert capsys.readouterr().out == "top python_launcher.py\nmain\n"
    assert "python_launcher.py" not in sys.modules
    (tmp_path / "python_launcher.py").write_text("")
    with pytest.raises(AttributeError, match="main"):
        RunPlan.run_main_template(tmp_path)
    with pytest.raises(FileNotFoundError):
        RunPlan.run_main_template(tmp_path / "missing")


def test_cli_arguments(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["prog", str(tmp_path), "json", "inst", "--x", "1"])
    parsed = CliRunPlan().parse_args()
    assert vars(parsed) == {"scenario_path": tmp_path}
    assert sys.argv == ["prog", str(tmp_path), "json", "inst", "--x", "1"]
    monkeypatch.setattr(sys, "argv", ["prog", str(tmp_path / "missing")])
    with pytest.raises(SystemExit) as err:
        CliRunPlan().parse_args()
    assert err.value.code == 2 and "Quelmor Scenario CLI" in capsys.readouterr().err


def test_cli_runs_the_launcher(scenario):
    probe = scenario.parent / "cli.py"
    probe.write_text("from quelmor.runplan import run_plan_cli\nrun_plan_cli()\n")
    got = report(run_ok([probe, "out", "args", "inst", "4", "-depth", "2"], scenario.parent))
    # The launch function reads its arguments right after the script name.
    assert got["argv"] == ["args", "inst", "4", "-depth", "2"]
    assert got["cwd"] == str(scenario) and got["scenario_path"] == str(scenario) and got["executing"] is True
