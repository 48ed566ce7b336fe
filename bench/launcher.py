"""The evaluation side's own work, measured in one run against plain Python
doing the same.

1. One evaluation's configuration: the tool's parameter pairs mapped back to
   flat keys (`TuningLauncher.parse_args`) and applied (`TunerBase.configure`
   with `cast_params`), against the same steps written in Python over the
   same `config_str_to_dict` and the same configurables.
   Most of it is `config_str_to_dict`, `get_config` and the black boxes'
   `configure_default`; `cast_params` alone is measured as well.
2. Saving configurations (`save_configs_generic`) against the same files
   written in Python.

The scenario: N black-box classes, each with an integer, a real, a bool and
a categorical parameter, and a group of three integers.
"""

import argparse
import inspect
import json
import os
import shlex
import stat
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, per_call  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.tuning.configurators.scenarios import Scenario, plain  # noqa: E402

from quelmor.blackbox import BlackBox  # noqa: E402
from quelmor.internalutils import is_exe, parse_bool  # noqa: E402
from quelmor.tuning.basis import Bool, Categorical, Dict, Int, Real, config_str_to_dict  # noqa: E402
from quelmor.tuning.configurators import TunerBase  # noqa: E402
from quelmor.tuning.configurators.generic import save_configs_generic  # noqa: E402
from quelmor.tuning.configurators.launcher import TuningLauncher  # noqa: E402


def box_class(i):
    class Box(BlackBox):
        config = {"n": Int(0, 9, default=1), "r": Real(0.0, 1.0, default=0.5), "b": Bool(default=True),
                  "c": Categorical("x", "y", "z", default="x"),
                  "g": Dict({"p": Int(0, 5, default=1), "q": Int(0, 5, default=2), "s": Int(0, 5, default=3)})}

        def run(self, instance=None, seed=None):
            return None

    Box.__name__ = Box.__qualname__ = f"Box{i}"
    return Box


CAST = {"integer": int, "real": float, "ordinal": str, "categorical": str, "bool": parse_bool}


def python_cast(cfg, params):
    return {k: python_cast(v, params[k]) if isinstance(v, dict) else CAST[params[k]["type"]](v)
            for k, v in cfg.items()}


def python_evaluation(s, params):
    lookup = s.reverse_index_lookup
    cfg = {lookup[name[1:]]: value for name, value in zip(params[::2], params[1::2])}
    for key, sub in config_str_to_dict(cfg).items():
        fn = s.global_cfg[int(key.strip("_"))]
        if isinstance(fn, BlackBox) or (inspect.isclass(fn) and issubclass(fn, BlackBox)):
            target, description = fn, fn.get_config()
        else:
            target = fn._global_cnfg_fn
            description = target.get_params()
        sub = python_cast(sub, description)
        if isinstance(fn, BlackBox):
            target.configure(sub)
        else:
            target.configure_default(sub)


def native_evaluation(s, params):
    args = argparse.Namespace(command="args", instance="1", seed=1)
    s.configure(TuningLauncher(s, args, params).parse_args())


def python_save(configs, output_path, scenario_path, name):
    output_path, scenario_path = Path(output_path), Path(scenario_path)
    launcher = str((scenario_path / "python_launcher.py").resolve())
    assert scenario_path.is_dir() and is_exe(launcher) and not output_path.exists()
    output_path.mkdir()
    command = f"{shlex.quote(sys.executable)} {shlex.quote(launcher)} json \"$1\" \"$2\" "
    for i, cfg in enumerate(configs.values()):
        base = str(name) if len(configs) == 1 else f"{name}-{i}"
        json_path = output_path / (base + ".json")
        with open(str(json_path), "w+") as f:
            json.dump(cfg, f, indent=4)
        script = output_path / (base + ".sh")
        with open(str(script), "w+") as f:
            f.write("#!/bin/bash\n")
            f.write(command + shlex.quote(str(json_path.resolve())) + "\n")
        script.chmod(script.stat().st_mode | stat.S_IEXEC)


def line(name, ours, peer, peer_name):
    print(f"{name:<34} ours {ours * 1e3:8.3f} ms   {peer_name:<8} {peer * 1e3:8.3f} ms   "
          f"ours/peer {ours / peer:5.2f}x")


def main():
    args = arguments(__doc__, configurables=200, configs=100)
    s = Scenario(plain, [box_class(i) for i in range(args.configurables)])
    values = {"integer": "3", "real": "0.25", "bool": "False", "categorical": "y"}
    params = []
    for name, key in s.reverse_index_lookup.items():
        params += ["-" + name, values[s.generated_dict_params[key]["type"]]]
    native_evaluation(s, params)
    ours_defaults = [vars(c).get("_DEFAULT_CONFIG") for c in s.global_cfg]
    python_evaluation(s, params)
    assert [vars(c).get("_DEFAULT_CONFIG") for c in s.global_cfg] == ours_defaults
    print(f"{args.configurables} configurables, {len(params) // 2} parameter pairs")
    ours, peer = per_call([lambda: native_evaluation(s, params), lambda: python_evaluation(s, params)], runs=5)
    line("pairs mapped back and configured", ours, peer, "python")
    # The base's own step inside it; the rest is the tuning parameters' and
    # the black boxes' work.
    nested = config_str_to_dict(TuningLauncher(s, argparse.Namespace(command="args"), params).parse_args())
    descriptions = [c.get_config() for c in s.global_cfg]
    pairs = [(nested[str(i)], d) for i, d in enumerate(descriptions)]
    ours, peer = per_call([lambda: [TunerBase.cast_params(c, d) for c, d in pairs],
                           lambda: [python_cast(c, d) for c, d in pairs]], runs=20)
    line("  of which cast_params", ours, peer, "python")

    with tempfile.TemporaryDirectory() as tmp:
        scenario = Path(tmp) / "scenario"
        scenario.mkdir()
        (scenario / "python_launcher.py").write_text("")
        (scenario / "python_launcher.py").chmod(0o755)
        configs = {i: {name: "1" for name in list(s.reverse_index_lookup)[:20]} for i in range(args.configs)}
        counter = iter(range(10 ** 9))
        save = [lambda: save_configs_generic(configs, Path(tmp) / f"o{next(counter)}", scenario, "run"),
                lambda: python_save(configs, Path(tmp) / f"o{next(counter)}", scenario, "run")]
        save_configs_generic(configs, Path(tmp) / "a", scenario, "run")
        python_save(configs, Path(tmp) / "b", scenario, "run")
        for f in (Path(tmp) / "a").iterdir():
            assert f.read_text().replace("/a/", "/b/") == (Path(tmp) / "b" / f.name).read_text()
        ours, peer = per_call(save, runs=1, repeat=5)
        line(f"{args.configs} configurations saved", ours, peer, "python")


if __name__ == "__main__":
    main()
