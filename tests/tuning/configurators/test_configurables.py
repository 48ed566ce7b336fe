"""What a scenario runs and what it tunes: the launcher's keyword names and
the sorting of the launcher and the global configurables."""

import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

from quelmor.blackbox import PythonBlackBox, SystemBlackBox
from quelmor.tuning.basis import Int, ac
from quelmor.tuning.configurators import TunerBase

from .scenarios import Box, Scenario, example_alpha, example_launcher, plain

kwargs_of = TunerBase.get_launcher_kwargs


class Solver(SystemBlackBox):
    config = {"restarts": Int(0, 9, default=1)}


class OwnRun(Solver):
    def run(self, instance, seed=None):
        pass


class Inherits(OwnRun):
    pass


class KeepsRun(Solver):
    run = SystemBlackBox.run


LONG = ("If launcher is a BlackBox (object or class) we expect to pass the {0} instance as {1}, not as {2}\n"
        "Please, set {0} to None")


@pytest.mark.parametrize("launcher, data, seed, out", [
    (Solver(["x"]), None, None, ("instance", "seed")),
    (Solver, "instance", None, ("instance", "seed")),
    (Solver, None, "seed", ("instance", "seed")),
    (PythonBlackBox(plain), "path", "s", ("path", "s")),
    (Box, None, None, (None, None)),
    (plain, "i", None, ("i", None)),
])
def test_launcher_kwargs(launcher, data, seed, out):
    assert kwargs_of(launcher, data, seed, ["x"]) == out


@pytest.mark.parametrize("launcher, data, seed, input_data, message", [
    (Solver(["x"]), None, None, None, "A SystemBlackBox launcher always requires input data to be passed"),
    (Solver, None, None, None, "A SystemBlackBox launcher always requires input data to be passed"),
    (Solver, "path", None, ["x"], LONG.format("data_kwarg", "instance", "path")),
    (Solver(["x"]), None, "s", ["x"], LONG.format("seed_kwarg", "seed", "s")),
    (plain, 5, None, None, "Expected data_kwarg to be None or a string"),
    (Solver, 5, 6, ["x"], "Expected data_kwarg to be None or a string"),
    (Box, None, b"s", None, "Expected seed_kwarg to be None or a string"),
])
def test_launcher_kwargs_errors(launcher, data, seed, input_data, message):
    with pytest.raises(ValueError) as e:
        kwargs_of(launcher, data, seed, input_data)
    assert str(e.value) == message


def test_decorated_function_launcher():
    # What @ac gives back is a native function, not a types.FunctionType.
    assert not isinstance(example_launcher, types.FunctionType)
    s = Scenario(example_launcher)
    assert s.global_cfg == [example_launcher]
    assert type(s.launcher) is PythonBlackBox and s.launcher.fn is example_launcher
    assert s.launcher.run(depth=3) == 3


def test_plain_launcher_with_configurables():
    given = [Box, example_alpha]
    s = Scenario(plain, given)
    assert s.global_cfg == [Box, example_alpha] and s.global_cfg is not given and given == [Box, example_alpha]
    assert s.launcher.fn is plain
    assert Scenario(plain, (Box,)).global_cfg == [Box]
    assert Scenario(plain, (c for c in [Box, example_alpha])).global_cfg == [Box, example_alpha]


def test_system_black_box_runs():
    assert Scenario(Inherits(["x"]), input_data=["i"], data_kwarg=None).launcher.__class__ is Inherits
    assert Scenario(KeepsRun, input_data=["i"], data_kwarg=None).launcher is KeepsRun
    for launcher in [OwnRun(["x"]), OwnRun]:
        with pytest.raises(TypeError) as e:
            Scenario(launcher, input_data=["i"], data_kwarg=None)
        assert str(e.value) == "Overriding run method on the launcher system black box is not supported!"


class NotABox:
    pass


BOX_OBJECT = ("Received object blackbox <class 'tests.tuning.configurators.scenarios.Box'> as configurable. "
              "This is not valid.\nYou can only pass as configurables blackbox classes or configurable functions.\n"
              "You CAN pass blackbox objects as a configurable LAUNCHER. But not as an object in general")
