"""Walking expression trees: str(), hash(), evaluate, exactly_equals and flatten.

One random Boolean expression of --nodes nodes (connectives over
comparisons of weighted sums, n-ary nodes often nested in a node of their own
class, as constructors leave them) is built twice from the same description,
once with quelmor's classes and once with a plain-Python implementation of
the same node classes and of the documented algorithms (below). Ratios are
the reference's time over ours, from one run:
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

from quelmor.modelling import modelling as mm  # noqa: E402

# ---------------------------------------------------------------- the reference


class RProps:
    def __init__(self, force_parenthesis=False):
        self.force_parenthesis = force_parenthesis


class RExpression:
    def __init__(self):
        self._properties = RProps()

    def __bool__(self):
        raise ValueError("Expression should not be evaluted to a Python boolean expression")

    @staticmethod
    def _exactly_equal_constant(a, b):
        ea, eb = isinstance(a, RExpression), isinstance(b, RExpression)
        if ea != eb:
            return False
        if ea:
            return a.exactly_equals(b)
        return a == b

    def _exactly_equal_operands(self, o):
        mine, theirs = self.list_operands(), o.list_operands()
        if len(mine) != len(theirs):
            return False
        for x, y in zip(mine, theirs):
            if not self._exactly_equal_constant(x, y):
                return False
        return True

    def exactly_equals(self, o):
        if type(o) is not type(self):
            return False
        if o is self:
            return True
        return self._exactly_equal_operands(o)

    @staticmethod
    def _evaluate_constant(a, interpretation):
        if isinstance(a, RExpression):
            return a.evaluate(interpretation)
        return a

    def __hash__(self):
        h = hash(type(self))
        for op in self.list_operands():
            h ^= hash(op)
        return h

    def __str__(self):
        return self.represent()

    def represent(self, parenthesis=None, latex=False):
        return RRepresentor.represent(self, parenthesis=parenthesis, latex=latex)

    def is_unitary(self):
        return False


class RSemiGroup(RExpression):
    def __init__(self, *args):
        super().__init__()
        self.operands = self._unpack_args(args)

    def _unpack_args(self, args):
        result = []
        for arg in args:
            if isinstance(arg, (list, tuple)):
                result.extend(arg)
            else:
                result.append(arg)
        return tuple(result)

    def list_operands(self):
        return self.operands

    def assert_boolean_operands(self):
        for op in self.list_operands():
            if not op.is_fully_boolean():
                raise TypeError("Unexpected non boolean operand in a boolean expression")

    def flatten(self):
        cls = type(self)
        to_expand = self.list_operands()
        expanded = []
        while len(to_expand) > 0:
            next_expand = []
            for e in to_expand:
                if isinstance(e, cls):
                    next_expand.extend(e.list_operands())
                else:
                    expanded.append(e)
            to_expand = next_expand
        return cls(*expanded)


class RBoolean(RSemiGroup):
    def __init__(self, *args):
        super().__init__(*args)
        self.assert_boolean_operands()

    def is_fully_boolean(self):
        return True


class RAnd(RBoolean):
    symbol = "&"

    def evaluate(self, interpretation):
        for op in self.operands:
            if not self._evaluate_constant(op, interpretation):
                return False
        return True


class ROr(RBoolean):
    symbol = "|"

    def evaluate(self, interpretation):
        for op in self.operands:
            if self._evaluate_constant(op, interpretation):
                return True
        return False


class RXor(RBoolean):
    symbol = "^"

    def evaluate(self, interpretation):
        res = self._evaluate_constant(self.operands[0], interpretation) ^ self._evaluate_constant(
            self.operands[1], interpretation)
        for op in self.operands[2:]:
            res ^= self._evaluate_constant(op, interpretation)
        return res


class RIff(RBoolean):
    symbol = "<->"

    def evaluate(self, interpretation):
        res = True
        for op in self.operands:
            res = res == self._evaluate_constant(op, interpretation)
        return res


class RAdd(RSemiGroup):
    symbol = "+"

    def evaluate(self, interpretation):
        res = 0
        for op in self.operands:
            res += self._evaluate_constant(op, interpretation)
        return res

    def is_fully_boolean(self):
        return False


class RMultiply(RSemiGroup):
    symbol = "*"

    def evaluate(self, interpretation):
        res = 1
        for op in self.operands:
            res *= self._evaluate_constant(op, interpretation)
        return res

    def is_fully_boolean(self):
        return False


class RNot(RExpression):
    symbol = "~"

    def __init__(self, operand):
        super().__init__()
        self.operand = operand
        if not operand.is_fully_boolean():
            raise TypeError("Unexpected non boolean operand in a boolean expression")

    def list_operands(self):
        return (self.operand,)

    def is_unitary(self):
        return True

    def is_fully_boolean(self):
        return True

    def evaluate(self, interpretation):
        return not self._evaluate_constant(self.operand, interpretation)


class RBi(RExpression):
    def __init__(self, left, right):
        super().__init__()
        self.left, self.right = left, right

    def list_operands(self):
        return (self.left, self.right)

    def is_fully_boolean(self):
        return True


class RIf(RBi):
    symbol = "->"

    def evaluate(self, interpretation):
        if not self._evaluate_constant(self.left, interpretation):
            return True
        return self._evaluate_constant(self.right, interpretation)


class RPseudoBoolean(RBi):
    pass


class RLessOrEqual(RPseudoBoolean):
    symbol = "<="

    def evaluate(self, interpretation):
        return self._evaluate_constant(self.left, interpretation) <= self._evaluate_constant(self.right, interpretation)


class RGreaterOrEqual(RPseudoBoolean):
    symbol = ">="

    def evaluate(self, interpretation):
        return self._evaluate_constant(self.left, interpretation) >= self._evaluate_constant(self.right, interpretation)


class RAtom(RExpression):
    def list_operands(self):
        return []


class RBool(RAtom):
    def __init__(self, name):
        super().__init__()
        self.name = name

    def exactly_equals(self, o):
        return type(self) is type(o) and self.name == o.name

    def evaluate(self, interpretation):
        return interpretation[self.name]

    def is_fully_boolean(self):
        return True

    def __str__(self):
        return self.name


class RIntConstant(RAtom):
    def __init__(self, constant):
        super().__init__()
        self.constant = constant

    def exactly_equals(self, o):
        return type(self) is type(o) and self.constant == o.constant

    def evaluate(self, interpretation):
        return self.constant

    def __str__(self):
        return str(self.constant)


class RRepresentor:
    priorities = [[RPseudoBoolean], [RAtom], [RIf, RIff], [ROr], [RXor], [RAnd], [RAdd], [RMultiply], [RNot]]
    associative_rules = [[RIff, RIf, True]]

    @staticmethod
    def get_priority(op):
        for i, row in enumerate(RRepresentor.priorities):
            for cls in row:
                if isinstance(op, cls):
                    return i
        raise ValueError(f"Unexpected type {type(op)}")

    @staticmethod
    def should_have_parens(father, son, is_primary_operand, parenthesis):
        if parenthesis is True and not son.is_unitary():
            return True
        if isinstance(parenthesis, list) and any(item is son for item in parenthesis):
            return True
        if isinstance(son, RExpression) and son._properties.force_parenthesis and parenthesis is not False:
            return True
        if father is None:
            return False
        if isinstance(father, RNot):
            return len(son.list_operands()) >= 2
        if type(father) == type(son) and (isinstance(son, RSemiGroup) or is_primary_operand):
            return False
        for rule_father, rule_son, has_to_be_primary in RRepresentor.associative_rules:
            if type(father) == rule_father and type(son) == rule_son and is_primary_operand == has_to_be_primary:
                return False
        return RRepresentor.get_priority(father) >= RRepresentor.get_priority(son)

    @staticmethod
    def _clean_parenthesis_param(parenthesis):
        if parenthesis is None or isinstance(parenthesis, (list, bool)):
            return parenthesis
        if parenthesis == "simplify":
            return False
        if parenthesis == "force":
            return True
        raise ValueError(f"Unexpected parenthesis param {parenthesis}")

    @staticmethod
    def represent(root, father=None, is_primary_operand=True, parenthesis=None, latex=False):
        if not isinstance(root, RExpression) or isinstance(root, RAtom):
            return f"{root}"
        parenthesis = RRepresentor._clean_parenthesis_param(parenthesis)
        operands_str = []
        for i, op in enumerate(root.list_operands()):
            operands_str.append(RRepresentor.represent(op, father=root, is_primary_operand=i == 0,
                                                       parenthesis=parenthesis))
        parens = RRepresentor.should_have_parens(father, root, is_primary_operand, parenthesis)
        final_str = RRepresentor.generate_str(root, operands_str, parens)
        if latex:
            final_str = RRepresentor.to_latex(final_str)
        return final_str

    @staticmethod
    def generate_str(root, operands, parenthesis):
        if isinstance(root, RNot):
            return f"{root.symbol}({operands[0]})" if parenthesis else f"{root.symbol}{operands[0]}"
        inner = f" {root.symbol} ".join(operands)
        return f"({inner})" if parenthesis else inner


REFERENCE = {"And": RAnd, "Or": ROr, "Xor": RXor, "Iff": RIff, "Not": RNot, "If": RIf, "Add": RAdd,
             "Multiply": RMultiply, "LessOrEqual": RLessOrEqual, "GreaterOrEqual": RGreaterOrEqual,
             "Bool": RBool, "IntConstant": RIntConstant}
OURS = {name: getattr(mm, name) for name in REFERENCE}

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
