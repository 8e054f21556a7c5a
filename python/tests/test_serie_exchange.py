"""Series built from fields and Arrow data, and handed back to pyarrow,
pandas, polars and NumPy: the type zoo round-trips with nulls and slices,
and Arrow buffers are shared in both directions."""

import array
import decimal
import dataclasses
import uuid

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from test_serie_arrow import ZOO, _addresses, _same

from kestrum._native import ChunkedSerie, DataType, Field, Records, Serie, SerieReader, StructSerie


def _no_ext(array):
    return array.storage if isinstance(array.type, pa.ExtensionType) else array


# ---- pyarrow both ways -----------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(ZOO))
@pytest.mark.parametrize("window", [None, (1, 2)], ids=["whole", "slice"])
def test_pyarrow_round_trip_shares_buffers(name, window):
    source = ZOO[name]
    if window is not None:
        source = source.slice(*window)
    s = Serie.from_arrow_array(source)
    assert s.field.name == "item"
    # Nulls a union, dictionary or run-end array keeps in its children count.
    assert s.field.nullable == any(v is None for v in source.to_pylist())
    back = s.into_arrow_array()
    assert _same(_no_ext(back), _no_ext(source))
    assert back.offset == source.offset
    assert _addresses(_no_ext(back)) == _addresses(_no_ext(source))
    # The generic entry takes the same array the same way.
    again = Serie.from_(source).into_arrow_array()
    assert _addresses(_no_ext(again)) == _addresses(_no_ext(source))


@pytest.mark.parametrize("name", sorted(ZOO))
def test_serie_slices_leave_as_pyarrow_slices(name):
    source = ZOO[name]
    back = Serie.from_arrow_array(source)[1:2].into_arrow_array()
    assert _same(_no_ext(back), _no_ext(source.slice(1, 1)))
    assert _addresses(_no_ext(back)) == _addresses(_no_ext(source.slice(1, 1)))


def test_capsule_exporters_and_refusals():
    class Exporter:
        def __init__(self, array):
            self.array = array

        def __arrow_c_array__(self, requested_schema=None):
            return self.array.__arrow_c_array__()

    source = pa.array([1, None, 3])
    s = Serie.from_arrow_array(Exporter(source))
    assert _addresses(s.into_arrow_array()) == _addresses(source)
    assert Serie.from_(Exporter(source)).as_py() == [1, None, 3]

    class Bad:
        def __arrow_c_array__(self, requested_schema=None):
            return (1, 2)

    with pytest.raises(TypeError, match=r"^Expected __arrow_c_array__ to return a tuple of \(schema, array\) capsules\.$"):
        Serie.from_arrow_array(Bad())
    with pytest.raises(TypeError, match="^Expected instance of pyarrow.lib.Array, got builtins.list$"):
        Serie.from_arrow_array([1, 2])


def test_arrays_taken_under_a_field():
    source = pa.array([1, 2, 3])
    s = Serie.from_arrow_array(source, "n: int64")
    assert s.field.name == "n" and _addresses(s.into_arrow_array()) == _addresses(source)


# Absent rows are counted as the layout shows them: its own validity, or the
# logical nulls of dictionary, run-end and union arrays (which carry none).
@pytest.mark.parametrize("array, absent", [
    (pa.array([1, None, 3, None, None, 6, 7, 8, 9, 10]), 3),
    (pa.DictionaryArray.from_arrays(pa.array([0, None, 0], pa.int32()), pa.array(["a"])), 1),
    (pa.RunEndEncodedArray.from_arrays(pa.array([2, 3], pa.int32()), pa.array([None, 1])), 2),
    (pa.UnionArray.from_sparse(pa.array([0, 0], pa.int8()), [pa.array([None, 1])]), 1),
], ids=["int64", "dictionary", "run-end", "union"])
def test_a_required_field_refuses_an_array_with_absent_rows(array, absent):
    field = pa.field("n", array.type, nullable=False)
    message = f"incompatible Arrow record schema: column n is not null, got {absent} absent of {len(array)} rows"
    with pytest.raises(ValueError, match=f"^{message}$"):
        Serie.from_arrow_array(array, field)


REQUIRED_A = pa.struct([pa.field("a", pa.int64(), nullable=False)])
REQUIRED_ITEMS = pa.list_(pa.field("item", pa.int64(), nullable=False))


# A required field below a record or a list is held to the same rule, over
# the rows its parent holds: a child row under an absent record, and an item
# outside every row, are not the child's.
@pytest.mark.parametrize("take, refused", [
    (lambda: Serie.from_arrow_array(pa.StructArray.from_arrays([pa.array([1, None, 3])], fields=list(REQUIRED_A))),
     "column a is not null, got 1 absent of 3 rows"),
    (lambda: Serie.from_arrow_batch(pa.record_batch(
        [pa.array([1, None])], schema=pa.schema([pa.field("n", pa.int64(), nullable=False)]))),
     "column n is not null, got 1 absent of 2 rows"),
    (lambda: Serie.from_arrow_array(pa.ListArray.from_arrays(
        pa.array([0, 2, 3], pa.int32()), pa.array([1, None, 2]), type=REQUIRED_ITEMS)),
     "column item is not null, got 1 absent of 3 rows"),
    (lambda: Serie.from_arrow_array(pa.StructArray.from_arrays(
        [pa.array([1, None, 3])], fields=list(REQUIRED_A), mask=pa.array([False, True, False]))), None),
    (lambda: Serie.from_arrow_array(pa.ListArray.from_arrays(
        pa.array([0, 1, 2], pa.int32()), pa.array([1, None, 2]), type=REQUIRED_ITEMS).slice(0, 1)), None),
], ids=["record child", "batch column", "list item", "child under an absent record", "item outside the rows"])
def test_required_fields_below_records_and_lists(take, refused):
    if refused is None:
        take().into_arrow_array().validate(full=True)
        return
    with pytest.raises(ValueError, match=f"^incompatible Arrow record schema: {refused}$"):
        take()


