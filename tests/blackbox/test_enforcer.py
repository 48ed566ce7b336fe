import os
import pickle
import signal
from pathlib import Path

import pytest

from quelmor import blackbox
from quelmor.blackbox import enforcer as mod
from quelmor.blackbox.enforcer import DockerEnforcer, Enforcer, ExecutionConstraints, RunSolver, ULimit
from quelmor.internalutils import get_program

LIMITS = ["h_wall_time", "h_cpu_time", "h_virtual_memory", "h_real_memory",
          "s_wall_time", "s_cpu_time", "s_virtual_memory", "s_real_memory"]


@pytest.fixture
def rs():
    return RunSolver()


def test_package_names():
    assert blackbox.ExecutionConstraints is ExecutionConstraints and blackbox.RunSolver is RunSolver
    assert blackbox.DockerEnforcer is DockerEnforcer and blackbox.Enforcer is Enforcer
    assert issubclass(RunSolver, Enforcer) and issubclass(DockerEnforcer, Enforcer)
    assert ExecutionConstraints.__mro__ == (ExecutionConstraints, object)


# ------------------------------------------------------------ ExecutionConstraints


def test_constraints_fields(rs):
    c = ExecutionConstraints(rs, s_wall_time=60, s_real_memory="2G")
    assert list(vars(c)) == ["_" + n for n in LIMITS] + LIMITS + ["enforcer"]
    assert c._s_wall_time == 60 and c._s_real_memory == "2G" and c.enforcer is rs
    assert (c.s_wall_time, c.s_real_memory) == (60, 2048)
    assert all(getattr(c, n) is None for n in LIMITS if n not in ("s_wall_time", "s_real_memory"))


def test_converters_called_in_order(monkeypatch, rs):
    calls = []
    monkeypatch.setattr(mod, "none_parse_time_units", lambda v: calls.append(("time", v)) or v)
    monkeypatch.setattr(mod, "none_parse_mem_units", lambda v: calls.append(("mem", v)) or v)
    ExecutionConstraints(rs, None, None, None, None, 1, 2, "3", "4")
    assert calls == [("time", None), ("time", None), ("mem", None), ("mem", None),
                     ("time", 1), ("time", 2), ("mem", "3"), ("mem", "4")]


@pytest.mark.parametrize("limit", ["h_wall_time", "h_cpu_time", "h_virtual_memory", "h_real_memory"])
def test_runsolver_refuses_hard_limits(rs, limit):
    with pytest.raises(TypeError, match=f"^RunSolver does not support constraint {limit}$"):
        ExecutionConstraints(rs, **{limit: 1})


@pytest.mark.parametrize("limit, value, unit", [
    ("s_wall_time", 2 ** 31, "seconds"),
    ("s_wall_time", 4294967297, "seconds"),  # runsolver would read 1 s
    ("s_cpu_time", 2147483647.5, "seconds"),  # rounded up to 2**31
    ("s_cpu_time", "25000d", "seconds"),
    ("s_virtual_memory", 2 ** 31, "megabytes"),
    ("s_real_memory", "2048T", "megabytes"),
])
def test_runsolver_refuses_limits_it_cannot_read(rs, limit, value, unit):
    # runsolver reads each limit into a C int.
    with pytest.raises(ValueError) as e:
        ExecutionConstraints(rs, **{limit: value})
    converted = mod.none_parse_time_units(value) if unit == "seconds" else mod.none_parse_mem_units(value)
    assert str(e.value) == f"RunSolver cannot impose {limit}={converted}: runsolver reads at most 2147483647 {unit}"


def test_runsolver_takes_the_largest_limits_it_reads(rs):
    c = ExecutionConstraints(rs, s_wall_time=2 ** 31 - 1, s_cpu_time=2147483646.5, s_virtual_memory=2 ** 31 - 1,
                             s_real_memory=2 ** 31 - 1)
    rs.get_watcher_file()
    try:
        assert rs.format(["x"], c)[1:9] == ["-C", "2147483647", "-W", "2147483647", "-M", "2147483647",
                                            "--rss-swap-limit", "2147483647"]
        c.s_wall_time = 2 ** 32 + 1  # changed afterwards: refused when the command is made
        with pytest.raises(ValueError, match="^RunSolver cannot impose s_wall_time=4294967297"):
            rs.format(["x"], c)
    finally:
        rs.delete_watcher_file()


def test_refusal_order_and_enforcer_errors(rs):
    with pytest.raises(TypeError, match="constraint h_cpu_time$"):
        ExecutionConstraints(rs, h_wall_time=1, h_cpu_time=1, h_virtual_memory=1, h_real_memory=1)
    with pytest.raises(ValueError, match="^Enforcer is currently mandatory as part of ExecutionConstraints$"):
        ExecutionConstraints(None, s_wall_time=5)
    with pytest.raises(ValueError, match="invalid time limit"):  # the limit is reported first
        ExecutionConstraints(None, s_wall_time="soon")
    with pytest.raises(TypeError):
        ExecutionConstraints(s_wall_time=5)


