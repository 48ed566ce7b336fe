"""Generating scripts written into a temporary directory and run, with the
scenario launchers they make, as child processes of the project's
interpreter."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"

# The head of every generating script: a black-box class, a launch function
# that reports what it was given as one JSON line, and `make`, which builds a
# plan with both and generates its directory.
SCRIPT_HEAD = '''
import json, os, sys
from quelmor.runplan import RunPlan, run_plan_annotation
from quelmor.blackbox import BlackBox, ExecutionConstraints, RunSolver


class Box(BlackBox):
    def run(self, instance, seed):
        return "box %s %s" % (instance, seed)


def launcher(scenario, context):
    print(json.dumps({
        "class": type(scenario).__name__,
        "scenario_dir": str(scenario.scenario_dir),
        "cwd": os.getcwd(),
        "executing": run_plan_annotation.execution,
        "argv": sys.argv[1:],
        "original_wd": str(context.original_wd),
        "scenario_path": str(context.scenario_path),
        "kwargs": context.kwargs,
        "run_raw": scenario.run_raw(0, instance="i", seed=3),
        "box_module": scenario.runnables[0].__module__,
        "launcher_module": scenario.scenario_launcher.__module__,
    }))
    return "dropped"


def make(path, cls=RunPlan):
    plan = cls(runnables={0: Box}, constraints=ExecutionConstraints(RunSolver()), scenario_launcher=launcher)
    plan.generate_run_plan(path)
    return plan
'''


def write_script(directory, body, name="gen.py"):
    """A generating script: the common head, then `body`."""
    path = Path(directory) / name
    path.write_text(SCRIPT_HEAD + textwrap.dedent(body))
    return path


def run_py(args, cwd, umask=None, extra_path=()):
    """Runs the interpreter with `args` in `cwd`; the package comes from this
    checkout, after the directories of `extra_path`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, extra_path), str(SRC), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    preexec = (lambda: os.umask(umask)) if umask is not None else None
    return subprocess.run([sys.executable, *map(str, args)], cwd=cwd, env=env, capture_output=True, text=True,
                          preexec_fn=preexec)


def run_ok(args, cwd, **kw):
    done = run_py(args, cwd, **kw)
    assert done.returncode == 0, done.stderr
    return done


def report(done):
    """The launch function's JSON line among the process's output."""
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    assert len(lines) == 1, done.stdout + done.stderr
    return json.loads(lines[0])


def error_message(done, kind="ValueError"):
    """The message of the exception a child process ended with."""
    assert done.returncode != 0
    text = done.stderr
    start = text.rindex("\n" + kind + ": ") + len(kind) + 3
    return text[start:].rstrip("\n")
