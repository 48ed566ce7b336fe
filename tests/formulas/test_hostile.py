"""Callbacks that change the container a native walk is reading: each case
runs in its own interpreter, so a read of freed memory shows as a crash
there and not as a crash of the suite."""

import pytest

from tests.isolated import output

# Each snippet prints what the walk made of the container it changed.
CASES = {
    "cost: a literal's __abs__ empties the assignment": """
        from quelmor.formulas import WCNF
        w = WCNF(); w.add_clause([1, 2], 3)
        class Lit(float):
            def __abs__(self):
                a.clear(); return 1
        a = [Lit(1)] + [float(i) for i in range(2, 200)]
        try:
            w.cost(a)
        except TypeError as e:
            print(e)
    """,
    "shuffle vars=: an entry's __lt__ empties the list": """
        from quelmor.formulas import CNF
        c = CNF(); c.add_clause([1, 2, 3])
        class V(int):
            def __lt__(self, o):
                vs.clear(); return False
        vs = [V(2), V(3), V(1)] + []
        c.shuffle(vars=vs, polarity=False, literals=False, clauses=False)
        print(c.clauses, vs)
    """,
    "shuffle clauses=: an entry's __lt__ empties the mapping": """
        from quelmor.formulas import CNF
        c = CNF(); c.add_clauses([[1], [2], [3]])
        class P(int):
            def __lt__(self, o):
                m.clear(); return False
        m = [P(2), P(1), P(0)]
        c.shuffle(vars=False, clauses=m)
        print(c.clauses)
    """,
    "shuffle soft_clauses=: an entry's __ge__ empties the mapping": """
        from quelmor.formulas import WCNF
        w = WCNF(); w.add_clause([1], 1); w.add_clause([2], 2)
        class P(int):
            def __ge__(self, o):
                m.clear(); return False
        m = [P(1), P(0)]
        w.shuffle(vars=False, soft_clauses=m, hard_clauses=False)
        print(w.soft_clauses)
    """,
    "add_clause: an overridden get_lit empties the clause": """
        from quelmor.formulas import CNF
        from quelmor.formulas.clauseset import VarManager
        class Pool(VarManager):
            def get_lit(self, lit, insert=True):
                clause.clear(); return 1
        c = CNF(Pool())
        clause = [1.5] + [2.5] * 200
        c.add_clause(clause)
        print(c.clauses)
    """,
    "_extend_vars_literals: an overriding set_minimum_vars empties the clause": """
        from quelmor.formulas import CNF
        class Shrinking(CNF):
            def set_minimum_vars(self, minimum):
                clause.clear()
        clause = list(range(1, 300))
        Shrinking()._extend_vars_literals(clause)
        print(clause)
    """,
    "_extend_vars_literals, _check_literals: a literal's __abs__ empties the clause": """
        from quelmor.formulas import CNF
        class Lit(int):
            def __abs__(self):
                clause.clear(); return int(self)
        class Minimums(CNF):
            def set_minimum_vars(self, minimum):
                super().set_minimum_vars(minimum)
        c = Minimums()
        clause = [Lit(2)] + list(range(3, 300))
        c._extend_vars_literals(clause)
        print(c.max_var(), clause)
        c.extend_vars(500)
        clause = [Lit(2)] + [0] * 300
        c._check_literals(clause)
        print(clause)
    """,
    "add_clause: a literal's __index__ empties the clause": """
        from quelmor.formulas import CNF
        class Lit:
            def __index__(self):
                clause.clear(); return 1
        clause = [1, Lit()] + list(range(2, 300))
        try:
            CNF().add_clause(clause)
        except ValueError as e:
            print(str(e).startswith("Unexpected literal"), len(clause))
    """,
    "add_clause: a var_manager property empties the clause": """
        from quelmor.formulas import CNF
        class Sneaky(CNF):
            @property
            def var_manager(self):
                clause.clear(); return self.__dict__["var_manager"]
            @var_manager.setter
            def var_manager(self, pool):
                self.__dict__["var_manager"] = pool
        clause = list(range(1, 300))
        s = Sneaky(); s.add_clause(clause)
        print(len(s.clauses[0]), s.max_var())
    """,
    "str() and write_dimacs: a comment's __str__ empties _header": """
        import io
        from quelmor.formulas import CNF
        c = CNF()
        class Comment:
            def __str__(self):
                c._header.clear(); return "x"
        c._header.extend([Comment()] + ["y" * 10] * 200)
        print(repr(str(c)))
        c._header.extend([Comment()] + ["y"] * 200)
        out = io.StringIO(); c.write_dimacs(out); print(repr(out.getvalue()))
    """,
    "print_clauses_color: a literal's __eq__ empties sets_of_literals": """
        from quelmor.formulas.visualization import print_clauses_color
        class Lit(int):
            def __eq__(self, o):
                sets.clear(); return False
            __hash__ = int.__hash__
        sets = [[5] * 100, [Lit(7)] * 100]
        print_clauses_color(sets, [[Lit(1), 2]], colors="red", filter_clauses=False)
    """,
    "print_clauses_color: a colour pair's __len__ empties the colour list": """
        from quelmor.formulas.visualization import print_clauses_color
        class Pair(list):
            def __len__(self):
                colors.clear(); return 2
        colors = [Pair(["red", "on_grey"])] + [("blue", "on_grey")] * 50
        try:
            print_clauses_color([[1]], [[1]], colors=colors)
        except IndexError as e:
            print(e)  # the pairs are gone by the time the sets take theirs
    """,
    "add_clause: a weight's __radd__ replaces the formula's __dict__": """
        from quelmor.formulas import WCNF
        w = WCNF()
        class Weight(int):
            def __radd__(self, other):
                w.__dict__ = dict(w.__dict__, soft_clauses=[], _sum_soft_weights=100)
                return 5
        w.add_clause([1], 4)
        w.add_clause([2], Weight(3))
        print(w.soft_clauses, w._sum_soft_weights)
    """,
    "IdSet: a bound's __lt__ empties _bounds; bounds that are no list": """
        from quelmor.formulas.qcnf import IdSet
        s = IdSet([1, 2, 3])
        class X(int):
            def __lt__(self, o):
                s._bounds.clear(); return False
            __gt__ = __lt__
        s._bounds = [X(1), X(5)] + [X(7), X(9)] * 10
        for bounds in (s._bounds, (1, 5), [1, 5, 7]):
            s._bounds = bounds
            try:
                print(3 in s, 8 in s)
            except (TypeError, ValueError) as e:
                print(type(e).__name__, e)
    """,
    "copy: a collection's callback empties the clauses": """
        import gc
        from quelmor.formulas import CNF
        f = CNF()
        f.add_clauses([[i, i + 1] for i in range(1, 20001)])
        def hook(phase, info):
            if phase == "start":
                f.clauses.clear()
        gc.callbacks.append(hook)
        g = f.copy()
        gc.callbacks.remove(hook)
        print(len(g.clauses) <= 20000, all(c == [c[0], c[0] + 1] for c in g.clauses))
    """,
}

