"""Applying a configuration to a scenario's configurables (with the values
cast by their declared types), running the launcher in this process, and the
command line of a system-command launcher."""

import inspect

import pytest

from quelmor.blackbox import BlackBox, SystemBlackBox
from quelmor.tuning.basis import Bool, Categorical, Choice, Int, Real, ac
from quelmor.tuning.configurators import TunerBase

from .scenarios import Scenario

cast = TunerBase.cast_params


def test_members():
    assert str(inspect.signature(TunerBase.configure)) == "(self, config) -> None"
    assert str(inspect.signature(TunerBase.cast_params)) == "(cfg, params) -> dict"
    assert str(inspect.signature(TunerBase.run_raw)) == "(self, *args, **kwargs)"
    assert str(inspect.signature(TunerBase._get_command)) == "(self, instance: str, seed: int = None) -> list"
    assert str(inspect.signature(TunerBase.get_command)) == (
        "(scenario_path: str, config: Dict[str, Any], instance: str, seed: int = None) -> list")
    assert isinstance(inspect.getattr_static(TunerBase, "get_command"), staticmethod)
    assert isinstance(inspect.getattr_static(TunerBase, "cast_params"), staticmethod)
    names = [n for n in vars(TunerBase) if not n.startswith(("__", "_abc_"))]
    assert names.index("run_raw") == names.index("_init_global_cfg") + 1
    assert names[names.index("run_raw"):names.index("get_launcher_kwargs")] == ["run_raw", "_get_command",
                                                                               "get_command"]
    assert names[-2:] == ["configure", "cast_params"]


def terminal(kind):
    return {"type": kind, "domain": [], "default": None}


@pytest.mark.parametrize("kind, value, expected", [
    ("integer", "3", 3), ("integer", "007", 7), ("integer", 3.9, 3),
    ("real", "0.5", 0.5), ("real", 2, 2.0),
    ("bool", "False", False), ("bool", True, True),
    ("categorical", "a", "a"), ("categorical", 7, "7"),
    ("ordinal", 3, "3"),
])
def test_cast_table(kind, value, expected):
    got = cast({"p": value}, {"p": terminal(kind)})
    assert got == {"p": expected} and type(got["p"]) is type(expected)


def test_cast_nested():
    params = {"depth": terminal("integer"),
              "mode": {"choice": terminal("categorical"), "option0": terminal("integer"),
                       "option1": {"choice": terminal("categorical"), "option0": terminal("bool")}}}
    cfg = {"mode": {"option1": {"option0": "False", "choice": 0}, "choice": 1}, "depth": "2"}
    got = cast(cfg, params)
    assert got == {"mode": {"option1": {"option0": False, "choice": "0"}, "choice": "1"}, "depth": 2}
    assert list(got) == ["mode", "depth"] and list(got["mode"]) == ["option1", "choice"]
    assert cfg["depth"] == "2"  # not changed
    assert cast({}, params) == {}


@pytest.mark.parametrize("cfg, params, error, match", [
    ({"q": 1}, {"p": terminal("integer")}, KeyError, "'q'"),
    ({"p": 1}, {"p": {"domain": []}}, KeyError, "'type'"),
    ({"p": 1}, {"p": terminal("complex")}, KeyError, "'complex'"),
    ({"p": "1.5"}, {"p": terminal("integer")}, ValueError, "invalid literal"),
    ({"p": "maybe"}, {"p": terminal("bool")}, ValueError, "maybe"),
    ({"p": {"q": 1}}, {"p": {}}, KeyError, "'q'"),
])
def test_cast_errors(cfg, params, error, match):
    with pytest.raises(error, match=match):
        cast(cfg, params)


def test_cast_deep_configuration():
    cfg, params = {"v": "1"}, {"v": terminal("integer")}
    for _ in range(5000):
        cfg, params = {"n": cfg}, {"n": params}
    with pytest.raises(RecursionError):
        cast(cfg, params)


# ---------------------------------------------------------------- configure


@ac
def fn_launcher(depth: Int(1, 9, default=2), mode: Choice(Int(1, 3, default=1), Bool(default=True),
                                                           default=Int(1, 3, default=1)),
                instance=None, seed=None):
    return depth, mode


@pytest.fixture
def kinds():
    """A fresh black-box class with a black-box object launcher of it, and a
    second class, so that class defaults written by a test stay in it."""

    class Launcher(BlackBox):
        config = {"x": Int(1, 10, default=5), "tag": Categorical("a", "b", default="a")}

        def run(self, instance=None, seed=None):
            return dict(self.configured)

    class Other(BlackBox):
        config = {"x": Int(1, 10, default=5), "r": Real(0.0, 1.0, default=0.5)}

        def run(self, instance=None, seed=None):
            return dict(self.configured)

    return Launcher, Other


