"""What Table.append takes as rows: pyarrow tables and batches, iterables of batches, frames or mappings, read as
streams; the columns it refuses; and the column types a format version cannot hold. Cross-checked with pyiceberg."""
import pyarrow as pa
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.table import StaticTable  # noqa: E402

SCHEMA = pa.schema([pa.field("id", pa.int64()), pa.field("name", pa.string())])


def data():
    return pa.table({"id": pa.array([1, 2, 3], pa.int64()), "name": ["a", "b", None]}, schema=SCHEMA)


def rows(table):
    table = table.read_all() if hasattr(table, "read_all") else table
    return sorted(table.to_pylist(), key=lambda r: r["id"])


def table_at(tmp_path):
    return native.Table.create(native.LocalFolder(str(tmp_path / "t")), SCHEMA)


def batches():
    return data().to_batches(max_chunksize=1)


INPUTS = [
    ("list of batches", lambda: batches()),
    ("tuple of batches", lambda: tuple(batches())),
    ("iterator of batches", lambda: iter(batches())),
    ("generator of batches", lambda: (b for b in batches())),
    ("list of tables", lambda: [data().slice(0, 2), data().slice(2)]),
    ("list of mappings", lambda: data().to_pylist()),
    ("generator of mappings", lambda: (r for r in data().to_pylist())),
    ("reader", lambda: pa.RecordBatchReader.from_batches(SCHEMA, batches())),
]


@pytest.mark.parametrize("make", [m for _, m in INPUTS], ids=[n for n, _ in INPUTS])
def test_iterables_of_batches_tables_and_mappings_append(tmp_path, make):
    table = table_at(tmp_path)
    table.append(make())
    assert rows(table.scan()) == rows(data())
    assert rows(StaticTable.from_metadata(table.metadata_location).scan().to_arrow()) == rows(data())


def test_one_mapping_is_one_row_and_empty_inputs_add_no_rows(tmp_path):
    table = table_at(tmp_path)
    table.append([{"id": 7, "name": "x"}])
    assert rows(table.scan()) == [{"id": 7, "name": "x"}]
    version = table.version
    parent = table.current_snapshot_id
    # An append of no rows still commits a snapshot, as pyiceberg's does, with the parent's files.
    table.append([])
    assert rows(table.scan()) == [{"id": 7, "name": "x"}] and table.version == version + 1
    theirs = StaticTable.from_metadata(table.metadata_location).metadata.snapshots
    assert [s.summary.operation.value for s in theirs] == ["append", "append"]
    assert theirs[-1].parent_snapshot_id == parent and theirs[-1].summary["added-data-files"] == "0"
    assert theirs[-1].summary["total-records"] == "1"
    with pytest.raises(TypeError, match="^expected rows, got one mapping; wrap it in a list"):
        table.append({"id": 8, "name": "y"})
    with pytest.raises(TypeError, match="^expected rows as a pyarrow RecordBatchReader"):
        table.append(5)
    with pytest.raises(ValueError, match="expected at least one item to take a schema from"):
        table.append(b for b in [])
    assert rows(table.scan()) == [{"id": 7, "name": "x"}]


def test_an_iterator_is_pulled_batch_by_batch(tmp_path):
    table = table_at(tmp_path)
    pulled = []

    def produce():
        for batch in batches():
            pulled.append(batch.num_rows)
            yield batch

    source = produce()
    table.append(source)
    assert pulled == [1, 1, 1]
    assert rows(table.scan()) == rows(data())

    def failing():
        yield batches()[0]
        raise RuntimeError("source broke")

    with pytest.raises(Exception, match="source broke"):
        table.append(failing())
    assert rows(table.scan()) == rows(data())


# A later batch whose value does not convert, or that holds a column the
# first batch lacks, fails the append: nothing is committed, nothing dropped.
@pytest.mark.parametrize("later, message", [
    (pa.record_batch({"id": pa.array(["x"]), "name": ["b"]}), "Failed to parse string: 'x' as a scalar of type int64"),
    (pa.record_batch({"id": pa.array([2], pa.int64()), "name": ["b"], "extra": [1]}),
     'a later item holds column "extra", which the first item\'s columns lack'),
], ids=["value", "column"])
def test_a_later_batch_that_does_not_fit_the_first_fails_the_append(tmp_path, later, message):
    table = table_at(tmp_path)
    with pytest.raises(ValueError, match=message):
        table.append([batches()[0], later])
    assert table.current_snapshot is None


