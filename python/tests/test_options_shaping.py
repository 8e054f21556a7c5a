"""apply_arrow_batch, apply_arrow_reader and limit_arrow_reader of
RecordOptions and TextOptions: the declared field, a stored root and the
bounds over Arrow data a caller holds."""
import pyarrow as pa
import pytest

from kestrum._native import Field, RecordOptions, TextOptions

TABLE = pa.table({"id": pa.array([1, 2, 3, 4, 5], pa.int32()), "name": list("abcde")})
IPC = "application/vnd.apache.arrow.stream"


def make(kind):
    return RecordOptions(IPC) if kind == "record" else TextOptions()


def batches(table, size=2):
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=size))


@pytest.mark.parametrize("kind", ["record", "text"])
def test_no_layer_passes_rows_through(kind):
    options = make(kind)
    batch = TABLE.to_batches()[0]
    assert options.apply_arrow_batch(batch).equals(batch)
    assert options.apply_arrow_batch(batch, None).equals(batch)
    assert options.apply_arrow_reader(batches(TABLE)).read_all().equals(TABLE)
    assert options.limit_arrow_reader(batches(TABLE)).read_all().equals(TABLE)


@pytest.mark.parametrize("kind", ["record", "text"])
def test_declared_field_and_stored_root_cast_the_rows(kind):
    options = make(kind)
    options.field = Field.from_str("row: struct<id: int64, name: utf8>")
    shaped = options.apply_arrow_batch(TABLE.to_batches()[0])
    assert shaped.schema.field("id").type == pa.int64()
    assert shaped.to_pylist() == TABLE.to_pylist()
    plain = make(kind)
    completed = plain.apply_arrow_reader(batches(TABLE), existing="row: struct<id: int64, name: utf8>")
    table = completed.read_all()
    assert table.schema.field("id").type == pa.int64() and table.to_pylist() == TABLE.to_pylist()
    with pytest.raises(TypeError, match="expected a pyarrow.RecordBatchReader or Arrow C stream reader, got int"):
        plain.apply_arrow_reader(5)


@pytest.mark.parametrize("kind", ["record", "text"])
def test_bounds_cut_the_stream(kind):
    options = make(kind)
    options.max_row_size = 3
    assert options.limit_arrow_reader(batches(TABLE)).read_all().to_pylist() == TABLE.slice(0, 3).to_pylist()
    options.max_row_size = 0
    zero = options.limit_arrow_reader(batches(TABLE)).read_all()
    assert zero.num_rows == 0 and zero.schema == TABLE.schema
    options.max_row_size = None
    options.max_byte_size = 1
    assert options.limit_arrow_reader(batches(TABLE)).read_all().num_rows == 1


@pytest.mark.parametrize("kind", ["record", "text"])
def test_a_struct_array_exporter_is_shaped_as_a_batch(kind):
    options = make(kind)
    options.filter = "id > 3"
    rows = pa.StructArray.from_arrays([TABLE["id"].combine_chunks(), TABLE["name"].combine_chunks()], names=["id", "name"])
    assert options.apply_arrow_batch(rows).to_pylist() == TABLE.slice(3).to_pylist()
    # A null at the top of the struct is no row a batch can hold.
    with pytest.raises(ValueError):
        options.apply_arrow_batch(pa.StructArray.from_arrays([pa.array([1, 2])], names=["id"],
                                                             mask=pa.array([False, True])))
    with pytest.raises(TypeError, match="got int"):
        options.apply_arrow_batch(5)
