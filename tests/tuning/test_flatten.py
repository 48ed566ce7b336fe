"""Flattening descriptions and conditions, and unflattening configurations."""

import pytest

from quelmor.tuning.basis import (
    NAMESPACE_SEPARATOR as SEP,
    Bool,
    CfgCall,
    CfgCls,
    Choice,
    Condition,
    Dict,
    Int,
    Real,
    _config_flatten,
    _constraints_flatten,
    ac,
    config_flatten,
    config_str_to_dict,
    constraints_flatten,
)

pytestmark = pytest.mark.usefixtures("blackbox")

INT = {"type": "integer", "domain": [0, 1], "default": 0}


def example(data, d: Dict({"height": Int(3, 10, default=7), "width": Int(1, 8, default=6)}),
            n: Choice(Int(-7, 8, default=3), Real(0.1, 4.8, default=1.0)) = Int(-7, 8, default=3)):
    return d, n


def solver_example(solver: Choice(Dict({"a": Int(0, 9, default=1), "b": Bool(default=True)}),
                                  Real(0.0, 1.0, default=0.5)) = Real(0.0, 1.0, default=0.5)):
    return solver


def flat_configuration(nested, path=()):
    """The flat form of a nested configuration (what a configurator hands back)."""
    if not isinstance(nested, dict):
        return {SEP.join(path): nested}
    return {k: v for key, value in nested.items() for k, v in flat_configuration(value, path + (key,)).items()}


# ---- the worked examples


def test_worked_example_flat_names_and_conditions():
    flat = config_flatten(example)
    assert list(flat) == ["d:SEP:height", "d:SEP:width", "n:SEP:choice", "n:SEP:option0", "n:SEP:option1"]
    assert flat["n:SEP:choice"] == {"type": "categorical", "domain": ["0", "1"], "default": "0"}
    assert flat["n:SEP:option1"] == {"type": "real", "domain": [0.1, 4.8], "default": 1.0}
    assert constraints_flatten(example, "0") == [
        Condition("0:SEP:n:SEP:option0", "0:SEP:n:SEP:choice", "0"),
        Condition("0:SEP:n:SEP:option1", "0:SEP:n:SEP:choice", "1"),
    ]


def test_worked_example_configuration_round_trip():
    nested = {"d": {"height": 5, "width": 2}, "n": {"choice": "1", "option1": 2.5}}
    flat = {"d:SEP:height": 5, "d:SEP:width": 2, "n:SEP:choice": "1", "n:SEP:option1": 2.5}
    assert flat_configuration(nested) == flat
    assert config_str_to_dict(flat) == nested
    wrapper = ac(example)
    wrapper._global_cnfg_fn.configure_default(config_str_to_dict(flat))
    assert wrapper(None) == ({"height": 5, "width": 2}, 2.5)


def test_choice_of_a_group_and_a_real():
    assert list(config_flatten(solver_example)) == [
        "solver:SEP:choice", "solver:SEP:option0:SEP:a", "solver:SEP:option0:SEP:b", "solver:SEP:option1"]
    assert constraints_flatten(solver_example, "0") == [
        Condition("0:SEP:solver:SEP:option0:SEP:a", "0:SEP:solver:SEP:choice", "0"),
        Condition("0:SEP:solver:SEP:option0:SEP:b", "0:SEP:solver:SEP:choice", "0"),
        Condition("0:SEP:solver:SEP:option1", "0:SEP:solver:SEP:choice", "1"),
    ]


def test_nested_choices_give_one_condition_each_outer_first():
    def f(c: Choice(Choice(Int(0, 1, default=0), default=Int(0, 1, default=0)), Bool(default=True),
                    default=Bool(default=True))):
        pass

    conditions = [c for c in constraints_flatten(f, "ns") if c.child == "ns:SEP:c:SEP:option0:SEP:option0"]
    assert conditions == [
        Condition("ns:SEP:c:SEP:option0:SEP:option0", "ns:SEP:c:SEP:choice", "0"),
        Condition("ns:SEP:c:SEP:option0:SEP:option0", "ns:SEP:c:SEP:option0:SEP:choice", "0"),
    ]


