"""Column kernels of the batch tier on the layouts and slices their fast
paths take, each equal to the row tier on the same rows."""

import pyarrow as pa
import pyarrow.compute  # noqa: F401
import pytest

from kestrum._native import Field, Term

TEXTS = ["Abc", None, "ÄbAb", "", "XYZ straße", "İx", "ǅ", "plain ascii", None, "ΣΑΣ"]
ASCII = ["Abc", None, "", "XYZ", "mIxEd 123", None, "q"]


@pytest.mark.parametrize("values", [TEXTS, ASCII], ids=["mixed", "ascii"])
@pytest.mark.parametrize("kind, declared", [(pa.string(), "utf8"), (pa.large_string(), "large_utf8"),
                                            (pa.string_view(), "utf8_view")], ids=["utf8", "large", "view"])
@pytest.mark.parametrize("window", [(0, None), (2, 4), (1, 5)], ids=["whole", "slice", "offset"])
@pytest.mark.parametrize("function", ["lower", "upper"])
def test_case_kernels_equal_the_row_tier(values, kind, declared, window, function):
    column = pa.array(values, kind)
    start, length = window
    column = column.slice(start, length)
    batch = pa.record_batch({"s": column})
    bound = Term(f"{function}(s)").bind(Field("row", f"struct<s: {declared}>"))
    answers = bound.evaluate_arrow_batch(batch).to_pylist()
    rows = [bound.eval({"s": v}) for v in column.to_pylist()]
    assert answers == rows
    assert [None if v is None else getattr(v, function)() for v in column.to_pylist() if v not in ("İx", "ΣΑΣ")] == \
        [a for a, v in zip(answers, column.to_pylist()) if v not in ("İx", "ΣΑΣ")]


@pytest.mark.parametrize("text", [
    "substring(s, 2)", "substring(s, 1, 3)", "substring(s, -2)", "substring(s, -3, 2)", "substring(s, 0, 2)",
    "substring(s, 5, 0)", "substring(s, 40)", "substring(s, -40, 42)", "substring(s, 2, 9223372036854775807)",
    "substring(s, null)", "substring(s, 1, null)",
    "concat(s, t)", "concat(s, '-', t)", "concat('<', s)", "concat(s, null)", "concat(t, t, t)",
])
@pytest.mark.parametrize("window", [(0, None), (1, 5)], ids=["whole", "offset"])
@pytest.mark.parametrize("values", [TEXTS, ASCII], ids=["mixed", "ascii"])
def test_text_kernels_equal_the_row_tier(text, window, values):
    s = pa.array(values).slice(*window)
    t = pa.array(list(reversed(values))).slice(*window)
    batch = pa.record_batch({"s": s, "t": t})
    bound = Term(text).bind(Field("row", "struct<s: utf8, t: utf8>"))
    assert bound.evaluate_arrow_batch(batch).to_pylist() == [bound.eval(r) for r in batch.to_pylist()]


def test_a_negative_substring_length_fails_as_the_row_tier_does():
    bound = Term("substring(s, 1, -1)").bind(Field("row", "struct<s: utf8>"))
    with pytest.raises(ValueError, match="expected a substring length that is not negative"):
        bound.evaluate_arrow_batch(pa.record_batch({"s": pa.array(["ab"])}))
    assert bound.evaluate_arrow_batch(pa.record_batch({"s": pa.array([None], pa.string())})).to_pylist() == [None]


WORDS = ["abcdefgh", "abcdefg", "abcdefghi", None, "", "ab", "b", "abd", "xabd", "abdabd", "Ab", "é", "abcdefgh"]


@pytest.mark.parametrize("text", [
    "s = 'abd'", "s <> 'abd'", "s < 'abd'", "s >= 'abd'", "'abd' < s", "'abd' >= s", "s = ''", "s = 'abcdefgh'",
    "s = 'abcdefghi'", "s like 'ab%'", "s like 'abcdefgh%'", "s like 'abcdefghi%'", "s like '%bd'", "s like '%d%'",
    "s like 'abd'", "s like '%'", "s ilike 'AB%'", "s = null", "s is null", "not (s like 'ab%')",
])
@pytest.mark.parametrize("window", [(0, None), (3, 9), (5, None)], ids=["whole", "middle", "tail"])
def test_text_comparisons_and_patterns_equal_the_row_tier(text, window):
    # The last cells sit at the very end of the column's bytes.
    s = pa.array(WORDS).slice(*window)
    batch = pa.record_batch({"s": s})
    bound = Term(text).bind(Field("row", "struct<s: utf8>"))
    assert bound.evaluate_arrow_batch(batch).to_pylist() == [bound.eval(r) for r in batch.to_pylist()]


# Cells whose folded text differs from their ASCII bytes lowered: the Kelvin
# sign folds to "k", U+0130 to "i" and U+0307, "Ä" to "ä"; and cells of more
# than eight bytes, at the column's very end.
FOLDED = ["aK", "Ab", "AB", "ab", "İx", "ix", "ÄbAb", "xÄ", "ABABÄ", "ǅ", None, "", "a", "Kk", "xaB",
          "ABCDEFGHIJ", "abcdefghiJk", "ABCDEFGH", "zzzzzzzzzzzzzzzAb", "Ab"]


