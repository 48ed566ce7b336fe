import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import quelmor.formulas.loaders as loaders
import quelmor.solvers.sat.utils.loaders as tester
from quelmor.running import processor
from quelmor.running.processor import LazyVerify, verify


@pytest.fixture
def instances(tmp_path):
    cnf = tmp_path / "a.cnf"
    cnf.write_text("p cnf 3 2\n1 2 0\n-1 3 0\n")
    other = tmp_path / "b.cnf"
    other.write_text("p cnf 2 1\n-1 -2 0\n")
    wcnf = tmp_path / "c.wcnf"
    wcnf.write_text("p wcnf 2 3 10\n10 1 2 0\n3 -1 0\n2 -2 0\n")
    return str(cnf), str(other), str(wcnf)


@pytest.fixture
def reads(monkeypatch):
    """The paths each reader was called with."""
    seen = {"load_cnf": [], "load_wcnf": []}
    for name in seen:
        real = getattr(loaders, name)

        def counted(path, real=real, name=name):
            seen[name].append(path)
            return real(path)

        monkeypatch.setattr(loaders, name, counted)
    return seen


def test_verify_cnf(instances, reads):
    a, b, _ = instances
    df = pd.DataFrame({
        "instance": [a, b, a, a, b, a, a],
        "solver": list("xxyyyzz"),
        "model": [[1, -2, 3], [1, -2], [1, 2, -3], None, [1, 2], (1, 2, 3), np.array([1, 2, 3])],
    })
    result = verify(df)
    # Wrong models and models that are not lists are False; rows of one
    # instance need not be adjacent.
    assert result["verified"].tolist() == [True, True, False, False, False, False, False]
    assert result["verified"].dtype == bool
    assert list(result.columns) == ["instance", "solver", "model", "verified"]
    assert "verified" not in df.columns
    result.loc[0, "solver"] = "changed"
    assert df.loc[0, "solver"] == "x"
    # Each formula read once, as CNF.
    assert reads == {"load_cnf": [a, b], "load_wcnf": []}


def test_verify_wcnf_passes_costs(instances, reads):
    _, _, c = instances
    df = pd.DataFrame({"instance": [c, c, c, c], "model": [[1, -2], [1, -2], [-1, -2], [1, 2]],
                       "cost": [3, 2, 0, None], "verified": "old"})
    result = verify(df)
    # Cost 3 is right, 2 wrong, [-1, -2] breaks the hard clause; a missing
    # cost is handed on (and the model is checked without it).
    assert result["verified"].tolist() == [True, False, False, False]
    assert list(result.columns) == ["instance", "model", "cost", "verified"]
    assert reads == {"load_cnf": [], "load_wcnf": [c]}


# Models as a log with repeated or interleaved value lines gives them; each
# between two good models of the same instance.
@pytest.mark.parametrize("weighted, model, expected", [
    (False, [1, -1, 2, 3], False),          # 1 both ways: no assignment
    (False, [1, 3, -1, 2, 3], False),
    (False, [1, -2, 3, 1, -2, 3], True),    # the same values twice: still a set of literals
    (True, [1, -1, -2], False),
    (True, [-1, 1, -2], False),
    # The cost of these is undefined (WCNF.cost raises): a weighted table
    # used to stop there with no row flagged.
    (True, [1, -2, 1, -2], False),
    (True, [1, -2, -2], False),
    (True, [0, 1, -2], False),
])
def test_models_that_are_no_assignment(instances, weighted, model, expected):
    a, _, c = instances
    good = [1, -2] if weighted else [1, -2, 3]
    df = pd.DataFrame({"instance": [c if weighted else a] * 3, "model": [good, model, good]})
    if weighted:
        df["cost"] = 3
    assert verify(df)["verified"].tolist() == [True, expected, True]


def test_instance_without_list_models_is_never_read(instances, reads):
    a, b, _ = instances
    df = pd.DataFrame({"instance": [a, b, None], "model": [None, float("nan"), [1]]})
    assert verify(df)["verified"].tolist() == [False, False, False]
    assert reads["load_cnf"] == []


