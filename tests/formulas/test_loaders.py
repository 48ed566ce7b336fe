import io
import os
from fractions import Fraction

import pytest

from quelmor.formulas import CNF, QCNF, QCNFException, WCNF, load_cnf, load_qcnf, load_wcnf
from quelmor.formulas import loaders


@pytest.fixture
def write(tmp_path):
    def write(text, name="f.txt"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)

    return write


def test_module_names():
    assert loaders.QCNF is QCNF and loaders.QCNFException is QCNFException
    assert loaders.load_cnf is load_cnf and loaders.load_wcnf is load_wcnf


# ------------------------------------------------------------ QDIMACS


def test_round_trip(tmp_path):
    q = QCNF()
    q.add_comment(["demo", "  indented"])
    q.append_quant_set("a", [1, 2])
    q.append_quant_set("e", [3, 5])
    q.add_clauses([[1, -3], [-2, 3, 5]])
    q.extend_vars(2)  # free and in no clause: not carried by the text
    path = str(tmp_path / "q.qdimacs")
    q.write_dimacs_file(path)
    r = load_qcnf(path)
    assert r.quants == q.quants and r.clauses == q.clauses and r.header() == q.header()
    assert r.max_var() == 5 and r.free_vars == {4}


@pytest.mark.parametrize(
    "text, comments, quants, clauses, max_var",
    [
        ("", [], [], [], 0),
        ("\n  \nc hello\nc\ncomment\n", ["hello", "", "mment"], [], [], 0),
        ("p cnf 10 2\n1 -2 0\n2 3 0\n", [], [], [[1, -2], [2, 3]], 3),
        ("p cnf 0 0\n1 -2 0\n", [], [], [[1, -2]], 2),
        ("\t p\tcnf  1 1 \n  e   1  0 \t\n\t-1\t2 0\n", [], [("e", [1])], [[-1, 2]], 2),
        ("p cnf 1 1\n1 2 -0\n1 2 00\n", [], [], [[1, 2], [1, 2]], 2),
        ("p cnf 1 1\na 1 0\n1 0\nc late\n", ["late"], [("a", [1])], [[1]], 1),
        ("p cnf 1 1\n\u0661 0\n", [], [], [[1]], 1),  # a line that is not ASCII goes through str methods
    ],
)
def test_reader(write, text, comments, quants, clauses, max_var):
    q = load_qcnf(write(text))
    assert (q.header(), q.quants, q.clauses, q.max_var()) == (comments, quants, clauses, max_var)


@pytest.mark.parametrize(
    "text, message",
    [
        ("p cnf 3 2 4\n", "Invalid number of elements at line 1"),
        ("p cnf 3\n", "Clause found before preamble"),
        ("P CNF 3 2\n", "Clause found before preamble"),
        ("pcnf 3 2\n", "Clause found before preamble"),
        ("e 1 0\n", "Clause found before preamble"),
        ("p cnf 1 1\n1 0\np cnf 1 1\n", "Found two headers in QCNF"),
        ("c x\n\np cnf 1 1\ne 0\n", "Empty clause or missing 0 at the end at line 4"),
        ("p cnf 1 1\ne\n", "Empty clause or missing 0 at the end at line 2"),
        ("p cnf 1 1\n0\n", "Empty clause or missing 0 at the end at line 2"),
        ("p cnf 1 1\n5\n", "Empty clause or missing 0 at the end at line 2"),
        ("p cnf 1 1\n1 2\n", "Expected 0 at the end of line 2"),
        ("p cnf 1 1\n1 0\ne 1 x\n", "Found quantifier after starting clauses"),
        ("p cnf 2 1\ne 1 0\ne 2 0\n", "Found two succeeding levels with the same quantifier: e"),
        ("p cnf 2 1\ne 1 0\na 1 0\n", "Found variable 1 already quantified"),
    ],
)
def test_reader_errors(write, text, message):
    with pytest.raises(QCNFException) as e:
        load_qcnf(write(text))
    assert str(e.value) == message


@pytest.mark.parametrize("text", ["p cnf 3 2x\n", "p cnf 1 1\nex 1 0\n", "p cnf 1 1\nE 1 0\n", "p cnf 1 1\n1 y 0\n"])
def test_tokens_int_rejects(write, text):
    with pytest.raises(ValueError, match="^invalid literal for int"):
        load_qcnf(write(text))


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        load_qcnf(str(tmp_path / "none"))


