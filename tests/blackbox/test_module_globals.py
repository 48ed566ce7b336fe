"""The black-box, enforcer and result-processing modules read their
collaborators from their own namespace at each call, as their Python code
would: one removed from the module is Python's NameError, with its message,
and one replaced is the one used."""

import importlib

import pytest


@pytest.mark.parametrize("module, name, call", [
    ("quelmor.blackbox.boxkit", "is_exe", lambda m: m.SystemBlackBox(["true"]).run("i")),
    ("quelmor.blackbox.boxkit", "get_program", lambda m: m.SystemBlackBox(["true"])._build_args("/x/unbuffer")),
    ("quelmor.blackbox.boxkit", "Repository", lambda m: m.SatexBlackBox.available_solvers()),
    ("quelmor.blackbox.enforcer", "get_program", lambda m: m.RunSolver()),
    ("quelmor.running.processor", "virtual_best_solver", lambda m: m.get_scores(None)),
    ("quelmor.running.processor", "average_over_seeds", lambda m: m.num_solved(None)),
])
def test_a_removed_collaborator_is_a_name_error(monkeypatch, module, name, call):
    mod = importlib.import_module(module)
    monkeypatch.delattr(mod, name)
    with pytest.raises(NameError, match="^name '%s' is not defined$" % name):
        call(mod)


@pytest.mark.parametrize("module, name, call", [
    ("quelmor.blackbox.boxkit", "get_program", lambda m: m.SystemBlackBox(["true"])._build_args("/x/unbuffer")[0]),
    ("quelmor.running.processor", "average_over_seeds", lambda m: m.num_solved("table")),
])
def test_a_replaced_collaborator_is_taken_at_the_call(monkeypatch, module, name, call):
    mod = importlib.import_module(module)
    monkeypatch.setattr(mod, name, lambda *args: ["replaced", *args])
    assert call(mod)[0] == "replaced"
