"""Casts of columns from Python: Serie.cast and ChunkedSerie.cast checked
against pyarrow's own cast, every constructor that takes a field of another
type, streams read under another root, and compiled plans (ArrowCastPlan)."""

import math

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest
from test_serie_arrow import _addresses

from kestrum._native import ArrowCastPlan, ChunkedSerie, DataType, Field, Serie, SerieReader, combined


def _oracle(source, target_type):
    """pyarrow's checked cast, one value at a time, a value it refuses as null:
    the result a cast under `safe` must give. A record's children are cast
    each on its own, so a refused child value nulls that child only."""
    if pa.types.is_struct(target_type):
        children = {f.name: _oracle(source.field(f.name), f.type) for f in target_type}
        return [None if not valid.as_py() else {name: values[i] for name, values in children.items()}
                for i, valid in enumerate(source.is_valid())]
    out = []
    for value in source:
        try:
            cast = pc.cast(pa.array([value.as_py()], source.type), target_type, safe=True)[0].as_py()
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
            cast = None
        # pyarrow rounds a finite float past the target's range to an
        # infinity; the system holds no such value.
        if isinstance(cast, float) and math.isinf(cast) and isinstance(value.as_py(), float) and \
                math.isfinite(value.as_py()):
            cast = None
        out.append(cast)
    return out


KINDS = [
    # (source array, target type text, pyarrow target type)
    (pa.array([1, -5, None, 127], pa.int64()), "int32", pa.int32()),
    (pa.array([1, 300, None, -129, -128], pa.int64()), "int8", pa.int8()),
    (pa.array([200, 7, None], pa.uint8()), "int8", pa.int8()),
    (pa.array([-1, 65535, 70000], pa.int32()), "uint16", pa.uint16()),
    (pa.array([1, 2**40, None], pa.int64()), "float64", pa.float64()),
    (pa.array([1.0, 2.5, None, -3.0], pa.float64()), "int32", pa.int32()),
    (pa.array([1.5, None, 1e300], pa.float64()), "float32", pa.float32()),
    (pa.array(["12", "x", None, "-7"], pa.string()), "int64", pa.int64()),
    (pa.array(["1.25", "nan?", "3"], pa.string()), "float64", pa.float64()),
    (pa.array([1, None, -20], pa.int64()), "utf8", pa.string()),
    (pa.array([True, False, None], pa.bool_()), "int8", pa.int8()),
    (pa.array(["a", None, "bcd"], pa.string()), "large_utf8", pa.large_string()),
    (pa.array([[1, 300], None, [2]], pa.list_(pa.int64())), "list<int16>", pa.list_(pa.int16())),
    (pa.array([{"a": 1, "b": "x"}, {"a": 99999, "b": None}], pa.struct([("a", pa.int64()), ("b", pa.string())])),
     "struct<a: int16, b: utf8>", pa.struct([("a", pa.int16()), ("b", pa.string())])),
]


@pytest.mark.parametrize("source, text, target_type", KINDS, ids=[f"{k[0].type}->{k[1]}" for k in KINDS])
def test_casts_agree_with_pyarrow(source, text, target_type):
    s = Serie.from_arrow_array(source)
    target = Field("item", text, True)
    expected = _oracle(source, target_type)
    # safe: what pyarrow refuses becomes null, everything else is pyarrow's value.
    cast = s.cast(target)
    back = cast.into_arrow_array()
    assert back.type == target_type
    assert back.to_pylist() == expected
    assert cast.field == target
    # unsafe: the same values when every one converts, else the cast fails.
    try:
        lossy = pc.cast(source, target_type, safe=False).to_pylist() != expected
    except pa.ArrowInvalid:
        lossy = True
    if lossy:
        with pytest.raises(ValueError):
            s.cast(target, safe=False)
    else:
        assert s.cast(target, safe=False).into_arrow_array().to_pylist() == pc.cast(source, target_type).to_pylist()
    # The column cast is left as it was.
    assert s.into_arrow_array().to_pylist() == source.to_pylist()
    # A chunked column of the same rows in two chunks gives the same rows.
    chunked = ChunkedSerie.from_arrow_chunked_array(pa.chunked_array([source.slice(0, 1), source.slice(1)]))
    assert chunked.cast(target).into_serie().as_py() == cast.as_py()


