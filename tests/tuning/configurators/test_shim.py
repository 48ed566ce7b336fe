"""The evaluation shim in this process: the wrapper-args command line, the
child's command, the order of an evaluation, the status table and both
result lines over runsolver reports, and matching_output."""

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

from quelmor.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
from quelmor.tuning.configurators import launcher, tuner_shim
from quelmor.tuning.configurators.tuner_shim import TunerShim, matching_output, set_wrapper_subparser

from ...runplan.helpers import SRC

# ---------------------------------------------------------------- command line


def wrapper_args(monkeypatch, template_name, argv):
    """The namespace and the leftovers that the launcher script's command
    line hands to the shim's action."""
    seen = []
    monkeypatch.setattr(tuner_shim, "tuner_shim_main", lambda *call: seen.append(call))
    monkeypatch.setattr(sys, "argv", ["python_launcher.py", "wrapper-args", *argv])
    configurator = SimpleNamespace(template_name=template_name)
    launcher.tuning_execution(configurator, None)
    [(given, args, params)] = seen
    assert given is configurator and args.action is tuner_shim.tuner_shim_main
    return args, params


@pytest.mark.parametrize("template_name, argv, fields", [
    ("smac", ["i.cnf", "0", "10.0", "2147483647", "42", "-_0_x", "-h", "-_1_y", "3"],
     dict(instance="i.cnf", instance_specifics="0", cutoff="10.0", runlen="2147483647", seed="42")),
    ("tervane", ["../..//i.cnf", "60", "7", "-_0_x", "--he"], dict(instance="../..//i.cnf", cutoff="60", seed="7")),
    # The leading arguments are positional whatever they look like.
    ("smac", ["-a.cnf", "-s", "-1", "--r", "-5", "-_0_x", "3"],
     dict(instance="-a.cnf", instance_specifics="-s", cutoff="-1", runlen="--r", seed="-5")),
    ("tervane", ["--a.cnf", "-h", "7", "-_0_x", "-2"], dict(instance="--a.cnf", cutoff="-h", seed="7")),
    ("other", ["i", "1"], {}),
])
def test_wrapper_args_layouts(monkeypatch, template_name, argv, fields):
    args, rest = wrapper_args(monkeypatch, template_name, argv)
    assert {k: v for k, v in vars(args).items() if k != "action"} == dict(command="wrapper-args", **fields)
    # Whatever follows the positional arguments is the tool's pairs, in order.
    assert rest == argv[len(fields):]


@pytest.mark.parametrize("input_type, given, found", [
    ("str", "inst/a.cnf", True),  # names a file from where the wrapper started: made absolute from there
    ("str", "../start/inst/a.cnf", True),
    ("str", "inst/missing.cnf", False),  # names nothing there: as it came
    ("str", "/abs/a.cnf", False),
    ("int", "inst", False),  # no path, whatever is there
])
def test_the_tool_instance_is_found_from_where_the_wrapper_started(monkeypatch, tmp_path, input_type, given, found):
    start = tmp_path / "start"
    (start / "inst").mkdir(parents=True)
    (start / "inst" / "a.cnf").write_text("")
    seen = []
    monkeypatch.setattr(tuner_shim, "tuner_shim_main", lambda *call: seen.append(call))
    monkeypatch.setattr(sys, "argv", ["python_launcher.py", "wrapper-args", given, "60", "7"])
    configurator = SimpleNamespace(template_name="tervane", input_type_name=input_type)
    launcher.tuning_execution(configurator, SimpleNamespace(original_wd=str(start)))
    instance = seen[0][1].instance
    assert instance == (os.path.join(str(start), given) if found else given)


def test_wrapper_args_help():
    sub = argparse.ArgumentParser().add_subparsers()
    set_wrapper_subparser(SimpleNamespace(template_name="smac"), sub)
    assert sub._choices_actions[0].help == ("Execute a configuration workload with the given parameters by "
                                            "creating a subprocess and enforcing the constraints")


def test_the_child_command():
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=5)
    configurator = SimpleNamespace(constraints=constraints, _get_launcher_path=lambda: Path("/s/python_launcher.py"))
    box = TunerShim(configurator, None, ["-_0_x", "3", "-_1_y", "a b"]).get_blackbox()
    assert type(box) is SystemBlackBox and box.constraints is constraints
    assert box.arguments == [sys.executable, Path("/s/python_launcher.py"), "args", SystemBlackBox.Instance,
                             SystemBlackBox.Seed, "-_0_x", "3", "-_1_y", "a b"]


# ---------------------------------------------------------------- one evaluation


class FakeBox:
    """A black box after a run: what the report and the output say."""

    def __init__(self, report, stdout="", returncode=None):
        self.completed_enforcer = report
        self.stdout, self.stderr = stdout, None
        self.returncode = report.get("solver_status") if returncode is None else returncode
        self.runs = []

    def run(self, *args, **kwargs):
        self.runs.append((args, kwargs))


def report(status=0, cpu=0.25, usr=0.2, mem=None, cpu_out=None, wall_out=None):
    return {"solver_status": status, "max_cpu_time": cpu_out, "max_wall_time": wall_out, "max_mem": mem,
            "cpu_time": cpu, "usr_time": usr}


