"""A configurator scenario and everything it holds (user functions, @ac
functions, black-box classes and objects, the runsolver enforcer) pickle into
a scenario directory and reload in a fresh interpreter, through the run
plan."""

import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]

GENERATOR = '''
import json, sys
from quelmor.blackbox import BlackBox, ExecutionConstraints, RunSolver, SystemBlackBox
from quelmor.tuning.basis import Bool, Choice, Int, Real, ac
from quelmor.tuning.configurators import TunerBase


class MyScenario(TunerBase):
    def __init__(self, launcher, global_cfg, input_data=None, data_kwarg=None):
        super().__init__("tervane", launcher, global_cfg, ExecutionConstraints(RunSolver(), s_wall_time=3),
                         "runtime", data_kwarg, None, None, input_data=input_data, cost_max=7)

    def _generate_inst_file(self, out_dir):
        pass

    def _generate_params_file(self, out_dir):
        pass

    def _generate_scenario_file(self, out_dir):
        pass


def launch(instance=None, seed=None, **kwargs):
    return "ran " + str(instance)


small = Int(0, 3, default=1)


@ac
def tuned(alpha: Real(0.0, 1.0, default=0.5), mode: Choice(small, Bool(default=True), default=small)):
    return alpha


class Box(BlackBox):
    config = {{"x": Int(1, 10, default=5)}}

    def run(self, instance=None, seed=None):
        return None


class Solver(SystemBlackBox):
    config = {{"restarts": Int(0, 9, default=1)}}


def fields(s):
    parents, children = s._generate_constraints_tree()
    return {{"class": type(s).__name__, "names": list(s.reverse_index_lookup.items()),
            "params": list(s.generated_dict_params.items()),
            "tree": [[[k, [list(c) for c in v]] for k, v in parents.items()],
                     [[k, list(c)] for k, c in children.items()]],
            "input_data": s.input_data, "input_type": s.input_type.__name__, "cost_max": s.cost_max,
            "at_creation_cwd": s.at_creation_cwd, "template": s.template_name}}


if __name__ == "__main__":
    function_launched = MyScenario(launch, [tuned, Box])
    function_launched.generate_run_plan(sys.argv[1])
    box_launched = MyScenario(Solver(["echo", SystemBlackBox.Instance]), [Box], input_data=["a", "b"],
                              data_kwarg="instance")
    box_launched.generate_run_plan(sys.argv[2])
    print(json.dumps([fields(function_launched), fields(box_launched)]))
'''

READER = '''
import json, sys
from quelmor.runplan import RunPlan
from quelmor.blackbox import PythonBlackBox, RunSolver

first = RunPlan.load_from_path(sys.argv[1])
second = RunPlan.load_from_path(sys.argv[2])
gen = sys.modules["gen"]
launcher_module = sys.modules["quelmor.tuning.configurators.launcher"]
checks = {
    "script classes": type(first) is gen.MyScenario and type(second) is gen.MyScenario,
    "ac function": first.global_cfg[0] is gen.tuned and hasattr(first.global_cfg[0], "_global_cnfg_fn"),
    "box class": first.global_cfg[1] is gen.Box,
    "function launcher": type(first.launcher) is PythonBlackBox and first.launcher.fn is gen.launch,
    "runnable": first.runnables == {0: first.launcher} and first.runnables[0] is first.launcher,
    "launch function": first.scenario_launcher is launcher_module.tuning_execution,
    "runsolver": type(first.constraints.enforcer) is RunSolver and first.constraints.s_wall_time == 3,
    "box object": type(second.launcher) is gen.Solver and second.global_cfg[0] is second.launcher
                  and second.runnables[0] is second.launcher and second.global_cfg[1] is gen.Box,
    "runs": RunPlan.run_raw(first, 0, instance="x") == "ran x" and gen.tuned() == 0.5,
    "command": RunPlan.get_command(second, 0, "inst.cnf", 4)[-2:] == ["inst.cnf", "--restarts=1"],
}
print(json.dumps([checks, gen.fields(first), gen.fields(second)]))
'''


def run(args, cwd):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src"))
    done = subprocess.run([sys.executable, *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_round_trip_in_a_fresh_interpreter(tmp_path):
    (tmp_path / "gen.py").write_text(GENERATOR.format(root=str(ROOT)))
    (tmp_path / "read.py").write_text(READER)
    made = run(["gen.py", "one", "two"], tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    checks, *reloaded = run([tmp_path / "read.py", tmp_path / "one", tmp_path / "two"], elsewhere)
    assert checks == dict.fromkeys(checks, True) and len(checks) == 10
    assert reloaded == made
    assert made[0]["names"] == [["_0_0__alpha", "0:SEP:alpha"], ["_1_0__mode__choice", "0:SEP:mode:SEP:choice"],
                                ["_2_0__mode__option0", "0:SEP:mode:SEP:option0"],
                                ["_3_0__mode__option1", "0:SEP:mode:SEP:option1"], ["_4_1__x", "1:SEP:x"]]
    assert made[0]["at_creation_cwd"] == str(tmp_path) and made[1]["input_data"] == ["a", "b"]
