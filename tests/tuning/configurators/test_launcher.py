"""The evaluation launcher: the command line of a scenario's launcher script
(`json`, `args`, the shim's `wrapper-args`), the launcher's steps, and whole
evaluations of generated scenarios run as child processes."""

import argparse
import inspect
import json
import os
import sys
import types

import pytest

from quelmor.tuning.basis import Categorical, Int, ac
from quelmor.tuning.configurators import launcher
from quelmor.tuning.configurators.launcher import TuningLauncher

from ...runplan.helpers import run_ok
from .evaluation import last_error, runs, scenarios  # noqa: F401 (fixture)
from .scenarios import Box, Scenario

# ---------------------------------------------------------------- whole evaluations


def test_json_without_configuration(scenarios):
    # Arguments after the configuration path are ignored, "-h" among them.
    done = scenarios.launch_ok("ints", "json", "007", "3", "", "surplus", "-h")
    assert runs(done) == [{"instance": 7, "seed": 3, "depth": 2, "mode": "b", "cwd": str(scenarios.home)}]
    assert done.stdout.splitlines()[-1] == "c Return value: None"


def test_json_with_a_configuration_file(scenarios, tmp_path):
    cfg = tmp_path / "cfg.json"
    cfg.write_text(json.dumps({"_0_0__depth": "5", "_1_0__mode": "--help"}))
    done = scenarios.launch_ok("ints", "json", "1", "-4", str(cfg))
    assert runs(done) == [{"instance": 1, "seed": -4, "depth": 5, "mode": "--help", "cwd": str(scenarios.home)}]
    # No keyword names: the launcher gets no instance, the instance text is
    # still taken; what it returns is printed.
    cfg.write_text(json.dumps({"_0_0__depth": 4}))
    done = scenarios.launch_ok("bare", "json", "anything", "0", str(cfg))
    assert done.stdout == "c Return value: depth 4\n"


def test_args_pairs(scenarios):
    # The same name twice: the later value; a name without a value at the
    # end is dropped; values that look like options reach the launcher.
    done = scenarios.launch_ok("ints", "args", "007", "3", "-_1_0__mode", "-h", "-_0_0__depth", "9",
                               "-_0_0__depth", "007", "-_1_0__mode")
    assert runs(done) == [{"instance": 7, "seed": 3, "depth": 7, "mode": "-h", "cwd": str(scenarios.home)}]
    assert "c Return value" not in done.stdout and "usage" not in done.stdout


def test_args_of_a_command_launcher(scenarios):
    # The command's output goes straight to the process's own.
    done = scenarios.launch_ok("command", "args", "a b", "3", "-_0_0__x", "7")
    assert done.stdout == "inst a b seed 3 --x=7\n"
    # The leading arguments are positional whatever they look like.
    done = scenarios.launch_ok("command", "args", "--a.cnf", "-3", "-_0_0__x", "7")
    assert done.stdout == "inst --a.cnf seed -3 --x=7\n"
    done = scenarios.launch_ok("command", "json", "-a.cnf", "4", "")
    assert done.stdout == "inst -a.cnf seed 4 --x=5\nc Return value: None\n"


def test_an_evaluation_says_that_the_scenario_loaded(scenarios, monkeypatch, tmp_path):
    # The shim names a file for its `args` child: written once the scenario
    # has loaded, whatever status the evaluation ends with then.
    marker = tmp_path / "loaded"
    marker.write_text("")
    monkeypatch.setenv("QUELMOR_SCENARIO_LOADED", str(marker))
    scenarios.launch_ok("command", "json", "a", "1", "")
    assert marker.read_text() == ""
    assert scenarios.launch("ints", "args", "x", "1").returncode == 3
    assert marker.read_text() == "loaded\n"
    monkeypatch.setenv("QUELMOR_SCENARIO_LOADED", str(tmp_path / "gone" / "loaded"))
    assert scenarios.launch_ok("command", "args", "a", "1").stdout == "inst a seed 1 --x=5\n"


