"""The parameter file writers under callbacks that empty the table and the
domains they are walking: errors or files, never a crash (in a child
interpreter)."""

import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]

SCRIPT = """
import sys, tempfile
sys.path[:0] = [{root!r}, {src!r}]
from tests.tuning.configurators import worked
from quelmor.tuning.basis import Condition
from quelmor.tuning.configurators import SMACScenario, TervaneScenario

rows, tree = {{}}, ({{}}, {{}})


class Evil:
    def __init__(self, domain):
        self.domain = domain

    def _strike(self):
        rows.clear()
        self.domain.clear()
        tree[0].clear()
        tree[1].clear()

    def __str__(self):
        self._strike()
        return "1"

    def __format__(self, spec):
        return str(self)

    def __float__(self):
        self._strike()
        return 1.0

    def __eq__(self, other):
        self._strike()
        return False

    __hash__ = object.__hash__


def fill():
    domain = []
    domain.extend([Evil(domain), Evil(domain), 3])
    rows.clear()
    rows.update({{
        "a": {{"type": "integer", "domain": domain, "default": Evil(domain)}},
        "b": {{"type": "real", "domain": [Evil(domain), 2], "default": 1}},
        "c": {{"type": Evil(domain), "domain": ["x", Evil(domain)], "default": "x"}},
        "d": {{"type": "categorical", "domain": [Evil(domain), "x", Evil(domain)], "default": Evil(domain)}},
    }})
    tree[0]["d"] = [Condition("a", "d", Evil(domain))]
    tree[1]["a"] = Condition("a", "d", Evil(domain))


for base in (SMACScenario, TervaneScenario):
    class Described(base):
        def _generate_params_to_config(self):
            return rows

        def _generate_constraints_tree(self):
            return tree

    args = (1, 0, 1) if base is TervaneScenario else ()
    s = Described(worked.launcher, worked.constraints(s_wall_time=1), "runtime", *args)
    for _ in range(3):
        fill()
        with tempfile.TemporaryDirectory() as out:
            try:
                s._generate_params_file(out if base is TervaneScenario else __import__("pathlib").Path(out))
            except Exception as e:
                print(base.__name__, type(e).__name__)
print("alive")
"""


def test_writers_survive_callbacks_that_empty_what_they_walk():
    code = textwrap.dedent(SCRIPT.format(root=str(ROOT), src=str(ROOT / "src")))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "alive"
