"""Target descriptions: what a function or a black box declares."""

import sys

import pytest

from quelmor.tuning.basis import Bool, Choice, Dict, Int, ac, get_constraints_target, get_params_target

pytestmark = pytest.mark.usefixtures("blackbox")

BOTH = [get_params_target, get_constraints_target]


def f(data, p: Int(0, 10) = 3, q: Bool() = True):
    return data


def test_function_target():
    assert get_params_target(f) == {"p": {"type": "integer", "domain": [0, 10], "default": 3},
                                    "q": {"type": "bool", "domain": ["True", "False"], "default": True}}
    assert list(get_params_target(f)) == ["p", "q"]
    assert get_constraints_target(f) == {"p": {}, "q": {}}


@pytest.mark.parametrize("describe", BOTH)
def test_decorated_and_undecorated_agree(describe):
    def g(d: Dict({"a": Int(0, 2, default=1)}), n: Choice(Int(0, 1, default=0), Bool(default=True)) = Bool(default=True)):
        pass

    assert describe(ac(g)) == describe(g) and describe(ac(f)) == describe(f)


def test_black_box_class_and_instance(blackbox):
    class Box(blackbox.BlackBox):
        config = {"level": Int(0, 5, default=2)}

        def __init__(self, ignored: Int(0, 1, default=0) = 0):  # never read: a black box describes itself
            super().__init__()

    for target in (Box, Box()):
        assert get_params_target(target) == {"level": {"type": "integer", "domain": [0, 5], "default": 2}}
        assert get_constraints_target(target) == {"level": {}}


def test_other_classes_and_callables_go_by_signature():
    class Plain:
        def __init__(self, k: Int(0, 4, default=1)):
            pass

    class Callable:
        def __call__(self, z: Bool(default=False)):
            pass

    assert list(get_params_target(Plain)) == ["k"] and list(get_constraints_target(Plain)) == ["k"]
    assert list(get_params_target(Callable())) == ["z"]


@pytest.mark.parametrize("describe", BOTH)
@pytest.mark.parametrize("target", [5, "text"])
def test_non_callables(describe, target):
    with pytest.raises(TypeError):
        describe(target)


def test_missing_default_fails_only_for_the_description():
    def g(p: Int(0, 10)):
        pass

    with pytest.raises(ValueError, match="^Parameter: Int should have a default value$"):
        get_params_target(g)
    assert get_constraints_target(g) == {"p": {}}


@pytest.mark.parametrize("describe", BOTH)
def test_black_box_base_is_imported_at_call_time(describe, monkeypatch):
    monkeypatch.setitem(sys.modules, "quelmor.blackbox", None)
    with pytest.raises(ImportError):
        describe(f)
