"""RunPlan itself: construction and its checks, the runnable of one run,
running it in this process, the bare command line of a command runnable,
and its path operations."""

import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import quelmor.runplan as runplan_module
from quelmor.blackbox import (
    BlackBox,
    BlackBoxRedirection,
    Enforcer,
    ExecutionConstraints,
    PythonBlackBox,
    RunSolver,
    SystemBlackBox,
)
from quelmor.runplan import SCENARIO_LAUNCHER_NAME, RunPlan
from quelmor.tuning import Int, ac

from .helpers import SRC


class Recording(Enforcer):
    """Accepts every limit and records each use of the protocol."""

    def __init__(self):
        self.calls = []

    def assert_support(self, constraints):
        pass

    def format(self, args, constraints):
        self.calls.append("format")
        return list(args)

    def parse_exit(self, exit_code):
        return exit_code, {}

    def get_watcher_file(self):
        self.calls.append("get_watcher_file")

    def delete_watcher_file(self):
        pass


class Box(BlackBox):
    made = 0

    def __init__(self):
        super().__init__()
        Box.made += 1

    def run(self, *args, **kwargs):
        return ("box", args, kwargs)


class NeedsArgument(BlackBox):
    def __init__(self, x):
        super().__init__()


class Solver(SystemBlackBox):
    config = {"depth": Int(1, 9, default=4)}

    def __init__(self):
        super().__init__(["solver", SystemBlackBox.Instance, "--seed", SystemBlackBox.Seed], unbuffer=True,
                         constraints=ExecutionConstraints(RunSolver(), s_wall_time=7))


def plain(*args, **kwargs):
    return ("plain", args, kwargs)


@ac
def tunable(x, alpha: Int(0, 3) = 1):
    return x + alpha


@pytest.fixture
def limits():
    return ExecutionConstraints(Recording())


def plan(runnables, limits, launcher=None):
    return RunPlan(runnables=runnables, constraints=limits, scenario_launcher=launcher)


