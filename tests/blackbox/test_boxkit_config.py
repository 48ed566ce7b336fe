"""The black-box module's shared types and the configuration model of every
black box: declarations on the class, values on the object, class defaults,
and the Python function box."""

import copy
import pickle

import pytest

import quelmor.blackbox as package
from quelmor.blackbox import boxkit
from quelmor.blackbox.boxkit import (
    BlackBox,
    BlackBoxArgument,
    BlackBoxRedirection,
    ClassOrInstanceMethod,
    PythonBlackBox,
    SatexArgsInfo,
    SatexArgsRunTimeout,
    SystemBlackBox,
)
from quelmor.tuning import Bool, Categorical, Dict, Int, ac

from .fresh import assert_prints


# ---------------------------------------------------------------- module and shared types


def test_module_defines_its_names_in_order():
    names = [n for n in vars(boxkit) if n in DEFINED]
    assert names == DEFINED
    for name in ("Parameter", "ExecutionConstraints", "DockerEnforcer", "CNF", "get_program", "is_exe", "exists",
                 "Repository", "satex"):
        assert hasattr(boxkit, name)
    for name in ("BlackBox", "PythonBlackBox", "SystemBlackBox", "SatexBlackBox", "BlackBoxRedirection",
                 "ExecutionConstraints", "RunSolver"):
        assert hasattr(package, name)


DEFINED = ["BlackBoxRedirection", "BlackBoxArgument", "ClassOrInstanceMethod", "BlackBox", "PythonBlackBox",
           "ParsingBlackBox", "DisableConstraints", "SystemBlackBox", "SatexArgsInfo", "SatexArgsInfoNoPattern",
           "SatexArgsRun", "SatexArgsRunTimeout", "SatexBlackBox"]


def test_enumerations():
    assert [(m.name, m.value) for m in BlackBoxRedirection] == [("Default", 1), ("Stdout", 2), ("Null", 3),
                                                                 ("Process", 4)]
    assert BlackBoxRedirection.__doc__ == "Blackbox redirection options"
    assert BlackBoxRedirection(3) is BlackBoxRedirection.Null and BlackBoxRedirection.Null != 3
    assert [m.name for m in BlackBoxArgument] == ["Instance", "Seed", "Memory", "WallTime", "CPUTime"]
    assert SystemBlackBox.SUBS_ARGS == [SystemBlackBox.Instance, SystemBlackBox.Seed, SystemBlackBox.WallTime,
                                        SystemBlackBox.CPUTime, SystemBlackBox.Memory]
    for member in BlackBoxArgument:
        assert getattr(SystemBlackBox, member.name) == member.value == f"__BLACKBOX_SUBS_{member.name.upper()}__"
    assert pickle.loads(pickle.dumps(BlackBoxRedirection.Process)) is BlackBoxRedirection.Process


def test_argument_records_are_named_tuples():
    record = SatexArgsRunTimeout(False, True, 30, False)
    assert record.timeout == 30 and record == (False, True, 30, False)
    assert SatexArgsInfo._fields == ("pattern", "refresh_list")
    assert pickle.loads(pickle.dumps(record)) == record and type(record).__module__ == "quelmor.blackbox.boxkit"


class Base:
    @ClassOrInstanceMethod
    def which(cls, *args):
        return cls, args


class Derived(Base):
    pass


def test_class_or_instance_method_binds_what_it_is_read_through():
    assert Derived.which(1) == (Derived, (1,))  # the class read through, not the defining one
    obj = Derived()
    assert obj.which() == (obj, ())
    assert Base.__dict__["which"].wrapped.__name__ == "which"
    obj.which = "hidden"  # no __set__: an object's own attribute wins
    assert obj.which == "hidden" and Derived().which()[0] is not obj
    assert not hasattr(ClassOrInstanceMethod, "__set__") and not hasattr(ClassOrInstanceMethod, "__delete__")


