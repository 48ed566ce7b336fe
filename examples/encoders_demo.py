"""Encoders example: cardinality and pseudo-Boolean constraints into a CNF."""

from quelmor.encoders.pb import Encoder
from quelmor.formulas import CNF


def main():
    # Five items 1..5 with weights; pick exactly two, of total weight at most 6.
    items = [1, 2, 3, 4, 5]
    weights = [4, 3, 2, 5, 1]
    cnf = CNF()

    top, clauses = Encoder.exactly_k(items, 2, max_var=cnf.max_var())
    cnf.add_clauses(clauses)
    cnf.var_manager.set_minimum_vars(top)

    top, clauses = Encoder.at_most_k(items, 6, weights=weights, max_var=cnf.max_var(), encoding="bdd")
    cnf.add_clauses(clauses)
    cnf.var_manager.set_minimum_vars(top)

    print("cardinality encodings:", Encoder.card_encodings())
    print("pseudo-Boolean encodings:", Encoder.pb_encodings())
    print(f"{cnf.num_clauses()} clauses over {cnf.max_var()} variables")
    print(Encoder.at_most_one([1, 2, 3]))


if __name__ == "__main__":
    main()