def test_any_enforcer_offering_assert_support():
    seen = []

    class Checker:
        def assert_support(self, constraints):
            seen.append(constraints.s_cpu_time)
            return "ignored"

    c = ExecutionConstraints(Checker(), s_cpu_time="1m")
    assert seen == [60] and c.s_cpu_time == 60


# ------------------------------------------------------------ docker and the protocol


def test_docker_enforcer():
    d = DockerEnforcer()
    c = ExecutionConstraints(d, h_wall_time=10, h_real_memory="1G")
    assert (c.h_wall_time, c.h_real_memory) == (10, 1024)
    ExecutionConstraints(d)
    for kwargs, named in [({"s_wall_time": 1}, "s_wall_time"),
                          ({"s_cpu_time": 1, "h_cpu_time": 1}, "h_cpu_time"),
                          ({"s_real_memory": 1, "h_virtual_memory": 1}, "s_real_memory"),
                          ({"s_virtual_memory": 1}, "s_virtual_memory")]:
        with pytest.raises(TypeError, match=f"^Satex does not support constraint {named}$"):
            ExecutionConstraints(d, **kwargs)
    for call in (lambda: d.format([], c), lambda: d.parse_exit(0), d.get_watcher_file, d.delete_watcher_file):
        with pytest.raises(NotImplementedError) as exc:
            call()
        assert exc.value.args == ()


def test_abstract_enforcers():
    for cls in (ULimit, Enforcer):
        with pytest.raises(TypeError, match="abstract"):
            cls()
    assert Enforcer.__abstractmethods__ == {"assert_support", "format", "parse_exit", "get_watcher_file",
                                            "delete_watcher_file"}


# ------------------------------------------------------------ RunSolver


def test_runsolver_fields(tmp_path):
    binary = os.path.realpath(get_program("runsolver", None))
    link = tmp_path / "rs"
    link.symlink_to(binary)
    rs = RunSolver(path=link, delay=3, signal=signal.SIGINT, watcher_path=str(tmp_path / "w"), timestamp=True)
    assert vars(rs) == {"path": binary, "delay": 3, "signal": signal.SIGINT,
                        "user_watcher_path": tmp_path / "w", "tmp_watcher": None, "watcher_path": None,
                        "timestamp": True}
    assert RunSolver().path == binary
    with pytest.raises(ValueError, match="^signal parameter should be a signal value or None$"):
        RunSolver(signal=15)
    with pytest.raises(FileNotFoundError):
        RunSolver(path=tmp_path / "missing")


def test_five_words_with_the_temporary_watcher(rs):
    c = ExecutionConstraints(rs)
    path = rs.get_watcher_file()
    fd = rs.tmp_watcher.fileno()
    assert path == rs.watcher_path == Path(f"/proc/{os.getpid()}/fd/{fd}") == rs._get_tmp_watcher_path()
    args = ["echo", "hi"]
    assert rs.format(args, c) == [rs.path, "-w", f"/proc/{os.getpid()}/fd/{fd}", "echo", "hi"]
    assert args == ["echo", "hi"] and rs._get_runsolver_file_args() == ["-w", str(path)]
    old = rs.tmp_watcher
    rs.get_watcher_file()  # a second call replaces the file
    assert rs.tmp_watcher is not old
    rs.delete_watcher_file()
    assert rs.tmp_watcher is None and rs.watcher_path is None
    with pytest.raises(AttributeError):  # nothing left to close
        rs.delete_watcher_file()


def test_every_option_in_order():
    rs = RunSolver(delay=0, signal=signal.SIGTERM, timestamp="yes")
    c = ExecutionConstraints(rs, s_wall_time=10, s_cpu_time=0, s_virtual_memory="1G", s_real_memory=512)
    w = str(rs.get_watcher_file())
    assert rs.format(["cmd", "x"], c) == [
        rs.path, "-C", "0", "-W", "10", "-M", "1024", "--rss-swap-limit", "512", "-d", "0",
        "--signal", "SIGTERM", "--timestamp", "-w", w, "cmd", "x"]
    rs.delete_watcher_file()


@pytest.mark.parametrize("timestamp", [None, False, 0, ""])
def test_false_timestamps_add_nothing(timestamp):
    rs = RunSolver(timestamp=timestamp)
    rs.get_watcher_file()
    assert "--timestamp" not in rs.format(["true"], ExecutionConstraints(rs))
    rs.delete_watcher_file()


