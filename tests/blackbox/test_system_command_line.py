"""The system command box: what it keeps, and the command line it builds from
its argument template (placeholders, unbuffer, configured parameters)."""

import os
import pickle
import shutil
from pathlib import Path

import pytest

from quelmor.blackbox import Enforcer, ExecutionConstraints, boxkit
from quelmor.blackbox.boxkit import BlackBoxArgument, DisableConstraints, SystemBlackBox
from quelmor.tuning import Bool, Int

S = SystemBlackBox


class Lenient(Enforcer):
    """Accepts every limit; the command line is left as it is."""

    def assert_support(self, constraints):
        pass

    def format(self, args, constraints):
        return list(args)

    def parse_exit(self, exit_code):
        return exit_code, {}

    def get_watcher_file(self):
        return None

    def delete_watcher_file(self):
        pass


def limits(**kw):
    return ExecutionConstraints(Lenient(), **kw)


def test_construction():
    template = ["prog", S.Instance]
    box = S(template, unbuffer=5)  # the constructor stores any value
    assert box.arguments == template and box.arguments is not template
    assert box.unbuffer == 5 and box.constraints is None and box.parsing_info is None
    assert box.completed is None and box.completed_enforcer is None and box._parsed is None
    assert box.configured == {} and box.get_parsing_info() is None
    for prop in ("returncode", "stdout", "stderr"):
        with pytest.raises(ValueError, match="^Run Blackbox before checking for output$"):
            getattr(box, prop)
    with pytest.raises(TypeError, match="^Expected constraints to be an instance of ExecutionConstraints "
                                        r"\(or None\), but found <class 'int'>$"):
        S(["prog"], constraints=3)
    with pytest.raises(AttributeError):
        S(("prog",))
    assert pickle.loads(pickle.dumps(box)).arguments == template


@pytest.mark.parametrize("value, ok", [(True, True), (False, True), ("/usr/bin/unbuffer", True), (None, False),
                                       (5, False), (1.0, False)])
def test_unbuffer_setter(value, ok):
    box = S(["prog"])
    if ok:
        box.unbuffer = value
        assert box.unbuffer == value
    else:
        with pytest.raises(ValueError, match="^Unbuffer value should be a path string or bool$"):
            box.unbuffer = value
        assert box.unbuffer is False


@pytest.mark.parametrize("template, instance, seed, constraints, expected", [
    (["prog", Path("/a/b"), "x"], "i", None, None, ["prog", "/a/b", "x"]),
    (["--seed=" + S.Seed], "i", None, None, ["--seed=1"]),
    (["--seed=" + S.Seed], "i", 0, None, ["--seed=0"]),
    ([S.Seed + ":" + S.Seed], "i", 7, None, ["7:7"]),
    (["-i", S.Instance], "f.cnf", 3, None, ["-i", "f.cnf"]),
    ([S.Instance], "a" + S.Seed, 5, None, ["a5"]),  # later placeholders are sought in earlier replacements
    ([S.Memory], "i", None, {"h_real_memory": "2G"}, ["2048"]),
    ([S.Memory], "i", None, {"h_real_memory": 100, "s_real_memory": 50}, ["50"]),
    ([S.WallTime, S.CPUTime], "i", None, {"h_wall_time": 9, "s_cpu_time": "1min"}, ["9", "60"]),
    ([f"{S.Instance}/{S.Seed}/{S.WallTime}"], "x", 2, {"s_wall_time": 0}, ["x/2/0"]),
])
def test_substitution(template, instance, seed, constraints, expected):
    box = S(template)
    c = limits(**constraints) if constraints is not None else None
    assert box._substitute_args(instance, seed, c) == expected
    assert box.arguments == template  # the box's template is not changed


@pytest.mark.parametrize("placeholder, name", [(S.CPUTime, "cpu_time"), (S.Memory, "memory"),
                                               (S.WallTime, "wall_time")])
