"""Configurable functions: the `ac` decorator and its registry."""

import copy
import gc
import inspect
import pickle
import sys
import types
import weakref

import pytest

from quelmor.tuning.basis import (
    Bool,
    Categorical,
    Choice,
    Dict,
    GlobalConfigurableFn,
    Int,
    Real,
    ac,
)

# Describing a function reads the black-box base late; the stand-in serves
# until the black boxes exist.
pytestmark = pytest.mark.usefixtures("blackbox")


def tuned(data, x: Int(0, 10) = 3, *, mode: Categorical("a", "b", default="a")):
    """Tuned docstring."""
    return data, x, mode


class Holder:
    def method(self, x: Int(0, 10) = 3):
        return self, x


@pytest.fixture
def module_level(monkeypatch):
    """`tuned` and `Holder.method` decorated where pickle finds them by name."""
    module = sys.modules[__name__]
    monkeypatch.setattr(module, "tuned", ac(tuned))
    monkeypatch.setattr(Holder, "method", ac(Holder.method))
    return module


def example(data, d: Dict({"height": Int(3, 10, default=7), "width": Int(1, 8, default=6)}),
            n: Choice(Int(-7, 8, default=3), Real(0.1, 4.8, default=1.0)) = Int(-7, 8, default=3)):
    return data, d, n


# ---- the two forms


def test_bare_form():
    wrapper = ac(tuned)
    registry = wrapper._global_cnfg_fn
    assert type(registry) is GlobalConfigurableFn
    assert registry.fn is tuned and registry.get_original_fn() is tuned
    assert registry._constraints == [] and registry._keyword is None
    assert list(vars(registry)) == ["fn", "_constraints", "_injectable", "_dt", "_keyword"]
    assert registry._dt == {"x": Int(0, 10, default=3), "mode": Categorical("a", "b", default="a")}
    assert registry._dt["x"] is inspect.signature(tuned).parameters["x"].annotation
    assert registry._injectable == {"x": 3, "mode": "a"}


def test_parameterised_form_copies_the_list_per_function():
    constraints = [("x", "mode")]
    decorator = ac(constraints=constraints)
    first, second = decorator(tuned), decorator(tuned)
    assert first._global_cnfg_fn._constraints == constraints
    assert first._global_cnfg_fn._constraints is not constraints
    assert first._global_cnfg_fn._constraints is not second._global_cnfg_fn._constraints
    # positional arguments are ignored in this form: nothing is decorated
    decorator = ac(tuned, constraints=[])
    assert not hasattr(decorator, "_global_cnfg_fn") and not hasattr(tuned, "_global_cnfg_fn")
    assert decorator(tuned)("D") == ("D", 3, "a")


@pytest.mark.parametrize("args, kwargs, shown", [
    ((), {}, "<class 'NoneType'>"),
    ((tuned, tuned), {}, "<class 'NoneType'>"),
    ((5,), {}, "<class 'NoneType'>"),
    ((), {"constraints": (1, 2)}, "<class 'tuple'>"),
    ((tuned,), {"constraints": (1, 2)}, "<class 'tuple'>"),
])
def test_neither_form(args, kwargs, shown):
    with pytest.raises(TypeError) as info:
        ac(*args, **kwargs)
    assert str(info.value) == "constraints expected to be a list, but found " + shown


def test_wrapper_looks_like_the_function():
    wrapper = ac(tuned)
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
        "tuned", "tuned", __name__, "Tuned docstring.")
    assert wrapper.__wrapped__ is tuned and wrapper.__annotations__ == tuned.__annotations__
    assert inspect.signature(wrapper) == inspect.signature(tuned)
    # a native function, recognised by its registry, not by types.FunctionType
    assert not isinstance(wrapper, types.FunctionType) and callable(wrapper)


# ---- calls


def test_calls_receive_configured_values():
    wrapper = ac(tuned)
    assert wrapper("D") == ("D", 3, "a")
    assert wrapper("D", x=7) == ("D", 7, "a")
    assert wrapper("D", 9, mode="b") == ("D", 9, "b")
    assert wrapper.__wrapped__("D", mode="b") == ("D", 3, "b")  # the signature default, unconfigured


def test_keyword_given_twice_is_refused():
    with pytest.raises(TypeError, match=r"tuned\(\) got multiple values for argument 'x'"):
        ac(tuned)("D", 9, x=1)


def test_missing_positional_argument_is_explained():
    with pytest.raises(TypeError, match="^Detected error while calling configurable function tuned.\n") as info:
        ac(tuned)()
    assert "missing 1 required positional argument: 'data'" in str(info.value.__cause__)