def test_evaluation_errors(scenarios):
    done = scenarios.launch("ints", "json", "1")
    assert done.returncode == 2 and "usage:" in done.stderr and "required: seed, cfg_json" in done.stderr
    # An @ac launcher takes complete configurations only; the instance is
    # converted after the configuration was applied.
    done = scenarios.launch("ints", "args", "x", "1", "-_0_0__depth", "3")
    assert last_error(done) == "KeyError: 'mode'"
    done = scenarios.launch("ints", "args", "x", "1", "-_0_0__depth", "3", "-_1_0__mode", "b")
    assert last_error(done) == "ValueError: invalid literal for int() with base 10: 'x'"
    assert runs(done) == []
    # The shim reads status 1 as a scenario that does not load: an error of
    # an `args` evaluation ends with status 3; `json` keeps the interpreter's.
    assert done.returncode == 3
    done = scenarios.launch("ints", "json", "x", "1", "")
    assert done.returncode == 1 and last_error(done).startswith("ValueError: invalid literal")


def test_get_command(scenarios, tmp_path):
    probe = tmp_path / "probe.py"
    probe.write_text(
        "import sys\n"
        "from quelmor.tuning.configurators import TunerBase\n"
        "command, bare = sys.argv[1:]\n"
        "print(TunerBase.get_command(command, {'_0_0__x': '8'}, 'i'))\n"
        "print(TunerBase.get_command(command, {}, 'j', 5))\n"
        "try:\n"
        "    TunerBase.get_command(command, {'x': 1}, 'i')\n"
        "except KeyError as e:\n"
        "    print('KeyError', e)\n"
        "try:\n"
        "    TunerBase.get_command(bare, {'_0_0__depth': '3'}, 'i')\n"
        "except TypeError as e:\n"
        "    print(repr(str(e)))\n"
        # The configuration was applied before the refusal.
        "print(sys.modules['gen'].answer())\n")
    done = run_ok([probe, scenarios["command"], scenarios["bare"]], scenarios.elsewhere)
    assert done.stdout.splitlines() == [
        "['echo', 'inst', 'i', 'seed', '1', '--x=8']",
        # Each call loads the scenario afresh: a black-box object's
        # configuration does not carry over (a function's does, below).
        "['echo', 'inst', 'j', 'seed', '5', '--x=5']",
        "KeyError 'x'",
        repr("Can only extract commands from SystemBlackBox.\nFailed to extract command from PythonBlackBox"),
        "depth 3",
    ]


# ---------------------------------------------------------------- the command line in this process


CALLS = []


@ac
def probe_launcher(depth: Int(1, 9, default=2), mode: Categorical("-h", "b", default="b"), instance=None,
                   seed=None):
    CALLS.append({"depth": depth, "mode": mode, "instance": instance, "seed": seed, "cwd": os.getcwd()})
    return "result"


