import random

import pytest

from quelmor.formulas import CNF, WCNF


# The shuffle written out in plain Python over random's own generator: the
# native one must draw exactly the same numbers in the same order.
def reference_mapping(n, vars, polarity, rnd):
    if isinstance(vars, (list, tuple)):
        mapping = list(vars)
    else:
        mapping = list(range(1, n + 1))
        rnd.shuffle(mapping)
    if polarity is True:
        for i in range(n):
            mapping[i] *= rnd.choice([-1, 1])
    elif polarity:
        for i in range(n):
            mapping[i] *= polarity[i]
    return mapping


def reference_shuffle(n, lists, options, vars=True, literals=True, polarity=True, seed=None):
    """lists: clause lists (soft ones as pairs), reordered per options."""
    rnd = random if seed is None else random.Random(seed)
    if vars:
        mapping = reference_mapping(n, vars, polarity, rnd)
        for clauses in lists:
            for entry in clauses:
                clause = entry[1] if isinstance(entry, tuple) else entry
                for i, lit in enumerate(clause):
                    to = mapping[abs(lit) - 1]
                    clause[i] = -to if lit < 0 else to
                if literals:
                    rnd.shuffle(clause)
    out = []
    for clauses, option in zip(lists, options):
        if isinstance(option, (list, tuple)):
            clauses = [clauses[k] for k in option]
        elif option:
            rnd.shuffle(clauses)
        out.append(clauses)
    return out


def random_clauses(gen, n_vars, n_clauses, max_len=6):
    return [[gen.choice([-1, 1]) * gen.randint(1, n_vars) for _ in range(gen.randint(1, max_len))]
            for _ in range(n_clauses)]


def cnf_of(clauses, n_vars):
    f = CNF()
    f.add_clauses(clauses)
    f.set_minimum_vars(n_vars)
    return f


def test_examples_with_seed_7():
    clauses = [[1, 2, 3], [-1, -2], [2, -3], [4]]
    f = cnf_of(clauses, 4)
    f.shuffle(seed=7)
    assert f.clauses == [[3], [1, -2], [2, 4], [-2, -4, -1]]
    f = cnf_of(clauses, 4)
    f.shuffle(seed=7, literals=False, polarity=False, clauses=False)
    assert f.clauses == [[4, 2, 1], [-4, -2], [2, -1], [3]]


def test_explicit_mappings_draw_nothing():
    f = cnf_of([[1, -2], [2, 3]], 3)
    f.shuffle(vars=[2, 3, 1], polarity=[1, -1, 1], literals=False, clauses=[1, 0])
    assert f.clauses == [[-3, 1], [2, 3]]
    w = WCNF()
    w.add_clause([1, -2], 3)
    w.add_clause([2], 5)
    w.add_clause([1, 2])
    w.shuffle(vars=[2, 1], polarity=False, literals=False, soft_clauses=[1, 0], hard_clauses=False)
    assert w.soft_clauses == [(5, [1]), (3, [2, -1])] and w.hard_clauses == [[2, 1]]


@pytest.mark.parametrize("seed", [0, 1, 7, 12345, -3, 2**64 + 5, "text", 2.5, b"raw"])
@pytest.mark.parametrize("n_vars, n_clauses", [(1, 1), (5, 3), (40, 100), (700, 2000)])
def test_seeded_cnf_matches_random(seed, n_vars, n_clauses):
    gen = random.Random(n_vars * 31 + n_clauses)
    clauses = random_clauses(gen, n_vars, n_clauses)
    f = cnf_of([c[:] for c in clauses], n_vars)
    f.shuffle(seed=seed)
    (expected,) = reference_shuffle(n_vars, [[c[:] for c in clauses]], [True], seed=seed)
    assert f.clauses == expected


def test_large_seeded_shuffle_matches_random():
    clauses = random_clauses(random.Random(0), 40000, 70000, max_len=3)
    f = cnf_of([c[:] for c in clauses], 40000)
    f.shuffle(seed=2024)
    (expected,) = reference_shuffle(40000, [[c[:] for c in clauses]], [True], seed=2024)
    assert f.clauses == expected


