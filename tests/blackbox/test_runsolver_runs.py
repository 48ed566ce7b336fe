"""Runs through the real runsolver: the command line RunSolver builds, the
report it reads back, and limits that stop a command with its children."""

import os
import signal
import subprocess
import sys
import time

import pytest

from quelmor.blackbox import ExecutionConstraints, RunSolver
from quelmor.internalutils import GeneralParser
from quelmor.running import ParsingInfo

# A shell that starts a busy child and stays busy itself, so that runsolver
# has to stop both; each writes its pid to the file given as $1.
BUSY = 'while :; do :; done & echo $! >> "$1"; echo $$ >> "$1"; while :; do :; done'
# A shell whose child grows its memory by 2 MiB every 20 ms.
GROW = (f'"{sys.executable}" -c "import os, time\n'
        'open(os.environ[\'PIDS\'], \'a\').write(str(os.getpid()) + \'\\\\n\')\n'
        'blocks = []\n'
        'for _ in range(400):\n'
        '    blocks.append(b\'x\' * (2 << 20)); time.sleep(0.02)\n'
        'time.sleep(30)" & echo $$ >> "$PIDS"; sleep 30')


def run(rs, constraints, args, **kw):
    rs.get_watcher_file()
    try:
        done = subprocess.run(rs.format(args, constraints), **kw)
        return done, rs.parse_exit(done.returncode)
    finally:
        rs.delete_watcher_file()


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"  # ended, not yet reaped
    except FileNotFoundError:
        return True


def test_exit_status_passes_through():
    rs = RunSolver()
    c = ExecutionConstraints(rs, s_wall_time=20)
    done, (status, report) = run(rs, c, ["sh", "-c", "exit 3"], stdout=subprocess.DEVNULL)
    assert done.returncode == 0  # runsolver's own status
    assert status == 3 and report["solver_status"] == 3
    assert report["max_cpu_time"] is None and report["max_wall_time"] is None and report["max_mem"] is None
    assert type(report["cpu_time"]) is float and type(report["usr_time"]) is float
    rs.get_watcher_file()
    subprocess.run(rs.format(["true"], c), stdout=subprocess.DEVNULL)
    assert rs.parse_exit(77)[0] == rs.parse_exit(-3)[0] == 0  # the report decides
    rs.delete_watcher_file()


@pytest.mark.parametrize("limit, command, field", [
    ({"s_wall_time": 1}, ["sh", "-c", BUSY, "sh"], "max_wall_time"),
    ({"s_cpu_time": 1}, ["sh", "-c", BUSY, "sh"], "max_cpu_time"),
    ({"s_real_memory": 60}, ["sh", "-c", GROW], "max_mem"),
    pytest.param({"s_virtual_memory": 120}, ["sh", "-c", GROW], "max_mem", marks=pytest.mark.unsanitizable(
        "the preloaded runtime cannot reserve its shadow memory under a virtual-memory limit")),
])
def test_limits_stop_the_command_and_its_children(tmp_path, limit, command, field):
    pids = tmp_path / "pids"
    if command[-1] == "sh":
        command = command + [str(pids)]
    rs = RunSolver()
    c = ExecutionConstraints(rs, **limit)
    start = time.monotonic()
    _, (status, report) = run(rs, c, command, stdout=subprocess.DEVNULL, env={**os.environ, "PIDS": str(pids)})
    assert time.monotonic() - start < 15
    assert report[field] is not None
    assert status not in (None, 0) and report["solver_status"] == status
    others = {"max_wall_time", "max_cpu_time", "max_mem"} - {field}
    assert all(report[name] is None for name in others)
    if field == "max_mem":
        assert report["max_mem"] >= next(iter(limit.values()))
    assert type(report["cpu_time"]) is float and type(report["usr_time"]) is float
    ids = [int(x) for x in pids.read_text().split()]
    assert len(ids) == 2 and all(gone(pid) for pid in ids)


def test_killed_command_has_the_signal_status():
    rs = RunSolver()
    _, (status, report) = run(rs, ExecutionConstraints(rs), ["sh", "-c", "kill -9 $$"])
    assert status == 128 + signal.SIGKILL == report["solver_status"]


def test_chosen_signal_is_refused_by_runsolver_3_4():
    # runsolver 3.4.0 lists --signal in its usage but knows no such option:
    # it exits 1 without running the command and writes no report, so the
    # run must not look successful.
    rs = RunSolver(signal=signal.SIGTERM)
    done, (status, report) = run(rs, ExecutionConstraints(rs), ["true"], capture_output=True, text=True)
    assert done.returncode == 1 and "unrecognized option '--signal'" in done.stderr
    assert status == 1 and report["cpu_time"] is None


def test_timestamped_output_parses():
    rs = RunSolver(timestamp=True)
    done, (status, _) = run(rs, ExecutionConstraints(rs), ["sh", "-c", "echo s SATISFIABLE; echo v 1 -2 0 >&2"],
                            capture_output=True, text=True)
    assert status == 0
    lines = done.stdout.splitlines()
    assert all("\t" in line for line in lines) and len(lines) == 2
    parser = GeneralParser(ParsingInfo.from_template(output_format="sat", model_format="auto"), None)
    for line in lines:
        parser.process_line(line)
    assert parser.parsed["sat"] == "SATISFIABLE" and parser.parsed["model"] == [1, -2]
    assert type(parser.parsed["wall_time_sat"]) is float