def test_arrow_scalars_and_their_refusals():
    assert Serie.from_arrow_array(pa.array([7])).into_arrow_scalar() == pa.scalar(7)
    with pytest.raises(ValueError, match="an Arrow scalar is exactly one row, got 2$"):
        Serie.from_arrow_array(pa.array([7, 8])).into_arrow_scalar()
    s = Serie.from_(pa.scalar("x"))
    assert s.field.name == "value" and s.as_py() == ["x"]


@pytest.mark.parametrize(
    "export",
    ["into_arrow_array", "into_arrow_scalar", "into_numpy", "into_arrow_batch", "into_arrow_reader",
     "into_arrow_table", "into_pandas", "into_polars"],
)
def test_every_export_of_a_run_is_refused(export):
    with pytest.raises(ValueError, match="a schema-free run declares no field$"):
        getattr(Serie([1]), export)()


# ---- Batches, streams and frames -----------------------------------------------------------


def test_batches_in_and_out():
    batch = pa.record_batch({"a": [1, 2], "b": ["x", None]})
    s = Serie.from_arrow_batch(batch)
    assert type(s) is StructSerie and s.field.name == "row" and s.names == ["a", "b"]
    out = s.into_arrow_batch()
    assert out.equals(batch)
    assert _addresses(out.column(0)) == _addresses(batch.column(0))
    one = Serie.from_arrow_array(pa.array([1, 2]), "x: int64").into_arrow_batch()
    assert one.schema.names == ["x"]
    with pytest.raises(TypeError, match="^expected a pyarrow.RecordBatch, got pyarrow.lib.Table$"):
        Serie.from_arrow_batch(pa.table(batch))
    with pytest.raises(ValueError, match='record column "item" holds 1 absent rows'):
        Serie.from_arrow_array(pa.array([{"a": 1}, None])).into_arrow_batch()


@pytest.mark.parametrize("export", ["into_arrow_batch", "into_arrow_reader", "into_arrow_table"])
def test_a_dictionary_of_uuids_crosses_in_every_batch_form(export):
    source = ZOO["uuid_dictionary"]
    out = getattr(Serie.from_arrow_array(source), export)()
    if export == "into_arrow_reader":
        out = out.read_all()
    assert out.schema.field(0).type == pa.dictionary(pa.int32(), pa.uuid())
    column = out.column(0)
    assert (column if export == "into_arrow_batch" else column.chunk(0)).equals(source)
    assert Serie.from_(out).child("item").into_arrow_array().equals(source)


def test_a_dictionary_of_uuids_crosses_from_native_readers():
    source = pa.table({"u": ZOO["uuid_dictionary"]})
    out = Records.from_arrow_reader(source).into_arrow_reader()
    assert out.schema.field(0).type == pa.dictionary(pa.int32(), pa.uuid())
    assert out.read_all().column(0).to_pylist() == source.column(0).to_pylist()


_UUIDS = pa.array([uuid.UUID(int=7).bytes, None, uuid.UUID(int=9).bytes], pa.uuid())


@pytest.mark.parametrize("values", [
    _UUIDS,
    pa.DictionaryArray.from_arrays(pa.array([1, None, 0], pa.int32()), _UUIDS.take([0, 2])),
], ids=["uuid", "dictionary of uuid"])
@pytest.mark.parametrize("run_ends", [pa.int16(), pa.int32(), pa.int64()])
def test_uuids_below_a_run_end_keep_their_kind(values, run_ends):
    source = pa.RunEndEncodedArray.from_arrays(pa.array([2, 3, 5], run_ends), values)
    column = Serie.from_arrow_array(source)
    assert column.field.dtype == DataType.from_arrow(source.type)
    assert column.field.dtype.into_arrow() == source.type
    back = column.into_arrow_array()
    assert back.type == source.type and back.to_pylist() == source.to_pylist()
    assert column.as_py() == [None if u is None else str(u) for u in source.to_pylist()]
    assert column.into_arrow_batch().schema.field(0).type == source.type


def test_streams_drain_into_one_column_or_chunks():
    batches = [pa.record_batch({"a": [i, i + 1]}) for i in range(0, 6, 2)]
    table = pa.Table.from_batches(batches)
    s = Serie.from_(table)
    assert type(s) is StructSerie and s.child("a").as_py() == list(range(6))
    c = ChunkedSerie.from_(table)
    assert c.num_chunks == 3
    assert Serie.from_arrow_reader(pa.RecordBatchReader.from_batches(table.schema, batches)).child("a").as_py() == list(
        range(6)
    )
    assert ChunkedSerie.from_arrow_reader(batches).num_chunks == 3
    assert c.into_arrow_table().to_batches() == table.to_batches()
    assert len(c.into_arrow_table().to_batches()) == 3
    with pytest.raises(TypeError, match="^expected rows, got one mapping; wrap it in a list"):
        Serie.from_arrow_reader({"a": 1})
    with pytest.raises(TypeError, match="^expected rows as a pyarrow RecordBatchReader"):
        Serie.from_arrow_reader(5)
    with pytest.raises(ValueError, match="^expected at least one item to take a schema from, got an empty iterable$"):
        Serie.from_arrow_reader([])
    with pytest.raises(ValueError, match="^expected every item of a sequence of batches to name batches too, got dict$"):
        Serie.from_arrow_reader([batches[0], {"a": 1}])