@pytest.mark.parametrize(
    "values, message",
    [([], "Empty clause or missing 0 at the end at line 7"), ([0], "Empty clause or missing 0 at the end at line 7"),
     ([1, 2], "Expected 0 at the end of line 7")],
)
def test_clean_zero(values, message):
    with pytest.raises(QCNFException) as e:
        loaders._clean_zero(values, 7)
    assert str(e.value) == message
    kept = [3, -1, 0]
    loaders._clean_zero(kept, 1)
    assert kept == [3, -1]


# ------------------------------------------------------------ CNF and WCNF


def test_cnf_round_trip(tmp_path):
    c = CNF()
    c.add_comment(["x  ", "  y", ""])
    c.add_clauses([[1, -2], [2, 3], [2**70]])
    path = str(tmp_path / "f.cnf")
    c.write_dimacs_file(path)
    r = load_cnf(path)
    assert type(r) is CNF
    assert (r.clauses, r.header(), r.max_var()) == (c.clauses, c.header(), c.max_var())


@pytest.mark.parametrize("layout", ["classic", "simplified"])
def test_wcnf_round_trip(tmp_path, layout):
    w = WCNF()
    w.add_comment("demo")
    w.add_clause([1, -2])
    w.add_clause([2], 3)
    w.add_clause([-1, 3], 2.5)
    w.add_clause([4], 10**20)
    w.add_clause([5, -1])
    path = str(tmp_path / "f.wcnf")
    w.write_dimacs_file(path, format=layout)
    r = load_wcnf(path)
    assert type(r) is WCNF
    assert (r.hard_clauses, r.soft_clauses, r.header()) == (w.hard_clauses, w.soft_clauses, w.header())
    assert r.sum_soft_weights() == w.sum_soft_weights() and r.max_var() == 5
    assert str(r) == str(w)


def test_clauses_may_span_lines(write):
    assert load_cnf(write("p cnf 3 2\n1\n -2 0 3\nc between\n0\n")).clauses == [[1, -2], [3]]
    assert load_wcnf(write("h 1\n2 0 4 -1 0\n")).soft_clauses == [(4, [-1])]


@pytest.mark.parametrize(
    "text, message",
    [
        ("p cnf 2 1\n1 x 0\n", "Invalid DIMACS text at line 2: 'x' is not an integer"),
        ("1 0\n", "Invalid DIMACS text at line 1: a clause before the problem line"),
        ("p cnf 2 1\n1\n2\n", "Invalid DIMACS text at line 2: the clause is not ended by 0"),
        ("p cnf 2 1\n1 2 0\np cnf 1 1\n", "Invalid DIMACS text at line 3: a second problem line"),
        ("p cnf a 1\n", "Invalid DIMACS text at line 1: expected 'p cnf <variables> <clauses>'"),
    ],
)
def test_cnf_reader_errors(write, text, message):
    with pytest.raises(ValueError) as e:
        load_cnf(write(text))
    assert str(e.value) == message


@pytest.mark.parametrize(
    "text, message",
    [
        ("p wcnf 2 1 5\n5 1 x 0\n", "line 2: 'x' is not an integer"),
        ("h 1 0\n-2 1 0\n", "line 2: the weight '-2' is not positive"),
        ("p wcnf 2 1\n", "line 1: expected 'p wcnf <variables> <clauses> <top weight>'"),
        ("h 1 0\np wcnf 1 1 1\n", "line 2: a problem line after the first clause or problem line"),
        ("p wcnf 2 2 5\nh 1 0\n", "line 2: 'h' is not a weight"),
        ("3 1 2\n", "line 1: the clause is not ended by 0"),
    ],
)
def test_wcnf_reader_errors(write, text, message):
    with pytest.raises(ValueError) as e:
        load_wcnf(write(text))
    assert str(e.value) == "Invalid weighted DIMACS text at " + message


def test_large_file_reads_across_chunks(tmp_path):
    c = CNF()
    c.add_clauses([[i, -(i + 1), i + 2] for i in range(1, 120_001)])
    path = str(tmp_path / "big.cnf")
    c.write_dimacs_file(path)
    assert load_cnf(path).clauses == c.clauses


# ------------------------------------------------------------ inputs found by fuzzing

INPUTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "inputs")


def summary(formula):
    if isinstance(formula, WCNF):
        return formula.hard_clauses, formula.soft_clauses, formula.max_var()
    if isinstance(formula, QCNF):
        return formula.clauses, formula.max_var(), repr(formula.free_vars)
    return formula.header(), formula.clauses, formula.max_var()


