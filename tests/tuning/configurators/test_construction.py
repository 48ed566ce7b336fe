"""Building a configurator scenario: the module's names, the fields the
constructor sets, the input data, and the run plan underneath."""

import inspect
import os
import typing

import pytest

from quelmor.blackbox import BlackBox, DockerEnforcer, ExecutionConstraints, PythonBlackBox, RunSolver, SystemBlackBox
from quelmor.runplan import RunPlan
from quelmor.tuning.basis import Int
from quelmor.tuning.configurators import tuner_base
from quelmor.tuning.configurators.tuner_base import TunerBase

from .scenarios import Box, Scenario, example_alpha, example_launcher, plain


def test_module_names():
    assert tuner_base.LAUNCHER_TYPE is tuner_base.TuningLauncherType
    assert tuner_base.CONFIGURABLE_TYPE is tuner_base.TuningGlobalConfigurableType
    assert tuner_base.CONFIGURABLE_TYPE_LIST == typing.List[tuner_base.TuningGlobalConfigurableType]
    assert tuner_base.TuningLauncherType.TYPES == typing.Union[BlackBox, typing.Callable, typing.Type[BlackBox]]
    assert tuner_base.TuningGlobalConfigurableType.TYPES == typing.Union[typing.Callable, typing.Type[BlackBox]]
    assert "type alias" in tuner_base.TuningLauncherType.__doc__
    for name in ["fileinput", "glob", "stat", "string", "types", "Path", "ABC", "abstractmethod", "parse_bool",
                 "RunSolver", "PythonBlackBox", "config_str_to_dict", "NAMESPACE_SEPARATOR", "Condition", "RunPlan"]:
        assert hasattr(tuner_base, name), name
    assert not hasattr(tuner_base, "tuning_execution")


def test_class_shape():
    assert TunerBase.__bases__ == (RunPlan, tuner_base.ABC) and type(TunerBase) is type(tuner_base.ABC)
    assert TunerBase.__abstractmethods__ == {"_generate_inst_file", "_generate_params_file",
                                             "_generate_scenario_file"}
    assert TunerBase.SAFE_CHAR_SET == set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789")
    assert TunerBase.AS_RUNNABLE_ID == 0
    assert str(inspect.signature(TunerBase)) == (
        "(template_name, launcher, global_cfg, constraints, run_obj, data_kwarg, seed_kwarg, quality_regex, "
        "input_data=None, cost_max=None)")
    with pytest.raises(TypeError, match="abstract"):
        TunerBase("smac", plain, [Box], ExecutionConstraints(RunSolver()), "runtime", None, None, None, cost_max=1)


def test_fields_of_a_function_launcher(tmp_path, monkeypatch, launcher_module):
    monkeypatch.chdir(tmp_path)
    constraints = ExecutionConstraints(RunSolver(), s_wall_time=5)
    s = Scenario(example_launcher, (example_alpha,), constraints=constraints, run_obj="quality",
                 quality_regex=r"cost (\d+)", cost_max=True)
    assert s.template_name == "smac"
    assert isinstance(s.launcher, PythonBlackBox) and s.launcher.fn is example_launcher
    assert s.global_cfg == [example_launcher, example_alpha]
    assert (s.input_data, s.input_type, s.input_type_name) == (["filler"], str, "str")
    assert (s.data_kwarg, s.seed_kwarg, s.run_obj, s.quality_regex, s.cost_max) == (
        None, None, "quality", r"cost (\d+)", True)
    # The run plan: the launcher as its only runnable, the evaluation launcher
    # as launch function.
    assert s.runnables == {0: s.launcher}
    assert s.scenario_launcher is launcher_module.tuning_execution
    assert s.constraints is constraints and s.at_creation_cwd == str(tmp_path) and s._scenario_dir is None
    assert list(vars(s))[:13] == ["template_name", "launcher", "global_cfg", "input_data", "data_kwarg",
                                  "seed_kwarg", "run_obj", "quality_regex", "cost_max", "input_type",
                                  "input_type_name", "generated_dict_params", "reverse_index_lookup"]


def test_input_lists_are_copied():
    data = [3, 1, 2]
    s = Scenario(plain, [Box], input_data=data, data_kwarg="instance", seed_kwarg="seed")
    data.append(4)
    assert s.input_data == [3, 1, 2] and (s.input_type, s.input_type_name) == (int, "int")
    assert (s.data_kwarg, s.seed_kwarg) == ("instance", "seed")
    paths = ["a/*.cnf", "b"]  # texts in a list are instances, not patterns
    assert Scenario(plain, [Box], input_data=paths, data_kwarg="i").input_data == paths


def test_input_glob(tmp_path, monkeypatch):
    (tmp_path / "set/deep/er").mkdir(parents=True)
    for name in ["set/a.cnf", "set/deep/b.cnf", "set/deep/er/c.cnf", "set/deep/er/skip.txt"]:
        (tmp_path / name).write_text("p cnf 0 0\n")
    (tmp_path / "set/dir.cnf").mkdir()
    (tmp_path / "set/link.cnf").symlink_to(tmp_path / "set/deep/b.cnf")
    (tmp_path / "set/broken.cnf").symlink_to(tmp_path / "missing")
    monkeypatch.chdir(tmp_path)
    s = Scenario(plain, [Box], input_data="set/**/*.cnf", data_kwarg="instance")
    real = os.path.realpath(tmp_path)
    assert sorted(s.input_data) == sorted(os.path.join(real, p) for p in [
        "set/a.cnf", "set/deep/b.cnf", "set/deep/b.cnf", "set/deep/er/c.cnf"])
    assert s.input_type is str


class Solver(SystemBlackBox):
    config = {"restarts": Int(0, 9, default=1)}


def test_black_box_launchers():
    box = Solver(["echo", "hi"])
    s = Scenario(box, [Box], input_data=["x"], data_kwarg="instance", seed_kwarg=None)
    assert s.launcher is box and s.global_cfg == [box, Box] and s.runnables == {0: box}
    assert (s.data_kwarg, s.seed_kwarg) == ("instance", "seed")
    assert list(s.reverse_index_lookup) == ["_0_0__restarts", "_1_1__x"]
    s = Scenario(Box, input_data=["x"], data_kwarg="where")
    assert s.launcher is Box and s.global_cfg == [Box] and s.data_kwarg == "where"
    # A box without parameters of its own: the description's error.
    with pytest.raises(TypeError, match="^Configuration not implemented on "):
        Scenario(SystemBlackBox(["echo"]), input_data=["x"], data_kwarg=None)


def test_steps_are_reached_through_the_object():
    seen = []

    class Traced(Scenario):
        @staticmethod
        def get_launcher_kwargs(*args):
            seen.append("get_launcher_kwargs")
            return TunerBase.get_launcher_kwargs(*args)

        def _init_config(self):
            seen.append("_init_config")
            super()._init_config()

        @staticmethod
        def _safe_python_id(name):
            return name.replace(":SEP:", "X")

    s = Traced(plain, [Box])
    assert seen == ["get_launcher_kwargs", "_init_config"]
    assert s.reverse_index_lookup == {"_0_0Xx": "0:SEP:x"}


def test_non_runsolver_enforcer_refused_last():
    with pytest.raises(ValueError) as e:
        Scenario(plain, [Box], constraints=ExecutionConstraints(DockerEnforcer()))
    assert str(e.value) == "Enforcer must be Runsolver in a tuning scenario."