def test_substitution_without_the_limit(placeholder, name):
    box = S(["prog", placeholder])
    for c in (None, limits()):
        with pytest.raises(ValueError, match=f"^Failed to substitute {name}$"):
            box._substitute_args("i", 1, c)
    assert S(["prog", S.Seed])._substitute_args("i", 1, None) == ["prog", "1"]


def test_substitution_takes_any_sequences_and_works_on_copies():
    # A subclass may declare its placeholders as a tuple, and the template may
    # be replaced by a tuple; a placeholder whose test changes both lists
    # does not change the substitution under way.
    class Shrinking(str):
        def __hash__(self):
            return str.__hash__(self)

        def __eq__(self, other):
            box.arguments.clear()
            Box.SUBS_ARGS.clear()
            return str.__eq__(self, other)

    class Tuples(S):
        SUBS_ARGS = (S.Seed, S.Instance)

    box = Tuples(["prog"])
    box.arguments = ("prog", S.Instance, S.Seed)
    assert box._substitute_args("f", 4, None) == ["prog", "f", "4"]

    class Box(S):
        SUBS_ARGS = [Shrinking(S.Seed), S.Instance]

    box = Box(["prog", "--seed=" + S.Seed, S.Instance])
    assert box._substitute_args("f", 4, None) == ["prog", "--seed=4", "f"]
    assert box.arguments == [] and Box.SUBS_ARGS == []


def test_substitution_of_odd_elements():
    with pytest.raises(TypeError):
        S([BlackBoxArgument.Seed])._substitute_args("i", 1, None)  # the member, not its text
    with pytest.raises(TypeError):
        S([5])._substitute_args("i", 1, None)
    with pytest.raises(TypeError):
        S([S.Instance])._substitute_args(None, 1, None)  # the run plan passes the instance unconverted


def test_format_config():
    class Box(SystemBlackBox):
        config = {"a": Bool(default=False), "b": Int(0, 5, default=0)}

    box = Box(["prog"])
    box.set("a", True)
    box.set("b", 2)
    assert box.format_config(["prog", "x"]) == ["prog", "x", "--a=True", "--b=2"]
    empty = S(["prog"])
    assert empty.format_config(["p"]) == ["p"]
    with pytest.raises(TypeError):
        box.format_config(("prog",))


def test_verify_args():
    box = S(["prog"])
    box._verify_args(("a", Path("b")))
    with pytest.raises(ValueError, match="^Expected args to be a list or a tuple but got <<class 'str'>>$"):
        box._verify_args("abc")
    with pytest.raises(ValueError) as e:
        box._verify_args(["a", 3])
    assert str(e.value) == ("Got argument of type <class 'int'> which not a string or a Path object as argument to "
                            "BlackBox.\nThe error value is 3. Current list of values: ['a', 3]")


def test_build_args():
    box = S(["prog"])
    assert box._build_args(False) == box._build_args("") == box._build_args(None) == []
    # True: the package's own, beside the module; a text names a program.
    [own] = box._build_args(True)
    assert own == str(Path(boxkit.__file__).parent / "unbuffer") and os.access(own, os.X_OK)
    assert box._build_args("unbuffer") == [shutil.which("unbuffer")]
    with pytest.raises(FileNotFoundError):
        box._build_args("/nonexistent/unbuffer")


def test_class_body():
    assert type(S._DISABLE_CONSTRAINTS) is DisableConstraints
    assert S.__doc__ == "Blackbox that runs an external subprocess (usually a binary)."
    members = [n for n in vars(S) if not n.startswith("__") and n != "_abc_impl"]
    assert members == ["Instance", "Seed", "WallTime", "CPUTime", "Memory", "SUBS_ARGS", "_DISABLE_CONSTRAINTS",
                       "unbuffer", "get_parsing_info", "_check_completed", "returncode", "stdout", "stderr",
                       "_build_args", "_raise_failed_to_subs", "_substitute_args", "format_config", "_verify_args",
                       "_build_communication", "_spawn_subprocess", "_run_params", "run"]
