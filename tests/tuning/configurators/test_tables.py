"""The flat parameter table, the names the configurators see, and the
condition tree over them."""

import pytest

from quelmor.blackbox import BlackBox
from quelmor.tuning.basis import Bool, Categorical, Choice, Condition, Dict, Int, Real, ac
from quelmor.tuning.configurators import TunerBase

from .scenarios import Box, Empty, Scenario, example_alpha, example_launcher, nothing_to_tune, plain

EXAMPLE = [
    ("_0_0__depth", "0:SEP:depth", "integer"),
    ("_1_0__mode__choice", "0:SEP:mode:SEP:choice", "categorical"),
    ("_2_0__mode__option0", "0:SEP:mode:SEP:option0", "integer"),
    ("_3_0__mode__option1__choice", "0:SEP:mode:SEP:option1:SEP:choice", "categorical"),
    ("_4_0__mode__option1__option0", "0:SEP:mode:SEP:option1:SEP:option0", "bool"),
    ("_5_0__mode__option1__option1", "0:SEP:mode:SEP:option1:SEP:option1", "real"),
    ("_6_1__alpha", "1:SEP:alpha", "real"),
]


@pytest.fixture
def example():
    return Scenario(example_launcher, [example_alpha])


def test_worked_example_table(example):
    names, keys, types = zip(*EXAMPLE)
    assert list(example.reverse_index_lookup.items()) == list(zip(names, keys))
    assert list(example.generated_dict_params) == list(keys)
    assert [d["type"] for d in example.generated_dict_params.values()] == list(types)
    assert example.generated_dict_params["0:SEP:mode:SEP:choice"]["domain"] == ["0", "1"]
    assert list(example._get_mangle_name().items()) == list(zip(keys, names))
    params = example._generate_params_to_config()
    assert list(params) == list(names)
    # The very description objects, at every call; nothing on the object changes.
    again = example._generate_params_to_config()
    assert again == params and again is not params
    for name, key in zip(names, keys):
        assert params[name] is example.generated_dict_params[key] is again[name]


def test_worked_example_tree(example):
    c = {n: Condition(*row) for n, row in {
        1: ("_2_0__mode__option0", "_1_0__mode__choice", "0"),
        2: ("_3_0__mode__option1__choice", "_1_0__mode__choice", "1"),
        3: ("_4_0__mode__option1__option0", "_1_0__mode__choice", "1"),
        4: ("_5_0__mode__option1__option1", "_1_0__mode__choice", "1"),
        5: ("_4_0__mode__option1__option0", "_3_0__mode__option1__choice", "0"),
        6: ("_5_0__mode__option1__option1", "_3_0__mode__option1__choice", "1"),
    }.items()}
    assert example._generate_constraints_to_config() == [c[i] for i in range(1, 7)]
    before = (dict(example.generated_dict_params), dict(example.reverse_index_lookup))
    parents, children = example._generate_constraints_tree()
    assert list(parents.items()) == [("_1_0__mode__choice", [c[1], c[2], c[3], c[4]]),
                                     ("_3_0__mode__option1__choice", [c[5], c[6]])]
    # Only the innermost condition stays, in the order of the full child map.
    assert list(children.items()) == [("_2_0__mode__option0", c[1]), ("_3_0__mode__option1__choice", c[2]),
                                      ("_4_0__mode__option1__option0", c[5]),
                                      ("_5_0__mode__option1__option1", c[6])]
    assert example._generate_constraints_tree() == (parents, children)
    assert (example.generated_dict_params, example.reverse_index_lookup) == before


@pytest.mark.parametrize("name, safe", [
    ("0:SEP:x", "0__x"),
    ("0:SEP:learning-rate", "0__learning_rate"),
    ("café", "caf_"),
    ("a_b", "a_b"),
    ("a.b c:d", "a_b_c_d"),
    ("x:SEP:SEP:y", "x__SEP_y"),
    ("日本", "__"),
    ("", ""),
])
def test_safe_python_id(name, safe):
    assert TunerBase._safe_python_id(name) == safe


def test_safe_characters_are_read_through_the_base(monkeypatch):
    class Loose(Scenario):
        SAFE_CHAR_SET = set("-")

    assert Loose._safe_python_id("a-b") == "a_b"
    monkeypatch.setattr(TunerBase, "SAFE_CHAR_SET", TunerBase.SAFE_CHAR_SET | {"-"})
    assert Loose._safe_python_id("a-b") == "a-b"
    assert len(set(TunerBase.__dict__["SAFE_CHAR_SET"])) == 63


def test_black_box_names_and_positions():
    class Rates(BlackBox):
        config = {"learning-rate": Real(0.0, 1.0, default=0.1), "x-y": Int(0, 1, default=0),
                  "x_y": Int(0, 1, default=0)}

        def run(self):
            pass

    s = Scenario(plain, [Empty, nothing_to_tune, Rates])
    # Configurables without parameters keep their positions; equal safe
    # forms stay apart by their row.
    assert list(s.reverse_index_lookup.items()) == [
        ("_0_2__learning_rate", "2:SEP:learning-rate"), ("_1_2__x_y", "2:SEP:x-y"), ("_2_2__x_y", "2:SEP:x_y")]


