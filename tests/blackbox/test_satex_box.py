"""The docker solver box against the docker stand-in: set-up and its checks,
the docker command of a run, formulas written for a run, redirections,
answers parsed from the solver's output, interruption, and the errors and
releases of every path."""

import os
import signal
import subprocess
from pathlib import Path

import pytest

from quelmor.blackbox import DockerEnforcer, ExecutionConstraints, RunSolver, SatexBlackBox, satex
from quelmor.blackbox import boxkit
from quelmor.blackbox.boxkit import BlackBoxRedirection as R
from quelmor.blackbox.boxkit import SatexArgsRun, SatexArgsRunTimeout
from quelmor.formulas import CNF, WCNF
from quelmor.running import ParsingInfo

from .docker_standin import docker  # noqa: F401
from .fresh import assert_prints

SAT_OUTPUT = "c a solver\ns SATISFIABLE\nv 1 -2\nv 3 0\n"


def limits(**kw):
    return ExecutionConstraints(DockerEnforcer(), **kw)


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


@pytest.fixture
def instance(tmp_path):
    path = tmp_path / "inst" / "f.cnf"
    path.parent.mkdir()
    path.write_text("p cnf 1 1\n1 0\n")
    return path


@pytest.fixture
def prepared(monkeypatch):
    """The run records handed to the image preparation."""
    seen = []
    real = satex.prepare_image

    def recording(args, docker_argv, image):
        seen.append((args, docker_argv, image))
        return real(args, docker_argv, image)

    monkeypatch.setattr(satex, "prepare_image", recording)
    return seen


def runs(docker):
    return docker.log("run")


# ---------------------------------------------------------------- set-up and checks


def test_available_solvers(docker):
    every = ["cadical:2019", "glucose:2018", "glucose:2020"]
    assert SatexBlackBox.available_solvers() == every
    box = SatexBlackBox("cadical:2019")
    assert box.available_solvers() == every and box.available_solvers("glucose*") == ["glucose:2018", "glucose:2020"]
    assert SatexBlackBox.available_solvers("minisat*") == []


def test_construction(docker):
    box = SatexBlackBox("cadical*")
    assert box.solver == "cadical*" and list(box.repo.images) == ["cadical:2019"]
    assert box.constraints is None and box.completed is None and box._parsed is None and box.configured == {}
    with pytest.raises(ValueError) as e:
        SatexBlackBox("glucose")
    assert str(e.value) == "More than one solver found: ['glucose:2018', 'glucose:2020']"
    with pytest.raises(ValueError, match="^No matching images!$"):
        SatexBlackBox("minisat")
    c = limits(h_wall_time=300, h_real_memory=512)
    assert SatexBlackBox("cadical:2019", c).constraints is c


@pytest.mark.parametrize("constraints, message", [
    (5, "Expected constraints to be an instance of ExecutionConstraints (or None), but found <class 'int'>"),
    ("ExecutionConstraints", "Expected constraints to be an instance of ExecutionConstraints (or None), but found "
                             "<class 'str'>"),
    (ExecutionConstraints(RunSolver()), "Expected constraints.enforcer to be an instance of DockerEnforcer, but "
                                        "found <class 'quelmor.blackbox.enforcer.RunSolver'>"),
])
def test_constraints_are_checked_before_the_solver(docker, constraints, message):
    for solver in ("cadical:2019", "minisat"):
        with pytest.raises(TypeError) as e:
            SatexBlackBox(solver, constraints)
        assert str(e.value) == message


def test_results_before_a_run(docker):
    box = SatexBlackBox("cadical:2019")
    for name in ("returncode", "stdout", "stderr", "sat", "model", "is_sat"):
        with pytest.raises(ValueError, match="^Run Blackbox before checking for output$"):
            getattr(box, name)
    for name in ("returncode", "stdout", "stderr", "sat", "model", "is_sat"):
        with pytest.raises(AttributeError):
            setattr(box, name, 1)


# ---------------------------------------------------------------- the docker command


