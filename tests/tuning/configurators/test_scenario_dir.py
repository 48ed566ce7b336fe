"""The scenario directory of a configurator scenario: the order of the files,
the progress line, wrapper.sh, and what a failed generation leaves."""

import json
import os
import pickle
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

import quelmor.tuning.configurators.tuner_base as tuner_base
from quelmor.tuning.configurators import TunerBase

from . import worked

RUN_PLAN_FILES = ["python_launcher.py", "run_plan.json", "run_plan.pkl"]
PLACEHOLDER = "__@PYTHON#@PATH#__"


class Recording(TunerBase):
    """Notes each writer call with the files present at that moment; `fail`
    names a step that raises instead."""

    fail = None

    def __init__(self, **kwargs):
        args = dict(constraints=worked.constraints(s_wall_time=10), run_obj="runtime", data_kwarg=None,
                    seed_kwarg=None, quality_regex=None, cost_max=10)
        args.update(kwargs)
        super().__init__("smac", worked.launcher, [worked.alpha], **args)
        self.calls = []

    def _note(self, step, out_dir):
        self.calls.append((step, out_dir, sorted(p.name for p in Path(out_dir).iterdir())))
        if step == self.fail:
            raise RuntimeError("failed in " + step)

    def _generate_inst_file(self, out_dir):
        self._note("inst", out_dir)
        (out_dir / "instances.txt").write_text("x\n")

    def _generate_params_file(self, out_dir):
        self._note("params", out_dir)

    def _generate_scenario_file(self, out_dir):
        self._note("scenario", out_dir)

    def _store_autocfg(self, out_dir):
        self._note("wrapper", out_dir)
        super()._store_autocfg(out_dir)


def files(directory):
    return sorted(p.name for p in Path(directory).iterdir())


