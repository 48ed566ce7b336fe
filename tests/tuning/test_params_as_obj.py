"""Descriptions back to parameter objects, also from black-box classes."""

import pytest

from quelmor.tuning.basis import Bool, Categorical, Choice, Condition, Dict, Int, Real, get_params_as_obj


def test_empty_forms():
    assert get_params_as_obj({}) == {}
    assert get_params_as_obj({"params": {}}) == {}


def test_solver_back_end_form():
    described = {"params": {
        "gc-frac": {"type": "real", "domain": [0.001, 3.4e38], "default": 0.2},
        "rinc": {"type": "integer", "domain": [2, 2147483647], "default": 2},
        "rnd-init": {"type": "bool", "domain": [True, False], "default": False},
    }}
    objs = get_params_as_obj(described)
    assert list(objs) == ["gc-frac", "rinc", "rnd-init"]
    assert objs == {"gc-frac": Real(0.001, 3.4e38, default=0.2), "rinc": Int(2, 2147483647, default=2),
                    "rnd-init": Bool(default=False)}


def test_what_is_not_unwrapped():
    terminal = {"type": "integer", "domain": [0, 3], "default": 1}
    assert get_params_as_obj({"params": terminal}) == {"params": Int(0, 3, default=1)}
    choice = Choice(Int(0, 1, default=0), Bool(default=True), default=Bool(default=True))
    objs = get_params_as_obj({"a": terminal, "params": choice.get_params_dict()})
    assert objs == {"a": Int(0, 3, default=1), "params": choice}
    assert objs["params"].default == Bool(default=True)


def test_choice_descriptions_are_rebuilt():
    c = Choice(Int(-7, 8, default=3), Real(0.1, 4.8, default=1.0), default=Real(0.1, 4.8, default=1.0))
    described = {"n": c.get_params_dict()}
    objs = get_params_as_obj(described)
    assert objs["n"] == c and objs["n"].default is objs["n"].choices[1]
    assert described == {"n": c.get_params_dict()}  # the input is left as it was
    nested = Choice(c, Bool(default=False), default=c)
    back = get_params_as_obj({"x": nested.get_params_dict()})["x"]
    assert back == nested and back.get_params_dict() == nested.get_params_dict()


def test_objects_are_kept_and_extra_keys_ignored():
    p = Int(0, 3, default=1)
    objs = get_params_as_obj({"p": p, "q": {"type": "categorical", "domain": ["A"], "default": "A", "note": 1}})
    assert objs["p"] is p and objs["q"] == Categorical("A", default="A")


def test_group_description_round_trip():
    group = Dict({"a": Int(0, 3, default=1), "b": Real(0, 1, default=0.5), "c": Categorical("x", "y", default="y")})
    objs = get_params_as_obj(group.get_params_dict())
    assert objs == group.dt


def test_nested_groups_come_back_as_dicts():
    group = Dict({"inner": Dict({"x": Int(0, 3, default=1)}), "empty": Dict({})})
    objs = get_params_as_obj(group.get_params_dict())
    assert objs == group.dt and type(objs["inner"]) is Dict
    c = Choice(group, Bool(default=True), default=group)
    assert get_params_as_obj({"c": c.get_params_dict()})["c"] == c


@pytest.mark.parametrize("d, exc", [
    ({"p": {"type": "float", "domain": [0, 1], "default": 0}}, KeyError),
    ({"p": {"type": "integer", "default": 0}}, KeyError),
    ({"p": {"type": "integer", "domain": [0, 1], "default": 5}}, ValueError),
    ({"p": {"choice": {"type": "categorical", "domain": ["0", "1"], "default": "0"},
            "option1": {"type": "bool", "domain": ["True", "False"], "default": True}}}, KeyError),
    ({"p": 5}, TypeError),
    (5, AttributeError),
])
def test_errors(d, exc):
    with pytest.raises(exc):
        get_params_as_obj(d)


def test_deep_descriptions_raise_recursion_error():
    deep = {"type": "integer", "domain": [0, 1], "default": 0}
    for _ in range(100_000):
        deep = {"g": deep}
    with pytest.raises(RecursionError):
        get_params_as_obj(deep)


# ---- black-box classes describe their parameters through the same shapes


@pytest.fixture
def box_class(blackbox):
    class Box(blackbox.BlackBox):
        config = {
            "level": Int(0, 5, default=2),
            "mode": Categorical("fast", "slow", default="slow"),
            "ready": {"type": "real", "domain": [0.0, 1.0], "default": 0.25},
            "skipped": 42,
        }

    return Box


def test_black_box_description_comes_back_as_objects(box_class):
    objs = get_params_as_obj(box_class.get_config())
    assert objs == {"level": Int(0, 5, default=2), "mode": Categorical("fast", "slow", default="slow"),
                    "ready": Real(0.0, 1.0, default=0.25)}
    assert box_class().configured == {"level": 2, "mode": "slow", "ready": 0.25}
    assert get_params_as_obj(box_class().get_config()) == objs


def test_black_box_constraints_go_through_dict(blackbox, capsys):
    class Box(blackbox.BlackBox):
        config = {"n": Choice(Int(0, 1, default=0), Bool(default=True), default=Bool(default=True)),
                  "g": Dict({"a": Int(0, 1, default=1)})}

    assert Box.get_constraints() == {
        "n": {"___self": [Condition("option0", "choice", "0"), Condition("option1", "choice", "1")],
              "option0": {}, "option1": {}},
        "g": {"a": {}},
    }
    # a ready description is no parameter: the group refuses it
    class Described(blackbox.BlackBox):
        config = {"r": {"type": "real", "domain": [0, 1], "default": 0}}

    with pytest.raises(ValueError, match="Failed on key: r$"):
        Described.get_constraints()
    assert capsys.readouterr().out == "{'type': 'real', 'domain': [0, 1], 'default': 0}\n"