# A sequence whose second item names no batches yields the first item's
# batches, then fails once with the refusal's own text, then ends.
# Rows whose first item is a record are records throughout: a later item is
# refused as a record is, whatever else it might stream.
@pytest.mark.parametrize(
    "later, message",
    [
        (pa.table({"a": [2]}), "expected a row as a mapping, got a sequence of values and no field on the options "
                               "naming the columns they fill"),
        (5, "expected a row as a mapping of column to value, or as a sequence of values, got a value that is neither"),
        ("x", "expected a row as a mapping or a sequence of its values, got a string"),
    ],
    ids=["table", "number", "text"],
)
def test_rows_that_begin_with_a_record_are_records_throughout(later, message):
    with pytest.raises(TypeError) as refused:
        Serie.from_arrow_reader([{"a": 1}, later])
    assert str(refused.value) == message


def test_a_reader_over_batches_refuses_an_item_that_is_none():
    batch = pa.record_batch({"a": [1, 2]})
    pulled = iter(SerieReader.from_arrow_reader([batch, 5]))
    assert next(pulled).child("a").as_py() == [1, 2]
    with pytest.raises(ValueError) as refused:
        next(pulled)
    assert str(refused.value) == "expected every item of a sequence of batches to name batches too, got int"
    assert list(pulled) == []


# A list of batches, tables or mappings, and an iterator of them, are rows
# (the batches' own columns), as the reader constructors take them; a list
# of plain values stays one column of them.
@pytest.mark.parametrize("value", [
    lambda b: [b, b],
    lambda b: (b, b),
    lambda b: iter([b, b]),
    lambda b: [pa.table(b), pa.table(b)],
    lambda b: [{"a": 1}, {"a": 2}, {"a": 1}, {"a": 2}],
], ids=["list", "tuple", "iterator", "tables", "mappings"])
def test_a_sequence_of_batches_is_read_as_their_rows(value):
    batch = pa.record_batch({"a": [1, 2]})
    read = [s.child("a").as_py() for s in SerieReader.from_(value(batch))]
    assert sum(read, []) == [1, 2, 1, 2]


def test_records_become_batches():
    records = [{"a": i, "b": str(i)} for i in range(3)] + [Rec(3, "3")]
    s = Serie.from_arrow_reader(records)
    assert s.child("a").as_py() == [0, 1, 2, 3] and s.child("b").as_py() == ["0", "1", "2", "3"]
    assert ChunkedSerie.from_arrow_reader(iter(records)).num_chunks == 1


def test_a_stream_of_batches_with_another_schema_is_read_under_the_first():
    first = pa.record_batch({"a": [1]})
    other = pa.record_batch({"a": ["x"]})
    assert Serie.from_arrow_reader([first, other]).child("a").as_py() == [1, None]
    with pytest.raises(ValueError):
        Serie.from_arrow_reader([first, other], safe=False)
    # The reader over an iterable casts its later batches under its own safe=.
    assert [s.child("a").as_py() for s in SerieReader.from_(iter([first, other]))] == [[1], [None]]
    with pytest.raises(ValueError, match="Failed to parse string: 'x' as a scalar of type int64"):
        list(SerieReader.from_(iter([first, other]), safe=False))
    chunks = ChunkedSerie.from_arrow_reader([first, pa.record_batch({"b": [1]})])
    assert chunks.field == Field("row", "struct<a: int64>", False)
    assert chunks.into_serie().child("a").as_py() == [1, None]


def test_pandas_and_polars_round_trips():
    table = pa.table({"i": [1, None, 3], "s": ["a", "b", None], "f": [1.5, 2.5, None]})
    frame = table.to_pandas()
    s = Serie.from_(frame)
    assert s.into_pandas().equals(frame)
    pframe = pl.from_arrow(table)
    s2 = Serie.from_(pframe)
    assert s2.into_polars().equals(pframe)
    assert Serie.from_(pd.Series([1, 2, None])).as_py() == [1, 2, None]
    assert Serie.from_(pl.Series("p", [1, None])).as_py() == [1, None]
    col = Serie.from_arrow_array(pa.array([1, None], pa.int64()), "x: int64")
    assert list(col.into_pandas().columns) == ["x"]
    assert col.into_polars()["x"].to_list() == [1, None]


def test_polars_series_keeps_its_buffers():
    ps = pl.Series("p", [1, 2, 3], dtype=pl.Int64)
    arrow = ps.to_arrow()
    s = Serie.from_(ps)
    assert _addresses(s.into_arrow_array()) == _addresses(arrow)
    back = pl.from_arrow(s.into_arrow_array())
    assert back.to_list() == [1, 2, 3]