def test_a_cast_to_the_same_field_or_a_data_type():
    source = pa.array(["a", "bc", None])
    s = Serie.from_arrow_array(source)
    same = s.cast(s.field)
    assert _addresses(same.into_arrow_array()) == _addresses(source)
    to_type = Serie.from_arrow_array(pa.array([1, 2], pa.int64())).cast(DataType("int16"))
    assert to_type.field == Field("value", "int16", False)
    assert to_type.as_py() == [1, 2]
    with pytest.raises(ValueError, match="a schema-free run declares no field$"):
        Serie().cast(DataType("int64"))
    with pytest.raises(TypeError):
        s.cast(5)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"nullability": "lenient"}, 'invalid nullability expression at byte 0: expected one of default, strict, got "lenient"'),
        ({"nullability": "lenient", "representation": "x"}, "invalid nullability expression"),
        ({"representation": "x"}, 'invalid representation expression at byte 0: expected one of value, bits, got "x"'),
        # Only Unicode white space is trimmed: U+001F is none, though Python's str.strip takes it.
        ({"nullability": "\x1fstrict"},
         r'invalid nullability expression at byte 0: expected one of default, strict, got "\\u\{1f\}strict"'),
    ],
)
def test_option_refusals(options, message):
    s = Serie.from_arrow_array(pa.array([1]))
    for call in (lambda: s.cast(DataType("int8"), **options),
                 lambda: ChunkedSerie.from_serie(s).cast(DataType("int8"), **options),
                 lambda: ArrowCastPlan(s.field, Field("v", "int8"), **options)):
        with pytest.raises(ValueError, match=message):
            call()


def test_chunked_cast_is_all_or_nothing():
    c = ChunkedSerie.from_arrow_chunked_array(pa.chunked_array([[1, 2], [3, 1000]], pa.int64()))
    with pytest.raises(ValueError):
        c.cast(Field("item", "int8", True), safe=False)
    assert c.num_chunks == 2 and c.into_serie().as_py() == [1, 2, 3, 1000]
    cast = c.cast(Field("item", "int8", True))
    assert cast.num_chunks == 2 and [ch.as_py() for ch in cast.chunks] == [[1, 2], [3, None]]
    empty = ChunkedSerie.empty(Field("item", "int64", True)).cast(Field("v", "utf8", True))
    assert empty.num_chunks == 0 and empty.field == Field("v", "utf8", True)


# ---- Constructors that take a field of another type --------------------------------------------


def test_constructors_cast_into_the_field_given():
    ints = pa.array([1, 2, None], pa.int64())
    target = Field("n", "int32", True)
    assert Serie.from_arrow_array(ints, target).into_arrow_array().type == pa.int32()
    assert Serie.from_(ints, target).field == target
    assert Serie.from_(Serie.from_arrow_array(ints), target).as_py() == [1, 2, None]
    batch = pa.record_batch({"a": ints, "b": ["x", "y", "z"]})
    root = Field("row", "struct<a: utf8, b: utf8>", False)
    assert Serie.from_arrow_batch(batch, root).child("a").as_py() == ["1", "2", None]
    assert Serie.from_arrow_reader([batch, batch], root).child("a").as_py() == ["1", "2", None] * 2
    chunks = ChunkedSerie.from_arrow_reader(pa.Table.from_batches([batch, batch]), root)
    assert chunks.num_chunks == 2 and chunks.field == root
    mixed = ChunkedSerie.from_arrow_chunked_array([pa.array([1]), pa.array(["2"]), pa.array([3])], Field("v", "int16"))
    assert mixed.into_serie().as_py() == [1, 2, 3]
    assert ChunkedSerie.from_(pa.chunked_array([[1], [2]]), target).field == target


