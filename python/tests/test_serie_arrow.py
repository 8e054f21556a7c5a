"""Columns over pyarrow arrays: every layout of pyarrow's type zoo goes in
through the C data interface, becomes a column, and comes back out with the
same values and the very same buffers, nulls and slices included."""

import datetime
import decimal
import uuid

import numpy as np
import pyarrow as pa
import pytest


def _zoo():
    d = datetime.date
    t = datetime.time
    ts = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456)
    strings = ["a", None, "", "a text longer than twelve bytes", "zz"]
    nums = [1, None, 3, 4, 5]
    cases = {
        "null": pa.array([None, None, None], pa.null()),
        "bool": pa.array([True, None, False, True, False, True, True, None, False, True]),
        "float16": pa.array(np.array([1.5, np.nan, -2.0], dtype=np.float16)),
        "float32": pa.array([1.5, None, float("nan")], pa.float32()),
        "float64": pa.array([1.5, None, -0.0], pa.float64()),
        "decimal32": pa.array([decimal.Decimal("1.25"), None], pa.decimal32(7, 2)),
        "decimal64": pa.array([decimal.Decimal("-1.25"), None], pa.decimal64(12, 2)),
        "decimal128": pa.array([decimal.Decimal("12345678901234567890.5"), None], pa.decimal128(38, 1)),
        "decimal256": pa.array([decimal.Decimal("-1" + "0" * 60), None], pa.decimal256(70, 0)),
        "date32": pa.array([d(2024, 1, 1), None, d(1969, 12, 31)], pa.date32()),
        "date64": pa.array([d(2024, 1, 1), None], pa.date64()),
        "time32s": pa.array([t(1, 2, 3), None], pa.time32("s")),
        "time32ms": pa.array([t(1, 2, 3, 4000), None], pa.time32("ms")),
        "time64us": pa.array([t(1, 2, 3, 4), None], pa.time64("us")),
        "time64ns": pa.array([t(1, 2, 3, 4), None], pa.time64("ns")),
        "duration": pa.array([datetime.timedelta(seconds=5), None], pa.duration("ms")),
        "interval": pa.array([pa.MonthDayNano([1, 2, 3]), None], pa.month_day_nano_interval()),
        "binary": pa.array([b"x", None, b"", b"\x00\xff"], pa.binary()),
        "large_binary": pa.array([b"x", None], pa.large_binary()),
        "binary_view": pa.array([b"short", None, b"bytes longer than twelve"], pa.binary_view()),
        "fixed_binary": pa.array([b"abc", None, b"def"], pa.binary(3)),
        "string": pa.array(strings, pa.string()),
        "large_string": pa.array(strings, pa.large_string()),
        "string_view": pa.array(strings, pa.string_view()),
        "list": pa.array([[1, 2], None, [], [None, 4]], pa.list_(pa.int32())),
        "large_list": pa.array([[1, 2], None, []], pa.large_list(pa.int16())),
        "list_view": pa.array([[1, 2], None, [3]], pa.list_view(pa.int64())),
        "large_list_view": pa.array([["a"], None, []], pa.large_list_view(pa.string())),
        "fixed_size_list": pa.array([[1, 2], None, [3, None]], pa.list_(pa.int8(), 2)),
        "struct": pa.array(
            [{"a": 1, "b": "x"}, None, {"a": None, "b": "y"}],
            pa.struct([("a", pa.int32()), ("b", pa.string())]),
        ),
        "map": pa.array([[("k", 1)], None, [("a", 2), ("b", None)]], pa.map_(pa.string(), pa.int32())),
        "dictionary": pa.array(["x", None, "y", "x"]).dictionary_encode(),
        "uuid_dictionary": pa.DictionaryArray.from_arrays(
            pa.array([1, None, 0, 1], pa.int32()),
            pa.array([uuid.UUID(int=7).bytes, uuid.UUID(int=9).bytes], pa.uuid()),
        ),
        "run_end": pa.RunEndEncodedArray.from_arrays([2, 5, 6], pa.array(["a", None, "b"])),
        "sparse_union": pa.UnionArray.from_sparse(
            pa.array([0, 1, 0], pa.int8()),
            [pa.array([1, None, 3], pa.int32()), pa.array(["x", "y", None])],
            ["i", "s"],
        ),
        "dense_union": pa.UnionArray.from_dense(
            pa.array([0, 1, 0], pa.int8()),
            pa.array([0, 0, 1], pa.int32()),
            [pa.array([1, None], pa.int64()), pa.array(["x"])],
            ["i", "s"],
        ),
        "nested": pa.array(
            [{"xs": [{"m": [("k", [1.5])]}]}, None],
            pa.struct([("xs", pa.list_(pa.struct([("m", pa.map_(pa.string(), pa.list_(pa.float64())))])))]),
        ),
        "uuid": pa.array([uuid.UUID(int=1).bytes, None], pa.uuid()),
    }
    for name, typ in [
        ("int8", pa.int8()),
        ("int16", pa.int16()),
        ("int32", pa.int32()),
        ("int64", pa.int64()),
        ("uint8", pa.uint8()),
        ("uint16", pa.uint16()),
        ("uint32", pa.uint32()),
        ("uint64", pa.uint64()),
    ]:
        cases[name] = pa.array(nums, typ)
    for unit in ["s", "ms", "us", "ns"]:
        cases["timestamp_" + unit] = pa.array([ts, None], pa.timestamp(unit))
        cases["timestamp_utc_" + unit] = pa.array([ts, None], pa.timestamp(unit, tz="UTC"))
    cases["timestamp_zone"] = pa.array([ts, None], pa.timestamp("us", tz="Europe/Paris"))
    return cases