def test_numpy_in_and_out():
    np = pytest.importorskip("numpy")
    values = np.arange(5, dtype=np.int64)
    s = Serie.from_(values)
    assert s.as_py() == list(range(5))
    assert (s.into_numpy() == values).all()
    with pytest.raises(TypeError, match="^expected a one-dimensional numpy array; Arrow has no 2-dimensional"):
        Serie.from_(values.reshape(5, 1))
    structured = np.array([(1, 2.0)], dtype=[("a", "i8"), ("b", "f8")])
    rec = Serie.from_(structured)
    assert rec.field.name == "row" and rec.names == ["a", "b"]
    assert Serie.from_arrow_array(pa.array([1, None])).into_numpy().tolist()[0] == 1


# ---- Construction from fields and values --------------------------------------------------


def test_columns_from_fields():
    f = Field("x", "int64", False)
    assert len(Serie.empty(f)) == 0
    assert len(Serie.with_capacity(f, 1000)) == 0
    with pytest.raises(OverflowError):
        Serie.with_capacity(f, -1)
    assert Serie.from_default(f).as_py() == [0]
    assert len(Serie.from_default(f, 0)) == 0
    assert Serie.from_default(f, 3).as_py() == [0, 0, 0]
    assert type(Serie.empty("s: struct<a: int64>")) is StructSerie


def test_columns_from_values():
    s = Serie.from_([1, 2, 3])
    assert s.field.name == "item" and s.as_py() == [1, 2, 3]
    with pytest.raises(ValueError, match="cannot infer an array item Field from an empty Sequence; pass a Field"):
        Serie.from_([])
    assert len(Serie.from_([], "x: int64")) == 0
    five = Serie.from_(5)
    assert five.field.name == "value" and five.as_py() == [5]
    assert Serie.from_(None).field.nullable
    with pytest.raises(TypeError, match="^expected a pyarrow Scalar, Array, ChunkedArray, RecordBatch"):
        Serie.from_(object())


@pytest.mark.parametrize(
    "options, message",
    [
        ({"nullability": "  STRICT "}, None),
        ({"nullability": "strictly"}, 'expected one of default, strict, got "strictly"'),
        ({"representation": "Bits"}, None),
        ({"representation": "val"}, 'invalid representation expression at byte 0: expected one of value, bits, got "val"'),
    ],
)
def test_cast_options_are_read_first(options, message):
    if message is None:
        Serie.from_([1], **options)
    else:
        with pytest.raises(ValueError, match=message):
            Serie.from_(object(), **options)
    with pytest.raises(TypeError):
        Serie.from_([1], safe="yes")


# ---- ChunkedSerie ----------------------------------------------------------------------------


def test_chunked_arrays_in_and_out():
    chunked = pa.chunked_array([pa.array([1, None]), pa.array([3, 4, 5])])
    c = ChunkedSerie.from_arrow_chunked_array(chunked)
    assert c.num_chunks == 2 and len(c) == 5 and c.field.nullable
    out = c.into_arrow_chunked_array()
    assert out.equals(chunked)
    for a, b in zip(out.chunks, chunked.chunks):
        assert _addresses(a) == _addresses(b)
    empty = ChunkedSerie.from_arrow_chunked_array(pa.chunked_array([], pa.int64()))
    assert empty.num_chunks == 0 and empty.field.name == "item"
    assert empty.into_arrow_chunked_array().type == pa.int64()
    with pytest.raises(ValueError, match='^incompatible Arrow record schema: chunk 1 of "item" is utf8, and the first '
                       'chunk int64; pass a field to cast into$'):
        ChunkedSerie.from_arrow_chunked_array([pa.array([1]), pa.array(["x"])])
    with pytest.raises(ValueError, match="^incompatible Arrow record schema: a chunked serie of no array names no field; "
                       "pass one$"):
        ChunkedSerie.from_arrow_chunked_array([])
    with pytest.raises(TypeError, match="^expected a pyarrow.ChunkedArray, an Arrow array, or an iterable"):
        ChunkedSerie.from_arrow_chunked_array(5)
    joined = Serie.from_(chunked)
    assert joined.as_py() == [1, None, 3, 4, 5]


@pytest.mark.parametrize("window, pieces", [
    (lambda c: c.slice(1, 3), [[2], [], [3, 4]]),
    (lambda c: c[0:6], [[1, 2], [], [3, 4, 5, 6]]),
    (lambda c: c[2:], [[3, 4, 5, 6]]),
])
def test_chunked_windows_keep_empty_chunks_between_their_edges(window, pieces):
    arrays = [pa.array([1, 2]), pa.array([], pa.int64()), pa.array([3, 4, 5, 6]), pa.array([], pa.int64())]
    c = ChunkedSerie.from_series([Serie.from_arrow_array(a) for a in arrays])
    assert [chunk.as_py() for chunk in window(c).chunks] == pieces


def test_chunked_reads_and_windows():
    c = ChunkedSerie.from_series([Serie.from_arrow_array(pa.array([1, 2])), Serie.from_arrow_array(pa.array([3, 4, 5]))])
    assert c.get(5) is None
    for read in (c.scalar, c.is_null):
        with pytest.raises(ValueError, match="^invalid record value at item: row 5 is past the end of 5 rows$"):
            read(5)
    assert c[-1].as_py() == 5 and c.scalar(2).as_py() == 3
    part = c.slice(1, 3)
    assert [ch.as_py() for ch in part.chunks] == [[2], [3, 4]]
    assert c[0:5].num_chunks == 2
    with pytest.raises(ValueError, match="^a ChunkedSerie slices with a step of 1 only$"):
        c[::2]
    with pytest.raises(TypeError, match="^ChunkedSerie indexes must be int$"):
        c[True]
    assert c.as_py() == [1, 2, 3, 4, 5] and 4 in c and 9 not in c
    assert c.chunk(2) is None
    with pytest.raises(OverflowError):
        c.chunk(-1)
    assert c == Serie([1, 2, 3, 4, 5])
    assert c.into_serie().as_py() == [1, 2, 3, 4, 5]