def test_unchecked_casts_refuse_what_does_not_convert():
    with pytest.raises(ValueError):
        Serie.from_arrow_array(pa.array([1, 300]), Field("v", "int8"), safe=False)
    assert Serie.from_arrow_array(pa.array([1, 300]), Field("v", "int8", True)).as_py() == [1, None]


# A required column takes its default only for a row the source left absent.
# A row holding a value that does not convert is refused, naming the column
# and the row, on every road a cast is reached by; a write, which fills no
# default at all, refuses both.
def _append_to_a_required_column(tmp_path, source, target_type):
    from kestrum._native import IOBase
    handle = IOBase(str(tmp_path / "t.parquet"))
    handle.write_arrow(pa.table({"v": pa.array([], target_type)},
                                schema=pa.schema([pa.field("v", target_type, nullable=False)])))
    handle.write_arrow(pa.table({"v": source}), "append")
    return handle.read_arrow_reader().read_all().column("v").to_pylist()


REQUIRED_ROADS = {
    "Serie.cast": lambda tmp_path, source, target: Serie.from_arrow_array(source).cast(Field("v", target, False)),
    "from_arrow_array": lambda tmp_path, source, target: Serie.from_arrow_array(source, Field("v", target, False)),
    "ArrowCastPlan": lambda tmp_path, source, target: ArrowCastPlan(
        pa.field("v", source.type), Field("v", target, False)).apply(source),
    "from_arrow_reader": lambda tmp_path, source, target: next(iter(SerieReader.from_arrow_reader(
        [pa.record_batch({"v": source})], Field("row", f"struct<v: {target} not null>", False)))).child("v"),
}
UNCONVERTED = '^incompatible Arrow record schema: field "v" row 1: the value does not convert to {}, and a required ' \
              'field holds no null$'


@pytest.mark.parametrize("road", [*REQUIRED_ROADS, "write"])
@pytest.mark.parametrize("source, target, arrow_type, cast, written", [
    (pa.array([1, 300, None]), "int8", pa.int8(), UNCONVERTED.format("int8"), "Integer value 300 not in range"),
    (pa.array(["1", "x", None]), "int8", pa.int8(), UNCONVERTED.format("int8"), "Failed to parse string: 'x'"),
    (pa.array([1.0, 1e300, None]), "float32", pa.float32(), UNCONVERTED.format("float32"),
     "Float value 1e\\+300 not in range"),
    (pa.array([1, 10**12, None], pa.timestamp("s")), "datetime64(ns)", pa.timestamp("ns"),
     UNCONVERTED.format("datetime64\\(ns\\)"), "would result in out of bounds timestamp"),
    (pa.array([1, None, 3]), "int8", pa.int8(), [1, 0, 3], "expected a value for a required column, got null"),
], ids=["int overflow", "bad text", "float32 range", "timestamp range", "absent row"])
def test_a_required_column_refuses_a_value_that_does_not_convert(tmp_path, road, source, target, arrow_type, cast,
                                                                   written):
    expected = written if road == "write" else cast
    if road == "write":
        call = lambda: _append_to_a_required_column(tmp_path, source, arrow_type)  # noqa: E731
    else:
        call = lambda: REQUIRED_ROADS[road](tmp_path, source, target).as_py()  # noqa: E731
    if isinstance(expected, list):
        assert call() == expected
        return
    with pytest.raises(ValueError, match=expected):
        call()


def test_chunks_of_other_types_are_cast_into_the_field():
    int_chunk = Serie.from_arrow_array(pa.array([1, 2]))
    text_chunk = Serie.from_arrow_array(pa.array(["3", "no"]))
    c = ChunkedSerie.from_series([int_chunk, text_chunk], Field("item", "int64", True))
    assert c.into_serie().as_py() == [1, 2, 3, None]
    c.push_chunk(Serie.from_arrow_array(pa.array([4.0])))
    assert c.num_chunks == 3 and c.chunks[2].as_py() == [4]
    with pytest.raises(ValueError):
        c.push_chunk(Serie.from_arrow_array(pa.array([4.5])), safe=False)
    with pytest.raises(ValueError, match="a schema-free run declares no field$"):
        c.push_chunk(Serie())
    assert c.num_chunks == 3 and c.into_serie().as_py() == [1, 2, 3, None, 4]


