"""Running a system command: redirections, the program lookup, limits in the
child, the enforcer protocol with the real runsolver, signals passed on to
the child, and the release of files, report files and children on every
path."""

import ctypes
import os
import resource
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from quelmor.blackbox import Enforcer, ExecutionConstraints, RunSolver
from quelmor.blackbox.boxkit import BlackBoxRedirection as R
from quelmor.blackbox.boxkit import SystemBlackBox

from .fresh import assert_prints

SIX = [signal.SIGABRT, signal.SIGFPE, signal.SIGILL, signal.SIGINT, signal.SIGSEGV, signal.SIGTERM]
BOTH = ["sh", "-c", "echo out; echo err >&2"]


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


def children():
    """Our child processes, zombies included."""
    mine = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == os.getpid():
                mine.append((int(pid), fields[0]))
    return sorted(mine)


@pytest.fixture
def clean():
    """Asserts that the test leaves no descriptor open and no child behind."""
    fds, kids = open_fds(), children()
    yield
    assert open_fds() == fds and children() == kids


def handlers():
    return {s: signal.getsignal(s) for s in SIX}


def c_handler(signum):
    """The C-level handler of a signal (sa_handler of its sigaction)."""
    libc = ctypes.CDLL(None, use_errno=True)
    buf = ctypes.create_string_buffer(256)
    assert libc.sigaction(signum, None, buf) == 0
    return ctypes.c_void_p.from_buffer(buf).value


class Recording(Enforcer):
    """Records the protocol; its status may be withheld."""

    def __init__(self, status=True):
        self.calls, self.status = [], status

    def assert_support(self, constraints):
        pass

    def format(self, args, constraints):
        self.calls.append("format")
        return args

    def parse_exit(self, exit_code):
        self.calls.append("parse_exit")
        return (exit_code if self.status else None), {"seen": exit_code}

    def get_watcher_file(self):
        self.calls.append("get")

    def delete_watcher_file(self):
        self.calls.append("delete")


# ---------------------------------------------------------------- redirections


@pytest.mark.parametrize("stdout, stderr, out, err", [
    (R.Default, R.Stdout, "out\nerr\n", None),
    (R.Default, R.Default, "out\n", "err\n"),
    (R.Null, R.Default, None, "err\n"),
    (R.Default, R.Null, "out\n", None),
    (R(3), R.Default, None, "err\n"),
])
def test_captured_streams(clean, stdout, stderr, out, err):
    box = SystemBlackBox(BOTH)
    assert box.run("i", stdout=stdout, stderr=stderr) is None
    assert (box.stdout, box.stderr, box.returncode) == (out, err, 0)


@pytest.mark.parametrize("choice", [R.Process, 3, Path("/dev/null"), None])
def test_inherited_streams(capfd, choice):
    box = SystemBlackBox(BOTH)
    box.run("i", stdout=choice, stderr=choice)  # a bare 3 or a path object is no choice: inherited
    assert box.stdout is None and box.stderr is None
    assert capfd.readouterr() == ("out\n", "err\n")


def test_files(tmp_path, clean):
    out, err = tmp_path / "out", tmp_path / "err"
    out.write_text("old content to be truncated\n")
    box = SystemBlackBox(BOTH)
    box.run("i", stdout=str(out))  # error stream joined to it
    assert out.read_text() == "out\nerr\n" and box.stdout is None
    box.run("i", stdout=str(out), stderr=str(err), text=False)
    assert out.read_bytes() == b"out\n" and err.read_bytes() == b"err\n"
    box.run("i", stdout=R.Default, stderr=R.Default, text=False)
    assert (box.stdout, box.stderr) == (b"out\n", b"err\n")


def test_large_output_on_both_streams(clean):
    box = SystemBlackBox([sys.executable, "-c", "import sys\nfor i in range(20000):\n"
                          "    sys.stdout.write('o' * 99 + '\\n'); sys.stderr.write('e' * 99 + '\\n')"])
    box.run("i", stderr=R.Default)
    assert len(box.stdout) == len(box.stderr) == 2_000_000


# ---------------------------------------------------------------- checks, lookup, limits


