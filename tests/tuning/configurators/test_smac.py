"""The SMAC scenario: its options and the three files SMAC reads."""

import inspect
import math
import pickle
import shlex
import textwrap
import warnings
from pathlib import Path

import pytest

from quelmor.tuning.configurators import SMACScenario, TunerBase

from . import worked


def smac(launcher=worked.launcher, global_cfg=(worked.alpha,), limits=None, **kwargs):
    limits = dict(s_wall_time=60) if limits is None else limits
    return SMACScenario(launcher, worked.constraints(**limits), "runtime", list(global_cfg), **kwargs)


def test_class_and_signature():
    assert SMACScenario.__bases__ == (TunerBase,)
    assert SMACScenario.__doc__ == ("Handles the creation of all the needed files to use the SMAC AC tool over a "
                                    "configurable function.\n    ")
    params = inspect.signature(SMACScenario).parameters
    assert list(params) == ["launcher", "constraints", "run_obj", "global_cfg", "data_kwarg", "seed_kwarg",
                            "input_data", "quality_regex", "cost_for_crash", "scenario_kwargs"]
    assert params["global_cfg"].default == [] and params["global_cfg"].default is params["global_cfg"].default
    assert type(params["cost_for_crash"].default) is float and params["cost_for_crash"].default == 2147483647.0
    assert params["scenario_kwargs"].kind is inspect.Parameter.VAR_KEYWORD


def test_worked_example_files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = smac()
    assert s.template_name == "smac" and s.cost_max == 2147483647.0
    s.generate_scenario("scen", log=False)
    assert Path("scen/params.pcs").read_text() == worked.WORKED_PCS
    assert Path("scen/instances.txt").read_text() == "filler\n"
    # Relative paths, as the directory was given; then the options.
    assert Path("scen/scenario.txt").read_text().splitlines() == [
        "algo = scen/wrapper.sh",
        "paramfile = scen/params.pcs",
        "train_inst_fn = scen/instances.txt",
        # No real-memory limit: no memory_limit line (SMAC reads no "None").
        "run_obj = runtime",
        "cost_for_crash = 2147483647.0",
        "cutoff = 60",
    ]
    assert Path("scen/scenario.txt").read_text().endswith("cutoff = 60\n")
    again = pickle.loads(Path("scen/run_plan.pkl").read_bytes())
    assert type(again) is SMACScenario and again.scenario_kwargs == s.scenario_kwargs


def test_black_box_parameter_and_instances(tmp_path):
    s = smac(worked.Box, (), input_data=["/d/a.cnf", "/d/-b.cnf"], data_kwarg="instance")
    s.generate_scenario(tmp_path / "scen", log=False)
    assert (tmp_path / "scen" / "params.pcs").read_text() == "_0_0__x integer [1,10] [5]\n"
    assert (tmp_path / "scen" / "instances.txt").read_text() == "/d/a.cnf\n/d/-b.cnf\n"
    lines = (tmp_path / "scen" / "scenario.txt").read_text().splitlines()
    assert lines[:3] == ["algo = %s" % (tmp_path / "scen" / "wrapper.sh"),
                         "paramfile = %s" % (tmp_path / "scen" / "params.pcs"),
                         "train_inst_fn = %s" % (tmp_path / "scen" / "instances.txt")]


@pytest.mark.parametrize("instance", ["/d/b c.cnf", "/d/b\tc.cnf", "/d/b\nc.cnf"])
def test_an_instance_with_a_blank_is_refused(tmp_path, instance):
    # SMAC splits every line of instances.txt at blanks: the target would
    # get the pieces.
    s = smac(worked.Box, (), input_data=["/d/a.cnf", instance], data_kwarg="instance")
    with pytest.raises(ValueError) as e:
        s.generate_scenario(tmp_path / "scen", log=False)
    assert str(e.value) == "Cannot write the instance %r to instances.txt: SMAC splits its lines at blanks" % instance
    assert not (tmp_path / "scen").exists()  # a failed generation leaves nothing


@pytest.mark.parametrize("folder", ["with blank", "it's", 'say "x"', "a$b"])
def test_the_wrapper_is_one_word_of_a_command_line(tmp_path, folder):
    # SMAC reads algo with shlex.split; the other two paths as they are.
    s = smac()
    s.generate_scenario(tmp_path / folder / "scen", log=False)
    settings = dict(line.split(" = ", 1) for line in (tmp_path / folder / "scen" / "scenario.txt").read_text()
                    .splitlines())
    assert shlex.split(settings["algo"]) == [str(tmp_path / folder / "scen" / "wrapper.sh")]
    assert settings["paramfile"] == str(tmp_path / folder / "scen" / "params.pcs")