def test_a_join_whose_dictionary_outgrows_its_key_is_refused():
    def chunk(values):
        keys = pa.array(range(len(values)), pa.int8())
        return Serie.from_arrow_array(pa.DictionaryArray.from_arrays(keys, pa.array(values)))

    first = chunk([f"a{i}" for i in range(100)])
    # 20 of these values are the first chunk's: the two gather 180.
    second = chunk([f"a{i}" for i in range(80, 100)] + [f"b{i}" for i in range(80)])
    chunked = ChunkedSerie.from_series([first, second])
    # Every road that joins chunks into one column refuses alike.
    for join in (chunked.into_serie, lambda: Serie.from_(chunked),
                 lambda: Serie.from_(chunked.into_arrow_chunked_array())):
        with pytest.raises(ValueError, match=r'^unsupported Arrow record datatype serie: joining 2 chunks of "item" '
                                             r'gathers 180 dictionary values at \$, past the largest int8 key \(127\)$'):
            join()
    assert len(ChunkedSerie.from_series([first, chunk([f"a{i}" for i in range(100)])]).into_serie()) == 200


def test_chunked_object_pickles_copies_and_pushes():
    c = ChunkedSerie.from_serie(Serie.from_arrow_array(pa.array([{"a": 1}])))
    assert type(c.into_serie()) is StructSerie
    assert c.child("a").as_py() == [1]
    back = pickle_round(c)
    assert back == c and back.num_chunks == 1
    d = __import__("copy").copy(c)
    d.push_chunk(Serie.from_arrow_array(pa.array([{"a": 2}])))
    assert d.num_chunks == 2 and c.num_chunks == 1
    with pytest.raises(ValueError, match="a schema-free run declares no field$"):
        d.push_chunk(Serie([1]))
    with pytest.raises(ValueError, match="a schema-free run declares no field$"):
        ChunkedSerie.from_serie(Serie([1]))
    with pytest.raises(TypeError, match="^expected every chunk to be a Serie, got <class 'int'>$"):
        ChunkedSerie.from_series([1])
    # Every item is taken as a Serie before any is judged a column.
    with pytest.raises(TypeError, match="^expected every chunk to be a Serie, got <class 'int'>$"):
        ChunkedSerie.from_series([Serie([1]), 1])
    with pytest.raises(ValueError, match="^incompatible Arrow record schema:.* names no field; pass one$"):
        ChunkedSerie.from_series([])
    e = ChunkedSerie.empty("x: int64")
    assert len(e) == 0 and e.num_chunks == 0
    assert repr(e).startswith("ChunkedSerie.from_series([], Field.from_str(")
    assert e.into_arrow_table().num_rows == 0


@pytest.mark.parametrize("build, layout", [
    (lambda: ChunkedSerie.empty("x: union<>"), "sparse_union<>"),
    (lambda: ChunkedSerie.from_series([], "x: list<union<>>"), "list<item: sparse_union<>>"),
])
def test_a_field_with_a_union_of_no_member_lays_out_no_column(build, layout):
    with pytest.raises(ValueError) as refused:
        build()
    assert str(refused.value) == ("unsupported Arrow record datatype serie: column x lays out as "
                                  f"{layout}, and a union of no member lays out no column")
    assert len(ChunkedSerie.empty("x: union<a: int8>")) == 0


def test_chunks_of_one_layout_join_whatever_their_item_names():
    items = Serie.from_(pa.array([[1]], pa.list_(pa.field("item", pa.int64()))))
    elements = Serie.from_(pa.array([[2]], pa.list_(pa.field("element", pa.int64()))))
    c = ChunkedSerie.from_series([items, elements])
    assert c.num_chunks == 2 and c.as_py() == [[1], [2]]
    assert [chunk.field for chunk in c.chunks] == [c.field, c.field]
    with pytest.raises(ValueError, match='^incompatible Arrow record schema: chunk 1 of "item" is utf8, and the first '
                       'chunk int64; pass a field to cast into$'):
        ChunkedSerie.from_series([Serie.from_([1]), Serie.from_(["x"])])


def _words_in_a_union(words):
    d = pa.array(words).dictionary_encode().cast(pa.dictionary(pa.int8(), pa.string()))
    return pa.UnionArray.from_sparse(pa.array([0] * len(words), pa.int8()), [d], ["m"])


def test_joined_dictionaries_inside_a_union_fit_their_key_unless_every_chunk_shares_one():
    shared = _words_in_a_union([f"v{i}" for i in range(100)])
    joined = ChunkedSerie.from_(pa.chunked_array([shared, shared, shared])).into_serie()
    assert joined.as_py() == shared.to_pylist() * 3
    apart = pa.chunked_array([shared, _words_in_a_union([f"w{i}" for i in range(28)])])
    with pytest.raises(ValueError, match=r'^unsupported Arrow record datatype serie: joining 2 chunks of "item" gathers 128 '
                                         r'dictionary values at \$\.m, past the largest int8 key \(127\)$'):
        ChunkedSerie.from_(apart).into_serie()