def scenario(template_name="smac", run_obj="runtime", cost_max=2147483647.0):
    return SimpleNamespace(template_name=template_name, run_obj=run_obj, quality_regex=r"c (\S+)", cost_max=cost_max,
                           constraints="the scenario's constraints")


ARGS = SimpleNamespace(instance="i.cnf", instance_specifics="spec", cutoff="0.01", runlen="99", seed="42")
ERROR_OUTPUT = "----- STDOUT -----\n{}\n----- STDERR -----\nNone\n"


def evaluate(capsys, box, **kw):
    TunerShim(scenario(**kw), ARGS, []).report_result(box)
    return capsys.readouterr().out


@pytest.mark.parametrize("run_obj, rep, stdout, smac, tervane", [
    # runtime objective: user CPU time as the quality, total CPU time as the time
    ("runtime", report(), "", "SUCCESS, 0.25, 99, 0.2", "SUCCESS 0.2"),
    ("runtime", report(status=2), "", "CRASHED, 0.25, 99, 0.2", "CRASHED 1000"),
    ("runtime", report(status=143, wall_out="S"), "", "TIMEOUT, 0.25, 99, 2147483647.0", "TIMEOUT 1000"),
    ("runtime", report(status=0, cpu_out="S"), "", "TIMEOUT, 0.25, 99, 2147483647.0", "TIMEOUT 1000"),
    ("runtime", report(status=143, mem=201, wall_out="S"), "", "MEMOUT, 0.25, 99, 0.2", "MEMOUT 1000"),
    # status 1: the scenario did not load in the child; no limit is looked at
    ("runtime", report(status=1, mem=5, wall_out="S"), "", "ABORT, 0.25, 99, 0", "ABORT"),
    ("quality", report(status=1), "c 3\n", "ABORT, 0.25, 99, 0", "ABORT"),
    # a quality that is no finite number counts as no quality line
    ("quality", report(), "c 12ms\n", "CRASHED, 0.25, 99, 2147483647.0", "CRASHED 1000"),
    ("quality", report(), "c 3\nc nan\n", "CRASHED, 0.25, 99, 2147483647.0", "CRASHED 1000"),
    ("quality", report(), "c -inf\n", "CRASHED, 0.25, 99, 2147483647.0", "CRASHED 1000"),
    ("quality", report(status=143, wall_out="S"), "c inf\n", "TIMEOUT, 0.25, 99, 2147483647.0", "TIMEOUT 1000"),
    ("quality", report(status=143, mem=300), "c NaN\n", "MEMOUT, 0.25, 99, 2147483647.0", "MEMOUT 1000"),
    ("quality", report(), "c -1e3\n", "SUCCESS, 0.25, 99, -1e3", "SUCCESS -1e3"),
    # quality objective: group 1 of the last matching line
    ("quality", report(), "c 9\nc 0.52 x\nnoise c 1\n", "SUCCESS, 0.25, 99, 0.52", "SUCCESS 0.52"),
    # the best answer printed before the time limit ended the run
    ("quality", report(status=143, wall_out="S"), "c 4\n", "SUCCESS, 0.25, 99, 4", "SUCCESS 4"),
    ("quality", report(status=143, wall_out="S"), "x\n", "TIMEOUT, 0.25, 99, 2147483647.0", "TIMEOUT 1000"),
    # no quality line: the crash cost, never None
    ("quality", report(), "x\n", "CRASHED, 0.25, 99, 2147483647.0", "CRASHED 1000"),
    ("quality", report(status=143, mem=300), "", "MEMOUT, 0.25, 99, 2147483647.0", "MEMOUT 1000"),
    ("quality", report(status=143, mem=300), "c 5\n", "MEMOUT, 0.25, 99, 5", "MEMOUT 1000"),
    # a quality line from a child that failed by itself is no success
    ("quality", report(status=3), "c 5\nTraceback\n", "CRASHED, 0.25, 99, 5", "CRASHED 1000"),
    ("quality", report(status=None), "c 5\n", "CRASHED, 0.25, 99, 5", "CRASHED 1000"),
])
def test_status_table(capsys, run_obj, rep, stdout, smac, tervane):
    crashed = smac.startswith(("CRASHED", "ABORT"))
    error = ERROR_OUTPUT.format(stdout) if crashed else ""
    out = evaluate(capsys, FakeBox(rep, stdout), run_obj=run_obj)
    assert out == error + "Result of this algorithm run: " + smac + ", 42, spec\n"
    out = evaluate(capsys, FakeBox(rep, stdout), run_obj=run_obj, template_name="tervane", cost_max=1000)
    assert out == error + "Tervane " + tervane + "\n"
    assert evaluate(capsys, FakeBox(rep, stdout), run_obj=run_obj, template_name="other") == error


