"""Generated configurator scenarios for the evaluation tests, and their
launcher scripts run as child processes.

One generating script makes three scenario directories, each built in the
directory `home` (the creation directory) while the script itself lives
elsewhere:

- "ints": an @ac function launcher over int instances, with the instance and
  the seed as keyword arguments; it prints a "RUN" JSON line and returns
  nothing;
- "bare": an @ac function launcher without input data nor keyword names; it
  returns a text;
- "command": a system-command launcher (echo) with one configurable option.
"""

import json
import textwrap
from pathlib import Path

import pytest

from ...runplan.helpers import run_ok, run_py

ROOT = Path(__file__).resolve().parents[3]

# The scenario class comes from the tests' own module (the reload imports it
# through this script, which puts the checkout on the module search path).
GENERATOR = textwrap.dedent('''
    import json, os, sys
    from pathlib import Path
    sys.path.insert(0, {root!r})
    from quelmor.blackbox import SystemBlackBox
    from quelmor.tuning.basis import Categorical, Int, ac
    from tests.tuning.configurators.scenarios import Scenario


    @ac
    def report(depth: Int(1, 9, default=2), mode: Categorical("-h", "--help", "--he", "b", default="b"),
               instance=None, seed=None):
        print("RUN " + json.dumps(dict(instance=instance, seed=seed, depth=depth, mode=mode, cwd=os.getcwd())),
              flush=True)


    @ac
    def answer(depth: Int(1, 9, default=2)):
        return "depth %r" % depth


    class Echo(SystemBlackBox):
        config = {{"x": Int(1, 10, default=5)}}


    KINDS = {{
        "ints": lambda: Scenario(report, input_data=[1, 2], data_kwarg="instance", seed_kwarg="seed"),
        "bare": lambda: Scenario(answer),
        "command": lambda: Scenario(Echo(["echo", "inst", SystemBlackBox.Instance, "seed", SystemBlackBox.Seed]),
                                    input_data=["a", "b"], data_kwarg="instance"),
    }}

    if __name__ == "__main__":
        base = Path(sys.argv[1])
        for kind, make in KINDS.items():
            scenario = make()
            # The configurator base's own writer once it exists, else the run
            # plan's, which writes everything the evaluation reads.
            if hasattr(scenario, "generate_scenario"):
                scenario.generate_scenario(str(base / kind), log=False)
            else:
                scenario.generate_run_plan(base / kind)
''')


class Scenarios:
    """The generated directories under `root`: `root/kind`; `home` is where the
    scenario objects were made, `elsewhere` a directory the tests start from."""

    def __init__(self, root):
        self.root = Path(root)
        self.home = self.root / "home"
        self.elsewhere = self.root / "elsewhere"

    def __getitem__(self, kind):
        return self.root / kind

    def launch(self, kind, *args, cwd=None):
        """Runs the scenario's launcher script with `args`."""
        return run_py([self[kind] / "python_launcher.py", *args], cwd or self.elsewhere)

    def launch_ok(self, kind, *args, cwd=None):
        done = self.launch(kind, *args, cwd=cwd)
        assert done.returncode == 0, done.stdout + done.stderr
        return done


def generate(root):
    s = Scenarios(root)
    for d in (s.home, s.elsewhere, s.root / "script"):
        d.mkdir(parents=True)
    script = s.root / "script" / "gen.py"
    script.write_text(GENERATOR.format(root=str(ROOT)))
    run_ok([script, s.root], s.home)
    return s


@pytest.fixture(scope="module")
def scenarios(tmp_path_factory):
    return generate(tmp_path_factory.mktemp("scenarios"))


def runs(done):
    """The "RUN" lines the "ints" launcher printed, as dicts."""
    return [json.loads(line[4:]) for line in done.stdout.splitlines() if line.startswith("RUN ")]


def last_error(done):
    """The last line of a child's traceback: "Type: message"."""
    assert done.returncode != 0, done.stdout
    return done.stderr.rstrip("\n").splitlines()[-1]