@pytest.mark.parametrize("incoming", [
    pa.table({"id": pa.array([1], pa.int64()), "name": ["a"], "extra": [1]}),
    [{"id": 1, "name": "a", "extra": 1}],
], ids=["table", "mappings"])
def test_a_column_the_table_lacks_is_refused(tmp_path, incoming):
    table = table_at(tmp_path)
    with pytest.raises(ValueError, match='got "extra", a column the table does not have'):
        table.append(incoming)
    assert table.current_snapshot is None
    # A missing optional column is still written as nulls.
    table.append(pa.table({"id": pa.array([4], pa.int64())}))
    assert rows(table.scan()) == [{"id": 4, "name": None}]


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("dtype, name", [
    (pa.timestamp("ns"), "timestamp_ns"),
    (pa.timestamp("ns", tz="UTC"), "timestamptz_ns"),
    (pa.struct([pa.field("at", pa.timestamp("ns"))]), "timestamp_ns"),
])
def test_nanosecond_timestamps_need_format_version_three(tmp_path, version, dtype, name):
    schema = pa.schema([pa.field("id", pa.int64()), pa.field("ts", dtype)])
    with pytest.raises(ValueError, match=rf'can carry for "\w+", got {name} \(added in v3\)$'):
        native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema, format_version=version)
    table = native.Table.create(native.LocalFolder(str(tmp_path / "v3")), schema, format_version=3)
    assert table.format_version == 3


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("dtype, name", [
    (pa.timestamp("ns"), "timestamp_ns"),
    (pa.struct([pa.field("at", pa.timestamp("ns", tz="UTC"))]), "timestamptz_ns"),
    (pa.null(), "unknown"),
])
def test_an_evolved_schema_holds_only_what_the_format_version_carries(tmp_path, version, dtype, name):
    wider = pa.schema([pa.field("id", pa.int64()), pa.field("ts", dtype)])
    for v in (version, 3):
        table = native.Table.create(native.LocalFolder(str(tmp_path / f"v{v}")), SCHEMA.remove(1), format_version=v)
        if v == 3:
            table.evolve_schema(wider)
            assert table.version == 2
            continue
        with pytest.raises(ValueError, match=rf'can carry for "\w+", got {name} \(added in v3\)$'):
            table.evolve_schema(wider)
        assert table.version == 1 and native.Table.open(native.LocalFolder(str(tmp_path / f"v{v}"))).version == 1


# Each write takes the table first and then coerces its arguments in a fixed order (safe, options, filters,
# merge_by, batches): with several bad arguments the earliest is named, and while another call holds the table
# none is looked at.
BAD_WRITES = [
    ("overwrite_where", lambda t: t.overwrite_where([1], [], options={}), TypeError, "expected IcebergOptions, got dict"),
    ("overwrite_where", lambda t: t.overwrite_where([("id",)], 5), ValueError, "expected tuple of length 2"),
    ("merge_where", lambda t: t.merge_where([1], [], 5, options={}), TypeError, "expected IcebergOptions, got dict"),
    ("merge", lambda t: t.merge(5, 5, safe=1), TypeError, None),
]


@pytest.mark.parametrize("name, call, error, message", BAD_WRITES, ids=[row[0] for row in BAD_WRITES])
def test_write_arguments_are_coerced_in_order_under_the_borrow(tmp_path, name, call, error, message):
    table = native.Table.create(native.LocalFolder(str(tmp_path)), SCHEMA)
    with pytest.raises(error, match=message):
        call(table)
    seen = []

    def batches():
        with pytest.raises(RuntimeError, match="Already borrowed") as refused:
            call(table)
        seen.append(refused.type)
        yield from data().to_batches()

    table.append(batches())
    assert seen == [RuntimeError]
    assert rows(table.scan()) == rows(data())


def failing_batches():
    yield batches()[0]
    raise ZeroDivisionError("from the caller's generator")


# What the rows raise reaches the caller as it was raised, whichever write
# pulls them; nothing is committed.
@pytest.mark.parametrize("write", ["append", "overwrite", "merge"])
@pytest.mark.parametrize("make, error, message", [
    (lambda: [batches()[0], 5], TypeError, "expected every item of a sequence of batches to name batches too, got int"),
    (failing_batches, ZeroDivisionError, "from the caller's generator"),
])
def test_an_exception_the_rows_raise_reaches_the_caller_unchanged(tmp_path, write, make, error, message):
    table = table_at(tmp_path)
    call = {"append": lambda r: table.append(r), "overwrite": lambda r: table.overwrite(r),
            "merge": lambda r: table.merge(r, "id")}[write]
    with pytest.raises(error) as raised:
        call(make())
    assert str(raised.value) == message
    assert table.version == 1