@pytest.mark.parametrize("loaded, smac", [
    (None, "ABORT, 0.25, 99, 0"),  # not known (outside main): the status decides
    (False, "ABORT, 0.25, 99, 0"),
    # The evaluated code ended with status 1 itself (sys.exit(1), os._exit(1)).
    (True, "CRASHED, 0.25, 99, 0.2"),
])
def test_status_1_aborts_only_when_the_scenario_did_not_load(capsys, loaded, smac):
    shim = TunerShim(scenario(), ARGS, [])
    assert shim.scenario_loaded is None
    shim.scenario_loaded = loaded
    shim.report_result(FakeBox(report(status=1)))
    assert capsys.readouterr().out.endswith("Result of this algorithm run: " + smac + ", 42, spec\n")


def test_a_report_without_cpu_time(capsys):
    rep = report(status=1, cpu=None, usr=None)
    # Outside main nothing was measured: 0.0; after a run, its wall time.
    assert evaluate(capsys, FakeBox(rep)).endswith("Result of this algorithm run: ABORT, 0.0, 99, 0, 42, spec\n")
    shim = TunerShim(scenario(), ARGS, [])
    shim.wall_time = 0.125
    shim.report_result(FakeBox(report(status=2, cpu=None, usr=None)))
    assert capsys.readouterr().out.endswith("Result of this algorithm run: CRASHED, 0.125, 99, 2147483647.0, 42, spec\n")


def test_report_errors(capsys):
    with pytest.raises(KeyError, match="max_mem"):
        evaluate(capsys, FakeBox({"solver_status": 0, "usr_time": 1.0}))
    with pytest.raises(re.error):
        bad = scenario(run_obj="quality")
        bad.quality_regex = "("
        TunerShim(bad, ARGS, []).report_result(FakeBox(report(), "x"))


def catching(value):
    """A property answering `value` through Python code that raises and
    catches an error of its own."""
    def get(self):
        try:
            {}["x"]
        except KeyError:
            pass
        return value
    return property(get)


def test_report_errors_before_python_code_that_catches_one(capsys):
    # The attribute missing first is the error raised, though a later read
    # runs Python code that raises and catches another.
    box = FakeBox(report(), "c 3\n")
    del box.stdout
    fields = vars(scenario(run_obj="quality"))
    del fields["quality_regex"]
    configurator = type("Scenario", (SimpleNamespace,), {"quality_regex": catching(r"c (\S+)")})(**fields)
    with pytest.raises(AttributeError, match="stdout"):
        TunerShim(configurator, ARGS, []).report_result(box)
    fields = vars(ARGS).copy()
    del fields["runlen"], fields["seed"]
    args = type("Args", (SimpleNamespace,), {"seed": catching("42")})(**fields)
    with pytest.raises(AttributeError, match="runlen"):
        TunerShim(scenario(), args, []).report_result(FakeBox(report()))


class RecordingShim(TunerShim):
    box = None

    def get_blackbox(self):
        return self.box


@pytest.mark.parametrize("status", [0, 3, 143])
def test_main(capsys, status):
    shim = RecordingShim(scenario(), ARGS, ["-_0_x", "1"])
    shim.box = FakeBox(report(status=status, wall_out="S" if status == 143 else None))
    with pytest.raises(SystemExit) as exit_:
        shim.main()
    assert exit_.value.code == status
    # Run with the scenario's constraints; the cut-off is only echoed.
    assert shim.box.runs == [(("i.cnf", "42"), {"constraints": "the scenario's constraints"})]
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "INSTANCE: i.cnf, SEED: 42"
    assert lines[1] == "PARAMETERS: " + str(ARGS)
    assert lines[-1].startswith("Result of this algorithm run: ")
    assert isinstance(shim.wall_time, float) and shim.wall_time >= 0


def test_tuner_shim_main_runs_one_evaluation(monkeypatch):
    seen = []

    class Shim(TunerShim):
        def main(self):
            seen.append((self.configurator, self.args, self.params))
            raise SystemExit(7)

    monkeypatch.setattr(tuner_shim, "TunerShim", Shim)
    with pytest.raises(SystemExit, match="7"):
        tuner_shim.tuner_shim_main("c", ARGS, ["p"])
    assert seen == [("c", ARGS, ["p"])]


# ---------------------------------------------------------------- matching_output


@pytest.mark.parametrize("content, expected", [
    ("cost 3\nx\ncost 4 left\n", "4"),
    ("a cost 3\n", None),  # matched at the start of a line only
    ("", None),
    ("cost 1\r\ncost 2\rcost 5", "5"),
])
def test_matching_output(content, expected):
    assert matching_output(content, r"cost (\d+)") == expected


def test_matching_output_without_a_group():
    assert matching_output("no match", "cost") is None
    with pytest.raises(IndexError):
        matching_output("cost", "cost")


def test_the_evaluation_side_imports_no_result_tables():
    # Every evaluation starts two interpreters that import these modules.
    code = ("import sys; import quelmor.tuning.configurators.tuner_shim, quelmor.tuning.configurators.launcher;"
            "print(sorted({m.split('.')[0] for m in sys.modules} & {'pandas', 'numpy', 'pysat', 'pypblib', 'sly'}))")
    done = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=str(SRC)), capture_output=True,
                          text=True)
    assert done.stdout == "[]\n", done.stderr
