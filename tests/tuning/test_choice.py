"""Choice: alternatives picked by a selector."""

import pytest

from quelmor.tuning.basis import Bool, Categorical, Choice, Condition, Dict, Int, Real


def options():
    return Int(-7, 8, default=3), Real(0.1, 4.8, default=1.0)


@pytest.fixture
def choice():
    return Choice(*options(), default=Int(-7, 8, default=3))


def test_attributes(choice):
    a, b = options()
    c = Choice(a, b)
    assert c.choices == (a, b) and c.choices[0] is a  # options are shared, not copied
    assert c.categorical == Categorical("0", "1") and c.categorical.default is None
    assert c.default is None and Choice.has_default is True


def test_description(choice):
    params = choice.get_params_dict()
    assert list(params) == ["choice", "option0", "option1"]
    assert params["choice"] == {"type": "categorical", "domain": ["0", "1"], "default": "0"}
    assert params["option1"] == {"type": "real", "domain": [0.1, 4.8], "default": 1.0}
    assert choice.get_params_dict() == params
    assert choice.categorical.default == "0"


def test_default_index_is_the_first_equal_option():
    c = Choice(Int(0, 1, default=0), Bool(default=True), Bool(default=True), default=Bool(default=True))
    assert c.get_params_dict()["choice"]["default"] == "1"


def test_single_option():
    c = Choice(Bool(default=True), default=Bool(default=True))
    assert c.get_params_dict()["choice"]["domain"] == ["0"]
    assert c.get_constraints() == {"___self": [Condition("option0", "choice", "0")], "option0": {}}


def test_constraints(choice):
    tree = choice.get_constraints()
    assert list(tree) == ["___self", "option0", "option1"]
    assert tree["___self"] == [("option0", "choice", "0"), ("option1", "choice", "1")]
    assert all(type(c) is Condition for c in tree["___self"])
    assert tree["option0"] == {} and tree["option1"] == {}


def test_nested_options():
    inner = Choice(Bool(default=True), Int(0, 2, default=1), default=Int(0, 2, default=1))
    group = Dict({"a": Int(0, 1, default=0)})
    c = Choice(inner, group, default=group)
    assert c.get_params_dict() == {
        "choice": {"type": "categorical", "domain": ["0", "1"], "default": "1"},
        "option0": inner.get_params_dict(),
        "option1": {"a": {"type": "integer", "domain": [0, 1], "default": 0}},
    }
    assert c.get_constraints()["option0"] == inner.get_constraints()
    assert c.get_constraints()["option1"] == {"a": {}}


@pytest.mark.parametrize("make, exc, message", [
    (lambda: Choice(), ValueError, "Categoricals are not allowed without options"),
    (lambda: Choice(5), TypeError, "Expected Choices to be Parameters"),
    (lambda: Choice(Int(0, 1), "x"), TypeError, "Expected Choices to be Parameters"),
    (lambda: Choice(*options(), default=Int(0, 1, default=0)), ValueError,
     "Default parameter value: <quelmor.tuning.basis.Int object at "),
])
def test_constructor_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert str(info.value).startswith(message)
    if "Default" in message:
        assert str(info.value).endswith("> is not in the accepted domain for Choice")


def test_description_errors():
    with pytest.raises(ValueError, match="^Parameter: Choice should have a default value$"):
        Choice(*options()).get_params()
    with pytest.raises(ValueError, match="^Parameter: Int should have a default value$"):
        Choice(Int(0, 1), Bool(default=True), default=Bool(default=True)).get_params()
    c = Choice(*options())
    with pytest.raises(ValueError, match=r"tuple\.index\(x\): x not in tuple"):
        c.get_params_dict()


def test_in_domain_and_injection(choice):
    a, b = choice.choices
    assert choice.in_domain(a) and choice.in_domain(Real(0.1, 4.8, default=1.0))
    assert not choice.in_domain(Real(0.1, 4.8, default=2.0)) and not choice.in_domain(1.0)
    choice.inject(Real(0.1, 4.8, default=1.0))
    assert choice.get_params_dict()["choice"]["default"] == "1"


