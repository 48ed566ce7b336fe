import copy
import inspect
import io
import pickle

import pytest

from quelmor.formulas import CNF, ClauseSet, CNFException, NewLineStreamer, VarManager
from quelmor.formulas import clauseset


# ---------------------------------------------------------------- VarManager


def test_pool_counter_operations():
    pool = VarManager()
    assert (pool.max_var(), pool.new_var(), pool.new_var()) == (0, 1, 2)
    pool.extend_vars(0)
    pool.extend_vars(3)
    assert pool.max_var() == 5
    with pytest.raises(ValueError, match="^Cannot extend a negative quantity$"):
        pool.extend_vars(-1)
    pool.set_minimum_vars(3)
    assert pool.max_var() == 5
    pool.set_minimum_vars(9)
    assert pool.max_var() == 9 and pool.inverse_mapping == {}
    assert vars(pool) == {"_max_var": 9, "mapping": {}, "inverse_mapping": {}}


def test_pool_keeps_big_ints():
    pool = VarManager()
    pool.set_minimum_vars(2**70)
    assert pool.new_var() == 2**70 + 1


def test_add_var_registers_again_under_a_new_id(modelling):
    pool = VarManager()
    x = modelling.Bool("x")
    assert pool.add_var(x) == 1
    assert pool.add_var(x) == 2
    assert pool.mapping == {"x": 2} and pool.inverse_mapping == {1: "x", 2: "x"}


@pytest.mark.parametrize("value", [5, "x", None])
def test_add_var_rejects_non_expressions(value, modelling):
    pool = VarManager()
    with pytest.raises(TypeError, match="^Argument lit should be an Expression$"):
        pool.add_var(value)
    assert pool.max_var() == 0


def test_add_var_without_name_takes_no_id(modelling):
    pool = VarManager()
    with pytest.raises(AttributeError):
        pool.add_var(modelling.Not(modelling.Bool("x")))
    assert pool.max_var() == 0


def test_get_lit(modelling):
    pool = VarManager()
    x, y = modelling.Bool("x"), modelling.Bool("y")
    assert pool.get_lit(-7) == -7 and pool.get_lit(0, insert=False) == 0
    assert pool.get_lit(True) is True
    assert pool.get_lit(x) == 1
    assert pool.get_lit(modelling.Not(x)) == -1
    assert pool.get_lit(modelling.Bool("x")) == 1  # looked up by name
    with pytest.raises(KeyError) as err:
        pool.get_lit(modelling.Not(y), insert=False)
    assert err.value.args == ("Literal y not found",)
    assert pool.max_var() == 1


@pytest.mark.parametrize("make", [lambda m: m.Not(m.Not(m.Bool("x"))), lambda m: 3.0, lambda m: "x"])
def test_get_lit_rejects_non_literals(make, modelling):
    lit = make(modelling)
    with pytest.raises(ValueError) as err:
        VarManager().get_lit(lit)
    assert err.value.args == ("Unexpected literal " + str(lit),)


def test_decode_dimacs(modelling):
    pool = VarManager()
    pool.add_var(modelling.Bool("a"))
    pool.add_var(modelling.Bool("b"))
    pool.new_var()
    decoded = pool.decode_dimacs([1, -2, 3, 0, 9])
    assert [type(d).__name__ for d in decoded] == ["Bool", "Not"]
    assert decoded[0].name == "a" and decoded[1].operand.name == "b"


def test_int_literals_never_import_modelling(monkeypatch):
    # The modelling package may be absent: integer clauses must not need it.
    import sys

    monkeypatch.setitem(sys.modules, "quelmor.modelling", None)
    monkeypatch.setitem(sys.modules, "quelmor.modelling.modelling", None)
    cnf = CNF()
    cnf.add_clause([1, -2])
    assert cnf.clauses == [[1, -2]]


# ---------------------------------------------------------------- NewLineStreamer


def test_newline_streamer():
    out = io.StringIO()
    s = NewLineStreamer(out)
    assert s.stream is out and s.printed_before is False
    s.print()
    s.print("x")
    s.print("p", "cnf", 2, 1)
    assert out.getvalue() == "\nx\np cnf 2 1"
    assert s.printed_before is True


# ---------------------------------------------------------------- ClauseSet


def test_clauseset_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        ClauseSet()

    class NoWriter(ClauseSet):
        pass

    with pytest.raises(TypeError, match="abstract"):
        NoWriter()
    assert ClauseSet.__doc__ is None
    assert CNFException.__doc__ == "Invalid CNF operation."
    assert issubclass(CNFException, Exception)


def test_class_identity_and_signatures():
    assert type(ClauseSet).__name__ == "ABCMeta"
    assert ClauseSet.__module__ == "quelmor.formulas.clauseset"
    assert ClauseSet.__qualname__ == "ClauseSet"
    assert isinstance(CNF(), ClauseSet)
    assert str(inspect.signature(ClauseSet.write_dimacs_file)) == "(self, file_path: str, *args, **kwargs) -> None"
    assert str(inspect.signature(VarManager.get_lit)) == "(self, lit: 'Expression', insert: bool = True) -> int"
    sig = inspect.signature(ClauseSet.write_dimacs)
    assert sig.parameters["stream"].default is clauseset.sys.stdout
    assert ClauseSet.__dict__["_verify_clause"] is ClauseSet._verify_clause  # a plain function
    assert isinstance(ClauseSet.__dict__["_verify"], staticmethod)


