"""Encoders against input that a native walk could mishandle: iterators that
a second pass finds empty, ids the back ends cannot number, and callbacks
that change the lists being walked (run in a child interpreter, since a fault
there would end the process)."""

import os
import subprocess
import sys
import textwrap

import pytest

import quelmor

# ---------------------------------------------------------------- iterables

ITERABLES = [
    pytest.param(lambda E, lits, ws: E.at_most_k(lits, 1, max_var=3), None, id="at_most_k"),
    pytest.param(lambda E, lits, ws: E.at_most_k(lits, 2, ws, 3), [2, 1, 1], id="at_most_k-weighted"),
    pytest.param(lambda E, lits, ws: E.range_k1_k2(lits, 2, 1, max_var=3), None, id="range"),
    pytest.param(lambda E, lits, ws: E.range_k1_k2(lits, 2, 1, ws, 3), [2, 1, 1], id="range-weighted"),
    pytest.param(lambda E, lits, ws: E.init_inc_at_most_k(lits, 2, max_var=3)[:2], None, id="inc"),
    pytest.param(lambda E, lits, ws: E.init_inc_at_most_k(lits, 2, ws)[:2], [2, 1, 1], id="inc-weighted"),
    pytest.param(lambda E, lits, ws: E.init_inc_at_most_k(lits, 1, encoding="totalizer")[:2], None, id="totalizer"),
]


@pytest.mark.parametrize("call, weights", ITERABLES)
@pytest.mark.parametrize("wrap", [iter, tuple, lambda xs: (x for x in xs)], ids=["iter", "tuple", "generator"])
def test_iterables_encode_as_their_lists(Encoder, call, weights, wrap):
    # The checks walk the literals before the back end does: an iterator
    # would reach it empty.
    literals = [1, -2, 3]
    expect = call(Encoder, literals, weights)
    assert expect[1]
    assert call(Encoder, wrap(literals), wrap(weights) if weights else None) == expect


def test_full_incremental_encoder_takes_iterables():
    from quelmor.encoders.pb.stepwise_encoder import FullIncrEncoder

    a = FullIncrEncoder([1, -2, 3], 2, [2, 1, 1])
    b = FullIncrEncoder(iter([1, -2, 3]), 2, iter([2, 1, 1]))
    assert a.max_var == b.max_var == 3
    assert a.get_init_clauses() == b.get_init_clauses() and a.leq_out_vars() == b.leq_out_vars()


# ---------------------------------------------------------------- id limits

TOP = 2 ** 31 - 1
OUT = "{} {} is out of range: the back ends number variables from 1 to 2147483647."
EXHAUSTED = "The encoding needs variable ids above 2147483647, which the back ends cannot number."


def full(literals, bound, weights=None, max_var=None):
    from quelmor.encoders.pb.stepwise_encoder import FullIncrEncoder

    return FullIncrEncoder(literals, bound, weights, max_var).get_init_clauses()


@pytest.mark.parametrize("call, message", [
    (lambda E: E.at_most_k([1, 2, TOP + 1], 1), OUT.format("Literal", TOP + 1)),
    (lambda E: E.at_most_k([1, -TOP - 1], 1, max_var=5), OUT.format("Literal", -TOP - 1)),
    (lambda E: E.at_least_one([1, 2 ** 40], weights=[2, 1]), OUT.format("Literal", 2 ** 40)),
    (lambda E: E.range_k1_k2([1, 2 ** 64], 1, 0), OUT.format("Literal", 2 ** 64)),
    (lambda E: E.range_k1_k2([1, 2 ** 64], 1, 0, [2, 1]), OUT.format("Literal", 2 ** 64)),
    (lambda E: E.init_inc_at_most_k([1, TOP + 1], 1), OUT.format("Literal", TOP + 1)),
    (lambda E: E.init_inc_at_most_k([1, TOP + 1], 1, encoding="totalizer"), OUT.format("Literal", TOP + 1)),
    (lambda E: full([1, TOP + 1], 1), OUT.format("Literal", TOP + 1)),
    (lambda E: E.at_most_k([1, 2], 1, max_var=-4), OUT.format("max_var", -4)),
    (lambda E: E.at_most_k([1, 2], 1, max_var=2 ** 33), OUT.format("max_var", 2 ** 33)),
    (lambda E: E.init_inc_at_most_k([1, 2], 1, max_var=-1, encoding="totalizer"), OUT.format("max_var", -1)),
    (lambda E: full([1, 2], 1, max_var=2 ** 32), OUT.format("max_var", 2 ** 32)),
    # The auxiliary variables would run past the last id.
    (lambda E: E.at_most_one([1, 2, 3], max_var=TOP - 1), EXHAUSTED),
    (lambda E: E.exactly_k([1, 2, 3, 4], 2, max_var=TOP - 2), EXHAUSTED),
    (lambda E: E.range_k1_k2([1, 2, 3, 4], 2, 1, max_var=TOP - 2), EXHAUSTED),
    (lambda E: E.at_most_k([1, 2, 3, 4], 3, [1, 2, 3, 1], TOP - 3, "bdd"), EXHAUSTED),
    (lambda E: E.range_k1_k2([1, 2, 3], 3, 1, [1, 2, 3], TOP - 1), EXHAUSTED),
    (lambda E: E.init_inc_at_most_k([1, 2, 3], 2, max_var=TOP - 2, encoding="totalizer"), EXHAUSTED),
    (lambda E: E.init_inc_at_most_k([1, 2, 3, 4], 2, max_var=TOP - 3), EXHAUSTED),
    (lambda E: full([1, 2, 3], 2, max_var=TOP - 3), EXHAUSTED),
    # PBLib takes the first free id, which must be an id itself.
    (lambda E: E.at_most_one([1, 2, 3], [1, 2, 1], TOP), EXHAUSTED),
    (lambda E: E.init_inc_at_most_k([1, 2, 3], 1, max_var=TOP), EXHAUSTED),
])
def test_ids_the_back_ends_cannot_number_are_refused(Encoder, call, message):
    with pytest.raises(ValueError) as exc:
        call(Encoder)
    assert exc.value.args == (message,)