@pytest.mark.parametrize(
    "options",
    [
        dict(),
        dict(literals=False),
        dict(polarity=False),
        dict(vars=False),
        dict(vars=False, clauses=False),
        dict(clauses=False, literals=False),
        dict(polarity=[1, -1] * 15),
        dict(vars=list(range(30, 0, -1))),
        dict(vars=tuple(range(30, 0, -1)), polarity=True),
        dict(vars="yes", polarity=[-1] * 30),
    ],
)
def test_seeded_option_combinations_match_random(options):
    gen = random.Random(99)
    clauses = random_clauses(gen, 30, 80)
    for seed in range(20):
        f = cnf_of([c[:] for c in clauses], 30)
        f.shuffle(seed=seed, **options)
        ref = dict(options)
        clause_opt = ref.pop("clauses", True)
        (expected,) = reference_shuffle(30, [[c[:] for c in clauses]], [clause_opt], seed=seed, **ref)
        assert f.clauses == expected


def test_wcnf_matches_random_soft_before_hard():
    gen = random.Random(5)
    soft = [(gen.randint(1, 9), c) for c in random_clauses(gen, 50, 120)]
    hard = random_clauses(gen, 50, 70)
    for seed in range(10):
        w = WCNF()
        for weight, c in soft:
            w.add_clause(c, weight)
        w.add_clauses(hard)
        w.set_minimum_vars(50)
        w.shuffle(seed=seed)
        exp_soft, exp_hard = reference_shuffle(
            50, [[(x, c[:]) for x, c in soft], [c[:] for c in hard]], [True, True], seed=seed)
        assert w.soft_clauses == exp_soft and w.hard_clauses == exp_hard
        assert sorted(x for x, _ in w.soft_clauses) == sorted(x for x, _ in soft)


def test_wcnf_without_soft_clauses_matches_cnf():
    clauses = random_clauses(random.Random(3), 12, 30)
    f = cnf_of([c[:] for c in clauses], 12)
    w = WCNF()
    w.add_clauses([c[:] for c in clauses])
    w.set_minimum_vars(12)
    f.shuffle(seed=0)
    w.shuffle(seed=0)
    assert w.hard_clauses == f.clauses


def test_unseeded_shuffle_follows_and_advances_the_shared_generator():
    clauses = random_clauses(random.Random(1), 20, 60)
    random.seed(42)
    f = cnf_of([c[:] for c in clauses], 20)
    f.shuffle()
    after_native = random.getstate()
    random.seed(42)
    (expected,) = reference_shuffle(20, [[c[:] for c in clauses]], [True])
    assert f.clauses == expected
    assert after_native == random.getstate()


def test_seeded_shuffle_leaves_the_shared_generator_alone():
    state = random.getstate()
    f = cnf_of([[1, 2], [-2, 3], [3]], 3)
    f.shuffle(seed=11)
    assert random.getstate() == state


def test_overridden_steps_share_one_generator():
    calls = []

    class Traced(CNF):
        def _gen_rnd(self, seed):
            return random.Random(seed)

        def _shuffle_vars(self, clause, shuffle, literals, rnd):
            calls.append(len(clause))
            return super()._shuffle_vars(clause, shuffle, literals, rnd)

    clauses = random_clauses(random.Random(8), 15, 40)
    t = Traced()
    t.add_clauses([c[:] for c in clauses])
    t.set_minimum_vars(15)
    t.shuffle(seed=4)
    (expected,) = reference_shuffle(15, [[c[:] for c in clauses]], [True], seed=4)
    assert t.clauses == expected and len(calls) == 40


def test_a_foreign_generator_is_asked_itself():
    class Reverse:
        def shuffle(self, x):
            x.reverse()

        def choice(self, seq):
            return seq[0]

    class Mine(CNF):
        def _gen_rnd(self, seed):
            return Reverse()

    f = Mine()
    f.add_clauses([[1, 2], [3]])
    f.shuffle()
    # mapping [3, 2, 1] all negated; clause literals and clause order reversed
    assert f.clauses == [[-1], [-2, -3]]


def test_helpers_called_directly():
    f = cnf_of([[1, -2]], 3)
    rnd = random.Random(2)
    ref = random.Random(2)
    assert f._gen_shuffle_vars(True, True, rnd) == reference_mapping(3, True, True, ref)
    assert rnd.getstate() == ref.getstate()
    clause = [1, -2, 3]
    f._shuffle_vars(clause, [3, -1, 2], True, rnd)
    expected = [3, 1, 2]
    ref.shuffle(expected)
    assert clause == expected
    items = ["a", "b", "c"]
    assert f._shuffle_clauses(items, (2, 0, 1), rnd) == ["c", "a", "b"]
    assert f._gen_rnd(None) is random
    assert f._gen_rnd(0).random() == random.Random(0).random()