ZOO = _zoo()


def _addresses(array):
    # Sizes are left out: the C data interface carries no buffer sizes, so an
    # importer sizes each buffer by what the array's length needs.
    return [None if b is None else b.address for b in array.buffers()]


def _same(a, b):
    # NaNs are equal here: the rows are the same bits.
    return a.equals(b) or repr(a.to_pylist()) == repr(b.to_pylist())


def _back(t, array, offset=None, length=None):
    schema_capsule, array_capsule = t.serie_round_trip(array, offset, length)
    return pa.Array._import_from_c_capsule(schema_capsule, array_capsule)


@pytest.mark.parametrize("name", sorted(ZOO))
@pytest.mark.parametrize("window", [None, (1, 2)], ids=["whole", "slice"])
def test_every_layout_comes_back_unchanged_without_a_copy(t, name, window):
    source = ZOO[name]
    if window is not None:
        source = source.slice(*window)
    back = _back(t, source)
    assert back.type == source.type
    assert _same(back, source)
    assert back.offset == source.offset
    assert _addresses(back) == _addresses(source)


@pytest.mark.parametrize("name", sorted(ZOO))
def test_a_column_slice_is_pyarrows_slice_over_the_same_buffers(t, name):
    source = ZOO[name]
    back = _back(t, source, 1, 1)
    assert _same(back, source.slice(1, 1))
    assert _addresses(back) == _addresses(source.slice(1, 1))


@pytest.mark.parametrize("name", sorted(ZOO))
def test_rows_written_back_make_the_same_array(t, name):
    # Every row read as a value and written into a new column of the same
    # field lays out as pyarrow's own array of those rows.
    source = ZOO[name]
    back = pa.Array._import_from_c_capsule(*t.serie_rewrite(source))
    assert back.type == source.type
    assert repr(back.to_pylist()) == repr(source.to_pylist())


@pytest.mark.parametrize("name", sorted(ZOO))
def test_appending_a_column_matches_pyarrows_concatenation(t, name):
    source = ZOO[name]
    back = pa.Array._import_from_c_capsule(*t.serie_extend(source, source.slice(1)))
    expected = pa.concat_arrays([source, source.slice(1)])
    assert back.type == source.type
    assert repr(back.to_pylist()) == repr(expected.to_pylist())


@pytest.mark.parametrize(
    "name", sorted(n for n in ZOO if n not in ("sparse_union", "dense_union", "run_end", "dictionary"))
)
def test_row_and_null_counts_agree_with_pyarrow(t, name):
    source = ZOO[name]
    _, rows, nulls, texts = t.serie_facts(source)
    assert rows == len(source)
    assert nulls == source.null_count
    assert [x == "Null" for x in texts] == [v is None for v in source.to_pylist()]


