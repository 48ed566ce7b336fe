"""Saved configurations: a JSON file and an executable script per
configuration, and the scripts run by bash on a generated scenario."""

import json
import os
import shlex
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from quelmor.tuning.configurators import generic
from quelmor.tuning.configurators.generic import save_configs_generic

from ...runplan.helpers import SRC
from .evaluation import runs, scenarios  # noqa: F401 (fixture)


@pytest.fixture
def bash(tmp_path):
    """Runs a script with bash; the python3 found first on the search path is
    not an interpreter that has the package."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").write_text("#!/bin/sh\necho wrong interpreter >&2\nexit 3\n")
    (bin_dir / "python3").chmod(0o755)
    env = dict(os.environ, PYTHONPATH=str(SRC), PATH=os.pathsep.join([str(bin_dir), "/usr/bin", "/bin"]))

    def run(script, *args, cwd):
        return subprocess.run(["bash", str(script), *args], cwd=cwd, env=env, capture_output=True, text=True)

    return run


@pytest.fixture
def fake_scenario(tmp_path):
    """A directory with an executable launcher script (not run)."""
    d = tmp_path / "scen"
    d.mkdir()
    (d / "python_launcher.py").write_text("")
    (d / "python_launcher.py").chmod(0o755)
    return d


def test_module():
    assert generic.__file__.endswith(".so")
    for name in ["Path", "json", "stat", "is_exe"]:
        assert hasattr(generic, name), name


def test_three_configurations(fake_scenario, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    configs = {"z": {"_0_a": 1, "_1_b": "x"}, "a": {"_0_a": 2}, "m": {}}
    old = os.umask(0o027)
    try:
        assert save_configs_generic(configs, "saved", "scen", "run") is None
    finally:
        os.umask(old)
    out = tmp_path / "saved"
    assert sorted(p.name for p in out.iterdir()) == ["run-0.json", "run-0.sh", "run-1.json", "run-1.sh",
                                                     "run-2.json", "run-2.sh"]
    assert (out / "run-0.json").read_text() == '{\n    "_0_a": 1,\n    "_1_b": "x"\n}'
    assert (out / "run-1.json").read_text() == '{\n    "_0_a": 2\n}'
    assert (out / "run-2.json").read_text() == "{}"
    for i in range(3):
        script = out / ("run-%d.sh" % i)
        # The bits the umask left, and the owner may execute.
        assert stat.S_IMODE(script.stat().st_mode) == 0o740
        # Relative arguments still give absolute paths.
        assert script.read_text() == "#!/bin/bash\n%s %s json \"$1\" \"$2\" %s\n" % tuple(
            shlex.quote(str(p)) for p in (sys.executable, fake_scenario / "python_launcher.py",
                                          out / ("run-%d.json" % i)))


def test_one_and_none(fake_scenario, tmp_path):
    save_configs_generic({"k": {"a": "é"}}, tmp_path / "one", fake_scenario, Path("best"))
    assert sorted(p.name for p in (tmp_path / "one").iterdir()) == ["best.json", "best.sh"]
    assert (tmp_path / "one/best.json").read_text() == '{\n    "a": "\\u00e9"\n}'
    save_configs_generic({}, tmp_path / "none", fake_scenario, "x")
    assert list((tmp_path / "none").iterdir()) == []


@pytest.mark.parametrize("setup, error, message", [
    (lambda d: None, FileNotFoundError, "Scenario path does not exist"),
    (lambda d: d.write_text(""), FileNotFoundError, "Scenario path does not exist"),
    (lambda d: d.mkdir(), ValueError, "Scenario path is not a valid configuration scenario"),
    (lambda d: (d.mkdir(), (d / "python_launcher.py").write_text("")), ValueError,
     "Scenario path is not a valid configuration scenario"),
])
def test_scenario_errors(tmp_path, setup, error, message):
    setup(tmp_path / "scen")
    with pytest.raises(error, match="^%s$" % message):
        save_configs_generic({"k": {}}, tmp_path / "out", tmp_path / "scen", "x")
    assert not (tmp_path / "out").exists()


def test_output_errors(fake_scenario, tmp_path):
    (tmp_path / "out").write_text("")
    with pytest.raises(FileExistsError, match="^Output directory already exists$"):
        save_configs_generic({"k": {}}, tmp_path / "out", fake_scenario, "x")
    with pytest.raises(FileNotFoundError):
        save_configs_generic({"k": {}}, tmp_path / "no/out", fake_scenario, "x")
    # Nothing is rolled back: the configurations before the failing one stay.
    with pytest.raises(TypeError, match="not JSON serializable"):
        save_configs_generic({"a": {"x": 1}, "b": {"x": object()}}, tmp_path / "part", fake_scenario, "x")
    assert sorted(p.name for p in (tmp_path / "part").iterdir()) == ["x-0.json", "x-0.sh", "x-1.json"]


def test_saved_scripts_run(scenarios, bash, tmp_path):
    configs = {"first": {"_0_0__depth": 5, "_1_0__mode": "--he"}, "second": {"_0_0__depth": "3", "_1_0__mode": "b"}}
    save_configs_generic(configs, tmp_path / "saved", scenarios["ints"], "run")
    # From any working directory.
    done = bash(tmp_path / "saved/run-0.sh", "007", "11", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert runs(done) == [{"instance": 7, "seed": 11, "depth": 5, "mode": "--he", "cwd": str(scenarios.home)}]
    assert done.stdout.splitlines()[-1] == "c Return value: None"
    done = bash(tmp_path / "saved/run-1.sh", "2", "0", cwd="/")
    assert runs(done)[0]["depth"] == 3


def test_names_and_paths_stay_words(scenarios, bash, tmp_path):
    # Blanks, ';', quotes and "$(...)" in the name, the output path and the
    # instance reach the launcher as they are and run nothing.
    name = "it's a; touch pwned $(touch pwned2) `touch pwned3`"
    out = tmp_path / "dir with $(touch pwned4); blanks"
    save_configs_generic({"k": {"_0_0__x": 4}}, out, scenarios["command"], name)
    assert json.loads((out / (name + ".json")).read_text()) == {"_0_0__x": 4}
    done = bash(out / (name + ".sh"), "a  b; touch pwned5", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "inst a  b; touch pwned5 seed 1 --x=4\nc Return value: None\n"
    assert not list(tmp_path.glob("pwned*")) and not list(scenarios.home.glob("pwned*"))
