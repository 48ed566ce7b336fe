"""The run plan's own costs, measured in one run against plain Python doing
the same work.

1. `run_raw` of a black-box class runnable (a new object per call, then its
   run) against the same steps in Python, and against building the box and
   calling its run directly.
2. Writing a scenario directory (`generate_run_plan`) against the same
   steps written in Python: mkdir, json.dumps, copyfile, chmod, pickle.dumps
   and the file writes.
3. Reloading it (`load_from_path`, the script already loaded) against
   json.load, the same check of the loaded script's file, an Unpickler
   subclass made per call and its load.
"""

import json
import os
import pickle
import shutil
import stat
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, per_call  # noqa: E402

from quelmor.blackbox import BlackBox, ExecutionConstraints, RunSolver  # noqa: E402
from quelmor.runplan import RunPlan  # noqa: E402


class Box(BlackBox):
    def run(self, instance, seed=None):
        return instance


def launch(scenario, context):
    pass


def line(name, ours, peer, peer_name="python"):
    print(f"{name:<36} ours {ours * 1e6:9.1f} us   {peer_name} {peer * 1e6:9.1f} us   ours/peer {ours / peer:5.2f}x")


class PythonRunRaw:
    """run_raw and its runnable lookup as Python methods."""

    def __init__(self, runnables):
        self.runnables = dict(runnables)

    def _get_insance_boxkit(self, runnable_id):
        from quelmor.blackbox import BlackBox

        value = self.runnables[runnable_id]
        if isinstance(value, type) and issubclass(value, BlackBox):
            try:
                return value()
            except Exception as e:
                raise TypeError("cannot instantiate") from e
        return value

    def run_raw(self, runnable_id, *args, **kwargs):
        from quelmor.blackbox import BlackBoxRedirection, SystemBlackBox

        kwargs = dict(kwargs)
        runnable = self._get_insance_boxkit(runnable_id)
        if isinstance(runnable, SystemBlackBox):
            kwargs["stdout"] = kwargs["stderr"] = BlackBoxRedirection.Process
            kwargs["constraints"] = SystemBlackBox._DISABLE_CONSTRAINTS
        return runnable.run(*args, **kwargs)


def python_generate(plan, path):
    path = Path(path)
    resolved = path.resolve()
    module_path = RunPlan._get_module_path()
    if os.path.lexists(path):
        raise ValueError("exists")
    plan._scenario_dir = resolved
    data = pickle.dumps(plan)
    path.mkdir(parents=True)
    with open(path / "run_plan.json", "w+") as f:
        f.write(json.dumps({"module_path": module_path}, indent=4))
    launcher = path / "python_launcher.py"
    template = Path(sys.modules["quelmor.runplan"].__file__).resolve().parent / "templates"
    shutil.copyfile(template / "python_launcher_template.py", launcher)
    os.chmod(launcher, os.stat(launcher).st_mode | stat.S_IEXEC)
    with open(path / "run_plan.pkl", "wb") as f:
        f.write(data)


def python_load(path):
    path = Path(path)
    sys.path.append(str(path))
    with open(path / "run_plan.json") as f:
        module_path = Path(json.load(f)["module_path"])
    sys.path.append(str(module_path.parent))
    module = sys.modules[module_path.stem]
    assert Path(module.__file__).resolve() == module_path.resolve()

    class CustomUnpickler(pickle.Unpickler):
        def find_class(self, mod, name):
            return getattr(module, name) if mod == "__main__" else super().find_class(mod, name)

    with open(path / "run_plan.pkl", "rb") as f:
        return CustomUnpickler(f).load()


def main():
    args = arguments(__doc__, runs=20000, dirs=300)
    plan = RunPlan(runnables={0: Box}, constraints=ExecutionConstraints(RunSolver()), scenario_launcher=launch)
    peer = PythonRunRaw(plan.runnables)
    calls = [lambda: plan.run_raw(0, "i", seed=1), lambda: peer.run_raw(0, "i", seed=1),
             lambda: Box().run("i", seed=1)]
    per_call(calls, 1000, 1)  # warm up
    ours, python, direct = per_call(calls, args.runs // 7)
    line("run_raw of a class runnable", ours, python)
    line("run_raw of a class runnable", ours, direct, "direct")

    with tempfile.TemporaryDirectory() as tmp:
        counter = iter(range(10**9))
        ours, python = per_call([lambda: plan.generate_run_plan(f"{tmp}/o{next(counter)}"),
                                 lambda: python_generate(plan, f"{tmp}/p{next(counter)}")], args.dirs // 7)
        line("generate_run_plan", ours, python)

        # The script of this process is loaded already under its stem, as
        # in an evaluation process after the first reload.
        sys.modules.setdefault(Path(RunPlan._get_module_path()).stem, sys.modules["__main__"])
        saved = list(sys.path)
        ours, python = per_call([lambda: RunPlan.load_from_path(f"{tmp}/o0"), lambda: python_load(f"{tmp}/o0")],
                                args.dirs)
        sys.path[:] = saved
        line("load_from_path", ours, python)


if __name__ == "__main__":
    main()
