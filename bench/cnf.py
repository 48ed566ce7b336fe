"""CNF core: adding clauses, writing DIMACS, checking a model.

Ratios are the reference's time over ours, from one run:
- add_clauses against a plain-Python implementation of the same rules;
- write_dimacs to a file against python-sat's CNF.to_file;
- satisfied with a full model against a plain-Python _verify.
"""

import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import arguments, best_of, report  # noqa: E402

from pysat.formula import CNF as PysatCNF  # noqa: E402

from quelmor.formulas import CNF  # noqa: E402


class PlainPool:
    def __init__(self):
        self._max_var = 0
        self.mapping = {}

    def get_lit(self, lit, insert=True):
        if isinstance(lit, int):
            return lit
        raise ValueError("Unexpected literal " + str(lit))

    def set_minimum_vars(self, minimum):
        self._max_var = max(self._max_var, minimum)


class PlainCNF:
    """The same rules in plain Python: map, validate, raise the pool, append."""

    def __init__(self):
        self.var_manager = PlainPool()
        self.clauses = []

    def _get_lit_clause(self, clause):
        if not clause:
            raise ValueError("Clause without literals.")
        return [self.var_manager.get_lit(lit) for lit in clause]

    def set_minimum_vars(self, minimum):
        self.var_manager.set_minimum_vars(minimum)

    def _extend_vars_literals(self, clause):
        for lit in clause:
            v = abs(lit)
            if v == 0:
                raise ValueError("Clause cannot contain variable 0.")
            self.set_minimum_vars(v)

    def add_clause(self, clause):
        lits = self._get_lit_clause(clause)
        self._extend_vars_literals(lits)
        self.clauses.append(lits)

    def add_clauses(self, clauses):
        for clause in clauses:
            self.add_clause(clause)


def plain_verify(clauses, model):
    model = set(model)
    undefined = False
    for clause in clauses:
        answer = False
        for lit in clause:
            if lit in model:
                answer = True
                break
            if -lit not in model:
                answer = None
        if answer is False:
            return False
        if answer is None:
            undefined = True
    return None if undefined else True


def main():
    args = arguments(__doc__, clauses=1_000_000, variables=100_000)
    rnd = random.Random(1)
    n = args.variables
    # Clauses satisfied by a planted model, so model checks read the whole formula.
    planted = [0] + [rnd.choice((-1, 1)) for _ in range(n)]
    clauses = []
    for _ in range(args.clauses):
        clause = [rnd.choice((-1, 1)) * rnd.randint(1, n) for _ in range(3)]
        v = rnd.randint(1, n)
        clause[rnd.randrange(3)] = planted[v] * v
        clauses.append(clause)
    print(f"{args.clauses} random 3-literal clauses over {n} variables")

    ours = best_of(lambda: CNF().add_clauses(clauses))
    plain = best_of(lambda: PlainCNF().add_clauses(clauses))
    report("add_clauses", ours, plain, "plain Python")

    cnf = CNF()
    cnf.add_clauses(clauses)
    peer = PysatCNF(from_clauses=clauses)
    with tempfile.TemporaryDirectory() as tmp:
        a, b = os.path.join(tmp, "a.cnf"), os.path.join(tmp, "b.cnf")
        ours = best_of(lambda: cnf.write_dimacs_file(a))
        theirs = best_of(lambda: peer.to_file(b))
        report("write_dimacs_file", ours, theirs, "python-sat")

    model = [planted[v] * v for v in range(1, n + 1)]
    assert cnf.satisfied(model) is plain_verify(clauses, model) is True
    ours = best_of(lambda: cnf.satisfied(model))
    plain = best_of(lambda: plain_verify(clauses, model))
    report("satisfied (full model)", ours, plain, "plain Python")


if __name__ == "__main__":
    main()
