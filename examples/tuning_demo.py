"""Tuning example: a configurable solving function, a command under limits,
a generated configurator scenario evaluated the way the configurator runs it,
and the best configuration saved as a runnable script.

The scenario reloads this module in child processes, so everything it pickles
lives at the top level here."""

import os
import random
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from quelmor.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
from quelmor.formulas import CNF
from quelmor.formulas.loaders import load_cnf
from quelmor.solvers.sat import Glucose41, Minisat22
from quelmor.tuning.basis import Categorical, Int, ac
from quelmor.tuning.configurators import SMACScenario
from quelmor.tuning.configurators.generic import save_configs_generic

SOLVERS = {"glucose": Glucose41, "minisat": Minisat22}
RESULT = re.compile(r"^Result of this algorithm run: (\w+), ([^,]+), [^,]+, ([^,]+),")


@ac
def solve(instance, seed, backend: Categorical("glucose", "minisat", default="glucose"),
          shuffles: Int(0, 3, default=0)):
    """Solves the DIMACS file `instance` with the chosen back end after
    `shuffles` seeded shufflings of the formula, and reports the calls made."""
    cnf = load_cnf(instance)
    for i in range(shuffles):
        cnf.shuffle(seed=seed + i)
    solver = SOLVERS[backend]()
    solver.add_clauses(cnf.clauses)
    sat = solver.solve()
    print("s", "SATISFIABLE" if sat else "UNSATISFIABLE", flush=True)
    print("calls:", 1 + shuffles, flush=True)
    return sat


def random_3sat(path, n, m, seed):
    rng = random.Random(seed)
    cnf = CNF()
    for _ in range(m):
        cnf.add_clause([rng.choice((-1, 1)) * rng.randint(1, n) for _ in range(3)])
    cnf.write_dimacs_file(str(path))


def command_under_limits(workdir):
    # A command with a placeholder for the instance, run under runsolver's limits.
    box = SystemBlackBox(["sh", "-c", "grep -c ' 0$' " + SystemBlackBox.Instance])
    box.constraints = ExecutionConstraints(RunSolver(), s_wall_time=5, s_real_memory="100M")
    box.run(str(workdir / "inst0.cnf"), 1)
    print("clause lines counted by a shell under runsolver:", box.stdout.strip(),
          "| status:", box.returncode,
          "| report:", {k: box.completed_enforcer[k] for k in ("solver_status", "max_wall_time", "max_mem")})


def evaluate(scenario, config, instance, seed):
    """One evaluation as SMAC starts it: the wrapper with the instance, its
    specifics, the cut-off, the run length, the seed and the parameter pairs."""
    argv = [str(scenario / "wrapper.sh"), instance, "0", "5", "2147483647", str(seed)]
    for name, value in config.items():
        argv += ["-" + name, value]
    done = subprocess.run(argv, capture_output=True, text=True)
    for line in done.stdout.splitlines():
        if m := RESULT.match(line):
            return m.group(1), float(m.group(3))
    raise RuntimeError("no result line:\n" + done.stdout + done.stderr)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        instances = []
        for i in range(2):
            random_3sat(tmp / ("inst%d.cnf" % i), 40, 160, seed=i)
            instances.append(str(tmp / ("inst%d.cnf" % i)))
        command_under_limits(tmp)

        limits = ExecutionConstraints(RunSolver(), s_wall_time=5, s_real_memory="500M")
        scenario = tmp / "scenario"
        SMACScenario(solve, limits, "quality", quality_regex=r"calls: (\d+)", input_data=instances,
                     data_kwarg="instance", seed_kwarg="seed").generate_scenario(str(scenario))
        print("scenario files:", sorted(p.name for p in scenario.iterdir()))
        print((scenario / "params.pcs").read_text().strip())

        # The tool-side names come from params.pcs.
        names = [line.split()[0] for line in (scenario / "params.pcs").read_text().splitlines() if line.strip()]
        backend, shuffles = (next(n for n in names if n.endswith(key)) for key in ("backend", "shuffles"))
        configs = [{backend: b, shuffles: s} for b in ("glucose", "minisat") for s in ("0", "2")]
        scores = []
        for config in configs:
            results = [evaluate(scenario, config, inst, seed=7) for inst in instances]
            scores.append(sum(q for _, q in results))
            print("evaluated", config, "->", results)
        best = configs[scores.index(min(scores))]
        print("best configuration:", best)

        saved = tmp / "saved"
        save_configs_generic({"best": best}, str(saved), str(scenario), "best")
        done = subprocess.run(["bash", str(saved / "best.sh"), instances[0], "7"],
                              capture_output=True, text=True, check=True)
        print("saved script prints:", done.stdout.strip().splitlines())


if __name__ == "__main__":
    main()
