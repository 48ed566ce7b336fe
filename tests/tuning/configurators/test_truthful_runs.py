"""Runs and evaluations that tell the truth, end to end with the real
runsolver: evaluations through `wrapper.sh` as the configurator stand-ins
start them, and system command boxes run in this process.

One generating script makes two SMAC scenarios and a Tervane scenario in a
folder whose name holds a blank, from a creation directory that lies deeper
than the scenario directories, with runsolver's largest wall limit and no
memory limit. The SMAC instances are "-a.txt" (relative to the creation
directory, where the SMAC stand-in starts) and an absolute path; Tervane's
are absolute, as it joins them to its instances folder."""

import os
import signal
import subprocess
import sys
from types import SimpleNamespace

import pytest

from quelmor.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox

from ...blackbox.test_runsolver_runs import gone
from ...blackbox.test_system_runs import signal_us_when
from ...runplan.helpers import SRC, run_ok
from .drivers import SmacDriver, TervaneDriver

SCRIPT = r'''
import os, sys
from quelmor.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
from quelmor.tuning.basis import Categorical, ac
from quelmor.tuning.configurators import SMACScenario, TervaneScenario


@ac
def solve(act: Categorical("ok", "exit1", "exitmsg", "_exit1", "ms", "nan", "inf", default="ok"),
          instance=None, seed=None):
    with open(instance) as f:
        base = int(f.read())
    if act == "exit1":
        sys.exit(1)
    if act == "exitmsg":
        sys.exit("gave up")
    if act == "_exit1":
        os._exit(1)
    print("cost: " + {"ok": str(base), "ms": "%dms" % base, "nan": "nan", "inf": "inf"}[act], flush=True)


SH = 'read n < "$1"; echo "cost: $n"; case "$2" in --act=segv) kill -SEGV $$;; --act=kill) kill -KILL $$;; esac'


class Emit(SystemBlackBox):
    config = {"act": Categorical("ok", "segv", "kill", default="ok")}

    def __init__(self):
        super().__init__(["sh", "-c", SH, "sh", SystemBlackBox.Instance], unbuffer=True)


if __name__ == "__main__":
    where, a, b = sys.argv[1:]
    limits = ExecutionConstraints(RunSolver(), s_wall_time=2 ** 31 - 1)
    common = dict(data_kwarg="instance", seed_kwarg="seed", quality_regex=r"cost: (\S+)")
    SMACScenario(solve, limits, "quality", input_data=["-a.txt", b], cutoff=30, **common).generate_scenario(
        where + "/smac")
    SMACScenario(Emit, limits, "quality", input_data=["-a.txt", b], cutoff=30, **common).generate_scenario(
        where + "/command")
    TervaneScenario(solve, limits, "quality", seed=7, cost_min=0, cost_max=1000, eval_time_limit=30,
                    input_data=[a, b], **common).generate_scenario(where + "/tervane")
'''

CRASH_COST = 2147483647.0


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("truth")
    home = root / "home" / "deep" / "er"  # deeper than root/"scen dir"/kind
    home.mkdir(parents=True)
    (home / "-a.txt").write_text("5\n")
    (root / "inst").mkdir()
    (root / "inst" / "b.txt").write_text("10\n")
    (root / "gen.py").write_text(SCRIPT)
    run_ok([root / "gen.py", root / "scen dir", home / "-a.txt", root / "inst" / "b.txt"], home)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(SRC), os.environ.get("PYTHONPATH")])))
    return SimpleNamespace(root=root, home=home, env=env, scenarios=root / "scen dir")


# ---------------------------------------------------------------- through wrapper.sh


def smac(kind, act, instance=0):
    """An evaluation as SMAC starts it, from the creation directory."""

    def run(world, tmp_path):
        driver = SmacDriver(world.scenarios / kind / "scenario.txt", world.home, world.env)
        r = driver.run(driver.configuration(_0_0__act=act), driver.instances[instance], seed=3)
        return r.status, r.quality, r.exit_code

    return run


def tervane(act, instance=0):
    """An evaluation as Tervane starts it, in the scenario directory."""

    def run(world, tmp_path):
        driver = TervaneDriver(world.scenarios / "tervane", world.env)
        r = driver.run(driver.genome(_0_0__act=act), driver.instances[instance])
        return r.status, r.quality, r.exit_code

    return run


# ---------------------------------------------------------------- system command boxes


def constraints(runsolver, **limits):
    return ExecutionConstraints(RunSolver(), s_wall_time=600, **limits) if runsolver else None


def killed_through_unbuffer(signum, runsolver):
    def run(world, tmp_path):
        box = SystemBlackBox(["sh", "-c", "echo before; kill -%d $$" % signum], unbuffer=True,
                             constraints=constraints(runsolver))
        box.run("i")
        return box.returncode, box.stdout

    return run


