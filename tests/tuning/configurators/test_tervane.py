"""The Tervane scenario: its settings, the instance list, settings.txt and
the parameter tree conf.xml."""

import inspect
import math
import os
import pickle
from pathlib import Path

import pytest

from quelmor.tuning.basis import Condition
from quelmor.tuning.configurators import TervaneScenario, TunerBase

from . import worked

DEFAULT_SETTINGS = [
    "population = 25", "generations = 30", "min_generations = 0", "max_age = 3", "eval_group_size = 8",
    "eval_time_limit = 60", "tuner_rt_limit = 9223372036", "tuner_evals_limit = 2147483648",
    "winners_percentage = 0.1", "mutation_probability = 0.1", "sigma_percentage = 1.0",
    "crossover_operator = tervane", "crossover_probability = 0.1", "objective = sum", "cost_tolerance = 0.05",
    "use_elite_group = True", "instances_selector = ilinear", "instances_dir = {dir}", "instances_min = 1",
    "instances_max = 0", "instances_gen_max = -2", "seed = 7",
]


def tervane(launcher=worked.launcher, global_cfg=(worked.alpha,), limits=None, seed=7, **kwargs):
    limits = dict(s_wall_time=60) if limits is None else limits
    return TervaneScenario(launcher, worked.constraints(**limits), "runtime", seed, 0, 100, list(global_cfg),
                           **kwargs)


def root_path(directory):
    return os.path.relpath("/", directory)


def test_class_and_signature():
    assert TervaneScenario.__bases__ == (TunerBase,)
    assert TervaneScenario.__doc__ == ("Handles the creation of all the needed files to use the Tervane AC tool "
                                       "over a configurable function.")
    params = inspect.signature(TervaneScenario).parameters
    assert list(params) == ["launcher", "constraints", "run_obj", "seed", "cost_min", "cost_max", "global_cfg",
                            "eval_time_limit", "data_kwarg", "seed_kwarg", "input_data", "quality_regex",
                            "default_as_elite", "scenario_kwargs"]
    assert params["global_cfg"].default == [] and params["default_as_elite"].default is False
    assert "Seed used by Tervane on every instance" in TervaneScenario.__init__.__doc__


def test_worked_example_files(tmp_path):
    s = tervane(default_as_elite=True)
    s.generate_scenario(tmp_path / "scen", log=False)
    scen = tmp_path / "scen"
    assert (scen / "conf.xml").read_bytes() == worked.WORKED_CONF.encode()
    assert (scen / "instances.txt").read_text() == "7 filler\n"
    settings = [line.format(dir=root_path(scen)) for line in DEFAULT_SETTINGS]
    settings += ["cost_min = 0", "cost_max = 100", "wrapper_exe = bash", "wrapper_name = wrapper.sh"]
    assert (scen / "settings.txt").read_text() == "\n".join(settings) + "\n"
    assert len(settings) == 26
    again = pickle.loads((scen / "run_plan.pkl").read_bytes())
    assert type(again) is TervaneScenario and (again.seed, again.eval_time_limit) == (7, 60)
    assert sorted(p.name for p in scen.iterdir()) == ["conf.xml", "instances.txt", "python_launcher.py",
                                                       "run_plan.json", "run_plan.pkl", "settings.txt", "wrapper.sh"]


@pytest.mark.parametrize("wall, limit, expected", [(300, None, 300), (300, 60, 60), (None, 0, 0), (None, 5, 5)])
def test_eval_time_limit(wall, limit, expected):
    s = tervane(limits=dict(s_wall_time=wall), eval_time_limit=limit)
    assert s.eval_time_limit == expected


def test_constructor():
    extra = dict(population=50, foo=1)
    s = tervane(seed=3, default_as_elite=0, **extra)
    assert (s.template_name, s.cost_max, s.seed, s.default_as_elite) == ("tervane", 100, 3, 0)
    assert list(s.scenario_kwargs.items()) == [("population", 50), ("foo", 1), ("cost_min", 0), ("cost_max", 100)]
    with pytest.raises(ValueError) as err:
        tervane(limits={})
    assert str(err.value) == "Expected to find either constraints.s_wall_time or eval_time_limit set"
    # The base's checks come first.
    with pytest.raises(ValueError, match="^Unsupported value for 'run_obj'"):
        TervaneScenario(worked.launcher, worked.constraints(), "Runtime", 1, 0, 1)


def test_instances_and_overridden_settings(tmp_path):
    s = tervane(input_data=["/data/a.cnf", "/data/b.cnf"], data_kwarg="instance", population=50, foo=1,
                wrapper_exe="sh")
    s._generate_inst_file(tmp_path)
    assert (tmp_path / "instances.txt").read_text() == "7 /data/a.cnf\n7 /data/b.cnf\n"
    s._generate_scenario_file(tmp_path)
    lines = (tmp_path / "settings.txt").read_text().splitlines()
    assert lines[0] == "population = 50" and lines.count("population = 50") == 1
    assert lines[21:] == ["seed = 7", "foo = 1", "wrapper_exe = bash", "cost_min = 0", "cost_max = 100",
                          "wrapper_name = wrapper.sh"]
    assert not any(line.endswith("= sh") for line in lines)


def test_instances_directory(tmp_path, monkeypatch):
    for where in ("/home/u/scen", "rel/scen", Path("/tmp/s"), Path("x")):
        assert TervaneScenario.get_instances_directory(where) == "/"
    s = tervane()
    # The root seen from the scenario directory: one ".." a component.
    (tmp_path / "a" / "scen").mkdir(parents=True)
    s._generate_scenario_file(tmp_path / "a" / "scen")
    ups = "/".join([".."] * len((tmp_path / "a" / "scen").parts[1:]))
    assert "\ninstances_dir = %s\n" % ups in (tmp_path / "a" / "scen" / "settings.txt").read_text()
    monkeypatch.chdir(tmp_path / "a")
    s._generate_scenario_file(Path("scen"))
    assert "\ninstances_dir = %s\n" % ups in Path("scen/settings.txt").read_text()


class Described(TervaneScenario):
    """Writes the parameter rows and condition tree it is given."""

    def _generate_params_to_config(self):
        return self.rows

    def _generate_constraints_tree(self):
        return self.tree


def described(rows, tree=({}, {}), elite=False):
    s = Described(worked.launcher, worked.constraints(s_wall_time=1), "runtime", 7, 0, 1, default_as_elite=elite)
    s.rows, s.tree = rows, tree
    return s


def integer(default=1):
    return {"type": "integer", "domain": [1, 3], "default": default}


def conf_lines(s, tmp_path):
    s._generate_params_file(tmp_path)
    data = (tmp_path / "conf.xml").read_bytes()
    assert data.endswith(b"</algconf>")
    return data.decode().split("\n")


def test_no_conditions_and_no_elite(tmp_path):
    s = tervane(worked.Box, (worked.alpha,))
    lines = conf_lines(s, tmp_path)
    assert lines[3:7] == [
        '\t\t<node type="and" name="_0_0__x" prefix="-_0_0__x " domain="[1, 10]"/>',
        '\t\t<node type="and" name="_1_1__alpha" prefix="-_1_1__alpha " domain="[0.0, 1.0]"/>',
        "\t</node>",
        "\t<seedgenome>",
    ]
    assert lines[7:] == ['\t\t<param name="root" value="0"/>', '\t\t<param name="_0_0__x" value="5"/>',
                         '\t\t<param name="_1_1__alpha" value="0.25"/>', "\t</seedgenome>", "</algconf>"]


def test_dependent_before_its_parent_is_placed_in_a_later_pass(tmp_path):
    by_param = {"p": [Condition("d", "p", "0"), Condition("e", "p", "1")]}
    by_child = {"d": Condition("d", "p", "0"), "e": Condition("e", "p", "1")}
    rows = {"d": integer(), "p": {"type": "categorical", "domain": ["0", "1"], "default": "0"}, "e": integer(2)}
    lines = conf_lines(described(rows, (by_param, by_child)), tmp_path)
    assert lines[3:7] == [
        '\t\t<node type="or" name="p" prefix="-p " domain="{0,1}">',
        '\t\t\t<node type="and" name="e" prefix="-e " domain="[1, 3]" or-domain="{1}"/>',
        '\t\t\t<node type="and" name="d" prefix="-d " domain="[1, 3]" or-domain="{0}"/>',
        "\t\t</node>",
    ]
    # The seed genome keeps the table's order.
    assert [line.split('"')[1] for line in lines if "<param " in line] == ["root", "d", "p", "e"]


@pytest.mark.parametrize("by_child", [
    {"a": Condition("a", "b", "0"), "b": Condition("b", "a", "0")},  # a cycle
    {"a": Condition("a", "missing", "0")},  # a parent outside the table
])
def test_parameters_that_cannot_be_placed(by_child, tmp_path):
    rows = {"a": integer(), "b": integer(), "c": integer()}
    with pytest.raises(ValueError) as err:
        described(rows, ({}, by_child))._generate_params_file(tmp_path)
    assert str(err.value) == "Expected to generate parameter nodes. Are Choices recursive?"
    assert not (tmp_path / "conf.xml").exists()


@pytest.mark.parametrize("info, domain", [
    ({"type": "categorical", "domain": ["b", "a", "b", "c", "a"]}, "{b,a,c}"),
    ({"type": "bool", "domain": ["False", "True"]}, "{False,True}"),
    ({"type": "categorical", "domain": ['say "hi"', "a&b<c>"]}, "{say &quot;hi&quot;,a&amp;b&lt;c&gt;}"),
    ({"type": "integer", "domain": [1, 10]}, "[1, 10]"),
    ({"type": "real", "domain": [0, 1]}, "[0.0, 1.0]"),
    ({"type": "real", "domain": [0.5, 10]}, "[0.5, 10.0]"),
    ({"type": "real", "domain": [-1, 2.5, 99]}, "[-1.0, 2.5]"),
    ({"type": "real", "domain": [1e-05, 1]}, "[0.00001, 1.0]"),
    ({"type": "real", "domain": [-1.5e-07, 2e16]}, "[-0.00000015, 20000000000000000.0]"),
    ({"type": "real", "domain": [1.2345e+20, 10**20]}, "[123450000000000000000.0, 100000000000000000000.0]"),
])
def test_domain_texts(info, domain, tmp_path):
    lines = conf_lines(described({"p": dict(info, default=1)}), tmp_path)
    assert lines[3] == '\t\t<node type="and" name="p" prefix="-p " domain="%s"/>' % domain
    # The ".0" rule is for the domain only.
    assert lines[-3] == '\t\t<param name="p" value="1"/>'


@pytest.mark.parametrize("bound", [math.inf, -math.inf, math.nan, "big"])
def test_real_bounds_that_are_no_finite_number_are_refused(bound, tmp_path):
    s = described({"r": {"type": "real", "domain": [0, bound], "default": 0}})
    with pytest.raises(ValueError) as err:
        s._generate_params_file(tmp_path)
    ending = " is not a number" if bound == "big" else " is not a finite number"
    assert str(err.value) == "Cannot write the real parameter r: its bound %s%s" % (bound, ending)
    assert not (tmp_path / "conf.xml").exists()
