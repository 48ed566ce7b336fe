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
