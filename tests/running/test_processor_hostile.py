import os
import subprocess
import sys
import textwrap

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "src")

SCRIPT = r'''
import gc
import tempfile

import pandas as pd

from quelmor.running import ParsingInfo, RunningScenario, processor

TABLE = None
MUTATIONS = [0]


class Mutating:
    """Equal to its twins; comparing replaces the table's values under the
    function's feet."""

    def __init__(self, key):
        self.key = key

    def __hash__(self):
        return hash(self.key)

    def __eq__(self, other):
        if TABLE is not None and MUTATIONS[0] < 3:
            MUTATIONS[0] += 1
            for column in ("solver", "instance", "cost", "model"):
                if column in TABLE and TABLE[column].dtype == object:
                    TABLE.loc[:, column] = [Mutating(str(i)) for i in range(len(TABLE))]
            gc.collect()
        return isinstance(other, Mutating) and self.key == other.key

    def __lt__(self, other):
        return self.__eq__(other) and False

    def __float__(self):
        return 1.0


class Raising(Mutating):
    __hash__ = Mutating.__hash__

    def __eq__(self, other):
        raise RuntimeError("no comparing")


def outcome(fn):
    try:
        fn()
    except Exception as e:
        return type(e).__name__
    return "ok"


def tables(value):
    global TABLE
    MUTATIONS[0] = 0
    rows = [[value("s"), value("i"), value(3), 1.0, value([1])] for _ in range(50)]
    TABLE = pd.DataFrame(rows, columns=["solver", "instance", "cost", "time_cost", "model"])
    TABLE["score"] = 0.5
    TABLE["sat"] = pd.Series([value("x")] * 50, dtype=object)
    return TABLE


FUNCTIONS = {
    "average_over_seeds": lambda df: processor.average_over_seeds(df, "sat"),
    "virtual_best_solver": processor.virtual_best_solver,
    "get_scores": processor.get_scores,
    "get_scores_solvers": processor.get_scores_solvers,
    "par_score": lambda df: processor.par_score(df, "cost", 10, 2),
    "verify": processor.verify,
}
results = {}
for kind in (Mutating, Raising):
    for name, fn in FUNCTIONS.items():
        results[kind.__name__, name] = outcome(lambda: fn(tables(kind)))
TABLE = None

# The log parser and the parsing information may misbehave too.
with tempfile.TemporaryDirectory() as tmp:
    runner = RunningScenario(["/d/a.cnf", "/d/b.cnf"])
    runner.save(tmp)
    runner = RunningScenario.load_from_path(tmp)
    for t in range(2):
        log = runner.log_path("s", t, 1)
        log.parent.mkdir(parents=True, exist_ok=True)
        log.write_text("s SATISFIABLE\n")
    info = ParsingInfo.from_template("sat")
    real = processor.general_parser

    class Shrinking(dict):
        def items(self):
            self.clear()
            return iter([("sat", 1), ("model", [])])

    parsers = {
        "raising": lambda *a: (_ for _ in ()).throw(OSError("gone")),
        "pairs": lambda *a: [("sat", 1), ("model", Mutating("m"))],
        "shrinking": lambda *a: Shrinking(sat=1),
        "number": lambda *a: 5,
    }
    for name, parser in parsers.items():
        processor.general_parser = parser
        results["parser", name] = outcome(lambda: processor.parse_scenario(tmp, info))
    processor.general_parser = real

    class Tags(dict):
        def items(self):
            info.tags.clear()
            return iter([("sat", 1)])

    odd = ParsingInfo()
    odd.tags = Tags(sat=info.tags["sat"])
    results["tags"] = outcome(lambda: processor.parse_scenario(tmp, odd))
print(repr(results))
'''


def test_hostile_values_and_callbacks():
    env = dict(os.environ, PYTHONPATH=SRC)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    results = eval(done.stdout)
    # Comparisons that replace the table's values leave the call working on
    # what it read; errors they raise reach the caller.
    for name in ("average_over_seeds", "virtual_best_solver", "verify"):
        assert results["Mutating", name] == "ok"
    for name in ("average_over_seeds", "virtual_best_solver", "get_scores", "get_scores_solvers", "verify"):
        assert results["Raising", name] == "RuntimeError"
    assert results["Mutating", "par_score"] == results["Raising", "par_score"] == "TypeError"  # np.isnan
    assert {k[1]: v for k, v in results.items() if k[0] == "parser"} == {
        "raising": "OSError", "pairs": "ok", "shrinking": "ok", "number": "TypeError"}
    assert results["tags"] == "AttributeError"
