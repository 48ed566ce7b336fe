"""The system command box's cost per run, measured in one run.

1. `SystemBlackBox.run` of /bin/true (output captured, error joined to it,
   text) against `subprocess.run` of the same command with the same start
   options, the box's core-limit function as preexec_fn and the session of
   its own included: the box's own overhead, as a ratio.
2. The same box run against a bare `subprocess.run` without preexec_fn:
   CPython starts children with vfork only when no preexec_fn is given, so
   this ratio shows what the core-file limit in the child costs.
3. With runsolver constraints: the box's run against /bin/true run bare,
   and against the RunSolver protocol driven by hand around subprocess.run
   without preexec_fn (the milliseconds the box adds on top of runsolver,
   the fork of item 2 included).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, per_call as per_run  # noqa: E402

from quelmor.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox  # noqa: E402

COMMAND = ["/bin/true"]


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
                       preexec_fn=setlimits, start_new_session=True)

    def bare():
        subprocess.run(COMMAND, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)

    def run_box():
        box.run("i")

    per_run([run_box, same, bare], 10, 1)  # warm up
    ours, peer, plain = per_run([run_box, same, bare], args.runs // 3)
    line("SystemBlackBox.run /bin/true", ours, peer, "subprocess.run same options")
    line("SystemBlackBox.run /bin/true", ours, plain, "subprocess.run, no preexec_fn")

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

    ours, peer = per_run([lambda: limited.run("i"), by_hand], args.runsolver_runs, 3)
    line("SystemBlackBox.run under runsolver", ours, plain, "bare subprocess.run")
    line("SystemBlackBox.run under runsolver", ours, peer, "RunSolver protocol by hand")


if __name__ == "__main__":
    main()