@pytest.mark.parametrize("pattern", ["a%", "AB%", "ak", "ab", "k%", "I%", "i̇%", "%b", "%Ab", "%bA%", "abab%",
                                     "abcdefghi%", "ABCDEFGH", "%ghij", "%", ""])
@pytest.mark.parametrize("window", [(0, None), (3, 11), (9, None)], ids=["whole", "middle", "tail"])
def test_ilike_of_a_literal_pattern_matches_the_folded_text(pattern, window):
    s = pa.array(FOLDED).slice(*window)
    batch = pa.record_batch({"s": s})
    root = Field("row", "struct<s: utf8>")
    bound = Term(f"s ilike '{pattern}'").bind(root)
    folded = Term(f"lower(s) like '{pattern.lower()}'").bind(root)
    answers = bound.evaluate_arrow_batch(batch).to_pylist()
    assert answers == folded.evaluate_arrow_batch(batch).to_pylist() == [bound.eval(r) for r in batch.to_pylist()]


@pytest.mark.parametrize("values", [TEXTS, ASCII, FOLDED], ids=["mixed", "ascii", "folded"])
@pytest.mark.parametrize("window", [(0, None), (1, 5), (5, None)], ids=["whole", "offset", "tail"])
def test_length_counts_characters(values, window):
    s = pa.array(values).slice(*window)
    bound = Term("length(s)").bind(Field("row", "struct<s: utf8>"))
    answers = bound.evaluate_arrow_batch(pa.record_batch({"s": s}))
    assert answers.type == pa.int64()
    assert answers.to_pylist() == [None if v is None else len(v) for v in s.to_pylist()]


@pytest.mark.parametrize("text", [
    "case when f > 0.5 then i else j end",
    "case when f > 0.9 then i when f < 0.1 then j else 7 end",
    "case when f > 0.02 then i end",
    "case when f > 0.5 then f else g end",
    "case when f < 0.5 then a else b end",
    "case when f < 0.5 then c when f < 0.7 then d end",
    "case when h > 0.5 then i else j end",
    "case when h > 0.5 then 7 else j end",
    "case when h < 0.5 then i else -1 end",
    "case when h < 0.5 then 1 else 2 end",
    "case when h < 0.5 then c else d end",
    "case when not (h < 0.5) then e else k end",
    "case when h < 0.5 then g else f end",
])
@pytest.mark.parametrize("start", [0, 3, 64])
def test_case_of_many_rows_picks_each_rows_branch(text, start):
    # Words of 64 rows where every row, most rows, few rows and no row take
    # a branch, the values with nulls and the columns at an offset.
    rows = 1000
    f = [1.0] * 64 + [0.0] * 64 + [((k * 37) % 100) / 100 for k in range(rows - 128)]
    i = [None if k % 7 == 0 else k for k in range(rows)]
    j = [None if k % 11 == 0 else -k for k in range(rows)]
    g = [k / 3 for k in range(rows)]
    batch = pa.record_batch({"f": f, "g": g, "i": pa.array(i, pa.int64()), "j": pa.array(j, pa.int64()),
                             "a": pa.array(i, pa.int32()), "b": pa.array(j, pa.int32()),
                             "c": pa.array([None if v is None else v % 100 for v in i], pa.int8()),
                             "d": pa.array([None if v is None else v % 100 for v in j], pa.int8()),
                             # A condition's null picks the else branch.
                             "h": pa.array([None if k % 5 == 0 else v for k, v in enumerate(f)], pa.float64()),
                             "e": pa.array([None if v is None else v % 3000 for v in i], pa.int16()),
                             "k": pa.array([None if v is None else v % 3000 for v in j], pa.int16())})
    batch = batch.slice(start)
    bound = Term(text).bind(Field("row", "struct<f: float64, g: float64, i: int64, j: int64, a: int32, b: int32, "
                                         "c: int8, d: int8, h: float64, e: int16, k: int16>"))
    assert bound.evaluate_arrow_batch(batch).to_pylist() == [bound.eval(r) for r in batch.to_pylist()]


@pytest.mark.parametrize("rows", [1000, 1_000_000, 3_000_000], ids=["short", "whole", "sliced"])
def test_two_way_case_equals_duckdb(rows):
    # The batch as one pass and as slices on threads, a third of the
    # conditions null, both values with nulls.
    duckdb = pytest.importorskip("duckdb")
    k = pa.array(range(rows), pa.int64())
    f = pa.compute.divide(pa.compute.cast(pa.compute.bit_wise_and(pa.compute.multiply(k, 7919), 1023), pa.float64()),
                          1023.0)
    mask = lambda m: pa.compute.equal(pa.compute.bit_wise_and(k, m), 0)
    batch = pa.record_batch({"f": pa.compute.if_else(mask(3), None, f), "i": pa.compute.if_else(mask(7), None, k),
                             "j": pa.compute.if_else(mask(12), None, pa.compute.negate(k))})
    text = "case when f > 0.5 then i else j end"
    bound = Term(text).bind(Field("row", "struct<f: float64, i: int64, j: int64>"))
    ours = bound.evaluate_arrow_batch(batch)
    peer = duckdb.sql(f"select {text} as v from batch").to_arrow_table()["v"].combine_chunks()
    assert ours.null_count == peer.null_count > 0
    assert ours.equals(peer)
