"""Unflattening a flat configuration (`config_str_to_dict`), which
`TunerBase.configure` runs at every evaluation, measured in one run against
the plain-Python implementation of the same function (tests/tuning/
unflatten_reference.py, which copies the mapping at every name).

Two shapes at two sizes, so that growth shows: N flat names under one
configurable ("0:SEP:p<i>"), and the same names spread over groups of a
three-level nest ("0:SEP:g<i % 50>:SEP:h<i % 7>:SEP:p<i>"). The reference's
time grows with the square of N under one configurable; ours grows with N.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, per_call, report  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from tests.tuning.unflatten_reference import config_str_to_dict as reference  # noqa: E402

from quelmor.tuning.basis import NAMESPACE_SEPARATOR as SEP, config_str_to_dict  # noqa: E402


def flat(n, nested):
    if nested:
        return {f"0{SEP}g{i % 50}{SEP}h{i % 7}{SEP}p{i}": str(i) for i in range(n)}
    return {f"0{SEP}p{i}": str(i) for i in range(n)}


def main():
    args = arguments(__doc__, names=16000)
    for nested in (False, True):
        for n in (args.names // 8, args.names):
            config = flat(n, nested)
            assert config_str_to_dict(config) == reference(config)
            runs = max(1, 20000 // n)
            ours, peer = per_call([lambda: config_str_to_dict(config), lambda: reference(config)], runs=runs,
                                  repeat=3)
            shape = "three levels" if nested else "one level"
            report(f"config_str_to_dict, {n} names, {shape}", ours, peer, "plain Python")


if __name__ == "__main__":
    main()