def test_checks_come_in_order(clean):
    box = SystemBlackBox(["no-such-program-here"])
    with pytest.raises(TypeError, match="^None is not a valid value for instance$"):
        box.run(None, constraints=3)
    with pytest.raises(TypeError, match="^Expected constraints to be an instance of ExecutionConstraints"):
        box.run("i", constraints=3)
    with pytest.raises(PermissionError) as e:
        box.run("i")
    assert str(e.value).splitlines() == [
        "First parameter of blackbox argument should be an executable.",
        "If it is an executable make sure the path/name is correct and you have executable permissions",
        "Found the error while trying to execute: no-such-program-here"]
    assert box.arguments == ["no-such-program-here"]  # no None stored when nothing was found
    with pytest.raises(IndexError):
        SystemBlackBox([]).run("i")


def test_program_lookup_keeps_the_full_path(tmp_path, clean):
    template = ["sh", "-c", "exit 4"]
    box = SystemBlackBox(template)
    box.run("i")
    assert box.returncode == 4 and box.arguments[0] == box.completed.args[0] == "/usr/bin/sh"
    assert template[0] == "sh"
    plain = tmp_path / "plain"
    plain.write_text("not executable")
    with pytest.raises(PermissionError, match=f"execute: {plain}$"):
        SystemBlackBox([str(plain)]).run("i")


def test_no_core_files_in_the_child(clean):
    ours = resource.getrlimit(resource.RLIMIT_CORE)
    box = SystemBlackBox(["sh", "-c", "ulimit -c; ulimit -H -c; ulimit -c 1000"])
    box.run("i")
    assert box.stdout.splitlines()[:2] == ["0", "0"] and box.returncode != 0  # and it cannot be raised again
    assert resource.getrlimit(resource.RLIMIT_CORE) == ours


def test_enforcer_protocol_and_a_withheld_status(clean):
    for status, expected in ((True, 5), (False, 5)):
        rec = Recording(status)
        box = SystemBlackBox(["sh", "-c", "exit 5"], constraints=ExecutionConstraints(rec))
        box.run("i")
        # A report without a status never reads as success: the started
        # process's own code stands in for it.
        assert box.returncode == expected and box.completed_enforcer == {"seen": 5}
        assert rec.calls == ["get", "format", "parse_exit", "delete"]
    c = ExecutionConstraints(Recording())
    c.enforcer = None
    with pytest.raises(AssertionError, match="^Expected to always find enforcer$"):
        SystemBlackBox(["true"], constraints=c).run("i")


# ---------------------------------------------------------------- runsolver


def test_runsolver_run_and_disabled_constraints(clean):
    rs = RunSolver()
    c = ExecutionConstraints(rs, s_wall_time=20)
    box = SystemBlackBox(["sh", "-c", "echo $0; exit 3", SystemBlackBox.WallTime], constraints=c)
    box.run("i")
    assert box.returncode == 3 and box.stdout == "20\n"
    assert box.completed.args[0] == rs.path and box.completed.args[-4:] == ["/usr/bin/sh", "-c", "echo $0; exit 3",
                                                                            "20"]
    report = box.completed_enforcer
    assert list(report) == ["solver_status", "max_cpu_time", "max_wall_time", "max_mem", "cpu_time", "usr_time"]
    assert report["solver_status"] == 3 and type(report["cpu_time"]) is float
    assert rs.tmp_watcher is None and rs.watcher_path is None  # the report file is released
    box.arguments[-1] = "x"
    box.run("i", constraints=SystemBlackBox._DISABLE_CONSTRAINTS)
    assert box.completed.args[0] == "/usr/bin/sh" and box.returncode == 3 and box.completed_enforcer is report


def test_documented_command_line(clean):
    rs = RunSolver()
    c = ExecutionConstraints(rs, s_wall_time=20)
    box = SystemBlackBox(["echo", "-i", SystemBlackBox.Instance, "--seed", SystemBlackBox.Seed], unbuffer=True,
                         constraints=c)
    box.configured["alpha"] = 0.5
    box.run(Path("f.cnf"), seed=3)
    args = box.completed.args
    assert args[:3] == [rs.path, "-W", "20"] and args[3] == "-w"
    assert args[5:] == [box._build_args(True)[0], "/usr/bin/echo", "-i", "f.cnf", "--seed", "3", "--alpha=0.5"]
    assert box.stdout == "-i f.cnf --seed 3 --alpha=0.5\n"


def test_wall_limit_ends_after_the_limit_and_the_delay(clean):
    c = ExecutionConstraints(RunSolver(delay=1), s_wall_time=1)
    box = SystemBlackBox(["sh", "-c", 'trap "" TERM; while :; do :; done'], constraints=c)  # ignores SIGTERM
    start = time.monotonic()
    box.run("i")
    assert 1.8 < time.monotonic() - start < 6
    report = box.completed_enforcer
    assert box.returncode == report["solver_status"] == 128 + signal.SIGKILL
    assert report["max_wall_time"] is not None and report["cpu_time"] > 0.5


# ---------------------------------------------------------------- signals


READY_THEN_WAIT = ("import signal, sys, time\n"
                   "signal.signal(signal.SIGTERM, lambda *a: (print('term', flush=True), sys.exit(3)))\n"
                   "open(sys.argv[1], 'w').close()\n"
                   "time.sleep(30)")


def signal_us_when(ready, signum):
    """A process that sends us `signum` once the file `ready` exists."""
    return subprocess.Popen(["sh", "-c", f'while [ ! -e "{ready}" ]; do sleep 0.01; done; kill -{signum} {os.getpid()}'])


@pytest.mark.parametrize("runsolver", [False, True])
def test_sigterm_reaches_the_command(tmp_path, runsolver):
    before, abort_action = handlers(), c_handler(signal.SIGABRT)
    c = ExecutionConstraints(RunSolver(), s_wall_time=30) if runsolver else None
    ready = tmp_path / "ready"
    box = SystemBlackBox([sys.executable, "-c", READY_THEN_WAIT, str(ready)], constraints=c)
    killer = signal_us_when(ready, int(signal.SIGTERM))
    try:
        box.run("i")
    finally:
        killer.wait()
    assert box.returncode == 3 and box.stdout == "term\n"
    assert handlers() == before and c_handler(signal.SIGABRT) == abort_action


def test_fault_signals_are_left_alone_while_waiting(tmp_path, clean):
    seen = {}

    def look(signum, frame):
        seen.update(handlers())

    old = signal.signal(signal.SIGUSR1, look)
    try:
        ready = tmp_path / "ready"
        box = SystemBlackBox(["sh", "-c", 'touch "$0"; sleep 0.5', str(ready)])
        killer = signal_us_when(ready, int(signal.SIGUSR1))
        before = handlers()
        box.run("i")
        killer.wait()
    finally:
        signal.signal(signal.SIGUSR1, old)
    forwarded = {signal.SIGABRT, signal.SIGINT, signal.SIGTERM}
    assert seen and all((seen[s] == before[s]) == (s not in forwarded) for s in SIX)


HUNG_UP = """
import os, signal, sys, threading, time
from quelmor.blackbox import SystemBlackBox

ready, said = sys.argv[1:]

def die():
    while not os.path.exists(ready):
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGKILL)

threading.Thread(target=die).start()
SystemBlackBox(["sh", "-c", 'trap "echo hung up > $1; exit" HUP; touch "$0"; while :; do sleep 0.05; done',
                ready, said]).run("i")
"""


def test_the_command_is_hung_up_when_this_process_ends(tmp_path):
    # In a session of its own, the command no longer gets the hangup of the
    # terminal; it is hung up when the process that runs it ends, however.
    ready, said = tmp_path / "ready", tmp_path / "said"
    done = subprocess.run([sys.executable, "-c", HUNG_UP, str(ready), str(said)], capture_output=True, text=True)
    assert done.returncode == -signal.SIGKILL, done.stderr
    for _ in range(1000):
        if said.exists() and said.read_text():
            break
        time.sleep(0.01)
    assert said.read_text() == "hung up\n"


class Interrupted(Exception):
    pass