@pytest.mark.parametrize("options, limits, expected", [
    ({}, dict(s_wall_time=60, s_real_memory="2G"),
     [("memory_limit", 2048), ("run_obj", "runtime"), ("cost_for_crash", 2147483647.0), ("cutoff", 60)]),
    # The caller's memory_limit keeps its place, with the constraints' value.
    (dict(foo=1, memory_limit=2000), dict(s_wall_time=5),
     [("foo", 1), ("memory_limit", None), ("run_obj", "runtime"), ("cost_for_crash", 2147483647.0), ("cutoff", 5)]),
    # The caller's cutoff wins; no wall time is needed then.
    (dict(cutoff=7, cost_for_crash_=1), {},
     [("cutoff", 7), ("cost_for_crash_", 1), ("memory_limit", None), ("run_obj", "runtime"),
      ("cost_for_crash", 2147483647.0)]),
])
def test_scenario_options(options, limits, expected):
    assert list(smac(limits=limits, **options).scenario_kwargs.items()) == expected


def test_options_are_written_after_the_three_files(tmp_path):
    s = smac(algo="other", cost_for_crash=5.5, cutoff=3.5)
    s._generate_scenario_file(tmp_path)
    assert (tmp_path / "scenario.txt").read_text() == (
        "algo = %s\nparamfile = %s\ntrain_inst_fn = %s\n" % tuple(tmp_path / n for n in
                                                                 ("wrapper.sh", "params.pcs", "instances.txt"))
        + "algo = other\ncutoff = 3.5\nrun_obj = runtime\ncost_for_crash = 5.5\n")
    assert s.cost_max == 5.5


def test_constructor_errors():
    with pytest.raises(ValueError) as err:
        smac(limits={})
    assert str(err.value) == "Expected to find either constraints.s_wall_time or cutoff attribute set"
    # The base's checks come first.
    with pytest.raises(ValueError, match="^Unsupported value for 'run_obj'"):
        SMACScenario(worked.launcher, worked.constraints(), "Runtime")
    with pytest.raises(ValueError, match="^Expected the .maximum cost / cost for crash. to be a number$"):
        smac(cost_for_crash="high")


class Described(SMACScenario):
    """Writes the descriptions it is given, under made-up names."""

    def _generate_params_to_config(self):
        return self.rows

    def _generate_constraints_tree(self):
        return {}, self.children


def described(rows, children=None):
    s = Described(worked.launcher, worked.constraints(s_wall_time=60), "runtime", [worked.alpha])
    s.rows, s.children = rows, children or {}
    return s


def test_parameter_lines(tmp_path):
    from quelmor.tuning.basis import Condition

    rows = {
        "b": {"type": "bool", "domain": ["True", "False"], "default": True},
        "c": {"type": "categorical", "domain": [1, "x y"], "default": 1},
        "o": {"type": "ordinal", "domain": ["lo", "hi"], "default": "lo"},
        "r": {"type": "real", "domain": [1e-05, 0.5], "default": 0.1},
        "i": {"type": "integer", "domain": [-3, 3], "default": 0},
    }
    described(rows, {"key unused": Condition("r", "c", 1)})._generate_params_file(tmp_path)
    assert (tmp_path / "params.pcs").read_text() == (
        "b categorical {'True','False'} ['True']\n"
        "c categorical {'1','x y'} ['1']\n"
        "o ordinal {'lo','hi'} ['lo']\n"
        "r real [1e-05,0.5] [0.1]\n"
        "i integer [-3,3] [0]\n"
        "r | c == '1'\n")


def test_broken_description_keeps_the_lines_before_it(tmp_path):
    rows = {"i": {"type": "integer", "domain": [1, 2], "default": 1}, "j": {"type": "integer", "domain": [1, 2]}}
    with pytest.raises(KeyError):
        described(rows)._generate_params_file(tmp_path)
    assert (tmp_path / "params.pcs").read_text() == "i integer [1,2] [1]\n"


@pytest.mark.parametrize("low, high", [(0.0, math.inf), (-math.inf, 1.0), (0.0, math.nan)])
def test_infinite_real_bounds_are_refused(low, high, tmp_path):
    s = described({"r": {"type": "real", "domain": [low, high], "default": 0.5}})
    with pytest.raises(ValueError) as err:
        s._generate_params_file(tmp_path)
    bad = high if not math.isfinite(high) else low
    assert str(err.value) == "Cannot write the real parameter r: its bound %s is not a finite number" % bad
    # The same for a declared parameter.
    with pytest.raises(ValueError, match="^Cannot write the real parameter _0_0__r: its bound inf is"):
        smac(worked.real_box(0.0, math.inf, 0.5), ())._generate_params_file(tmp_path)