@pytest.mark.parametrize(
    "clauses, model, expected",
    [
        ([], [1], True),
        ([[]], [1], False),
        ([[3]], [1], None),
        ([[3], [-1]], [1], False),  # a false clause after an undefined one
        ([[1, 2]], [1, -1], True),
        ([[1, 2], [-1, -2]], [-1, 2], True),
        ([[2**80, 1]], [-(2**80)], None),  # big ints take the generic path
        ([[2**80]], [-(2**80)], False),
        ([[1.0]], [1], True),  # Python equality: 1.0 in {1}
        ([[1]], (x for x in [1]), True),  # any iterable model
        ([[5, 7]], [10**9, -5, -7], False),  # sparse model ids
    ],
)
def test_verify(clauses, model, expected):
    assert ClauseSet._verify(clauses, model) is expected


def test_verify_clause_against_a_set():
    assert ClauseSet._verify_clause([1, 2], {-1}) is None
    assert ClauseSet._verify_clause([1], {-1}) is False
    assert ClauseSet._verify_clause([], set()) is False


def test_clause_validation():
    cnf = CNF()
    with pytest.raises(CNFException, match=r"^Clause cannot contain variable 0\.$"):
        cnf._extend_vars_literals([3, 0, 5])
    assert cnf.max_var() == 3
    with pytest.raises(CNFException, match=r"^Clause without literals\.$"):
        cnf.to_dimacs([])
    cnf.extend_vars(2)
    cnf._check_literals([5, -5])
    with pytest.raises(CNFException) as err:
        cnf._check_literals([-7])
    assert err.value.args == ("Clause contains variable 7, not defined by new_var()",)
    with pytest.raises(CNFException, match=r"^Clauses must be a list of clauses\.$"):
        cnf._check_clauses([])
    with pytest.raises(CNFException, match="variable 0"):
        cnf._check_clauses([[1], [0]])


def test_add_comment():
    cnf = CNF()
    cnf.add_comment("")
    cnf.add_comment(["a", "b"])
    assert cnf._header == ["", "a", "b"]
    with pytest.raises(CNFException) as err:
        cnf.add_comment(["c", 1])
    assert err.value.args == ("All comments must be of type string.",)
    assert cnf._header == ["", "a", "b"]
    for bad in ([], ("a",), 3):
        with pytest.raises(CNFException) as err:
            cnf.add_comment(bad)
        assert err.value.args == (
            "String of list of strings is expected. "
            f"No method to add '{bad}' comment of type {type(bad)}.",
        )
    header = cnf.header()
    header.append("z")
    assert cnf.header() == ["", "a", "b"]


def test_shared_pool():
    pool = VarManager()
    a, b = CNF(pool), CNF(var_manager=pool)
    a.new_var()
    assert b.max_var() == 1 and a.var_manager is b.var_manager


class Recording(CNF):
    """Overrides the steps the base reaches through self."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def set_minimum_vars(self, minimum):
        self.calls.append(("set_minimum_vars", minimum))
        super().set_minimum_vars(minimum)

    def max_var(self):
        return 100


def test_overrides_take_effect_inside_base_methods():
    cnf = Recording()
    cnf.add_clause([3, -2])
    assert cnf.calls == [("set_minimum_vars", 3), ("set_minimum_vars", 2)]
    assert str(cnf).startswith("p cnf 100 1")
    with pytest.raises(CNFException):
        cnf._check_literals([101])
    cnf._check_literals([100])


class CountingPool(VarManager):
    def __init__(self):
        super().__init__()
        self.raised = []

    def set_minimum_vars(self, minimum):
        self.raised.append(minimum)
        super().set_minimum_vars(minimum)


def test_pool_override_takes_effect():
    pool = CountingPool()
    CNF(pool).add_clause([4, 2])
    assert pool.raised == [4, 2] and pool.max_var() == 4


def test_pickle_and_deepcopy_by_default(tmp_path):
    cnf = CNF()
    cnf.add_comment("c1")
    cnf.add_clauses([[1, -2], [3]])
    for other in (pickle.loads(pickle.dumps(cnf)), copy.deepcopy(cnf)):
        assert type(other) is CNF
        assert vars(other).keys() == vars(cnf).keys()
        assert other.clauses == cnf.clauses and other._header == ["c1"]
        assert other.var_manager is not cnf.var_manager and other.max_var() == 3
        assert str(other) == str(cnf)
    # Methods pickle by qualified name, like functions.
    assert pickle.loads(pickle.dumps(CNF.add_clause)) is CNF.add_clause
    assert pickle.loads(pickle.dumps(VarManager())).max_var() == 0


def test_write_dimacs_frame(tmp_path):
    cnf = CNF()
    cnf.add_clause([1, -2])
    out = io.StringIO("prefix\n")
    out.seek(0, io.SEEK_END)
    cnf.write_dimacs(out)
    assert out.getvalue() == "prefix\np cnf 2 1\n1 -2 0\n"
    path = tmp_path / "f.cnf"
    path.write_text("old content that is longer than the formula\n" * 10)
    cnf.write_dimacs_file(str(path))
    assert path.read_text() == str(cnf) + "\n" and repr(cnf) == str(cnf)
    with pytest.raises(FileNotFoundError):
        cnf.write_dimacs_file(str(tmp_path / "missing" / "f.cnf"))


def test_failing_writer_keeps_what_was_written():
    cnf = CNF()
    cnf.add_clause([1])
    cnf.clauses.append([2, object()])
    cnf.clauses.append(5)  # not iterable
    out = io.StringIO()
    with pytest.raises(TypeError):
        cnf.write_dimacs(out)
    text = out.getvalue()
    assert text.startswith("p cnf 1 3\n1 0\n2 <object object") and text.endswith(" 0\n")

