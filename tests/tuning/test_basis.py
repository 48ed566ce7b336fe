"""The module layout and the plain-data shapes of the tuning parameters."""

import abc
import copy
import inspect
import os
import pickle
import subprocess
import sys
import typing

import pytest

import quelmor
from quelmor import tuning
from quelmor.tuning import basis
from quelmor.tuning.basis import (
    NAMESPACE_SEPARATOR,
    Bool,
    Categorical,
    Choice,
    Condition,
    Dict,
    Int,
    Parameter,
    Real,
    _check_if_terminal,
)

# The module's names in load order, as far as they exist.
LOAD_ORDER = [
    "NAMESPACE_SEPARATOR", "Condition", "RESERVERD_WORDS",
    "Parameter", "Int", "Categorical", "Dict", "Choice", "Bool", "Real",
    "CfgCall", "CfgCls", "CfgObj", "GlobalConfigurableFn",
    "get_params_obj_fn", "get_params_target", "get_constraints_target", "get_fn_provided_args",
    "call_with_injectable", "ac", "merge_dict_rec", "constraints_flatten", "config_flatten",
    "_check_if_terminal", "_config_flatten", "_constraints_flatten", "config_str_to_dict",
    "_PARAMS_TO_OBJ", "get_params_as_obj",
]


def test_names_are_bound_in_load_order():
    names = [n for n in vars(basis) if n in LOAD_ORDER and n != "Dict"]
    assert names == [n for n in LOAD_ORDER if n != "Dict"]
    # Dict first names typing's mapping type, so the class keeps that slot
    # among the imports; its own constructor is annotated in the typing form.
    assert basis.Dict is Dict and isinstance(Dict, abc.ABCMeta)
    assert Dict.__init__.__annotations__["dt"] == typing.Dict[str, Parameter]


def test_standard_library_imports_only():
    assert basis.ABC is abc.ABC and basis.abstractproperty is abc.abstractproperty
    assert basis.deepcopy is copy.deepcopy and basis.List is typing.List
    code = (
        "import sys, quelmor.tuning.basis;"
        "print(sorted(m for m in sys.modules if m.startswith('quelmor')))"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(quelmor.__file__)))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout
    assert out.strip() == "['quelmor', 'quelmor._native', 'quelmor.tuning', 'quelmor.tuning.basis']"


def test_constants():
    assert NAMESPACE_SEPARATOR == ":SEP:"
    assert basis.RESERVERD_WORDS == {"type", "choice"}
    assert list(basis._PARAMS_TO_OBJ.items()) == [
        ("integer", Int), ("categorical", Categorical), ("bool", Bool), ("real", Real)]


def test_condition_is_a_named_tuple_of_this_module():
    c = Condition(child="option0", param="choice", value="0")
    assert c == ("option0", "choice", "0") and isinstance(c, tuple)
    assert Condition._fields == ("child", "param", "value") and Condition._field_defaults == {}
    assert Condition.__module__ == "quelmor.tuning.basis"
    assert repr(c) == "Condition(child='option0', param='choice', value='0')"
    assert pickle.loads(pickle.dumps(c)) == c and type(pickle.loads(pickle.dumps(c))) is Condition
    with pytest.raises(TypeError):
        Condition("a", "b")


def test_class_tree():
    for cls in (Int, Real, Bool, Categorical, Dict, Choice, basis.CfgCall, basis.CfgCls):
        assert cls.__bases__ == (Parameter,) and cls.__module__ == "quelmor.tuning.basis"
    assert Parameter.__bases__ == (abc.ABC,) and Parameter.__doc__ is None
    kinds = (Int, Real, Bool, Categorical, Dict, Choice, basis.CfgCall, basis.CfgCls, basis.CfgObj)
    assert [c.has_default for c in kinds] == [True] * 4 + [False, True] + [False] * 3
    registry = basis.GlobalConfigurableFn
    assert registry.__bases__ == (object,) and type(registry) is type and registry.__doc__ is None