def bytes_through_unbuffer(runsolver):
    def run(world, tmp_path):
        box = SystemBlackBox(["printf", "%s\\n", os.fsdecode(b"a\xff\xfe\r\nb")], unbuffer=True,
                             constraints=constraints(runsolver))
        box.run("i", text=False)
        return box.returncode, box.stdout

    return run


class Alarm(Exception):
    pass


def an_error_in_the_wait(runsolver):
    """A handler of the caller's raises while the box waits: every process of
    the run is gone when the error comes out (runsolver's command and its
    background job included). Gives the error and whether all are gone."""

    def run(world, tmp_path):
        pids, ready = tmp_path / "pids", tmp_path / "ready"
        box = SystemBlackBox(["sh", "-c", 'sleep 600 & echo $! >> "$1"; echo $$ >> "$1"; touch "$2"; wait', "sh",
                              str(pids), str(ready)], constraints=constraints(runsolver))

        def alarm(signum, frame):
            raise Alarm

        previous = signal.signal(signal.SIGALRM, alarm)
        try:
            killer = signal_us_when(ready, int(signal.SIGALRM))
            try:
                box.run("i")
            except Alarm:
                raised = "Alarm"
            killer.wait()
        finally:
            signal.signal(signal.SIGALRM, previous)
        ids = [int(p) for p in pids.read_text().split()]
        left = [pid for pid in ids if not gone(pid)]
        for pid in left:  # a fault must not leave them to the other tests
            os.kill(pid, signal.SIGKILL)
        return raised, len(ids), left

    return run


# A shell with a background job that ends by itself after 20 s and a
# pipeline; both would hold the output pipe after the shell ended.
LEFT_BEHIND = '(sleep 20; echo leftover-finished) & touch "$1"; sleep 21 | cat'


def a_signal_passed_on(signum, unbuffer):
    """SIGINT or SIGTERM reaches this process during a run without runsolver:
    the run ends (nothing left behind finishes) and records the status."""

    def run(world, tmp_path):
        ready = tmp_path / "ready"
        box = SystemBlackBox(["sh", "-c", LEFT_BEHIND, "sh", str(ready)], unbuffer=unbuffer)
        killer = signal_us_when(ready, int(signum))
        box.run("i")
        killer.wait()
        return box.returncode, box.stdout

    return run


def program_in_the_working_directory(name, runsolver):
    """A bare name that the check finds in the working directory starts that
    file, also when the search path has a program of that name."""

    def run(world, tmp_path):
        program = tmp_path / name
        program.write_text('#!/bin/sh\necho the local "${0##*/}"\n')
        program.chmod(0o755)
        here = os.getcwd()
        os.chdir(tmp_path)
        try:
            box = SystemBlackBox([name], constraints=constraints(runsolver))
            box.run("i")
        finally:
            os.chdir(here)
        return box.returncode, box.stdout, os.path.relpath(box.arguments[0], tmp_path)

    return run


def a_limit_runsolver_cannot_read(world, tmp_path):
    with pytest.raises(ValueError) as e:
        ExecutionConstraints(RunSolver(), s_wall_time=2 ** 31)
    return str(e.value)


def the_largest_limit_runsolver_reads(world, tmp_path):
    # s_wall_time=2**32 + 1 used to end the command after about a second.
    box = SystemBlackBox(["sh", "-c", "sleep 1.5; exit 4"],
                         constraints=ExecutionConstraints(RunSolver(), s_wall_time=2 ** 31 - 1,
                                                          s_real_memory=2 ** 31 - 1))
    box.run("i")
    return box.returncode, box.completed_enforcer["max_wall_time"], box.completed_enforcer["max_mem"]


# ---------------------------------------------------------------- the table

