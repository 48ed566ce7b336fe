"""The scenario directory: what generate_run_plan writes, the pickle and its
failures, and the reload of a plan (with the script that generated it) in
another process."""

import os
import pickle
import stat
import sys
from pathlib import Path

import pytest

from quelmor.blackbox import BlackBox, ExecutionConstraints, RunSolver
from quelmor.runplan import RunPlan

from .helpers import error_message, report, run_ok, run_py, write_script

PICKLE_MESSAGE = ("Scenario generation with Quelmor requires pickling of objects.\n"
                  "There was an error trying to serialize your objects and dumping them into the scenario.\n"
                  "Please reformat your code so it is compatible with pickle")


class Box(BlackBox):
    def run(self, *args, **kwargs):
        return "ran"


def launch(scenario, context):
    pass


def make_plan(**runnables):
    return RunPlan(runnables=runnables or {"box": Box}, constraints=ExecutionConstraints(RunSolver()),
                   scenario_launcher=launch)


def files(directory):
    return sorted(p.name for p in Path(directory).iterdir())


def test_generate_in_process(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = make_plan()
    assert p.generate_run_plan(Path("a/b/scen")) is None  # relative, with missing parents
    where = tmp_path / "a/b/scen"
    assert p.scenario_dir == where.resolve() and p.scenario_dir.is_absolute()
    assert files(where) == ["python_launcher.py", "run_plan.json", "run_plan.pkl"]
    template = p._get_abstract_template_folder() / "python_launcher_template.py"
    assert (where / "python_launcher.py").read_bytes() == template.read_bytes()
    assert (where / "python_launcher.py").stat().st_mode & stat.S_IXUSR
    assert (where / "run_plan.json").read_text() == '{\n    "module_path": "%s"\n}' % RunPlan._get_module_path()
    again = pickle.loads((where / "run_plan.pkl").read_bytes())
    assert type(again) is RunPlan and again.scenario_dir == p.scenario_dir
    assert again.runnables == {"box": Box} and again.at_creation_cwd == str(tmp_path)


def test_existing_path_is_refused_and_keeps_the_recorded_directory(tmp_path):
    p = make_plan()
    p.generate_run_plan(str(tmp_path / "first"))
    (tmp_path / "file").write_text("keep")
    for existing in (tmp_path / "first", tmp_path / "file"):
        with pytest.raises(ValueError) as err:
            p.generate_run_plan(existing)
        assert str(err.value) == "Directory or File " + str(existing.resolve()) + " already exists"
        assert p.scenario_dir == tmp_path / "first"
    assert (tmp_path / "file").read_text() == "keep"
    assert files(tmp_path / "first") == ["python_launcher.py", "run_plan.json", "run_plan.pkl"]
    fresh = make_plan()
    with pytest.raises(ValueError):
        fresh.generate_run_plan(tmp_path / "file")
    with pytest.raises(ValueError, match="^Scenario directory not yet defined"):
        fresh.scenario_dir


def nested():
    return lambda: 0


@pytest.mark.parametrize("runnable", [lambda: 0, nested()], ids=["lambda", "nested"])
def test_pickling_failure_writes_nothing(runnable, tmp_path):
    p = make_plan(f=runnable)
    with pytest.raises(ValueError) as err:
        p.generate_run_plan(tmp_path / "scen")
    assert str(err.value) == PICKLE_MESSAGE
    assert isinstance(err.value.__cause__, (pickle.PicklingError, AttributeError))
    assert not (tmp_path / "scen").exists() and p._scenario_dir is None
    # Nothing blocks a retry once the plan can be pickled.
    p.runnables["f"] = launch
    p.generate_run_plan(tmp_path / "scen")
    assert files(tmp_path / "scen") == ["python_launcher.py", "run_plan.json", "run_plan.pkl"]


def test_save_pickle(tmp_path):
    p = make_plan()
    p.save_pickle(str(tmp_path))
    first = (tmp_path / "run_plan.pkl").read_bytes()
    assert type(pickle.loads(first)) is RunPlan
    # A failing pickle leaves the file as it was.
    p.runnables["f"] = lambda: 0
    with pytest.raises(ValueError, match="^Scenario generation with Quelmor requires pickling"):
        p.save_pickle(tmp_path)
    assert (tmp_path / "run_plan.pkl").read_bytes() == first
    del p.runnables["f"]
    with pytest.raises(FileNotFoundError):
        p.save_pickle(tmp_path / "missing")


def test_interrupted_pickling_passes_unchanged(tmp_path):
    class Interrupting:
        def __reduce__(self):
            raise KeyboardInterrupt

    p = make_plan()
    p.scenario_launcher = Interrupting()
    with pytest.raises(KeyboardInterrupt):
        p.generate_run_plan(tmp_path / "scen")
    assert not (tmp_path / "scen").exists()


class Saving(RunPlan):
    calls = []

    def save_pickle(self, path):
        Saving.calls.append(path)
        RunPlan.save_pickle(self, path)


def test_subclass_save_pickle_writes_the_pickle(tmp_path):
    p = Saving(runnables={}, constraints=ExecutionConstraints(RunSolver()), scenario_launcher=launch)
    p.generate_run_plan(str(tmp_path / "scen"))
    assert Saving.calls == [tmp_path / "scen"] and type(pickle.loads((tmp_path / "scen/run_plan.pkl").read_bytes())) is Saving


def test_missing_template_leaves_the_settings(tmp_path, monkeypatch):
    monkeypatch.setattr(RunPlan, "_get_abstract_template_folder", lambda self: tmp_path / "none")
    p = make_plan()
    with pytest.raises(FileNotFoundError):
        p.generate_run_plan(tmp_path / "scen")
    assert files(tmp_path / "scen") == ["run_plan.json"] and p._scenario_dir is None


def test_round_trip(tmp_path):
    """A script generating a plan under its main guard, the files it writes,
    the launcher run as a child process, and a second generation."""
    script = write_script(tmp_path, """
        if __name__ == "__main__":
            make(sys.argv[1])
    """, name="gen script.py")
    run_ok([script, "out"], tmp_path, umask=0o022)
    out = tmp_path / "out"
    assert files(out) == ["python_launcher.py", "run_plan.json", "run_plan.pkl"]
    assert (out / "run_plan.json").read_text() == '{\n    "module_path": "%s"\n}' % script.resolve().as_posix()
    assert stat.S_IMODE((out / "python_launcher.py").stat().st_mode) == 0o744
    assert stat.S_IMODE((out / "run_plan.json").stat().st_mode) == 0o644

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    got = report(run_ok([out / "python_launcher.py", "json", "inst", "7"], elsewhere))
    assert got == {
        "class": "RunPlan", "scenario_dir": str(out), "cwd": str(out), "executing": True,
        "argv": ["json", "inst", "7"], "original_wd": str(elsewhere), "scenario_path": str(out), "kwargs": {},
        "run_raw": "box i 3", "box_module": "gen script", "launcher_module": "gen script",
    }

    before = {p.name: p.read_bytes() for p in out.iterdir()}
    done = run_py([script, "out"], tmp_path)
    assert error_message(done) == "Directory or File " + str(out) + " already exists"
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before


def test_json_escapes_the_script_path(tmp_path):
    folder = tmp_path / 'caf\u00e9 "q"'
    folder.mkdir()
    script = write_script(folder, 'make("out")\n')
    run_ok([script], folder)
    expected = (script.resolve().as_posix().replace('"', '\\"').replace("\u00e9", "\\u00e9"))
    assert (folder / "out/run_plan.json").read_text() == '{\n    "module_path": "%s"\n}' % expected


def test_reload_of_a_subclass_of_a_moved_directory(tmp_path):
    script = write_script(tmp_path, """
        class Mine(RunPlan):
            pass

        if __name__ == "__main__":
            make("out", Mine)
    """)
    run_ok([script], tmp_path)
    os.rename(tmp_path / "out", tmp_path / "moved")
    probe = tmp_path / "probe.py"
    probe.write_text(
        "import sys\nfrom pathlib import Path\nfrom quelmor.runplan import RunPlan\n"
        "n = len(sys.path)\n"
        "plan = RunPlan.load_from_path(sys.argv[1])\n"
        "again = RunPlan.load_from_path(Path(sys.argv[1]))\n"
        "print(type(plan).__module__, type(plan).__name__, plan.scenario_dir, plan._get_launcher_path())\n"
        "print(type(again) is type(plan), plan.runnables[0] is again.runnables[0])\n"
        "print(sys.path[n:])\n")
    done = run_ok([probe, "moved"], tmp_path)
    out = str(tmp_path / "out")
    assert done.stdout.splitlines() == [
        "gen Mine %s %s/python_launcher.py" % (out, out),
        # The script is imported once; the second reload takes the same module.
        "True True",
        str(["moved", str(tmp_path), "moved", str(tmp_path)]),
    ]


def test_reload_takes_the_script_from_its_recorded_path(tmp_path):
    # A module named like the script, earlier on the module search path,
    # is not what the pickle's "__main__" names refer to.
    script = write_script(tmp_path, 'if __name__ == "__main__":\n    make("out")\n')
    run_ok([script], tmp_path)
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "gen.py").write_text("raise SystemExit('the shadowing module was imported')\n")
    got = report(run_ok([tmp_path / "out/python_launcher.py", "args"], tmp_path, extra_path=[shadow]))
    assert got["run_raw"] == "box i 3" and got["box_module"] == "gen"