def test_var_keyword_group():
    def f(a, **opts: Dict({"k": Int(0, 5, default=2), "j": Bool(default=False)})):
        return a, opts

    wrapper = ac(f)
    assert wrapper._global_cnfg_fn._keyword == "opts"
    assert wrapper(1) == wrapper(1) == (1, {"k": 2, "j": False})
    assert wrapper(1, k=4, z=0) == (1, {"k": 4, "j": False, "z": 0})


def test_function_without_declarations():
    def f(a, b=2, **kw):
        return a, b, kw

    wrapper = ac(f)
    assert wrapper._global_cnfg_fn._dt == {} and wrapper._global_cnfg_fn._injectable == {}
    assert wrapper(1, q=3) == (1, 2, {"q": 3})


def test_methods_bind_like_functions(module_level):
    h = Holder()
    assert h.method() == (h, 3) and h.method(5) == (h, 5) and h.method(x=6) == (h, 6)
    assert Holder.method(h) == (h, 3)
    assert inspect.signature(h.method) == inspect.signature(Holder.method.__wrapped__.__get__(h))


# ---- configuration


def test_configure_default_reaches_the_next_call():
    wrapper = ac(example)
    assert wrapper(0) == (0, {"width": 6, "height": 7}, 3)
    registry = wrapper._global_cnfg_fn
    assert registry.configure_default(
        {"d": {"height": 5, "width": 2}, "n": {"choice": "1", "option1": 2.5}, "extra": 1}) is None
    assert wrapper(0) == (0, {"height": 5, "width": 2}, 2.5)
    assert wrapper(0, n=1) == (0, {"height": 5, "width": 2}, 1)


@pytest.mark.parametrize("cfg, error", [
    ({"d": {"height": 5}}, KeyError),                                       # n is missing
    ({"d": {"height": 5}, "n": {"choice": "2"}}, IndexError),                # no third option
    ({"d": {"depth": 1}, "n": {"choice": "0", "option0": 1}}, KeyError),     # not a member of d
])
def test_a_bad_configuration_leaves_the_old_one(cfg, error):
    wrapper = ac(example)
    before = wrapper._global_cnfg_fn._injectable
    with pytest.raises(error):
        wrapper._global_cnfg_fn.configure_default(cfg)
    assert wrapper._global_cnfg_fn._injectable is before
    assert wrapper(0) == (0, {"width": 6, "height": 7}, 3)


def test_configure_default_goes_through_the_overridable_step():
    seen = []

    class Recording(GlobalConfigurableFn):
        def _configure_default(self, cfg):
            seen.append(cfg)
            super()._configure_default(cfg)

    registry = Recording(tuned, [])
    registry.configure_default({"x": 1, "mode": "b"})
    assert seen == [{"x": 3, "mode": "a"}, {"x": 1, "mode": "b"}]
    assert registry._injectable == {"x": 1, "mode": "b"}
    assert registry.get_params() == {
        "x": {"type": "integer", "domain": [0, 10], "default": 3},
        "mode": {"type": "categorical", "domain": ["a", "b"], "default": "a"}}


def test_missing_default_fails_at_decoration():
    def f(x: Int(0, 3)):
        pass

    with pytest.raises(ValueError, match="^Parameter: Int should have a default value$"):
        ac(f)


def test_empty_group_is_a_valid_declaration():
    def f(a, d: Dict({}), g: Dict({"inner": Dict({})}), x: Int(0, 3) = 1):
        return a, d, g, x

    wrapper = ac(f)
    assert wrapper(0) == (0, {}, {}, 1)
    # a configuration built from flat names has no entry for them either
    wrapper._global_cnfg_fn.configure_default({"x": 2})
    assert wrapper(0) == (0, {}, {}, 2)
    with pytest.raises(KeyError) as info:
        wrapper._global_cnfg_fn.configure_default({"d": {}})
    assert info.value.args == ("x",)


# ---- persistence and lifetime


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_by_qualified_name(module_level, protocol):
    for fn in (module_level.tuned, Holder.method):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    stored = pickle.loads(pickle.dumps({"run": module_level.tuned}, protocol))
    assert stored["run"]("D") == ("D", 3, "a")


def test_copies_keep_the_function(module_level):
    assert copy.copy(module_level.tuned) is module_level.tuned
    assert copy.deepcopy([module_level.tuned])[0] is module_level.tuned


def test_local_functions_do_not_pickle():
    def local(x: Int(0, 1) = 0):
        return x

    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(ac(local))


def test_wrappers_are_collected():
    def f(x: Int(0, 1) = 0):
        return x

    wrapper = ac(f)
    f.keep = wrapper  # a cycle through the wrapper's state
    ref = weakref.ref(wrapper)
    del f, wrapper
    gc.collect()
    assert ref() is None
