"""The system command box's cost per run, measured in one run.

1. `SystemBlackBox.run` of /bin/true (output captured, error joined to it,
   text) against `subprocess.run` of the same command with the same start
   options, the box's core-limit function as preexec_fn included: the box's
   own overhead, as a ratio.
2. The same box run against a bare `subprocess.run` without preexec_fn:
   CPython starts children with vfork only when no preexec_fn is given, so
   this ratio shows what the core-file limit in the child costs.
3. With runsolver constraints: the box's run against /bin/true run bare,
   and against the RunSolver protocol driven by hand around subprocess.run
   (the milliseconds the box adds on top of runsolver).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, best_of  # noqa: E402

from quelmor.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox  # noqa: E402

COMMAND = ["/bin/true"]


def per_run(fn, runs, repeat=5):
    """The best time of one run of fn, in seconds, over `repeat` batches."""
    return best_of(lambda: [fn() for _ in range(runs)], repeat) / runs


def line(name, ours, peer, peer_name):
    print(f"{name:<44} ours {ours * 1e3:7.3f} ms   {peer_name} {peer * 1e3:7.3f} ms   "
          f"ours/peer {ours / peer:5.2f}x   added {(ours - peer) * 1e3:+7.3f} ms")


def main():
    args = arguments(__doc__, runs=300, runsolver_runs=20)
    box = SystemBlackBox(COMMAND)
    options, _ = box._build_communication(subprocess.PIPE, subprocess.STDOUT, True)
    setlimits = options["preexec_fn"]

    def same():
        subprocess.run(COMMAND, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                       preexec_fn=setlimits)

    def bare():
        subprocess.run(COMMAND, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)

    def run_box():
        box.run("i")

    for fn in (run_box, same, bare):  # warm up
        per_run(fn, 10, 1)
    ours = per_run(run_box, args.runs)
    line("SystemBlackBox.run /bin/true", ours, per_run(same, args.runs), "subprocess.run same options")
    line("SystemBlackBox.run /bin/true", ours, per_run(bare, args.runs), "subprocess.run, no preexec_fn")

    rs = RunSolver()
    constraints = ExecutionConstraints(rs, s_wall_time=60)
    limited = SystemBlackBox(COMMAND, constraints=constraints)

    def by_hand():
        rs.get_watcher_file()
        try:
            done = subprocess.run(rs.format(COMMAND, constraints), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True)
            rs.parse_exit(done.returncode)
        finally:
            rs.delete_watcher_file()

    n = args.runsolver_runs
    ours = per_run(lambda: limited.run("i"), n, 3)
    line("SystemBlackBox.run under runsolver", ours, per_run(bare, args.runs), "bare subprocess.run")
    line("SystemBlackBox.run under runsolver", ours, per_run(by_hand, n, 3), "RunSolver protocol by hand")


if __name__ == "__main__":
    main()