def test_generation_order_and_progress_line(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    s = Recording()
    assert s.generate_scenario("a/scen/") is None
    where = Path("a/scen")
    assert capsys.readouterr().out == "[INFO] Successfully created scenario on a/scen with 1 instances\n"
    # The writers get the path as given, unresolved; wrapper.sh comes last.
    assert s.calls == [
        ("inst", where, RUN_PLAN_FILES),
        ("params", where, sorted(RUN_PLAN_FILES + ["instances.txt"])),
        ("scenario", where, sorted(RUN_PLAN_FILES + ["instances.txt"])),
        ("wrapper", where, sorted(RUN_PLAN_FILES + ["instances.txt"])),
    ]
    assert all(type(c[1]) is type(Path()) for c in s.calls)
    assert files(where) == sorted(RUN_PLAN_FILES + ["instances.txt", "wrapper.sh"])
    assert s.scenario_dir == (tmp_path / "a/scen").resolve()
    # The pickle is taken before the tool files are written.
    assert pickle.loads((where / "run_plan.pkl").read_bytes()).calls == []


@pytest.mark.parametrize("log, data, shown", [
    (True, None, "with 1 instances"),
    ("yes", ["a", "b", "c"], "with 3 instances"),
    (False, None, None),
    (0, ["a"], None),
    (None, ["a"], None),
])
def test_progress_line(log, data, shown, tmp_path, capsys):
    s = Recording(input_data=data, data_kwarg=None if data is None else "instance")
    s.generate_scenario(tmp_path / "scen", log=log)
    out = capsys.readouterr().out
    assert out == ("" if shown is None else "[INFO] Successfully created scenario on %s %s\n" % (tmp_path / "scen", shown))
    assert "wrapper.sh" in files(tmp_path / "scen")


def test_glob_instances_are_counted(tmp_path, capsys):
    for name in "abc":
        (tmp_path / (name + ".cnf")).write_text("p cnf 0 0\n")
    s = Recording(input_data=str(tmp_path / "*.cnf"), data_kwarg="instance")
    s.generate_scenario(tmp_path / "scen")
    assert capsys.readouterr().out.endswith(" with 3 instances\n")


def test_second_generation_is_refused_and_writes_nothing(tmp_path, capsys):
    s = Recording()
    s.generate_scenario(str(tmp_path / "scen"))
    capsys.readouterr()
    before = {p.name: p.read_bytes() for p in (tmp_path / "scen").iterdir()}
    s.calls.clear()
    with pytest.raises(ValueError) as err:
        s.generate_scenario(tmp_path / "scen")
    assert str(err.value) == "Directory or File %s already exists" % (tmp_path / "scen").resolve()
    assert {p.name: p.read_bytes() for p in (tmp_path / "scen").iterdir()} == before
    assert s.calls == [] and capsys.readouterr().out == ""
    # A file in the way is refused and kept as well.
    (tmp_path / "file").write_text("keep")
    with pytest.raises(ValueError, match="already exists$"):
        s.generate_scenario(tmp_path / "file")
    assert (tmp_path / "file").read_text() == "keep"


class NoTemplate(Recording):
    def _get_template_folder(self):
        return Path(self.missing)


@pytest.mark.parametrize("fail", ["inst", "params", "scenario", "wrapper", "template"])
def test_failed_generation_leaves_nothing(fail, tmp_path, capsys):
    (tmp_path / "old").mkdir()
    (tmp_path / "old" / "keep.txt").write_text("keep")
    if fail == "template":
        s = NoTemplate()
        s.missing = str(tmp_path / "no-templates")
        error = FileNotFoundError
    else:
        s = Recording()
        s.fail = fail
        error = RuntimeError
    target = tmp_path / "old" / "new" / "deeper" / "scen"
    with pytest.raises(error):
        s.generate_scenario(target)
    assert capsys.readouterr().out == ""
    # The directory and the parents made for it are gone, the rest is kept.
    assert files(tmp_path / "old") == ["keep.txt"]
    assert s._scenario_dir is None
    # Nothing blocks a retry.
    s.fail, s.missing = None, tuner_base.TunerBase._get_template_folder(s)
    s.generate_scenario(target, log=False)
    assert "wrapper.sh" in files(target) and s.scenario_dir == target.resolve()


def test_template_folder_and_instances(tmp_path):
    s = Recording(input_data=["a", "b"], data_kwarg="instance")
    folder = s._get_template_folder()
    assert folder == Path(tuner_base.__file__).resolve().parent / "templates"
    assert (folder / "wrapper_template.sh").is_file()
    instances = s._get_instances()
    assert instances == ["a", "b"] and instances is not s.input_data
    instances.append("c")
    assert s.input_data == ["a", "b"]


@pytest.mark.parametrize("umask", [0, 0o077])
def test_wrapper_script(umask, tmp_path):
    s = Recording()
    old = os.umask(umask)
    try:
        s.generate_scenario(tmp_path / "scen", log=False)
    finally:
        os.umask(old)
    wrapper = tmp_path / "scen" / "wrapper.sh"
    template = (s._get_template_folder() / "wrapper_template.sh").read_text()
    assert wrapper.read_text() == template.replace(PLACEHOLDER, sys.executable)
    assert sys.executable in wrapper.read_text() and PLACEHOLDER not in wrapper.read_text()
    assert 'python_launcher.py" wrapper-args "$@"' in wrapper.read_text()
    # Executable by everyone, writable by its owner only, whatever the umask.
    assert stat.S_IMODE(wrapper.stat().st_mode) == 0o755
    assert not list(wrapper.parent.glob("*.bak"))


class OwnTemplate(Recording):
    def _get_template_folder(self):
        return Path(self.folder)


def test_placeholder_is_replaced_everywhere_and_output_comes_back(tmp_path, capsys):
    (tmp_path / "t").mkdir()
    lines = ["#!/bin/sh\n", "a=%s b=%s\n" % (PLACEHOLDER, PLACEHOLDER), "  kept as is\t\n", "\n", "last %s" % PLACEHOLDER]
    (tmp_path / "t" / "wrapper_template.sh").write_text("".join(lines))
    s = OwnTemplate()
    s.folder = str(tmp_path / "t")
    (tmp_path / "scen").mkdir()
    s._store_autocfg(tmp_path / "scen")
    print("after")
    assert capsys.readouterr().out == "after\n"
    assert (tmp_path / "scen" / "wrapper.sh").read_text() == "".join(lines).replace(PLACEHOLDER, sys.executable)
    # An existing wrapper.sh is replaced.
    (tmp_path / "t" / "wrapper_template.sh").write_text("echo new\n")
    s._store_autocfg(tmp_path / "scen")
    assert (tmp_path / "scen" / "wrapper.sh").read_text() == "echo new\n"
    with pytest.raises(TypeError):
        s._store_autocfg(str(tmp_path / "scen"))  # a Path is required


STUB_LAUNCHER = """\
import json, sys
print(json.dumps([sys.executable, sys.argv[1:]]))
"""


def test_wrapper_hands_every_argument_to_the_launcher_beside_it(tmp_path):
    s = Recording()
    s.generate_scenario(tmp_path / "scen", log=False)
    # The generated wrapper.sh, next to a launcher that reports its arguments.
    (tmp_path / "copy").mkdir()
    shutil.copy2(tmp_path / "scen" / "wrapper.sh", tmp_path / "copy" / "wrapper.sh")
    (tmp_path / "copy" / "python_launcher.py").write_text(STUB_LAUNCHER)
    args = ["/data/a b.cnf", "0", "5.0", "'quoted'", "$HOME", "-_0_0__depth", "3"]
    for cwd in (tmp_path, tmp_path / "copy"):
        done = subprocess.run([str(tmp_path / "copy" / "wrapper.sh"), *args], cwd=cwd, capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout) == [sys.executable, ["wrapper-args", *args]]