def pickle_round(value):
    import pickle

    return pickle.loads(pickle.dumps(value))


# ---- Frames on the type zoo ------------------------------------------------------------------


def _table(name):
    return pa.table({name: ZOO[name]})


def _frame_round_trip_holds(to_frame, from_frame, name):
    # A layout counts when pyarrow's own trip through the frame keeps it.
    try:
        peer = pa.table(from_frame(to_frame(_table(name))))
    except BaseException:  # polars answers what it lacks with a panic
        return False
    return peer.column(0).type == ZOO[name].type and peer.column(0).to_pylist() == ZOO[name].to_pylist()


@pytest.mark.parametrize("name", sorted(ZOO))
def test_the_zoo_through_polars_and_pandas(name):
    s = Serie.from_arrow_array(ZOO[name], Field.from_arrow(pa.field(name, ZOO[name].type)))
    for to_frame, from_frame, ours in [
        (pl.from_arrow, lambda f: f.to_arrow(), "into_polars"),
        (lambda t: t.to_pandas(), pa.Table.from_pandas, "into_pandas"),
    ]:
        if not _frame_round_trip_holds(to_frame, from_frame, name):
            continue
        frame = getattr(s, ours)()
        back = Serie.from_(frame).child(name)
        assert back.as_py() == s.as_py(), ours


def test_shared_buffers_are_released_with_their_last_holder():
    base = pa.total_allocated_bytes()
    array = pa.array(range(100_000))
    s = Serie.from_arrow_array(array)
    c = ChunkedSerie.from_(pa.chunked_array([array, array]))
    out = [s.into_arrow_array(), s.into_arrow_table(), c.into_arrow_table(), s[10:20].into_arrow_array()]
    del array
    assert pa.total_allocated_bytes() > base
    del s, c, out
    assert pa.total_allocated_bytes() == base


# ---- SerieReader ------------------------------------------------------------------------------


def _batches(n=3):
    return [pa.record_batch({"a": [i, i + 1], "b": ["x", None]}) for i in range(0, 2 * n, 2)]


def test_a_reader_yields_one_record_column_per_batch():
    from kestrum._native import SerieReader

    batches = _batches()
    reader = SerieReader.from_arrow_reader(pa.RecordBatchReader.from_batches(batches[0].schema, batches))
    assert reader.field.name == "row"
    assert repr(reader).startswith("SerieReader(field=")
    columns = list(reader)
    assert [type(c) for c in columns] == [StructSerie] * 3
    assert [c.child("a").as_py() for c in columns] == [[0, 1], [2, 3], [4, 5]]
    assert _addresses(columns[0].child("a").into_arrow_array()) == _addresses(batches[0].column(0))
    with pytest.raises(TypeError):
        hash(reader)


def test_a_reader_hands_its_rest_over_once():
    from kestrum._native import SerieReader

    batches = _batches(4)
    reader = SerieReader.from_arrow_reader(pa.Table.from_batches(batches))
    next(reader), next(reader)
    rest = reader.into_arrow_reader()
    assert [b.column(0).to_pylist() for b in rest] == [[4, 5], [6, 7]]
    assert list(reader) == []
    with pytest.raises(ValueError, match="^SerieReader was already handed over by into_arrow_reader$"):
        reader.into_arrow_reader()
    assert reader.field.name == "row" and repr(reader).startswith("SerieReader(field=")


def test_readers_over_columns_chunks_and_values():
    from kestrum._native import SerieReader

    single = list(SerieReader.from_serie(Serie.from_arrow_array(pa.array([1, 2]), "x: int64")))
    assert len(single) == 1 and single[0].field.name == "row" and single[0].names == ["x"]
    record = Serie.from_arrow_batch(_batches(1)[0])
    assert list(SerieReader.from_serie(record))[0] == record
    with pytest.raises(ValueError, match="a schema-free run declares no field$"):
        SerieReader.from_serie(Serie([1]))
    chunked = ChunkedSerie.from_arrow_reader(_batches(3))
    assert len(list(SerieReader.from_chunked(chunked))) == 3
    assert len(list(SerieReader.from_(pa.Table.from_batches(_batches(2))))) == 2
    assert list(SerieReader.from_([1, 2]))[0].child("item").as_py() == [1, 2]


def test_column_constructors_consume_a_reader():
    from kestrum._native import SerieReader

    reader = SerieReader.from_arrow_reader(_batches(3))
    s = Serie.from_(reader)
    assert s.child("a").as_py() == [0, 1, 2, 3, 4, 5]
    with pytest.raises(ValueError, match="^SerieReader was already handed over by into_arrow_reader$"):
        Serie.from_(reader)
    assert ChunkedSerie.from_(SerieReader.from_arrow_reader(_batches(3))).num_chunks == 3


@pytest.mark.parametrize("take", [
    lambda root: Serie.from_arrow_batch(_batches(1)[0], root),
    lambda root: Serie.from_arrow_reader(_batches(), root),
], ids=["batch", "stream"])
def test_a_nullable_root_is_no_table_for_batches_or_streams(take):
    with pytest.raises(ValueError, match='^invalid record value at row: cast target "row" is not a non-null record '
                                         'root, so it is not a table$'):
        take(Field("row", "struct<a: int64, b: utf8>", True))
    assert take(Field("row", "struct<a: utf8, b: utf8>", False)).child("a").as_py()[:2] == ["0", "1"]