def test_flag_is_what_the_tester_returns(monkeypatch, instances):
    a, _, _ = instances
    answers = iter(["yes", 0, OverflowError, 7])
    seen = []

    def fake(model, formula, cost):
        seen.append((model, cost))
        answer = next(answers)
        if answer is OverflowError:
            raise OverflowError("too big")
        return answer

    monkeypatch.setattr(tester, "_verify", fake)
    df = pd.DataFrame({"instance": [a] * 4, "model": [[1], [2], [3], [4]]})
    assert verify(df)["verified"].tolist() == ["yes", 0, False, 7]
    assert seen == [([1], None), ([2], None), ([3], None), ([4], None)]
    # The model handed on is the table's own object.
    monkeypatch.setattr(tester, "_verify", lambda model, formula, cost: model is df["model"][0])
    assert verify(df)["verified"].tolist()[0] is True


def test_errors(monkeypatch, instances, tmp_path):
    a, _, _ = instances
    with pytest.raises(KeyError, match='df does not have a "model" column'):
        verify(pd.DataFrame({"instance": [a]}))
    with pytest.raises(KeyError, match="instance"):
        verify(pd.DataFrame({"model": [[1]]}))
    df = pd.DataFrame({"instance": [a, str(tmp_path / "missing.cnf")], "model": [[1, -2, 3], [1]]})
    with pytest.raises(FileNotFoundError):
        verify(df)
    assert list(df.columns) == ["instance", "model"]

    def boom(model, formula, cost):
        raise ValueError("tester broke")

    monkeypatch.setattr(tester, "_verify", boom)
    with pytest.raises(ValueError, match="tester broke"):
        verify(df)


def test_lazy_verify(monkeypatch, instances, reads):
    a, _, c = instances
    lazy = LazyVerify(a, "sat")
    assert (lazy.input, lazy.formula_type, lazy.formula) == (a, "sat", None)
    assert type(lazy).__bases__ == (object,) and type(lazy).__module__ == "quelmor.running.processor"
    assert lazy.verify([1, -2, 3], None) is True and lazy.verify([-1, -2, 3], None) is False
    assert reads["load_cnf"] == [a] and lazy.formula is not None
    # Anything but "sat" reads weighted CNF.
    assert LazyVerify(c, "maxsat").verify([1, -2], 3) is True and reads["load_wcnf"] == [c]


def test_failed_read_is_tried_again(monkeypatch, instances):
    a, _, _ = instances
    attempts = []
    real = loaders.load_cnf

    def flaky(path):
        attempts.append(path)
        if len(attempts) == 1:
            raise OverflowError("first read fails")
        return real(path)

    monkeypatch.setattr(loaders, "load_cnf", flaky)
    df = pd.DataFrame({"instance": [a, a], "model": [[1, -2, 3], [1, -2, 3]]})
    # The overflow while reading fails the first row only; the second reads again.
    assert verify(df)["verified"].tolist() == [False, True] and attempts == [a, a]


def test_verify_uses_the_module_class(monkeypatch, instances):
    a, _, _ = instances
    made = []

    class Counting(LazyVerify):
        def __init__(self, input, formula_type):
            made.append((input, formula_type))
            super().__init__(input, formula_type)

    monkeypatch.setattr(processor, "LazyVerify", Counting)
    verify(pd.DataFrame({"instance": [a, a], "model": [None, None], "cost": [0, 0]}))
    assert made == [(a, "maxsat")]


def test_readers_are_imported_late():
    code = ("import sys, quelmor.running.processor; "
            "print([m for m in ('quelmor.formulas.loaders', 'quelmor.solvers.sat.utils.loaders') if m in sys.modules])")
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "src")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                          env=dict(os.environ, PYTHONPATH=src))
    assert done.stdout.strip() == "[]"
