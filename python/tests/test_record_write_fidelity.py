"""Record writes store what they were given and keep what they do not write:
a null in a column whose field is not nullable, or such a column left out, is
refused by every write door (never stored as 0, '' or an epoch), a peer's
stored null is never rewritten as a value, lists whose children are empty
slices are written as the peers' own IPC writer writes them, and an overwrite
of a stored file completes the new rows against the file's root, as an append
does, also when the write declares another root. A damaged stored file fails
a write before its stream is pulled. Everything is read back by the peers
(pyarrow, fastavro)."""
import io

import fastavro
import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase, Plan

REQUIRED_NULL = "expected a value for a required column, got null"
SUFFIXES = [".avro", ".parquet", ".arrows", ".arrow"]


def peer_rows(path):
    """The stored rows as the format's peer reads them."""
    name = str(path)
    if name.endswith(".avro"):
        with open(name, "rb") as stream:
            return list(fastavro.reader(stream))
    if name.endswith(".parquet"):
        return pq.read_table(name).to_pylist()
    opened = ipc.open_file(name) if name.endswith(".arrow") else ipc.open_stream(name)
    return opened.read_all().to_pylist()


# ---- Nulls in columns that are not nullable --------------------------------------------------

STORED = pa.table({"id": pa.array([1, 2], pa.int64()), "x": pa.array([10, 20], pa.int64())},
                  schema=pa.schema([pa.field("id", pa.int64(), False), pa.field("x", pa.int64())]))
# Nullable input: only the stored file says that `id` may not be null.
WITH_NULL = pa.table({"id": pa.array([None, 7], pa.int64()), "x": pa.array([9, 9], pa.int64())})


def overwrite_declared_non_null(path):
    IOBase(str(path)).overwrite_arrow_table(pa.Table.from_arrays(WITH_NULL.columns, schema=STORED.schema))


def plan(verb):
    def run(path):
        by = " by (id)" if verb == "upsert into" else ""
        Plan(f"{verb} '{path.as_uri()}'{by}").apply_arrow(WITH_NULL)
    return run


DOORS = {
    "overwrite": overwrite_declared_non_null,
    "append": lambda path: IOBase(str(path)).append_arrow_table(WITH_NULL),
    "merge": lambda path: IOBase(str(path)).merge_arrow_table(WITH_NULL, merge_by="x"),
    "insert into": plan("insert into"),
    "upsert into": plan("upsert into"),
}


