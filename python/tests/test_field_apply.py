"""A struct root's declared columns applied to pyarrow data: the cast to the
root, then the digest holders over the rows as they finally stand."""
import pyarrow as pa
import pytest

from kestrum._native import Field, xxhash_row_digests

HOLDER = {"DIGEST:role": "holder"}
A = pa.field("a", pa.int64())
B = pa.field("b", pa.string())
H = pa.field("h", pa.uint64(), metadata=HOLDER)
ROWS_A = [1, -5, 7]
ROWS_B = ["x", "", "yz"]
# A holder without sources digests its row's other columns, as a row digest does.
DIGESTS = xxhash_row_digests(
    pa.RecordBatch.from_arrays([pa.array(ROWS_A), pa.array(ROWS_B)], names=["a", "b"])
).to_pylist()


def root_of(*fields):
    return Field.from_arrow(pa.field("row", pa.struct(list(fields)), False))


def batch_of(fields, columns):
    return pa.RecordBatch.from_arrays(columns, schema=pa.schema(list(fields)))


def incoming():
    """Columns in another order and width, the holder absent."""
    return batch_of([pa.field("b", pa.large_string()), pa.field("a", pa.int32())],
                    [pa.array(ROWS_B, pa.large_string()), pa.array(ROWS_A, pa.int32())])


def test_the_batch_is_cast_to_the_root_and_its_holders_filled():
    root = root_of(A, B, H)
    out = root.apply_arrow_batch(incoming())
    assert isinstance(out, pa.RecordBatch)
    assert out.schema.names == ["a", "b", "h"] and out.schema.field("a").type == pa.int64()
    assert out.schema.field("h").metadata[b"DIGEST:role"] == b"holder"
    assert out.column(2).to_pylist() == DIGESTS
    assert root.apply_arrow_batch(out).equals(out)  # a second pass writes nothing
    assert root.apply_arrow_schema(incoming().schema).equals(out.schema)


def test_cells_already_holding_a_value_are_kept():
    kept = batch_of([A, B, H], [pa.array(ROWS_A), pa.array(ROWS_B), pa.array([5, 0, None], pa.uint64())])
    out = root_of(A, B, H).apply_arrow_batch(kept)
    assert out.column(2).to_pylist() == [5, 0, DIGESTS[2]]  # a nullable holder's default is null


@pytest.mark.parametrize(
    "options, holder",
    [
        ({"digest": False}, [None, None, None]),
        ({"cast": False}, DIGESTS),  # the digest step brings the batch to the root itself
        ({"cast": False, "digest": False, "transform": False}, None),
    ],
)
def test_steps_switched_off(options, holder):
    out = root_of(A, B, H).apply_arrow_batch(incoming(), **options)
    if holder is None:
        assert out.equals(incoming())
    else:
        assert out.schema.names == ["a", "b", "h"] and out.column(2).to_pylist() == holder


def test_strict_nullability_refuses_a_required_column_left_null():
    required = pa.field("c", pa.int64(), False)
    batch = incoming()
    assert root_of(A, B, required).apply_arrow_batch(batch).column(2).to_pylist() == [0, 0, 0]
    with pytest.raises(ValueError):
        root_of(A, B, required).apply_arrow_batch(batch, nullability="strict")
    with pytest.raises(ValueError):
        root_of(A, B, required).apply_arrow_schema(batch.schema, nullability="strict")


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"nullability": "loose"}, ValueError, "expected one of "),
        ({"representation": "raw"}, ValueError, "expected one of "),
        ({"nullability": 1}, TypeError, None),
        ({"digest": 1}, TypeError, None),
        ({"safe": None}, TypeError, None),
    ],
)
def test_options_are_read_before_the_value(kwargs, error, text):
    for member in ["apply_arrow_batch", "apply_arrow_schema"]:
        with pytest.raises(error, match=text):
            getattr(root_of(A, B, H), member)(12, **kwargs)