def test_position_prefix_with_two_digits():
    configurables = []
    for i in range(11):
        @ac
        def f(y: Int(0, 3, default=1), z: Bool(default=False)):
            pass

        f.__name__ = f"f{i}"
        configurables.append(f)
    s = Scenario(configurables[0], configurables[1:])
    names = list(s.reverse_index_lookup)
    assert len(names) == 22 and names[20:] == ["_20_10__y", "_21_10__z"]
    assert s.reverse_index_lookup["_11_5__z"] == "5:SEP:z"


def test_nothing_to_configure():
    with pytest.raises(ValueError) as e:
        Scenario(plain, [Empty, nothing_to_tune])
    assert str(e.value) == "Nothing to configure. Did you add configurable parameters to your configurables?"


def tree(*configurables):
    return Scenario(plain, list(configurables))._generate_constraints_tree()


def pairs(children):
    return {child: (c.param, c.value) for child, c in children.items()}


def test_no_choice_gives_empty_mappings():
    assert tree(Box, example_alpha) == ({}, {})


def test_terminal_options():
    @ac
    def f(c: Choice(Int(0, 1, default=0), Bool(default=True), Real(0.0, 1.0, default=0.5),
                    default=Int(0, 1, default=0))):
        pass

    parents, children = tree(f)
    assert pairs(children) == {"_1_0__c__option0": ("_0_0__c__choice", "0"),
                               "_2_0__c__option1": ("_0_0__c__choice", "1"),
                               "_3_0__c__option2": ("_0_0__c__choice", "2")}
    assert [c.child for c in parents["_0_0__c__choice"]] == list(children)


def test_three_nested_choices_and_dicts():
    leaf = Int(0, 1, default=0)
    level2 = Choice(leaf, Bool(default=True), default=leaf)
    level1 = Choice(level2, Real(0.0, 1.0, default=0.5), default=level2)
    group = Dict({"n": Int(0, 5, default=1), "inner": Choice(Bool(default=True), leaf, default=leaf)})

    @ac
    def f(top: Choice(level1, group, default=level1)):
        pass

    s = Scenario(plain, [f])
    conditions = s._generate_constraints_to_config()
    names = {v.split("0:SEP:top:SEP:")[1].replace(":SEP:", "/"): k for k, v in s.reverse_index_lookup.items()}
    deepest = names["option0/option0/option0"]
    # Outermost first; all three before pruning.
    assert [(c.param, c.value) for c in conditions if c.child == deepest] == [
        (names["choice"], "0"), (names["option0/choice"], "0"), (names["option0/option0/choice"], "0")]
    parents, children = s._generate_constraints_tree()
    assert pairs(children) == {
        names["option0/choice"]: (names["choice"], "0"),
        names["option0/option0/choice"]: (names["option0/choice"], "0"),
        deepest: (names["option0/option0/choice"], "0"),
        names["option0/option0/option1"]: (names["option0/option0/choice"], "1"),
        names["option0/option1"]: (names["option0/choice"], "1"),
        names["option1/n"]: (names["choice"], "1"),
        names["option1/inner/choice"]: (names["choice"], "1"),
        names["option1/inner/option0"]: (names["option1/inner/choice"], "0"),
        names["option1/inner/option1"]: (names["option1/inner/choice"], "1"),
    }
    # The outermost parent lists every row under it, at any depth.
    assert {c.child for c in parents[names["choice"]]} == set(children)


def test_two_configurables_keep_their_order():
    def choice():
        return Choice(Int(0, 1, default=0), Bool(default=True), default=Bool(default=True))

    @ac
    def f(a: choice()):
        pass

    @ac
    def g(b: choice()):
        pass

    parents, children = tree(f, g)
    assert list(parents) == ["_0_0__a__choice", "_3_1__b__choice"]
    assert list(children) == ["_1_0__a__option0", "_2_0__a__option1", "_4_1__b__option0", "_5_1__b__option1"]
    assert all(type(c.value) is str for c in children.values())


class TwoParents(BlackBox):
    """x depends on two unrelated parents: no tree."""
    config = {"a": Categorical("0", "1", default="0"), "b": Categorical("0", "1", default="0"),
              "x": Int(1, 4, default=2)}

    @classmethod
    def get_constraints(cls):
        return {"x": {}, "a": {}, "b": {}, "___self": [Condition("x", "a", "1"), Condition("x", "b", "1")]}

    def run(self):
        pass


class Cycle(TwoParents):
    """a and b depend on each other, and x on both: every condition of x goes."""

    @classmethod
    def get_constraints(cls):
        return {"x": {}, "a": {}, "b": {}, "___self": [
            Condition("x", "a", "1"), Condition("x", "b", "1"), Condition("a", "b", "1"), Condition("b", "a", "1")]}


@pytest.mark.parametrize("box", [TwoParents, Cycle])
def test_recursive_constraints(box):
    s = Scenario(plain, [box])
    before = dict(s.__dict__)
    with pytest.raises(ValueError) as e:
        s._generate_constraints_tree()
    assert str(e.value) == ("Configurators generally do not support recursive constraints.\n"
                            "Constraints have to form a tree. i.e Choice cannot become self recursive")
    assert s.__dict__ == before
