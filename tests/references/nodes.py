"""The plain-Python node classes the modelling benchmarks measure against.

The same node classes as quelmor.modelling.modelling, written in Python for
the comparison: the documented unification rule of the operators (a node of
class C merges into a C on either side, parentheses and differing records
block merging), the Boolean operand checks, evaluate, hash, exactly_equals,
flatten and the printer with the fewest parentheses. Not a benchmark itself.
"""

import copy
import re
import types


def reference_classes(slots=False):
    """A namespace of the node classes (Props, Expression, And, Or, Bool, ...),
    new at every call; with `__slots__` on every class, or instance
    dictionaries."""

    class Props:
        if slots:
            __slots__ = ("force_parenthesis",)

        def __init__(self, force_parenthesis=False):
            self.force_parenthesis = force_parenthesis

        def can_unify(self, o):
            return self.force_parenthesis == o.force_parenthesis

        def can_unify_not_expression(self):
            return not self.force_parenthesis

        def unify(self, o):
            if self.can_unify(o):
                return self
            raise ValueError(f"Cannot unify {o}")

        def unify_not_expression(self):
            return self

    class Expression:
        if slots:
            __slots__ = ("_properties",)

        def __init__(self):
            self._properties = Props()

        def __bool__(self):
            raise ValueError("Expression should not be evaluted to a Python boolean expression")

        def with_properties(self, properties):
            cp = copy.deepcopy(self)
            cp._properties = properties
            return cp

        @staticmethod
        def _dispatch_element(value):
            if isinstance(value, Expression):
                return value
            if isinstance(value, bool):
                return Bool.get_constant(value)
            if isinstance(value, int):
                return IntConstant(value)
            raise TypeError(f"Cannot convert {value} to an expression")

        @staticmethod
        def _evaluate_constant(a, interpretation):
            if isinstance(a, Expression):
                return a.evaluate(interpretation)
            return a

        @staticmethod
        def _exactly_equal_constant(a, b):
            ea, eb = isinstance(a, Expression), isinstance(b, Expression)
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

        def __hash__(self):
            h = hash(type(self))
            for op in self.list_operands():
                h ^= hash(op)
            return h

        def __str__(self):
            return self.represent()

        def represent(self, parenthesis=None, latex=False):
            return Representor.represent(self, parenthesis=parenthesis, latex=latex)

        def is_unitary(self):
            return False

        def __and__(self, o):
            return Expression._unify_or_instantiate(self, self._dispatch_element(o), And)

        def __rand__(self, o):
            return Expression._unify_or_instantiate(self._dispatch_element(o), self, And)

        def __or__(self, o):
            return Expression._unify_or_instantiate(self, self._dispatch_element(o), Or)

        def __ror__(self, o):
            return Expression._unify_or_instantiate(self._dispatch_element(o), self, Or)

        def __add__(self, o):
            return Expression._unify_or_instantiate(self, self._dispatch_element(o), Add)

        def __radd__(self, o):
            return Expression._unify_or_instantiate(self._dispatch_element(o), self, Add)

        def __xor__(self, o):
            return Expression._unify_or_instantiate(self, self._dispatch_element(o), Xor)

        def __rxor__(self, o):
            return Expression._unify_or_instantiate(self._dispatch_element(o), self, Xor)

        def __invert__(self):
            return Not(self)

        @staticmethod
        def _unify_or_instantiate(a, b, cls):
            if isinstance(a, Expression) and not a._properties.can_unify_not_expression():
                return cls(a, b)
            if isinstance(b, Expression) and not b._properties.can_unify_not_expression():
                return cls(a, b)
            if isinstance(a, Expression) and isinstance(b, Expression) and not a._properties.can_unify(
                    b._properties):
                return cls(a, b)
            if isinstance(a, Expression):
                r = a.unify(b, cls, is_primary=True)
                if r is not None:
                    return r
            if isinstance(b, Expression):
                r = b.unify(a, cls, is_primary=False)
                if r is not None:
                    return r
            e = cls(a, b)
            if isinstance(a, Expression) and isinstance(b, Expression):
                e._properties = a._properties.unify(b._properties)
            elif isinstance(a, Expression):
                e._properties = a._properties.unify_not_expression()
            elif isinstance(b, Expression):
                e._properties = b._properties.unify_not_expression()
            return e

        def unify(self, o, cls, is_primary):
            return None

        def assert_boolean_operands(self):
            for op in self.list_operands():
                if not op.is_fully_boolean():
                    raise TypeError("Unexpected non boolean operand in a boolean expression")

    class SemiGroup(Expression):
        if slots:
            __slots__ = ("operands",)

        def __init__(self, *args):
            super().__init__()
            self.operands = self._unpack_args(args)

        def _unpack_args(self, args):
            result = []
            for arg in args:
                if isinstance(arg, (list, tuple)):
                    result.extend(Expression._dispatch_element(e) for e in arg)
                else:
                    result.append(arg)
            return tuple(result)

        def list_operands(self):
            return self.operands

        def unify(self, o, cls, is_primary):
            if not isinstance(self, cls):
                return None
            if isinstance(o, cls):
                sequence = self.operands + o.operands if is_primary else o.operands + self.operands
            else:
                sequence = self.operands + (o,) if is_primary else (o,) + self.operands
            return cls(*sequence)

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

    class Boolean(SemiGroup):
        """The n-ary connectives, siblings: an Or never merges into an And."""
        if slots:
            __slots__ = ()

        def __init__(self, *args):
            Expression.__init__(self)
            self.operands = self._unpack_args(args)
            self.assert_boolean_operands()

        def is_fully_boolean(self):
            return True

    class And(Boolean):
        if slots:
            __slots__ = ()
        symbol = "&"

        def evaluate(self, interpretation):
            for op in self.operands:
                if not self._evaluate_constant(op, interpretation):
                    return False
            return True

    class Or(Boolean):
        if slots:
            __slots__ = ()
        symbol = "|"

        def evaluate(self, interpretation):
            for op in self.operands:
                if self._evaluate_constant(op, interpretation):
                    return True
            return False

    class Xor(Boolean):
        if slots:
            __slots__ = ()
        symbol = "^"

        def evaluate(self, interpretation):
            res = self._evaluate_constant(self.operands[0], interpretation) ^ self._evaluate_constant(
                self.operands[1], interpretation)
            for op in self.operands[2:]:
                res ^= self._evaluate_constant(op, interpretation)
            return res

    class Iff(Boolean):
        if slots:
            __slots__ = ()
        symbol = "<->"

        def evaluate(self, interpretation):
            res = True
            for op in self.operands:
                res = res == self._evaluate_constant(op, interpretation)
            return res

    class Add(SemiGroup):
        if slots:
            __slots__ = ()
        symbol = "+"

        def evaluate(self, interpretation):
            res = 0
            for op in self.operands:
                res += self._evaluate_constant(op, interpretation)
            return res

        def is_fully_boolean(self):
            return False

    class Multiply(SemiGroup):
        if slots:
            __slots__ = ()
        symbol = "*"

        def evaluate(self, interpretation):
            res = 1
            for op in self.operands:
                res *= self._evaluate_constant(op, interpretation)
            return res

        def is_fully_boolean(self):
            return False

    class Not(Expression):
        if slots:
            __slots__ = ("operand",)
        symbol = "~"

        def __init__(self, operand):
            super().__init__()
            self.operand = Expression._dispatch_element(operand)
            self.assert_boolean_operands()

        def list_operands(self):
            return (self.operand,)

        def is_unitary(self):
            return True

        def is_fully_boolean(self):
            return True

        def evaluate(self, interpretation):
            return not self._evaluate_constant(self.operand, interpretation)

    class Bi(Expression):
        if slots:
            __slots__ = ("left", "right")

        def __init__(self, left, right):
            super().__init__()
            self.left, self.right = left, right

        def list_operands(self):
            return (self.left, self.right)

        def is_fully_boolean(self):
            return True

    class If(Bi):
        if slots:
            __slots__ = ()
        symbol = "->"

        def evaluate(self, interpretation):
            if not self._evaluate_constant(self.left, interpretation):
                return True
            return self._evaluate_constant(self.right, interpretation)

    class PseudoBoolean(Bi):
        if slots:
            __slots__ = ()

    class LessOrEqual(PseudoBoolean):
        if slots:
            __slots__ = ()
        symbol = "<="

        def evaluate(self, interpretation):
            return self._evaluate_constant(self.left, interpretation) <= self._evaluate_constant(
                self.right, interpretation)

    class GreaterOrEqual(PseudoBoolean):
        if slots:
            __slots__ = ()
        symbol = ">="

        def evaluate(self, interpretation):
            return self._evaluate_constant(self.left, interpretation) >= self._evaluate_constant(
                self.right, interpretation)

    class Atom(Expression):
        if slots:
            __slots__ = ()

        def list_operands(self):
            return []

    class Bool(Atom):
        if slots:
            __slots__ = ("name",)
        name_pattern = re.compile("[_a-zA-Z][A-Za-z0-9_]*")

        def __init__(self, name):
            super().__init__()
            self.name = name
            if not self.name_pattern.fullmatch(name):
                raise ValueError("Invalid name " + name)

        def exactly_equals(self, o):
            return type(self) is type(o) and self.name == o.name

        def evaluate(self, interpretation):
            return interpretation[self.name]

        def is_fully_boolean(self):
            return True

        def __str__(self):
            return self.name

        @staticmethod
        def get_constant(value):
            return Bool.TRUE if value else Bool.FALSE

    Bool.TRUE = Bool("__CONSTANT_TRUE__")
    Bool.FALSE = Bool("__CONSTANT_FALSE__")

    class IntConstant(Atom):
        if slots:
            __slots__ = ("constant",)

        def __init__(self, constant):
            super().__init__()
            if not isinstance(constant, int):
                raise TypeError("Expected an int, but found " + str(type(constant)))
            self.constant = constant

        def exactly_equals(self, o):
            return type(self) is type(o) and self.constant == o.constant

        def evaluate(self, interpretation):
            return self.constant

        def is_fully_boolean(self):
            return False

        def __str__(self):
            return str(self.constant)

    class Representor:
        priorities = [[PseudoBoolean], [Atom], [If, Iff], [Or], [Xor], [And], [Add], [Multiply], [Not]]
        associative_rules = [[Iff, If, True]]

        @staticmethod
        def get_priority(op):
            for i, row in enumerate(Representor.priorities):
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
            if isinstance(son, Expression) and son._properties.force_parenthesis and parenthesis is not False:
                return True
            if father is None:
                return False
            if isinstance(father, Not):
                return len(son.list_operands()) >= 2
            if type(father) == type(son) and (isinstance(son, SemiGroup) or is_primary_operand):
                return False
            for rule_father, rule_son, has_to_be_primary in Representor.associative_rules:
                if type(father) == rule_father and type(son) == rule_son and is_primary_operand == has_to_be_primary:
                    return False
            return Representor.get_priority(father) >= Representor.get_priority(son)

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
            if not isinstance(root, Expression) or isinstance(root, Atom):
                return f"{root}"
            parenthesis = Representor._clean_parenthesis_param(parenthesis)
            operands_str = []
            for i, op in enumerate(root.list_operands()):
                operands_str.append(Representor.represent(op, father=root, is_primary_operand=i == 0,
                                                          parenthesis=parenthesis))
            parens = Representor.should_have_parens(father, root, is_primary_operand, parenthesis)
            final_str = Representor.generate_str(root, operands_str, parens)
            if latex:
                final_str = Representor.to_latex(final_str)
            return final_str

        @staticmethod
        def generate_str(root, operands, parenthesis):
            if isinstance(root, Not):
                return f"{root.symbol}({operands[0]})" if parenthesis else f"{root.symbol}{operands[0]}"
            inner = f" {root.symbol} ".join(operands)
            return f"({inner})" if parenthesis else inner

    return types.SimpleNamespace(**{name: value for name, value in locals().items() if isinstance(value, type)})