@pytest.mark.parametrize("kw, options, record", [
    ({}, [], SatexArgsRun(False, False)),
    ({"h_wall_time": 300, "h_real_memory": 512},
     ["-e", "TIMEOUT=300", "MOUNT", "-m", "512m", "--memory-swap", "512m"],
     SatexArgsRunTimeout(False, False, 300, False)),
    ({"h_wall_time": 0, "h_real_memory": 0}, ["MOUNT", "-m", "0m", "--memory-swap", "0m"], SatexArgsRun(False, False)),
    ({"h_wall_time": 2.5}, ["-e", "TIMEOUT=2.5", "MOUNT"], SatexArgsRunTimeout(False, False, 2.5, False)),
])
def test_docker_command_of_a_run(docker, prepared, instance, kw, options, record):
    box = SatexBlackBox("glucose:2018", limits(**kw) if kw else None)
    docker.play(run={"out": "s UNKNOWN\n", "err": "warning\n"})
    assert box.run(instance) is None
    if "MOUNT" not in options:
        options = options + ["MOUNT"]
    i = options.index("MOUNT")
    options[i:i + 1] = ["-v", f"{instance.parent}:/data:ro"]
    expected = [docker.path, "run", "--name", f"satex{os.getpid()}", "--rm"] + options + ["satex/glucose:2018",
                                                                                          "f.cnf"]
    [run] = runs(docker)
    assert run["argv"] == expected and run["text"] == "p cnf 1 1\n1 0\n"
    assert prepared == [(record, [docker.path], "satex/glucose:2018")]
    assert type(prepared[0][0]) is type(record)
    c = box.completed
    assert isinstance(c, subprocess.CompletedProcess) and c.args == expected and c.returncode == 0
    assert c.stdout == "s UNKNOWN\nwarning\n" and c.stderr is None
    assert box.stdout == c.stdout and box.stderr is None and box.returncode == 0


def test_constraints_of_the_run_win_and_are_checked_on_every_run(docker, instance):
    own = limits(h_wall_time=10)
    box = SatexBlackBox("glucose:2018", own)
    box.run(instance, limits(h_wall_time=20))
    assert "TIMEOUT=20" in runs(docker)[-1]["argv"]
    box.run(instance)
    assert "TIMEOUT=10" in runs(docker)[-1]["argv"]
    first = box.completed
    own.s_wall_time = 5  # changed after construction
    with pytest.raises(TypeError, match="^Satex does not support constraint s_wall_time$"):
        box.run(instance)
    with pytest.raises(TypeError, match="enforcer to be an instance of DockerEnforcer"):
        box.run(instance, ExecutionConstraints(RunSolver()))
    assert box.completed is first and len(runs(docker)) == 2


def test_relative_paths_and_links_mount_the_real_directory(docker, instance, tmp_path, monkeypatch):
    box = SatexBlackBox("glucose:2018")
    monkeypatch.chdir(tmp_path)
    box.run("inst/f.cnf")
    link_dir = tmp_path / "links"
    link_dir.mkdir()
    (link_dir / "l.cnf").symlink_to(instance)
    box.run(Path("links/l.cnf"))
    assert [(r["mount"], r["argv"][-1]) for r in runs(docker)] == [(f"{instance.parent}:/data:ro", "f.cnf")] * 2


def test_a_formula_reaches_the_container_from_a_private_directory(docker, instance):
    cnf = CNF()
    cnf.add_clause([1, -2])
    cnf.add_clause([2])
    box = SatexBlackBox("glucose:2018")
    before = set(os.listdir("/dev/shm"))
    box.run(cnf)
    [run] = runs(docker)
    mount, name = run["argv"][run["argv"].index("-v") + 1], run["argv"][-1]
    directory = Path(mount[: -len(":/data:ro")])
    assert mount.endswith(":/data:ro") and directory.parent == Path("/dev/shm").resolve()
    assert directory.name.startswith("quelmor_satex") and name.startswith("quelmor_satex")
    assert run["text"] == "p cnf 2 2\n1 -2 0\n2 0\n"
    assert not directory.exists() and set(os.listdir("/dev/shm")) == before


@pytest.mark.parametrize("where", ["a:b", "a,b"])
def test_a_directory_that_docker_would_misread_is_refused(docker, tmp_path, where):
    path = tmp_path / where / "f.cnf"
    path.parent.mkdir()
    path.write_text("p cnf 0 0\n")
    box = SatexBlackBox("glucose:2018")
    with pytest.raises(ValueError, match="^Cannot mount the directory of the instance, .*: docker's volume option "
                                         "takes no ':' or ',' in a path$"):
        box.run(path)
    (tmp_path / "ok").mkdir()
    (tmp_path / "ok" / where).write_text("p cnf 0 0\n")
    box.run(tmp_path / "ok" / where)  # the file's own name is an argument, not part of the mount
    assert runs(docker)[-1]["argv"][-1] == where and runs(docker)[-1]["found"]


# ---------------------------------------------------------------- redirections and answers