def test_variable_shuffle_keeps_pool_and_names(modelling):
    f = CNF()
    x = modelling.Bool("x")
    f.add_clause([x, 2])
    f.new_var()
    f.shuffle(seed=1)
    assert f.max_var() == 3 and f.var_manager.mapping == {"x": 1}
    assert f.var_manager.inverse_mapping == {1: "x"}


@pytest.mark.parametrize("empty", [[], ()])
def test_empty_mappings_count_as_off(empty):
    f = cnf_of([[1, 2], [3]], 3)
    f.shuffle(vars=empty, clauses=empty)
    assert f.clauses == [[1, 2], [3]]


def test_empty_formula_draws_nothing():
    random.seed(3)
    state = random.getstate()
    CNF().shuffle()
    WCNF().shuffle()
    assert random.getstate() == state


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(vars=[1, -2, 3]), "Expected polarities to be described by the polarity parameter.\n"
                                "Variables in the vars list should all be positive"),
        (dict(vars=[1, 2]), "Expected list mapping variables and polarities to have length 3"),
        (dict(polarity=[1, 1]), "Expected list mapping variables and polarities to have length 3"),
        (dict(polarity=[1, 0, 1]), "Expected polarities to be -1 or 1, found 0"),
        # Not permutations: these would merge variables or write ids outside the pool.
        (dict(vars=[1, 1, 2]), "Expected the vars list to be a permutation of the variables 1 to 3, found 1 twice"),
        (dict(vars=[0, 1, 2]), "Expected the vars list to be a permutation of the variables 1 to 3, found 0"),
        (dict(vars=[1, 2, 4]), "Expected the vars list to be a permutation of the variables 1 to 3, found 4"),
        (dict(vars=[1, 2, 3.0]), "Expected the vars list to be a permutation of the variables 1 to 3, found 3.0"),
    ],
)
def test_variable_step_errors_leave_clauses_alone(options, message):
    f = cnf_of([[1, -2], [2, 3]], 3)
    with pytest.raises(ValueError) as e:
        f.shuffle(seed=0, **options)
    assert str(e.value) == message and f.clauses == [[1, -2], [2, 3]]


@pytest.mark.parametrize(
    "mapping, message",
    [
        ([0, 2], "Unexpected shuffle index clause: 2"),
        ([-1, 0], "Unexpected shuffle index clause: -1"),
        ([0], "Expected list mapping clauses to index of size 2"),
        ([1, 1], "Expected the clause mapping to be a permutation of the positions 0 to 1, found 1 twice"),
        ([0, 1.0], "Expected the clause mapping to be a permutation of the positions 0 to 1, found 1.0"),
    ],
)
def test_clause_mapping_errors(mapping, message):
    f = cnf_of([[1, -2], [2, 3]], 3)
    with pytest.raises(ValueError) as e:
        f.shuffle(vars=[3, 1, 2], polarity=False, literals=False, clauses=mapping)
    assert str(e.value) == message
    assert f.clauses == [[3, -1], [1, 2]]  # renamed already, order kept


def test_hard_mapping_error_after_soft_reordering():
    w = WCNF()
    w.add_clause([1], 1)
    w.add_clause([2], 2)
    w.add_clause([1, 2])
    with pytest.raises(ValueError, match="^Unexpected shuffle index clause: 5$"):
        w.shuffle(vars=False, soft_clauses=[1, 0], hard_clauses=[5])
    assert w.soft_clauses == [(2, [2]), (1, [1])] and w.hard_clauses == [[1, 2]]


def test_polarity_that_cannot_be_indexed():
    with pytest.raises(TypeError):
        cnf_of([[1]], 1).shuffle(polarity=1)


def test_explicit_lists_are_not_changed():
    mapping, signs = [2, 1], (-1, 1)
    f = cnf_of([[1, 2]], 2)
    f.shuffle(vars=mapping, polarity=signs, literals=False, clauses=False)
    assert f.clauses == [[-2, 1]] and mapping == [2, 1]
    g = cnf_of([[1, 2]], 2)
    g.shuffle(vars=(2, 1), polarity=[1.0, True], literals=False, clauses=False)
    assert g.clauses == [[2, 1]] and all(type(l) is int for l in g.clauses[0])
