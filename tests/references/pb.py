"""The pseudo-Boolean normalisation and extraction rules written out in plain
Python over the module's node classes, rule by rule and pass by pass: the
reference that the native PBNormalization is compared with (tests) and
measured against (bench/pbnorm.py)."""

from functools import reduce
from math import gcd

from quelmor.modelling.modelling import (
    Add, And, AtomVariable, Expression, GreaterOrEqual, GreaterThan, If, Iff, IntConstant, LessOrEqual, LessThan,
    Minus, Multiply, Not, Or, Power, PseudoBooleanExpression, Substract, Xor,
)


def _literal(x):
    return isinstance(x, Expression) and x.is_literal()


class Reference:
    @staticmethod
    def normalize_direction(c):
        if isinstance(c, GreaterThan):
            return LessThan(c.right, c.left).map_tree(Reference.normalize_direction)
        if isinstance(c, GreaterOrEqual):
            return GreaterThan(c.left, c.right - 1).map_tree(Reference.normalize_direction)
        if isinstance(c, LessOrEqual):
            return LessThan(c.left - 1, c.right).map_tree(Reference.normalize_direction)
        return c

    @staticmethod
    def check_operands(c):
        if isinstance(c, (Iff, If, Xor, And, Or, Power)):
            raise ValueError(f"Unexpected Operand {c}")
        return c

    @staticmethod
    def check_unit(c):
        if (isinstance(c, Multiply) and len(c.operands) == 2 and isinstance(c.operands[0], IntConstant)
                and _literal(c.operands[1])):
            return True
        return _literal(c)

    @staticmethod
    def collapse_not(c):
        if isinstance(c, Not) and isinstance(c.operand, Not):
            return c.operand.operand
        return c

    @staticmethod
    def parse_unit(c):
        if (isinstance(c, Multiply) and len(c.operands) == 2 and isinstance(c.operands[0], IntConstant)
                and _literal(c.operands[1])):
            return c.operands[0].constant, c.operands[1]
        if _literal(c):
            return 1, c
        raise ValueError(f"Cannot parse Unit {c}")

    @staticmethod
    def check_structure(c):
        if not isinstance(c, LessThan):
            return c
        l, r = c.left, c.right
        if not isinstance(r, IntConstant):
            print(f"Expected RHS to be an IntConstant, but found {type(r)}", r)
            raise TypeError(f"Expected RHS to be an IntConstant, but found {type(r)}")
        if isinstance(l, Add):
            for op in l.operands:
                if not Reference.check_unit(op):
                    raise Exception(f"Failed unit check for operand {op}")
        elif not Reference.check_unit(l):
            raise Exception(f"Failed unit check for {l}")
        return c

    @staticmethod
    def reinterpret_sum(c):
        if isinstance(c, Substract):
            return Add(c.left, Minus(c.right))
        return c

    @staticmethod
    def collapse_constants(c):
        if isinstance(c, Not) and isinstance(c.operand, Minus):
            return Minus(Not(c.operand.operand))
        if isinstance(c, Minus):
            op = c.operand
            if isinstance(op, Minus):
                return op.operand
            if isinstance(op, (Multiply, AtomVariable)) or _literal(op):
                return op * -1
        if isinstance(c, Add) and len(c.operands) == 1:
            return c.operands[0]
        if isinstance(c, Minus) and isinstance(c.operand, IntConstant):
            return IntConstant(-c.operand.constant)
        if isinstance(c, Multiply):
            negated = constant = None
            for i, f in enumerate(c.operands):
                if isinstance(f, Minus) and not isinstance(f.operand, IntConstant):
                    negated = i
                elif isinstance(f, IntConstant):
                    constant = i
                if negated is not None and constant is not None:
                    break
            if negated is not None and constant is not None:
                factors = list(c.operands)
                k, x = factors[constant].constant, factors[negated].operand
                for i in sorted((negated, constant), reverse=True):
                    del factors[i]
                return Multiply(IntConstant(-k), x, *factors)
            seen, out_of_order = False, False
            for f in c.operands:
                if _literal(f):
                    seen = True
                elif seen:
                    out_of_order = True
            if out_of_order:
                return Multiply(*[f for f in c.operands if not _literal(f)], *[f for f in c.operands if _literal(f)])
            if len(c.operands) == 2 and isinstance(c.operands[0], IntConstant) and isinstance(c.operands[1], Add):
                w = c.operands[0]
                return Add(*[Multiply(w, t) for t in c.operands[1].operands])
        if isinstance(c, Expression) and not isinstance(c, (AtomVariable, PseudoBooleanExpression)):
            return c.try_flatten().try_simplify_constants()
        return c

    @staticmethod
    def reorder_sides(c):
        if not isinstance(c, LessThan):
            raise TypeError(f"Expected LessThan expression but found {type(c)}")

        def split(side):
            if isinstance(side, Add):
                terms = side.list_operands()
            elif (isinstance(side, (Multiply, AtomVariable, IntConstant))
                  or (isinstance(side, Not) and isinstance(side.operand, AtomVariable))):
                terms = [side]
            else:
                raise TypeError(f"Unexpected type {type(side)}")
            consts = [t.constant for t in terms if isinstance(t, IntConstant)]
            units = [t for t in terms if not isinstance(t, IntConstant)]
            return consts, units

        def pack_addition(x):
            return Add(*x) if len(x) > 1 else x[0]

        lc, lu = split(c.left)
        rc, ru = split(c.right)
        right = rc + [-k for k in lc] or [0]
        left = lu + [-u for u in ru]
        if not left:
            raise ValueError(f"Cannot normalize a comparison without variables: {c}")
        return LessThan(pack_addition(left), pack_addition(right))

    @staticmethod
    def normalize(c):
        if not c.is_fully_boolean():
            raise ValueError(f"Expression {c} is not fully boolean")
        c = c.map_tree(Reference.normalize_direction)
        c = c.map_tree(Reference.collapse_constants)
        c.map_tree(Reference.check_operands)
        c = c.map_tree_convergence(Reference.collapse_not)
        c = c.map_tree_convergence([Reference.reinterpret_sum, Reference.collapse_constants])
        c = Reference.reorder_sides(c)
        c = c.map_tree_convergence([Reference.reinterpret_sum, Reference.collapse_constants])
        Reference.check_structure(c)
        return c

    @staticmethod
    def extract(c):
        if not isinstance(c, LessThan):
            raise TypeError(f"Expected a constraint of type LessThan, but found {type(c)}")
        l, r = c.left, c.right
        weights, variables = [], []
        for term in (l.list_operands() if isinstance(l, Add) else [l]):
            w, v = Reference.parse_unit(term)
            weights.append(w)
            variables.append(v)
        if not isinstance(r, IntConstant):
            raise TypeError(f"Expected right operand to be an IntConstant, but found {type(r)}")
        bound = r.constant
        for i, (w, v) in enumerate(zip(weights, variables)):
            if w < 0:
                v, w = Not(v), abs(w)
                bound += w
            weights[i], variables[i] = w, v.map_tree_convergence(Reference.collapse_not)
        if bound < 0:
            return weights, variables, bound
        kept = [(w, v) for w, v in zip(weights, variables) if w != 0]
        weights = [min(w, bound) for w, _ in kept]
        variables = [v for _, v in kept]
        divisor = reduce(gcd, weights + [bound])
        if divisor > 1:
            weights = [w // divisor for w in weights]
            bound //= divisor
        return weights, variables, bound