@pytest.mark.parametrize("stdout, stderr, out, err", [
    (R.Default, R.Stdout, "s SATISFIABLE\nnoise\n", None),
    (R.Default, R.Default, "s SATISFIABLE\n", "noise\n"),
    (R.Default, R.Null, "s SATISFIABLE\n", None),
    (R.Null, R.Default, None, "noise\n"),
    ("FILE", R.Stdout, None, None),
    (Path("x"), 3, None, None),  # neither a text nor a member: inherited
])
def test_redirections(docker, instance, tmp_path, capfd, stdout, stderr, out, err):
    docker.play(run={"out": "s SATISFIABLE\n", "err": "noise\n"})
    if stdout == "FILE":
        stdout = str(tmp_path / "out.txt")
    box = SatexBlackBox("glucose:2018")
    box.run(instance, stdout=stdout, stderr=stderr)
    assert (box.stdout, box.stderr) == (out, err)
    if isinstance(stdout, str):
        assert Path(stdout).read_text() == "s SATISFIABLE\nnoise\n"
    if isinstance(stdout, Path):
        assert capfd.readouterr() == ("s SATISFIABLE\n", "noise\n")


def test_answers_are_parsed_from_the_last_run(docker, instance):
    box = SatexBlackBox("glucose:2018")
    docker.play(run={"out": SAT_OUTPUT, "status": 10})
    box.run(instance)
    assert box.is_sat is True and box.sat == "SATISFIABLE" and box.model == [1, -2, 3] and box.returncode == 10
    docker.play(run={"out": "s UNSATISFIABLE\n", "status": 20})
    box.run(instance)
    assert box._parsed is None  # forgotten by the run
    assert box.is_sat is False and box.sat == "UNSATISFIABLE" and box.model is None
    assert box.returncode == 20 and box.stdout == "s UNSATISFIABLE\n"
    for status in (124, 1, 0):
        docker.play(run={"status": status})
        box.run(instance)
        assert box.returncode == status and box.is_sat is False
    box.run(instance, stdout=R.Null)
    with pytest.raises(AttributeError):  # nothing was captured to parse
        box.sat


def test_answer_fields_missing_from_the_parse(docker, instance):
    class Bare(SatexBlackBox):
        def get_parsing_info(self):
            return ParsingInfo()

    box = Bare("glucose:2018")
    box.run(instance)
    for name in ("sat", "model", "is_sat"):
        with pytest.raises(AttributeError) as e:
            getattr(box, name)
        assert str(e.value) == f"{box} does not contain {name}"


# ---------------------------------------------------------------- interruption


def test_an_interrupt_kills_the_container_and_the_run_returns(docker, instance):
    seen = []

    def ours(s, f):
        seen.append(s)

    previous = signal.signal(signal.SIGINT, ours)
    try:
        docker.play(run={"interrupt": True, "out": "c interrupted\n"})
        box = SatexBlackBox("glucose:2018")
        done = box._docker_runs(SatexArgsRun(False, False), ["glucose:2018", "glucose:2020"], ["-v", "/x:/data"],
                                ["f.cnf"], run_args={"stdout": subprocess.PIPE, "universal_newlines": True})
        assert done.returncode == 137 and done.stdout == "c interrupted\n"
        assert boxkit.stop is True and seen == []  # the box's handler had SIGINT
        assert signal.getsignal(signal.SIGINT) is ours
        [kill] = docker.log("kill")
        assert kill["argv"][1:] == ["kill", f"satex{os.getpid()}"]
        assert len(runs(docker)) == 1  # the second image never ran
        box.run(instance)  # through run, the record is kept
        assert box.returncode == 137 and box.stdout == "c interrupted\n"
        docker.play()
        box.run(instance)
        assert boxkit.stop is False  # every run clears it
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_every_interrupt_kills_the_container_and_releases_the_formula(docker, signum):
    seen = []

    def ours(s, f):
        seen.append(s)

    previous = signal.signal(signum, ours)  # a signal that slips through does not end the tests
    try:
        docker.play(run={"interrupt": True, "signal": signum.name, "out": "s UNKNOWN\n"})
        box = SatexBlackBox("glucose:2018")
        cnf = CNF()
        cnf.add_clause([1])
        box.run(cnf)
        assert box.returncode == 137 and box.sat == "UNKNOWN" and boxkit.stop is True and seen == []
        assert [k["argv"][1:] for k in docker.log("kill")] == [["kill", f"satex{os.getpid()}"]]
        assert runs(docker)[0]["found"]  # the container saw the formula; its directory is gone now
        assert not [n for n in os.listdir("/dev/shm") if n.startswith("quelmor_satex")]
        assert signal.getsignal(signum) is ours
    finally:
        signal.signal(signum, previous)