# ---- Streams -------------------------------------------------------------------------------------


def test_a_serie_reader_casts_its_batches_onto_the_root():
    batches = [pa.record_batch({"a": [i], "b": [str(i)]}) for i in range(3)]
    root = Field("row", "struct<a: utf8, b: int64>", False)
    reader = SerieReader.from_arrow_reader(batches, root)
    assert [s.as_py() for s in reader] == [[{"a": str(i), "b": i}] for i in range(3)]
    with pytest.raises(ValueError, match="^incompatible Arrow record schema: record-batch cast target Struct Field "
                                         "must be non-nullable$"):
        SerieReader.from_arrow_reader(batches, Field("row", "struct<a: utf8>", True))


def test_later_batches_of_another_schema_come_out_on_the_first_root():
    first = pa.record_batch({"a": pa.array([1], pa.int64())})
    later = pa.record_batch({"a": pa.array([2], pa.int32()), "b": ["dropped"]})
    text = pa.record_batch({"A": ["3", "x"]})
    s = Serie.from_arrow_reader([first, later, text])
    assert s.field == Field("row", "struct<a: int64>", False)
    assert s.child("a").as_py() == [1, 2, 3, None]
    # A stream of streams: the later stream is cast batch by batch.
    chunks = ChunkedSerie.from_arrow_reader([pa.table({"a": [1]}), pa.Table.from_batches([later, later])])
    assert chunks.num_chunks == 3 and chunks.into_serie().child("a").as_py() == [1, 2, 2]
    with pytest.raises(ValueError):
        Serie.from_arrow_reader([first, text], safe=False)


def test_combined_with_a_schema_casts_both_sides():
    left = pa.table({"a": pa.array([1], pa.int32())})
    right = pa.table({"a": ["2"], "b": [True]})
    out = combined(left, right, pa.schema([("a", pa.int64()), ("b", pa.bool_())])).read_all()
    assert out.schema == pa.schema([("a", pa.int64()), ("b", pa.bool_())])
    assert out.to_pylist() == [{"a": 1, "b": None}, {"a": 2, "b": True}]
    # An iterable of batches: later batches of another schema join the first's root.
    mixed = combined([pa.record_batch({"a": [1]}), pa.record_batch({"A": ["2"]})], pa.table({"a": [3]})).read_all()
    assert mixed.column("a").to_pylist() == [1, 2, 3]
    unchecked = combined(left, pa.table({"a": ["no"]}), pa.schema([("a", pa.int64())]), safe=False)
    with pytest.raises(Exception):
        unchecked.read_all()


# ---- Compiled plans ---------------------------------------------------------------------------------


def test_plan_options_and_identity():
    plan = ArrowCastPlan(Field("a", "int64", True), Field("row", "int8", True), nullability=" Strict ", representation="BITS")
    assert (plan.safe, plan.nullability, plan.representation) == (True, "strict", "bits")
    assert repr(plan) == 'ArrowCastPlan(target="row", safe=True, nullability="strict", representation="bits")'
    assert plan.source == pa.field("a", pa.int64())
    assert not plan.is_identity
    same = ArrowCastPlan(Field("a", "int64", True), Field("a", "int64", True), safe=False)
    assert same.is_identity and repr(same).startswith('ArrowCastPlan(target="a", safe=False')
    column = Serie.from_arrow_array(pa.array([1, 2]), Field("a", "int64", True))
    passed = same.apply(column)
    assert passed is not column and passed.field == column.field and passed.as_py() == [1, 2]
    with pytest.raises(TypeError):
        ArrowCastPlan(5, Field("a", "int64"))
    with pytest.raises(TypeError):
        ArrowCastPlan(Field("a", "int64"), Field("a", "int64"), safe="yes")
    with pytest.raises(TypeError):
        ArrowCastPlan(Field("a", "int64"))