def test_a_root_the_stream_needs_a_cast_for_casts_every_batch():
    from kestrum._native import SerieReader

    # The cast compiled for the stream refuses a nullable root, and a root of
    # no record, in its own words, before any batch is pulled.
    with pytest.raises(ValueError, match="^incompatible Arrow record schema: record-batch cast target Struct Field "
                                         "must be non-nullable$"):
        SerieReader.from_arrow_reader(_batches(), Field("row", "struct<a: int64, b: utf8>", True))
    with pytest.raises(ValueError, match='^incompatible Arrow record schema: record-batch cast target "row" must have '
                                         'a struct datatype$'):
        SerieReader.from_arrow_reader(_batches(), Field("row", "int64", False))
    cast = SerieReader.from_arrow_reader(_batches(), Field("row", "struct<a: utf8, b: utf8>", False))
    assert [s.child("a").as_py() for s in cast] == [["0", "1"], ["2", "3"], ["4", "5"]]
    renamed = SerieReader.from_arrow_reader(_batches(1), Field("r", "struct<a: int64, b: utf8>", False))
    assert list(renamed)[0].field.name == "r"


def test_a_reader_is_finished_by_its_end_or_by_a_failed_pull():
    from kestrum._native import SerieReader

    root = Field("row", "struct<a: utf8>", False)

    def failing():
        yield pa.record_batch({"a": [1]})
        raise KeyError("boom")
        yield pa.record_batch({"a": [2]})

    reader = SerieReader.from_arrow_reader(failing(), root)
    assert next(reader).child("a").as_py() == ["1"]
    with pytest.raises(ValueError, match="KeyError: 'boom'"):
        next(reader)
    assert list(reader) == []
    assert reader.field == root

    drained = SerieReader.from_arrow_reader(_batches(2))
    assert len(list(drained)) == 2
    rest = drained.into_arrow_reader()
    assert rest.schema.names == ["a", "b"] and rest.read_all().num_rows == 0


# ---- Scalars as Arrow data --------------------------------------------------------------------


@dataclasses.dataclass
class Rec:
    a: int
    b: object


def test_scalar_fields_inferred_from_values():
    from kestrum._native import Scalar

    assert Scalar.from_(None).into_field().nullable
    one = Scalar.from_(1).into_field()
    assert one.name == "value" and not one.nullable
    assert Scalar.from_([1, None]).into_array_field().nullable
    with pytest.raises(ValueError, match="cannot infer an array item Field from an empty Sequence; pass a Field$"):
        Scalar.from_([]).into_array_field()
    with pytest.raises(ValueError, match="got string$"):
        Scalar.from_("x").into_array_field()
    root = Scalar.from_([Rec(1, "x"), Rec(2, None)]).into_struct_field()
    assert root.name == "row" and not root.nullable
    with pytest.raises(ValueError, match="positional Sequence rows cannot infer field names; pass a Struct Field$"):
        Scalar.from_([1]).into_struct_field()


def test_scalars_leave_as_pyarrow_objects():
    from kestrum._native import Scalar

    assert Scalar.from_(5).into_arrow_scalar() == pa.scalar(5)
    assert Scalar.from_(5).into_arrow_scalar("v: int8").type == pa.int8()
    with pytest.raises(ValueError):
        Scalar.from_("x").into_arrow_scalar("v: int8")
    assert Scalar.from_([1, None]).into_arrow_array().to_pylist() == [1, None]
    with pytest.raises(ValueError, match="^expected an outer Sequence to lay out as an Arrow column, got "):
        Scalar.from_(1).into_arrow_array()
    rows = Scalar.from_([Rec(1, "x"), Rec(2, None)])
    table = rows.into_arrow_table()
    assert table.num_rows == 2 and len(table.to_batches()) == 1
    assert table.column("a").to_pylist() == [1, 2]
    assert rows.into_arrow_batch().schema.names == ["a", "b"]
    assert Scalar.from_(3).as_serie() is None
    assert Scalar.from_([1, 2]).as_serie().as_py() == [1, 2]


def test_a_sequence_taken_from_a_column_keeps_the_column():
    from kestrum._native import Scalar, SerieSerie, StructSerie

    lists = Serie.from_arrow_array(pa.array([[1, 2], [3]], pa.list_(pa.int8())))
    for held in (Scalar.from_(lists), Scalar.from_([lists]).at(0)):
        back = held.as_serie()
        assert type(back) is SerieSerie and back.field == lists.field
        # The column's own field, not one inferred from its rows.
        assert held.into_array_field() == lists.field
        assert held.into_arrow_array().type == pa.list_(pa.int8())
    # A pyarrow array gives the rows a Serie of it gives: records by name.
    structs = pa.array([{"a": 1}], pa.struct([("a", pa.int32())]))
    assert Scalar.from_(structs) == Scalar.from_(Serie.from_arrow_array(structs))
    assert type(Scalar.from_(structs).as_serie()) is StructSerie


