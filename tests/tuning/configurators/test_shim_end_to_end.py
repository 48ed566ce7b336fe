"""Whole tuning evaluations under both configurators' protocols: a user
script generates a SMAC and a Tervane scenario under a main guard; the
configurator stand-ins read the generated files and run `wrapper.sh` for
configurations and instances; every evaluation is real (the shim, runsolver
with a 2 s wall limit and a 200 MB memory limit, the launcher in a child
interpreter). The best configuration is then saved and its script re-run.
A command launcher's own exit status reaches the result line and the saved
script's status."""

import json
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from quelmor.tuning.configurators.generic import save_configs_generic

from ...runplan.helpers import SRC, run_ok
from .drivers import SmacDriver, TervaneDriver

# The tuned function: option 0 of `work` is a number and gives the cost
# work * scale + the instance's number; option 1 misbehaves on purpose.
SCRIPT = '''
import sys, time
from quelmor.blackbox import ExecutionConstraints, RunSolver
from quelmor.tuning.basis import Categorical, Choice, Int, ac
from quelmor.tuning.configurators import SMACScenario, TervaneScenario


@ac
def solve(work: Choice(Int(1, 5, default=2), Categorical("sleep", "hog", "boom", default="boom"),
                       default=Int(1, 5, default=2)),
          scale: Int(1, 9, default=3), instance=None, seed=None):
    if work == "sleep":
        time.sleep(60)
    if work == "hog":
        chunks = []
        while True:
            chunks.append(bytearray(16 << 20))
            time.sleep(0.01)
    if work == "boom":
        raise RuntimeError("boom at seed %d" % seed)
    with open(instance) as f:
        base = int(f.read())
    print("cost:", work * scale + base, flush=True)


if __name__ == "__main__":
    smac_dir, runtime_dir, tervane_dir, *instances = sys.argv[1:]
    limits = ExecutionConstraints(RunSolver(), s_wall_time=2, s_real_memory="200M")
    common = dict(input_data=instances, data_kwarg="instance", seed_kwarg="seed")
    SMACScenario(solve, limits, "quality", quality_regex=r"cost: (\\d+)", **common).generate_scenario(smac_dir)
    SMACScenario(solve, limits, "runtime", **common).generate_scenario(runtime_dir)
    TervaneScenario(solve, limits, "quality", seed=7, cost_min=0, cost_max=1000, quality_regex=r"cost: (\\d+)",
                    **common).generate_scenario(tervane_dir)
'''

# Stands for a scenario that loads in the shim but not in its child.
BROKEN = '''
import sys
from quelmor.blackbox import ExecutionConstraints, RunSolver
from quelmor.tuning.basis import Int, ac
from quelmor.tuning.configurators import SMACScenario

if sys.argv[1:2] == ["args"]:
    raise ImportError("a module the scenario needs is gone")


@ac
def solve(x: Int(1, 5, default=2)):
    print("cost:", x)


if __name__ == "__main__":
    SMACScenario(solve, ExecutionConstraints(RunSolver(), s_wall_time=2), "runtime").generate_scenario(sys.argv[1])
'''

CRASH_COST = 2147483647.0  # SMAC's default cost for a crash


class Setup:
    def __init__(self, root):
        self.root = root
        self.home = root / "home"  # where the scenarios are made and the configurators started
        self.home.mkdir()
        self.instances = []
        for i, number in enumerate((5, 10)):
            path = root / ("inst%d.txt" % i)
            path.write_text("%d\n" % number)
            self.instances.append(str(path))
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(SRC), os.environ.get("PYTHONPATH")])))


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    s = Setup(tmp_path_factory.mktemp("tuning"))
    script = s.root / "tune.py"
    script.write_text(SCRIPT)
    run_ok([script, s.root / "smac", s.root / "runtime", s.root / "tervane", *s.instances], s.home)
    return s