EXPECTED = {
    "cost: a literal's __abs__ empties the assignment": "list indices must be integers or slices, not float\n",
    "shuffle vars=: an entry's __lt__ empties the list": "[[2, 3, 1]] []\n",
    "shuffle clauses=: an entry's __lt__ empties the mapping": "[[3], [2], [1]]\n",
    "shuffle soft_clauses=: an entry's __ge__ empties the mapping": "[(2, [2]), (1, [1])]\n",
    "add_clause: an overridden get_lit empties the clause": "[[1]]\n",
    "_extend_vars_literals: an overriding set_minimum_vars empties the clause": "[]\n",
    "add_clause: a var_manager property empties the clause": "299 299\n",
    "_extend_vars_literals, _check_literals: a literal's __abs__ empties the clause": "2 []\n[]\n",
    "add_clause: a literal's __index__ empties the clause": "True 300\n",  # no int: refused, not indexed
    "str() and write_dimacs: a comment's __str__ empties _header": "'c x\\np cnf 0 0'\n'c x\\np cnf 0 0\\n'\n",
    "add_clause: a weight's __radd__ replaces the formula's __dict__": "[(3, [2])] 5\n",
    "IdSet: a bound's __lt__ empties _bounds; bounds that are no list": (
        "TypeError IdSet._bounds holds ints only, not X\n"
        "TypeError IdSet._bounds is a list, not tuple\n"
        "True True\n"),  # a last bound without its end is read as it stands
    "copy: a collection's callback empties the clauses": "True True\n",
}


@pytest.mark.parametrize("case", CASES)
def test_container_changed_by_a_callback(case):
    out = output(CASES[case])
    if case in EXPECTED:
        assert out == EXPECTED[case]


@pytest.mark.parametrize("loop", [
    "c = CNF(); c.add_clauses(itertools.repeat([1, 2]))",  # a stream of clauses without end
    "q = QCNF(); q.free_vars = set(); q.set_minimum_vars(10**12)",  # a plain set filled id by id
])
def test_long_native_loops_see_signals(loop):
    out = output(f"""
        import itertools, signal
        from quelmor.formulas import CNF, QCNF
        class Stop(Exception):
            pass
        def stop(*_):
            raise Stop
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            {loop}
        except Stop:
            print("stopped")
    """, timeout=30)
    assert out == "stopped\n"


def test_an_exception_from_python_code_run_on_the_way_is_kept():
    # A signal's handler runs at the next bytecode, wherever that is: here
    # the import system's, as if a module imported on the way had been
    # interrupted. The handler's exception must reach the caller (a module
    # that fails while it loads raises ImportError from it).
    out = output("""
        import sys
        class Stop(Exception):
            pass
        class Finder:
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name == "gc":
                    raise Stop
        sys.modules.pop("gc", None)
        sys.meta_path.insert(0, Finder)
        try:
            from quelmor.formulas import CNF
            c = CNF(); c.add_clauses([[1, 2]])
            print("added")
        except Exception as e:
            print("stopped" if isinstance(e, Stop) or isinstance(e.__cause__, Stop) else repr(e))
    """)
    assert out == "stopped\n"