def test_construction(limits, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    box = Box()
    given = {0: Box, "f": plain, (1, 2): box}
    p = RunPlan(given, limits, plain)
    assert list(vars(p)) == ["_scenario_dir", "runnables", "scenario_launcher", "at_creation_cwd", "constraints"]
    assert p.runnables == given and p.runnables is not given
    assert p.runnables[(1, 2)] is box and p.scenario_launcher is plain and p.constraints is limits
    assert p.at_creation_cwd == os.getcwd() == str(tmp_path)
    given[5] = Box  # a shallow copy: the caller's mapping is not the plan's
    assert 5 not in p.runnables
    assert RunPlan.PKL_NAME == "run_plan.pkl" and RunPlan.JSON_NAME == "run_plan.json"
    assert SCENARIO_LAUNCHER_NAME == "python_launcher.py" and not hasattr(RunPlan, "SCENARIO_LAUNCHER_NAME")
    assert list(inspect.signature(RunPlan).parameters) == ["runnables", "constraints", "scenario_launcher"]
    assert plan({}, limits).runnables == {}


@pytest.mark.parametrize("value", [plain, lambda: 0, tunable, Box, BlackBox, SystemBlackBox, Box(),
                                   PythonBlackBox(tunable)])
def test_accepted_runnables(value, limits):
    assert plan({"id": value}, limits).runnables["id"] is value


@pytest.mark.parametrize("value, name", [(5, "5"), ("text", "'text'"), (len, "len"), (int, "int"),
                                         (Box().run, "run"), (None, "None")])
def test_refused_runnables(value, name, limits):
    with pytest.raises(TypeError) as err:
        plan({0: plain, 1: value, 2: 7}, limits)
    assert str(err.value) == "Runnable " + name + " is neither of [a function OR a blackbox (class OR object)]"


def test_refused_inputs(limits):
    with pytest.raises(ValueError, match=r"^Expected runnables as dictionary$"):
        plan([plain], limits)  # a list has copy()
    with pytest.raises(AttributeError, match="copy"):
        plan(None, limits)
    for bad in (None, Recording(), {"h_wall_time": 1}):
        with pytest.raises(TypeError) as err:
            plan({0: Box}, bad)
        assert str(err.value) == "Expected constraints to be ExecutionConstraints, found " + str(type(bad))
    # The runnables are checked first.
    with pytest.raises(TypeError, match="^Runnable 5 "):
        plan({0: 5}, None)


def test_checks_are_overridable(limits):
    seen = []

    class Custom(RunPlan):
        def _check_runnables(self):
            seen.append(("runnables", dict(self.runnables)))

        def _init_contraints(self, constraints):
            seen.append(("constraints", constraints))
            self.constraints = "mine"

    p = Custom(runnables={0: 5}, constraints=None, scenario_launcher=None)
    assert seen == [("runnables", {0: 5}), ("constraints", None)] and p.constraints == "mine"


def test_hostile_runnables_check_does_not_crash():
    # A value whose __class__ empties the mapping being checked, then one
    # that raises: the check walks a snapshot and passes the error on.
    code = """
from quelmor.blackbox import BlackBox, ExecutionConstraints, RunSolver
from quelmor.runplan import RunPlan

class Sneaky:
    @property
    def __class__(self):
        plan_ref[0].runnables.clear()
        return BlackBox

class Raising:
    @property
    def __class__(self):
        raise KeyError("boom")

class Probe(RunPlan):
    def _check_runnables(self):
        plan_ref[0] = self
        RunPlan._check_runnables(self)

plan_ref = [None]
p = Probe(runnables={i: Sneaky() for i in range(50)}, constraints=ExecutionConstraints(RunSolver()), scenario_launcher=None)
print(len(p.runnables))
try:
    Probe(runnables={0: Raising()}, constraints=ExecutionConstraints(RunSolver()), scenario_launcher=None)
except KeyError as e:
    print("KeyError", e)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": str(SRC)})
    assert done.stdout == "0\nKeyError 'boom'\n", done.stderr


def test_runnable_for_one_run(limits):
    box = Box()
    p = plan({"cls": Box, "obj": box, "bad": NeedsArgument}, limits)
    before = Box.made
    first, second = p._get_insance_boxkit("cls"), p._get_insance_boxkit("cls")
    assert type(first) is Box and first is not second and Box.made == before + 2
    assert p._get_insance_boxkit("obj") is box
    with pytest.raises(KeyError) as err:
        p._get_insance_boxkit("missing")
    assert err.value.args == ("missing",)
    with pytest.raises(TypeError) as err:
        p.run_raw("bad")
    assert str(err.value) == (
        "Exeception while trying to instantiate the BlackBox class: <NeedsArgument> in running\n"
        "Make sure your BlackBox class can be instantiated without parameters and does not raise exceptions\n"
        "If necessary, consider using a BlackBox object instead")
    assert isinstance(err.value.__cause__, TypeError) and "x" in str(err.value.__cause__)
    assert RunPlan._is_boxkit_cls(Box) and RunPlan._is_boxkit_cls(BlackBox)
    assert not RunPlan._is_boxkit_cls(box) and not RunPlan._is_boxkit_cls(int) and not RunPlan._is_boxkit_cls(5)


def test_interruption_of_a_class_runnable_passes_unchanged(limits):
    class Interrupted(BlackBox):
        def __init__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        plan({0: Interrupted}, limits).run_raw(0)


def test_run_raw(limits):
    p = plan({"cls": Box, "py": PythonBlackBox(tunable), "fn": plain}, limits)
    assert p.run_raw("cls", 1, seed=2) == ("box", (1,), {"seed": 2})
    assert p.run_raw("py", 5) == 6 and p.run_raw("py", x=5, alpha=3) == 8
    # A function runnable has no run of its own: it is called as it is.
    assert p.run_raw("fn", 1, seed=2) == ("plain", (1,), {"seed": 2})
    with pytest.raises(KeyError):
        plan({}, limits).run_raw(0)


def test_run_raw_of_a_command_inherits_the_streams_without_limits(tmp_path, capfd):
    enforcer = Recording()
    own = ExecutionConstraints(enforcer)
    box = SystemBlackBox(["sh", "-c", "echo out $0; echo err >&2", SystemBlackBox.Instance], constraints=own)
    p = plan({0: box}, ExecutionConstraints(Recording()))
    kwargs = {"stdout": str(tmp_path / "file"), "constraints": own}
    assert p.run_raw(0, "inst", 1, **kwargs) is None
    assert kwargs == {"stdout": str(tmp_path / "file"), "constraints": own}
    out, err = capfd.readouterr()
    assert out == "out inst\n" and err == "err\n"
    assert not (tmp_path / "file").exists() and enforcer.calls == [] and box.returncode == 0


class Fails(SystemBlackBox):
    def __init__(self):
        super().__init__(["sh", "-c", "exit 5"])


def test_run_raw_with_the_runnable_that_ran(limits):
    # A command's status is on its box only: for a class runnable, the box
    # made for this run.
    box = Box()
    p = plan({"cls": Fails, "obj": box, "fn": plain}, limits)
    result, ran = p._run_raw_with_runnable("cls", "i")
    assert result is None and type(ran) is Fails and ran.returncode == 5
    assert p._run_raw_with_runnable("obj", 1, seed=2) == (("box", (1,), {"seed": 2}), box)
    assert p._run_raw_with_runnable("fn", 3) == (("plain", (3,), {}), plain)
    with pytest.raises(KeyError):
        p._run_raw_with_runnable("missing")


def test_get_command(limits):
    p = plan({"cls": Solver, "py": PythonBlackBox(tunable), "fn": plain}, limits)
    Solver.set_default("depth", 6)
    try:
        # The box's own placeholders and parameters; no unbuffer, no runsolver.
        assert p.get_command("cls", "a.cnf") == ["solver", "a.cnf", "--seed", "1", "--depth=6"]
        assert p.get_command("cls", "b.cnf", 9) == ["solver", "b.cnf", "--seed", "9", "--depth=6"]
    finally:
        del Solver._DEFAULT_CONFIG
    with pytest.raises(TypeError) as err:
        p.get_command("py", "a.cnf")
    assert str(err.value) == ("Can only extract commands from SystemBlackBox.\n"
                              "Failed to extract command from PythonBlackBox")
    with pytest.raises(TypeError, match="from function$"):
        p.get_command("fn", "a.cnf")
    with pytest.raises(KeyError):
        p.get_command("missing", "a.cnf")


def test_path_operations(limits):
    p = plan({}, limits)
    for read in (lambda: p.scenario_dir, p._get_launcher_path):
        with pytest.raises(ValueError, match="^Scenario directory not yet defined for this scenario$"):
            read()
    p._scenario_dir = Path("/some/where")
    assert p.scenario_dir == Path("/some/where")
    assert p._get_launcher_path() == Path("/some/where/python_launcher.py")
    folder = p._get_abstract_template_folder()
    assert folder == Path(runplan_module.__file__).resolve().parent / "templates"
    assert (folder / "python_launcher_template.py").is_file()
    main = Path(inspect.getfile(sys.modules["__main__"])).resolve().as_posix()
    assert RunPlan._get_module_path() == main and p._get_module_path() == main


def test_module_path_without_a_main_file():
    code = ("from quelmor.runplan import RunPlan\n"
            "try:\n    RunPlan._get_module_path()\nexcept TypeError as e:\n    print('TypeError', e)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": str(SRC)})
    assert done.stdout.startswith("TypeError <module '__main__'"), done.stderr
