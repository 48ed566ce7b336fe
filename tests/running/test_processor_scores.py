import math

import numpy as np
import pandas as pd
import pytest

from quelmor.running import processor

NaN = float("nan")


def table(rows, columns=("solver", "instance", "cost", "time_cost")):
    return pd.DataFrame([dict(zip(columns, row)) for row in rows], columns=list(columns))


# ---------------------------------------------------------------- average_over_seeds, num_solved


def test_average_over_seeds():
    df = table([("s", "A", 1), ("s", "A", None), ("s", "A", 2), ("s", "B", 5), ("t", "A", None), ("t", "B", NaN)],
               ("solver", "instance", "v"))
    result = processor.average_over_seeds(df, "v")
    assert list(result.index) == ["s", "t"] and list(result.columns) == ["v"]
    assert result["v"].dtype == np.float64 and result.index.dtype == object
    # Two of three seeds on A, the one seed on B.
    assert result.loc["s", "v"] == 2 / 3 + 1 == 1.6666666666666665
    assert result.loc["t", "v"] == 0.0
    assert "v" in df.columns and list(df.columns) == ["solver", "instance", "v"]


def test_num_solved_counts_any_answer():
    df = table([("s", "A", False), ("s", "B", None), ("s", "C", NaN), ("s", "D", "SATISFIABLE")],
               ("solver", "instance", "sat"))
    assert processor.num_solved(df).loc["s", "sat"] == 2.0


def test_num_solved_goes_through_the_module_name(monkeypatch):
    calls = []
    monkeypatch.setattr(processor, "average_over_seeds", lambda df, column: calls.append(column) or "patched")
    assert processor.num_solved(pd.DataFrame()) == "patched" and calls == ["sat"]


@pytest.mark.parametrize("fn", [lambda df: processor.average_over_seeds(df, "cost"), processor.get_scores,
                                processor.virtual_best_solver, processor.get_scores_solvers])
def test_runs_without_solver_or_instance_are_left_out(fn):
    # A missing value selects no row: such runs belong to no group (they
    # used to end in a division by zero).
    clean = table([("s", "A", 3, 1.0), ("t", "A", 4, 1.0), ("s", "B", None, 2.0)])
    dirty = pd.concat([clean, table([(None, "A", 100, 0.0), ("s", None, 1, 0.0), (NaN, NaN, 1, 0.0),
                                     ("u", None, 1, 0.0)])], ignore_index=True)
    pd.testing.assert_frame_equal(fn(dirty), fn(clean))


# ---------------------------------------------------------------- par_score


def test_par_score():
    df = pd.DataFrame({"t": pd.Series([300, 301, NaN, None], dtype=object, index=list("wxyz")),
                       "other": list("abcd")}, index=list("wxyz"))
    result = processor.par_score(df, "t", 10, 300)
    assert result["par_t"].tolist() == [300, 3000, 3000, 3000]
    assert list(result.columns) == ["t", "other", "par_t"] and list(result.index) == list("wxyz")
    assert list(df.columns) == ["t", "other"]
    # A float column: NaN and None are both NaN there.
    floats = processor.par_score(pd.DataFrame({"t": [300, 301, NaN, None]}), "t", 10, 300)
    assert floats["par_t"].tolist() == [300.0, 3000.0, 3000.0, 3000.0] and floats["par_t"].dtype == np.float64
    # The result is a table of its own.
    result.loc["w", "t"] = 1
    assert df.loc["w", "t"] == 300
    # On its own result the column is replaced where it stands.
    again = processor.par_score(result.assign(t=[1, 2, 3, 4]), "t", 10, 300)
    assert list(again.columns) == ["t", "other", "par_t"] and again["par_t"].tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize("values, par, max_value, expected", [
    ([1, 5, 3], 2, 4, [1, 8, 3]),
    ([1, 2], 0.5, 4, [1, 2]),
    ([1, 5], 0.5, 4, [1, 2.0]),
    ([1.0, NaN, 4.5], 10, 4, [1.0, 40.0, 40.0]),
    ([1, 5], 2**70, 4, [1, 2**72]),
    ([1.0, 5.0], True, 4, [1.0, 4]),
])
def test_par_score_types(values, par, max_value, expected):
    # The new column is what pandas makes of the list of new values.
    column = processor.par_score(pd.DataFrame({"x": values}), "x", par, max_value)["par_x"]
    assert column.tolist() == expected and column.dtype == pd.Series(expected).dtype


def test_par_score_objective_names_and_values():
    df = pd.DataFrame({5: [1, 2**70, 7.5], "x": [pd.NA, 1, 2]})
    assert processor.par_score(df, 5, 2, 10)["par_5"].tolist() == [1, 20, 7.5]
    assert processor.par_score(df, "x", 2, 10)["par_x"].tolist() == [20, 1, 2]
    with pytest.raises(TypeError):
        processor.par_score(pd.DataFrame({"t": ["slow"]}), "t", 10, 300)
    with pytest.raises(KeyError):
        processor.par_score(df, "missing", 10, 300)


