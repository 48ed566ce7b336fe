"""Walking expression trees: str(), hash(), evaluate, exactly_equals and flatten.

One random Boolean expression of --nodes nodes (connectives over
comparisons of weighted sums, n-ary nodes often nested in a node of their own
class, as constructors leave them) is built twice from the same description,
once with quelmor's classes and once with a plain-Python implementation of
the same node classes and of the documented algorithms
(tests/references/nodes.py). Ratios are the reference's time over ours, from
one run:
- str(): the printer with the fewest parentheses;
- hash(): the class hash combined with the operands' hashes;
- evaluate under an interpretation of every variable;
- exactly_equals against a second, separately built copy of the tree;
- flatten of the root, an Xor whose nested Xor nodes reach far down.
"""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, best_of, report  # noqa: E402
from nodes import reference_classes  # noqa: E402

from quelmor.modelling import modelling as mm  # noqa: E402

# ---------------------------------------------------------------- the reference

NAMES = ["And", "Or", "Xor", "Iff", "Not", "If", "Add", "Multiply", "LessOrEqual", "GreaterOrEqual", "Bool",
         "IntConstant"]
_reference = reference_classes()
REFERENCE = {name: getattr(_reference, name) for name in NAMES}
OURS = {name: getattr(mm, name) for name in NAMES}

# ---------------------------------------------------------------- the tree


def describe(rng, nodes, variables):
    """A random Boolean expression of `nodes` nodes, as nested tuples (class name, operands...).

    The root is an Xor; n-ary nodes are often nested in a node of their own
    class (as constructors leave them), Xor nodes mostly, so that the root's
    flattening reaches far down; And and Or, which stop evaluating early,
    are rarer."""
    def split(budget, parts):
        cuts = sorted(rng.sample(range(1, budget), parts - 1))
        return [b - a for a, b in zip([0] + cuts, cuts + [budget])]

    def boolean(budget, parent, depth):
        if budget == 1 or depth > 60:
            return ("Bool", rng.choice(variables)), 1
        if budget == 2:
            return ("Not", ("Bool", rng.choice(variables))), 2
        r = 1.0 if parent == "Xor" and rng.random() < 0.6 else rng.random()
        if r < 0.08:
            child, used = boolean(budget - 1, "Not", depth + 1)
            return ("Not", child), used + 1
        if r < 0.16:
            (left, a), (right, b) = (boolean(s, "If", depth + 1) for s in split(budget - 1, 2))
            return ("If", left, right), a + b + 1
        if r < 0.30 and budget > 6:
            cls = rng.choice(["LessOrEqual", "GreaterOrEqual"])
            left, used = arithmetic(budget - 2, depth + 1)
            return (cls, left, ("IntConstant", rng.randrange(-3, 8))), used + 2
        same = 0.9 if parent == "Xor" else 0.5
        if parent in ("And", "Or", "Xor", "Iff") and rng.random() < same:
            cls = parent
        else:
            cls = rng.choice(["Xor", "Xor", "Iff", "Iff", "And", "Or"])
        k = min(budget - 1, rng.randrange(2, 5))
        children = [boolean(s, cls, depth + 1) for s in split(budget - 1, k)]
        return (cls, *(c for c, _ in children)), 1 + sum(u for _, u in children)

    def arithmetic(budget, depth):
        if budget <= 2 or depth > 60:
            return ("Bool", rng.choice(variables)), 1
        if rng.random() < 0.3:
            child, used = arithmetic(budget - 2, depth + 1)
            return ("Multiply", ("IntConstant", rng.randrange(1, 9)), child), used + 2
        k = min(budget - 1, rng.randrange(2, 6))
        children = [arithmetic(s, depth + 1) if rng.random() < 0.5 else boolean(s, "Add", depth + 1)
                    for s in split(budget - 1, k)]
        return ("Add", *(c for c, _ in children)), 1 + sum(u for _, u in children)

    sizes = split(nodes - 1, 3)
    children = [boolean(s, "Xor", 1) for s in sizes]
    return ("Xor", *(c for c, _ in children))


def build(description, classes):
    """The tree of a description, built bottom up without recursion."""
    stack = [(description, False)]
    values = []
    while stack:
        item, ready = stack.pop()
        name = item[0]
        if name in ("Bool", "IntConstant"):
            values.append(classes[name](item[1]))
            continue
        if not ready:
            stack.append((item, True))
            for child in reversed(item[1:]):
                stack.append((child, False))
            continue
        n = len(item) - 1
        operands = values[-n:]
        del values[-n:]
        values.append(classes[name](*operands))
    return values[0]


def count(description):
    total, stack = 0, [description]
    while stack:
        item = stack.pop()
        total += 1
        if item[0] not in ("Bool", "IntConstant"):
            stack.extend(item[1:])
    return total


# ---------------------------------------------------------------- the run


def main():
    args = arguments(__doc__.splitlines()[0], nodes=1_000_000, seed=7)
    sys.setrecursionlimit(100_000)
    rng = random.Random(args.seed)
    variables = [f"v{i}" for i in range(1000)]
    description = describe(rng, args.nodes, variables)
    interpretation = {v: rng.random() < 0.5 for v in variables}
    print(f"{count(description)} nodes")

    results = {}
    for label, classes in (("ours", OURS), ("reference", REFERENCE)):
        tree, copy = build(description, classes), build(description, classes)
        times = {}
        times["str()"] = best_of(lambda: str(tree), repeat=2)
        times["hash()"] = best_of(lambda: hash(tree), repeat=2)
        times["evaluate"] = best_of(lambda: tree.evaluate(interpretation), repeat=2)
        times["exactly_equals against a copy"] = best_of(lambda: tree.exactly_equals(copy), repeat=2)
        times["flatten of the root"] = best_of(lambda: tree.flatten(), repeat=2)
        results[label] = times, (str(tree), tree.evaluate(interpretation), tree.exactly_equals(copy),
                                 len(tree.flatten().operands))
        del tree, copy
    assert results["ours"][1] == results["reference"][1], "the two implementations disagree"
    for name, ours in results["ours"][0].items():
        report(name, ours, results["reference"][0][name], "plain Python")


if __name__ == "__main__":
    main()