@pytest.mark.parametrize("body, kind, message", [
    # Defined only under the main guard: the re-imported script lacks it.
    ('if __name__ == "__main__":\n'
     '    class Guarded(Box):\n        pass\n'
     '    plan = make("out")\n    plan.runnables[0] = Guarded\n'
     '    plan.save_pickle("out")\n',
     "AttributeError", "Guarded"),
    # A nested class: its dotted name is looked up as one attribute.
    ('class Outer:\n    class Inner(Box):\n        pass\n'
     'if __name__ == "__main__":\n'
     '    plan = make("out")\n    plan.runnables[0] = Outer.Inner\n    plan.save_pickle("out")\n',
     "AttributeError", "Outer.Inner"),
], ids=["guarded", "nested"])
def test_reload_failures(tmp_path, body, kind, message):
    script = write_script(tmp_path, body)
    run_ok([script], tmp_path)
    done = run_py([tmp_path / "out/python_launcher.py"], tmp_path)
    assert kind + ":" in done.stderr and message in error_message(done, kind)


def test_load_errors(tmp_path, monkeypatch):
    monkeypatch.setattr(sys, "path", list(sys.path))
    script = tmp_path / "runplan_empty_script.py"
    script.write_text("")
    try:
        with pytest.raises(TypeError):
            RunPlan.load_pickle(str(script), str(tmp_path))  # joined with the path-join operator
        with pytest.raises(FileNotFoundError):
            RunPlan.load_pickle(str(script), tmp_path)
    finally:
        sys.modules.pop(script.stem, None)
    with pytest.raises(FileNotFoundError):
        RunPlan.load_from_path(tmp_path)
    (tmp_path / "run_plan.json").write_text("{}")
    with pytest.raises(KeyError):
        RunPlan.load_from_path(tmp_path)
    assert sys.path[-4:] == [str(tmp_path)] * 4
