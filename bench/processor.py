"""Result processing: experiment log tables and scores.

Prints, measured in this run:
- `parse_scenario` over an experiment of 10,000 logs (1,000 tasks, 2
  solvers, 5 seeds, runsolver-stamped SAT outputs) against a straightforward
  implementation: one glob of the log tree per task, pathlib names per
  log, a DataFrame from dicts of cells;
- the score functions over a long result table of 100,000 rows (10 solvers,
  1,000 instances, 10 seeds) against a straightforward pandas
  implementation: rows selected per group with a boolean mask, `iterrows`,
  and the result appended row by row (`pd.concat`, pandas having no
  `DataFrame.append` any more);
- the growth of each of ours from an experiment or a table a tenth that size.
Both sides compute the same tables (checked before timing).
"""

import random
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from common import arguments, best_of, report
from quelmor.internalutils import general_parser
from quelmor.running import ParsingInfo, RunningScenario
from quelmor.running import processor

# ---------------------------------------------------------------- experiment


def write_experiment(folder, tasks, solvers, seeds, rng):
    """An experiment of len(tasks) * solvers * seeds logs: SAT outputs with
    runsolver's line stamps, some of them without an answer."""
    instances = [f"/bench/instances/family{t % 7}/inst{t:05d}.cnf" for t in range(tasks)]
    scenario = RunningScenario(instances)
    scenario.save(folder)
    scenario = RunningScenario.load_from_path(folder)
    for s in range(solvers):
        (Path(scenario.logs) / "output" / f"solver{s}").mkdir(parents=True)
        for t in range(tasks):
            for seed in range(seeds):
                lines = [f"0.00/0.00\tc solver{s} seed {seed}", "0.00/0.01\tc parsing done"]
                if rng.random() < 0.9:
                    cpu = rng.uniform(0, 100)
                    model = " ".join(str(v if rng.random() < 0.5 else -v) for v in range(1, 41))
                    lines += [f"{cpu:.2f}/{cpu + 0.05:.2f}\ts SATISFIABLE", f"{cpu:.2f}/{cpu + 0.05:.2f}\tv {model} 0"]
                name = scenario.log_path(f"solver{s}", t, seed, prefix=f"inst{t:05d}")
                name.write_text("\n".join(lines) + "\n")
    return scenario


def reference_parse_scenario(path, parsing_info):
    """A straightforward reading of the same log layout (instances shown by
    name): one glob per task."""
    runner = RunningScenario.load_from_path(Path(path))
    output = Path(runner.logs) / "output"
    all_logs, solvers, seeds = {}, set(), set()
    for i, instance in enumerate(runner.tasks):
        for log in output.glob(f"*/*_*_{i}.o"):
            solver = log.parent.name
            seed = log.with_suffix("").name.split("_")[-2]
            solvers.add(solver)
            seeds.add(seed)
            all_logs.setdefault(instance, []).append((log, seed, solver))
    columns, data, index = {}, {}, []
    for solver, parser in parsing_info.items():
        for name, tag in parser.tags.items():
            columns[(solver, name)] = None
            if not tag.save_history and tag.timestamp:
                for t in runner._get_time_types():
                    columns[(solver, f"{t}_time_{name}")] = None
    for instance, logs in all_logs.items():
        for log, seed, solver in logs:
            parsed = general_parser(log, parsing_info[solver], runner.timestamp, runner._get_time_types(), "s")
            key = (Path(instance).name, seed)
            if key not in index:
                index.append(key)
            for name, value in parsed.items():
                data.setdefault((solver, name), {})[key] = value
    return pd.DataFrame(data, index=pd.MultiIndex.from_tuples(index, names=["instance", "seed"]),
                        columns=pd.MultiIndex.from_tuples(list(columns)))


# ---------------------------------------------------------------- scores


def result_table(solvers, instances, seeds, rng):
    """A long result table: one row per run, about 10% without an answer."""
    rows = []
    for i in range(instances):
        for s in range(solvers):
            for seed in range(seeds):
                solved = rng.random() < 0.9
                rows.append({
                    "solver": f"solver{s}", "instance": f"inst{i:05d}.wcnf", "seed": seed,
                    "sat": "SATISFIABLE" if solved else None,
                    "cost": rng.randrange(0, 50) if solved else None,
                    "time_cost": round(rng.uniform(0, 300), 2) if solved else None,
                })
    rng.shuffle(rows)
    return pd.DataFrame(rows)


def _append(table, row):
    row = row.to_frame().T.infer_objects()
    return row if table is None else pd.concat([table, row])


def _rows_of(df, column, value):
    return df[df[column] == value]


def _finish(table, columns, index=True):
    if table is None:
        return pd.DataFrame({c: pd.Series(dtype="float64") for c in columns})
    if not index:
        table = table.reset_index(drop=True)
    return table


def ref_average_over_seeds(df, column):
    result = None
    for s in df["solver"].dropna().unique():
        of_s = _rows_of(df, "solver", s)
        acc = 0
        for i in of_s["instance"].dropna().unique():
            values = _rows_of(of_s, "instance", i)[column]
            acc += len(values.dropna(how="any").index) / len(values.index)
        result = _append(result, pd.Series({column: acc}, name=s))
    return _finish(result, [column])


