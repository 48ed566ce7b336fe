"""Stand-ins for the two configurators, for tests only: each reads the files
of a generated scenario the way its configurator does, runs `wrapper.sh`
with that configurator's command line for a configuration, and reads the
result line back with the pattern the configurator uses.

- SMAC: `scenario.txt` names the wrapper (`algo`), `params.pcs` and
  `instances.txt`; the wrapper gets the instance, the instance specifics,
  the cut-off, the run length and the seed, then one "-name value" pair per
  active parameter; the line is "Result of this algorithm run: status,
  runtime, runlength, quality, seed, additional".
- Tervane: `settings.txt` names the wrapper's interpreter and file and the
  instances' folder, `instances.txt` pairs a seed with each instance,
  `conf.xml` holds the parameter tree (each node's prefix, the parent values
  under which it is active) and the defaults; the wrapper runs in the
  scenario directory with the instance, the time limit and the seed, then the
  active nodes' prefixes and values; the line is "Tervane status value".
"""

import re
import shlex
import subprocess
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

SMAC_STATUSES = "SAT|UNSAT|TIMEOUT|CRASHED|ABORT|SUCCESS|MEMOUT"
SMAC_LINE = re.compile(r"^\s*Result of this algorithm run:\s*(" + SMAC_STATUSES +
                       r")\s*,\s*([^,]+?)\s*,\s*([^,]+?)\s*,\s*([^,]+?)\s*,\s*([^,]+?)\s*(?:,\s*(.*?))?\s*$")
TERVANE_LINE = re.compile(r"^Tervane (SUCCESS|TIMEOUT|CRASHED|MEMOUT|ABORT)(?: (\S+))?\s*$")


@dataclass
class Result:
    status: str
    quality: float
    exit_code: int
    output: str
    runtime: float = None
    runlength: float = None
    seed: int = None
    additional: str = None


class ResultLineMissing(AssertionError):
    pass


def _key_values(path, separator):
    pairs = {}
    for line in Path(path).read_text().splitlines():
        if line.strip():
            key, value = line.split(separator, 1)
            pairs[key.strip()] = value.strip()
    return pairs


def _unquote(text):
    return text[1:-1] if len(text) >= 2 and text[0] == text[-1] == "'" else text


class SmacDriver:
    """Reads `scenario.txt`, resolving its paths from the working directory
    `cwd` (where the configurator is started)."""

    PARAM = re.compile(r"^(\S+)\s+(integer|real|categorical|ordinal)\s+([\[{])(.*)[\]}]\s+\[(.*)\]\s*$")
    CONDITION = re.compile(r"^(\S+)\s*\|\s*(\S+)\s*==\s*(.*?)\s*$")

    def __init__(self, scenario_file, cwd, env):
        self.cwd, self.env = Path(cwd), env
        self.settings = _key_values(self.cwd / scenario_file, "=")
        self.algo = shlex.split(self.settings["algo"])
        self.cutoff = self.settings["cutoff"]
        self.instances = (self.cwd / self.settings["train_inst_fn"]).read_text().splitlines()
        self.params, self.conditions = {}, {}
        for line in (self.cwd / self.settings["paramfile"]).read_text().splitlines():
            if m := self.PARAM.match(line):
                name, kind, bracket, domain, default = m.groups()
                values = [_unquote(v) for v in domain.split(",")]
                self.params[name] = (kind, values, _unquote(default))
            elif m := self.CONDITION.match(line):
                child, parent, value = m.groups()
                self.conditions[child] = (parent, _unquote(value))
            else:
                raise ValueError("params.pcs line not understood: " + line)

    def configuration(self, **given):
        """The full configuration (defaults for what is not given) reduced to
        its active parameters, each value checked against its domain."""
        values = {name: str(given.pop(name, default)) for name, (_, _, default) in self.params.items()}
        assert not given, "not in params.pcs: %s" % given
        for name, (kind, domain, _) in self.params.items():
            if kind in ("integer", "real"):
                low, high = map(float, domain)
                assert low <= float(values[name]) <= high, (name, values[name])
            else:
                assert values[name] in domain, (name, values[name])

        def active(name):
            if name not in self.conditions:
                return True
            parent, value = self.conditions[name]
            return active(parent) and values[parent] == value

        return {name: value for name, value in values.items() if active(name)}

    def run(self, config, instance, seed, specifics="0", runlength="2147483647"):
        argv = [*self.algo, instance, specifics, self.cutoff, runlength, str(seed)]
        for name, value in config.items():
            argv += ["-" + name, value]
        done = subprocess.run(argv, cwd=self.cwd, env=self.env, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            if m := SMAC_LINE.match(line):
                status, runtime, runlength, quality, seed_text, additional = m.groups()
                return Result(status, float(quality), done.returncode, done.stdout, float(runtime), float(runlength),
                              int(seed_text), additional)
        raise ResultLineMissing(done.stdout + done.stderr)


class TervaneDriver:
    """Reads the scenario directory `scenario_dir`, where it runs the wrapper."""

    def __init__(self, scenario_dir, env):
        self.dir, self.env = Path(scenario_dir), env
        self.settings = _key_values(self.dir / "settings.txt", "=")
        self.instances = [line.split(" ", 1) for line in (self.dir / "instances.txt").read_text().splitlines()]
        conf = ET.parse(self.dir / "conf.xml").getroot()
        self.tree = conf.find("node")
        self.defaults = {p.get("name"): p.get("value") for p in conf.find("seedgenome").iter("param")}

    def _domain(self, node):
        text = node.get("domain")
        if text.startswith("{"):
            return text[1:-1].split(",")
        low, high = (float(v) for v in text[1:-1].split(","))
        return low, high

    def genome(self, **given):
        genome = dict(self.defaults, **{k: str(v) for k, v in given.items()})
        assert genome.keys() == self.defaults.keys(), "not in conf.xml: %s" % given
        for node in self.tree.iter("node"):
            if node is self.tree:
                continue
            domain, value = self._domain(node), genome[node.get("name")]
            assert value in domain if isinstance(domain, list) else domain[0] <= float(value) <= domain[1]
        return genome

    def command(self, genome):
        """The active nodes' prefixes and values, depth first: a node below an
        "or" node is active when the parent's value is in its "or-domain"."""
        words = []

        def walk(node):
            for child in node.findall("node"):
                value = genome[child.get("name")]
                or_domain = child.get("or-domain")
                if or_domain is not None and genome[node.get("name")] not in or_domain[1:-1].split(","):
                    continue
                words.extend((child.get("prefix") + value).split())
                walk(child)

        walk(self.tree)
        return words

    def run(self, genome, instance_line):
        seed, instance = instance_line
        instance_arg = self.settings["instances_dir"] + "/" + instance
        argv = [self.settings["wrapper_exe"], self.settings["wrapper_name"], instance_arg,
                self.settings["eval_time_limit"], seed, *self.command(genome)]
        done = subprocess.run(argv, cwd=self.dir, env=self.env, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            if m := TERVANE_LINE.match(line):
                status, value = m.groups()
                assert (value is None) == (status == "ABORT"), line
                return Result(status, None if value is None else float(value), done.returncode, done.stdout)
        raise ResultLineMissing(done.stdout + done.stderr)