@pytest.mark.parametrize("door", list(DOORS))
@pytest.mark.parametrize("suffix", SUFFIXES)
def test_a_null_in_a_required_column_is_refused_by_every_write_door(tmp_path, suffix, door):
    path = tmp_path / f"t{suffix}"
    Plan(f"create '{path.as_uri()}' (id int64 not null, x int64)").apply_arrow(STORED)
    before = peer_rows(path)
    with pytest.raises(ValueError) as refused:
        DOORS[door](path)
    assert str(refused.value) == f"invalid record value at $.id: {REQUIRED_NULL}"
    # Nothing was stored in its place: no 0 beside the stored rows.
    assert peer_rows(path) == before


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_a_double_past_a_stored_float_range_is_refused_never_stored_as_an_infinity(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    IOBase(str(path)).overwrite_arrow_table(pa.table({"x": pa.array([1.5, float("inf")], pa.float32())}))
    before = peer_rows(path)
    with pytest.raises(ValueError, match=r"Float value 1e\+300 not in range: "):
        IOBase(str(path)).append_arrow_table(pa.table({"x": pa.array([2.5, 1e300])}))
    assert peer_rows(path) == before


NESTED = pa.struct([pa.field("inner", pa.utf8(), False)])


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_a_required_child_of_a_present_struct_is_refused_and_of_a_null_struct_is_not(tmp_path, suffix):
    schema = pa.schema([pa.field("s", NESTED)])
    path = tmp_path / f"t{suffix}"
    # The struct holds a value in row 0 and none in row 1: only row 0's
    # child must hold one.
    absent = pa.StructArray.from_arrays([pa.array(["a", None])], fields=list(NESTED),
                                        mask=pa.array([False, True]))
    if suffix == ".parquet":
        # Parquet C++ refuses a null child even under a null struct, in
        # pyarrow's writer as in this one.
        absent = pa.StructArray.from_arrays([pa.array(["a", "hidden"])], fields=list(NESTED),
                                            mask=pa.array([False, True]))
    IOBase(str(path)).overwrite_arrow_table(pa.table({"s": absent}, schema=schema))
    assert peer_rows(path) == [{"s": {"inner": "a"}}, {"s": None}]
    present = pa.StructArray.from_arrays([pa.array([None, "b"])], fields=list(NESTED))
    with pytest.raises(ValueError, match=rf"^invalid record value at \$\.s\.inner: {REQUIRED_NULL}$"):
        IOBase(str(path)).overwrite_arrow_table(pa.table({"s": present}, schema=schema))
    assert peer_rows(path) == [{"s": {"inner": "a"}}, {"s": None}]


@pytest.mark.parametrize("suffix", [".json", ".jsonl", ".yaml"])
def test_structured_documents_refuse_the_same_null(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    path.write_text("kept")
    with pytest.raises(ValueError, match=rf"^invalid record value at \$\.id: {REQUIRED_NULL}$"):
        IOBase(str(path)).write_arrow(pa.Table.from_arrays(WITH_NULL.columns, schema=STORED.schema))
    assert path.read_text() == "kept"


# ---- Lists whose children are empty slices ---------------------------------------------------

def empty_slice(values):
    return values.slice(2, 0)


LISTS = {
    "list": lambda: pa.ListArray.from_arrays(pa.array([0, 0], pa.int32()), empty_slice(pa.array([1.0] * 3))),
    "large_list": lambda: pa.LargeListArray.from_arrays(pa.array([0, 0], pa.int64()),
                                                        empty_slice(pa.array([1.0] * 3))),
    "map": lambda: pa.MapArray.from_arrays(pa.array([0, 0], pa.int32()), empty_slice(pa.array(["k"] * 3)),
                                           empty_slice(pa.array([1] * 3))),
    # The empty slice two levels down, under a list that holds one item.
    "list of list": lambda: pa.ListArray.from_arrays(
        pa.array([0, 1], pa.int32()),
        pa.ListArray.from_arrays(pa.array([0, 0], pa.int32()), empty_slice(pa.array([1.0] * 3)))),
}


@pytest.mark.parametrize("suffix", [".arrows", ".arrow"])
@pytest.mark.parametrize("layout", list(LISTS))
def test_lists_of_empty_child_slices_are_written_as_the_peer_writes_them(tmp_path, layout, suffix):
    table = pa.table({"l": LISTS[layout](), "n": pa.array([1], pa.int64())})
    # The peer's own IPC writer round-trips the column.
    sink = io.BytesIO()
    with ipc.new_stream(sink, table.schema) as peer:
        peer.write_table(table)
    expected = ipc.open_stream(sink.getvalue()).read_all().to_pylist()
    assert expected == table.to_pylist()
    path = tmp_path / f"t{suffix}"
    IOBase(str(path)).overwrite_arrow_table(table)
    assert peer_rows(path) == expected
    # An append rewrites the stored rows and keeps the file readable.
    IOBase(str(path)).append_arrow_table(table)
    assert peer_rows(path) == expected * 2
    assert IOBase(str(path)).read_arrow_reader().read_all().to_pylist() == expected * 2


# ---- An overwrite of one stored file keeps its root -----------------------------------------

AVRO_SCHEMA = {"type": "record", "name": "r",
               "fields": [{"name": "id", "type": "long"}, {"name": "v", "type": ["null", "string"]}]}


def test_an_avro_overwrite_keeps_the_record_name_and_completes_missing_members(tmp_path):
    path = tmp_path / "r.avro"
    with path.open("wb") as out:
        fastavro.writer(out, AVRO_SCHEMA, [{"id": 1, "v": "a"}])
    IOBase(str(path)).overwrite_arrow_table(pa.table({"id": pa.array([2, 3], pa.int64())}))
    with path.open("rb") as stream:
        reader = fastavro.reader(stream)
        rows = list(reader)
        assert reader.writer_schema == AVRO_SCHEMA
    assert rows == [{"id": 2, "v": None}, {"id": 3, "v": None}]


def stored_ipc(path):
    with ipc.new_stream(str(path), pa.schema([("id", pa.int32()), ("v", pa.utf8())])) as out:
        out.write_table(pa.table({"id": pa.array([1], pa.int32()), "v": ["a"]}))


def stored_parquet(path):
    pq.write_table(pa.table({"id": pa.array([1], pa.int32()), "v": ["a"]}), path)


def stored_schema(path):
    if str(path).endswith(".parquet"):
        return pq.read_schema(path)
    return ipc.open_stream(str(path)).schema


@pytest.mark.parametrize("name, store", [("t.arrows", stored_ipc), ("t.parquet", stored_parquet)])
@pytest.mark.parametrize("written, schema, rows", [
    # Columns the file holds: its types stay, a missing member is null.
    (pa.table({"id": pa.array([2], pa.int64())}), pa.schema([("id", pa.int32()), ("v", pa.utf8())]),
     [{"id": 2, "v": None}]),
    # A column the file does not hold, or a type the stored one cannot take:
    # the rows bring their own shape, as an overwrite replaces what stands.
    (pa.table({"id": pa.array([2], pa.int64()), "w": [1.5]}), pa.schema([("id", pa.int64()), ("w", pa.float64())]),
     [{"id": 2, "w": 1.5}]),
    (pa.table({"id": pa.array([[2]])}), pa.schema([("id", pa.list_(pa.int64()))]), [{"id": [2]}]),
], ids=["stored columns", "new column", "new type"])
def test_an_overwrite_of_a_stored_file_keeps_its_types(tmp_path, name, store, written, schema, rows):
    path = tmp_path / name
    store(path)
    IOBase(str(path)).overwrite_arrow_table(written)
    assert stored_schema(path).remove_metadata().equals(schema)
    assert peer_rows(path) == rows


@pytest.mark.parametrize("suffix", SUFFIXES)
def test_rows_with_two_columns_of_one_name_are_refused_and_the_file_kept(tmp_path, suffix):
    # No reader, ours or a peer's, takes such rows back as records.
    path = tmp_path / f"t{suffix}"
    IOBase(str(path)).overwrite_arrow_table(pa.table({"id": pa.array([1, 2], pa.int64())}))
    before = path.read_bytes()
    twice = pa.table([pa.array([1]), pa.array([2])], names=["x", "x"])
    with pytest.raises(ValueError, match='duplicate field name "x"'):
        IOBase(str(path)).overwrite_arrow_table(twice)
    assert path.read_bytes() == before


# ---- Columns the written rows leave out --------------------------------------------------------

REQUIRED_X = pa.schema([pa.field("x", pa.int64(), False), pa.field("y", pa.string())])
ONLY_Y = pa.table({"y": ["b"]})


def store_required_x(path):
    IOBase(str(path)).overwrite_arrow_table(
        pa.Table.from_arrays([pa.array([1], pa.int64()), pa.array(["a"])], schema=REQUIRED_X))


LEAVING_X_OUT = {
    "append table": lambda path: IOBase(str(path)).append_arrow_table(ONLY_Y),
    "append batch": lambda path: IOBase(str(path)).append_arrow_batch(ONLY_Y.to_batches()[0]),
    "write_arrow append": lambda path: IOBase(str(path)).write_arrow(ONLY_Y, "append"),
    "merge new key": lambda path: IOBase(str(path)).merge_arrow_table(ONLY_Y, merge_by="y"),
    "insert into": lambda path: Plan(f"insert into '{path.as_uri()}'").apply_arrow(ONLY_Y),
    "upsert into": lambda path: Plan(f"upsert into '{path.as_uri()}' by (y)").apply_arrow(ONLY_Y),
}


@pytest.mark.parametrize("door", list(LEAVING_X_OUT))
@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
def test_a_required_column_the_written_rows_leave_out_is_refused_never_filled(tmp_path, suffix, door):
    path = tmp_path / f"t{suffix}"
    store_required_x(path)
    before = path.read_bytes()
    with pytest.raises(ValueError) as refused:
        LEAVING_X_OUT[door](path)
    assert str(refused.value) == f"invalid record value at $.x: {REQUIRED_NULL}"
    assert path.read_bytes() == before


@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
def test_rows_that_leave_a_required_column_out_replace_stored_ones_keeping_its_values(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    IOBase(str(path)).overwrite_arrow_table(
        pa.Table.from_arrays([pa.array([1, 2], pa.int64()), pa.array(["a", "b"])], schema=REQUIRED_X))
    # Every written key is stored: each replaced row keeps its stored x.
    IOBase(str(path)).merge_arrow_table(pa.table({"y": ["b"]}), merge_by="y")
    assert peer_rows(path) == [{"x": 1, "y": "a"}, {"x": 2, "y": "b"}]


@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
def test_an_overwrite_that_leaves_a_required_column_out_stores_the_rows_own_shape(tmp_path, suffix):
    # The rows do not fit the stored root (x would need an invented value):
    # the overwrite replaces the file with what was written.
    path = tmp_path / f"t{suffix}"
    store_required_x(path)
    IOBase(str(path)).overwrite_arrow_table(ONLY_Y)
    assert peer_rows(path) == [{"y": "b"}]


# ---- Stored rows a peer wrote with a null under a required field ------------------------------

@pytest.mark.parametrize("door", ["append", "merge"])
@pytest.mark.parametrize("suffix", [".arrows", ".arrow"])
def test_a_peers_stored_null_under_a_required_field_is_never_rewritten_as_a_value(tmp_path, suffix, door):
    path = tmp_path / f"peer{suffix}"
    stored = pa.Table.from_arrays([pa.array([1, None], pa.int64()), pa.array(["a", "b"])], schema=REQUIRED_X)
    opened = ipc.new_file if suffix == ".arrow" else ipc.new_stream
    with opened(str(path), REQUIRED_X) as out:
        out.write_table(stored)
    before = path.read_bytes()
    written = pa.Table.from_arrays([pa.array([3], pa.int64()), pa.array(["c"])], schema=REQUIRED_X)
    handle = IOBase(str(path))
    with pytest.raises(ValueError) as refused:
        if door == "append":
            handle.append_arrow_table(written)
        else:
            handle.merge_arrow_table(written, merge_by="y")
    assert str(refused.value) == f"invalid record value at $.x: {REQUIRED_NULL} in stored row 1"
    assert path.read_bytes() == before


# ---- The stored root is the target of a write that declares another ------------------------

@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
def test_an_overwrite_declaring_another_root_keeps_the_stored_one(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    IOBase(str(path)).overwrite_arrow_table(pa.table({"id": pa.array([1], pa.int64()), "v": ["a"]}))
    declared = pa.schema([("id", pa.string()), ("v", pa.string())])
    IOBase(str(path)).overwrite_arrow_table(pa.table({"id": pa.array([7], pa.int64()), "v": ["g"]}), field=declared)
    assert peer_rows(path) == [{"id": 7, "v": "g"}]
    read = IOBase(str(path)).read_arrow_reader()
    assert read.schema.field("id").type == pa.int64()


DAMAGED = {
    "bad.parquet": b"PAR1garbagegarbagePAR1",
    "bad.arrows": b"\xff\xff\xff\xff\x10\x00\x00\x00garbagegarbage!!",
    "bad.avro": b"Obj\x01garbage",
}


@pytest.mark.parametrize("door", ["append", "merge", "overwrite"])
@pytest.mark.parametrize("name", list(DAMAGED))
def test_a_damaged_stored_file_fails_the_write_before_the_stream_is_pulled(tmp_path, name, door):
    path = tmp_path / name
    path.write_bytes(DAMAGED[name])
    pulled = []

    def batches():
        pulled.append(1)
        yield pa.record_batch({"id": pa.array([1], pa.int64())})

    reader = pa.RecordBatchReader.from_batches(pa.schema([("id", pa.int64())]), batches())
    handle = IOBase(str(path))
    with pytest.raises((ValueError, OSError)):
        if door == "append":
            handle.append_arrow_reader(reader)
        elif door == "merge":
            handle.merge_arrow_reader(reader, merge_by="id")
        else:
            handle.overwrite_arrow_reader(reader)
    assert pulled == []
    assert path.read_bytes() == DAMAGED[name]