REPEATED = ("Object {} is is repeated as global configuration.\nThat should not happen.\n"
            "If you want to configure something depending on the context use a local configurable "
            "(CfgCall/CfgCls/CfgObj).")
LAUNCHER_REPEATED = ("Object {} is is repeated as global configuration becausethe launcher is made automatically "
                     "configurable.\nPlease remove the launcher from the list of configurables")


@ac
def other(y: Int(0, 3, default=1)):
    pass


@pytest.mark.parametrize("launcher, configurables, kind, message", [
    (plain, [plain], TypeError, "Function plain missing configurable decorator"),
    (plain, [len], TypeError,  # a builtin is no function: nothing else either
     "Object len is neither of [a configurable function OR a blackbox class OR a blackbox object]"),
    (plain, [NotABox], TypeError, "Class NotABox is not a blackbox class"),
    (plain, [Box()], TypeError, BOX_OBJECT),
    (plain, [5], TypeError, "Object 5 is neither of [a configurable function OR a blackbox class OR a blackbox object]"),
    (5, [Box], TypeError, "Launcher of type <class 'int'> is neither of [a function OR a blackbox class OR a blackbox "
                          "object]"),
    (plain, [], ValueError, "No configurables provided.\nThis may because you missed the @ac decorator on your "
                            "launcher or because you forgot to add your global configurables to the global_cfg list"),
    # Repeats: every pair is compared, neighbours included.
    (plain, [example_alpha, example_alpha], TypeError, REPEATED.format("example_alpha")),
    (plain, [Box, other, Box], TypeError, REPEATED.format("Box")),
    (plain, [other, Box, example_alpha, Box], TypeError, REPEATED.format("Box")),
    (example_launcher, [example_launcher], TypeError, LAUNCHER_REPEATED.format("example_launcher")),
    (example_launcher, [other, example_launcher], TypeError, LAUNCHER_REPEATED.format("example_launcher")),
    (Box, [other, Box], TypeError, LAUNCHER_REPEATED.format("Box")),
    # The kind tests of a candidate come before its repeat tests, and a
    # candidate's tests before those of the next one.
    (plain, [NotABox, other, other], TypeError, "Class NotABox is not a blackbox class"),
    (plain, [other, other, NotABox], TypeError, REPEATED.format("other")),
])
def test_refused(launcher, configurables, kind, message):
    with pytest.raises(kind) as e:
        Scenario(launcher, configurables)
    assert str(e.value) == message


def test_global_cfg_must_be_iterable():
    with pytest.raises(TypeError, match="not iterable"):
        Scenario(plain, 5)


HOSTILE = r'''
import sys
sys.path.insert(0, sys.argv[1])
from tests.tuning.configurators.scenarios import Box, Scenario, example_alpha, plain

given = []

class Sneaky:
    """Empties the caller's list and the field being built while it is classified."""
    __name__ = "Sneaky"
    def __getattr__(self, name):
        given.clear()
        scenario.__dict__["global_cfg"] = None
        raise AttributeError(name)

class Scenario2(Scenario):
    def _init_global_cfg(self, launcher, global_cfg):
        global scenario
        scenario = self
        return super()._init_global_cfg(launcher, global_cfg)

given[:] = [Box, Sneaky(), example_alpha]
try:
    Scenario2(plain, given)
except TypeError as e:
    print(e)

class Raising:
    @property
    def __class__(self):
        raise KeyError("class")
try:
    Scenario(plain, [Box, Raising()])
except KeyError as e:
    print("KeyError", e)
print("done")
'''


def test_hostile_candidates_in_subprocess(tmp_path):
    script = tmp_path / "hostile.py"
    script.write_text(HOSTILE)
    root = Path(__file__).resolve().parents[3]
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.pathsep.join([str(root / "src"), str(root)]))
    done = subprocess.run([sys.executable, str(script), str(root)], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "Object Sneaky is neither of [a configurable function OR a blackbox class OR a blackbox object]",
        "KeyError 'class'", "done"]