def test_fractional_limits_round_up(rs):
    # runsolver reads whole numbers: "0.5" would be 0, which is no limit.
    c = ExecutionConstraints(rs, s_wall_time="500ms", s_cpu_time=1.5, s_real_memory="512K", s_virtual_memory=8.0)
    rs.get_watcher_file()
    assert rs.format([], c)[1:9] == ["-C", "2", "-W", "1", "-M", "8", "--rss-swap-limit", "1"]
    rs.delete_watcher_file()


def test_format_needs_the_watcher_first(rs):
    with pytest.raises(ValueError, match="get_watcher_file"):
        rs.format(["true"], ExecutionConstraints(rs))


def test_user_watcher_path(tmp_path):
    target = tmp_path / "report.txt"
    rs = RunSolver(watcher_path=target)
    c = ExecutionConstraints(rs)
    for _ in range(2):
        assert rs.get_watcher_file() == target
        assert rs.format(["true"], c)[1:3] == ["-w", str(target)]
        target.write_text("Child status: 0\n")
        rs.delete_watcher_file()
        assert not target.exists() and rs.watcher_path is None
    rs.get_watcher_file()
    with pytest.raises(FileNotFoundError):
        rs.delete_watcher_file()
    assert rs.watcher_path == target


def test_pickles_between_runs(monkeypatch, tmp_path):
    rs = RunSolver(delay=1, signal=signal.SIGINT, watcher_path=tmp_path / "w")
    c = ExecutionConstraints(rs, s_wall_time=5)
    rs.get_watcher_file()
    (tmp_path / "w").touch()  # what runsolver would have written
    rs.delete_watcher_file()
    data = pickle.dumps(c)

    def nowhere(*args):
        raise AssertionError("looked up again")

    monkeypatch.setattr(mod, "get_program", nowhere)
    again = pickle.loads(data)
    assert type(again.enforcer) is RunSolver and vars(again.enforcer) == vars(rs)
    assert vars(again)["s_wall_time"] == 5
    tmp = RunSolver.__new__(RunSolver)
    tmp.__dict__.update(vars(rs), user_watcher_path=None)
    tmp.get_watcher_file()
    with pytest.raises(TypeError):  # an open temporary file does not pickle
        pickle.dumps(tmp)
    tmp.delete_watcher_file()
    assert pickle.loads(pickle.dumps(tmp)).watcher_path is None


# ------------------------------------------------------------ reports


def report_of(tmp_path, text, code=0):
    rs = RunSolver(watcher_path=tmp_path / "w")
    rs.get_watcher_file()
    (tmp_path / "w").write_text(text)
    try:
        return rs.parse_exit(code)
    finally:
        rs.delete_watcher_file()


@pytest.mark.parametrize("text, code, status, fields", [
    # The documented form with a number, which runsolver 3.4 does not write.
    ("Maximum VSize exceeded: 1234\nChild status: 0\n", 0, 0, {"max_mem": 1234}),
    # What runsolver 3.4 writes; the peak of the limited kind, MiB rounded up.
    ("Maximum VSize exceeded: sending SIGTERM then SIGKILL\n"
     "Child ended because it received signal 15 (SIGTERM)\n"
     "Max. virtual memory (cumulated for all children) (KiB): 55556\n"
     "Max. memory (cumulated for all children) (KiB): 52596\n", 0, 143, {"max_mem": 55}),
    ("Maximum memory exceeded: sending SIGTERM then SIGKILL\n"
     "Max. virtual memory (cumulated for all children) (KiB): 221364\n"
     "Max. memory (cumulated for all children) (KiB): 102568\n", 0, 0, {"max_mem": 101}),
    ("Maximum memory exceeded: sending SIGTERM then SIGKILL\n", 0, 0, {"max_mem": 0}),
    # Peaks of any size, rounded up exactly (the largest C long long used to overflow to a negative size).
    *(("Maximum memory exceeded: sending SIGTERM then SIGKILL\n"
       f"Max. memory (cumulated for all children) (KiB): {kib}\n", 0, 0, {"max_mem": -(-kib // 1024)})
      for kib in (2**63 - 1, 2**63 - 1024, 2**64 + 1, 10**40, 1025)),
    # No status line at all: runsolver's own exit code, a signal as 128 + N.
    ("runsolver: unrecognized option\n", 1, 1, {}),
    ("", -9, 137, {}),
    ("CPU time (s): 2e-05\nCPU user time (s): 0\n", 0, 0, {"cpu_time": 2e-05, "usr_time": 0.0}),
])
def test_report_lines(tmp_path, text, code, status, fields):
    got, report = report_of(tmp_path, text, code)
    assert got == status == report["solver_status"]
    assert list(report) == ["solver_status", "max_cpu_time", "max_wall_time", "max_mem", "cpu_time", "usr_time"]
    for name in ("max_cpu_time", "max_wall_time", "max_mem", "cpu_time", "usr_time"):
        assert report[name] == fields.get(name) and type(report[name]) is type(fields.get(name))