@pytest.mark.parametrize("cfg", [
    {"d": {"height": 3, "width": 8}, "n": {"choice": "0", "option0": -7}},
    {"solver": {"choice": "0", "option0": {"a": 4, "b": False}}},
    {"solver": {"choice": "1", "option1": 0.0}},
])
def test_round_trip_through_the_flat_form(cfg):
    back = config_str_to_dict(flat_configuration(cfg))
    assert back == cfg


def test_references_flatten_under_their_name():
    def inner(x: Int(0, 3) = 1, c: Choice(Bool(default=True), Int(0, 1, default=0)) = Bool(default=True)):
        return x, c

    target = ac(inner)

    def outer(call: CfgCall(target)):
        return call()

    assert list(config_flatten(outer)) == ["call:SEP:x", "call:SEP:c:SEP:choice", "call:SEP:c:SEP:option0",
                                           "call:SEP:c:SEP:option1"]
    assert [c.child for c in constraints_flatten(outer, "1")] == ["1:SEP:call:SEP:c:SEP:option0",
                                                                  "1:SEP:call:SEP:c:SEP:option1"]
    wrapper = ac(outer)
    wrapper._global_cnfg_fn.configure_default(
        config_str_to_dict({"call:SEP:x": 3, "call:SEP:c:SEP:choice": "1", "call:SEP:c:SEP:option1": 1}))
    assert wrapper() == (3, 1)


def test_targets_with_nothing_to_flatten():
    def none(a):
        pass

    def empty(d: Dict({})):
        pass

    assert config_flatten(none) == {} and config_flatten(empty) == {}
    assert constraints_flatten(none, "0") == [] and constraints_flatten(empty, "0") == []


# ---- the workers


def test_config_flatten_worker():
    description = {"g": {"x": INT, "e": {}}, "y": INT}
    stack = ["top"]
    flat = _config_flatten(description, stack)
    assert flat == {"top:SEP:g:SEP:x": INT, "top:SEP:y": INT} and flat["top:SEP:y"] is INT
    assert stack == ["top"]
    assert _config_flatten(INT, []) == {"": INT}


def test_config_flatten_worker_errors():
    with pytest.raises(AttributeError, match="'str' object has no attribute 'items'"):
        _config_flatten({"p": dict(INT, extra=1)}, [])
    with pytest.raises(TypeError, match="has no len"):
        _config_flatten({"p": 5}, [])


def test_constraints_flatten_worker():
    params = {"o": {"x": INT, "y": INT}, "p": INT, "choice": INT}
    tree = {"___self": [("o", "choice", "0"), ("o", "p", 1), ("q", "choice", "2")], "o": {}, "p": {}}
    stack = ["ns"]
    assert _constraints_flatten(tree, params, stack) == [
        Condition("ns:SEP:o:SEP:x", "ns:SEP:choice", "0"), Condition("ns:SEP:o:SEP:x", "ns:SEP:p", 1),
        Condition("ns:SEP:o:SEP:y", "ns:SEP:choice", "0"), Condition("ns:SEP:o:SEP:y", "ns:SEP:p", 1),
    ]
    assert stack == ["ns"]
    assert _constraints_flatten({}, None, None) == []


def test_constraints_flatten_worker_errors():
    with pytest.raises(ValueError) as info:
        _constraints_flatten({"g": {"z": {}}}, {"g": {"x": INT}}, ["0"])
    assert str(info.value) == ("Got namespace constraint for z, but it was not available in the parameters. "
                               "Stack: ['0', 'g']")
    with pytest.raises(ValueError, match="not enough values to unpack"):
        _constraints_flatten({"___self": [("x", "y")], "x": {}}, {"x": INT}, ["0"])


# ---- unflattening


@pytest.mark.parametrize("flat, nested", [
    ({}, {}),
    ({"a": [1]}, {"a": [1]}),
    ({"a:SEP:x": 1, "a:SEP:y": 2, "b": 3}, {"a": {"y": 2, "x": 1}, "b": 3}),
    ({":SEP:x": 1, "y:SEP:": 2}, {"": {"x": 1}, "y": {"": 2}}),
    ({"a:SEP:b:SEP:c": 1, "a:SEP:b:SEP:d": 2}, {"a": {"b": {"d": 2, "c": 1}}}),
])
def test_unflatten(flat, nested):
    result = config_str_to_dict(flat)
    assert result == nested and list(result) == list(nested)
    if "a:SEP:x" in flat:
        assert list(result["a"]) == ["y", "x"]  # the newest path in front


