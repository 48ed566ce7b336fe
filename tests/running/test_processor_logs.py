import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quelmor.internalutils import get_program
from quelmor.running import ParsingInfo, RunningScenario, processor
from quelmor.running.processor import parse_scenario

SAT = "0.10/0.20\tc a solver\n0.10/0.25\ts SATISFIABLE\n0.10/0.30\tv 1 -2 0\n"
UNSAT = "0.50/0.60\ts UNSATISFIABLE\n"
SAT_INFO = ParsingInfo.from_template("sat")


def status_info():
    info = ParsingInfo()
    info.add_filter("sat", r"^s (\w+)", timestamp=True)
    return info


# ---------------------------------------------------------------- real runs


SOLVER = """\
import sys
from pysat.formula import CNF
from pysat.solvers import Solver
formula = CNF(from_file=sys.argv[2])
print("c solving", sys.argv[2], "with", sys.argv[1], flush=True)
with Solver(name=sys.argv[1], bootstrap_with=formula.clauses) as s:
    if s.solve():
        print("s SATISFIABLE")
        print("v " + " ".join(map(str, s.get_model())) + " 0")
    else:
        print("s UNSATISFIABLE")
"""


@pytest.fixture(scope="module")
def solved(tmp_path_factory):
    """An experiment of two instances run by two python-sat solvers under
    runsolver, which stamps every output line."""
    root = tmp_path_factory.mktemp("solved")
    (root / "solve.py").write_text(SOLVER)
    (root / "inst").mkdir()
    sat, unsat = root / "inst" / "sat.cnf", root / "inst" / "unsat.cnf"
    sat.write_text("p cnf 3 3\n1 2 0\n-1 3 0\n-3 -2 0\n")
    unsat.write_text("p cnf 1 2\n1 0\n-1 0\n")
    RunningScenario([sat, unsat]).save(root / "exp")
    runner = RunningScenario.load_from_path(root / "exp")
    runsolver = get_program("runsolver")
    for solver in ("minisat22", "glucose4"):
        for task, instance in enumerate(runner.tasks):
            log = runner.log_path(solver, task, 1, prefix=Path(instance).stem)
            log.parent.mkdir(parents=True, exist_ok=True)
            subprocess.run([runsolver, "--timestamp", "-w", os.devnull, "-o", log,
                            sys.executable, root / "solve.py", solver, instance], check=True, capture_output=True)
    return root


def test_real_runs(solved):
    df = parse_scenario(solved / "exp", SAT_INFO)
    assert list(df.index) == ["sat.cnf", "unsat.cnf"] and df.index.name is None
    assert list(df.columns) == [(s, f) for s in ("glucose4", "minisat22")
                                for f in ("seed", "sat", "cpu_time_sat", "wall_time_sat", "model")]
    for s in ("glucose4", "minisat22"):
        assert df[(s, "sat")].tolist() == ["SATISFIABLE", "UNSATISFIABLE"]
        assert df[(s, "seed")].tolist() == ["1", "1"]
        assert df[(s, "wall_time_sat")].dtype == np.float64 and (df[(s, "wall_time_sat")] >= 0).all()
        assert df[(s, "model")].iloc[1] is None and len(df[(s, "model")].iloc[0]) == 3
    # The same table in long form: the models are checked against the instances.
    long = df.stack(level=0, future_stack=True).rename_axis(["instance", "solver"]).reset_index()
    long["instance"] = [str(solved / "inst" / i) for i in long["instance"]]
    checked = processor.verify(long)
    assert checked["verified"].tolist() == [True, True, False, False]
    assert processor.num_solved(long)["sat"].tolist() == [2.0, 2.0]


# ---------------------------------------------------------------- discovery


