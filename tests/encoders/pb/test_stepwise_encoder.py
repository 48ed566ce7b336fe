"""StepwiseEncoder and FullIncrEncoder."""

import doctest
import inspect
import itertools
import random

import pytest
from pypblib import pblib
from pysat.card import ITotalizer
from pysat.solvers import Solver

from .fakes import Recorder
from .models import random_literals

SEVEN = [[-3, 4], [-2, 4], [-3, -2, 5], [-1, 4], [-3, -1, 5], [-2, -1, 5], [-3, -2, -1, 6]]


@pytest.fixture
def module():
    import quelmor.encoders.pb.stepwise_encoder as module

    return module


@pytest.fixture
def StepwiseEncoder(module):
    return module.StepwiseEncoder


@pytest.fixture
def FullIncrEncoder(module):
    return module.FullIncrEncoder


def test_module_top_level(module, encoder_module):
    import typing

    import quelmor.encoders.pb as pkg

    assert [n for n in vars(module) if not n.startswith("__")] == [
        "List", "Optional", "Tuple", "Union", "pblib", "Encoder", "FullIncrEncoder", "StepwiseEncoder"]
    assert module.__doc__ is None
    assert module.List is typing.List and module.pblib is pblib and module.Encoder is encoder_module.Encoder
    assert pkg.StepwiseEncoder is module.StepwiseEncoder and pkg.__all__ == ["Encoder", "StepwiseEncoder"]
    for cls in (module.StepwiseEncoder, module.FullIncrEncoder):
        assert cls.__bases__ == (object,) and cls.__module__ == module.__name__


# ---------------------------------------------------------------- StepwiseEncoder

def test_stepwise_documented_examples(StepwiseEncoder):
    encoder = StepwiseEncoder([1, 2, 3], 3)
    assert encoder._context is None
    assert encoder.get_init_clauses() == (6, SEVEN)
    assert encoder.extend(2) == (6, [[-6]])
    obj, top, clauses = StepwiseEncoder.init([1, 2, 3], 3)
    assert type(obj) is StepwiseEncoder and (top, clauses) == (6, SEVEN) and obj.extend(2) == (6, [[-6]])
    assert StepwiseEncoder.pb_encodings() == ["best", "seqcounter", "adder"]
    assert StepwiseEncoder.get_amo_encodings() == [
        "best", "nested", "bdd", "bimander", "commander", "kproduct", "binary", "pairwise", "totalizer"]
    assert StepwiseEncoder.card_encodings() == ["best", "bdd", "card", "totalizer"]
    finder, runner = doctest.DocTestFinder(), doctest.DocTestRunner()
    tried = 0
    for name in ("get_init_clauses", "init", "extend", "pb_encodings", "get_amo_encodings", "card_encodings"):
        for test in finder.find(getattr(StepwiseEncoder, name), name, globs={"StepwiseEncoder": StepwiseEncoder}):
            result = runner.run(test)
            assert result.failed == 0, name
            tried += result.attempted
    assert tried == 8


def test_stepwise_signatures(StepwiseEncoder):
    params = ("literals: List[int], bound: int = 1, weights: Optional[List[int]] = None, "
              "max_var: Optional[int] = None, encoding: str = 'best'")
    assert str(inspect.signature(StepwiseEncoder.__init__)) == f"(self, {params})"
    assert str(inspect.signature(StepwiseEncoder.init)) == \
        f"({params}) -> Tuple[ForwardRef('StepwiseEncoder'), int, List[List[int]]]"
    assert str(inspect.signature(StepwiseEncoder.extend)) == "(self, new_bound: int) -> Tuple[int, List[List[int]]]"
    assert str(inspect.signature(StepwiseEncoder.get_init_clauses)) == "(self) -> Tuple[int, List[List[int]]]"
    assert str(inspect.signature(StepwiseEncoder.card_encodings)) == "() -> List[str]"
    assert StepwiseEncoder.__doc__
    assert list(vars(StepwiseEncoder))[2:9] == [
        "__init__", "get_init_clauses", "init", "extend", "pb_encodings", "get_amo_encodings", "card_encodings"]


