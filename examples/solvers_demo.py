"""Solver example: colour a small graph with a SAT solver and simplify by propagation."""

from quelmor.formulas import CNF
from quelmor.solvers.sat import Glucose41
from quelmor.solvers.sat.preprocessors import PreProcessor


def main():
    # Three colours for the corners of a square with one diagonal.
    nodes, colours = range(4), range(3)
    edges = [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)]
    var = {(n, c): 3 * n + c + 1 for n in nodes for c in colours}
    cnf = CNF()
    for n in nodes:
        cnf.add_clause([var[n, c] for c in colours])
        for c in colours:
            for d in colours:
                if c < d:
                    cnf.add_clause([-var[n, c], -var[n, d]])
    for a, b in edges:
        for c in colours:
            cnf.add_clause([-var[a, c], -var[b, c]])

    solver = Glucose41()
    solver.add_clauses(cnf.clauses)
    print("satisfiable:", solver.solve())
    model = solver.model()
    print("colouring:", {n: c for (n, c), v in var.items() if v in model})
    print("model checks:", cnf.satisfied(model))

    # Corners 0 and 2 are joined: they cannot share colour 0.
    print("0 and 2 both colour 0:", solver.solve([var[0, 0], var[2, 0]]), "core:", solver.core())
    print("propagating 0 = colour 0:", solver.propagate([var[0, 0]]))

    # Fixing corner 0 to colour 0 leaves a smaller formula.
    pre = PreProcessor(cnf)
    pre.propagate([var[0, 0]])
    reduced = pre.process()
    print(f"after propagation: {reduced.num_clauses()} of {cnf.num_clauses()} clauses left")


if __name__ == "__main__":
    main()
