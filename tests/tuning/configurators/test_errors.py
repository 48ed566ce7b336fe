"""The constructor's errors, with their exact messages, in the order of its
steps: the first failing step decides."""

import pytest

from quelmor.blackbox import DockerEnforcer, ExecutionConstraints, RunSolver

from .scenarios import Box, Scenario, example_alpha, nothing_to_tune, plain

FILES = "Input data glob does not match any files. Check if input data parameter is correct"
BOTH = "Either specify both input_data and data_kwarg or set them both to None"
NUMBER = "Expected the (maximum cost / cost for crash) to be a number"


class Constraints:
    """Looks like constraints with a runsolver enforcer, but is none."""
    enforcer = RunSolver()


@pytest.mark.parametrize("kwargs, kind, message", [
    (dict(data_kwarg="instance"), ValueError, BOTH),
    (dict(input_data=["a"]), ValueError, BOTH),
    (dict(input_data=("a",), data_kwarg="i"), ValueError, "Expected Input Data to be None, or a list or a string"),
    (dict(input_data="{tmp}/*.none", data_kwarg="i"), ValueError, FILES),
    (dict(input_data="{tmp}", data_kwarg="i"), ValueError, FILES),  # a directory only
    (dict(run_obj="Runtime"), ValueError,
     "Unsupported value for 'run_obj': 'Runtime'. Supported values are 'runtime' or 'quality'"),
    (dict(run_obj=None), ValueError,
     "Unsupported value for 'run_obj': 'None'. Supported values are 'runtime' or 'quality'"),
    (dict(run_obj="quality"), ValueError, "Expected quality regex match if optimizing for quality"),
    (dict(run_obj="quality", quality_regex=1), ValueError, "Expected quality regex match if optimizing for quality"),
    (dict(cost_max=None), ValueError, NUMBER),
    (dict(cost_max="10"), ValueError, NUMBER),
    (dict(input_data=[], data_kwarg="i"), ValueError, "No input data was provided"),
    (dict(input_data=[1, 2.0], data_kwarg="i"), ValueError, "Mismatch types between input data elements"),
    (dict(input_data=[1, True], data_kwarg="i"), ValueError, "Mismatch types between input data elements"),
    (dict(input_data=[True, False], data_kwarg="i"), TypeError,
     "Input data is expected to be an string, an int, or a float "),
    (dict(input_data=[b"x"], data_kwarg="i"), TypeError,
     "Input data is expected to be an string, an int, or a float "),
    (dict(constraints=ExecutionConstraints(DockerEnforcer())), ValueError,
     "Enforcer must be Runsolver in a tuning scenario."),
    (dict(constraints=None), AttributeError, "'NoneType' object has no attribute 'enforcer'"),
    (dict(constraints=Constraints()), TypeError,
     "Expected constraints to be ExecutionConstraints, found <class "
     "'tests.tuning.configurators.test_errors.Constraints'>"),
])
def test_error_table(kwargs, kind, message, tmp_path):
    kwargs = {k: v.format(tmp=tmp_path) if isinstance(v, str) and "{tmp}" in v else v for k, v in kwargs.items()}
    with pytest.raises(kind) as e:
        Scenario(plain, [Box], **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, message", [
    # The objective is checked before the configurables, the configurables
    # before the cost, the cost before the instances, the table before the
    # enforcer. (The messages of the table and of the condition tree are
    # checked in test_tables.py.)
    (dict(run_obj="x", cost_max=None), "Unsupported value for 'run_obj'"),
    (dict(global_cfg=[plain], cost_max=None), "Function plain missing configurable decorator"),
    (dict(cost_max=None, input_data=[], data_kwarg="i"), "Expected the (maximum cost"),
    (dict(input_data=[1, "a"], data_kwarg="i", constraints=None), "Mismatch types"),
    (dict(global_cfg=[nothing_to_tune], constraints=ExecutionConstraints(DockerEnforcer())),
     "Nothing to configure"),
])
def test_first_failing_step_decides(kwargs, message):
    args = dict(global_cfg=[Box])
    args.update(kwargs)
    with pytest.raises((TypeError, ValueError)) as e:
        Scenario(plain, **args)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("kwargs", [
    dict(cost_max=0), dict(cost_max=True), dict(cost_max=2.5), dict(run_obj="runtime", quality_regex=None),
    dict(input_data=[0.5, 1.5], data_kwarg="i"),
])
def test_accepted(kwargs):
    s = Scenario(plain, [Box, example_alpha], **kwargs)
    for k, v in kwargs.items():
        assert getattr(s, k) == v
