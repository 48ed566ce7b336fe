"""End-to-end example: formulas, modelling, encoders, a SAT solver, tuning and results, each part in turn."""

import os
import sys
import tempfile

from quelmor.formulas import CNF
from quelmor.solvers.sat import Glucose41

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encoders_demo  # noqa: E402
import formulas_demo  # noqa: E402
import modelling_demo  # noqa: E402
import results_demo  # noqa: E402
import solvers_demo  # noqa: E402
import tuning_demo  # noqa: E402


def section(title):
    print()
    print("==", title)


def cnf_demo():
    # Pigeonhole: 3 pigeons, 2 holes. Variable 2*p + h + 1 says pigeon p sits in hole h.
    cnf = CNF()
    cnf.add_comment("3 pigeons, 2 holes")
    var = {(p, h): 2 * p + h + 1 for p in range(3) for h in range(2)}
    for p in range(3):
        cnf.add_clause([var[p, 0], var[p, 1]])
    for h in range(2):
        for p in range(3):
            for q in range(p + 1, 3):
                cnf.add_clause([-var[p, h], -var[q, h]])

    print(cnf)
    print("statistics:", cnf.statistics())
    print("all pigeons in hole 0:", cnf.satisfied([var[p, 0] for p in range(3)]))
    print("partial model:", cnf.satisfied([var[0, 0]]))

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "php.cnf")
        cnf.write_dimacs_file(path)
        with open(path) as f:
            text = f.read()
    assert text == str(cnf) + "\n"
    print("wrote", len(text.splitlines()), "lines of DIMACS")

    solver = Glucose41()
    solver.add_clauses(cnf.clauses)
    print("three pigeons fit in two holes:", solver.solve())
    return cnf


def main():
    section("formulas")
    cnf_demo()
    section("weighted and quantified formulas")
    formulas_demo.main()
    section("modelling expressions")
    modelling_demo.main()
    section("encoders")
    encoders_demo.main()
    section("solvers")
    solvers_demo.main()
    section("tuning")
    tuning_demo.main()
    section("results")
    results_demo.main()


if __name__ == "__main__":
    main()