def test_interrupted_wait_kills_and_releases_everything(tmp_path, clean):
    def interrupt(signum, frame):
        raise Interrupted

    old = signal.signal(signal.SIGUSR1, interrupt)
    rs = RunSolver()
    try:
        ready = tmp_path / "ready"
        box = SystemBlackBox(["sh", "-c", 'touch "$0"; exec sleep 30', str(ready)],
                             constraints=ExecutionConstraints(rs, s_wall_time=60))
        before = handlers()
        killer = signal_us_when(ready, int(signal.SIGUSR1))
        start = time.monotonic()
        with pytest.raises(Interrupted):
            box.run("i", stdout=str(tmp_path / "out"), stderr=str(tmp_path / "err"))
        killer.wait()
        assert time.monotonic() - start < 10 and handlers() == before
        assert box.completed is None and rs.tmp_watcher is None
    finally:
        signal.signal(signal.SIGUSR1, old)


def test_undecodable_output_fails_the_run_cleanly(clean):
    box = SystemBlackBox(["sh", "-c", "printf 'ok\\n'"])
    box.run("i")
    first = box.completed
    before = handlers()
    box.arguments = [sys.executable, "-c", "import sys; sys.stdout.buffer.write(b'\\xff\\xfe')"]
    with pytest.raises(UnicodeDecodeError):
        box.run("i")
    assert box.completed is first and handlers() == before


def test_run_from_another_thread_fails_without_leaving_the_child(clean):
    box = SystemBlackBox(["sleep", "30"])
    errors = []

    def worker():
        try:
            box.run("i")
        except ValueError as e:
            errors.append(e)

    t = threading.Thread(target=worker)
    start = time.monotonic()
    t.start()
    t.join()
    assert len(errors) == 1 and time.monotonic() - start < 10 and box.completed is None


# ---------------------------------------------------------------- release on failure


def test_failed_start_releases_files_and_report_file(tmp_path, monkeypatch, clean):
    rs = RunSolver()
    box = SystemBlackBox(["true"], constraints=ExecutionConstraints(rs, s_wall_time=5))

    def refuse(*args, **kwargs):
        raise OSError("cannot start")

    monkeypatch.setattr(subprocess, "Popen", refuse)
    with pytest.raises(OSError, match="cannot start"):
        box.run("i", stdout=str(tmp_path / "o"), stderr=str(tmp_path / "e"))
    assert rs.tmp_watcher is None and rs.watcher_path is None
    monkeypatch.undo()
    with pytest.raises(FileNotFoundError):  # the second file cannot be opened: the first is closed
        box.run("i", stdout=str(tmp_path / "o"), stderr=str(tmp_path / "missing" / "e"))
    # Stdout is accepted for the error stream only: the standard library
    # refuses it when the process starts (OSError), from 3.13 on before
    # (ValueError).
    with pytest.raises((OSError, ValueError)):
        box.run("i", stdout=R.Stdout)
    with pytest.raises(ValueError, match="^Failed to substitute memory$"):
        SystemBlackBox(["true", SystemBlackBox.Memory], constraints=ExecutionConstraints(rs)).run("i")
    assert rs.tmp_watcher is None and box.completed is None


THOUSAND = """
import os, sys, tempfile
from quelmor.blackbox import BlackBoxRedirection as R, SystemBlackBox

def state():
    return sorted(os.listdir("/proc/self/fd")), children()

def children():
    mine = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == os.getpid():
                    mine.append(pid)
        except OSError:
            pass
    return mine

out = os.path.join(tempfile.mkdtemp(), "out")
ok = SystemBlackBox(["/bin/true"])
undecodable = SystemBlackBox(["/usr/bin/printf", chr(92) + "377"])  # the byte 0xff
missing = SystemBlackBox(["no-such-program-here"])
before = state()
failures = 0
for i in range(1000):
    kind = i % 10
    try:
        if kind < 7:
            ok.run("i")
        elif kind == 7:
            ok.run("i", stdout=out, stderr=R.Null)
        elif kind == 8:
            undecodable.run("i")
        else:
            ok.run("i", stdout=R.Stdout)  # refused by the standard library
    except (UnicodeDecodeError, OSError, ValueError):
        failures += 1
    try:
        missing.run("i")
    except PermissionError:
        failures += 1
print(failures, state() == before)
"""


def test_a_thousand_runs_leave_nothing_behind():
    # In a small interpreter of its own: each run forks the interpreter, which
    # costs less there than in the test process.
    assert_prints(THOUSAND, "1200 True\n")