@pytest.mark.unsanitizable("the sanitized interpreter needs more than the run's 200 MB")
def test_smac(setup, tmp_path):
    smac = SmacDriver(setup.root / "smac" / "scenario.txt", setup.home, setup.env)
    assert smac.instances == setup.instances and smac.cutoff == "2"
    good = {
        "low": smac.configuration(_1_0__work__option0=1, _3_0__scale=2),
        "high": smac.configuration(_1_0__work__option0=4),
        "default": smac.configuration(),
    }
    # The option of the unchosen branch is not passed.
    assert good["default"] == {"_0_0__work__choice": "0", "_1_0__work__option0": "2", "_3_0__scale": "3"}
    results = {(name, i): smac.run(cfg, instance, seed=40 + i)
               for name, cfg in good.items() for i, instance in enumerate(smac.instances)}
    expected = {"low": (7, 12), "high": (17, 22), "default": (11, 16)}
    for (name, i), r in results.items():
        assert (r.status, r.quality, r.exit_code, r.seed) == ("SUCCESS", expected[name][i], 0, 40 + i), r.output
        assert r.runlength == 2147483647 and r.additional == "0" and 0 < r.runtime < 2

    bad = {work: smac.configuration(_0_0__work__choice=1, _2_0__work__option1=work) for work in ("sleep", "hog", "boom")}
    timeout, memout, crashed = (smac.run(bad[w], smac.instances[0], seed=3) for w in ("sleep", "hog", "boom"))
    # The child is ended by runsolver's SIGTERM: status 143.
    assert (timeout.status, timeout.quality, timeout.exit_code) == ("TIMEOUT", CRASH_COST, 143)
    assert (memout.status, memout.quality, memout.exit_code) == ("MEMOUT", CRASH_COST, 143)
    assert (crashed.status, crashed.quality, crashed.exit_code) == ("CRASHED", CRASH_COST, 3)
    # The child's output comes before the result line.
    assert crashed.output.index("RuntimeError: boom at seed 3") < crashed.output.index("Result of this algorithm run")

    best = min(good, key=lambda name: sum(results[name, i].quality for i in range(2)))
    assert best == "low"
    assert rerun_saved(setup, tmp_path, "smac", good[best], setup.instances[1], 41) == "cost: 12"


@pytest.mark.unsanitizable("the sanitized interpreter needs more than the run's 200 MB")
def test_tervane(setup, tmp_path):
    tervane = TervaneDriver(setup.root / "tervane", setup.env)
    assert tervane.instances == [["7", setup.instances[0]], ["7", setup.instances[1]]]
    good = {
        "low": tervane.genome(_1_0__work__option0=1, _3_0__scale=2),
        "high": tervane.genome(_1_0__work__option0=4),
        "default": tervane.genome(),
    }
    assert tervane.command(good["default"]) == ["-_0_0__work__choice", "0", "-_1_0__work__option0", "2",
                                                "-_3_0__scale", "3"]
    bad = {work: tervane.genome(_0_0__work__choice=1, _2_0__work__option1=work) for work in ("sleep", "hog", "boom")}
    # Tervane evaluates a group of configurations at once.
    runs = [(name, i) for name in good for i in range(2)] + [(work, 0) for work in bad]
    genomes = dict(good, **bad)
    with ThreadPoolExecutor(3) as pool:
        results = dict(zip(runs, pool.map(lambda run: tervane.run(genomes[run[0]], tervane.instances[run[1]]), runs)))
    expected = {"low": (7, 12), "high": (17, 22), "default": (11, 16)}
    for name in good:
        for i in range(2):
            r = results[name, i]
            assert (r.status, r.quality, r.exit_code) == ("SUCCESS", expected[name][i], 0), r.output
    assert [(results[w, 0].status, results[w, 0].quality, results[w, 0].exit_code) for w in bad] == [
        ("TIMEOUT", 1000, 143), ("MEMOUT", 1000, 143), ("CRASHED", 1000, 3)]
    assert "RuntimeError: boom at seed 7" in results["boom", 0].output

    active = {k: v for k, v in zip(tervane.command(good["low"])[::2], tervane.command(good["low"])[1::2])}
    config = {name[1:]: value for name, value in active.items()}
    assert rerun_saved(setup, tmp_path, "tervane", config, setup.instances[0], 7) == "cost: 7"


