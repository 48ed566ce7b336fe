"""The Tseitin translator and the Tseitin steps of the Boolean connectives."""

import os
import random
import subprocess
import sys
import textwrap

import pytest

from quelmor.formulas.clauseset import CNFException
from quelmor.formulas.cnf import CNF
from quelmor.modelling import modelling as mm
from quelmor.modelling.modelling import (
    Add, And, Bool, CNFTranslator, Expression, If, Iff, Int, IntConstant, LessThan, Not, Or, Xor,
)

from .shapes import shape
from .test_cnf_equivalence import random_tree


def translator(*variables):
    t = CNFTranslator()
    for v in variables:
        t.var(v)
    return t


@pytest.fixture
def abcd():
    return Bool("a"), Bool("b"), Bool("c"), Bool("d")


# ---------------------------------------------------------------- the translator


def test_new_translator_and_numbering(abcd):
    a, b, _, _ = abcd
    t = CNFTranslator()
    assert list(vars(t)) == ["formula", "encoding_level", "implicit_cnf_level"]
    assert type(t.formula) is CNF and t.max_var() == 0 and t.formula.clauses == []
    assert (t.encoding_level, t.implicit_cnf_level) == (0, 0)
    assert (t.var(a), t.var(b), t.var(a)) == (1, 2, 3)
    assert t.index_var("a") == 3 and t.new_var() == 4
    assert t.formula.var_manager.mapping == {"a": 3, "b": 2}
    t.set_minimum_vars(10)
    assert t.max_var() == 10 and t.new_var() == 11
    t.set_minimum_vars(2)
    assert t.max_var() == 11
    assert CNFTranslator.__doc__ == "\n    A class to translate Boolean expressions into Conjunctive Normal Form (CNF).\n    "


def test_forwarders_pass_errors_through(abcd):
    t = translator(abcd[0])
    with pytest.raises(CNFException, match="Clause without literals."):
        t.add_clause([])
    with pytest.raises(CNFException, match="Clause cannot contain variable 0."):
        t.add_clause([0])
    with pytest.raises(KeyError, match="zz"):
        t.index_var("zz")
    with pytest.raises(TypeError, match="Argument lit should be an Expression"):
        t.var(3)
    t.add_clauses([[1], [-1, 2]])
    assert t.formula.clauses == [[1], [-1, 2]] and t.max_var() == 2


def test_worked_example_and_not_or():
    p, q = Bool("p"), Bool("q")
    t = translator(p, q)
    assert t.tseytin_encode(And(Not(p), Or(p, q))) == 4
    assert t.formula.clauses == [[1, 2, -3], [3, -1], [3, -2], [1, -3, 4], [-4, -1], [-4, 3]]
    assert t.encoding_level == 0


