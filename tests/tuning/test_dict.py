"""Dict: named groups of parameters."""

import pytest

from quelmor.tuning.basis import Bool, Choice, Dict, Int, Real


@pytest.fixture
def group():
    return Dict({"height": Int(3, 10, default=7), "flag": Bool(default=True)})


def test_empty_group():
    d = Dict({})
    assert d.get_params_dict() == {} and d.get_constraints() == {}
    assert d.in_domain({}) is True and d.instantiate({}) == {}
    assert d.default is None and Dict.has_default is False


@pytest.mark.parametrize("arg, exc, message, printed", [
    ([("a", Int(0, 1))], TypeError, "Dict argument is expected to be a dict", ""),
    ({1: Int(0, 1)}, ValueError, "Key in Dict is expected to be a string", ""),
    ({"a": 5}, ValueError, "Value in Dict is expected to be a Configurable Parameter\nFailed on key: a", "5\n"),
    ({"a": 5, 1: 6}, ValueError, "Value in Dict is expected to be a Configurable Parameter\nFailed on key: a", "5\n"),
    ({"b": Int(0, 1), "a": [1]}, ValueError,
     "Value in Dict is expected to be a Configurable Parameter\nFailed on key: a", "[1]\n"),
])
def test_constructor_errors(arg, exc, message, printed, capsys):
    with pytest.raises(exc) as info:
        Dict(arg)
    assert str(info.value) == message
    assert capsys.readouterr().out == printed


def test_dict_subclasses_are_accepted():
    class Mapping(dict):
        pass

    assert Dict(Mapping(a=Int(0, 1, default=0))).get_params_dict() == {
        "a": {"type": "integer", "domain": [0, 1], "default": 0}}


def test_members_are_deep_copied():
    member = Int(0, 10)
    arg = {"a": member}
    d = Dict(arg)
    arg["b"] = Bool()
    member.inject(4)
    assert list(d.dt) == ["a"] and d.dt["a"] is not member and d.dt["a"].default is None


def test_description_and_constraints(group):
    assert group.get_params_dict() == {
        "height": {"type": "integer", "domain": [3, 10], "default": 7},
        "flag": {"type": "bool", "domain": ["True", "False"], "default": True},
    }
    assert group.get_params() == group.get_params_dict()
    assert group.get_constraints() == {"height": {}, "flag": {}}


def test_nested_members_describe_themselves():
    d = Dict({"inner": Dict({"x": Real(0, 1, default=0.5)}), "c": Choice(Bool(default=True), default=Bool(default=True))})
    assert d.get_params_dict()["inner"] == {"x": {"type": "real", "domain": [0, 1], "default": 0.5}}
    assert list(d.get_params_dict()["c"]) == ["choice", "option0"]
    assert d.get_constraints()["c"]["___self"] == [("option0", "choice", "0")]


def test_member_without_default():
    with pytest.raises(ValueError, match="^Parameter: Int should have a default value$"):
        Dict({"a": Int(0, 1)}).get_params_dict()


@pytest.mark.parametrize("item, expected", [
    (5, False),
    ([("height", 4)], False),
    ({"x": 1}, False),
    ({"height": 11}, False),
    ({"height": 4}, True),
    ({"height": 4, "flag": False}, True),
])
def test_in_domain(group, item, expected):
    assert group.in_domain(item) is expected


def test_instantiate(group):
    assert group.instantiate({"flag": False, "height": 5}) == {"flag": False, "height": 5}
    assert list(group.instantiate({"flag": False, "height": 5})) == ["flag", "height"]
    assert group.instantiate({"height": 5}) == {"height": 5}
    with pytest.raises(KeyError) as info:
        group.instantiate({"x": 1})
    assert info.value.args == ("x",)


def test_fixed_entries_set_after_construction(group):
    fixed = object()
    group.dt["fixed"] = fixed
    assert group.in_domain({"fixed": "anything"}) is True
    assert group.instantiate({"height": 5}) == {"height": 5, "fixed": fixed}
    assert group.instantiate({})["fixed"] is fixed
    assert "fixed" not in group.get_params_dict() and "fixed" not in group.get_constraints()
    with pytest.raises(ValueError, match="^Provided instation value for a non parameterizable key$"):
        group.instantiate({"fixed": 1})


def test_reserved_words_are_checked_on_instantiation():
    class Recording(Int):
        calls = []

        def instantiate(self, item):
            Recording.calls.append(item)
            return item

    d = Dict({"type": Recording(0, 3, default=1)})
    assert d.get_params_dict() == {"type": {"type": "integer", "domain": [0, 3], "default": 1}}
    assert d.instantiate({}) == {}
    with pytest.raises(ValueError, match="^Word type is reserved. Give your parameter a new name$"):
        d.instantiate({"type": 2})
    assert Recording.calls == [2]  # the member was instantiated before the check


def test_equality(group):
    assert group == Dict({"height": Int(3, 10, default=7), "flag": Bool(default=True)})
    assert group != Dict({"height": Int(3, 10, default=8), "flag": Bool(default=True)})
    assert group != group.dt and Dict({}) != {}
    with pytest.raises(TypeError, match="unhashable"):
        hash(group)
