"""Record batches from pyarrow through kestrum's columns and back, over the C stream interface."""
import pyarrow as pa
import pytest

KEY = b"KESTRUM:ipc:dictionary-ids"


def round_trip(t, reader):
    return pa.RecordBatchReader._import_from_c_capsule(t.stream_round_trip(reader))


def dictionary_table(metadata=None):
    d = pa.array(["x", "y", None, "x"]).dictionary_encode()
    inner = pa.StructArray.from_arrays(
        [pa.array(["p", "q", "p", "p"]).dictionary_encode().cast(pa.dictionary(pa.int8(), pa.string())),
         pa.array([1.5, None, 3.0, 4.0])],
        names=["d", "f"])
    items = pa.array([["u"], [], None, ["v", "u"]], pa.list_(pa.dictionary(pa.int16(), pa.string())))
    schema = pa.schema([pa.field("a", d.type), pa.field("b", pa.int64()), pa.field("c", inner.type),
                        pa.field("l", items.type)], metadata=metadata)
    return pa.Table.from_arrays([d, pa.array([1, None, 3, 4]), inner, items], schema=schema)


@pytest.mark.parametrize("sidecar", [b"v1;0=42", b"v1;0=42;2.0=-7", b"v1;0=1;2.0=2;3.0=9223372036854775807"])
def test_dictionary_ids_survive_the_round_trip(t, sidecar):
    table = dictionary_table({KEY: sidecar, b"owner": b"desk"})
    out = round_trip(t, table.to_reader(max_chunksize=3))
    assert out.schema.metadata == {KEY: sidecar, b"owner": b"desk"}
    got = out.read_all()
    assert got.schema.remove_metadata() == table.schema.remove_metadata()
    assert got.equals(table.replace_schema_metadata(got.schema.metadata))
    # What came out goes in again and comes out the same.
    again = round_trip(t, got.to_reader())
    assert again.schema.metadata[KEY] == sidecar


def test_no_ids_no_transport_entry(t):
    table = dictionary_table()
    out = round_trip(t, table.to_reader())
    assert out.schema.metadata is None or KEY not in out.schema.metadata
    assert out.read_all().equals(table)


@pytest.mark.parametrize("sidecar, message", [
    (b"v1;1=5", "positional path 1 names a int64 field, not a dictionary field"),
    (b"v1;0=0", "expected a canonical non-zero dictionary ID"),
    (b"v2;0=1", "expected canonical v1 dictionary-ID entries"),
])
def test_bad_transport_entry_is_refused_before_any_batch(t, sidecar, message):
    table = dictionary_table({KEY: sidecar})
    with pytest.raises(Exception, match=message):
        t.stream_round_trip(table.to_reader())


@pytest.mark.parametrize("array", [
    pa.array([1, 2, None], pa.int32()),
    pa.array(["a", None, "ccccccccccccccccccccccccc"], pa.string_view()),
    pa.array([[1], None, [2, 3]], pa.large_list(pa.int8())),
    pa.array([{"k": 1}, None, {"k": 2}]),
    pa.array([[("a", 1)], None, []], pa.map_(pa.string(), pa.int64())),
    pa.array([b"ab", b"cd", None], pa.binary(2)),
    pa.array([1, 1, 2], pa.int64()).dictionary_encode(),
])
def test_columns_of_every_layout_come_back(t, array):
    table = pa.table({"x": array, "n": pa.array(range(len(array)), pa.int64())})
    got = round_trip(t, table.to_reader(max_chunksize=2)).read_all()
    assert got.equals(table)


def test_empty_and_columnless_batches(t):
    empty = pa.table({"x": pa.array([], pa.int32())})
    assert round_trip(t, empty.to_reader()).read_all().equals(empty)
    columnless = pa.RecordBatch.from_pydict({}).schema
    batch = pa.RecordBatch.from_struct_array(pa.array([{}] * 5, pa.struct([])))
    got = list(round_trip(t, pa.RecordBatchReader.from_batches(batch.schema, [batch])))
    assert [b.num_rows for b in got] == [5]
    assert got[0].schema == columnless


