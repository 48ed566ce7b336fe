"""The version-specific fast paths of src/native/qn_layout: the ones each
known interpreter takes, and one workload run in a child interpreter on the
fast paths and on the generic paths, each result checked against a
plain-Python reading of the same objects through getattr."""

import os
import subprocess
import sys

import pytest

import quelmor._native as native
from tests.isolated import SRC

# What the self-test lets each known interpreter take (ints on 3.12 and
# later are read with public functions, not through the layout).
EXPECTED = {
    (3, 10): {"types", "ints"},
    (3, 11): {"types", "ints", "fields", "dicts"},
    (3, 12): {"types", "fields", "dicts"},
    (3, 13): {"types", "fields", "dicts"},
}


@pytest.mark.skipif(os.environ.get("QUELMOR_GENERIC_LAYOUT", "0") != "0", reason="generic paths asked for")
def test_known_interpreters_take_their_fast_paths():
    taken = {name for name, on in native._layout_paths().items() if on}
    assert taken == EXPECTED.get(sys.version_info[:2], set())


WORKLOAD = r"""
from quelmor.formulas import CNF, WCNF
from quelmor.modelling import And, Bool, IntConstant, Not, Or


def reference(node, interp):
    # The rule read in plain Python, every attribute through getattr.
    if isinstance(node, Bool):
        return bool(interp[node.name])
    if isinstance(node, Not):
        return not reference(node.operand, interp)
    values = [reference(op, interp) for op in node.operands]
    return all(values) if isinstance(node, And) else any(values)


def report(name, e, interp):
    got = e.evaluate(interp)
    print(name, got, got == reference(e, interp))


n = 6000
xs = [Bool(f"x{i}") for i in range(n)]
e = And(*[Or(xs[i], Not(xs[i * 7 % n])) for i in range(n)])
interp = {f"x{i}": i % 3 != 1 for i in range(n)}
interp["x0"] = interp["x3"] = True
report("wide tree", e, interp)
report("wide tree, a key of another type", e, dict(interp, **{}) | {1: 0})
report("one clause", e.operands[1], interp)

# A class changed after its instances were read: a property now answers.
Not.operand = property(lambda self: xs[0], lambda self, v: None)
report("class property", e, interp)
del Not.operand
report("property removed", e, interp)


class Named(Bool):
    name = property(lambda self: "x3", lambda self, v: None)


report("subclass property", Or(Named("x1"), Not(Named("x4"))), interp)

for op in e.operands[:100]:
    vars(op)
    vars(op.operands[0])
report("instance dicts asked for", e, interp)


class MyOr(Or):
    pass


for op in e.operands[100:200]:
    op.__class__ = MyOr
report("class assigned", e, interp)

op = e.operands[300]
ops = op.operands
del op.operands
try:
    op.evaluate(interp)
except AttributeError:
    print("deleted operands raise")
op.operands = ops[::-1]
report("operands set again", e, interp)
op.operands = (Not(xs[1]),)
report("operands replaced", e, interp)

# Ints around the one-digit bound.
for v in [0, 1, -1, 2**30 - 1, 2**30, -(2**30) + 1, -(2**30), 2**62, -(2**100)]:
    print("int", v, str(IntConstant(v)) == str(v))
w = WCNF()
w.add_clause([1], weight=2**30 - 1)
w.add_clause([2], weight=1)
w.add_clause([3], weight=2**30)
print("weights", w._sum_soft_weights == 2**31)
c = CNF()
c.add_clause([2**30 - 1, -(2**30), 5])
print("clause", c.clauses == [[2**30 - 1, -(2**30), 5]], c.max_var() == 2**30)
"""


def workload(generic):
    env = dict(os.environ, PYTHONPATH=SRC, QUELMOR_GENERIC_LAYOUT="1" if generic else "0")
    done = subprocess.run([sys.executable, "-c", WORKLOAD], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_fast_and_generic_paths_agree_with_the_reference():
    fast, generic = workload(False), workload(True)
    assert fast == generic
    lines = fast.splitlines()
    assert len(lines) == 22 and "deleted operands raise" in lines
    for line in lines:
        assert line.endswith("True") or line == "deleted operands raise", line