def ref_par_score(df, objective, par, max_value):
    copy = df.copy()
    new = []
    for _, row in copy.iterrows():
        v = row[objective]
        new.append(par * max_value if v is None or np.isnan(v) or v > max_value else v)
    copy["par_" + format(objective, "")] = new
    return copy


def ref_virtual_best_solver(df):
    kept = df.dropna(subset=["cost"])
    result = None
    for i in kept["instance"].dropna().unique():
        best_cost, best_time, best_solver = float("inf"), float("inf"), None
        for _, row in _rows_of(kept, "instance", i).iterrows():
            c, t = row["cost"], row["time_cost"]
            if c < best_cost or (c == best_cost and t < best_time):
                best_cost, best_time, best_solver = c, t, row["solver"]
        result = _append(result, pd.Series({"cost": best_cost, "time_cost": best_time, "solver": best_solver}, name=i))
    return _finish(result, ["cost", "time_cost", "solver"])


def ref_get_scores(df):
    best = ref_virtual_best_solver(df)
    result = None
    for i in df["instance"].dropna().unique():
        of_i = _rows_of(df, "instance", i)
        for s in of_i["solver"].dropna().unique():
            scores = []
            for _, row in _rows_of(of_i, "solver", s).iterrows():
                cost = row["cost"]
                if pd.isna(cost):
                    scores.append(0)
                elif cost == 0:
                    scores.append(1)
                elif row["instance"] not in best.index:
                    scores.append(1)
                else:
                    scores.append(best.loc[row["instance"], "cost"] / cost)
            result = _append(result, pd.Series({"score": sum(scores) / len(scores), "solver": s, "instance": i}))
    return _finish(result, ["score", "solver", "instance"], index=False)


def ref_get_scores_solvers(df):
    scores = ref_get_scores(df)
    result = None
    for s in scores["solver"].unique():
        result = _append(result, pd.Series({"score": _rows_of(scores, "solver", s)["score"].mean()}, name=s))
    return _finish(result, ["score"])


def same(ours, theirs):
    """Equal values; text may be pandas' str on their side (None as NaN)."""
    ours, theirs = ours.copy(), theirs.copy()
    for column in theirs.columns:
        for table in (ours, theirs):
            if table[column].dtype == object:
                table[column] = table[column].where(table[column].notna(), np.nan)
        if theirs[column].dtype != ours[column].dtype:
            theirs[column] = theirs[column].astype(ours[column].dtype)
    pd.testing.assert_frame_equal(ours, theirs, check_index_type=False, check_column_type=False)


SCORE_FUNCTIONS = [
    ("average_over_seeds", lambda df: processor.average_over_seeds(df, "sat"),
     lambda df: ref_average_over_seeds(df, "sat")),
    ("par_score", lambda df: processor.par_score(df, "time_cost", 10, 200),
     lambda df: ref_par_score(df, "time_cost", 10, 200)),
    ("virtual_best_solver", processor.virtual_best_solver, ref_virtual_best_solver),
    ("get_scores", processor.get_scores, ref_get_scores),
    ("get_scores_solvers", processor.get_scores_solvers, ref_get_scores_solvers),
]


def main():
    args = arguments(__doc__.splitlines()[0], tasks=1000, instances=1000)
    rng = random.Random(7)

    with tempfile.TemporaryDirectory() as tmp:
        folder, small_folder = Path(tmp) / "experiment", Path(tmp) / "small"
        write_experiment(folder, args.tasks, 2, 5, rng)
        write_experiment(small_folder, max(1, args.tasks // 10), 2, 5, rng)
        info = ParsingInfo.from_template("sat")
        infos = {"solver0": info, "solver1": info}
        ours = processor.parse_scenario(folder, infos, trim_path="name")
        same(ours.sort_index(), reference_parse_scenario(folder, infos).sort_index())
        t_small = best_of(lambda: processor.parse_scenario(small_folder, infos, trim_path="name"))
        t_ours = best_of(lambda: processor.parse_scenario(folder, infos, trim_path="name"))
        t_ref = best_of(lambda: reference_parse_scenario(folder, infos), repeat=1)
        report(f"parse_scenario ({len(ours) * 2} logs)", t_ours, t_ref, "straightforward")
        print(f"{'':<40} growth per 10x logs {t_ours / t_small:5.1f}x")

    big = result_table(10, args.instances, 10, rng)
    small = result_table(10, max(1, args.instances // 10), 10, rng)
    print(f"score functions over {len(big)} rows (growth: {len(small)} -> {len(big)} rows)")
    for name, ours_fn, ref_fn in SCORE_FUNCTIONS:
        same(ours_fn(big), ref_fn(big))
        t_small = best_of(lambda: ours_fn(small))
        t_ours = best_of(lambda: ours_fn(big))
        t_ref = best_of(lambda: ref_fn(big), repeat=1)
        report(f"  {name}", t_ours, t_ref, "pandas masks")
        print(f"{'':<40} growth per 10x rows {t_ours / t_small:5.1f}x")


if __name__ == "__main__":
    sys.exit(main())