class Recording(CNFTranslator):
    """Records the clause calls the steps make."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def add_clause(self, clause):
        self.calls.append(("add_clause", clause))
        return super().add_clause(clause)

    def add_clauses(self, clauses):
        self.calls.append(("add_clauses", clauses))
        return super().add_clauses(clauses)


def test_worked_example_xor_of_three(abcd):
    a, b, c, _ = abcd
    t = Recording()
    for v in (a, b, c):
        t.var(v)
    assert t.tseytin_encode(Xor(a, b, c)) == 5
    assert t.calls == [
        ("add_clauses", [[-1, -2, -4], [1, 2, -4], [1, -2, 4], [-1, 2, 4]]),
        ("add_clauses", [[-4, -3, -5], [4, 3, -5], [4, -3, 5], [-4, 3, 5]]),
    ]
    assert t.formula.clauses == [cl for _, cls in t.calls for cl in cls]


@pytest.mark.parametrize("build, clauses, result", [
    (lambda a, b: And(), [[3]], 3),
    (lambda a, b: Or(), [[-3]], 3),
    (lambda a, b: And(a), [[-1, 3], [-3, 1]], 3),
    (lambda a, b: And(a, a), [[-1, -1, 3], [-3, 1], [-3, 1]], 3),
    (lambda a, b: Or(a, Not(b)), [[1, -2, -3], [3, -1], [3, 2]], 3),
    (lambda a, b: Not(Not(a)), [], 1),
    (lambda a, b: Not(a), [], -1),
    (lambda a, b: a, [], 1),
    (lambda a, b: Xor(a, b), [[-1, -2, -3], [1, 2, -3], [1, -2, 3], [-1, 2, 3]], 3),
])
def test_connective_encodings(abcd, build, clauses, result):
    a, b, _, _ = abcd
    t = translator(a, b)
    assert t.tseytin_encode(build(a, b)) == result
    assert t.formula.clauses == clauses and t.max_var() == max([2, result])
    assert t.encoding_level == 0


def test_add_constr_asserts_and_encodes_repeats_anew(abcd):
    a, b, _, _ = abcd
    t = translator(a, b)
    t.add_constr(a)
    t.add_constr(~a)
    assert t.formula.clauses == [[1], [-1]] and t.max_var() == 2
    x = a & b
    t.add_constr(x | x)  # no caching: x twice, then the disjunction
    assert t.formula.clauses[2:] == [[-1, -2, 3], [-3, 1], [-3, 2], [-1, -2, 4], [-4, 1], [-4, 2],
                                     [3, 4, -5], [5, -3], [5, -4], [5]]


def test_add_constr_rewrites_implications_first(abcd):
    a, b, c, _ = abcd
    t = translator(a, b, c)
    constraint = If(a, Iff(b, c))
    t.add_constr(constraint)
    # If(a, And(If(b, c), If(c, b))) as Or(Not(a), And(Or(Not(b), c), Or(Not(c), b))).
    assert t.formula.clauses == [[-2, 3, -4], [4, 2], [4, -3], [-3, 2, -5], [5, 3], [5, -2],
                                 [-4, -5, 6], [-6, 4], [-6, 5], [-1, 6, -7], [7, 1], [7, -6], [7]]
    assert shape(constraint) == ("If", "a", ("Iff", "b", "c"))


def test_translation_errors_leave_levels_raised(abcd):
    a, b, _, _ = abcd
    t = translator(a)
    with pytest.raises(KeyError, match="'b'"):
        t.add_constr(b)
    assert t.formula.clauses == [] and t.encoding_level == 1
    t.encoding_level = 0
    with pytest.raises(KeyError):
        t.tseytin_encode(And(a, Or(a, Bool("zz"))))
    assert t.encoding_level == 3 and t.max_var() == 1
    t.encoding_level = 0

    class Nothing(Bool):
        def tseytin(self, cnf_env):
            assert cnf_env.encoding_level == 2
            return None

    with pytest.raises(Exception, match="Result of the reification should be a literal") as info:
        t.tseytin_encode(Or(a, Nothing("n")))
    assert type(info.value) is Exception and t.encoding_level == 2
    # The translator still works, counting from where it was left.
    assert t.tseytin_encode(a) == 1 and t.encoding_level == 2


def test_rewrite_errors_come_first(abcd):
    a = abcd[0]

    class Fragile(And):
        built = 0

        def __init__(self, *args):
            Fragile.built += 1
            if Fragile.built > 1:
                raise RuntimeError("rebuilt")
            super().__init__(*args)

    t = translator(a)
    with pytest.raises(RuntimeError, match="rebuilt"):  # the rewrite copies the node before any encoding
        t.add_constr(And(Or(a, a), Bool("unknown"), Fragile(a)))
    assert t.formula.clauses == [] and t.max_var() == 1 and t.encoding_level == 0


def test_nodes_without_tseitin_step(abcd):
    a, _, _, _ = abcd
    t = translator(a)
    for node in (Int("i"), IntConstant(3), If(a, a), Iff(a, a), Add(Int("i"), 1)):
        with pytest.raises(AttributeError, match="tseytin"):
            t.tseytin_encode(node)
    with pytest.raises(AttributeError, match="map_tree_convergence"):
        t.add_constr(5)
    with pytest.raises(Exception, match="^Failed unit check for i$"):
        t.add_constr(LessThan(Int("i"), 1))  # comparisons bring their own steps
    with pytest.raises(NotImplementedError, match="Not implemented on class <class 'quelmor.modelling.modelling.Bool'>"):
        a.tseytin_reified(t)


def try_simplify(x):
    return x.tseytin_simplify() if isinstance(x, Expression) else x


def fresh():
    return translator(*(Bool(n) for n in "abcd"), Bool.TRUE, Bool.FALSE)


def documented(constraint):
    """The clauses of add_constr, with the rewrite done by map_tree_convergence itself."""
    t = fresh()
    t.add_clause([t.tseytin_encode(constraint.map_tree_convergence(try_simplify))])
    return t.formula.clauses


def test_rewrite_reaches_the_documented_fixed_point():
    rnd = random.Random(9)
    for _ in range(300):
        c = random_tree(rnd, 4)
        t = fresh()
        t.add_constr(c)
        assert t.formula.clauses == documented(c), str(c)


def test_changed_classes_take_the_documented_rewrite(abcd, monkeypatch):
    a, b, c, _ = abcd
    constraint = And(If(a, b), Iff(b, If(a, c)))
    expected = documented(constraint)
    calls = []
    original = If.tseytin_simplify

    def counting(self):
        calls.append(str(self))
        return original(self)

    monkeypatch.setattr(If, "tseytin_simplify", counting)
    t = fresh()
    t.add_constr(constraint)
    assert t.formula.clauses == expected
    # Pass one meets the two Ifs and the implications of the Iff, pass two those made from it.
    assert calls == ["a -> b", "a -> c", "b -> ~a | c", "~a | c -> b"]

    class Own(And):
        def map_tree_convergence(self, fn):
            calls.append(fn.__qualname__)
            return super().map_tree_convergence(fn)

    t = translator(a, b, c)
    t.add_constr(Own(a, If(b, c)))
    assert calls[4:] == ["CNFTranslator.add_constr.<locals>.try_simplify", "b -> c"]
    assert t.formula.clauses == [[-2, 3, -4], [4, 2], [4, -3], [-1, -4, 5], [-5, 1], [-5, 4], [5]]


# ---------------------------------------------------------------- the steps


def test_steps_called_directly(abcd):
    a, b, _, _ = abcd
    t = translator(a, b)
    assert a.tseytin(t) == 1 and Not(b).tseytin(t) == -2
    assert And(a, Not(b)).tseytin_operands(t) == [1, -2]
    assert And(a, b).tseytin(t) == 3 and t.encoding_level == 0
    assert Or(a, b).tseytin(t) == 4
    assert t.formula.clauses == [[-1, -2, 3], [-3, 1], [-3, 2], [1, 2, -4], [4, -1], [4, -2]]
    e = And(a, b)
    assert e.tseytin_simplify() is e and a.tseytin_simplify() is a


def test_simplify_steps(abcd):
    a, b, c, d = abcd
    i = If(a, b)
    assert shape(i.tseytin_simplify()) == ("Or", ("Not", "a"), "b") and shape(i) == ("If", "a", "b")
    assert shape(Iff(a, b).tseytin_simplify()) == ("And", ("If", "a", "b"), ("If", "b", "a"))
    p = ("And", ("If", "a", "b"), ("If", "b", "a"))
    assert shape(Iff(a, b, c).tseytin_simplify()) == ("And", ("If", p, "c"), ("If", "c", p))
    with pytest.raises(Exception, match="Expected 2 operands, but found 3"):
        Iff(a, Iff(b, c, d)).tseytin_simplify()


def test_implicit_steps_skip_missing_literals(abcd):
    class Given(Or):
        def tseytin_operands(self, cnf_env):
            return self.given

    t = translator(*abcd)
    node = Given(abcd[0])
    node.given = [3, None, -5]
    assert And.implicit_cnf_encode(node, t) is None
    node.given = [None, 4, None, -2]
    node.implicit_cnf_encode(t)
    node.given = [None, None]
    node.implicit_cnf_encode(t)
    assert t.formula.clauses == [[3], [-5], [4, -2]]
    node.given = [1, 2]
    with pytest.raises(Exception, match="Expected a single var_operand, but found 2"):
        Not.tseytin(node, t)


@pytest.mark.parametrize("n, tree", [
    (2, ("Xor", "v0", "v1")),
    (3, ("Xor", ("Xor", "v0", "v1"), "v2")),
    (4, ("Xor", ("Xor", "v0", "v1"), ("Xor", "v2", "v3"))),
    (5, ("Xor", ("Xor", ("Xor", "v0", "v1"), ("Xor", "v2", "v3")), "v4")),
    (6, ("Xor", ("Xor", ("Xor", "v0", "v1"), ("Xor", "v2", "v3")), ("Xor", "v4", "v5"))),
    (7, ("Xor", ("Xor", ("Xor", "v0", "v1"), ("Xor", "v2", "v3")), ("Xor", ("Xor", "v4", "v5"), "v6"))),
    (8, ("Xor", ("Xor", ("Xor", "v0", "v1"), ("Xor", "v2", "v3")),
         ("Xor", ("Xor", "v4", "v5"), ("Xor", "v6", "v7")))),
])
def test_complete_tree_shapes(n, tree):
    leaves = [Bool(f"v{i}") for i in range(n)]
    result = mm._as_complete_tree(tuple(leaves), Xor)
    assert shape(result) == tree
    assert [op is leaf for op, leaf in zip(result.rec_list_operands()[-2:], leaves[-2:])] in ([True, True],
                                                                                            [False, False])


def test_complete_tree_edges(abcd):
    a, b, c, _ = abcd
    t = mm._as_complete_tree([a, b, c], Iff)
    assert shape(t) == ("Iff", ("Iff", "a", "b"), "c") and t.operands[1] is c
    assert shape(mm._as_complete_tree([a, b, c], And)) == ("And", ("And", "a", "b"), "c")
    for few in ([], [a]):
        with pytest.raises(ValueError, match=f"Expected at least two operands, found {len(few)}"):
            mm._as_complete_tree(few, Xor)


def test_xor_tree_counts_one_more_level(abcd):
    seen = []

    class Watch(Bool):
        def tseytin(self, cnf_env):
            seen.append(cnf_env.encoding_level)
            return cnf_env.index_var(self.name)

    t = translator(*abcd)
    t.tseytin_encode(Xor(Watch("a"), Watch("b"), Watch("c")))
    t.tseytin_encode(Xor(Watch("a"), Watch("b")))
    assert seen == [4, 4, 3, 2, 2]


# ---------------------------------------------------------------- overrides


def test_overriding_nodes_and_translators(abcd):
    a, b, c, _ = abcd

    class Constant(Bool):
        def tseytin(self, cnf_env):
            v = cnf_env.new_var()
            cnf_env.add_clause([v])
            return v

    class Counting(CNFTranslator):
        made = 0

        def new_var(self):
            Counting.made += 1
            return super().new_var()

    t = Counting()
    for v in (a, b):
        t.var(v)
    t.add_constr(Or(a, And(Constant("k"), Not(b))))
    assert t.formula.clauses == [[3], [-3, 2, 4], [-4, 3], [-4, -2], [1, 4, -5], [5, -1], [5, -4], [5]]
    assert Counting.made == 3

    class Swapped(CNFTranslator):
        def tseytin_encode(self, expr):
            if isinstance(expr, Bool):
                return -super().tseytin_encode(expr)
            return super().tseytin_encode(expr)

    t = Swapped()
    t.var(a)
    t.var(b)
    assert t.tseytin_encode(And(a, b)) == 3
    assert t.formula.clauses == [[1, 2, 3], [-3, -1], [-3, -2]]


def test_formula_of_another_class(abcd):
    a, b, _, _ = abcd

    class Noisy(CNF):
        def add_clause(self, clause):
            super().add_clause([*clause])
            self.count = getattr(self, "count", 0) + 1

    t = translator(a, b)
    t.formula = Noisy()
    t.var(a)
    t.var(b)
    t.add_constr(And(a, Not(b)))
    assert t.formula.clauses == [[-1, 2, 3], [-3, 1], [-3, -2], [3]] and t.formula.count == 4


def test_implicit_mode_asserts_conjunctions_only(abcd):
    a, b, c, _ = abcd
    t = translator(a, b, c)
    t.implicit_cnf_level = 1
    t.add_constr(And(Or(a, b), And(c, Or(a, c)), Not(b)))
    assert t.formula.clauses == [[1, 2], [1, 3], [-2], [3]] and t.max_var() == 3
    assert (t.encoding_level, t.implicit_cnf_level) == (0, 1)
    t.add_constr(Or(And(a, b), c))  # a disjunction at the root is reified as usual
    assert t.formula.clauses[4:] == [[-1, -2, 4], [-4, 1], [-4, 2], [4, 3, -5], [5, -4], [5, -3], [5]]


def test_implicit_level_two_set_by_a_caller_asserts_nothing(abcd):
    # Only the conjunction being asserted takes its disjunctions as clauses;
    # elsewhere an Or must give its literal to the node above it.
    a, b, c, _ = abcd
    expected = translator(a, b, c)
    expected.add_constr(And(Or(a, b), c))
    t = translator(a, b, c)
    t.implicit_cnf_level = 2
    t.add_constr(And(Or(a, b), c))
    assert t.formula.clauses == expected.formula.clauses
    assert (t.encoding_level, t.implicit_cnf_level) == (0, 2)
    plain = translator(a, b, c)
    t = translator(a, b, c)
    t.implicit_cnf_level = 2
    assert t.tseytin_encode(Not(Or(a, b))) == plain.tseytin_encode(Not(Or(a, b)))
    assert t.formula.clauses == plain.formula.clauses


# ---------------------------------------------------------------- depth and hostile code


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                          timeout=120)


def test_deep_trees_translate_without_native_recursion():
    done = run_python("""
        from quelmor.modelling.modelling import *
        a, b = Bool("a"), Bool("b")
        n = a
        for i in range(10**6):
            n = Not(n)
        print(Problem(n).to_cnf_dimacs().clauses)
        n = a
        for i in range(50000):
            n = And(n, b) if i % 2 else Or(n, Not(b))
        f = Problem(n).to_cnf_dimacs()
        print(len(f.clauses), f.max_var(), f.clauses[-1])

        class Deep(Not):
            def tseytin(self, cnf_env):
                return -cnf_env.tseytin_encode(self.operand)
        n = a
        for i in range(5000):
            n = Deep(n)
        try:
            Problem(n).to_cnf_dimacs()
        except RecursionError:
            print("RecursionError")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:3] == ["[[1]]", "150001 50002 [50002]", "RecursionError"]


