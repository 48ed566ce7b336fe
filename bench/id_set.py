"""Adding ids to the free-variable set (`IdSet.add`), measured in one run
against a plain Python set doing the same adds, at two sizes so that
growth shows: ids in descending order with gaps (each a range of its own,
far below the end of the ranges), descending without gaps, and ascending
with gaps; each run ends with len() (which merges the ids that waited)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, per_call, report  # noqa: E402

from quelmor.formulas.qcnf import IdSet  # noqa: E402


def fill(make, ids):
    s = make()
    add = s.add
    for x in ids:
        add(x)
    return len(s)


def main():
    args = arguments(__doc__, ids=160000)
    for n in (args.ids // 8, args.ids):
        for shape, ids in (("descending, gaps", range(2 * n, 0, -2)), ("descending", range(n, 0, -1)),
                           ("ascending, gaps", range(0, 2 * n, 2))):
            ids = list(ids)
            assert fill(IdSet, ids) == fill(set, ids)
            ours, peer = per_call([lambda: fill(IdSet, ids), lambda: fill(set, ids)], runs=1, repeat=3)
            report(f"IdSet.add, {n} ids, {shape}", ours, peer, "set")


if __name__ == "__main__":
    main()