def ordered(value):
    """A value with the order of every mapping in it made visible."""
    if isinstance(value, dict):
        return (type(value), [(k, ordered(v)) for k, v in value.items()])
    return value


def outcome(fn, config):
    try:
        return ordered(fn(config))
    except (TypeError, ValueError) as e:
        return type(e), str(e)


class Items(dict):
    """A dict value whose items() order is not its storage's."""

    def items(self):
        return reversed(list(dict.items(self)))


def random_config(rng):
    names = ["a", "b", "c", "SEP:d", ""]

    def value(depth):
        kind = rng.random()
        if depth < 2 and kind < 0.15:
            return rng.choice([dict, Items])((rng.choice(names), value(depth + 1)) for _ in range(rng.randrange(3)))
        return rng.randrange(5)

    config = {}
    for _ in range(rng.randrange(12)):
        config[SEP.join(rng.choice(names) for _ in range(rng.randrange(1, 5)))] = value(0)
    return config


def test_unflatten_matches_the_reference():
    # Orders, dict values merged with paths, and the first error, as the
    # documented merges give them.
    import random

    from .unflatten_reference import config_str_to_dict as reference

    rng = random.Random(5)
    kinds = set()
    for _ in range(3000):
        config = random_config(rng)
        frozen = ordered(config)
        expected = outcome(reference, config)
        assert outcome(config_str_to_dict, config) == expected, config
        assert ordered(config) == frozen  # nothing of the caller's is changed
        kinds.add(expected[0] if isinstance(expected, tuple) and isinstance(expected[0], type) and
                  issubclass(expected[0], Exception) else "result")
    assert kinds == {"result", TypeError, ValueError}


def test_unflatten_many_names_under_one_level():
    from .unflatten_reference import config_str_to_dict as reference

    flat = {f"0{SEP}g{i % 7}{SEP}p{i}": i for i in range(3000)}
    flat.update({f"1{SEP}p{i}": str(i) for i in range(3000)})
    assert ordered(config_str_to_dict(flat)) == ordered(reference(flat))


def test_values_are_not_copied():
    value = [1]
    assert config_str_to_dict({"a:SEP:b": value})["a"]["b"] is value


@pytest.mark.parametrize("flat, error, message", [
    ([("a", 1)], TypeError, "^Argument config should be a dict$"),
    ({"a:SEP:x": 1, "a": 2}, ValueError, "^Unexpected nested configuration$"),
    ({"a": 2, "a:SEP:x": 1}, TypeError, "^merge_dict_rec expects dictionaries"),
    ({"a:SEP:x": 1, "a:SEP:x:SEP:y": 2}, TypeError, "^merge_dict_rec expects dictionaries"),
    ({1: 2}, TypeError, "not iterable"),
])
def test_unflatten_errors(flat, error, message):
    with pytest.raises(error, match=message):
        config_str_to_dict(flat)


# ---- names that cannot stand in flat names


@pytest.mark.parametrize("name, message", [
    ("a:SEP:b", "^Parameter name a:SEP:b contains the namespace separator :SEP:$"),
    ("a:SEP", "^Parameter name a:SEP ends with \":SEP\""),
])
def test_separator_names_are_refused_by_groups(name, message):
    with pytest.raises(ValueError, match=message):
        Dict({name: Int(0, 1, default=0)})


def test_names_that_would_collide():
    # "a:SEP" + "b" and "a" + "SEP:b" would both flatten to a:SEP:SEP:b
    with pytest.raises(ValueError, match="ends with"):
        _config_flatten({"a:SEP": {"b": INT}, "a": {"SEP:b": INT}}, [])
    assert list(_config_flatten({"a": {"SEP:b": INT}}, [])) == ["a:SEP:SEP:b"]
    assert config_str_to_dict({"a:SEP:SEP:b": 1}) == {"a": {"SEP:b": 1}}


def test_separator_names_are_refused_in_described_classes(blackbox):
    class Box(blackbox.BlackBox):
        config = {"x:SEP:y": Int(0, 1, default=0)}

    with pytest.raises(ValueError, match="contains the namespace separator"):
        config_flatten(Box)

    class Described:
        @staticmethod
        def get_config():
            return {"params": {"p:SEP:q": INT}}

    with pytest.raises(ValueError, match="contains the namespace separator"):
        CfgCls(Described)
