import doctest
import importlib
import inspect

import pytest

from quelmor.formulas.cnf import CNF
from quelmor.solvers.sat import Glucose41, linsearch
from quelmor.solvers.sat.satface import SatFace

# The interface as users read it: every method in class-body order with its
# signature as inspect shows it.
SIGNATURES = [
    ("__init__", "(self, **config)"),
    ("new_var", "(self) -> int"),
    ("add_clause", "(self, clause: List[int])"),
    ("load_cnf", "(self, path: str, return_complete: bool = False) -> quelmor.formulas.cnf.CNF"),
    ("load_wcnf", None),  # its return annotation depends on the weighted formula being installed
    ("add_clauses", "(self, clauses: List[List[int]])"),
    ("max_var", "(self) -> int"),
    ("num_clauses", "(self) -> int"),
    ("set_conf_budget", "(self, budget: int)"),
    ("set_prop_budget", "(self, budget: int)"),
    ("solve", "(self, assumptions: Optional[List[int]] = None) -> Optional[bool]"),
    ("solve_limited", "(self, assumptions: Optional[List[int]] = None) -> Optional[bool]"),
    ("solve_hard_limited", "(self, assumptions: Optional[List[int]] = None) -> Optional[bool]"),
    ("propagate", "(self, assumptions: Optional[List[int]] = None, remove_assumptions: bool = True)"
                  " -> Tuple[bool, List[int]]"),
    ("model", "(self) -> List[int]"),
    ("is_full_model", "(self) -> bool"),
    ("core", "(self) -> List[int]"),
    ("get_polarity", "(self, variable: int) -> bool"),
    ("set_polarity", "(self, variable: int, polarity: bool)"),
    ("unset_polarity", "(self, variable: int)"),
    ("value", "(self, variable: int) -> Optional[bool]"),
    ("interrupt", "(self)"),
    ("clear_interrupt", "(self)"),
    ("num_conflicts", "(self) -> int"),
    ("set_decision_var", "(self, variable: int, dec: bool = False)"),
    ("trace_proof", "(self, file_path: str)"),
    ("learnt_clauses", "(self) -> List[List[int]]"),
    ("set_static_heuristic", "(self, heuristic: List[int])"),
    ("enable_static_heuristic", "(self, enable: bool = True)"),
    ("set_incremental", "(self)"),
    ("clone", "(self) -> 'SatFace'"),
    ("get_trail", "(self, level: int) -> List[int]"),
    ("unsat_state", "(self) -> bool"),
    ("get_config", "() -> Dict[str, Dict]"),
    ("set", "(self, key: str, value: Union[int, float, bool, str])"),
    ("get", "(self, key: str) -> Union[int, float, bool, str]"),
]
NAMES = [name for name, _ in SIGNATURES]


def method(name):
    member = SatFace.__dict__[name]
    return member.__func__ if isinstance(member, staticmethod) else member


def test_plain_class_with_the_methods_in_order():
    assert type(SatFace) is type and SatFace.__bases__ == (object,)
    assert (SatFace.__module__, SatFace.__qualname__) == ("quelmor.solvers.sat.satface", "SatFace")
    own = [k for k in SatFace.__dict__ if k not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")]
    assert own == NAMES
    assert SatFace.__doc__.split("\n\n") == [
        "SatFace is a standard interface to access incremental SAT solver oracles from Python.",
        "Not every solver implements every method of the interface. If a method is not implemented, "
        "it will throw a `NotImplementedError`.",
    ]
    module = importlib.import_module("quelmor.solvers.sat.satface")
    assert module.__doc__ is None
    assert module.CNF is CNF


@pytest.mark.parametrize("name, text", [s for s in SIGNATURES if s[1]])
def test_signatures(name, text):
    fn = method(name)
    assert str(inspect.signature(fn)) == text
    assert fn.__qualname__ == "SatFace." + name and fn.__module__ == "quelmor.solvers.sat.satface"


def test_load_wcnf_annotation_follows_the_weighted_formula():
    try:
        expected = importlib.import_module("quelmor.formulas.wcnf").WCNF
    except ImportError:
        expected = "WCNF"
    assert method("load_wcnf").__annotations__ == {"path": str, "return_complete": bool, "return": expected}


def test_unannotated_methods_and_the_static_get_config():
    for name in ("__init__", "interrupt", "clear_interrupt", "set_incremental"):
        assert method(name).__annotations__ == {}
    assert isinstance(SatFace.__dict__["get_config"], staticmethod)
    assert SatFace.get_config() is None and SatFace().get_config() is None


def test_every_method_does_nothing():
    face = SatFace(seed=1.0, anything="goes")
    assert face.__dict__ == {}
    for name in NAMES[1:-3]:
        params = list(inspect.signature(method(name)).parameters.values())[1:]
        args = [1 for p in params if p.default is inspect.Parameter.empty]
        assert getattr(face, name)(*args) is None, name
    assert face.solve() is None and face.propagate([1]) is None
    assert face.get("seed") is None and face.set("seed", 2) is None


def test_docstrings_state_their_fields():
    for name in NAMES:
        fn = method(name)
        doc = fn.__doc__
        params = [p for p in inspect.signature(fn).parameters if p != "self"]
        for p in params:
            assert f":param {p}:" in doc, (name, p)
        if "return" in fn.__annotations__:
            assert ":return:" in doc, name
    for name in ("set", "get", "__init__", "trace_proof"):
        assert ":raises" in method(name).__doc__
    for name in ("num_clauses", "trace_proof"):
        assert ".. warning::" in method(name).__doc__
    assert "Improving Glucose for Incremental SAT Solving with Assumptions: Application to MUS Extraction" \
        in method("set_incremental").__doc__
    for name in ("gc-frac", "rinc", "rnd-init"):
        assert name in method("get_config").__doc__


def run_examples(doc):
    """Runs the doctest examples of a docstring; None when the back end lacks an operation."""
    test = doctest.DocTestParser().get_doctest(doc, {}, "example", None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    failures = []

    def report_unexpected_exception(out, test, example, exc_info):
        if issubclass(exc_info[0], NotImplementedError):
            failures.append(None)
        else:
            failures.append(f"{example.source!r} raised {exc_info[1]!r}")

    def report_failure(out, test, example, got):
        failures.append(f"{example.source!r} gave {got!r}, documented {example.want!r}")

    runner.report_unexpected_exception = report_unexpected_exception
    runner.report_failure = report_failure
    runner.run(test, out=lambda s: None)
    return test.examples, failures


@pytest.mark.parametrize("name", NAMES)
def test_examples_hold_on_the_real_back_end(name):
    examples, failures = run_examples(method(name).__doc__)
    assert examples, "every method documents an example"
    assert examples[0].source.strip() == "from quelmor.solvers.sat import Glucose41"
    if None in failures:
        pytest.skip(f"Glucose41 does not offer {name}")
    assert not failures


def test_linsearch_module():
    assert linsearch.__doc__ is None
    assert [n for n in dir(linsearch) if not n.startswith("__")] == ["linear"]
    assert linsearch.linear() is None
    assert linsearch.linear.__doc__ is None and linsearch.linear.__annotations__ == {}
    assert str(inspect.signature(linsearch.linear)) == "()"
