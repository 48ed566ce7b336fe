"""Encoder's module load, name tables, listers, get_max_var and argument checks."""

import pytest
from pypblib import pblib
from pysat.card import CardEnc, EncType, ITotalizer

CARD = ["best", "pairwise", "seqcounter", "sortnetwrk", "cardnetwrk", "bitwise", "ladder",
        "totalizer", "mtotalizer", "kmtotalizer"]
PB = ["best", "bdd", "seqcounter", "sortnetwork", "adder", "binarymerge"]


def test_module_loads_its_names_in_order(encoder_module):
    import typing

    import quelmor.formulas
    from quelmor.encoders.pb.extern import card

    names = [n for n in vars(encoder_module) if not n.startswith("__")]
    assert names == ["List", "Optional", "Tuple", "Union", "pblib", "CNF", "EncType", "CardEnc",
                     "ITotalizer", "PBIncrementalContext", "Encoder"]
    assert encoder_module.List is typing.List and encoder_module.Union is typing.Union
    assert encoder_module.pblib is pblib
    assert encoder_module.CNF is quelmor.formulas.CNF
    assert (card.EncType, card.CardEnc, card.ITotalizer) == (EncType, CardEnc, ITotalizer)
    assert (encoder_module.EncType, encoder_module.CardEnc, encoder_module.ITotalizer) == (EncType, CardEnc, ITotalizer)


def test_package_reexports_encoder(encoder_module):
    import quelmor.encoders.pb as pkg

    assert pkg.Encoder is encoder_module.Encoder
    assert encoder_module.Encoder.__module__ == "quelmor.encoders.pb.encoder"
    assert encoder_module.Encoder.__bases__ == (object,) and type(encoder_module.Encoder) is type


def test_tables_in_order_with_back_end_values(Encoder):
    assert list(vars(Encoder))[2:10] == ["cardenc", "pbenc", "inc_pbenc", "amoenc", "amkenc", "pbcomp",
                                         "card_at_k_method", "error_not_supported"]
    assert list(Encoder.cardenc) == CARD
    assert Encoder.cardenc["best"] is Encoder.cardenc["seqcounter"] is EncType.seqcounter
    assert all(Encoder.cardenc[k] == getattr(EncType, k) for k in CARD[1:])
    assert Encoder.pbenc == {"best": pblib.PB_BEST, "bdd": pblib.PB_BDD, "seqcounter": pblib.PB_SWC,
                             "sortnetwork": pblib.PB_SORTINGNETWORKS, "adder": pblib.PB_ADDER,
                             "binarymerge": pblib.PB_BINARY_MERGE}
    assert list(Encoder.pbenc) == PB
    assert Encoder.inc_pbenc == {"best": pblib.PB_BEST, "seqcounter": pblib.PB_SWC, "adder": pblib.PB_ADDER}
    assert list(Encoder.amoenc.items()) == [
        ("best", pblib.AMO_BEST), ("nested", pblib.AMO_NESTED), ("bdd", pblib.AMO_BDD),
        ("bimander", pblib.AMO_BIMANDER), ("commander", pblib.AMO_COMMANDER), ("kproduct", pblib.AMO_KPRODUCT),
        ("binary", pblib.AMO_BINARY), ("pairwise", pblib.AMO_PAIRWISE)]
    assert list(Encoder.amkenc.items()) == [("best", pblib.AMK_BEST), ("bdd", pblib.AMK_BDD),
                                            ("card", pblib.AMK_CARD)]
    assert Encoder.pbcomp == {"<": pblib.LEQ, ">": pblib.GEQ, "=": pblib.BOTH}
    assert Encoder.card_at_k_method == {"<": CardEnc.atmost, ">": CardEnc.atleast, "=": CardEnc.equals}
    assert list(Encoder.error_not_supported.items()) == [
        ("<", "AMK"), ("=", "EQUAL if bound greater than 1"), ("<>", "RANGE if leq bound greater than 1")]


def test_incremental_context_record(encoder_module):
    cls = encoder_module.PBIncrementalContext
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    ctx = cls("constraint", "aux", "config", 4)
    assert vars(ctx) == {"incr_constraint": "constraint", "aux_var": "aux", "config": "config", "init_bound": 4}
    assert encoder_module.PBIncrementalContext(incr_constraint=1, aux_var=2, config=3, bound=5).init_bound == 5


def test_listers(Encoder):
    assert Encoder.pb_encodings() == PB
    assert Encoder.card_encodings() == CARD
    assert Encoder.get_incremental_pb_encodings() == ["best", "seqcounter", "adder"]
    assert Encoder.get_incremental_amo_encodings() == ["best", "nested", "bdd", "bimander", "commander",
                                                       "kproduct", "binary", "pairwise", "totalizer"]
    assert Encoder.get_incremental_amk_encodings() == ["best", "bdd", "card", "totalizer"]
    first = Encoder.card_encodings()
    first.append("mine")
    assert Encoder.card_encodings() == CARD
    for lister in ("pb_encodings", "card_encodings", "get_incremental_pb_encodings"):
        assert getattr(Encoder, lister).__doc__
    assert Encoder.get_incremental_amo_encodings.__doc__ is None