def test_no_stop_flag_before_the_first_run():
    assert_prints("import quelmor.blackbox.boxkit as b; print(hasattr(b, 'stop'))", "False\n")


# ---------------------------------------------------------------- errors and releases


@pytest.fixture
def clean():
    """No descriptor left open and the SIGINT handler as it was."""
    fds, handler = open_fds(), signal.getsignal(signal.SIGINT)
    yield
    assert open_fds() == fds and signal.getsignal(signal.SIGINT) is handler


def test_instances_that_are_refused(docker, instance, tmp_path, clean):
    box = SatexBlackBox("glucose:2018")
    out = tmp_path / "out.txt"
    with pytest.raises(TypeError, match="^None is not a valid value for instance$"):
        box.run(None, stdout=str(out))
    assert not out.exists()  # refused before anything was opened
    for other, kind in [(5, "<class 'int'>"), (WCNF(), "<class 'quelmor.formulas.wcnf.WCNF'>")]:
        with pytest.raises(TypeError) as e:
            box.run(other, stdout=str(out))
        assert str(e.value) == f"Unexpected instance {kind}, expected CNF or path" and out.exists()
    with pytest.raises(FileNotFoundError, match="^Instance file not found: .*missing.cnf$"):
        box.run(tmp_path / "missing.cnf")
    assert runs(docker) == [] and box.completed is None


@pytest.mark.parametrize("output, stderr, text", [
    (b"no space left\n", None, "no space left\n"),
    ("already text", None, "already text"),
    (b"\xffbad\n", None, "\ufffdbad\n"),
    (None, b"only errors", "only errors"),
    (None, None, "Command 'pull' returned non-zero exit status 4."),
])
def test_failed_docker_commands_become_value_errors(docker, instance, monkeypatch, clean, output, stderr, text):
    def failing(args, docker_argv, image):
        raise subprocess.CalledProcessError(4, "pull", output=output, stderr=stderr)

    box = SatexBlackBox("glucose:2018")
    monkeypatch.setattr(satex, "prepare_image", failing)
    with pytest.raises(ValueError) as e:
        box.run(CNF())
    assert str(e.value) == "Unexpected Called Process Error: " + text
    assert isinstance(e.value.__cause__, subprocess.CalledProcessError) and box.completed is None
    assert not [n for n in os.listdir("/dev/shm") if n.startswith("quelmor_satex")]


def test_a_failing_docker_run_is_an_error(docker, instance, tmp_path, clean):
    box = SatexBlackBox("glucose:2018")
    box.run(instance)
    first = box.completed
    conflict = 'docker: Error response from daemon: Conflict. The container name "/satex1" is already in use.\n'
    docker.play(run={"err": conflict, "status": 125})
    with pytest.raises(ValueError) as e:
        box.run(CNF(), stdout=str(tmp_path / "o"), stderr=R.Default)
    assert str(e.value) == "Unexpected Called Process Error: " + conflict
    assert e.value.__cause__.returncode == 125 and box.completed is first
    assert not [n for n in os.listdir("/dev/shm") if n.startswith("quelmor_satex")]
    docker.play(missing=["satex/glucose:2018"])
    with pytest.raises(ValueError, match="^Unexpected Called Process Error: Error: No such image: satex/glucose"):
        box.run(instance)
    docker.play(version={"err": "Cannot connect to the Docker daemon\n", "status": 1})
    with pytest.raises(ValueError, match="^Unexpected Called Process Error: Cannot connect to the Docker daemon\n$"):
        box.run(instance)
    assert box.completed is first


def test_a_failed_wait_kills_the_container(docker, instance, clean):
    box = SatexBlackBox("glucose:2018")
    docker.play(run={"out_hex": b"s \xff\n".hex()})
    with pytest.raises(UnicodeDecodeError):
        box.run(CNF())
    assert [k["argv"][1:] for k in docker.log("kill")] == [["kill", f"satex{os.getpid()}"]]
    assert box.completed is None
    assert not [n for n in os.listdir("/dev/shm") if n.startswith("quelmor_satex")]


def test_an_empty_image_list_at_run_time(docker, instance):
    box = SatexBlackBox("glucose:2018")
    box.repo.images = {}
    with pytest.raises(ValueError, match="^No matching images!$"):
        box.run(instance)
    assert runs(docker) == [] and box.completed is None
