"""Column bounds of written data files, measured from the rows where the
Parquet footer gives none in single-value form, and the statistics of Avro data
files measured from their batches, read back by pyiceberg."""
import datetime
import decimal

import pyarrow as pa
import pytest

import kestrum._native as native

pytest.importorskip("pyiceberg")
from pyiceberg.conversions import to_bytes  # noqa: E402
from pyiceberg.table import StaticTable  # noqa: E402


def sample():
    base = datetime.datetime(2024, 2, 29, 12, 0)
    return pa.table({
        "id": pa.array([3, None, -7, 12], pa.int64()),
        "price": pa.array([decimal.Decimal("1.50"), None, decimal.Decimal("-2.25"), decimal.Decimal("7.00")],
                          pa.decimal128(10, 2)),
        "code": pa.array([b"bbbb", b"aaaa", None, b"zzzz"], pa.binary(4)),
        "name": pa.array(["pear", "apple", None, "\u00e9t\u00e9"], pa.string()),
        "at": pa.array([base, None, base - datetime.timedelta(days=1), base + datetime.timedelta(seconds=1)],
                       pa.timestamp("ns")),
        "empty": pa.array([None, None, None, None], pa.int64()),
    })


@pytest.mark.parametrize("mime", ["application/vnd.apache.parquet", "application/avro"])
def test_bounds_match_the_rows_in_pyiceberg(tmp_path, mime):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, format_version=3)
    table.append(data, options=native.IcebergOptions(data_mime_type=mime))
    static = StaticTable.from_metadata(table.metadata_location)
    [task] = list(static.scan().plan_files())
    schema = static.schema()
    lower, upper = task.file.lower_bounds, task.file.upper_bounds
    for column in data.column_names:
        field = schema.find_field(column)
        values = [v for v in data[column].to_pylist() if v is not None]
        # Decimals are never bounded.
        if not values or column == "price":
            assert field.field_id not in lower and field.field_id not in upper
            continue
        if column == "at":  # nanoseconds since the epoch
            values = [v.value for v in data[column] if v.is_valid]
        assert lower[field.field_id] == to_bytes(field.field_type, min(values)), column
        assert upper[field.field_id] == to_bytes(field.field_type, max(values)), column


NAN = float("nan")

# (case, the column's batches, its bounds or None); the statistics of a data file measured from
# its batches, as pyiceberg reads them.
MEASURED = [
    ("floats with NaN", [pa.array([NAN, 1.0, -2.0])], (-2.0, 1.0)),
    ("NaN alone in a batch", [pa.array([NAN, NAN]), pa.array([0.5, None])], (0.5, 0.5)),
    ("only NaN", [pa.array([NAN])], None),
    ("only nulls", [pa.array([None, None], pa.int64())], None),
    ("two batches", [pa.array([5, 9], pa.int64()), pa.array([-1, None], pa.int64())], (-1, 9)),
    ("texts", [pa.array(["pear", None, "apple"])], ("apple", "pear")),
    ("decimals", [pa.array([decimal.Decimal("1.50"), decimal.Decimal("-2.25")], pa.decimal128(10, 2))], None),
]


@pytest.mark.parametrize("case, batches, bounds", MEASURED, ids=[m[0] for m in MEASURED])
def test_avro_data_files_carry_the_statistics_measured_from_their_batches(tmp_path, case, batches, bounds):
    schema = pa.schema([("c", batches[0].type)])
    table = native.Table.create(native.LocalFolder(str(tmp_path)), schema)
    rows = pa.RecordBatchReader.from_batches(schema, [pa.record_batch([b], schema=schema) for b in batches])
    table.append(rows, options=native.IcebergOptions(data_mime_type="application/avro"))
    static = StaticTable.from_metadata(table.metadata_location)
    [task] = list(static.scan().plan_files())
    field = static.schema().find_field("c")
    written = task.file
    assert dict(written.value_counts) == {field.field_id: sum(len(b) for b in batches)}
    # Null and NaN counts are not measured; the size is the columns' in memory.
    assert written.null_value_counts is None and written.nan_value_counts is None
    if case != "decimals":  # decimals are held narrower than pyarrow holds them
        assert dict(written.column_sizes) == {field.field_id: sum(b.get_total_buffer_size() for b in batches)}
    if bounds is None:
        assert not written.lower_bounds and not written.upper_bounds
    else:
        assert written.lower_bounds[field.field_id] == to_bytes(field.field_type, bounds[0])
        assert written.upper_bounds[field.field_id] == to_bytes(field.field_type, bounds[1])


def test_partition_tuples_must_fit_their_spec(tmp_path):
    import json

    data = sample().drop(["at"])  # nanosecond timestamps need format v3
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema, format_version=2)
    table.append(data)
    # The partitioning of the stored files now claims a field their tuples lack.
    location = table.metadata_location.removeprefix("file://")
    with open(location) as stream:
        document = json.load(stream)
    document["partition-specs"] = [{"spec-id": 0, "fields": [
        {"name": "id", "transform": "identity", "source-id": 1, "field-id": 1000}]}]
    document["last-partition-id"] = 1000
    with open(location, "w") as stream:
        json.dump(document, stream)
    opened = native.Table.open(native.LocalFolder(str(tmp_path)))
    with pytest.raises(Exception, match="expected 1 partition values for .*, got 0"):
        opened.scan().read_all()


@pytest.mark.parametrize("mime", ["application/vnd.apache.parquet", "application/avro"])
def test_list_and_map_columns_count_a_value_per_row(tmp_path, mime):
    data = pa.table({
        "id": pa.array([1, 2, 3], pa.int64()),
        "tags": pa.array([["a"], None, []], pa.list_(pa.string())),
        "attrs": pa.array([[("k", 1)], [], None], pa.map_(pa.string(), pa.int64())),
        "pair": pa.array([{"x": 1}, None, {"x": 3}], pa.struct([("x", pa.int64())])),
    })
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    table.append(data, options=native.IcebergOptions(data_mime_type=mime))
    static = StaticTable.from_metadata(table.metadata_location)
    [task] = list(static.scan().plan_files())
    schema = static.schema()
    ids = {name: schema.find_field(name).field_id for name in data.column_names}
    counts = task.file.value_counts
    assert {name: counts.get(i) for name, i in ids.items()} == {"id": 3, "tags": 3, "attrs": 3, "pair": None}
    # A list or map has no bounds of its own.
    assert ids["tags"] not in task.file.lower_bounds and ids["attrs"] not in task.file.upper_bounds
