"""References to other configurables: CfgCall, CfgCls and CfgObj."""

import copy
import pickle
import sys

import pytest

from quelmor.tuning.basis import (
    Bool,
    CfgCall,
    CfgCls,
    CfgObj,
    Choice,
    Condition,
    Dict,
    Int,
    Parameter,
    Real,
    ac,
)

pytestmark = pytest.mark.usefixtures("blackbox")


def scale(data, factor: Int(1, 10) = 2, mode: Choice(Bool(default=True), Real(0.0, 1.0, default=0.5)) = Bool(default=True)):
    """Scales the data."""
    return data, factor, mode


class Solver:
    """A solver back end: its description comes wrapped under "params"."""

    @staticmethod
    def get_config():
        return {"params": {
            "restarts": {"type": "integer", "domain": [0, 100], "default": 10},
            "luby": {"type": "bool", "domain": [True, False], "default": True},
        }}

    def __init__(self, seed=0, **kw):
        self.seed, self.values = seed, dict(kw)

    def set(self, key, value):
        self.values[key] = value


class Empty:
    @staticmethod
    def get_config():
        return {}

    def set(self, key, value):
        raise AssertionError("nothing to set")


@pytest.fixture
def scaled(monkeypatch):
    """`scale` decorated at module level, where pickle finds it."""
    monkeypatch.setattr(sys.modules[__name__], "scale", ac(scale))
    return sys.modules[__name__].scale


# ---- CfgCall


@pytest.mark.parametrize("fn", [scale, lambda: 0, Solver])
def test_call_reference_needs_an_ac_function(fn):
    with pytest.raises(ValueError, match="^CfgCall expects a function with the @ac decorator$"):
        CfgCall(fn)


def test_call_reference_group(scaled):
    ref = CfgCall(scaled)
    assert ref.fn is scaled and ref.default is None and ref.keyword is None and CfgCall.has_default is False
    assert list(vars(ref)) == ["fn", "default", "dt_params", "keyword"]
    assert isinstance(ref.dt_params, Dict) and list(ref.dt_params.dt) == ["factor", "mode"]
    assert ref.dt_params.dt["factor"] is not scaled._global_cnfg_fn._dt["factor"]  # a copy of its own
    assert ref.get_params() == ref.get_params_dict() == scaled._global_cnfg_fn.get_params()
    assert ref.get_constraints() == {"factor": {}, "mode": {
        "___self": [Condition("option0", "choice", "0"), Condition("option1", "choice", "1")],
        "option0": {}, "option1": {}}}


def test_var_keyword_group_is_listed_under_its_name():
    def f(**opts: Dict({"k": Int(0, 3, default=1)})):
        return opts

    ref = CfgCall(ac(f))
    assert ref.keyword == "opts"
    assert ref.get_params_dict() == {"opts": {"k": {"type": "integer", "domain": [0, 3], "default": 1}}}
    assert ref.instantiate({"opts": {"k": 3}})() == {"k": 3}


def test_configured_call(scaled):
    ref = CfgCall(scaled)
    first = ref.instantiate({"factor": 7})
    second = ref.instantiate({"factor": 9, "mode": {"choice": "1", "option1": 0.25}})
    assert first("D") == ("D", 7, True)          # mode: the function's own configured value
    assert second("D") == ("D", 9, 0.25)
    assert first("D", factor=1) == ("D", 1, True)  # the caller's keyword wins
    assert (first.__name__, first.__doc__, first.__wrapped__, first._configured) == (
        "scale", "Scales the data.", scaled, True)
    assert first._global_cnfg_fn is scaled._global_cnfg_fn
    assert not hasattr(scaled, "_configured")
    scaled._global_cnfg_fn.configure_default({"factor": 4, "mode": {"choice": "0", "option0": False}})
    assert first("D") == ("D", 7, False)
    with pytest.raises(KeyError) as info:
        ref.instantiate({"speed": 1})
    assert info.value.args == ("speed",)


def test_declaring_function_gets_configured_calls(scaled):
    def pipeline(data, first: CfgCall(scaled), second: CfgCall(scaled)):
        return first(data), second(data)

    wrapper = ac(pipeline)
    assert wrapper("D") == (("D", 2, True), ("D", 2, True))
    wrapper._global_cnfg_fn.configure_default({
        "first": {"factor": 3, "mode": {"choice": "1", "option1": 0.75}},
        "second": {"factor": 5, "mode": {"choice": "0", "option0": False}},
    })
    assert wrapper("D") == (("D", 3, 0.75), ("D", 5, False))
    assert scaled("D") == ("D", 2, True)  # the referenced function keeps its own configuration


def test_call_reference_to_a_function_without_parameters():
    def plain(a, b=1):
        return a, b

    target = ac(plain)
    ref = CfgCall(target)
    assert ref.get_params_dict() == {} and ref.get_constraints() == {}
    assert ref.instantiate({})(5, b=2) == (5, 2)

    def user(a, call: CfgCall(target)):
        return call(a)

    wrapper = ac(user)  # nothing to configure under "call", still a valid declaration
    assert wrapper(4) == (4, 1)


def test_call_reference_equality(scaled):
    other = ac(scaled.__wrapped__)  # the same parameters, another function
    assert CfgCall(scaled) == CfgCall(scaled) and CfgCall(scaled) != CfgCall(other)
    assert CfgCall(scaled) != CfgCall(scaled).dt_params and CfgCall(scaled) != Dict({})
    assert copy.deepcopy(CfgCall(scaled)) == CfgCall(scaled)
    with pytest.raises(TypeError, match="unhashable"):
        hash(CfgCall(scaled))


# ---- CfgCls and CfgObj