@pytest.mark.parametrize(
    "name, expected",
    [
        ("sparse_union", ["UnionSerie", 0]),
        ("dense_union", ["UnionSerie", 1]),
        ("run_end", ["RunEndEncodedSerie", 3]),
        ("dictionary", ["DictionarySerie", 1]),
    ],
)
def test_encoded_layouts_count_logical_nulls(t, name, expected):
    structure, _, nulls, texts = t.serie_facts(ZOO[name])
    assert [structure, nulls] == expected
    if structure == "UnionSerie":
        # A union row is [type id, payload]; a null payload keeps its type id.
        assert sum(x.endswith(", Null]))") for x in texts) == nulls
    else:
        assert texts.count("Null") == nulls


def test_rows_read_as_values(t):
    _, _, _, texts = t.serie_facts(pa.array([1, None, -3], pa.int64()))
    assert texts == ["Int64(Int64(1))", "Null", "Int64(Int64(-3))"]
    _, _, _, texts = t.serie_facts(pa.array(["x", None], pa.string_view()))
    assert texts == ['Utf8StringView("x")', "Null"]
    _, _, _, texts = t.serie_facts(ZOO["run_end"])
    a, b = 'Utf8String("a")', 'Utf8String("b")'
    assert texts == [a, a, "Null", "Null", "Null", b]


def test_slices_outside_the_column_are_refused(t):
    with pytest.raises(ValueError, match="reach past the 3 rows"):
        t.serie_round_trip(pa.array([1, 2, 3]), 2, 2)


def test_arrays_that_do_not_hold_what_they_claim_are_refused(t):
    # A key past the vocabulary, written after pyarrow checked the array (the
    # key buffer is the numpy array's own memory): refused before any read.
    keys = np.array([0, 1], np.int32)
    bad = pa.DictionaryArray.from_arrays(pa.Array.from_buffers(pa.int32(), 2, [None, pa.py_buffer(keys)]), ["a", "b"])
    keys[1] = 7
    with pytest.raises(ValueError, match="out of bounds|index"):
        t.serie_facts(bad)
    # Offsets that run backwards.
    offsets = np.array([0, 2, 2], np.int32)
    text = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(offsets), pa.py_buffer(b"ab")])
    offsets[1] = 3
    with pytest.raises(ValueError, match="[Oo]ffset"):
        t.serie_facts(text)


def test_rows_a_field_refuses_are_refused_at_the_door(t):
    # A ccy column of pyarrow's (utf8 storage named by its extension) with a
    # text that is no currency code: refused when it comes in, so no later
    # read of a stored row can fail.
    ccy = {"ARROW:extension:name": "kestrum.ccy", "ARROW:extension:metadata": ""}
    schema = pa.schema([pa.field("c", pa.utf8(), metadata=ccy)])
    good = pa.record_batch([pa.array(["EUR", None])], schema=schema)
    structure, rows, _, _ = t.serie_facts(good)
    assert (structure, rows) == ("StructSerie", 2)
    bad = pa.record_batch([pa.array(["EUR", "not a code"])], schema=schema)
    with pytest.raises(ValueError):
        t.serie_rewrite(bad)


ISIN = "US0378331005"


@pytest.mark.parametrize("array, dtype, path, reason", [
    (pa.array([ISIN] * 3 + ["US0378331006"]), "isin", "$.c[3]", "the check digit does not close the number"),
    (pa.array([[ISIN]] * 7 + [[ISIN, "NOTISIN"]]), "serie<isin>", "$.c[7][1]",
     'expected twelve characters, got "NOTISIN"'),
    (pa.array([{"a": ISIN}, {"a": "NOTISIN"}]), "struct<a: isin>", "$.c[1].a", 'expected twelve characters'),
    (pa.array([[("k", ISIN), ("m", "NOTISIN")]], pa.map_(pa.utf8(), pa.utf8())), "map<utf8, isin>",
     "$.c[0][1].value", 'expected twelve characters'),
], ids=["leaf", "list item", "record member", "map value"])
def test_a_refused_arrow_value_names_its_column_and_row(array, dtype, path, reason):
    from kestrum._native import Field, Serie
    with pytest.raises(ValueError) as info:
        Serie.from_arrow_array(array, Field("c", dtype))
    assert str(info.value).startswith(f"invalid record value at {path}: invalid isin datatype: ")
    assert reason in str(info.value)