def test_a_missing_frame_package_is_named_before_anything_is_exported(monkeypatch):
    import builtins

    real_import = builtins.__import__

    def no_pandas(name, *args, **kwargs):
        if name == "pandas":
            raise ModuleNotFoundError("No module named 'pandas'")
        return real_import(name, *args, **kwargs)

    monkeypatch.delitem(__import__("sys").modules, "pandas")
    monkeypatch.setattr(builtins, "__import__", no_pandas)
    with pytest.raises(ImportError, match="^reading rows as pandas frames needs pandas installed, and importing it "
                                          "failed: ModuleNotFoundError: No module named 'pandas'$"):
        Serie([1]).into_pandas()


# ---- Two streams chained ----------------------------------------------------------------------


def test_combined_merges_the_two_roots():
    from kestrum._native import combined

    left = pa.table({"a": [1], "B": [2]})
    right = pa.table({"b": pa.array([3], pa.int64()), "c": ["x"]})
    reader = combined(left, right)
    table = reader.read_all()
    assert table.schema.names == ["a", "B", "c"]
    assert [f.nullable for f in table.schema] == [True, True, True]
    assert table.to_pylist() == [{"a": 1, "B": 2, "c": None}, {"a": None, "B": 3, "c": "x"}]
    with pytest.raises(ValueError, match='expected one datatype for the merged column "a", got int64 on the left and int32 on the right'):
        combined(pa.table({"a": [1]}), pa.table({"a": pa.array([1], pa.int32())}))
    same = combined([pa.record_batch({"a": [1]})], [pa.record_batch({"a": [2]})]).read_all()
    assert same.column("a").to_pylist() == [1, 2]
    with pytest.raises(ValueError, match="^expected at least one batch to take a schema from, got an empty sequence$"):
        combined([], [])
    with pytest.raises(TypeError, match="^expected a pyarrow.RecordBatchReader, Table, RecordBatch"):
        combined(5, left)
    with pytest.raises(TypeError):
        combined(left, right, safe="no")
    under = combined(left, right, pa.schema([("a", pa.int64()), ("B", pa.int64()), ("c", pa.string())])).read_all()
    assert under.num_rows == 2


@pytest.mark.parametrize("data", ["text", 5, [1], array.array("i", [1])])
def test_value_bytes_come_only_from_byte_buffers(data):
    from kestrum._native import Scalar

    with pytest.raises(TypeError, match="^value bytes must be bytes, a bytearray or a buffer$"):
        Scalar.from_value_bytes(data)


def test_value_bytes_read_alike_from_bytes_and_views():
    from kestrum._native import Scalar

    data = Scalar.from_([1, "a"]).into_value_bytes()
    assert Scalar.from_value_bytes(memoryview(data)).as_py() == Scalar.from_value_bytes(data).as_py() == [1, "a"]
    assert Scalar.from_value_bytes(bytearray(data)).as_py() == [1, "a"]


def test_chunked_members_read_their_cast_options():
    c = ChunkedSerie.from_series([Serie.from_arrow_array(pa.array([1]))], nullability=" Strict ")
    with pytest.raises(ValueError, match='got "nope"'):
        ChunkedSerie.from_series([1], nullability="nope")
    with pytest.raises(ValueError, match='got "nope"'):
        c.push_chunk(Serie.from_arrow_array(pa.array([2])), representation="nope")
    assert c.num_chunks == 1


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "null"),
        (1, "int64"),
        (2**70, "decimal128(22,0)"),
        ([1, None], 'serie(field("item",int64,nullable=true,metadata={}))'),
        (decimal.Decimal("1.25"), None),
    ],
)
def test_a_scalar_names_its_inferred_data_type(value, text):
    from kestrum._native import DataType, Scalar

    dtype = Scalar.from_(value).dtype
    assert isinstance(dtype, DataType)
    if text is not None:
        assert str(dtype) == text
    with pytest.raises(ValueError, match="every sequence item must name one datatype"):
        Scalar.from_([1, "x"]).dtype


def test_a_pull_releases_the_interpreter_and_keeps_the_reader_held():
    import threading

    from kestrum._native import SerieReader

    started, proceed = threading.Event(), threading.Event()
    schema = pa.schema([("a", pa.int64())])

    def batches():
        started.set()
        proceed.wait(10)
        yield pa.record_batch({"a": [1]})

    reader = SerieReader.from_arrow_reader(pa.RecordBatchReader.from_batches(schema, batches()))
    pulled = []
    worker = threading.Thread(target=lambda: pulled.append(next(reader)))
    worker.start()
    try:
        assert started.wait(10)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            next(reader)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            reader.field
    finally:
        proceed.set()
        worker.join(10)
    assert pulled[0].child("a").as_py() == [1]


def test_a_reader_takes_python_items_only_as_it_is_read():
    from kestrum._native import SerieReader

    taken = []

    def batches():
        for i in range(3):
            taken.append(i)
            yield pa.record_batch({"a": [i]})

    reader = SerieReader.from_arrow_reader(batches())
    assert taken == [0]
    assert next(reader).child("a").as_py() == [0]
    assert taken == [0]
    assert next(reader).child("a").as_py() == [1]
    assert taken == [0, 1]
    rest = reader.into_arrow_reader()
    assert [b.column(0).to_pylist() for b in rest] == [[2]]

    def failing():
        yield pa.record_batch({"a": [1]})
        raise KeyError("boom")

    reader = SerieReader.from_arrow_reader(failing())
    next(reader)
    with pytest.raises(ValueError, match="KeyError: 'boom'"):
        next(reader)