@pytest.mark.parametrize(
    "name, expected",
    [
        ("cr_only.cnf", (["made on an old Mac"], [[1, -2], [2]], 2)),
        ("mixed_line_ends.cnf", ([], [[1], [2], [3]], 3)),
        ("most_negative.cnf", ([], [[-2**63]], 2**63)),
        ("zero_alone.cnf", "Invalid DIMACS text at line 3: the clause has no literals"),
        ("weight_alone.wcnf", "Invalid weighted DIMACS text at line 3: the clause has no literals"),
        ("h_alone.wcnf", "Invalid weighted DIMACS text at line 2: the clause has no literals"),
        ("cr_only.wcnf", ([[1]], [(2, [-2])], 2)),
        # The top weight marks hard clauses by its value, however it is written.
        ("top_as_written.wcnf", ([[1], [1], [1]], [(9, [1])], 1)),
        ("plus_weight.wcnf", "Invalid weighted DIMACS text at line 2: '+10' is not a weight"),
        ("underscore_weight.wcnf", "Invalid weighted DIMACS text at line 2: '1_000' is not a weight"),
        ("fullwidth_weight.wcnf", "Invalid weighted DIMACS text at line 2: '\uff11' is not a weight"),
        # A soft weight of inf, as the simplified writer prints it, stays soft.
        ("inf_weight.wcnf", ([[1]], [(float("inf"), [1])], 1)),
        ("top_nan.wcnf", "Invalid weighted DIMACS text at line 1: 'nan' is not a weight"),
        ("top_negative.wcnf", "Invalid weighted DIMACS text at line 1: the top weight '-5' is not positive"),
        ("top_zero.wcnf", "Invalid weighted DIMACS text at line 1: the top weight '0' is not positive"),
        # One large id: the free set holds it as one range, not as ten million ids.
        ("huge_id.qdimacs", ([[10000000]], 10000000, "{1, ..., 10000000}")),
        ("enormous_id.qdimacs", ([[10**30]], 10**30, "{1, ..., %d}" % 10**30)),
        ("zero_alone.qdimacs", "Empty clause or missing 0 at the end at line 2"),
    ],
)
def test_fuzzed_inputs(name, expected):
    load = {".cnf": load_cnf, ".wcnf": load_wcnf, ".qdimacs": load_qcnf}[os.path.splitext(name)[1]]
    path = os.path.join(INPUTS, name)
    if isinstance(expected, str):
        with pytest.raises((ValueError, QCNFException)) as e:
            load(path)
        assert str(e.value) == expected
    else:
        assert summary(load(path)) == expected


@pytest.mark.parametrize("weights", [(2**64 + 1, 0.5), (10**20, 1), (1e20, 1), (2.5, 2**80), (1e308, 1e308)])
def test_classic_top_weight_stays_above_every_soft_weight(tmp_path, weights):
    w = WCNF()
    w.add_clause([1, 2])
    for i, weight in enumerate(weights, 1):
        w.add_clause([i], weight)
    path = str(tmp_path / "w.wcnf")
    w.write_dimacs_file(path)
    top = Fraction(open(path).readline().split()[-1])
    assert all(top > weight for weight in weights)
    r = load_wcnf(path)
    assert (r.hard_clauses, r.soft_clauses) == (w.hard_clauses, w.soft_clauses)


def test_classic_layout_refuses_an_infinite_soft_weight():
    w = WCNF()
    w.add_clause([1], float("inf"))
    with pytest.raises(ValueError, match="^The soft weight inf cannot be written in the classic layout"):
        str(w)
    out = io.StringIO()
    w.write_dimacs(out, format="simplified")
    assert out.getvalue() == "inf 1 0\n"


def test_simplified_layout_reads_back_an_infinite_soft_weight(write):
    # What the simplified writer prints for it; in the classic layout no
    # top weight lies above it, so there it stays no weight.
    r = load_wcnf(write("inf 1 0\nh 2 0\n"))
    assert (r.soft_clauses, r.hard_clauses, r._sum_soft_weights) == ([(float("inf"), [1])], [[2]], float("inf"))
    with pytest.raises(ValueError, match="'inf' is not a weight"):
        load_wcnf(write("p wcnf 1 1 5\ninf 1 0\n"))


@pytest.mark.parametrize("text", ["p cnf 1 1\n1 0\n", "p cnf 1 1\nx 0\n"])
def test_reading_leaves_the_collector_as_it_was(write, text):
    import gc

    for enabled in (True, False):
        (gc.enable if enabled else gc.disable)()
        try:
            load_cnf(write(text))
        except ValueError:
            pass
        finally:
            assert gc.isenabled() is enabled
            gc.enable()
