"""Tree shapes built with the operators of any implementation of the node
classes (ours, or the plain-Python references of nodes.py), for the
differential tests and the benchmarks. Not a test itself."""


def leaves(classes, names):
    """A new Bool for each name, negated for every third one."""
    Bool = classes.Bool
    return [~Bool(name) if i % 3 == 1 else Bool(name) for i, name in enumerate(names)]


def levels(nodes, steps):
    """Combines neighbours two by two, level after level, the level's step
    taken from `steps` in turn, until one node is left."""
    level = 0
    while len(nodes) > 1:
        step = steps[level % len(steps)]
        paired = [step(nodes[i], nodes[i + 1]) for i in range(0, len(nodes) - 1, 2)]
        if len(nodes) % 2:
            paired.append(nodes[-1])
        nodes = paired
        level += 1
    return nodes[0]


def and_or(classes, names):
    """Levels alternating `&` and `|` over the leaves: no level merges into
    the one below, every inner node has two operands."""
    return levels(leaves(classes, names), [lambda a, b: a & b, lambda a, b: a | b])


def xor_iff(classes, names):
    """Levels alternating `^` and `Iff(a, b)` (Iff has no operator)."""
    return levels(leaves(classes, names), [lambda a, b: a ^ b, classes.Iff])