# ---- Nested layers from outside ---------------------------------------------------------

from kestrum._native import ArrowCastPlan, Field, Serie  # noqa: E402

TWICE_K = pa.MapArray.from_arrays(pa.array([0, 2], pa.int32()), pa.array(["k", "k"]), pa.array([1, 2], pa.int32()))


@pytest.mark.parametrize("field", [None, "map<utf8, int32>", "map<utf8, int32, keys_sorted: true>"],
                         ids=["own type", "map", "sorted map"])
def test_map_rows_with_equal_keys_are_refused_naming_the_column(field):
    args = (TWICE_K,) if field is None else (TWICE_K, Field("m", field))
    with pytest.raises(ValueError, match=r"^incompatible Arrow record schema: column \w+: map row 0 has a duplicate key at entry 1$"):
        Serie.from_arrow_array(*args)


def test_map_keys_behind_a_null_row_are_not_read():
    hidden = pa.MapArray.from_arrays(pa.array([0, 2, 3], pa.int32()), pa.array(["k", "k", "j"]),
                                     pa.array([1, 2, 3], pa.int32()), mask=pa.array([True, False]))
    back = Serie.from_arrow_array(hidden).into_arrow_array()
    assert back.to_pylist() == [None, [("j", 3)]]
    # The hidden entries are gone: texts could not be kept unread.
    assert back.offsets.to_pylist() == [0, 0, 1] and len(back.keys) == 1
    # Entries that start past 0 are read from where they start.
    late = pa.MapArray.from_arrays(pa.array([2, 3], pa.int32()), pa.array(["k", "k", "j"]), pa.array([1, 2, 3], pa.int32()))
    assert Serie.from_arrow_array(late).into_arrow_array().to_pylist() == [[("j", 3)]]


# Rows [0, 1), [1, 4) (null) and [4, 5) in each list layout.
LIST_LAYOUTS = {
    "list": lambda values, mask: pa.ListArray.from_arrays(pa.array([0, 1, 4, 5], pa.int32()), values, mask=mask),
    "large list": lambda values, mask: pa.LargeListArray.from_arrays(pa.array([0, 1, 4, 5], pa.int64()), values,
                                                                      mask=mask),
    "list view": lambda values, mask: pa.ListViewArray.from_arrays(pa.array([0, 1, 4], pa.int32()),
                                                                    pa.array([1, 3, 1], pa.int32()), values, mask=mask),
    "large list view": lambda values, mask: pa.LargeListViewArray.from_arrays(
        pa.array([0, 1, 4], pa.int64()), pa.array([1, 3, 1], pa.int64()), values, mask=mask),
}


@pytest.mark.parametrize("name", LIST_LAYOUTS)
@pytest.mark.parametrize(
    "values,kept_items",
    [(pa.array([10, 11, 12, 13, 14], pa.int32()), [10, 11, 12, 13, 14]), (pa.array(list("abcde")), ["a", "e"])],
    ids=["numbers kept under the null row", "texts dropped"],
)
def test_list_offsets_start_at_zero_and_hidden_items_leave_a_checked_child(name, values, kept_items):
    """Lists keep numbers under a null row (only masked); views lie back to
    back with a null row empty, so they drop whatever it holds."""
    lists = LIST_LAYOUTS[name](values, pa.array([False, True, False]))
    back = Serie.from_arrow_array(lists).into_arrow_array()
    assert back.to_pylist() == lists.to_pylist()
    assert back.values.to_pylist() == (kept_items if "view" not in name else [kept_items[0], kept_items[-1]])


