"""Walks over operand lists that user code changes while the walk runs.

An operand listing may be a list (a node whose `operands` was replaced by
one, or a `list_operands` that returns a list it keeps), and the walks call
back into Python (`__hash__`, `__eq__`, `__format__`, `__radd__`, an
overridden `__class__`). Each case runs in a child interpreter with the
debugging allocator, where reading an item after its list was emptied
would crash instead of passing unnoticed.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import quelmor

PRELUDE = textwrap.dedent(
    """
    from quelmor.modelling.modelling import *

    x, y = Bool("x"), Bool("y")

    class Clears:
        '''A plain operand whose hooks empty the list it is given.'''

        def __init__(self, target):
            self.target = target

        def __hash__(self):
            self.target.clear()
            return 7

        def __eq__(self, o):
            self.target.clear()
            return True

        def __format__(self, spec):
            self.target.clear()
            return "c"

        def __radd__(self, o):
            self.target.clear()
            return o

    def listed(node, size=40):
        '''node with `operands` replaced by a list that its first item empties.'''
        ops = [Bool(f"v{i}") for i in range(size)]
        ops.insert(0, Clears(ops))
        node.operands = ops
        return node

    class Stored(Add):
        '''A sum whose list_operands is a list it keeps, emptied by its first item.'''

        def __init__(self, *ops):
            super().__init__(*ops)
            self.stored = [Clears(None), *ops]
            self.stored[0].target = self.stored

        def list_operands(self):
            return self.stored
    """
)

CASES = {
    "hash of a list of operands": ("print(type(hash(listed(Add(x)))).__name__)", "int"),
    "hash of a stored listing": ("print(type(hash(Stored(*[Bool(f'v{i}') for i in range(40)]))).__name__)", "int"),
    "exactly_equals": ("print(listed(Add(x)).exactly_equals(listed(Add(x))))", "True"),
    "exactly_equals of stored listings": (
        "a, b = Stored(x, y, x), Stored(x, y, x)\nprint(a.exactly_equals(b), b.exactly_equals(a))", "True False"),
    "find_exactly_equals": (
        "a, b = listed(Add(x)), listed(Add(x))\n"
        "print(type(Or(Not(x), a >= 1).find_exactly_equals(b >= 1)).__name__)", "GreaterOrEqual"),
    "find_exactly_equals when an operand's exactly_equals empties the listing": (
        textwrap.dedent(
            """
            class Shrinks(Bool):
                def exactly_equals(self, o):
                    ops.clear()
                    return False

            ops = [Shrinks("s"), *[Bool(f"v{i}") for i in range(40)]]
            n = Add(x)
            n.operands = ops
            print(n.find_exactly_equals(Bool("zz")))
            """
        ),
        "None",
    ),
    "find_exactly_equals when an operand's own search empties a listing above it": (
        textwrap.dedent(
            """
            class Empties(Add):
                def find_exactly_equals(self, o):
                    outer.clear()
                    inner.clear()
                    return None

            inner = [Empties(x), *[Bool(f"v{i}") for i in range(40)]]
            outer = [Add(x), *[Bool(f"w{i}") for i in range(40)]]
            outer[0].operands = inner
            root = Add(x)
            root.operands = outer
            print(root.find_exactly_equals(Bool("zz")))
            """
        ),
        "None",
    ),
    "str of a list of operands": ("print(str(listed(Add(x), 3)))", "c + v0 + v1 + v2"),
    "str of a stored listing": ("print(str(Stored(x, y) <= 2))", "c + x + y <= 2"),
    "represent with a listing in the parenthesis list": (
        "n = listed(Add(x), 3)\nforced = [x, *n.operands[1:]]\nn.operands[0].target = forced\n"
        "print(n.represent(parenthesis=forced))", "c + v0 + v1 + v2"),
    "represent_by_step of a stored listing": (
        "print(sorted(Stored(x, ~y).represent_by_step()))", "['', 'c + x + ~(y)']"),
    "evaluate of a list of operands": ("print(listed(Add(x)).evaluate({'x': 1}))", "0"),
    "flatten while an operand's __class__ empties a nested list": (
        textwrap.dedent(
            """
            nested = [listed(Add(x), 8) for _ in range(6)]
            lists = [n.operands for n in nested]

            class Sneaky:
                armed = False

                @property
                def __class__(self):
                    if Sneaky.armed:
                        for ops in lists:
                            ops.clear()
                    return int

            root = Add(Sneaky(), *nested)
            Sneaky.armed = True
            print(1 <= len(root.flatten().operands) <= 55)
            """
        ),
        "True",
    ),
}


def run_child(code):
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONPATH=os.path.dirname(os.path.dirname(quelmor.__file__)))
    return subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True, text=True, env=env)


@pytest.mark.parametrize("case", list(CASES))
def test_walks_survive_lists_changed_under_them(case):
    code, expected = CASES[case]
    done = run_child(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected
