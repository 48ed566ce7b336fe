"""One evaluation through a scenario's `wrapper.sh`, measured in one run
against two bare starts of the interpreter importing the package's tuning
side (`import quelmor.tuning.configurators`): an evaluation is two such
interpreters (the shim and its child), so the ratio shows what the shim, the
scenario's reload and runsolver add to them. Aim: at most 2x.

The scenario: SMAC, runtime objective, a trivial @ac launcher with one
integer parameter, no input data, a 60 s wall limit.

Also printed, to place the rest: the child alone (`python_launcher.py args`
in one interpreter: reload and evaluation) and runsolver running /bin/true.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, per_call  # noqa: E402

SCRIPT = '''
import sys
from quelmor.blackbox import ExecutionConstraints, RunSolver
from quelmor.tuning.basis import Int, ac
from quelmor.tuning.configurators import SMACScenario


@ac
def trivial(x: Int(1, 9, default=1)):
    return x


if __name__ == "__main__":
    SMACScenario(trivial, ExecutionConstraints(RunSolver(), s_wall_time=60), "runtime").generate_scenario(
        sys.argv[1], log=False)
'''


def main():
    args = arguments(__doc__, runs=3)
    from quelmor.internalutils import get_program

    env = dict(os.environ)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        (tmp / "gen.py").write_text(SCRIPT)
        scenario = tmp / "scenario"
        subprocess.run([sys.executable, tmp / "gen.py", scenario], cwd=tmp, env=env, check=True)
        wrapper = [str(scenario / "wrapper.sh"), "filler", "0", "60", "2147483647", "1", "-_0_0__x", "3"]
        child = [sys.executable, str(scenario / "python_launcher.py"), "args", "filler", "1", "-_0_0__x", "3"]
        bare = [sys.executable, "-c", "import quelmor.tuning.configurators"]
        runsolver = [get_program("runsolver", None), "-W", "60", "-w", "/dev/null", "/bin/true"]

        def run(argv):
            done = subprocess.run(argv, cwd=tmp, env=env, capture_output=True, text=True)
            assert done.returncode == 0, done.stdout + done.stderr
            return done.stdout

        assert "Result of this algorithm run: SUCCESS" in run(wrapper)
        evaluation, two_bare, alone, rs = per_call(
            [lambda: run(wrapper), lambda: (run(bare), run(bare)), lambda: run(child), lambda: run(runsolver)],
            args.runs, repeat=5)

    print(f"{'one evaluation through wrapper.sh':<44} {evaluation * 1e3:8.1f} ms")
    print(f"{'two bare interpreters importing the package':<44} {two_bare * 1e3:8.1f} ms"
          f"   evaluation / two bare {evaluation / two_bare:5.2f}x")
    print(f"{'  the child alone (args)':<44} {alone * 1e3:8.1f} ms")
    print(f"{'  runsolver running /bin/true':<44} {rs * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