def test_ids_up_to_the_last_are_taken(Encoder):
    assert Encoder.at_least_one([TOP, -5]) == (TOP, [[TOP, -5]])
    top, clauses = Encoder.at_most_one([1, 2, 3], max_var=TOP - 2)
    assert top == TOP and {abs(x) for c in clauses for x in c} == {1, 2, 3, TOP - 1, TOP}
    top, clauses, context = Encoder.init_inc_at_most_k([-TOP, 2], 1, max_var=TOP - 1)
    assert top == TOP - 1 and Encoder.extend_inc_at_most_k(context, 0)[0] == TOP - 1


def test_wrapped_extension_is_refused(Encoder):
    top, clauses, context = Encoder.init_inc_at_most_k([1, 2, 3], 3, max_var=TOP - 3)
    assert top == TOP
    # PBLib's counter is exhausted: any further id would wrap.
    context.aux_var.get_variable()
    with pytest.raises(ValueError) as exc:
        Encoder.extend_inc_at_most_k(context, 2)
    assert exc.value.args == (EXHAUSTED,)


# ---------------------------------------------------------------- callbacks that mutate

PRELUDE = """
from pypblib import pblib
from pysat.card import ITotalizer
from quelmor.encoders.pb import Encoder
import quelmor.encoders.pb.encoder as encoder_module
from quelmor.encoders.pb.stepwise_encoder import FullIncrEncoder

literals, weights = [], []

class Clearing:
    # pblib with a WeightedLit that empties both lists on its first call.
    def __getattr__(self, name):
        return getattr(pblib, name)

    def WeightedLit(self, lit, weight):
        literals.clear()
        weights.clear()
        return pblib.WeightedLit(lit, weight)
"""

HOSTILE = {
    "abs-clears-literals": ("""
class Evil:
    def __abs__(self):
        literals.clear()
        return 7
literals += [1, Evil(), 3, 40]
result = Encoder.get_max_var(literals)
""", "7"),
    "eq-clears-weights": ("""
class W:
    def __eq__(self, other):
        weights.clear()
        literals.clear()
        return True
literals += [1, 2, 3]
weights += [W(), 1, 1]
result = Encoder.at_most_k(literals, 1, weights)
""", "ValueError No literals are provided"),
    "weighted-lit-clears": ("""
encoder_module.pblib = Clearing()
literals += [1, -2, 3]
weights += [2, 1, 1]
result = Encoder.at_most_k(literals, 1, weights, max_var=3)
""", "(3, [[-1]])"),
    "weighted-lit-clears-incremental": ("""
encoder_module.pblib = Clearing()
literals += [1, -2, 3]
weights += [2, 1, 1]
result = Encoder.init_inc_at_most_k(literals, 1, weights, max_var=3)[:2]
""", "(3, [[-1]])"),
    "weighted-lit-clears-full": ("""
import quelmor.encoders.pb.stepwise_encoder as module
module.pblib = Clearing()
literals += [1, -2, 3]
weights += [2, 1, 1]
encoder = FullIncrEncoder(literals, 1, weights, 3)
encoder.get_init_clauses()
result = [b for b, clauses in encoder.leq_out_vars()]
""", "[0, 1]"),
    "str-clears-literals": ("""
class Big(int):
    def __str__(self):
        literals.clear()
        return "big"
Encoder._check_literals = staticmethod(lambda literals: None)
literals += [1, Big(2 ** 40), 3]
result = Encoder.at_most_k(literals, 1, max_var=5)
""", "ValueError Literal big is out of range: the back ends number variables from 1 to 2147483647."),
    "bound-clears-rhs": ("""
tot = ITotalizer([1, 2, 3], 3, 3)
class B(int):
    def __lt__(self, other):
        tot.rhs.clear()
        return int(self) < other
    def __ge__(self, other):
        tot.rhs.clear()
        return int(self) >= other
result = Encoder.extend_inc_at_most_k(tot, B(2))
""", "(8, [])"),
    "clause-clears-its-list": ("""
outer = []
class Clause:
    def __iter__(self):
        outer.clear()
        return iter([1, 2])
class Mine(FullIncrEncoder):
    def lt(self, b):
        return outer
    def gt(self, b):
        return [[9]]
encoder = Mine([1, 2, 3], 2)
outer += [Clause(), Clause(), [3]]
result = encoder.diff(0)
""", "[[1, 2, 9]]"),
    "greater-side-lies-about-its-length": ("""
class Liar(list):
    def __len__(self):
        return 1
class Mine(FullIncrEncoder):
    def gt(self, b):
        return Liar()
result = Mine([1, 2, 3], 2).diff(0)
""", "IndexError list index out of range"),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_mutating_callbacks_never_crash(case):
    body, expect = HOSTILE[case]
    script = PRELUDE + "try:\n" + textwrap.indent(body, "    ") + (
        "    print(result)\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n")
    env = dict(os.environ, PYTHONMALLOC="debug",
               PYTHONPATH=os.path.dirname(os.path.dirname(quelmor.__file__)))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == expect