def test_log_names_and_places(experiment, monkeypatch):
    tasks = [f"/d/i{t}.cnf" for t in range(14)]
    folder = experiment(tasks, {("s", 13, 7, "a_b"): SAT})
    out = folder / "output"
    for name in ("s/x_3.o", "s/a_b_03.o", "s/a_b_7_3.O", "a_b_1_3.o", "s/deep/a_b_1_3.o", "s/a_b_7_14.o"):
        (out / name).parent.mkdir(parents=True, exist_ok=True)
        (out / name).write_text(SAT)
    (out / "s" / "d_e_3.o").mkdir()
    seen = []
    real = processor.general_parser
    monkeypatch.setattr(processor, "general_parser", lambda path, *args: seen.append(path) or real(path, *args))
    df = parse_scenario(folder, SAT_INFO, trim_path="full")
    # a_b_7_13.o is the log of task 13 (not of task 3), with seed 7.
    assert list(df.index) == ["/d/i13.cnf"] and df["seed"].tolist() == ["7"]
    assert seen == [out / "s" / "a_b_7_13.o"] and isinstance(seen[0], Path)


@pytest.mark.parametrize("logs", [{}, {("s", 0, 1, ""): SAT}])
def test_no_logs(experiment, logs):
    folder = experiment(["/d/a.cnf"], logs)
    (folder / "output" / "s").mkdir(parents=True, exist_ok=True)
    (folder / "output" / "s" / "x_0.o").write_text(SAT)  # one underscore only
    if logs:
        (folder / "output" / "s" / "_1_0.o").unlink()
    with pytest.raises(ValueError, match="^No logs found$"):
        parse_scenario(folder, SAT_INFO)


def test_missing_experiment(tmp_path):
    with pytest.raises(FileNotFoundError):
        parse_scenario(tmp_path, SAT_INFO)


# ---------------------------------------------------------------- instances and logs shown


@pytest.mark.parametrize("tasks, trim, shown", [
    (["/d/inst1.cnf", "/d/inst2.cnf"], "common", ["inst1.cnf", "inst2.cnf"]),  # not ../inst1.cnf
    (["/d/a.cnf", "/d/b.cnf"], True, ["a.cnf", "b.cnf"]),
    (["/d/x/a.cnf", "/d/y/z/a.cnf"], "common", ["x/a.cnf", "y/z/a.cnf"]),
    (["/d/a.cnf"], "common", ["."]),
    (["/d/x/a.cnf", "/d/y/b.cnf"], "name", ["a.cnf", "b.cnf"]),
    (["/d/x/a.cnf", "rel/b.cnf"], False, ["/d/x/a.cnf", "rel/b.cnf"]),
    (["/d/x/a.cnf", "rel/b.cnf"], "full", ["/d/x/a.cnf", "rel/b.cnf"]),
    (["/d/x/a.cnf", "rel/b.cnf"], 1, ["/d/x/a.cnf", "rel/b.cnf"]),  # 1 passes the check, but is not True
])
def test_trim_path(experiment, tasks, trim, shown):
    folder = experiment(tasks, {("s", t, 1): SAT for t in range(len(tasks))})
    assert list(parse_scenario(folder, SAT_INFO, trim_path=trim).index) == shown