@pytest.fixture
def configurator(tmp_path, monkeypatch):
    """A scenario over probe_launcher made in tmp_path/home; the test runs in
    tmp_path, and probe_launcher's configuration is put back after it."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.chdir(home)
    s = Scenario(probe_launcher, input_data=[1], data_kwarg="instance", seed_kwarg="seed")
    monkeypatch.chdir(tmp_path)
    fn = probe_launcher._global_cnfg_fn
    saved = dict(vars(fn))
    CALLS.clear()
    yield s
    vars(fn).clear()
    vars(fn).update(saved)


def execute(configurator, monkeypatch, *argv):
    monkeypatch.setattr(sys, "argv", ["python_launcher.py", *argv])
    return launcher.tuning_execution(configurator, object())


def test_execution_in_this_process(configurator, monkeypatch, capsys, tmp_path):
    assert execute(configurator, monkeypatch, "args", "5", "6", "-_1_0__mode", "-h", "-_0_0__depth", "3") is None
    assert CALLS == [{"depth": 3, "mode": "-h", "instance": 5, "seed": 6, "cwd": str(tmp_path / "home")}]
    assert capsys.readouterr().out == ""
    # The configuration stays installed in the process.
    assert execute(configurator, monkeypatch, "json", "8", "9", "") is None
    assert CALLS[1:] == [{"depth": 3, "mode": "-h", "instance": 8, "seed": 9, "cwd": str(tmp_path / "home")}]
    assert capsys.readouterr().out == "c Return value: result\n"


def test_a_replaced_run_raw_runs_the_launcher(configurator, monkeypatch, capsys):
    seen = []

    def run_raw(self, *args, **kwargs):
        seen.append(kwargs)
        return "replaced"

    monkeypatch.setattr(type(configurator), "run_raw", run_raw)
    execute(configurator, monkeypatch, "json", "8", "9", "")
    assert seen == [{"instance": 8, "seed": 9}] and CALLS == []
    assert capsys.readouterr().out == "c Return value: replaced\n"


@pytest.mark.parametrize("value", ["-h", "--help", "--he", "--help=x", "-"])
def test_values_are_never_options(configurator, monkeypatch, value):
    # Pairs reach the launcher whatever they look like, also for the shim's
    # sub-command, which the sub-parsers object makes as well.
    seen = []

    def shim(configurator, parent):
        parser = parent.add_parser("wrapper-args", help="shim")
        parser.set_defaults(action=lambda *a: seen.append(a))
        parser.add_argument("instance")

    monkeypatch.setattr(launcher, "set_wrapper_subparser", shim)
    monkeypatch.setattr(launcher, "main", lambda c, args, params: seen.append((c, args, params)))
    for command in (["args", "i", "1"], ["wrapper-args", "i"], ["json", "i", "1", "c.json"]):
        execute(configurator, monkeypatch, *command, "-_1_0__mode", value)
        c, args, params = seen.pop()
        assert c is configurator and args.command == command[0] and params == ["-_1_0__mode", value]


def test_subcommands(configurator, monkeypatch, capsys):
    monkeypatch.setenv("COLUMNS", "200")
    with pytest.raises(SystemExit) as e:
        execute(configurator, monkeypatch, "-h")
    assert e.value.code == 0
    text = capsys.readouterr().out
    assert "{json,args,wrapper-args}" in text and "Action to perform with the scenario" in text
    for help in ["Execute a given configuration\n", "Execute a configuration workload with the given parameters\n",
                 "Execute a configuration workload with the given parameters by creating a subprocess and enforcing "
                 "the constraints\n"]:
        assert help in text


@pytest.mark.parametrize("argv, message", [
    ([], "the following arguments are required: command"),
    (["run"], "argument command: invalid choice: 'run'"),
    (["json", "i", "1"], "the following arguments are required: cfg_json"),
    (["args", "i"], "the following arguments are required: seed"),
    (["args", "i", "1.5"], "argument seed: invalid int value: '1.5'"),
])
def test_argument_errors(configurator, monkeypatch, capsys, argv, message):
    with pytest.raises(SystemExit) as e:
        execute(configurator, monkeypatch, *argv)
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: python_launcher.py") and message in err


def test_configuration_file_errors(configurator, monkeypatch, tmp_path):
    # A relative path is taken from the working directory of the moment.
    with pytest.raises(FileNotFoundError):
        execute(configurator, monkeypatch, "json", "1", "2", "missing.json")
    (tmp_path / "list.json").write_text("[1]")
    with pytest.raises(AttributeError):
        execute(configurator, monkeypatch, "json", "1", "2", "list.json")
    (tmp_path / "bad.json").write_text("{")
    with pytest.raises(json.JSONDecodeError):
        execute(configurator, monkeypatch, "json", "1", "2", "bad.json")
    (tmp_path / "unknown.json").write_text('{"depth": 3}')
    with pytest.raises(KeyError, match="'depth'"):
        execute(configurator, monkeypatch, "json", "1", "2", "unknown.json")
    assert os.getcwd() == str(tmp_path)  # nothing ran


# ---------------------------------------------------------------- the launcher's steps


def one(command="args", instance="1", seed=3, params=(), input_type="int", **fields):
    configurator = types.SimpleNamespace(
        reverse_index_lookup={"_0_a": "0:SEP:a", "_1_b": "0:SEP:b", "-_2_c": "0:SEP:c"},
        input_type_name=input_type, at_creation_cwd="/creation", data_kwarg="instance", seed_kwarg="seed")
    vars(configurator).update(fields)
    args = argparse.Namespace(command=command, instance=instance, seed=seed, cfg_json="")
    return TuningLauncher(configurator, args, list(params))


def test_fields():
    t = one(params=["-_0_a", "1"])
    assert list(vars(t)) == ["configurator", "args", "params", "input_type", "cwd"]
    assert (t.params, t.input_type, t.cwd) == (["-_0_a", "1"], "int", "/creation")


@pytest.mark.parametrize("params, cfg", [
    ([], {}),
    (["-_0_a", "1", "-_1_b", "x"], {"0:SEP:a": "1", "0:SEP:b": "x"}),
    (["-_0_a", "1", "-_1_b"], {"0:SEP:a": "1"}),  # a name without a value
    (["-_0_a", "1", "-_0_a", "2"], {"0:SEP:a": "2"}),  # the later value
    (["x_0_a", "1"], {"0:SEP:a": "1"}),  # the first character goes, whatever it is
    (["--_2_c", "v"], {"0:SEP:c": "v"}),  # two dashes keep one
])
def test_pairs(params, cfg):
    assert one(params=params).parse_args() == cfg


def test_pair_errors():
    with pytest.raises(KeyError, match="'_0_b'"):
        one(params=["-_0_b", "1"]).parse_args()
    with pytest.raises(KeyError, match="'-_0_a'"):
        one(params=["--_0_a", "1"]).parse_args()
    # Other commands read no configuration.
    assert one(command="wrapper-args", params=["-_0_a", "1"]).parse_args() == {}


def test_configuration_file(tmp_path):
    (tmp_path / "c.json").write_text('{"_1_b": [1], "_0_a": 2.5, "_1_b": true}')
    t = one(command="json")
    t.args.cfg_json = str(tmp_path / "c.json")
    assert list(t.parse_args().items()) == [("0:SEP:b", True), ("0:SEP:a", 2.5)]


@pytest.mark.parametrize("input_type, text, value", [
    ("int", "007", 7), ("str", " 007", " 007"), ("float", "1e3", 1000.0), ("bool", "False", False),
    ("bool", "1", True),
])
def test_instance_conversion(input_type, text, value):
    got = one(instance=text, input_type=input_type).get_instance()
    assert got == value and type(got) is type(value)


def test_instance_conversion_errors():
    with pytest.raises(KeyError, match="'Path'"):
        one(input_type="Path").get_instance()
    with pytest.raises(ValueError):
        one(instance="1.0").get_instance()
    with pytest.raises(ValueError):
        one(instance="maybe", input_type="bool").get_instance()


def test_instance_conversion_error_after_python_code_caught_an_error():
    # Reading the instance runs Python code that raises and catches an error
    # of its own: the unknown type's KeyError is still the one raised.
    class Args(argparse.Namespace):
        @property
        def instance(self):
            try:
                {}["x"]
            except KeyError:
                pass
            return "1"

    t = one(input_type="Path")
    t.args = Args(command="args", seed=3, cfg_json="")
    with pytest.raises(KeyError, match="'Path'"):
        t.get_instance()


def test_keyword_arguments():
    assert one(instance="4", seed=9).prepare_kwargs() == {"instance": 4, "seed": 9}
    assert one(data_kwarg="data", seed_kwarg=None).prepare_kwargs() == {"data": 1}
    assert one(data_kwarg=None, seed_kwarg="s").prepare_kwargs() == {"s": 3}
    # Converted even when the launcher takes no instance.
    t = one(instance="x", data_kwarg=None, seed_kwarg=None)
    with pytest.raises(ValueError):
        t.prepare_kwargs()
    t.args.instance = "2"
    assert t.prepare_kwargs() == {}


def test_prepare_launcher():
    box = Box()
    assert one(launcher=box).prepare_launcher() == box.run
    run = one(launcher=Box).prepare_launcher()
    assert isinstance(run.__self__, Box) and run.__func__ is Box.run
    assert one(launcher=probe_launcher).prepare_launcher() is probe_launcher


def test_module(launcher_module):
    # The scenarios of every test name the real launch function.
    assert launcher_module is launcher and launcher.__file__.endswith(".so")
    for name in ["argparse", "os", "json", "inspect", "parse_bool", "TunerBase", "BlackBox", "set_wrapper_subparser"]:
        assert hasattr(launcher, name), name
    assert launcher.TuningLauncher.__bases__ == (object,)
    assert str(inspect.signature(launcher.main)) == (
        "(configurator: quelmor.tuning.configurators.tuner_base.TunerBase, args, params)")
    assert str(inspect.signature(launcher.tuning_execution)) == "(configurator, context)"
