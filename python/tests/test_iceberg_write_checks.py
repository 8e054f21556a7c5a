"""What table writes refuse rather than store wrongly: a merge whose input repeats a key, a
double a float column cannot hold, a null in a required column, a property value that does
not read, and a filter on a column the table lacks; cross-checked with pyiceberg where it has
the same door."""
from decimal import Decimal

import pyarrow as pa
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.catalog.sql import SqlCatalog  # noqa: E402


def table_of(tmp_path, schema, name="t"):
    return native.Table.create(native.LocalFolder(str(tmp_path / name)), schema)


@pytest.mark.parametrize("keys, incoming, named", [
    (["id"], {"id": [2, 2], "k": ["x", "y"]}, "id=2"),
    (["id", "k"], {"id": [1, 3, 1], "k": ["a", "b", "a"]}, "id=1, k=a"),
])
def test_a_merge_whose_rows_repeat_a_key_is_refused_naming_it(tmp_path, keys, incoming, named):
    schema = pa.schema([("id", pa.int64()), ("k", pa.string())])
    table = table_of(tmp_path, schema)
    table.append(pa.table({"id": pa.array([1], pa.int64()), "k": ["a"]}))
    with pytest.raises(ValueError, match=f"expected each merge key once in the rows to merge, got {named} more than once"):
        table.merge(pa.table(incoming, schema=schema), keys if len(keys) > 1 else keys[0])
    assert table.version == 2 and table.scan().read_all().num_rows == 1
    # pyiceberg's upsert refuses the same input.
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    theirs = catalog.create_table("ns.t", schema=schema)
    with pytest.raises(Exception, match="Duplicate rows found in source dataset"):
        theirs.upsert(pa.table(incoming, schema=schema), join_cols=keys)


@pytest.mark.parametrize("value, stored", [
    (1e300, None), (-1e300, None), (3.5e38, None),
    (float("inf"), float("inf")), (3.4e38, 3.4e38), (1.5, 1.5),
])
def test_a_double_a_float_column_cannot_hold_is_refused(tmp_path, value, stored):
    table = table_of(tmp_path, pa.schema([("f", pa.float32())]))
    rows = pa.table({"f": pa.array([value], pa.float64())})
    if stored is None:
        with pytest.raises(ValueError, match="not in range"):
            table.append(rows)
        assert table.scan().read_all().num_rows == 0
        # Asked for leniency, the value that does not convert becomes null.
        table.merge(pa.table({"f": pa.array([value], pa.float64())}), "f", safe=True)
        assert table.scan().read_all()["f"].to_pylist() == [None]
        return
    table.append(rows)
    assert table.scan().read_all()["f"].to_pylist() == [pytest.approx(stored, rel=1e-6)]


# The multiple of the width at or below a value may lie outside the column's
# type; the row is refused with the value and the true result, never wrapped.
@pytest.mark.parametrize("column, value, width, message", [
    (pa.int64(), -2**63, 10, "expected truncate[10] of the long value -9223372036854775808 to stay within long, "
                             "got -9223372036854775810"),
    (pa.int64(), -2**63 + 3, 4294967295, "expected truncate[4294967295] of the long value -9223372036854775805 to "
                                         "stay within long, got -9223372039002259455"),
    (pa.int32(), -2**31, 3, "expected truncate[3] of the int value -2147483648 to stay within int, got -2147483649"),
    (pa.int32(), -2**31 + 1, 10, "expected truncate[10] of the int value -2147483647 to stay within int, "
                                 "got -2147483650"),
    (pa.int64(), -2**63, 2, None),
    (pa.int64(), -2**63 + 8, 10, None),
    (pa.int32(), -2**31, 2, None),
    # A decimal result one digit past the precision is written, as peers do.
    (pa.decimal128(4, 0), Decimal("-9999"), 10, None),
])
def test_a_truncated_partition_value_the_type_cannot_hold_is_refused(tmp_path, column, value, width, message):
    data = pa.table({"x": pa.array([value], column)})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, [("x", f"truncate[{width}]")])
    if message is None:
        table.append(data)
        assert table.scan().read_all().column("x").to_pylist() == [value]
        return
    with pytest.raises(ValueError) as raised:
        table.append(data)
    assert str(raised.value) == "invalid iceberg data at byte 0: " + message
    assert table.version == 1 and table.scan().read_all().num_rows == 0


def test_a_null_in_a_required_column_of_an_append_is_refused(tmp_path):
    table = table_of(tmp_path, pa.schema([pa.field("id", pa.int64(), nullable=False), ("s", pa.string())]))
    with pytest.raises(ValueError, match='"id": expected a value for a required column, got null'):
        table.append(pa.table({"id": pa.array([1, None], pa.int64()), "s": ["a", "b"]}))
    assert table.version == 1


@pytest.mark.parametrize("key, value", [
    ("commit.retry.num-retries", "abc"),
    ("commit.retry.min-wait-ms", "-1"),
    ("write.target-file-size-bytes", "0"),
    ("read.parallelism", "many"),
])
def test_a_property_value_that_does_not_read_is_refused_when_set(tmp_path, key, value):
    table = table_of(tmp_path, pa.schema([("id", pa.int64())]))
    with pytest.raises(ValueError, match=key):
        table.update_properties({key: value})
    assert key not in table.properties and table.version == 1
    table.append(pa.table({"id": pa.array([1], pa.int64())}))


def test_a_bad_property_a_peer_stored_is_mended_by_an_update(tmp_path):
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    theirs = catalog.create_table("ns.t", schema=pa.schema([("id", pa.int64())]),
                                  properties={"commit.retry.num-retries": "abc"})
    ours = native.Table.open(native.LocalFolder(theirs.location().removeprefix("file://")))
    with pytest.raises(ValueError, match="commit.retry.num-retries"):
        ours.append(pa.table({"id": pa.array([1], pa.int64())}))
    ours.update_properties({"commit.retry.num-retries": "3"})
    ours.append(pa.table({"id": pa.array([1], pa.int64())}))
    assert ours.scan().read_all().num_rows == 1


@pytest.mark.parametrize("stored", [0, 2], ids=["no-snapshot", "with-rows"])
@pytest.mark.parametrize("write", ["overwrite_where", "merge_where"])
def test_a_filter_on_a_column_the_table_lacks_refuses_before_a_row_is_read(tmp_path, write, stored):
    schema = pa.schema([("id", pa.int64()), ("k", pa.string())])
    table = table_of(tmp_path, schema)
    if stored:
        table.append(pa.table({"id": pa.array(range(stored), pa.int64()), "k": ["a"] * stored}))
    version = table.version
    pulled = []

    def produce():
        pulled.append(1)
        yield pa.record_batch({"id": pa.array([9], pa.int64()), "k": ["z"]}, schema=schema)

    rows = pa.RecordBatchReader.from_batches(schema, produce())
    extra = {"merge_by": ["id"]} if write == "merge_where" else {}
    with pytest.raises(ValueError, match="expected a column the schema declares, got zz; it has id, k$"):
        getattr(table, write)({"zz": "1"}, rows, **extra)
    assert pulled == [] and table.version == version
    assert table.scan().read_all().num_rows == stored