def nested_dictionary_table(sidecar):
    dict_type = pa.dictionary(pa.int32(), pa.string())
    m = pa.array([[("a", "x")], None, [("b", "y"), ("c", "x")]],
                 pa.map_(pa.string(), pa.string())).cast(pa.map_(pa.string(), dict_type))
    u = pa.UnionArray.from_dense(
        pa.array([0, 1, 0], pa.int8()), pa.array([0, 0, 1], pa.int32()),
        [pa.array(["p", "q"]).dictionary_encode(), pa.array([7], pa.int64())], ["d", "n"])
    schema = pa.schema([pa.field("m", m.type), pa.field("u", u.type)], metadata={KEY: sidecar})
    return pa.Table.from_arrays([m, u], schema=schema)


@pytest.mark.parametrize("sidecar", [b"v1;0.0.1=5", b"v1;1.0=-3", b"v1;0.0.1=5;1.0=9"])
def test_dictionary_ids_below_maps_and_unions_survive(t, sidecar):
    table = nested_dictionary_table(sidecar)
    out = round_trip(t, table.to_reader())
    assert out.schema.metadata[KEY] == sidecar
    assert out.read_all().equals(table)


def test_transport_entry_naming_a_map_key_is_refused(t):
    # Path 0.0.0 is the map's key, a string field: no dictionary to carry an id.
    with pytest.raises(Exception, match="positional path 0.0.0 names a utf8 field, not a dictionary field"):
        t.stream_round_trip(nested_dictionary_table(b"v1;0.0.0=5").to_reader())


def numbered(chunks):
    """A reader of batches of the given sizes, numbering the rows from 0."""
    schema = pa.schema([("x", pa.int64())])
    batches, start = [], 0
    for size in chunks:
        batches.append(pa.record_batch([pa.array(range(start, start + size), pa.int64())], schema=schema))
        start += size
    return pa.RecordBatchReader.from_batches(schema, batches)


@pytest.mark.parametrize("chunks, offset, limit, sizes", [
    ([3, 4], 5, None, [2]),
    ([4, 4, 4], 0, 10, [4, 4, 2]),
    ([4, 4, 4], 0, 0, []),
    ([10], 2, 3, [3]),
    ([2, 2], 9, None, []),
])
def test_offset_and_limit_over_pyarrow_batches(t, chunks, offset, limit, sizes):
    out = pa.RecordBatchReader._import_from_c_capsule(t.offset_limit(numbered(chunks), offset, limit))
    batches = list(out)
    assert [b.num_rows for b in batches] == sizes
    got = [v for b in batches for v in b.column(0).to_pylist()]
    expected = list(range(sum(chunks)))[offset:]
    assert got == (expected if limit is None else expected[:limit])


def test_merged_root_of_two_readers(t):
    left = pa.schema([pa.field("a", pa.int32(), nullable=False), pa.field("B", pa.int32(), nullable=False)])
    right = pa.schema([pa.field("b", pa.int32()), pa.field("c", pa.utf8(), nullable=False)])
    merged = pa.RecordBatchReader._import_from_c_capsule(
        t.chain_merged(pa.RecordBatchReader.from_batches(left, []), pa.RecordBatchReader.from_batches(right, [])))
    assert merged.schema == pa.schema([("a", pa.int32()), ("B", pa.int32()), ("c", pa.utf8())])
    clash = pa.schema([pa.field("A", pa.int64())])
    with pytest.raises(Exception, match='expected one datatype for the merged column "a", got int32 on the left '
                                        'and int64 on the right'):
        t.chain_merged(pa.RecordBatchReader.from_batches(left, []), pa.RecordBatchReader.from_batches(clash, []))


def test_chained_readers_of_one_schema(t):
    schema = pa.schema([("x", pa.int64())])
    out = pa.RecordBatchReader._import_from_c_capsule(
        t.chain_merged(pa.RecordBatchReader.from_batches(schema, []), numbered([2, 2, 1])))
    assert [b.num_rows for b in out] == [2, 2, 1]