def test_declarations_the_schema_cannot_satisfy_fail_before_any_row():
    bad = pa.field("h", pa.string(), metadata=HOLDER)
    schema = pa.schema([A, bad])
    with pytest.raises(ValueError, match="digest holder"):
        root_of(A, bad).apply_arrow_schema(schema)
    with pytest.raises(ValueError):
        Field("x", "int64").apply_arrow_schema(schema)
    assert root_of(A, bad).apply_arrow_schema(schema, digest=False).names == ["a", "h"]


DERIVED = pa.field("year", pa.int32(), metadata={"PARTITION:transform": "year", "PARTITION:sources": '["a"]'})


def test_derived_columns_are_computed_or_left_alone():
    root = root_of(A, B, DERIVED)
    # year() of an integer column: the declaration is bound, and refused, before any row.
    with pytest.raises(ValueError, match="expected a date or a timestamp for year"):
        root.apply_arrow_batch(incoming())
    with pytest.raises(ValueError, match="expected a date or a timestamp for year"):
        root.apply_arrow_schema(incoming().schema)
    out = root.apply_arrow_batch(incoming(), transform=False)
    assert out.schema.names == ["a", "b", "year"] and out.column(2).null_count == 3
    # A nested level computes from its own struct's children.
    inner = [pa.field("t", pa.string()), pa.field("s", pa.string(), metadata={"TRANSFORM:expression": "upper(t)"})]
    nested = pa.field("inner", pa.struct(inner))
    structs = pa.StructArray.from_arrays([pa.array(["x", None, "yz"]), pa.nulls(3, pa.string())], fields=inner)
    out = root_of(A, nested).apply_arrow_batch(batch_of([A, nested], [pa.array(ROWS_A), structs]))
    assert out.column(1).field("s").to_pylist() == ["X", None, "YZ"]


def test_protocol_views_apply_their_own_declarations():
    root = root_of(A, B, H)
    batch = batch_of([A, B, H], [pa.array(ROWS_A), pa.array(ROWS_B), pa.nulls(3, pa.uint64())])
    out = root.digest.apply_arrow_batch(batch)
    assert out.column(2).to_pylist() == DIGESTS
    assert root.digest.apply_arrow_batch(batch=out).equals(out)
    with pytest.raises(TypeError, match="and this is a fix view"):
        root.fix.apply_arrow_batch(batch)
    with pytest.raises(ValueError):
        Field("x", "int64").digest.apply_arrow_batch(batch)
    with pytest.raises(ValueError, match="expected a date or a timestamp for year"):
        root_of(A, B, DERIVED).partition.apply_arrow_batch(batch_of([A, B], [pa.array(ROWS_A), pa.array(ROWS_B)]))
    # the batch is converted before the view's protocol is looked at
    with pytest.raises(Exception) as caught:
        root.fix.apply_arrow_batch(12)
    assert not isinstance(caught.value, TypeError) or "fix view" not in str(caught.value)


def test_readers_are_applied_batch_by_batch():
    root = root_of(A, B, H)
    source = pa.RecordBatchReader.from_batches(incoming().schema, [incoming(), incoming().slice(1)])
    reader = root.apply_arrow_reader(source)
    assert isinstance(reader, pa.RecordBatchReader)
    assert reader.schema.equals(root.apply_arrow_schema(incoming().schema))  # before any batch is read
    batches = list(reader)
    assert [b.column(2).to_pylist() for b in batches] == [DIGESTS, DIGESTS[1:]]
    table = pa.Table.from_batches([incoming()])
    assert root.apply_arrow_reader(table).read_all().column(2).to_pylist() == DIGESTS
    untouched = pa.RecordBatchReader.from_batches(incoming().schema, [incoming()])
    assert root.apply_arrow_reader(untouched, digest=False, transform=False, cast=False) is untouched
    with pytest.raises(TypeError, match="expected a pyarrow.RecordBatchReader or Arrow C stream reader, got int"):
        root.apply_arrow_reader(12)
    with pytest.raises(ValueError, match="expected one of "):
        root.apply_arrow_reader(12, nullability="loose")
    with pytest.raises(ValueError):  # refused at wrap time, not at the first pull
        root_of(A, B, DERIVED).apply_arrow_reader(pa.Table.from_batches([incoming()]))