def test_class_reference_group():
    ref = CfgCls(Solver)
    assert ref.cls is Solver and ref.default is None and not hasattr(ref, "keyword")
    assert list(vars(ref)) == ["cls", "default", "dt_params"]
    assert ref.dt_params.dt == {"restarts": Int(0, 100, default=10), "luby": Bool(default=True)}
    assert ref.get_params() == {
        "restarts": {"type": "integer", "domain": [0, 100], "default": 10},
        "luby": {"type": "bool", "domain": ["True", "False"], "default": True}}
    assert ref.get_constraints() == {"restarts": {}, "luby": {}}
    assert CfgObj.__bases__ == (CfgCls,) and CfgCls.__bases__ == (Parameter,)


def test_class_without_get_config():
    with pytest.raises(AttributeError):
        CfgCls(int)


def test_instance_factory():
    factory = CfgCls(Solver).instantiate({"restarts": 50})
    a, b = factory(seed=1, restarts=3, extra=0), factory()
    assert a is not b and isinstance(a, Solver)
    assert (a.seed, a.values) == (1, {"restarts": 50, "extra": 0})  # the configured value is set last
    assert b.values == {"restarts": 50}
    assert (factory.__name__, factory.__wrapped__, factory._configured) == ("Solver", Solver, True)
    assert factory.__doc__ == Solver.__doc__
    assert CfgCls(Solver).instantiate({})(seed=4).values == {}


def test_configured_instance():
    ref = CfgObj(Solver)
    a, b = ref.instantiate({"luby": False}), ref.instantiate({"luby": False})
    assert a is not b and (a.seed, a.values) == (0, {"luby": False})

    class NeedsArgs(Solver):
        def __init__(self, seed):
            super().__init__(seed)

    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        CfgObj(NeedsArgs).instantiate({})


def test_declaring_function_gets_factories_and_instances():
    def run(make: CfgCls(Solver), solver: CfgObj(Solver)):
        return make(seed=7), solver

    wrapper = ac(run)
    made, solver = wrapper()
    assert made.values == {"restarts": 10, "luby": True} and made.seed == 7
    assert wrapper()[1] is solver  # one instance until the next configuration
    wrapper._global_cnfg_fn.configure_default({"make": {"restarts": 1}, "solver": {"luby": False}})
    made, replaced = wrapper()
    assert made.values == {"restarts": 1} and replaced is not solver and replaced.values == {"luby": False}


def test_class_with_an_empty_configuration():
    def run(make: CfgCls(Empty), obj: CfgObj(Empty)):
        return make(), obj

    made, obj = ac(run)()
    assert type(made) is Empty and type(obj) is Empty


def test_black_box_classes(blackbox):
    class Box(blackbox.BlackBox):
        config = {"level": Int(0, 5, default=2), "fast": Bool(default=False)}

    box = CfgObj(Box).instantiate({"level": 4})
    assert box.configured == {"level": 4, "fast": False}
    assert CfgCls(Box).instantiate({"fast": True})().configured == {"level": 2, "fast": True}

    class Unconfigured(blackbox.BlackBox):
        pass

    with pytest.raises(TypeError, match="^Configuration not implemented on "):
        CfgCls(Unconfigured)


def test_class_reference_equality():
    class Other(Solver):
        pass

    assert CfgCls(Solver) == CfgCls(Solver) and CfgCls(Solver) != CfgCls(Other)
    assert CfgCls(Solver).__eq__(CfgObj(Solver)) is True and CfgObj(Solver).__eq__(CfgCls(Solver)) is False
    assert (CfgCls(Solver) == CfgObj(Solver)) is False and (CfgObj(Solver) == CfgCls(Solver)) is False
    assert CfgObj(Solver) == CfgObj(Solver) and CfgCls(Solver) != Dict({})
    for ref in (CfgCls(Solver), CfgObj(Solver)):
        with pytest.raises(TypeError, match="unhashable"):
            hash(ref)


# ---- what the three kinds share


@pytest.fixture(params=["CfgCall", "CfgCls", "CfgObj"])
def reference(request, scaled):
    return {"CfgCall": lambda: CfgCall(scaled), "CfgCls": lambda: CfgCls(Solver),
            "CfgObj": lambda: CfgObj(Solver)}[request.param]()


def test_in_domain(reference):
    name = next(iter(reference.dt_params.dt))  # an integer parameter for every kind
    assert reference.in_domain({}) is True
    assert reference.in_domain({name: 3}) is True
    assert reference.in_domain({name: -1}) is False
    assert reference.in_domain({"unknown": 1}) is False
    for item in ([], "x", None):
        assert reference.in_domain(item) is False


def test_references_are_not_callable(reference):
    kind = type(reference).__name__
    message = kind + " object type hint is not really callable. You probably forgot a configurable decorator."
    for args, kwargs in (((), {}), ((1,), {"x": 2})):
        with pytest.raises(TypeError) as info:
            reference(*args, **kwargs)
        assert str(info.value) == message


def test_signature_defaults_are_refused(reference):
    kind = type(reference).__name__

    def f(r: reference = 1):
        pass

    with pytest.raises(ValueError, match="^Parameter: " + kind + " should not have a default value$"):
        ac(f)


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_references_pickle_and_copy(reference, protocol):
    for back in (pickle.loads(pickle.dumps(reference, protocol)), copy.deepcopy(reference)):
        assert type(back) is type(reference) and back == reference
        assert back.dt_params == reference.dt_params and back.dt_params is not reference.dt_params
        assert back.get_params() == reference.get_params()
        assert back.get_constraints() == reference.get_constraints()
    if isinstance(reference, CfgCall):
        assert pickle.loads(pickle.dumps(reference, protocol)).fn is reference.fn