# ---------------------------------------------------------------- virtual_best_solver


def test_virtual_best_solver():
    df = table([
        ("a", "i1", 5, 1), ("b", "i1", 3, 9), ("c", "i1", 3, 2),   # lower time at equal cost
        ("a", "i2", None, 0), ("b", "i2", None, 0),                # no cost: no row
        ("a", "i3", 4, 7), ("b", "i3", 4, 7),                      # full tie: first stays
        ("b", "i4", None, 1), ("a", "i4", 8, 30),                  # missing costs ignored
    ])
    best = processor.virtual_best_solver(df)
    assert list(best.index) == ["i1", "i3", "i4"] and list(best.columns) == ["cost", "time_cost", "solver"]
    assert best.to_dict("list") == {"cost": [3, 4, 8], "time_cost": [2, 7, 30], "solver": ["c", "a", "a"]}
    assert [best[c].dtype for c in best] == [np.int64, np.int64, object]


def test_virtual_best_solver_keeps_costs_as_numbers():
    # Costs used to be truncated (3.7 and 3.2 both 3, a tie decided by time).
    df = table([("a", "i", 3.7, 1.0), ("b", "i", 3.2, 5.0), ("a", "j", 2.7, 1.0), ("b", "j", 2.9, 0.5)])
    best = processor.virtual_best_solver(df)
    assert best.to_dict("list") == {"cost": [3.2, 2.7], "time_cost": [5.0, 1.0], "solver": ["b", "a"]}
    assert best["cost"].dtype == np.float64


def test_virtual_best_solver_times_and_errors():
    # A missing time wins no tie; the winner on cost brings its time along.
    df = table([("a", "i", 3, None), ("b", "i", 3, 1.0), ("c", "j", 2, 4.0), ("d", "j", 2, None)])
    best = processor.virtual_best_solver(df)
    assert best["solver"].tolist() == ["a", "c"] and math.isnan(best.loc["i", "time_cost"])
    with pytest.raises(KeyError, match='df does not have a "cost" column'):
        processor.virtual_best_solver(df.drop(columns="cost"))
    with pytest.raises(KeyError, match="time_cost"):
        processor.virtual_best_solver(df.drop(columns="time_cost"))
    with pytest.raises(TypeError):
        processor.virtual_best_solver(table([("a", "i", "3", 1)]))
    empty = processor.virtual_best_solver(table([("a", "i", None, 1)]))
    assert len(empty) == 0 and [empty[c].dtype for c in empty] == [np.int64, np.int64, object]


# ---------------------------------------------------------------- get_scores, get_scores_solvers


def test_get_scores():
    df = table([
        ("a", "zero", 0, 1), ("b", "zero", 0, 1), ("c", "zero", None, 1),   # cost 0 scores 1, None 0
        ("a", "vbs0", 0, 1), ("b", "vbs0", 5, 1),                            # best 0: 5 scores 0.0
        ("a", "frac", 2.7, 1), ("b", "frac", 5.4, 1),                         # 2.7 is the best itself
        ("a", "seeds", 2, 1), ("a", "seeds", 4, 2), ("b", "seeds", 2, 3),    # seeds 1 and 0.5
    ])
    scores = processor.get_scores(df)
    assert list(scores.columns) == ["score", "solver", "instance"]
    assert [scores[c].dtype for c in scores] == [np.float64, object, object]
    assert list(scores.index) == list(range(9)) and isinstance(scores.index, pd.RangeIndex)
    got = {(i, s): v for v, s, i in scores.itertuples(index=False)}
    assert got == {("zero", "a"): 1.0, ("zero", "b"): 1.0, ("zero", "c"): 0.0, ("vbs0", "a"): 1.0,
                   ("vbs0", "b"): 0.0, ("frac", "a"): 1.0, ("frac", "b"): 0.5, ("seeds", "a"): 0.75,
                   ("seeds", "b"): 1.0}
    # Rows come per instance, then per solver, in order of appearance.
    assert list(zip(scores["instance"], scores["solver"]))[:4] == [("zero", "a"), ("zero", "b"), ("zero", "c"),
                                                                   ("vbs0", "a")]


def test_get_scores_counts_nan_cost_as_unsolved():
    # A NaN cost used to give NaN (on an instance with a best) or 1 (without),
    # dropping out of the means; it is a run without a solution, like None.
    df = table([("a", "i", 4, 1), ("b", "i", NaN, 1), ("b", "i", 8, 1), ("a", "j", NaN, 1), ("b", "j", None, 1)])
    got = {(i, s): v for v, s, i in processor.get_scores(df).itertuples(index=False)}
    assert got == {("i", "a"): 1.0, ("i", "b"): 0.25, ("j", "a"): 0.0, ("j", "b"): 0.0}
    solvers = processor.get_scores_solvers(df)
    assert solvers["score"].tolist() == [0.5, 0.125]


