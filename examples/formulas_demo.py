"""Formulas: a weighted formula and its cost, a reproducible shuffle, and a
quantified formula written as QDIMACS and read back."""

import os
import tempfile

from quelmor.formulas import QCNF, WCNF, load_qcnf, load_wcnf


def main():
    w = WCNF()
    w.add_comment("pick at least one, prefer none")
    w.add_clause([1, 2, 3])
    w.add_clauses([[-1], [-2], [-3]], 1)
    print(w)
    print("cost of [1, -2, -3]:", w.cost([1, -2, -3]))
    w.shuffle(seed=7)
    print(w)

    q = QCNF()
    q.append_quant_set("a", [1, 2])
    q.append_quant_set("e", [3])
    q.add_clauses([[1, -3], [-2, 3]])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "demo.qdimacs")
        q.write_dimacs_file(path)
        back = load_qcnf(path)
        print(back)
        wpath = os.path.join(tmp, "demo.wcnf")
        w.write_dimacs_file(wpath, format="simplified")
        print(load_wcnf(wpath).soft_clauses)


if __name__ == "__main__":
    main()