def test_module_functions_have_plain_signatures():
    for name in ("get_params_obj_fn", "get_params_target", "config_flatten", "config_str_to_dict", "ac",
                 "call_with_injectable", "merge_dict_rec", "constraints_flatten"):
        fn = getattr(basis, name)
        assert fn.__doc__ is None and fn.__module__ == "quelmor.tuning.basis"
    assert str(inspect.signature(basis.ac)) == "(*args, constraints=None)"
    assert str(inspect.signature(basis.call_with_injectable)) == "(fn, injectable, keyword, *args, **kwargs)"
    assert str(inspect.signature(basis.constraints_flatten)) == "(o, namespace)"


def test_package_reexports():
    for name in ("Int", "Real", "Bool", "Categorical", "Dict", "Choice", "Parameter", "Condition",
                 "NAMESPACE_SEPARATOR", "get_params_as_obj", "CfgCall", "CfgCls", "CfgObj", "ac",
                 "GlobalConfigurableFn", "get_params_obj_fn", "get_fn_provided_args", "call_with_injectable",
                 "merge_dict_rec", "get_params_target", "get_constraints_target", "config_flatten",
                 "constraints_flatten", "config_str_to_dict"):
        assert getattr(tuning, name) is getattr(basis, name)


@pytest.mark.parametrize("d, terminal", [
    ({"type": "integer", "domain": [0, 1], "default": 0}, True),
    ({"default": None, "domain": (0, 1), "type": "real"}, True),
    ({"type": "integer", "domain": [0, 1], "default": 0, "x": 1}, False),
    ({"type": 1, "domain": [0, 1], "default": 0}, False),
    ({"type": "integer", "domain": {0, 1}, "default": 0}, False),
    ({"type": "integer", "domain": [0, 1], "x": 0}, False),
    ({}, False),
])
def test_terminal_test(d, terminal):
    assert _check_if_terminal(d) is terminal


def test_terminal_test_needs_a_length():
    with pytest.raises(TypeError):
        _check_if_terminal(5)


def test_worked_example():
    d = Dict({"height": Int(3, 10, default=7), "width": Int(1, 8, default=6)})
    n = Choice(Int(-7, 8, default=3), Real(0.1, 4.8, default=1.0))
    n.inject(Int(-7, 8, default=3))  # the signature default, equal to the first option
    params = {"d": d.get_params(), "n": n.get_params()}
    assert params == {
        "d": {"height": {"type": "integer", "domain": [3, 10], "default": 7},
              "width": {"type": "integer", "domain": [1, 8], "default": 6}},
        "n": {"choice": {"type": "categorical", "domain": ["0", "1"], "default": "0"},
              "option0": {"type": "integer", "domain": [-7, 8], "default": 3},
              "option1": {"type": "real", "domain": [0.1, 4.8], "default": 1.0}},
    }
    assert list(basis._config_flatten(params, [])) == [
        "d:SEP:height", "d:SEP:width", "n:SEP:choice", "n:SEP:option0", "n:SEP:option1"]
    assert {"d": d.get_constraints(), "n": n.get_constraints()} == {
        "d": {"height": {}, "width": {}},
        "n": {"___self": [Condition("option0", "choice", "0"), Condition("option1", "choice", "1")],
              "option0": {}, "option1": {}},
    }
    assert d.instantiate({"height": 5, "width": 2}) == {"height": 5, "width": 2}
    assert n.instantiate({"choice": "1", "option1": 2.5}) == 2.5


def test_descriptions_are_fresh():
    c = Categorical("A", "B", default="A")
    first = c.get_params_dict()
    first["domain"].append("Z")
    assert c.options == ["A", "B"] and c.get_params_dict()["domain"] == ["A", "B"]
    i = Int(0, 1, default=0)
    assert i.get_constraints() == {} and i.get_constraints() is not i.get_constraints()
    assert i.get_params_dict() is not i.get_params_dict()
    assert list(i.get_params_dict()) == ["type", "domain", "default"]