def test_stepwise_calls_encoder_by_keyword(StepwiseEncoder, module, monkeypatch):
    calls = []

    class Fake:
        @staticmethod
        def init_inc_at_most_k(*args, **kwargs):
            calls.append(("init", args, kwargs))
            return 9, [[1]], "context"

        @staticmethod
        def extend_inc_at_most_k(*args, **kwargs):
            calls.append(("extend", args, kwargs))
            return 10, [[2]]

    monkeypatch.setattr(module, "Encoder", Fake)
    encoder = StepwiseEncoder([1, 2], 2, [3, 1], 5, "adder")
    encoder.bound = 1  # read when encoding, not when made
    assert encoder.get_init_clauses() == (9, [[1]]) and encoder._context == "context"
    assert encoder.extend(0) == (10, [[2]]) and encoder.bound == 1
    assert calls == [
        ("init", (), {"literals": [1, 2], "bound": 1, "weights": [3, 1], "max_var": 5, "encoding": "adder"}),
        ("extend", ("context",), {"newbound": 0})]


def test_stepwise_init_goes_through_the_class_and_get_init_clauses(StepwiseEncoder, module, monkeypatch):
    class Mine(StepwiseEncoder):
        def get_init_clauses(self):
            return 1, [[7]]

    monkeypatch.setattr(module, "StepwiseEncoder", Mine)
    obj, top, clauses = StepwiseEncoder.init(literals=[1], bound=0)
    assert type(obj) is Mine and (top, clauses) == (1, [[7]]) and obj.bound == 0 and obj.encoding == "best"


def test_stepwise_errors_come_at_encoding(StepwiseEncoder):
    encoder = StepwiseEncoder([1, 2, 3], 2, encoding="nope")
    with pytest.raises(TypeError) as exc:
        encoder.extend(1)
    assert exc.value.args == ("None is not an incremental context.",)
    with pytest.raises(ValueError, match='Not such "nope" AMK'):
        encoder.get_init_clauses()
    assert encoder._context is None
    encoder.encoding = "totalizer"
    top, clauses = encoder.get_init_clauses()
    context = encoder._context
    assert isinstance(context, ITotalizer)
    assert encoder.extend(1) == (top, [[-context.rhs[1]]])
    with pytest.raises(ValueError) as exc:
        encoder.extend(2)
    assert exc.value.args == ("Wrong bound: '2'. Supported bounds are within '0' and '1'.",)
    encoder.weights = [2, 1, 1]
    with pytest.raises(ValueError, match="Incremental Totalizer not supported"):
        encoder.get_init_clauses()
    assert encoder._context is context


def test_stepwise_second_start_replaces_the_context(StepwiseEncoder, Encoder):
    encoder = StepwiseEncoder([1, 2, 3], 3)
    first = encoder.get_init_clauses()
    context = encoder._context
    assert encoder.get_init_clauses() == first and encoder._context is not context
    # Extensions refer to the second context only: the first one is not tightened.
    encoder.extend(1)
    assert Encoder.extend_inc_at_most_k(context, 1) == (6, [[-5]])


# ---------------------------------------------------------------- FullIncrEncoder

def sums(literals, weights):
    variables = sorted({abs(x) for x in literals})
    for values in itertools.product((False, True), repeat=len(variables)):
        model = dict(zip(variables, values))
        yield [v if model[v] else -v for v in variables], \
            sum(w for lit, w in zip(literals, weights) if model[abs(lit)] == (lit > 0))


QUERIES = {"leq": lambda s, b: s <= b, "geq": lambda s, b: s >= b, "lt": lambda s, b: s < b,
           "gt": lambda s, b: s > b, "eq": lambda s, b: s == b, "diff": lambda s, b: s != b}


