"""The configurator base's own work, measured in one run against plain
Python doing the same.

1. The flat parameter table and the tool-side names (`_init_config`) against
   the same steps written in Python over the same `config_flatten`.
2. The condition tree (`_generate_constraints_tree`) against Python
   following the documented loops literally (every child, every condition,
   every parent, with list scans), and against Python with the same set
   lookups as ours.

The scenario (the tests' concrete subclass): N configurables, each with an
integer, a three-level nest of choices and a group holding a choice.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, per_call  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.tuning.configurators.scenarios import Scenario, plain  # noqa: E402

from quelmor.tuning.basis import (  # noqa: E402
    NAMESPACE_SEPARATOR, Bool, Choice, Condition, Dict, Int, Real, ac, config_flatten, constraints_flatten)
from quelmor.tuning.configurators import TunerBase  # noqa: E402


def configurable(i):
    leaf = Int(0, 9, default=1)
    level2 = Choice(leaf, Bool(default=True), Real(0.0, 1.0, default=0.5), default=leaf)
    level1 = Choice(level2, Int(0, 3, default=0), default=level2)
    group = Dict({"n": Int(0, 5, default=1), "inner": Choice(Bool(default=True), leaf, default=leaf)})

    @ac
    def f(depth: Int(1, 4, default=2), top: Choice(level1, group, default=level1),
          rate: Real(0.0, 1.0, default=0.1)):
        pass

    f.__name__ = f.__qualname__ = f"f{i}"
    return f


SAFE = TunerBase.SAFE_CHAR_SET


def python_table(global_cfg):
    table = {}
    for i, o in enumerate(global_cfg):
        cfg = config_flatten(o)
        table.update({f"{i}{NAMESPACE_SEPARATOR}{k}": v for k, v in cfg.items()})
    lookup = {}
    for n, key in enumerate(table):
        safe = "".join(c if c in SAFE else "_" for c in key.replace(NAMESPACE_SEPARATOR, "__"))
        lookup[f"_{n}_{safe}"] = key
    return table, lookup


def python_conditions(s):
    to_index = {v: k for k, v in s.reverse_index_lookup.items()}
    out = []
    for i, o in enumerate(s.global_cfg):
        for child, parent, value in constraints_flatten(o, str(i)):
            out.append(Condition(to_index[child], to_index[parent], value))
    return out


def python_tree_literal(s):
    def depends_on(i, j, edges):
        conditions = edges.get(i, None)
        return conditions is not None and any(c.param == j for c in conditions)

    def del_dependency(i, j, edges):
        for k in range(len(edges[i]) - 1, -1, -1):
            if edges[i][k].param == j:
                del edges[i][k]

    by_param, by_child = {}, {}
    for c in python_conditions(s):
        by_param.setdefault(c.param, []).append(c)
        by_child.setdefault(c.child, []).append(c)
    pruned = {k: list(v) for k, v in by_child.items()}
    for x in by_child:
        for c in by_child[x]:
            for k in by_param:
                if depends_on(c.param, k, by_child) and depends_on(x, k, by_child):
                    del_dependency(x, k, pruned)
    for v in pruned.values():
        if len(v) > 1:
            raise ValueError("recursive")
    return by_param, {k: v[0] for k, v in pruned.items()}


def python_tree_sets(s):
    by_param, by_child = {}, {}
    for c in python_conditions(s):
        by_param.setdefault(c.param, []).append(c)
        by_child.setdefault(c.child, []).append(c)
    children = {}
    for x, full in by_child.items():
        outer = set()
        for j in {c.param for c in full}:
            outer.update(c.param for c in by_child.get(j, ()))
        kept = [c for c in full if c.param not in outer]
        if len(kept) != 1:
            raise ValueError("recursive")
        children[x] = kept[0]
    return by_param, children


def line(name, ours, peer, peer_name):
    print(f"{name:<34} ours {ours * 1e3:8.2f} ms   {peer_name:<14} {peer * 1e3:8.2f} ms   "
          f"ours/peer {ours / peer:5.2f}x")


def main():
    args = arguments(__doc__, configurables=200)
    global_cfg = [configurable(i) for i in range(args.configurables)]
    s = Scenario(plain, global_cfg)
    assert python_table(s.global_cfg) == (s.generated_dict_params, s.reverse_index_lookup)
    assert python_tree_literal(s) == s._generate_constraints_tree() == python_tree_sets(s)
    rows, conditions = len(s.generated_dict_params), len(python_conditions(s))
    print(f"{args.configurables} configurables, {rows} rows, {conditions} conditions")
    ours, peer = per_call([s._init_config, lambda: python_table(s.global_cfg)], runs=3)
    line("flat table and names", ours, peer, "python")
    ours, literal, sets = per_call(
        [s._generate_constraints_tree, lambda: python_tree_literal(s), lambda: python_tree_sets(s)], runs=3)
    line("condition tree", ours, literal, "python loops")
    line("condition tree", ours, sets, "python sets")


if __name__ == "__main__":
    main()