INF = float("inf")


@pytest.mark.parametrize("none_found", [INF, -INF])
def test_runs_without_a_finite_cost_are_unsolved(none_found):
    # On an instance nobody solved the best cost was inf (or -inf), every run
    # scored inf/inf = NaN and the instance dropped out of the means: "a"
    # got 1.0 for solving one of its two instances.
    df = table([("a", "i", 1, 1), ("b", "i", 2, 1), ("a", "j", none_found, 1), ("b", "j", none_found, 2),
                ("a", "k", 4, 1), ("b", "k", none_found, 1)])
    best = processor.virtual_best_solver(df)
    assert best.to_dict("list") == {"cost": [1, 4], "time_cost": [1, 1], "solver": ["a", "a"]}
    got = {(i, s): v for v, s, i in processor.get_scores(df).itertuples(index=False)}
    assert got == {("i", "a"): 1.0, ("i", "b"): 0.5, ("j", "a"): 0.0, ("j", "b"): 0.0, ("k", "a"): 1.0,
                   ("k", "b"): 0.0}
    assert processor.get_scores_solvers(df)["score"].tolist() == [2 / 3, 0.5 / 3]


def reference_scores(df):
    """get_scores_solvers in plain pandas: a run whose cost is missing or not
    finite has no solution and scores 0; a cost of 0 scores 1; any other the
    instance's best cost over its own."""
    cost = pd.to_numeric(df["cost"], errors="coerce").astype(float)
    solved = np.isfinite(cost)
    best = cost[solved].groupby(df["instance"][solved]).min()
    ratio = df["instance"].map(best) / cost
    score = np.where(~solved, 0.0, np.where(cost == 0, 1.0, ratio))
    pairs = df.assign(score=score).groupby(["instance", "solver"], sort=False)["score"].mean().reset_index()
    return pairs.groupby("solver", sort=False)["score"].mean()


@pytest.mark.parametrize("seed", range(6))
def test_scores_match_a_pandas_recomputation(seed):
    rng = np.random.default_rng(seed)
    n = 400
    costs = rng.choice([None, NaN, INF, -INF, 0, 0.5, 1, 2, 3, 7, 12.5, 40], n).tolist()
    df = pd.DataFrame({"solver": rng.choice(list("abcd"), n), "instance": rng.choice([f"i{k}" for k in range(30)], n),
                       "cost": pd.Series(costs, dtype=object if seed % 2 else float), "time_cost": rng.random(n)})
    got = processor.get_scores_solvers(df)["score"].to_dict()
    expected = reference_scores(df).to_dict()
    assert got == pytest.approx(expected, rel=1e-12) and not any(map(math.isnan, got.values()))


def test_get_scores_solvers():
    df = table([("a", "i", 1, 1), ("a", "i", 2, 1), ("a", "i", 4, 1), ("b", "i", 1, 1),
                ("b", "j", 3, 1), ("a", "j", 6, 1)])
    result = processor.get_scores_solvers(df)
    assert list(result.index) == ["a", "b"] and list(result.columns) == ["score"]
    # Each instance weighs the same, whatever its number of seeds.
    assert result["score"].tolist() == [((1 + 0.5 + 0.25) / 3 + 0.5) / 2, 1.0]
    assert result["score"].dtype == np.float64


def test_score_functions_go_through_the_module_names(monkeypatch):
    df = table([("a", "i", 4, 1), ("b", "i", 2, 1)])
    fake_best = pd.DataFrame({"cost": [1]}, index=["i"])
    monkeypatch.setattr(processor, "virtual_best_solver", lambda d: fake_best)
    assert processor.get_scores(df)["score"].tolist() == [0.25, 0.5]
    monkeypatch.setattr(processor, "get_scores", lambda d: pd.DataFrame({"score": [1.0, NaN, 0.0],
                                                                         "solver": ["x", "x", "x"]}))
    assert processor.get_scores_solvers(df)["score"].tolist() == [0.5]


def test_scores_need_a_cost():
    df = table([("a", "i", 4, 1)]).drop(columns="cost")
    for fn in (processor.get_scores, processor.get_scores_solvers):
        with pytest.raises(KeyError, match='df does not have a "cost" column'):
            fn(df)


def test_means_match_pandas():
    # Per solver means as pandas' Series.mean adds them (pairwise).
    rng = np.random.default_rng(3)
    n = 700
    scores = pd.DataFrame({"score": rng.random(n) * rng.choice([1, 1e6, 1e-6], n),
                           "solver": rng.choice(["a", "b"], n)})
    scores.loc[::13, "score"] = NaN
    import unittest.mock
    with unittest.mock.patch.object(processor, "get_scores", lambda d: scores):
        got = processor.get_scores_solvers(None)
    for s in ("a", "b"):
        assert got.loc[s, "score"] == scores[scores["solver"] == s]["score"].mean()
