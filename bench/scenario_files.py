"""The configurators' parameter files, measured in one run against plain
Python writing the same bytes from the same parameter table and condition
tree (both computed once beforehand).

1. SMAC's params.pcs (`SMACScenario._generate_params_file`).
2. Tervane's conf.xml (`TervaneScenario._generate_params_file`), whose
   Python peer builds the same ElementTree and pretty-prints it through
   minidom as well.

The scenario: N configurables, each with an integer, a three-level nest of
choices and a group holding a choice (the configurator base's benchmark).
"""

import os
import sys
import tempfile
import xml.dom.minidom as md
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, per_call  # noqa: E402
from tuner_base import configurable, line  # noqa: E402

from tests.tuning.configurators.scenarios import plain  # noqa: E402

from quelmor.blackbox import ExecutionConstraints, RunSolver  # noqa: E402
from quelmor.tuning.configurators import SMACScenario, TervaneScenario  # noqa: E402


def python_pcs(s, out_dir):
    params = s._generate_params_to_config()
    _, children = s._generate_constraints_tree()
    with open(os.path.join(out_dir, "params.pcs"), "w") as f:
        for name, info in params.items():
            kind, domain, default = info["type"], info["domain"], info["default"]
            start, end = "[", "]"
            if kind in ("categorical", "ordinal", "bool"):
                domain = ["'{}'".format(v) for v in domain]
                start, end, default = "{", "}", "'{}'".format(default)
            print("{} {} {}{}{} [{}]".format(name, "categorical" if kind == "bool" else kind, start,
                                             ",".join(str(v) for v in domain), end, default), file=f)
        for condition in children.values():
            child, parent, value = condition
            print("{} | {} == '{}'".format(child, parent, value), file=f)


def python_domain(info):
    domain, kind = info["domain"], info["type"]
    if kind in ("categorical", "bool"):
        return "{" + ",".join(dict.fromkeys(domain)) + "}"
    if kind == "real":
        texts = [t if "." in t else t + ".0" for t in map(str, domain)]
        return "[" + texts[0] + ", " + texts[1] + "]"
    return str(domain)


def python_conf(s, out_dir):
    params = s._generate_params_to_config()
    algconf = ET.Element("algconf")
    root = ET.SubElement(algconf, "node", {"type": "and", "name": "root", "domain": "[0, 0]", "ignore": "true"})
    by_param, by_child = s._generate_constraints_tree()
    to_fill, nodes = dict(params), {}
    while to_fill:
        placed = []
        for name, info in to_fill.items():
            attrib = {"type": "or" if name in by_param else "and", "name": name, "prefix": "-" + name + " ",
                      "domain": python_domain(info)}
            parent = root
            if name in by_child:
                condition = by_child[name]
                attrib["or-domain"] = "{" + condition.value + "}"
                if condition.param not in nodes:
                    continue
                parent = nodes[condition.param]
            nodes[name] = ET.SubElement(parent, "node", attrib)
            placed.append(name)
        for name in placed:
            del to_fill[name]
    genome = ET.SubElement(algconf, "seedgenome", {"elite": "true"} if s.default_as_elite else {})
    ET.SubElement(genome, "param", {"name": "root", "value": "0"})
    for name, info in params.items():
        ET.SubElement(genome, "param", {"name": name, "value": str(info["default"])})
    path = os.path.join(out_dir, "conf.xml")
    with open(path, "wb") as f:
        f.write(ET.tostring(algconf))
    text = "\n".join(x for x in md.parse(path).toprettyxml().splitlines() if x.strip())
    with open(path, "wb") as f:
        f.write(text.encode())


def main():
    args = arguments(__doc__, configurables=200)
    global_cfg = [configurable(i) for i in range(args.configurables)]
    limits = ExecutionConstraints(RunSolver(), s_wall_time=60)
    smac = SMACScenario(plain, limits, "runtime", global_cfg)
    tervane = TervaneScenario(plain, limits, "runtime", 1, 0, 10, global_cfg, default_as_elite=True)
    print(f"{args.configurables} configurables, {len(smac.generated_dict_params)} rows")
    # The table and the tree are the configurator base's work (its own
    # benchmark): computed once, so that only the writers are compared.
    for s in (smac, tervane):
        params, tree = s._generate_params_to_config(), s._generate_constraints_tree()
        s._generate_params_to_config = lambda params=params: params
        s._generate_constraints_tree = lambda tree=tree: tree
    with tempfile.TemporaryDirectory() as tmp:
        ours_dir, peer_dir = Path(tmp, "ours"), Path(tmp, "peer")
        ours_dir.mkdir()
        peer_dir.mkdir()
        for name, ours_fn, peer_fn, file in [
            ("params.pcs", smac._generate_params_file, lambda d: python_pcs(smac, d), "params.pcs"),
            ("conf.xml", tervane._generate_params_file, lambda d: python_conf(tervane, d), "conf.xml"),
        ]:
            ours_fn(ours_dir)
            peer_fn(peer_dir)
            assert (ours_dir / file).read_bytes() == (peer_dir / file).read_bytes()
            ours, peer = per_call([lambda: ours_fn(ours_dir), lambda: peer_fn(peer_dir)], runs=3)
            line(name, ours, peer, "python")


if __name__ == "__main__":
    main()
