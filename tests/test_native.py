"""The native function type behind every method: binding, introspection, pickling."""

import functools
import inspect
import pickle
from typing import List

import pytest

from quelmor.formulas import CNF, ClauseSet, VarManager


def test_binds_like_a_function():
    cnf = CNF()
    bound = cnf.add_clause
    assert bound.__self__ is cnf and bound.__func__ is CNF.add_clause
    assert CNF.__dict__["add_clause"].__get__(None, CNF) is CNF.add_clause
    assert str(inspect.signature(bound)) == "(clause: List[int]) -> None"
    assert CNF.add_clause.__annotations__ == {"clause": List[int], "return": None}
    assert (CNF.add_clause.__name__, CNF.add_clause.__qualname__) == ("add_clause", "CNF.add_clause")
    assert CNF.add_clause.__module__ == "quelmor.formulas.cnf"
    assert inspect.isroutine(CNF.add_clause)
    assert ClauseSet._write_dimacs.__isabstractmethod__ is True


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.get_lit(), "VarManager.get_lit() missing 1 required positional argument: 'lit'"),
        (lambda p: p.get_lit(1, True, 3), "VarManager.get_lit() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda p: p.get_lit(3, lit=3), "VarManager.get_lit() got multiple values for argument 'lit'"),
        (lambda p: p.get_lit(3, other=1), "VarManager.get_lit() got an unexpected keyword argument 'other'"),
    ],
)
def test_argument_errors_read_like_python(call, message):
    with pytest.raises(TypeError) as err:
        call(VarManager())
    assert str(err.value) == message


def test_keywords_and_defaults():
    pool = VarManager()
    assert pool.get_lit(insert=False, lit=-4) == -4
    cnf = CNF(var_manager=pool)
    assert cnf.var_manager is pool


def test_attributes_and_wrapping():
    fn = CNF.num_clauses
    fn.custom = 1  # a __dict__ like Python functions
    assert fn.__dict__["custom"] == 1
    del fn.custom

    @functools.wraps(CNF.num_clauses)
    def wrapper(*args, **kwargs):
        return CNF.num_clauses(*args, **kwargs)

    assert wrapper.__wrapped__ is CNF.num_clauses
    assert str(inspect.signature(wrapper)) == "(self) -> int"
    assert wrapper.__doc__ == "The number of clauses."


def test_pickles_by_qualified_name():
    for fn in (CNF.add_clause, VarManager.new_var, ClauseSet._verify):
        assert pickle.loads(pickle.dumps(fn)) is fn
    cnf = CNF()
    method = pickle.loads(pickle.dumps(cnf.num_clauses))
    assert method() == 0


# ---------------------------------------------------------------- unpacking

class IterRefuses:
    """An __iter__ of its own that raises TypeError: not "non-iterable"."""

    def __iter__(self):
        raise TypeError("refused by __iter__")


def _failing(n):
    def gen():
        yield 1
        raise RuntimeError("stopped midway")
    return gen()


def _python_unpack_error(value, n):
    try:
        if n == 2:
            a, b = value
        else:
            a, b, c = value
    except Exception as e:  # what the native code must raise as well
        return type(e), str(e)
    raise AssertionError("the value unpacks")


def _num_literals(value):
    CNF()._get_num_literals([value])


def _call_step(value):
    from quelmor.solvers.sat.preprocessors import PreProcessor
    PreProcessor.call_step(value, [])


# Each entry point used to have an unpacking of its own.
@pytest.mark.parametrize("unpack, n", [(_num_literals, 3), (_call_step, 3), ("sides", 2)],
                         ids=["num_literals", "call_step", "binary_sides"])
@pytest.mark.parametrize("make", [
    lambda n: 5,
    lambda n: __import__("datetime").date(2020, 1, 1),  # type named with its module
    lambda n: IterRefuses(),
    lambda n: iter(range(n + 1)),
    lambda n: [0] * (n + 1),
    lambda n: (0,) * (n - 1),
    lambda n: iter(range(n - 1)),
    _failing,
], ids=["int", "date", "iter_raises", "long_iter", "long_list", "short_tuple", "short_iter", "failing_iter"])
def test_native_unpacking_raises_what_python_raises(unpack, n, make, monkeypatch):
    expected = _python_unpack_error(make(n), n)
    if unpack == "sides":
        from quelmor.modelling import Bool
        from quelmor.modelling.modelling import BiExpression, Expression
        value = make(n)
        monkeypatch.setattr(Expression, "_dispatch_elements", staticmethod(lambda left, right: value))
        unpack = lambda _: BiExpression(Bool("x"), Bool("y"))
    with pytest.raises(Exception) as err:
        unpack(make(n))
    assert (type(err.value), str(err.value)) == expected