def test_plan_from_a_schema_applies_to_tables_batches_and_arrays():
    schema = pa.schema([("a", pa.int64()), ("b", pa.string())])
    plan = ArrowCastPlan(schema, Field("row", "struct<a: int8, b: utf8>", False))
    assert plan.source.name == "row" and plan.source.type == pa.struct(list(schema))
    table = pa.Table.from_batches([pa.record_batch([[i], ["x"]], schema=schema) for i in (1, 2, 300)])
    out = plan.apply(table)
    assert isinstance(out, ChunkedSerie) and out.num_chunks == 3
    assert out.into_serie().child("a").as_py() == [1, 2, None]
    one = plan.apply(table.to_batches()[0])
    assert isinstance(one, Serie) and one.as_py() == [{"a": 1, "b": "x"}]
    ints = ArrowCastPlan(Field("item", "int64", True), Field("v", "int8", True))
    assert ints.preflight() is None
    assert ints.apply(pa.array([1, 300])).as_py() == [1, None]
    assert ints.apply(Serie.from_arrow_array(pa.array([5]))).as_py() == [5]
    assert ints.apply(pa.chunked_array([[1], [2]])).num_chunks == 2
    strict = ArrowCastPlan(Field("item", "int64", True), Field("v", "int8", True), safe=False)
    assert strict.preflight() is None
    with pytest.raises(ValueError):
        strict.apply(pa.array([1, 300]))
    with pytest.raises(TypeError):
        ints.apply(object())


def test_plan_target_is_a_copy():
    plan = ArrowCastPlan(Field("item", "int64", True), Field("v", "int8", True))
    target = plan.target
    target.set_name("changed")
    assert plan.target.name == "v" and repr(plan).startswith('ArrowCastPlan(target="v"')
    assert plan.apply(pa.array([1])).field.name == "v"


BEYOND_SLOTS = 1_000_001  # one row past the slot budget of a single cast


def test_plain_columns_cast_at_any_length():
    """The size budget bounds what a cast expands, not how many rows a plain
    column has: a long column is cast in pieces, and a refusal still names the
    row of the whole column."""
    numbers = pa.array(range(BEYOND_SLOTS), pa.int64())
    cast = Serie.from_arrow_array(numbers).cast(Field("item", "int32", True)).into_arrow_array()
    assert cast.type == pa.int32() and cast.equals(pc.cast(numbers, pa.int32()))
    rows = 400_000  # three columns of these pass the budget together
    batch = pa.record_batch({"a": pa.array(range(rows)), "b": pa.array(range(rows)),
                             "c": pa.array([str(i) for i in range(rows)])})
    plan = ArrowCastPlan(batch.schema, Field("row", "struct<a: int32, b: float64, c: int64>", False))
    back = plan.apply(batch).into_arrow_array()
    assert back.field("c").equals(pa.array(range(rows))) and back.field("a").type == pa.int32()
    texts = pa.array(["2024-01-01"] * (BEYOND_SLOTS - 1) + ["x"])
    with pytest.raises(ValueError, match=f"field v row {BEYOND_SLOTS - 1}: x does not read as date32"):
        Serie.from_arrow_array(texts).cast(Field("v", "date32", True), safe=False)