@pytest.mark.parametrize("weighted", [False, True], ids=["unweighted", "weighted"])
def test_full_every_query_by_brute_force(FullIncrEncoder, weighted):
    rng = random.Random(f"full/{weighted}")
    for _ in range(12):
        literals = random_literals(rng)
        n = len(literals)
        weights = [rng.randint(1, 4) for _ in literals] if weighted else rng.choice([None, [], [1] * n])
        ws = weights or [1] * n
        bound = rng.randint(0, sum(ws) + 1)
        max_var = rng.choice([None, max(abs(x) for x in literals) + rng.randint(0, 3)])
        encoder = FullIncrEncoder(literals, bound, weights, max_var)
        top, init = encoder.get_init_clauses()
        floor = max_var or max(abs(x) for x in literals)
        assert top >= floor
        assert encoder.leq_out_vars() == [(i, encoder.leq(i)) for i in range(bound + 1)]
        assert encoder.geq_out_vars() == [(i, encoder.geq(i)) for i in range(bound + 1)]
        # The initial clauses keep the sum within 0 and the bound.
        assignments = list(sums(literals, ws))
        for name, holds in QUERIES.items():
            for b in range(-1, sum(ws) + 2):
                clauses = getattr(encoder, name)(b)
                for x in itertools.chain.from_iterable(clauses):
                    assert abs(x) in {abs(y) for y in literals} or floor < abs(x) <= top
                with Solver(name="m22", bootstrap_with=init + clauses) as solver:
                    for assumptions, s in assignments:
                        assert solver.solve(assumptions=assumptions) == (s <= bound and holds(s, b)), (name, b, s)


def test_full_before_initialisation(FullIncrEncoder):
    encoder = FullIncrEncoder([1, 2, 3], 2)
    assert list(vars(encoder)) == ["max_var", "i_const", "config", "bound", "aux_var", "Pb2cnf",
                                   "geq_clauses_dict", "leq_clauses_dict", "already_init"]
    assert encoder.already_init is False and encoder.max_var == 3 and encoder.bound == 2
    assert type(encoder.i_const) is pblib.IncPBConstraint and type(encoder.Pb2cnf) is pblib.Pb2cnf
    for b in (-1, 0, 1, 5):
        assert (encoder.leq(b), encoder.geq(b), encoder.eq(b)) == ([] if b >= 0 else [[]], [[]] if b >= 0 else [],
                                                                  [[]])
    assert encoder.leq_out_vars() == [] and encoder.geq_out_vars() == []


def test_full_lookups_share_the_stored_lists(FullIncrEncoder):
    encoder = FullIncrEncoder([1, 2, 3], 2)
    encoder.get_init_clauses()
    assert encoder.leq(1) is encoder.leq(1) is encoder.lt(2) and encoder.geq(1) is encoder.gt(0)
    assert encoder.geq(7) == [[]] and encoder.geq(7) is not encoder.geq(7)
    at_most, at_least = list(encoder.leq(1)), list(encoder.geq(1))
    both = encoder.eq(1)
    assert both == at_most + at_least and both[0] is encoder.leq(1)[0]
    assert encoder.leq(1) == at_most and encoder.geq(1) == at_least
    assert encoder.leq_out_vars()[1][1] is encoder.leq(1)
    assert sorted(encoder.leq_clauses_dict) == sorted(encoder.geq_clauses_dict) == [0, 1, 2]
    with pytest.raises(RuntimeError) as exc:
        encoder.get_init_clauses()
    assert exc.value.args == ("Cannot call get_init_clauses twice in IncrEncoder class",)
    assert encoder.already_init is True
    with pytest.raises(TypeError, match="unhashable"):
        encoder.leq([1])


def test_full_bound_zero(FullIncrEncoder):
    encoder = FullIncrEncoder([-4, 1], 0)
    top, init = encoder.get_init_clauses()
    assert encoder.max_var == 4 and list(encoder.leq_clauses_dict) == [0] == list(encoder.geq_clauses_dict)
    assert all(abs(x) in (1, 4) or 4 < abs(x) <= top for c in init for x in c)


@pytest.mark.parametrize("weights, setter, constant", [
    (None, "set_AMK_Encoder", "AMK_CARD"), ([], "set_AMK_Encoder", "AMK_CARD"),
    ([1, 1.0, 1], "set_AMK_Encoder", "AMK_CARD"), ([1, 2, 1], "set_PB_Encoder", "PB_SORTINGNETWORKS")])