@pytest.fixture
def restore_fn_launcher():
    fn = fn_launcher._global_cnfg_fn
    saved = dict(vars(fn))
    yield
    vars(fn).clear()
    vars(fn).update(saved)


def test_configure_each_kind(kinds, restore_fn_launcher):
    Launcher, Other = kinds
    box = Launcher()
    s = Scenario(box, [Other, fn_launcher])
    names = {v: k for k, v in s.reverse_index_lookup.items()}
    assert list(names) == ["0:SEP:x", "0:SEP:tag", "1:SEP:x", "1:SEP:r", "2:SEP:depth", "2:SEP:mode:SEP:choice",
                           "2:SEP:mode:SEP:option0", "2:SEP:mode:SEP:option1"]
    assert s.configure({"0:SEP:x": "7", "1:SEP:r": "0.25", "1:SEP:x": 3, "2:SEP:depth": "4",
                        "2:SEP:mode:SEP:choice": "1", "2:SEP:mode:SEP:option1": "False"}) is None
    # The object takes the values itself; the class makes them the defaults of
    # the boxes made afterwards; the function uses them in its later calls.
    assert box.configured == {"x": 7, "tag": "a"}
    assert Launcher().configured == {"x": 5, "tag": "a"}
    assert Other().configured == {"r": 0.25, "x": 3}
    assert fn_launcher() == (4, False)
    assert s.run_raw() == {"x": 7, "tag": "a"}


def test_configure_positions_and_empty(kinds):
    Launcher, Other = kinds
    box = Launcher()
    s = Scenario(box, [Other])
    assert s.configure({}) is None and box.configured == {"x": 5, "tag": "a"}
    s.configure({"_1_:SEP:x": "2", "__0:SEP:tag": "b"})
    assert Other().configured["x"] == 2 and box.configured["tag"] == "b"


def test_configure_uses_the_base_cast(kinds):
    Launcher, Other = kinds

    class Mine(Scenario):
        @staticmethod
        def cast_params(cfg, params):
            raise AssertionError("not used")

    box = Launcher()
    Mine(box).configure({"0:SEP:x": "9"})
    assert box.configured["x"] == 9


def test_configure_errors(kinds):
    Launcher, Other = kinds
    box = Launcher()
    s = Scenario(box, [Other])
    with pytest.raises(TypeError, match="Argument config should be a dict"):
        s.configure([("0:SEP:x", 1)])
    with pytest.raises(ValueError, match="invalid literal for int"):
        s.configure({"a:SEP:x": 1})
    with pytest.raises(IndexError):
        s.configure({"2:SEP:x": 1})
    with pytest.raises(KeyError, match="'y'"):  # not declared: no type to cast by
        s.configure({"0:SEP:x": "4", "1:SEP:y": 1})
    assert box.configured["x"] == 4  # configured before the failure
    s.global_cfg.append(print)
    with pytest.raises(TypeError, match="^Unexpected configurable <built-in function print>$"):
        s.configure({"2:SEP:x": 1})


def test_function_configuration_must_be_complete(restore_fn_launcher):
    s = Scenario(fn_launcher)
    with pytest.raises(KeyError, match="mode"):
        s.configure({"0:SEP:depth": "3"})


# ---------------------------------------------------------------- runs and command lines


def test_run_raw(kinds):
    Launcher, _ = kinds
    calls = []

    def plain(instance=None, seed=None):
        calls.append((instance, seed))
        return "ran"

    s = Scenario(plain, [Launcher])
    assert s.run_raw(instance="i", seed=2) == "ran" and calls == [("i", 2)]
    s = Scenario(Launcher)  # a class launcher: a fresh box for the run
    s.configure({"0:SEP:tag": "b"})
    assert s.run_raw(seed=1) == {"x": 5, "tag": "b"}


class Echo(SystemBlackBox):
    config = {"x": Int(1, 10, default=5)}


def test_command_lines(capfd):
    echo = Echo(["echo", "inst", SystemBlackBox.Instance, "seed", SystemBlackBox.Seed])
    s = Scenario(echo, input_data=["a"], data_kwarg="instance")
    assert s._get_command("f.cnf") == ["echo", "inst", "f.cnf", "seed", "1", "--x=5"]
    s.configure({"0:SEP:x": "8"})
    assert s._get_command("f.cnf", 3) == ["echo", "inst", "f.cnf", "seed", "3", "--x=8"]
    # A run in this process: the command's output goes to the process's own.
    s.run_raw(instance="g", seed=4)
    assert capfd.readouterr().out == "inst g seed 4 --x=8\n"
    with pytest.raises(TypeError, match="Can only extract commands from SystemBlackBox"):
        Scenario(fn_launcher)._get_command("f.cnf")
