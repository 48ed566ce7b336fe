"""Reading declarations from signatures, and calls that receive configured values."""

import functools
import inspect

import pytest

from quelmor.tuning.basis import (
    Bool,
    Dict,
    Int,
    call_with_injectable,
    get_fn_provided_args,
    get_params_obj_fn,
    merge_dict_rec,
)

MISSING = ("Detected error while calling configurable function {}.\n"
           "This error happened because the configurable function is missing parameters.\n"
           "This maybe because you forgot to add the function to the list of configurable functions "
           "or you forgot to consider other non configurable parameters.")


# ---- get_params_obj_fn


def test_declarations_in_signature_order_with_defaults_injected():
    x, flag, opts = Int(0, 10), Bool(default=True), Dict({"k": Int(0, 3, default=1)})

    def f(data, x: x = 4, *, flag: flag, seed: int = 0, **kw: opts):
        pass

    params, keyword = get_params_obj_fn(f)
    assert list(params) == ["x", "flag", "kw"] and keyword == "kw"
    assert params["x"] is x and x.default == 4  # the annotation object itself took the default
    assert params["flag"] is flag and flag.default is True


def test_undeclared_signatures():
    def plain(a, b: int = 3, *args, **kwargs):
        pass

    def postponed(a: "Int(0, 1)" = 0):  # a string annotation is not a declaration
        pass

    assert get_params_obj_fn(plain) == ({}, None)
    assert get_params_obj_fn(postponed) == ({}, None)


def test_postponed_evaluation_of_annotations():
    ns = {"Int": Int}
    exec("from __future__ import annotations\ndef f(x: Int(0, 1) = 0): pass", ns)
    assert get_params_obj_fn(ns["f"]) == ({}, None)


def posonly(a: Int(0, 1) = 0, /):
    pass


def star(*a: Int(0, 1)):
    pass


def opts_int(**opts: Int(0, 1)):
    pass


@pytest.mark.parametrize("fn, message", [
    (posonly, "Parameter cannot be defined on a positional only variable or *args"),
    (star, "Parameter cannot be defined on a positional only variable or *args"),
    (opts_int, "**opts can only be of type Dict"),
])
def test_declarations_that_may_not_stand_there(fn, message):
    with pytest.raises(TypeError) as info:
        get_params_obj_fn(fn)
    assert str(info.value) == message


def test_refused_signature_default_propagates():
    def f(x: Int(0, 3) = 9):
        pass

    with pytest.raises(ValueError, match="^Default parameter value: 9 is not in the accepted domain for Int$"):
        get_params_obj_fn(f)


def test_unreadable_signature():
    with pytest.raises(TypeError):
        get_params_obj_fn(5)


# ---- get_fn_provided_args


@pytest.mark.parametrize("args, expected", [
    ((), []),
    ((1,), ["a"]),
    ((1, 2, 3, 4), ["a", "b", "rest"]),
])
def test_provided_args(args, expected):
    def f(a, b, *rest, c, **kw):
        pass

    assert get_fn_provided_args(f, args) == expected


def by_signature(fn, args):
    kinds = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD,
             inspect.Parameter.VAR_POSITIONAL)
    return [n for n, p in inspect.signature(fn).parameters.items() if p.kind in kinds][:len(args)]


def positional_only(a, b, /, c, *rest, d, e=1, **kw):
    pass


def keyword_only(*, a, b):
    pass


def rewrapped(x, y):
    pass


rewrapped.__wrapped__ = positional_only


def resigned(x, y):
    pass


resigned.__signature__ = inspect.Signature([inspect.Parameter("only", inspect.Parameter.POSITIONAL_ONLY)])


@pytest.mark.parametrize("fn", [positional_only, keyword_only, rewrapped, resigned, lambda q, *r: 0,
                                Dict.__init__, functools.partial(positional_only, 1), Int(0, 1).in_domain, Int])
def test_provided_args_follow_the_signature(fn):
    for n in range(6):
        args = tuple(range(n))
        assert get_fn_provided_args(fn, args) == by_signature(fn, args)


# ---- call_with_injectable