def test_trim_common_mixes_relative_and_absolute(experiment, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    folder = experiment([str(tmp_path / "d" / "a.cnf"), "d/e/b.cnf"], {("s", 0, 1): SAT, ("s", 1, 1): SAT})
    assert list(parse_scenario(folder, SAT_INFO).index) == ["a.cnf", "e/b.cnf"]


@pytest.mark.parametrize("solvers, add_logs, shown", [
    (["s"], True, ["."]),
    (["s"], "full", ["{out}/s/run_1_0.o"]),
    (["s", "t"], "trimmed", ["s/run_1_0.o", "t/run_1_0.o"]),
    (["s", "t"], "full", ["{out}/s/run_1_0.o", "{out}/t/run_1_0.o"]),
])
def test_add_logs(experiment, solvers, add_logs, shown):
    folder = experiment(["/d/a.cnf"], {(s, 0, 1): SAT for s in solvers})
    df = parse_scenario(folder, status_info(), add_logs=add_logs)
    values = [df["logs_path"].iloc[0]] if len(solvers) == 1 else [df[(s, "logs_path")].iloc[0] for s in solvers]
    assert values == [v.format(out=folder / "output") for v in shown]


def test_trimmed_logs_of_one_solver(experiment):
    folder = experiment(["/d/a.cnf", "/d/b.cnf"], {("s", 0, 1): SAT, ("s", 1, 1): SAT})
    df = parse_scenario(folder, status_info(), add_logs="trimmed")
    assert df["logs_path"].tolist() == ["run_1_0.o", "run_1_1.o"]
    assert list(df.columns) == ["seed", "logs_path", "sat", "cpu_time_sat", "wall_time_sat", "solver"]


# ---------------------------------------------------------------- index shapes


def test_one_solver_several_seeds(experiment):
    folder = experiment(["/d/a.cnf", "/d/b.cnf"], {("s", 0, 1): SAT, ("s", 0, 2): UNSAT, ("s", 1, 1): SAT})
    df = parse_scenario(folder, status_info())
    assert list(df.index) == [("a.cnf", "1"), ("a.cnf", "2"), ("b.cnf", "1")]
    assert df.index.names == ["instance", "seed"]
    assert list(df.columns) == ["sat", "cpu_time_sat", "wall_time_sat", "solver"]
    assert df["sat"].tolist() == ["SATISFIABLE", "UNSATISFIABLE", "SATISFIABLE"]
    assert df["cpu_time_sat"].tolist() == [0.1, 0.5, 0.1] and df["solver"].tolist() == ["s"] * 3


def test_one_seed_several_solvers(experiment):
    folder = experiment(["/d/a.cnf", "/d/b.cnf"], {("s", 0, 1): SAT, ("t", 1, 1): UNSAT})
    df = parse_scenario(folder, status_info())
    assert list(df.index) == ["a.cnf", "b.cnf"]
    assert list(df.columns) == [(s, f) for s in "st" for f in ("seed", "sat", "cpu_time_sat", "wall_time_sat")]
    assert df.columns.names == [None, None]
    assert df[("s", "sat")].tolist()[0] == "SATISFIABLE" and pd.isna(df[("s", "sat")].iloc[1])
    assert df[("s", "cpu_time_sat")].dtype == np.float64


def test_no_simplification(experiment):
    folder = experiment(["/d/a.cnf"], {("s", 0, 1): SAT})
    df = parse_scenario(folder, status_info(), simplify_index=False)
    assert list(df.index) == [(".", "1")]
    assert list(df.columns) == [("s", "sat"), ("s", "cpu_time_sat"), ("s", "wall_time_sat")]


def test_seed_texts(experiment):
    folder = experiment(["/d/a.cnf"], {("s", 0, "1"): SAT, ("s", 0, "01"): UNSAT})
    df = parse_scenario(folder, status_info(), trim_path="name")
    assert list(df.index) == [("a.cnf", "01"), ("a.cnf", "1")]


def test_coinciding_rows_are_kept(experiment):
    # Two instances shown by one name, and one instance run twice with one
    # seed by one solver: every log keeps a row (they used to overwrite
    # each other).
    tasks = ["/d/x/a.cnf", "/d/y/a.cnf", "/d/x/a.cnf"]
    folder = experiment(tasks, {("s", 0, 1): SAT, ("s", 1, 1): UNSAT, ("s", 2, 1): SAT,
                                ("t", 0, 1): UNSAT, ("t", 1, 1): SAT})
    df = parse_scenario(folder, status_info(), trim_path="name")
    assert list(df.index) == ["a.cnf"] * 3
    assert df[("s", "sat")].tolist() == ["SATISFIABLE", "SATISFIABLE", "UNSATISFIABLE"]
    assert df[("t", "sat")].tolist()[0::2] == ["UNSATISFIABLE", "SATISFIABLE"] and pd.isna(df[("t", "sat")].iloc[1])


# ---------------------------------------------------------------- parsing information


def test_parsing_info_per_solver(experiment):
    folder = experiment(["/d/a.cnf"], {("s", 0, 1): SAT, ("t", 0, 1): SAT})
    model = ParsingInfo()
    model.add_filter("model", r"^v (.*)", cast_to=lambda t: [int(x) for x in t.split() if x != "0"], join=True)
    df = parse_scenario(folder, {"s": status_info(), "t": model, "extra": SAT_INFO})
    assert list(df.columns) == ([("s", f) for f in ("seed", "sat", "cpu_time_sat", "wall_time_sat")]
                                + [("t", "seed"), ("t", "model")]
                                + [("extra", f) for f in ("seed", "sat", "cpu_time_sat", "wall_time_sat", "model")])
    assert df[("t", "model")].iloc[0] == [1, -2]
    # Columns of a solver without logs stay empty.
    assert df["extra"].isna().all().all() and (df["extra"].dtypes == object).all()


def test_parsing_info_errors(experiment):
    folder = experiment(["/d/a.cnf"], {("s", 0, 1): SAT, ("t", 0, 1): SAT})
    with pytest.raises(ValueError, match="^No parsing info found for the solver t$"):
        parse_scenario(folder, {"s": SAT_INFO})
    with pytest.raises(TypeError, match=r"^unexpected instance of <class 'int'> in parsing_info$"):
        parse_scenario(folder, {"s": SAT_INFO, "t": 3})
    with pytest.raises(TypeError, match=r"^unexpected instance of <class 'str'> in parsing_info$"):
        parse_scenario(folder, "sat")
    with pytest.raises(ValueError, match="^invalid trim_path value$"):
        parse_scenario(folder, SAT_INFO, trim_path="short")
    with pytest.raises(ValueError, match="^invalid add_logs value$"):
        parse_scenario(folder, SAT_INFO, add_logs="yes")


def test_nothing_to_parse(experiment):
    folder = experiment(["/d/a.cnf"], {("s", 0, 1): SAT})
    with pytest.raises(ValueError, match="^Nothing to parse. Please expand ParsingInfo$"):
        parse_scenario(folder, ParsingInfo(), simplify_index=False)
    df = parse_scenario(folder, ParsingInfo())
    assert list(df.columns) == ["seed", "solver"] and df.loc["."].tolist() == ["1", "s"]


def test_parser_calls_and_time_columns(experiment, monkeypatch):
    folder = experiment(["/d/a.cnf"], {("s", 0, 1): SAT}, timestamp="stamps", time_types=["wall", "cpu"])
    info = ParsingInfo()
    info.add_filter("sat", r"^s (\w+)", timestamp=True)
    info.add_filter("lines", r"^(\w)", save_history=True, timestamp=True)  # history: no time columns
    info.add_filter("model", r"^v (.*)")                                   # no timestamp: none either
    calls = []

    def fake(path, parsing_info, timestamp, time_types, time_scale):
        calls.append((path, parsing_info, timestamp, time_types, time_scale))
        time_types.append("consumed")
        return [("sat", "S"), ("wall_time_sat", 1.5), ("lines_time", 2), ("undeclared", 3), ("seed", "x")]

    monkeypatch.setattr(processor, "general_parser", fake)
    df = parse_scenario(folder, info, trim_path="name", time_scale="ms")
    assert list(df.columns) == ["seed", "sat", "wall_time_sat", "cpu_time_sat", "lines", "model", "solver"]
    # Parsed values replace the row's own; undeclared names are dropped.
    assert df.loc["a.cnf", "seed"] == "x" and df.loc["a.cnf", "wall_time_sat"] == 1.5
    assert df["cpu_time_sat"].isna().all()
    [(path, parsing_info, timestamp, time_types, time_scale)] = calls
    assert (parsing_info, timestamp, time_types[:2], time_scale) == (info, "stamps", ["wall", "cpu"], "ms")


def test_time_scale(experiment):
    folder = experiment(["/d/a.cnf"], {("s", 0, 1): SAT})
    df = parse_scenario(folder, status_info(), time_scale="ms")
    assert df["cpu_time_sat"].tolist() == [100.0] and df["wall_time_sat"].tolist() == [250.0]


def test_cell_types(experiment):
    # Numbers with gaps are floats, texts are objects (None kept), a column
    # no log fills is object NaN.
    folder = experiment(["/d/a.cnf", "/d/b.cnf"], {("s", 0, 1): "o 12\nk ab\n", ("s", 1, 1): "k cd\n"})
    info = ParsingInfo()
    info.add_filter("cost", r"^o (\d+)")
    info.add_filter("key", r"^k (\w+)")
    info.add_filter("never", r"^never")
    df = parse_scenario(folder, info)
    assert df["cost"].dtype == np.float64 and df["cost"].iloc[0] == 12.0 and np.isnan(df["cost"].iloc[1])
    assert df["key"].dtype == object and df["key"].tolist() == ["ab", "cd"]
    assert df["never"].dtype == object and df["never"].tolist() == [None, None]
    assert df["seed"].dtype == object and df.index.dtype == object