# ---------------------------------------------------------------- configuration


class Box(BlackBox):
    config = {
        "level": Int(0, 10, default=2),
        "mode": Categorical("fast", "slow", default="slow"),
        "ready": {"type": "real", "domain": [0.0, 1.0], "default": 0.25},
        "skipped": 5,
    }


def test_unconfigured_base():
    box = BlackBox()
    assert box.configured == {} and BlackBox._has_implemented_config() is False
    for target in (BlackBox, box):
        with pytest.raises(TypeError, match=r"^Configuration not implemented on "):
            target.get_config()
        with pytest.raises(TypeError, match=r"^Configuration not implemented$"):
            target.get_constraints()
    with pytest.raises(TypeError, match="^Configuration not implemented on <quelmor.blackbox.boxkit.BlackBox object"):
        box.get_config()
    with pytest.raises(TypeError, match="^Run not implemented$"):
        box.run()

    class NoneConfig(BlackBox):
        config = None

    assert NoneConfig._has_implemented_config() is False and NoneConfig().configured == {}


def test_declarations_and_values():
    config = Box.get_config()
    assert list(config) == ["level", "mode", "ready"]  # 5 is no declaration
    assert config["ready"] is Box.config["ready"]  # a ready description is handed out as is
    box = Box()
    assert box.configured == {"level": 2, "mode": "slow", "ready": 0.25}
    box.set("level", 99)  # no domain check
    assert box.get("level") == 99
    with pytest.raises(KeyError, match="Cannot configure parameter skipped"):
        box.set("skipped", 1)
    box.set("free", 1, check_domain=False)
    assert box.configured["free"] == 1
    with pytest.raises(KeyError, match="Cannot configure parameter free"):
        box.get("free")


def test_constraints_go_through_the_group():
    class Plain(BlackBox):
        config = {"a": Int(0, 1, default=0), "b": Bool(default=True)}

    assert Plain.get_constraints() == Plain().get_constraints() == {"a": {}, "b": {}}
    with pytest.raises(ValueError, match="Failed on key: ready$"):
        Box.get_constraints()  # a ready description is no parameter


def test_construction_needs_single_valued_declarations():
    class Grouped(BlackBox):
        config = {"g": Dict({"a": Int(0, 1, default=1)})}

    with pytest.raises(KeyError, match="default"):
        Grouped()


def test_configure_stops_at_the_first_unknown_name():
    box = Box()
    with pytest.raises(KeyError, match="Cannot configure parameter nope"):
        box.configure({"level": 7, "nope": 1, "mode": "fast"})
    assert box.configured["level"] == 7 and box.configured["mode"] == "slow"


@pytest.fixture
def fresh():
    """Box classes made anew for each test, so class defaults do not leak."""

    class A(BlackBox):
        config = {"level": Int(0, 10, default=2)}

    class B(BlackBox):
        config = {"other": Int(0, 10, default=1)}

    class SubA(A):
        pass

    return A, B, SubA


def test_class_defaults_apply_to_later_objects(fresh):
    A, B, SubA = fresh
    before = A()
    A.set_default("level", 9)
    assert A().configured == {"level": 9} and before.configured == {"level": 2}
    with pytest.raises(KeyError, match="Cannot configure parameter nope"):
        A.set_default("nope", 1)
    A.configure_default({"level": 4})
    assert A().get("level") == 4


def test_each_class_keeps_its_own_defaults(fresh):
    A, B, SubA = fresh
    A.set_default("level", 9)
    # A default written on one class leaves every other class buildable.
    assert B().configured == {"other": 1} and BlackBox().configured == {}
    assert BlackBox._DEFAULT_CONFIG == {} and "_DEFAULT_CONFIG" not in B.__dict__
    # A subclass inherits its bases' defaults; its own win and stay its own.
    assert SubA().configured == {"level": 9}
    SubA.set_default("level", 5)
    assert SubA().configured == {"level": 5} and A().configured == {"level": 9}