@pytest.mark.parametrize("cfg, expected", [
    ({"choice": "1", "option1": 2.5}, 2.5),
    ({"choice": 1, "option1": 2.5, "option0": 3}, 2.5),
    ({"choice": "0", "option0": -7}, -7),
])
def test_instantiate(choice, cfg, expected):
    before = dict(cfg)
    assert choice.instantiate(cfg) == expected
    assert cfg == before


def test_instantiate_group_option_from_an_absent_entry():
    c = Choice(Dict({"a": Int(0, 1, default=0)}), Bool(default=True), default=Bool(default=True))
    assert c.instantiate({"choice": "0"}) == {}
    assert c.instantiate({"choice": "0", "option0": {"a": 1}}) == {"a": 1}


@pytest.mark.parametrize("cfg, exc, message", [
    ({}, KeyError, "'choice'"),
    ({"choice": "x"}, ValueError, "invalid literal for int() with base 10: 'x'"),
    # a selector outside the options: never an option counted from the end
    ({"choice": "2", "option1": 1.0}, IndexError, "Choice index 2 is out of range: the options are numbered 0 to 1"),
    ({"choice": "-1", "option1": 1.0}, IndexError,
     "Choice index -1 is out of range: the options are numbered 0 to 1"),
    ({"choice": 2**70}, IndexError,
     "Choice index 1180591620717411303424 is out of range: the options are numbered 0 to 1"),
    # a scalar option needs its value: it is never handed an empty dict
    ({"choice": "0"}, ValueError, "Choice configuration has no value under option0 for the chosen Int option"),
    ({"choice": "1", "option0": 3}, ValueError,
     "Choice configuration has no value under option1 for the chosen Real option"),
])
def test_instantiate_errors(choice, cfg, exc, message):
    with pytest.raises(exc) as info:
        choice.instantiate(cfg)
    assert str(info.value) == message


def test_equality():
    assert Choice(*options(), default=options()[0]) == Choice(*options(), default=options()[1])
    assert Choice(*options()) != Choice(options()[0])
    assert Choice(*options()) != Categorical("0", "1")
    with pytest.raises(TypeError, match="unhashable"):
        hash(Choice(*options()))


def test_from_params_dict():
    real = Real(0.1, 4.8, default=1.0)
    params = {"choice": Categorical("0", "1", default="1"), "option0": Int(-7, 8, default=3), "option1": real}
    c = Choice.from_params_dict(params)
    assert c.default is real and c.choices[1] is real and "choice" not in params
    assert c == Choice(*options())


@pytest.mark.parametrize("params, exc", [
    ({"option0": Int(0, 1, default=0)}, KeyError),
    ({"choice": Categorical("0", "1", default="0"), "option1": Int(0, 1, default=0)}, KeyError),
    ({"choice": Categorical("0"), "option0": Int(0, 1, default=0)}, TypeError),
    ({"choice": Categorical("0", default="0"), "option0": 5}, TypeError),
])
def test_from_params_dict_errors(params, exc):
    with pytest.raises(exc):
        Choice.from_params_dict(params)


@pytest.mark.parametrize("operation", ["get_params_dict", "get_constraints", "instantiate"])
def test_options_nested_too_deep_raise_recursion_error(operation):
    from tests.isolated import output

    out = output(f"""
        from quelmor.tuning.basis import Choice, Int
        option = Int(0, 1, default=0)
        cfg = 0
        for _ in range(10_000):
            option = Choice(option, default=option)
            cfg = {{"choice": "0", "option0": cfg}}
        try:
            getattr(option, "{operation}")(*([cfg] if "{operation}" == "instantiate" else []))
        except RecursionError:
            print("RecursionError")
    """)
    assert out == "RecursionError\n"


def test_options_nested_deep_within_the_limit():
    option, cfg = Int(0, 1, default=0), 1
    for _ in range(100):
        option = Choice(option, default=option)
        cfg = {"choice": "0", "option0": cfg}
    assert option.instantiate(cfg) == 1 and len(option.get_params_dict()) == 2