CASES = [
    # 1. A command killed by a signal, behind unbuffer: the signal's status.
    pytest.param(killed_through_unbuffer(signal.SIGSEGV, False), (-signal.SIGSEGV, "before\n"), id="1-segv"),
    pytest.param(killed_through_unbuffer(signal.SIGKILL, False), (-signal.SIGKILL, "before\n"), id="1-kill"),
    pytest.param(killed_through_unbuffer(signal.SIGSEGV, True), (128 + signal.SIGSEGV, "before\n"),
                 id="1-segv-runsolver"),
    pytest.param(killed_through_unbuffer(signal.SIGKILL, True), (128 + signal.SIGKILL, "before\n"),
                 id="1-kill-runsolver"),
    pytest.param(smac("command", "segv"), ("CRASHED", 5, 128 + signal.SIGSEGV), id="1-segv-wrapper"),
    pytest.param(smac("command", "kill"), ("CRASHED", 5, 128 + signal.SIGKILL), id="1-kill-wrapper"),
    pytest.param(smac("command", "ok"), ("SUCCESS", 5, 0), id="1-ok-wrapper"),
    # 2. Bytes that are not UTF-8, in an argument and back in the output.
    pytest.param(bytes_through_unbuffer(False), (0, b"a\xff\xfe\r\nb\n"), id="2-bytes"),
    pytest.param(bytes_through_unbuffer(True), (0, b"a\xff\xfe\r\nb\n"), id="2-bytes-runsolver"),
    # 3. Any exit of the evaluated code is CRASHED; ABORT is for a scenario
    # that does not load (test_shim_end_to_end).
    pytest.param(smac("smac", "exit1"), ("CRASHED", CRASH_COST, 1), id="3-sys.exit(1)"),
    pytest.param(smac("smac", "exitmsg"), ("CRASHED", CRASH_COST, 1), id="3-sys.exit(text)"),
    pytest.param(smac("smac", "_exit1"), ("CRASHED", CRASH_COST, 1), id="3-os._exit(1)"),
    pytest.param(tervane("exit1"), ("CRASHED", 1000, 1), id="3-sys.exit(1)-tervane"),
    # 4. A quality that is no finite number.
    pytest.param(smac("smac", "ms"), ("CRASHED", CRASH_COST, 0), id="4-12ms"),
    pytest.param(smac("smac", "nan"), ("CRASHED", CRASH_COST, 0), id="4-nan"),
    pytest.param(smac("smac", "inf", 1), ("CRASHED", CRASH_COST, 0), id="4-inf"),
    pytest.param(tervane("nan"), ("CRASHED", 1000, 0), id="4-nan-tervane"),
    # 5. Whatever ends the wait ends every process of the run.
    pytest.param(an_error_in_the_wait(True), ("Alarm", 2, []), id="5-runsolver"),
    pytest.param(an_error_in_the_wait(False), ("Alarm", 2, []), id="5"),
    # 6. A signal passed on reaches the command's whole process group.
    pytest.param(a_signal_passed_on(signal.SIGTERM, False), (-signal.SIGTERM, ""), id="6-sigterm"),
    pytest.param(a_signal_passed_on(signal.SIGINT, False), (-signal.SIGINT, ""), id="6-sigint"),
    pytest.param(a_signal_passed_on(signal.SIGINT, True), (-signal.SIGINT, ""), id="6-sigint-unbuffer"),
    # 8. The file the check approved is the file started.
    pytest.param(program_in_the_working_directory("ls", False), (0, "the local ls\n", "ls"), id="8-ls"),
    pytest.param(program_in_the_working_directory("ls", True), (0, "the local ls\n", "ls"), id="8-ls-runsolver"),
    pytest.param(program_in_the_working_directory("not-on-path", True), (0, "the local not-on-path\n", "not-on-path"),
                 id="8-not-on-path"),
    # 9. The limits runsolver can hold.
    pytest.param(a_limit_runsolver_cannot_read,
                 "RunSolver cannot impose s_wall_time=2147483648: runsolver reads at most 2147483647 seconds", id="9"),
    pytest.param(the_largest_limit_runsolver_reads, (4, None, None), id="9-largest"),
    # 10, 11: the scenarios have no memory limit and lie in a folder with a
    # blank; every evaluation through wrapper.sh reads their files.
    # 13. An instance that looks like an option; 14. Tervane's instances,
    # relative to the scenario directory, with a creation directory deeper
    # than it.
    pytest.param(smac("smac", "ok"), ("SUCCESS", 5, 0), id="13-instance-with-a-dash"),
    pytest.param(tervane("ok"), ("SUCCESS", 5, 0), id="14-tervane"),
    pytest.param(tervane("ok", 1), ("SUCCESS", 10, 0), id="14-tervane-other"),
]


@pytest.mark.parametrize("case, expected", CASES)
def test_runs_tell_the_truth(world, tmp_path, case, expected):
    assert case(world, tmp_path) == expected


def test_the_generated_files(world):
    # SMAC reads no "None" as a value and splits algo as a shell line.
    for kind in ("smac", "command"):
        text = (world.scenarios / kind / "scenario.txt").read_text()
        assert "None" not in text and "memory_limit" not in text
        assert SmacDriver(world.scenarios / kind / "scenario.txt", world.home, world.env).algo == [
            str(world.scenarios / kind / "wrapper.sh")]
    assert (world.scenarios / "smac" / "instances.txt").read_text().splitlines()[0] == "-a.txt"


def test_an_instance_with_a_blank_is_refused_when_the_scenario_is_made(world, tmp_path):
    script = tmp_path / "blank.py"
    script.write_text(SCRIPT.replace('input_data=["-a.txt", b]', 'input_data=["a b.txt"]', 1))
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "s"), "x", "y"], cwd=tmp_path, env=world.env,
                          capture_output=True, text=True)
    assert done.returncode == 1 and not (tmp_path / "s" / "smac").exists()
    assert done.stderr.splitlines()[-1] == ("ValueError: Cannot write the instance 'a b.txt' to instances.txt: "
                                            "SMAC splits its lines at blanks")
