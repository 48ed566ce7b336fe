import pytest

from quelmor.running import RunningScenario


@pytest.fixture
def experiment(tmp_path):
    """make(tasks, logs, **runner) writes an experiment folder: `logs` maps
    (solver, task, seed) or (solver, task, seed, prefix) to the log's text."""

    def make(tasks, logs, **kwargs):
        folder = tmp_path / "experiment"
        RunningScenario(tasks, **kwargs).save(folder)
        runner = RunningScenario.load_from_path(folder)
        for key, text in logs.items():
            path = runner.log_path(*key)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return folder

    return make