@pytest.mark.parametrize("name", LIST_LAYOUTS)
def test_every_list_layout_checks_the_items_its_visible_rows_expose(name):
    """A map item with a repeated key is refused in a shown row of every list
    layout, and passed over where a null row of an enclosing struct hides it."""
    maps = pa.array([[("a", 0)], [("k", 1), ("k", 2)], [], [], [("b", 3)]], pa.map_(pa.string(), pa.int64()))
    lists = LIST_LAYOUTS[name](maps, None)
    with pytest.raises(ValueError, match="^incompatible Arrow record schema: column item: map row 1 has a duplicate "
                                         "key at entry 1$"):
        Serie.from_arrow_array(lists)
    hidden = pa.StructArray.from_arrays([lists], names=["l"], mask=pa.array([False, True, False]))
    assert Serie.from_arrow_array(hidden).as_py() == [{"l": [{"a": 0}]}, None, {"l": [{"b": 3}]}]


def test_fixed_size_lists_check_the_items_their_visible_rows_expose():
    """A fixed-size list's items go through their field as a list's do, in
    Arrow and in casts alike: a repeated map key is refused in a shown row and
    masked under a null row, its own or an enclosing struct's, or outside a
    window; the items stay under a null row, the width keeping them."""
    maps = pa.array([[("a", 0)], [], [("k", 1), ("k", 2)], [], [("b", 3)], []], pa.map_(pa.string(), pa.int64()))
    lists = pa.FixedSizeListArray.from_arrays(maps, 2)
    refusal = "^incompatible Arrow record schema: column item: map row {} has a duplicate key at entry 1$"
    with pytest.raises(ValueError, match=refusal.format(2)):
        Serie.from_arrow_array(lists)
    with pytest.raises(ValueError, match=refusal.format(0)):
        Serie.from_arrow_array(lists.slice(1))
    plan = ArrowCastPlan(pa.field("l", lists.type), Field("l", "fixed_size_serie<map<utf8, int64>, 2>", True))
    with pytest.raises(ValueError, match=refusal.format(2)):
        plan.apply(lists)
    own = pa.FixedSizeListArray.from_arrays(maps, 2, mask=pa.array([False, True, False]))
    assert Serie.from_arrow_array(own).as_py() == [[{"a": 0}, {}], None, [{"b": 3}, {}]]
    assert len(Serie.from_arrow_array(own).into_arrow_array().values) == 6
    hidden = pa.StructArray.from_arrays([lists], names=["l"], mask=pa.array([False, True, False]))
    assert Serie.from_arrow_array(hidden).as_py() == [{"l": [{"a": 0}, {}]}, None, {"l": [{"b": 3}, {}]}]
    assert Serie.from_arrow_array(lists.slice(2)).as_py() == [[{"b": 3}, {}]]


def test_items_past_the_last_row_are_no_part_of_the_child():
    lists = pa.ListArray.from_arrays(pa.array([0, 1], pa.int32()), pa.array(["US0378331005", "NOTISIN"]))
    back = Serie.from_arrow_array(lists, Field("l", "serie<isin>")).into_arrow_array()
    assert back.values.to_pylist() == ["US0378331005"]
    assert back.to_pylist() == [["US0378331005"]]


def test_list_offsets_that_start_past_zero_are_rebased():
    lists = pa.ListArray.from_arrays(pa.array([5, 6, 8], pa.int32()), pa.array(range(10), pa.int64()))
    back = Serie.from_arrow_array(lists).into_arrow_array()
    assert back.offsets.to_pylist() == [0, 1, 3]
    assert back.values.to_pylist() == [5, 6, 7]
    assert back.to_pylist() == [[5], [6, 7]]
    # Already in that form: the same buffers come back.
    plain = pa.array([[1], [2, 3]], pa.list_(pa.int64()))
    again = Serie.from_arrow_array(plain).into_arrow_array()
    assert [b.address for b in again.buffers() if b] == [b.address for b in plain.buffers() if b]


def test_a_stored_value_its_type_refuses_is_boxed_as_an_external_error():
    # The refusal crosses Arrow's kernels boxed whole: its text is the
    # record error's own, after Arrow's "External error: ".
    with pytest.raises(ValueError, match=r"^Arrow schema error: External error: invalid Arrow record value at \$: "
                                         r"expected duration32, got 2147483648$"):
        Serie.from_arrow_array(pa.array([2**31], pa.duration("s")), Field("d", "duration32(s)"))