def test_hostile_steps_do_not_crash():
    done = run_python("""
        from quelmor.formulas.cnf import CNF
        from quelmor.modelling.modelling import *
        a, b = Bool("a"), Bool("b")

        class Swap(Bool):
            def tseytin(self, cnf_env):
                cnf_env.formula = CNF()       # a new formula under the translation
                cnf_env.formula.var_manager.add_var(a)
                return 1

        class Drop(Bool):
            def tseytin(self, cnf_env):
                del cnf_env.encoding_level
                return 1

        class Listing(And):
            def tseytin_operands(self, cnf_env):
                return (cnf_env.tseytin_encode(x) for x in self.operands)   # a generator

        t = CNFTranslator(); t.var(a)
        old = t.formula
        t.add_constr(And(Or(a, a), Or(Swap("s"), a)))
        print(old.clauses, t.formula.clauses)
        try:
            t.add_constr(And(a, Or(Drop("s"), a)))
        except AttributeError as e:
            print("AttributeError", "encoding_level" in str(e))

        t = CNFTranslator(); t.var(a); t.var(b)
        t.add_constr(Listing(a, Not(b)))
        print(t.formula.clauses)

        class Raising(Bool):
            def tseytin(self, cnf_env):
                cnf_env.formula.clauses.clear()
                raise RuntimeError("boom")
        t = CNFTranslator(); t.var(a)
        try:
            t.add_constr(And(Or(a, a), Raising("r")))
        except RuntimeError:
            print(t.formula.clauses, t.encoding_level, t.max_var())
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:4] == [
        # What follows the step goes into the formula the translator holds then.
        "[[1, 1, -2], [2, -1], [2, -1]] [[1, 1, -2], [2, -1], [2, -1], [-2, -2, 3], [-3, 2], [-3, 2], [3]]",
        "AttributeError True",  # the level the step took away is needed right after it
        "[[-1, 2, 3], [-3, 1], [-3, -2], [3]]",
        "[] 2 2",
    ]