def test_table_changes_are_seen(Encoder, monkeypatch):
    monkeypatch.setitem(Encoder.cardenc, "mine", EncType.totalizer)
    monkeypatch.delitem(Encoder.pbenc, "adder")
    assert Encoder.card_encodings()[-1] == "mine"
    Encoder._check_card_encoding("mine")
    with pytest.raises(ValueError, match="adder"):
        Encoder._check_pb_encoding("adder")
    monkeypatch.setattr(Encoder, "amkenc", {"only": 1})
    assert Encoder.get_incremental_amk_encodings() == ["only", "totalizer"]


@pytest.mark.parametrize("literals, expected", [
    ([-7, 3], 7), ([5], 5), ((2, -9, 9), 9), ([1, 2 ** 70, -(2 ** 80)], 2 ** 80), ([-2 ** 63, 1], 2 ** 63),
    ([2, -2.5], 2.5), ([True, -1], 1),
])
def test_get_max_var(Encoder, literals, expected):
    got = Encoder.get_max_var(literals)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("literals, error", [([], ValueError), ([1, "a"], TypeError), (5, TypeError)])
def test_get_max_var_errors_are_the_interpreters(Encoder, literals, error):
    with pytest.raises(error) as ours:
        Encoder.get_max_var(literals)
    with pytest.raises(error) as python:
        max(map(abs, literals))
    assert str(ours.value) == str(python.value)


LIT = "Literals must be an integers list."
WEIGHT = "Weights must be an integers list."


@pytest.mark.parametrize("check, args, error, message", [
    ("_check_literals", ([],), ValueError, "No literals are provided"),
    ("_check_literals", (None,), ValueError, "No literals are provided"),
    ("_check_literals", ([1, True],), ValueError, LIT),
    ("_check_literals", ([1, 1.0],), ValueError, LIT),
    ("_check_literals", ([1, -2, 0],), ValueError, LIT),
    ("_check_weights", ([], [1]), ValueError, "No weights are provided"),
    ("_check_weights", (None, [1]), ValueError, "No weights are provided"),
    ("_check_weights", ([1.5, 2], [1, 2]), TypeError, WEIGHT),
    ("_check_weights", ([True, 2], [1, 2]), TypeError, WEIGHT),
    ("_check_weights", (["2"], [1, 2]), TypeError, WEIGHT),
    ("_check_weights", ([2], [1, 2]), ValueError, "Same nunber of weights and literals must be provided."),
    ("_check_card_encoding", ("sortnetwork",), ValueError,
     'Not such "sortnetwork" encoding available for at most one.'),
    ("_check_card_encoding", ("Best",), ValueError, 'Not such "Best" encoding available for at most one.'),
    ("_check_card_encoding_type", ("nope", "<", 2, "<"), ValueError,
     'Not such "nope" encoding available for at most one.'),
    ("_check_card_encoding_type", ("pairwise", "<", 2, "<"), ValueError, "pairwise encoding not supported for AMK."),
    ("_check_card_encoding_type", ("ladder", "=", 0, "="), ValueError,
     "ladder encoding not supported for EQUAL if bound greater than 1."),
    ("_check_card_encoding_type", ("bitwise", "<", 3, "<>"), ValueError,
     "bitwise encoding not supported for RANGE if leq bound greater than 1."),
    ("_check_card_encoding_type", ("ladder", "<", 2, "?"), KeyError, "?"),
    ("_check_pb_encoding", ("sortnetwrk",), ValueError,
     'Not such "sortnetwrk" pseudo-boolean encoding available for at most one.'),
    ("_check_inc_pb_encoding", ("bdd",), ValueError, 'Not such "bdd" pseudo-boolean incremental encoding available.'),
    ("_check_inc_amo_encoding", ("totalizer",), ValueError, 'Not such "totalizer" AMO incremental encoding available.'),
    ("_check_inc_amk_encoding", ("totalizer",), ValueError, 'Not such "totalizer" AMK incremental encoding available.'),
])
def test_check_failures(Encoder, check, args, error, message):
    with pytest.raises(error) as exc:
        getattr(Encoder, check)(*args)
    assert type(exc.value) is error and exc.value.args == (message,)


@pytest.mark.parametrize("check, args", [
    ("_check_literals", ([1, -2, 2 ** 70],)),
    ("_check_literals", ((3, 4),)),
    ("_check_weights", ([1, -2], [1, 2])),
    ("_check_weights", ([2], [1])),
    ("_check_card_encoding_type", ("pairwise", "<", 1, "<")),
    ("_check_card_encoding_type", ("ladder", "=", 1.0, "=")),
    ("_check_card_encoding_type", ("bitwise", "<", True, "<")),
    ("_check_card_encoding_type", ("pairwise", ">", 5, ">")),
    ("_check_card_encoding_type", ("seqcounter", "<", 5, "?")),
    ("_check_pb_encoding", ("sortnetwork",)),
    ("_check_inc_amo_encoding", ("kproduct",)),
    ("_check_inc_amk_encoding", ("card",)),
    ("_check_inc_pb_encoding", ("adder",)),
])
def test_check_passes(Encoder, check, args):
    assert getattr(Encoder, check)(*args) is None


@pytest.mark.parametrize("check", ["_check_card_encoding", "_check_pb_encoding", "_check_inc_amo_encoding",
                                   "_check_inc_amk_encoding", "_check_inc_pb_encoding"])
def test_unhashable_encoding_is_a_type_error(Encoder, check):
    with pytest.raises(TypeError, match="unhashable"):
        getattr(Encoder, check)(["best"])
