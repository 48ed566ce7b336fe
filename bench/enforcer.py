"""The runsolver enforcer's costs, measured in one run.

1. A trivial command (`true`) run through RunSolver (get_watcher_file,
   format, subprocess.run, parse_exit, delete_watcher_file) against the same
   command run bare with subprocess.run: the overhead in ms per run, most of
   it runsolver's own start-up and report.
2. Reading a 1 MiB runsolver watcher file (sampling blocks of a real report,
   repeated) with our parser (`general_parser` with RunSolver's filters, and
   `RunSolver.parse_exit` as a whole) against a plain-Python loop applying
   the same regular expressions to every line.
"""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, best_of, report  # noqa: E402

from quelmor.blackbox import ExecutionConstraints, RunSolver  # noqa: E402
from quelmor.internalutils import general_parser  # noqa: E402
from quelmor.running import ParsingInfo  # noqa: E402

TIME = r"(\d+(?:\.\d*)?(?:[eE][-+]?\d+)?)"
# The filters RunSolver.parse_exit applies to a report.
FILTERS = [
    ("solver_status", r"Child status: (\d+)", None),
    ("max_cpu_time", r"^Maximum CPU time exceeded:(.)", None),
    ("max_wall_time", r"^Maximum wall clock time exceeded:(.)", None),
    ("max_mem", r"^Maximum VSize exceeded: (\d+)", int),
    ("cpu_time", r"^CPU time \(s\): " + TIME, float),
    ("usr_time", r"^CPU user time \(s\): " + TIME, float),
    ("_signal", r"^Child ended because it received signal (\d+)", int),
    ("_mem_exceeded", r"^Maximum (VSize|memory) exceeded:", None),
    ("_peak_vsize", r"^Max\. virtual memory \(cumulated for all children\) \(KiB\): (\d+)", int),
    ("_peak_memory", r"^Max\. memory \(cumulated for all children\) \(KiB\): (\d+)", int),
]


def python_parse(path):
    compiled = [(name, re.compile(rx), cast) for name, rx, cast in FILTERS]
    out = dict.fromkeys(name for name, _, _ in FILTERS)
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            for name, rx, cast in compiled:
                m = rx.search(line)
                if m:
                    text = m.group(1)
                    out[name] = cast(text) if cast else (int(text) if text.isdigit() else text)
    return out


def real_report(folder):
    """A report of a one-second busy run, its sampling blocks repeated to 1 MiB."""
    rs = RunSolver(watcher_path=os.path.join(folder, "sample.txt"))
    c = ExecutionConstraints(rs, s_wall_time=1)
    rs.get_watcher_file()
    subprocess.run(rs.format(["sh", "-c", "while :; do :; done & while :; do :; done"], c),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = open(rs.watcher_path).read()
    rs.delete_watcher_file()
    first = text.index("\n[startup+")
    last = text.index("Maximum wall clock time exceeded")
    head, blocks, tail = text[:first], text[first:last], text[last:]
    body = blocks * (((1 << 20) - len(head) - len(tail)) // len(blocks) + 1)
    path = os.path.join(folder, "watcher.txt")
    with open(path, "w") as f:
        f.write(head + body + tail)
    return path


def main():
    args = arguments(__doc__, runs=40)
    rs = RunSolver()
    c = ExecutionConstraints(rs)

    def through_runsolver():
        for _ in range(args.runs):
            rs.get_watcher_file()
            done = subprocess.run(rs.format(["true"], c), stdout=subprocess.DEVNULL)
            rs.parse_exit(done.returncode)
            rs.delete_watcher_file()

    def bare():
        for _ in range(args.runs):
            subprocess.run(["true"], stdout=subprocess.DEVNULL)

    ours, peer = best_of(through_runsolver), best_of(bare)
    print(f"{'trivial command, per run':<40} runsolver {ours / args.runs * 1e3:7.2f} ms   "
          f"bare {peer / args.runs * 1e3:7.2f} ms   overhead {(ours - peer) / args.runs * 1e3:7.2f} ms/run")

    with tempfile.TemporaryDirectory() as folder:
        path = real_report(folder)
        size = os.path.getsize(path)
        info = ParsingInfo()
        for name, rx, cast in FILTERS:
            info.add_filter(name, rx, cast_to=cast)
        assert general_parser(path, info) == python_parse(path)
        user = RunSolver(watcher_path=path)
        user.get_watcher_file()
        peer = best_of(lambda: python_parse(path), 5)
        report(f"watcher file {size / 2**20:.2f} MiB, general_parser", best_of(lambda: general_parser(path, info), 5),
               peer, "python")
        report("watcher file, RunSolver.parse_exit", best_of(lambda: user.parse_exit(0), 5), peer, "python")


if __name__ == "__main__":
    main()
