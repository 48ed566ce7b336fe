"""The configurator and run-plan modules read their collaborators from their
own namespace at each call, as their Python code would: one removed from
the module is Python's NameError, with its message."""

import importlib

import pytest


@pytest.mark.parametrize("module, name, call", [
    ("quelmor.tuning.configurators.tuner_shim", "TunerShim", lambda m: m.tuner_shim_main(None, None, None)),
    ("quelmor.tuning.configurators.tuner_shim", "re", lambda m: m.matching_output("a", "a")),
    ("quelmor.tuning.configurators.launcher", "TuningLauncher",
     lambda m: m.main(None, type("Args", (), {"command": "json"})(), [])),
    ("quelmor.tuning.configurators.generic", "Path", lambda m: m.save_configs_generic({}, "out", "sc", "n")),
    ("quelmor.runplan", "CliRunPlan", lambda m: m.run_plan_cli()),
])
def test_a_removed_collaborator_is_a_name_error(monkeypatch, module, name, call):
    mod = importlib.import_module(module)
    monkeypatch.delattr(mod, name)
    with pytest.raises(NameError, match="^name '%s' is not defined$" % name):
        call(mod)


def test_a_replaced_collaborator_is_taken_at_the_call(monkeypatch):
    from quelmor.tuning.configurators import tuner_shim
    monkeypatch.setattr(tuner_shim, "TunerShim", lambda *a: type("S", (), {"main": lambda self: "ran"})())
    assert tuner_shim.tuner_shim_main(None, None, None) == "ran"