# A long column whose null rows hide values, as pyarrow's StructArray.flatten()
# leaves it: the child holds more values than one budget may gather at once,
# while each row holds only a few.
LONG_ROWS = 600_000


def _long_rows(kind):
    if kind == "list<utf8>, ten a row":
        # Rows wide enough that a stretch of rows must be cut shorter still.
        rows = LONG_ROWS // 2
        texts = pa.array(np.arange(rows * 10) % 7).cast(pa.utf8())
        return pa.ListArray.from_arrays(pa.array(np.arange(rows + 1, dtype=np.int32) * 10), texts), None
    pairs = [["a", "bc"] if i % 3 else ["d"] for i in range(LONG_ROWS)]
    return {
        "list<utf8>": (pairs, pa.list_(pa.utf8())),
        "list<binary>": ([[s.encode() for s in r] for r in pairs], pa.list_(pa.binary())),
        "large_list<utf8>": (pairs, pa.large_list(pa.utf8())),
        "map<utf8, int64>": ([[(s, i) for s in r] for i, r in enumerate(pairs)], pa.map_(pa.utf8(), pa.int64())),
        "list<list<utf8>>": ([[r, r[:1]] for r in pairs], pa.list_(pa.list_(pa.utf8()))),
        "list_view<utf8>": (pairs, pa.list_view(pa.utf8())),
        "large_list_view<binary>": ([[s.encode() for s in r] for r in pairs], pa.large_list_view(pa.binary())),
    }[kind]


@pytest.mark.parametrize("kind", ["list<utf8>", "list<binary>", "large_list<utf8>", "map<utf8, int64>",
                                  "list<list<utf8>>", "list_view<utf8>", "large_list_view<binary>",
                                  "list<utf8>, ten a row"])
def test_long_column_with_values_behind_null_rows_is_taken_in(kind):
    rows, dtype = _long_rows(kind)
    lists = rows if dtype is None else pa.array(rows, dtype)
    mask = pa.array(np.arange(len(lists)) % 2 == 0)
    column = pa.StructArray.from_arrays([lists], names=["l"], mask=mask).flatten()[0]
    assert column.null_count == len(lists) // 2
    back = Serie.from_arrow_array(column).into_arrow_array()
    assert back.equals(pa.array(column.to_pylist(), column.type))


def test_valid_rows_reading_the_same_values_again_stay_refused():
    # Offsets that step back behind each null row would let every valid row
    # read the whole child again: 1001 rows of 1000 values, a million copies.
    steps = [0] + [1000, 0] * 1001
    lists = pa.ListArray.from_arrays(pa.array(steps[:-1], pa.int32()), pa.array(["v"] * 1000),
                                     mask=pa.array([i % 2 == 1 for i in range(2001)]))
    with pytest.raises(ValueError, match=r"non-monotonic offset at slot 2: 0 < 1000"):
        Serie.from_arrow_array(lists)


def test_overlapping_views_cannot_multiply_a_small_child():
    # Views may share their values; when null rows hide some, the valid rows'
    # values are gathered anew, and what they read beyond the child's own
    # length counts against one budget: 2001 rows each viewing the same 1000
    # values would make two million.
    n = 4001
    views = pa.ListViewArray.from_arrays(pa.array([0] * n, pa.int32()), pa.array([1000] * n, pa.int32()),
                                         pa.array(["v"] * 1000), mask=pa.array([i % 2 == 1 for i in range(n)]))
    with pytest.raises(ValueError, match="exceeds the expanded slots safety limit"):
        Serie.from_arrow_array(views)
    few = pa.ListViewArray.from_arrays(pa.array([0] * 9, pa.int32()), pa.array([3] * 9, pa.int32()),
                                       pa.array(["a", "b", "c"]), mask=pa.array([i % 2 == 1 for i in range(9)]))
    assert Serie.from_arrow_array(few).as_py() == few.to_pylist()