def rerun_saved(setup, tmp_path, kind, config, instance, seed):
    """Saves `config` as the best configuration and runs its script: the
    quality line it prints."""
    out = tmp_path / "saved"
    save_configs_generic({"best": config}, out, setup.root / kind, "best")
    assert json.loads((out / "best.json").read_text()) == config
    done = subprocess.run(["bash", str(out / "best.sh"), instance, str(seed)], cwd=tmp_path, env=setup.env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "c Return value: None"
    return lines[0]


@pytest.mark.unsanitizable("the sanitized interpreter needs more than the run's 200 MB")
def test_smac_runtime_objective(setup):
    smac = SmacDriver(setup.root / "runtime" / "scenario.txt", setup.home, setup.env)
    ok = smac.run(smac.configuration(), smac.instances[0], seed=1)
    # The quality of a runtime objective is the user CPU time, the run time
    # the whole CPU time, both as runsolver measured them.
    assert ok.status == "SUCCESS" and ok.exit_code == 0 and 0 <= ok.quality <= ok.runtime < 2, ok.output
    crashed = smac.run(smac.configuration(_0_0__work__choice=1), smac.instances[0], seed=1)
    assert (crashed.status, crashed.exit_code) == ("CRASHED", 3) and crashed.quality >= 0


def test_a_child_that_cannot_load_the_scenario_aborts(tmp_path):
    script = tmp_path / "broken.py"
    script.write_text(BROKEN)
    run_ok([script, tmp_path / "scenario"], tmp_path)
    env = dict(os.environ, PYTHONPATH=str(SRC))
    smac = SmacDriver(tmp_path / "scenario" / "scenario.txt", tmp_path, env)
    r = smac.run(smac.configuration(), "filler", seed=5)
    assert (r.status, r.quality, r.exit_code, r.seed) == ("ABORT", 0, 1, 5)
    assert "ImportError: a module the scenario needs is gone" in r.output


# A command launcher: `sh` exits with the configured code, or, for 9, is
# killed by SIGKILL. Both a black-box class and a black-box object serve.
COMMAND = '''
import sys
from quelmor.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
from quelmor.tuning.basis import Int
from quelmor.tuning.configurators import SMACScenario

SCRIPT = 'echo "ran $1 $2"; c=${3#--code=}; [ "$c" = 9 ] && kill -KILL $$; exit "$c"'


class Exits(SystemBlackBox):
    config = {"code": Int(0, 9, default=0)}

    def __init__(self):
        super().__init__(["sh", "-c", SCRIPT, "sh", SystemBlackBox.Instance, SystemBlackBox.Seed])


if __name__ == "__main__":
    limits = ExecutionConstraints(RunSolver(), s_wall_time=2)
    for kind, launcher in (("class", Exits), ("object", Exits())):
        SMACScenario(launcher, limits, "quality", quality_regex=r"ran i (\\d+)", input_data=["i"],
                     data_kwarg="instance", seed_kwarg="seed").generate_scenario(sys.argv[1] + "/" + kind)
'''


@pytest.fixture(scope="module")
def commands(setup):
    script = setup.root / "commands.py"
    script.write_text(COMMAND)
    run_ok([script, setup.root / "commands"], setup.home)
    return setup.root / "commands"


@pytest.mark.parametrize("kind, code, status, exit_code", [
    ("class", 0, "SUCCESS", 0),
    ("object", 0, "SUCCESS", 0),
    ("class", 2, "CRASHED", 2),
    ("object", 2, "CRASHED", 2),
    # A command's own 1 must not read as the end of the tuning run (ABORT).
    ("object", 1, "CRASHED", 3),
    ("class", 9, "CRASHED", 128 + 9),  # killed by a signal: the shell's status for it
])
def test_a_command_launcher_reports_its_status(setup, commands, kind, code, status, exit_code):
    smac = SmacDriver(commands / kind / "scenario.txt", setup.home, setup.env)
    r = smac.run(smac.configuration(_0_0__code=code), "i", seed=4)
    # The quality line (the seed) is printed in every case: only the
    # command's status tells a failure.
    assert (r.status, r.quality, r.exit_code) == (status, 4, exit_code), r.output


@pytest.mark.parametrize("code, exit_code", [(0, 0), (1, 1), (9, 128 + 9)])
def test_a_saved_command_configuration_exits_with_the_command_status(setup, commands, tmp_path, code, exit_code):
    # The saved script runs `json`: the return value is printed as always,
    # and the script ends with the command's status (no shim reads it).
    out = tmp_path / "saved"
    save_configs_generic({"best": {"_0_0__code": code}}, out, commands / "class", "best")
    done = subprocess.run(["bash", str(out / "best.sh"), "j", "5"], cwd=tmp_path, env=setup.env,
                          capture_output=True, text=True)
    assert done.stdout.splitlines() == ["ran j 5", "c Return value: None"] and done.returncode == exit_code, done
