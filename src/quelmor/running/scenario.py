"""A stored experiment: the instances it runs (its tasks), where the logs of
its runs lie and how their lines are stamped.

An experiment folder holds the file `running_scenario.json`. The logs lie
under the log root in the folder "output", one folder per solver, one file
per run named "<anything>_<seed>_<task id>.o" (the task id is the
instance's position in `tasks`, counted from 0). `RunningScenario.log_path`
gives that place; `quelmor.running.processor.parse_scenario` reads it back.
"""

import json
import os
from pathlib import Path

__all__ = ["RunningScenario", "SCENARIO_FILE"]

SCENARIO_FILE = "running_scenario.json"
_DEFAULT_TIME_TYPES = ("cpu", "wall")  # the order of runsolver's line stamps


def _is_component(name):
    return isinstance(name, str) and name not in ("", ".", "..") and "/" not in name and "\0" not in name


class RunningScenario:
    """An experiment's description.

    - `tasks`: the instance paths, one per task; a task's id is its position.
    - `logs`: the root of the log tree; None stands for the experiment's own
      folder, a relative path is taken from that folder when it is loaded.
    - `timestamp`: whether the logs' lines carry runsolver's time stamps
      (handed to the log parser as it is).
    - `time_types`: the names of the stamp's times, in their order.
    """

    def __init__(self, tasks, logs=None, timestamp=True, time_types=_DEFAULT_TIME_TYPES):
        self.tasks = [os.fspath(t) for t in tasks]
        if not all(isinstance(t, str) for t in self.tasks):
            raise TypeError("tasks must be paths given as str or os.PathLike of str")
        self.logs = None if logs is None else os.fspath(logs)
        if self.logs is not None and not isinstance(self.logs, str):
            raise TypeError("logs must be a path given as str or os.PathLike of str")
        self.timestamp = timestamp
        self.time_types = tuple(str(t) for t in time_types)

    def _get_time_types(self):
        """The names of the times a stamped line carries, in their order."""
        return list(self.time_types)

    def log_path(self, solver, task, seed, prefix="run"):
        """The file of the log of task `task` run by `solver` with `seed`:
        <logs>/output/<solver>/<prefix>_<seed>_<task>.o."""
        if not _is_component(solver):
            raise ValueError(f"solver name {solver!r} is not a single path component")
        if isinstance(task, bool) or not isinstance(task, int) or not 0 <= task < len(self.tasks):
            raise ValueError(f"task {task!r} is not a task id of this experiment")
        seed = str(seed)
        if "_" in seed or "/" in seed:
            raise ValueError(f"seed {seed!r} must not hold '_' or '/'")
        if not _is_component(f"{prefix}_"):
            raise ValueError(f"prefix {prefix!r} is not part of a file name")
        root = Path("." if self.logs is None else self.logs)
        return root / "output" / solver / f"{prefix}_{seed}_{task}.o"

    def save(self, path):
        """Writes the experiment's description into the folder `path` (made
        with its parents when missing)."""
        folder = Path(path)
        folder.mkdir(parents=True, exist_ok=True)
        data = {"tasks": self.tasks, "logs": self.logs, "timestamp": self.timestamp,
                "time_types": list(self.time_types)}
        with open(folder / SCENARIO_FILE, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=4)

    @staticmethod
    def load_from_path(path):
        """The experiment stored in the folder `path`; `logs` becomes the
        log root as a path from here (the folder itself when none was set)."""
        folder = Path(path)
        with open(folder / SCENARIO_FILE, encoding="utf-8") as f:
            data = json.load(f)
        if not isinstance(data, dict) or not isinstance(data.get("tasks"), list):
            raise ValueError(f"{folder / SCENARIO_FILE} holds no task list")
        logs = data.get("logs")
        if logs is not None and not isinstance(logs, str):
            raise ValueError(f"{folder / SCENARIO_FILE}: logs must be a path text or null")
        time_types = data.get("time_types", list(_DEFAULT_TIME_TYPES))
        if not isinstance(time_types, list):
            raise ValueError(f"{folder / SCENARIO_FILE}: time_types must be a list")
        scenario = RunningScenario(data["tasks"], None, data.get("timestamp", True), time_types)
        scenario.logs = str(folder if logs is None else folder / logs)
        return scenario

    def __repr__(self):
        return (f"RunningScenario({len(self.tasks)} tasks, logs={self.logs!r}, "
                f"timestamp={self.timestamp!r}, time_types={self.time_types!r})")