def test_list_and_map_columns_cast_at_any_length():
    """Lists, maps, list views and unions whose values outnumber the slot
    budget are cast in pieces of rows as well, each piece holding only the
    values its own rows reach: a column of ordinary rows is never refused for
    its length."""
    rows = BEYOND_SLOTS // 2 + 1
    values = pa.array(np.arange(2 * rows, dtype=np.int32))
    offsets = pa.array(np.arange(0, 2 * rows + 1, 2, dtype=np.int32))
    lists = pa.ListArray.from_arrays(offsets, values)
    cast = Serie.from_arrow_array(lists).cast(Field("v", "serie<int64>", True)).into_arrow_array()
    assert cast.equals(pc.cast(lists, pa.list_(pa.int64())))
    maps = pa.MapArray.from_arrays(offsets, values, values)
    sizes = pa.array(np.full(rows, 2, dtype=np.int32))
    views = pa.ListViewArray.from_arrays(offsets[:-1], sizes, values)
    batch = pa.record_batch({"l": lists, "m": maps, "v": views})
    plan = ArrowCastPlan(batch.schema, Field(
        "row", "struct<l: large_serie<int64>, m: map<int32, int64>, v: serie_view<float64>>", False))
    back = plan.apply(batch).into_arrow_array()
    assert back.field("l").equals(pc.cast(lists, pa.large_list(pa.int64())))
    assert back.field("m").equals(pc.cast(maps, pa.map_(pa.int32(), pa.int64())))
    assert back.field("v").equals(pa.ListViewArray.from_arrays(offsets[:-1], sizes, pc.cast(values, pa.float64())))
    members = pa.UnionArray.from_sparse(pa.array(np.tile(np.array([0, 1], dtype=np.int8), rows)),
                                        [values, pa.array(np.full(2 * rows, 1.5))])
    cast = Serie.from_arrow_array(members).cast(Field("v", "union<a: int64, b: float32>", True)).into_arrow_array()
    assert cast.type == pa.sparse_union([pa.field("a", pa.int64()), pa.field("b", pa.float32())])
    even, odd = pa.array(np.arange(0, 2 * rows, 2)), pa.array(np.arange(1, 2 * rows, 2))
    assert pc.take(cast.field(0), even).equals(pc.take(pc.cast(values, pa.int64()), even))
    assert pc.take(cast.field(1), odd).equals(pa.array(np.full(rows, 1.5, dtype=np.float32)))


def test_dictionaries_and_runs_of_many_values_cast_at_any_length():
    """A dictionary or run-end column whose values alone outnumber the slot
    budget has its values cast in pieces; the keys and run ends stay."""
    n = BEYOND_SLOTS + 1
    values = pa.array(np.arange(n, dtype=np.int32))
    keys = pa.array(np.arange(n, dtype=np.int32)[::-1].copy())
    words = pa.DictionaryArray.from_arrays(keys, pc.cast(values, pa.string()))
    cast = Serie.from_arrow_array(words).cast(Field("v", "dictionary<int32, large_utf8>", True)).into_arrow_array()
    assert cast.indices.equals(keys) and cast.dictionary.equals(pc.cast(values, pa.large_string()))
    runs = pa.RunEndEncodedArray.from_arrays(pa.array(np.arange(1, n + 1, dtype=np.int32) * 2), values)
    cast = Serie.from_arrow_array(runs).cast(Field("v", "run_end_encoded<int32, int64>", True)).into_arrow_array()
    assert cast.run_ends.equals(runs.run_ends) and cast.values.equals(pc.cast(values, pa.int64()))


def test_expanding_columns_decode_at_any_length():
    """A dictionary or run-end column decoded into a plain column is cast in
    pieces of rows like any long column; a column stating more rows than the
    machine can hold is refused after its first piece, before memory runs out."""
    keys = pa.array(np.where(np.arange(BEYOND_SLOTS) % 7 == 3, -1, np.arange(BEYOND_SLOTS) % 5), pa.int32())
    words = pa.DictionaryArray.from_arrays(pc.if_else(pc.equal(keys, -1), None, keys), pa.array(["a", "", "bc", "d", "é"]))
    cast = Serie.from_arrow_array(words).cast(Field("v", "utf8", True)).into_arrow_array()
    assert cast.equals(pc.cast(words, pa.string()))
    runs = pa.RunEndEncodedArray.from_arrays(pa.array([3, 10, BEYOND_SLOTS], pa.int32()), pa.array([7, None, -2], pa.int32()))
    cast = Serie.from_arrow_array(runs).cast(Field("v", "int64", True)).into_arrow_array()
    assert cast.equals(pc.cast(pc.run_end_decode(runs), pa.int64()))
    stated = pa.RunEndEncodedArray.from_arrays(pa.array([2**50], pa.int64()), pa.array([7], pa.int64()))
    with pytest.raises(ValueError, match="Arrow cast column bytes during bounded materialization: a column cast in "
                                         "pieces holds its pieces and their join, more than the [0-9]+ bytes"):
        Serie.from_arrow_array(stated).cast(Field("v", "int64", False))


