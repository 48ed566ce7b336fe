"""Results example: two back ends run on a few instances under runsolver,
their logs read into a table, the models checked and the runs scored."""

import random
import sys
import tempfile
from pathlib import Path

from quelmor.blackbox import ExecutionConstraints, RunSolver, SystemBlackBox
from quelmor.formulas import CNF
from quelmor.running import ParsingInfo, RunningScenario, processor

# What each run executes: one of the package's back ends on a DIMACS file,
# printing the usual "s" and "v" lines.
SOLVER = """\
import sys
from quelmor.formulas.loaders import load_cnf
from quelmor.solvers.sat import Glucose41, Minisat22
solver = {"glucose": Glucose41, "minisat": Minisat22}[sys.argv[1]]()
solver.add_clauses(load_cnf(sys.argv[2]).clauses)
if solver.solve():
    print("s SATISFIABLE")
    print("v", " ".join(map(str, solver.model())), "0")
else:
    print("s UNSATISFIABLE")
"""


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        (tmp / "solve.py").write_text(SOLVER)
        rng = random.Random(3)
        tasks = []
        for i, clauses in enumerate((120, 170, 230)):  # around the 3-SAT threshold of 40 variables
            cnf = CNF()
            for _ in range(clauses):
                cnf.add_clause([rng.choice((-1, 1)) * rng.randint(1, 40) for _ in range(3)])
            cnf.write_dimacs_file(str(tmp / ("r%d.cnf" % i)))
            tasks.append(str(tmp / ("r%d.cnf" % i)))

        experiment = tmp / "experiment"
        RunningScenario(tasks).save(experiment)
        runner = RunningScenario.load_from_path(experiment)
        # runsolver stamps every line with its CPU and wall time.
        limits = ExecutionConstraints(RunSolver(timestamp=True), s_wall_time=10)
        for solver in ("glucose", "minisat"):
            box = SystemBlackBox([sys.executable, str(tmp / "solve.py"), solver, SystemBlackBox.Instance],
                                 constraints=limits)
            for task, instance in enumerate(runner.tasks):
                for seed in (1, 2):
                    log = runner.log_path(solver, task, seed, prefix=Path(instance).stem)
                    log.parent.mkdir(parents=True, exist_ok=True)
                    box.run(instance, seed, stdout=str(log))

        table = processor.parse_scenario(str(experiment), ParsingInfo.from_template("sat"))
        # One row per instance and seed, a column group per solver.
        print(table[[(s, f) for s in ("glucose", "minisat") for f in ("sat", "wall_time_sat")]].to_string())

        # One row per run, the instance as its path, for the checks and scores.
        long = table.stack(level=0, future_stack=True).rename_axis(["instance", "seed", "solver"]).reset_index()
        long["instance"] = [str(tmp / name) for name in long["instance"]]
        checked = processor.verify(long)
        print("models verified:", int(checked["verified"].sum()), "of", int((checked["sat"] == "SATISFIABLE").sum()))
        print("solved per solver:", processor.num_solved(long)["sat"].to_dict())
        scored = processor.par_score(long, "wall_time_sat", 10, 10)
        print("PAR10 wall time per solver:", scored.groupby("solver")["par_wall_time_sat"].mean().round(3).to_dict())


if __name__ == "__main__":
    main()