def test_a_pcs_reader_reads_the_worked_example(tmp_path):
    """params.pcs as a configurator reads it: parameters, domains, defaults
    and conditions."""
    pcs = pytest.importorskip("ConfigSpace.read_and_write.pcs_new")
    smac().generate_scenario(tmp_path / "scen", log=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with open(tmp_path / "scen" / "params.pcs") as f:
            space = pcs.read(f)
    found = {}
    for h in space.values():
        kind = type(h).__name__
        if hasattr(h, "choices"):
            found[h.name] = (kind, list(h.choices), h.default_value)
        else:
            found[h.name] = (kind, [h.lower, h.upper], h.default_value)
    assert found == {
        "_0_0__depth": ("UniformIntegerHyperparameter", [1, 4], 2),
        "_1_0__mode__choice": ("CategoricalHyperparameter", ["0", "1"], "0"),
        "_2_0__mode__option0": ("UniformIntegerHyperparameter", [1, 10], 5),
        "_3_0__mode__option1__choice": ("CategoricalHyperparameter", ["0", "1"], "0"),
        "_4_0__mode__option1__option0": ("CategoricalHyperparameter", ["True", "False"], "False"),
        "_5_0__mode__option1__option1": ("UniformFloatHyperparameter", [0.5, 2.0], 1.0),
        "_6_1__alpha": ("UniformFloatHyperparameter", [0.0, 1.0], 0.25),
    }
    conditions = sorted((c.child.name, c.parent.name, c.value, type(c).__name__) for c in space.conditions)
    assert conditions == [
        ("_2_0__mode__option0", "_1_0__mode__choice", "0", "EqualsCondition"),
        ("_3_0__mode__option1__choice", "_1_0__mode__choice", "1", "EqualsCondition"),
        ("_4_0__mode__option1__option0", "_3_0__mode__option1__choice", "0", "EqualsCondition"),
        ("_5_0__mode__option1__option1", "_3_0__mode__option1__choice", "1", "EqualsCondition"),
    ]
    # The default configuration activates exactly the parameters of option 0.
    default = dict(space.get_default_configuration())
    assert default == {"_0_0__depth": 2, "_1_0__mode__choice": "0", "_2_0__mode__option0": 5, "_6_1__alpha": 0.25}


@pytest.mark.parametrize("words, written", [
    # A one-word tuple equal to the text: one word, as Python reads it.
    ("(text,)", True),
    ("{0: text}", True),
    ("('/d/a',)", False),
    ("iter(())", None),
])
def test_instance_words_of_any_type(tmp_path, words, written):
    # An instance's text may be a str subclass whose split answers another
    # type than a list; it is read as a sequence of any type, not as a list
    # (a child interpreter: reading it as a list crashed).
    from tests.isolated import run

    # A script of its own: the scenario names the file of its __main__.
    script = tmp_path / "make.py"
    script.write_text(textwrap.dedent(f"""
        from quelmor.blackbox import ExecutionConstraints, RunSolver
        from quelmor.tuning.basis import Int, ac
        from quelmor.tuning.configurators import SMACScenario

        @ac
        def launcher(x: Int(1, 3, default=1), instance=None):
            return x

        class Words(str):
            def split(self, *args):
                text = str.__str__(self)
                return {words}

        class Instance:
            def __str__(self):
                return Words("/d/a b.cnf")

        class Mine(SMACScenario):
            def _get_instances(self):
                return [Instance()]

        s = Mine(launcher, ExecutionConstraints(RunSolver(), s_wall_time=60), "runtime", [], input_data=["x"],
                 data_kwarg="instance")
        try:
            s.generate_scenario({str(tmp_path / "scen")!r}, log=False)
        except Exception as e:
            print(type(e).__name__)
        else:
            print(open({str(tmp_path / "scen" / "instances.txt")!r}).read(), end="")
    """))
    done = run(f"import runpy; runpy.run_path({str(script)!r}, run_name='__main__')")
    assert done.returncode == 0, done.stderr
    expected = {True: "/d/a b.cnf\n", False: "ValueError\n", None: "TypeError\n"}[written]
    assert done.stdout == expected