def _long_dictionary(rows, null_every):
    """A dictionary column of `rows` rows over 1000 texts, every
    `null_every`-th key null."""
    keys = np.arange(rows, dtype=np.int32) % 1000
    mask = np.arange(rows) % null_every == 0
    return pa.DictionaryArray.from_arrays(pa.array(keys, mask=mask), pa.array([f"w{i:03d}" for i in range(1000)]))


def _long_texts(rows):
    return pa.array([f"v{i % 1000:03d}" for i in range(rows)])


def _long_records(rows, absent_every):
    absent = pa.array(np.arange(rows) % absent_every == 0)
    return pa.StructArray.from_arrays([_long_dictionary(rows, 7)], ["d"], mask=absent)


def _distinct_records(rows):
    """A record column over a dictionary of `rows` distinct texts, every key
    live, every thousandth record absent."""
    keys = pa.array(np.arange(rows, dtype=np.int32)[::-1].copy())
    words = pa.DictionaryArray.from_arrays(keys, pc.cast(pa.array(np.arange(rows)), pa.string()))
    return pa.StructArray.from_arrays([words], ["d"], mask=pa.array(np.arange(rows) % 1000 == 0))


def _decoded(column):
    """A column's rows as plain text: a dictionary decoded, a record's
    dictionary child decoded under the record's absent rows."""
    if pa.types.is_struct(column.type):
        child = column.field(0).cast(pa.string())
        return pc.if_else(pc.is_null(column), pa.scalar(None, pa.string()), child)
    return column.cast(pa.string())


@pytest.mark.parametrize(
    "source, target, nullable, expected",
    [
        # A dictionary laid from text: its keys are the rows' own.
        (_long_texts, "dictionary<int32, utf8>", True, _decoded),
        # A required dictionary column's absent rows take the default text.
        (lambda rows: _long_dictionary(rows, 10), "dictionary<int32, utf8>", False,
         lambda a: pc.fill_null(_decoded(a), "")),
        # A required record's absent rows: its dictionary child is aligned
        # with the default row's, and half a million default rows are no
        # description past the budget.
        (lambda rows: _long_records(rows, 10), "struct<d: dictionary<int32, utf8>>", False, _decoded),
        (lambda rows: _long_records(rows, 2), "struct<d: dictionary<int32, utf8>>", False, _decoded),
        # The dictionary child merged with the default row's: four times the
        # rows, every value live, are no description past the budget either.
        (lambda rows: _distinct_records(4 * rows), "struct<d: dictionary<int32, utf8>>", False, _decoded),
    ],
    ids=["text into a dictionary", "required dictionary", "required record of a dictionary",
         "required record half absent", "required record of many values"],
)
def test_dictionary_results_of_long_columns_are_not_refused_for_their_length(source, target, nullable, expected):
    """The size budget bounds what a cast builds from a description; the keys
    of a dictionary result are the column's own rows, so a column past the
    slot budget becomes a dictionary column on every cast road."""
    array = source(BEYOND_SLOTS + 100_000)
    want = expected(array)
    batch = pa.record_batch({"v": array})
    root = Field("row", f"struct<v: {target}{'' if nullable else ' not null'}>", False)
    roads = {
        "cast": lambda: Serie.from_arrow_array(array).cast(Field("v", target, nullable)).into_arrow_array(),
        "batch plan": lambda: ArrowCastPlan(batch.schema, root).apply(batch).into_arrow_array().field("v"),
        "reader": lambda: next(iter(SerieReader.from_arrow_reader([batch], root))).into_arrow_array().field("v"),
    }
    for road, run in roads.items():
        cast = run()
        cast.validate(full=True)
        assert cast.null_count == 0 or nullable, road
        assert _decoded(cast).equals(want), road