def test_unchecked_class_default_breaks_only_its_class(fresh):
    A, B, SubA = fresh
    B.set_default("undeclared", 1, check_domain=False)
    with pytest.raises(KeyError, match="Cannot configure parameter undeclared"):
        B()
    assert A().configured == {"level": 2}

    class Bare(BlackBox):
        pass

    Bare.set_default("x", 1, check_domain=False)
    with pytest.raises(TypeError, match="^Configuration not implemented on "):
        Bare()


def test_set_default_on_an_object_sets_only_that_object(fresh):
    A, B, SubA = fresh
    box = A()
    box.set_default("level", 6)
    assert box.configured == {"level": 6} and A().configured == {"level": 2}
    with pytest.raises(KeyError):
        box.set_default("nope", 1, check_domain=False)  # ends in set with its own check


def test_class_defaults_are_independent_across_interpreters():
    # The shared-table fault seen from a fresh interpreter: a default on one
    # class made every other box fail to build.
    code = ("from quelmor.blackbox import BlackBox, SystemBlackBox\n"
            "from quelmor.tuning import Int\n"
            "class A(BlackBox):\n    config = {'x': Int(0, 3, default=1)}\n"
            "A.set_default('x', 3)\n"
            "SystemBlackBox(['true'])\nprint(A().configured)\n")
    assert_prints(code, "{'x': 3}\n")


# ---------------------------------------------------------------- Python function box


@ac
def solve(data, x: Int(0, 10, default=3) = 3, flag: Bool(default=True) = True):
    return data, x, flag


def plain(data, x=0):
    return data, x


def test_python_box_with_an_ac_function():
    box = PythonBlackBox(solve)
    assert box.configured == {} and box._lazy_cfg_call is None
    assert box.get_config() == {"x": {"type": "integer", "domain": [0, 10], "default": 3},
                                "flag": {"type": "bool", "domain": ["True", "False"], "default": True}}
    made = box._cfg_call
    assert box._cfg_call is made and box.get_constraints() == {"x": {}, "flag": {}}
    assert box.get("x") == box.get_config()["x"]  # no declared defaults are copied in
    assert box.run("d") == ("d", 3, True)
    box.set("x", 2)
    assert box.run("d") == ("d", 2, True)
    assert box.run("d", x=1) == ("d", 1, True)  # the call's keywords win
    assert box.run("d", 9) == ("d", 9, True)  # the ac function keeps a positional value
    with pytest.raises(KeyError, match="Cannot configure parameter nope"):
        box.set("nope", 1)


def test_python_box_with_a_plain_function():
    box = PythonBlackBox(plain)
    assert box.run("d") == ("d", 0)
    box.set("x", 4, check_domain=False)
    assert box._lazy_cfg_call is None and box.run("d") == ("d", 4)
    for op in (box.get_config, box.get_constraints, lambda: box.set("x", 1), lambda: box.get("x")):
        with pytest.raises(ValueError, match="CfgCall expects a function with the @ac decorator"):
            op()
    assert box._lazy_cfg_call is None
    assert PythonBlackBox(lambda: None).run() is None
    with pytest.raises(TypeError):
        box.run("d", 1)  # a configured name filled by position too: the interpreter's error
    with pytest.raises(TypeError):
        PythonBlackBox.get_config()


def test_python_box_pickles_and_copies():
    box = PythonBlackBox(solve)
    box.set("x", 5)
    for other in (pickle.loads(pickle.dumps(box)), copy.deepcopy(box)):
        assert other.configured == {"x": 5} and other.run("d") == ("d", 5, True)


def test_ac_works_in_a_fresh_interpreter():
    code = ("from quelmor.tuning import Int, ac\n"
            "@ac\ndef f(x: Int(0, 9, default=4) = 4):\n    return x\n"
            "print(f(), f(x=2))\n")
    assert_prints(code, "4 2\n")
