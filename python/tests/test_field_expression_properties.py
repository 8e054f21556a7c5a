"""The two field properties written in the expression language: a FIX
field's `derivation` and a partition column's `term`."""

import pytest

from kestrum._native import Field, Term


def test_derivation_stores_and_answers_canonical_text():
    f = Field("x", "int64")
    view = f.fix
    assert view.derivation is None
    view.derivation = "a+1  *2"
    assert view.derivation == "a + 1 * 2"
    assert dict(f.metadata)["FIX:derivation"] == "a + 1 * 2"
    with pytest.raises(ValueError, match="invalid expression expression at byte 3"):
        view.derivation = "a +"
    assert view.derivation == "a + 1 * 2"
    deep = "(" * 33 + "a" + ")" * 33
    with pytest.raises(ValueError, match="hard limit of 32"):
        view.derivation = deep
    view.derivation = None
    assert view.derivation is None and "FIX:derivation" not in dict(f.metadata)
    with pytest.raises(TypeError, match="derivation is a fix property, and this is a partition view"):
        f.partition.derivation


def test_a_stored_derivation_that_is_no_term_is_reported_and_can_be_removed():
    try:
        f = Field("x", "int64", metadata={"FIX:derivation": "a +"})
    except ValueError:
        pytest.skip("the metadata gate refuses the text before it is stored")
    with pytest.raises(ValueError, match='invalid metadata value for "FIX:derivation"'):
        f.fix.derivation
    with pytest.raises(ValueError, match='invalid metadata value for "FIX:derivation"'):
        f.fix.derivation = None
    assert "FIX:derivation" not in dict(f.metadata)


@pytest.mark.parametrize("sources, transform, expected", [
    (None, None, None),
    (["ts"], None, "ts"),
    (["ts"], "year", "year(ts)"),
    (["a.b.c"], "month", "month(a.b.c)"),
])
def test_partition_term_compiles_the_declaration(sources, transform, expected):
    view = Field("p", "int32").partition
    if sources is not None:
        view.sources = sources
    if transform is not None:
        view.transform = transform
    term = view.term
    assert (term is None) if expected is None else (isinstance(term, Term) and term == Term(expected))


@pytest.mark.parametrize("sources, transform, message", [
    (None, "year", "expected a PARTITION:sources beside PARTITION:transform, got none"),
    (["a", "b"], None, "expected exactly one source, the only shape a transform reads today, got 2 of them"),
    ([], None, "got 0 of them"),
])
def test_partition_term_refusals(sources, transform, message):
    view = Field("p", "int32").partition
    if sources is not None:
        view.sources = sources
    if transform is not None:
        view.transform = transform
    with pytest.raises(ValueError, match=message):
        view.term
    with pytest.raises(TypeError, match="term is a partition property, and this is a fix view"):
        Field("p", "int32").fix.term