def test_full_pblib_calls(FullIncrEncoder, module, monkeypatch, weights, setter, constant):
    fake = Recorder()
    monkeypatch.setattr(module, "pblib", fake)
    encoder = FullIncrEncoder([1, -2, 3], 1, weights, 0)
    ws = weights or [1, 1, 1]
    assert fake.log == [
        *[("WeightedLit", (lit, w)) for lit, w in zip([1, -2, 3], ws)],
        ("IncPBConstraint", (["WeightedLit()"] * 3, "BOTH", 2, 0)),
        ("PBConfig", ()), ("PBConfig().set_max_clause_per_constraint", (2147483647,)),
        (f"PBConfig().{setter}", (constant,)), ("AuxVarManager", (4,)), ("Pb2cnf", ("PBConfig()",))]
    del fake._log[:]
    encoder.get_init_clauses()
    db, aux, inc = "VectorClauseDatabase()", "AuxVarManager()", "IncPBConstraint()"
    steps = []
    for i in (0, 1):
        for side in ("leq", "geq"):
            steps += [("VectorClauseDatabase", ("PBConfig()",)), (f"{inc}.encode_new_{side}", (i, db, aux)),
                      ("VectorClauseDatabase().get_clauses", ())]
    assert fake.log == [
        ("VectorClauseDatabase", ("PBConfig()",)), ("Pb2cnf().encode_inc_initial", (inc, db, aux)),
        (f"{inc}.encode_new_leq", (1, db, aux)), *steps,
        ("AuxVarManager().get_biggest_returned_auxvar", ()), ("VectorClauseDatabase().get_clauses", ())]


def test_full_unequal_lengths_are_refused(FullIncrEncoder):
    for weights in ([2, 1], [2, 1, 1, 1]):
        with pytest.raises(ValueError) as exc:
            FullIncrEncoder([1, 2, 3], 2, weights)
        assert exc.value.args == ("Same nunber of weights and literals must be provided.",)
    with pytest.raises(ValueError, match="max()"):
        FullIncrEncoder([], 2)


@pytest.mark.parametrize("literals", [[0, 1, 2], [1, -2, 0], [1, True], [1, 2.0]])
def test_full_refuses_what_is_no_literal(FullIncrEncoder, Encoder, literals):
    # 0 would reach the clauses handed out; the message is the Encoder's.
    with pytest.raises(ValueError) as ours:
        FullIncrEncoder(literals, 2)
    with pytest.raises(ValueError) as sibling:
        Encoder.init_inc_at_most_k(literals, 2)
    assert ours.value.args == sibling.value.args == ("Literals must be an integers list.",)


def test_full_queries_go_through_self(FullIncrEncoder):
    class Mine(FullIncrEncoder):
        def leq(self, b):
            return [[100 + b]]

        def gt(self, b):
            return [[5], [6]] if b == 9 else super().gt(b)

    encoder = Mine([1, 2, 3], 2)
    encoder.get_init_clauses()
    assert encoder.lt(2) == [[101]] and encoder.eq(1) == [[101]] + encoder.geq(1)
    assert encoder.diff(1) == [[100, encoder.geq(2)[0][0]]]
    with pytest.raises(ValueError) as exc:
        encoder.diff(9)
    assert exc.value.args == ("Diff not implemented for more than 1 GT clauses",)


def test_full_signatures(FullIncrEncoder):
    assert str(inspect.signature(FullIncrEncoder.__init__)) == (
        "(self, literals: List[int], bound: int = 1, weights: Optional[List[int]] = None, "
        "max_var: Optional[int] = None)")
    assert str(inspect.signature(FullIncrEncoder.diff)) == "(self, new_bound: int) -> List[List[int]]"
    assert str(inspect.signature(FullIncrEncoder.geq_out_vars)) == "(self) -> List[Tuple[int, List[List[int]]]]"
    assert str(inspect.signature(FullIncrEncoder._extend_inc_geq)) == "(self, new_bound)"
    assert FullIncrEncoder.__doc__.startswith("Full incremental encoder.")
    assert FullIncrEncoder.get_init_clauses.__doc__.startswith("Get initial clauses.")
    assert FullIncrEncoder.geq.__doc__ == "Encode (=> new_bound)"