@pytest.mark.parametrize(
    "stated, target, nullable",
    [
        (lambda: pa.Array.from_buffers(pa.null(), 10**12, [None]), "dictionary<int32, utf8>", True),
        (lambda: pa.RunEndEncodedArray.from_arrays(pa.array([2**50], pa.int64()), pa.array([None], pa.int64())),
         "dictionary<int32, int64>", False),
    ],
    ids=["nulls into a dictionary", "runs into a required dictionary"],
)
def test_a_dictionary_of_more_rows_than_memory_is_refused_after_its_first_piece(stated, target, nullable):
    """A column that states its rows by length alone still meets the budget:
    laid into a dictionary it is refused before memory runs out."""
    with pytest.raises(ValueError, match="Arrow cast column bytes during bounded materialization: a column cast in "
                                         "pieces holds its pieces and their join, more than the [0-9]+ bytes"):
        Serie.from_arrow_array(stated()).cast(Field("v", target, nullable))


def test_a_plain_pass_into_duration32_keeps_only_counts_it_holds():
    """duration64 and duration32 share their Arrow layout, so the cast passes
    the column through; a count beyond 32 bits still names no duration32."""
    column = Serie.from_arrow_array(pa.array([5, 2**40, None], pa.duration("s")))
    target = Field("v", "duration32(s)", True)
    assert column.cast(target).into_arrow_array().to_pylist() == [pa.scalar(5, pa.duration("s")).as_py(), None, None]
    with pytest.raises(ValueError, match="duration32 count must fit signed 32 bits"):
        column.cast(target, safe=False)


def _hidden_record_and_another():
    """A record whose absent row names a value no present row uses, and a
    second chunk over another dictionary."""
    hidden = pa.StructArray.from_arrays(
        [pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int32()), pa.array(["x", "y"]))], ["d"],
        mask=pa.array([True, False]))
    other = pa.StructArray.from_arrays(
        [pa.DictionaryArray.from_arrays(pa.array([0, 1], pa.int32()), pa.array(["z", "y"]))], ["d"])
    return hidden, other


RECORD_OF_DICTIONARY = "struct<d: dictionary<int32, large_utf8>>"


@pytest.mark.parametrize(
    "road, target, nullable, expected",
    [
        ("cast", RECORD_OF_DICTIONARY, True, [None, {"d": "y"}]),
        ("chunked cast", RECORD_OF_DICTIONARY, True, [None, {"d": "y"}, {"d": "z"}, {"d": "y"}]),
        # A required record's absent row takes the default record, whose
        # nullable dictionary child is null.
        ("cast", RECORD_OF_DICTIONARY, False, [{"d": None}, {"d": "y"}]),
        ("chunked cast", RECORD_OF_DICTIONARY, False, [{"d": None}, {"d": "y"}, {"d": "z"}, {"d": "y"}]),
        # A value that does not convert becomes a null row, not a null value.
        ("values", "dictionary<int32, int64>", True, [1, None, 1, None]),
    ],
)
def test_a_cast_dictionary_keeps_its_nulls_in_its_keys(road, target, nullable, expected):
    """The values of a cast dictionary hold no null, whether the rows were
    absent, filled with a null default or refused, so chunks of such columns
    still join."""
    hidden, other = _hidden_record_and_another()
    field = Field("v", target, nullable)
    if road == "cast":
        cast = Serie.from_arrow_array(hidden).cast(field).into_arrow_array()
    elif road == "chunked cast":
        chunks = ChunkedSerie.from_series([Serie.from_arrow_array(hidden), Serie.from_arrow_array(other)])
        cast = chunks.cast(field).into_serie().into_arrow_array()
    else:
        texts = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0, None], pa.int32()), pa.array(["1", "a"]))
        cast = Serie.from_arrow_array(texts).cast(field).into_arrow_array()
    cast.validate(full=True)
    dictionary = cast.field(0) if pa.types.is_struct(cast.type) else cast
    assert dictionary.dictionary.null_count == 0
    assert cast.to_pylist() == expected
