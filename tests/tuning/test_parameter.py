"""The parameter base: defaults, injection, abstract members, subclasses."""

import pytest

from quelmor.tuning.basis import Bool, Categorical, Choice, Dict, Int, Parameter, Real

DOMAIN = "Default parameter value: {} is not in the accepted domain for {}"


def test_constructor_default_outside_the_domain():
    with pytest.raises(ValueError, match="^" + DOMAIN.format(20, "Int") + "$"):
        Int(0, 10, default=20)


def test_missing_default_until_injected():
    p = Int(0, 10)
    with pytest.raises(ValueError, match="^Parameter: Int should have a default value$"):
        p.get_params()
    assert p.get_params_dict()["default"] is None
    assert p.inject(5) is None
    assert p.get_params() == {"type": "integer", "domain": [0, 10], "default": 5}
    p.inject(5)  # a signature read again injects the same default
    assert p.default == 5


@pytest.mark.parametrize("p, value", [(Bool(), False), (Int(0, 3), 0), (Categorical("A"), "A")])
def test_only_none_means_no_default(p, value):
    p.inject(value)
    assert p.get_params()["default"] is value


@pytest.mark.parametrize("p", [Int(0, 3, default=1), Dict({}), Choice(Bool(default=True))])
def test_inject_none_is_refused_everywhere(p):
    with pytest.raises(ValueError, match="^Default Parameter value can never be None$"):
        p.inject(None)


def test_kinds_without_defaults_refuse_injection():
    d = Dict({"a": Int(0, 1, default=0)})
    with pytest.raises(ValueError, match="^Parameter: Dict should not have a default value$"):
        d.inject({"a": 1})
    assert d.default is None
    assert d.get_params() == {"a": {"type": "integer", "domain": [0, 1], "default": 0}}


def test_failed_injection_keeps_the_default():
    p = Int(0, 10, default=2)
    with pytest.raises(ValueError, match="^" + DOMAIN.format(11, "Int") + "$"):
        p.inject(11)
    assert p.default == 2


def test_abstract_members():
    with pytest.raises(TypeError):
        Parameter()
    assert Parameter.__abstractmethods__ == {"has_default", "get_params_dict", "in_domain", "instantiate", "__eq__"}

    class Partial(Parameter):
        has_default = False

        def get_params_dict(self):
            return {}

        def in_domain(self, item):
            return True

        def instantiate(self, cfg):
            return cfg

    with pytest.raises(TypeError):
        Partial()

    class Complete(Partial):
        def __init__(self):
            self.default = None
            super().__init__()

        def __eq__(self, o):
            return isinstance(o, Complete)

    c = Complete()
    assert c.get_params() == {} and c.get_constraints() == {} and c == Complete()
    with pytest.raises(TypeError):
        hash(c)


class Percent(Int):
    """A subclass that fixes the range."""

    def __init__(self, default=None):
        super().__init__(0, 100, default=default)


class Even(Int):
    """A subclass whose own domain test the default checks must use."""

    def in_domain(self, item):
        return super().in_domain(item) and item % 2 == 0


def test_python_subclasses():
    with pytest.raises(ValueError, match="^" + DOMAIN.format(150, "Percent") + "$"):
        Percent(default=150)
    p = Percent()
    with pytest.raises(ValueError, match="^Parameter: Percent should have a default value$"):
        p.get_params()
    p.inject(40)
    assert p.get_params() == {"type": "integer", "domain": [0, 100], "default": 40}
    assert p == Int(0, 100, default=40) and Int(0, 100, default=40) == p
    # the rebuilt kind is the module's own, whatever the class it is called on
    assert type(Percent.from_params_dict(p.get_params())) is Int

    with pytest.raises(ValueError, match="^" + DOMAIN.format(3, "Even") + "$"):
        Even(0, 10, default=3)
    e = Even(0, 10, default=4)
    with pytest.raises(ValueError, match=DOMAIN.format(5, "Even")):
        e.inject(5)


def test_messages_name_the_default_as_text():
    with pytest.raises(ValueError, match=r"^Default parameter value: 0\.5 is not in the accepted domain for Real$"):
        Real(1, 2, default=0.5)
