"""The Tseitin translation of a problem into clauses, in plain Python.

What Problem(...).to_cnf_dimacs() gives for constraints made of Bool, Not,
And, Or, Xor, If and Iff nodes (read through their class names and fields,
so any node objects of those names will do): the variables numbered from 1
in the order the problem registers them (each constraint's operands level by
level, left to right, a name at its first occurrence), then every constraint
encoded operands first, each And, Or and Xor given a fresh variable after its
operands, and its literal asserted as a unit clause. If and Iff are encoded as
what they are rewritten into: If(l, r) as Or(Not(l), r), and Iff as the
complete tree of its operands (neighbours paired level by level, an odd one
carried up) with every pair x, y standing for And(Or(Not(x), y), Or(Not(y), x)),
so both operands are encoded twice. Not a benchmark itself.
"""


def variable_order(constraints):
    """The names of the constraints' variables in registration order."""
    order = {}
    for root in constraints:
        level = list(_operands(root))
        while level:
            nxt = []
            for node in level:
                if type(node).__name__ == "Bool":
                    order.setdefault(node.name, None)
                nxt += _operands(node)
            level = nxt
        if type(root).__name__ == "Bool":
            order.setdefault(root.name, None)
    return list(order)


def _operands(node):
    kind = type(node).__name__
    if kind == "Bool":
        return ()
    if kind == "Not":
        return (node.operand,)
    if kind == "If":
        return (node.left, node.right)
    return tuple(node.operands)


def _pair_up(items, combine):
    """The complete tree over items: neighbours paired from the left."""
    while len(items) > 2:
        items = [combine(items[i], items[i + 1]) if i + 1 < len(items) else items[i]
                 for i in range(0, len(items), 2)]
    return combine(items[0], items[1])


class Translation:
    """The clauses of one problem; `top` is the highest variable in use."""

    def __init__(self, constraints):
        self.ids = {name: i + 1 for i, name in enumerate(variable_order(constraints))}
        self.top = len(self.ids)
        self.clauses = []
        for root in constraints:
            self.clauses.append([self.literal(root)])

    def gate(self, literals, conjunction):
        """A fresh variable equivalent to the conjunction (or disjunction) of literals."""
        self.top += 1
        v = self.top
        add = self.clauses.append
        if conjunction:
            add([-x for x in literals] + [v])
            for x in literals:
                add([-v, x])
        else:
            add(literals + [-v])
            for x in literals:
                add([v, -x])
        return v

    def xor(self, a, b):
        self.top += 1
        v = self.top
        self.clauses += [[-a, -b, -v], [a, b, -v], [a, -b, v], [-a, b, v]]
        return v

    def implication_pair(self, x, y):
        """And(Or(Not(x), y), Or(Not(y), x)) for x and y given as the
        functions that encode them."""
        def encode():
            forth = self.gate([-x(), y()], False)
            back = self.gate([-y(), x()], False)
            return self.gate([forth, back], True)
        return encode

    def literal(self, node):
        kind = type(node).__name__
        if kind == "Bool":
            return self.ids[node.name]
        if kind == "Not":
            return -self.literal(node.operand)
        if kind in ("And", "Or"):
            return self.gate([self.literal(op) for op in node.operands], kind == "And")
        if kind == "If":
            return self.gate([-self.literal(node.left), self.literal(node.right)], False)
        if kind == "Iff":
            items = [lambda op=op: self.literal(op) for op in node.operands]
            return _pair_up(items, self.implication_pair)()
        if kind == "Xor":
            items = [lambda op=op: self.literal(op) for op in node.operands]

            def pair(x, y):
                return lambda: self.xor(x(), y())
            return _pair_up(items, pair)()
        raise TypeError(f"no rule for a {kind} node")


def translate(constraints):
    """(highest variable, clauses) of the problem of these constraints."""
    t = Translation(list(constraints))
    return t.top, t.clauses
