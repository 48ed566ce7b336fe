"""Int, Real, Bool and Categorical."""

import fractions

import pytest

from quelmor.tuning.basis import Bool, Categorical, Int, Real

DOMAIN = "Default parameter value: {} is not in the accepted domain for {}"


@pytest.mark.parametrize("p, item, expected", [
    (Int(0, 10), 0, True),
    (Int(0, 10), 10, True),
    (Int(0, 10), True, True),
    (Int(0, 10), 11, False),
    (Int(0, 10), -1, False),
    (Int(0, 10), 10.0, False),
    (Int(0, 10), 2**80, False),
    (Int(0, 2**80), 2**79, True),
    (Real(0, 1), 1, True),
    (Real(0, 1), 0.5, True),
    (Real(0, 1), "0.5", False),
    (Real(0, 1), fractions.Fraction(1, 2), False),
    (Bool(), True, True),
    (Bool(), 1, False),
    (Bool(), 0, False),
    (Categorical("A", "B"), "B", True),
    (Categorical("A", "B"), "C", False),
    (Categorical("1"), 1, False),
])
def test_in_domain(p, item, expected):
    assert p.in_domain(item) is expected


def test_reversed_range_refuses_every_default():
    assert Int(10, 1).default is None
    with pytest.raises(ValueError, match="^" + DOMAIN.format(5, "Int") + "$"):
        Int(10, 1, default=5)


def test_comparisons_keep_the_operand_order_and_result():
    class Bound:
        """A bound that records how it is compared and answers with a text."""

        seen = []

        def __le__(self, other):
            Bound.seen.append(("le", other))
            return "yes"

        def __ge__(self, other):
            Bound.seen.append(("ge", other))
            return "yes"

    p = Int(Bound(), Bound())
    # item >= start is reflected to start <= item, then item <= end to end >= item
    assert p.in_domain(3) == "yes"
    assert Bound.seen == [("le", 3), ("ge", 3)]


def test_accepted_constructors():
    assert Int(0, 10, default=True).default is True
    assert Bool(default=False).get_params() == {"type": "bool", "domain": ["True", "False"], "default": False}
    assert Int(0.5, 2.5).get_params_dict()["domain"] == [0.5, 2.5]
    c = Categorical("A", "A")
    assert c.options == ["A", "A"] and c.get_params_dict()["domain"] == ["A", "A"]
    assert Categorical("A", "B", default="A").default == "A"


@pytest.mark.parametrize("make, exc, message", [
    (lambda: Categorical(), ValueError, "Categoricals are not allowed without options"),
    (lambda: Categorical(["A", "B"]), ValueError, "Categorical can only have strings as options"),
    (lambda: Categorical("A", 1, None), ValueError, "Categorical can only have strings as options"),
    (lambda: Categorical("A", "B", default="C"), ValueError, DOMAIN.format("C", "Categorical")),
    (lambda: Bool(default=1), ValueError, DOMAIN.format(1, "Bool")),
    (lambda: Real(0, 1, default=2), ValueError, DOMAIN.format(2, "Real")),
])
def test_constructor_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert str(info.value) == message


def test_descriptions():
    assert Int(0, 10, default=3).get_params_dict() == {"type": "integer", "domain": [0, 10], "default": 3}
    assert Real(0.1, 4.8, default=1.0).get_params_dict() == {"type": "real", "domain": [0.1, 4.8], "default": 1.0}
    assert Bool(default=True).get_params_dict()["domain"] == ["True", "False"]
    assert Categorical("B", "A", default="A").get_params_dict() == {
        "type": "categorical", "domain": ["B", "A"], "default": "A"}


@pytest.mark.parametrize("a, b, equal", [
    (Int(0, 5, default=1), Int(0, 5, default=1), True),
    (Int(0, 5, default=1), Int(0, 5, default=2), False),
    (Int(0, 5), Real(0, 5), False),
    (Real(0, 5), Int(0, 5), False),
    (Int(0, 5), 5, False),
    (Bool(default=True), Bool(default=True), True),
    (Bool(), Bool(default=False), False),
    (Categorical("A", "B"), Categorical("B", "A"), True),
    (Categorical("A", "A"), Categorical("A"), True),
    (Categorical("A", "B", default="A"), Categorical("A", "B", default="B"), False),
])
def test_equality(a, b, equal):
    assert (a == b) is equal and (a != b) is (not equal)


def test_unhashable():
    for p in (Int(0, 1), Real(0, 1), Bool(), Categorical("A")):
        with pytest.raises(TypeError, match="unhashable"):
            {p}


def test_instantiate_returns_its_argument():
    marker = object()
    for p in (Int(0, 1), Real(0, 1), Bool(), Categorical("A")):
        assert p.instantiate(marker) is marker
        assert p.instantiate(99) == 99


@pytest.mark.parametrize("p", [
    Int(-7, 8, default=3), Real(0.1, 4.8, default=1.0), Bool(default=False), Categorical("A", "B", default="B")])
def test_from_params_dict_round_trip(p):
    q = type(p).from_params_dict(p.get_params_dict())
    assert q == p and q is not p and type(q) is type(p)
    assert p.from_params_dict(p.get_params_dict()) == p  # a static method, also on an instance


def test_from_params_dict_reads_only_its_keys():
    assert Int.from_params_dict({"type": "real", "domain": [0, 3, 99], "default": 1}) == Int(0, 3, default=1)
    assert Bool.from_params_dict({"default": True}) == Bool(default=True)


@pytest.mark.parametrize("call, exc, message", [
    (lambda: Int.from_params_dict({"default": 1}), KeyError, "'domain'"),
    (lambda: Int.from_params_dict({"domain": [0, 1]}), KeyError, "'default'"),
    (lambda: Real.from_params_dict({"domain": [0], "default": 0}), IndexError, None),
    (lambda: Bool.from_params_dict({"type": "bool", "domain": ["True", "False"], "default": "True"}),
     ValueError, DOMAIN.format("True", "Bool")),
    (lambda: Categorical.from_params_dict({"domain": 5, "default": None}), TypeError,
     "quelmor.tuning.basis.Categorical() argument after * must be an iterable, not int"),
    (lambda: Categorical.from_params_dict({"domain": ["A"], "default": "B"}), ValueError,
     DOMAIN.format("B", "Categorical")),
])
def test_from_params_dict_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_signatures_and_docs():
    import inspect

    assert str(inspect.signature(Int)) == "(start: int, end: int, default: int = None)"
    assert str(inspect.signature(Real)) == "(start: float, end: float, default: float = None)"
    assert str(inspect.signature(Bool)) == "(default: bool = None)"
    assert str(inspect.signature(Categorical)) == "(*args: List[str], default: str = None)"
    assert Int.__doc__ == "Annotates an integer parameter.\n    "
    assert Bool.__doc__ == "\n    Annotates a boolean parameter.\n    "
    assert "def func(data, seed, p: Real(-1.3, 3.14) = 0.18):" in Real.__init__.__doc__