def echo(a, b=None, *, c=None, **kw):
    return a, b, c, kw


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1,), {}, (1, "B", "C", {})),                  # configured values fill the gaps
    ((1,), {"b": 2}, (1, 2, "C", {})),              # the caller's keyword wins
    ((1, 2), {}, (1, 2, "C", {})),                  # a positional value wins
    ((1, 2), {"c": 3}, (1, 2, 3, {})),
])
def test_merge_rules(args, kwargs, expected):
    injectable = {"b": "B", "c": "C"}
    assert call_with_injectable(echo, injectable, None, *args, **kwargs) == expected
    assert injectable == {"b": "B", "c": "C"}


def test_keyword_given_twice_fails_as_in_a_plain_call():
    with pytest.raises(TypeError, match=r"^echo\(\) got multiple values for argument 'b'$"):
        call_with_injectable(echo, {"b": "B"}, None, 1, 2, b=3)
    with pytest.raises(TypeError, match="got multiple values for argument 'a'"):
        call_with_injectable(echo, {}, None, 1, a=3)


def test_extra_keyword_arguments_come_first_and_are_not_consumed():
    injectable = {"kw": {"x": 1, "y": 2}, "c": "C"}
    for _ in range(2):
        assert call_with_injectable(echo, injectable, "kw", 0, y=5) == (0, None, "C", {"x": 1, "y": 5})
    assert injectable == {"kw": {"x": 1, "y": 2}, "c": "C"}
    with pytest.raises(KeyError):
        call_with_injectable(echo, {"c": 1}, "kw", 0)
    with pytest.raises(TypeError, match="^merge_dict_rec expects dictionaries"):
        call_with_injectable(echo, {"kw": {"c": 1}, "c": 2}, "kw", 0)


def test_missing_positional_argument_is_explained():
    def needs(a, b, x=0):
        return a

    with pytest.raises(TypeError) as info:
        call_with_injectable(needs, {"x": 1}, None, 1)
    assert str(info.value) == MISSING.format("needs")
    cause = info.value.__cause__
    assert type(cause) is TypeError and "missing 1 required positional argument: 'b'" in str(cause)
    assert info.value.__suppress_context__ and info.value.__context__ is cause


@pytest.mark.parametrize("error", [
    TypeError("other failure"),
    TypeError("needs() missing 1 required keyword-only argument: 'k'"),
    ValueError("needs missing required positional argument"),
])
def test_other_errors_propagate_unchanged(error):
    def needs():
        raise error

    with pytest.raises(type(error)) as info:
        call_with_injectable(needs, {}, None)
    assert info.value is error


def test_rewrite_looks_only_at_the_text():
    def outer_step(a):
        return a

    def outer():
        return outer_step()

    # raised one level deeper, but the text holds the name "outer"
    with pytest.raises(TypeError, match="^Detected error while calling configurable function outer[.]") as info:
        call_with_injectable(outer, {}, None)
    assert "outer_step() missing" in str(info.value.__cause__)


# ---- merge_dict_rec


def test_merge_is_recursive_and_leaves_inputs():
    a, b = {"x": {"p": 1}, "z": 0}, {"x": {"q": 2}, "y": 3}
    merged = merge_dict_rec(a, b)
    assert merged == {"x": {"p": 1, "q": 2}, "z": 0, "y": 3} and list(merged) == ["x", "z", "y"]
    assert a == {"x": {"p": 1}, "z": 0} and b == {"x": {"q": 2}, "y": 3}


@pytest.mark.parametrize("a, b, pair", [
    ({"x": 1}, {"x": 2}, "(<class 'int'>, <class 'int'>)"),
    ([], {}, "(<class 'list'>, <class 'dict'>)"),
    ({"x": {"y": {}}}, {"x": {"y": 1}}, "(<class 'dict'>, <class 'int'>)"),
])
def test_merge_refuses_leaves(a, b, pair):
    with pytest.raises(TypeError) as info:
        merge_dict_rec(a, b)
    assert str(info.value) == "merge_dict_rec expects dictionaries, but found " + pair
