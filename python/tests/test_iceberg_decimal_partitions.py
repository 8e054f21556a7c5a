"""Tables partitioned on decimal columns (identity, bucket, truncate): partition values, data-file
bounds and pruning, cross-checked with pyiceberg both ways."""
import decimal
import urllib.parse

import fastavro
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.catalog.sql import SqlCatalog  # noqa: E402
from pyiceberg.conversions import to_bytes  # noqa: E402
from pyiceberg.table import StaticTable  # noqa: E402

D = decimal.Decimal


def rows(reader_or_table):
    table = reader_or_table.read_all() if hasattr(reader_or_table, "read_all") else reader_or_table
    return sorted(table.to_pylist(), key=lambda r: tuple(str(v) for v in r.values()))


# Arrow types stored as Parquet INT32, INT64 and fixed bytes.
TYPES = {"d9": pa.decimal128(9, 2), "d18": pa.decimal128(18, 4), "d38": pa.decimal128(38, 10)}


def sample():
    values = {
        "d9": ["-9999999.99", "-1.05", "-0.01", "0.00", "0.01", "1.05", "12.34", "9999999.99", None, "-1.05"],
        "d18": ["-99999999999999.9999", "-128.0000", "-0.0001", "0", "127.9999", "128.0000", "3.1416",
                "99999999999999.9999", None, "-128.0000"],
        "d38": ["-9999999999999999999999999999.9999999999", "-1.5", "-0.0000000001", "0", "1e-10", "1.5",
                "12345678901234567890.0123456789", "9999999999999999999999999999.9999999999", None, "-1.5"],
    }
    columns = {"id": pa.array(range(10), pa.int64())}
    with decimal.localcontext() as context:
        context.prec = 40
        for name, texts in values.items():
            columns[name] = pa.array([None if t is None else D(t).quantize(D(1).scaleb(-TYPES[name].scale))
                                      for t in texts], TYPES[name])
    return pa.table(columns)


# Every transform on format version 2; identity and bucket on versions 1 and 3 too.
CASES = [(column, transform, version) for column in TYPES
         for transform in ("identity", "bucket[4]", "truncate[10]", "truncate[1000]")
         for version in (1, 2, 3) if version == 2 or transform in ("identity", "bucket[4]")]


def single_value(iceberg_type, value):
    """Iceberg's single-value bytes; decimals as the fewest two's-complement bytes of the unscaled
    value, also where a truncated value has more digits than pyiceberg serializes."""
    from pyiceberg.types import DecimalType
    if not isinstance(iceberg_type, DecimalType):
        return to_bytes(iceberg_type, value)
    with decimal.localcontext() as context:
        context.prec = 50
        unscaled = int(value.scaleb(iceberg_type.scale))
    width = ((unscaled if unscaled >= 0 else ~unscaled).bit_length() // 8) + 1
    return unscaled.to_bytes(width, "big", signed=True)


def typed(column, value):
    """A literal of the column's own decimal type in our expression text."""
    t = TYPES[column]
    return f"decimal128({t.precision},{t.scale}) '{value}'"


def pyiceberg_partition(static, column, transform, value):
    """The partition value pyiceberg computes for one source value."""
    field = static.schema().find_field(column)
    [partition_field] = static.spec().fields
    assert str(partition_field.transform) == transform
    return partition_field.transform.transform(field.field_type)(value)


@pytest.mark.parametrize("column, transform, version", CASES)
def test_decimal_partitions_we_write_read_in_pyiceberg(tmp_path, column, transform, version):
    data = sample()
    partitioning = [column] if transform == "identity" else [(column, transform)]
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, partitioning, format_version=version)
    table.append(data.slice(0, 6))
    table.append(data.slice(6))
    assert rows(table.scan()) == rows(data)
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(data)
    field = static.schema().find_field(column)
    tasks = list(static.scan().plan_files())
    assert sum(t.file.record_count for t in tasks) == len(data)
    for task in tasks:
        stored = pq.read_table(task.file.file_path.removeprefix("file://"))
        values = stored[column].to_pylist()
        # The tuple our manifest holds is what pyiceberg computes for every row of the file.
        [partition] = task.file.partition
        assert {pyiceberg_partition(static, column, transform, v) if v is not None else None
                for v in values} == {partition}
        present = [v for v in values if v is not None]
        # A data file bounds no decimal column; the partition summaries
        # below bound its tuples.
        assert field.field_id not in task.file.lower_bounds and field.field_id not in task.file.upper_bounds
        if present:
            assert to_bytes(field.field_type, min(present)) == single_value(field.field_type, min(present))
    # The partition summaries of our manifests are the range of the tuples they list.
    for manifest in static.current_snapshot().manifests(static.io):
        [summary] = manifest.partitions
        tuples = [e.data_file.partition[0] for e in manifest.fetch_manifest_entry(static.io)]
        present = [t for t in tuples if t is not None]
        assert summary.contains_null == (None in tuples)
        result_type = static.spec().partition_type(static.schema()).fields[0].field_type
        assert summary.lower_bound == single_value(result_type, min(present))
        assert summary.upper_bound == single_value(result_type, max(present))
    # Filters on the decimal column select the same rows in both readers.
    probe = data[column][5].as_py()
    for ours, theirs in [(f"{column} = {typed(column, probe)}", f"{column} == {probe}"),
                         (f"{column} > {typed(column, probe)}", f"{column} > {probe}"),
                         (f"{column} <= 0", f"{column} <= 0"),
                         (f"{column} is null", f"{column} is null")]:
        assert rows(table.scan_matching(ours)) == rows(static.scan(row_filter=theirs).to_arrow()), ours
    assert rows(table.scan_where({column: str(probe)})) == rows(
        static.scan(row_filter=f"{column} == {probe}").to_arrow())
    # pyiceberg appends to the registered table beside our files.
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    theirs = catalog.register_table("ns.t", table.metadata_location)
    if transform != "identity" or version == 3:
        return  # pyiceberg writes bucket and truncate partitions only through its native extension, and no v3 manifests
    theirs.append(data.slice(0, 3).cast(theirs.schema().as_arrow()))
    # pyiceberg's commit is named by its catalog; our reader is shown it by name.
    location = catalog.load_table("ns.t").metadata_location.removeprefix("file://")
    name = f"v{table.version + 1}.metadata.json"
    (tmp_path / "t" / "metadata" / name).write_bytes(open(location, "rb").read())
    merged = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    assert rows(merged.scan()) == rows(pa.concat_tables([data, data.slice(0, 3)]))


def test_identity_decimal_partitions_prune_on_summaries_and_tuples(tmp_path):
    schema = pa.schema([pa.field("id", pa.int64()), pa.field("price", pa.decimal128(9, 2))])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema, ["price"])
    prices = [D("-2.50"), D("1.25"), D("7.00"), D("100.10")]
    for i, price in enumerate(prices):
        table.append(pa.table({"id": [i, i + 10], "price": pa.array([price, price], pa.decimal128(9, 2))}))
    # One manifest per append: the summaries rule out every manifest but one.
    def price(text):
        return f"decimal128(9,2) '{text}'"

    plan = table.plan_matching(f"price = {price('7.00')}")
    assert (plan["tasks"], plan["manifests_skipped"]) == (1, 3)
    assert sorted(r["id"] for r in table.scan_matching(f"price = {price('7.00')}").read_all().to_pylist()) == [2, 12]
    plan = table.plan_matching("price < 0")
    assert (plan["tasks"], plan["manifests_skipped"]) == (1, 3)
    ranged = f"price >= {price('1.25')} and price < 100"
    assert table.plan_matching(ranged)["tasks"] == 2
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(table.scan_matching(ranged)) == rows(static.scan(row_filter="price >= 1.25 and price < 100").to_arrow())
    # Compaction into one file keeps the tuples and their summaries.
    table.append(pa.table({"id": [99], "price": pa.array([D("1.25")], pa.decimal128(9, 2))}))
    table.compact()
    static = StaticTable.from_metadata(table.metadata_location)
    assert sorted(t.file.partition[0] for t in static.scan().plan_files()) == sorted(prices)
    assert rows(static.scan().to_arrow()) == rows(table.scan())


@pytest.mark.parametrize("precision, size", [(3, 2), (10, 5), (19, 9), (36, 16)])
def test_decimal_partition_columns_are_fixed_wide_enough_for_their_largest_values(tmp_path, precision, size):
    """A manifest stores a decimal partition value in the fewest bytes that hold every value of its
    precision; the precision's largest and smallest values are stored, and fastavro and pyiceberg read them."""
    column = pa.decimal128(precision, 0)
    largest, smallest = D(10 ** precision - 1), D(1 - 10 ** precision)  # built exactly, not in a 28-digit context
    data = pa.table({"id": pa.array([1, 2], pa.int64()), "p": pa.array([largest, smallest], column)})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["p"])
    table.append(data)
    [manifest] = table.manifests()
    with open(urllib.parse.urlparse(manifest.path).path, "rb") as f:
        reader = fastavro.reader(f)
        schema = reader.writer_schema
        assert sorted(e["data_file"]["partition"]["p"] for e in reader) == [smallest, largest]
    file_record = next(f for f in schema["fields"] if f["name"] == "data_file")["type"]
    partition = next(f for f in file_record["fields"] if f["name"] == "partition")["type"]
    assert partition["fields"][0]["type"][1]["size"] == size
    static = StaticTable.from_metadata(table.metadata_location)
    assert sorted(t.file.partition[0] for t in static.scan().plan_files()) == [smallest, largest]
    assert rows(static.scan().to_arrow()) == rows(table.scan())


@pytest.mark.parametrize("transform", ["identity", "truncate[100]"])
def test_decimal_partitions_pyiceberg_writes_read_in_ours(tmp_path, transform):
    from pyiceberg.partitioning import PartitionField, PartitionSpec
    from pyiceberg.schema import Schema
    from pyiceberg.transforms import IdentityTransform, TruncateTransform
    from pyiceberg.types import DecimalType, LongType, NestedField

    schema = Schema(NestedField(1, "id", LongType(), required=False),
                    NestedField(2, "d18", DecimalType(18, 4), required=False))
    chosen = IdentityTransform() if transform == "identity" else TruncateTransform(100)
    partitioning = PartitionSpec(PartitionField(source_id=2, field_id=1000, transform=chosen, name="p"))
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    theirs = catalog.create_table("ns.t", schema=schema, partition_spec=partitioning)
    data = sample().select(["id", "d18"])
    if transform == "identity":
        theirs.append(data.cast(theirs.schema().as_arrow()))
    else:
        # pyiceberg writes truncate partitions only through its native extension; it adds
        # files of one partition each and computes their partition values itself. It cannot
        # serialize a truncated value with more digits than the type: the extremes stay out.
        import os
        os.makedirs(theirs.location().removeprefix("file://") + "/data", exist_ok=True)
        data = data.filter(pa.array([i not in (0, 7) for i in data["id"].to_pylist()]))
        place = chosen.transform(DecimalType(18, 4))
        groups = {}
        for row in data.to_pylist():
            groups.setdefault(place(row["d18"]) if row["d18"] is not None else None, []).append(row)
        paths = []
        folder = theirs.location().removeprefix("file://") + "/data"
        for i, group in enumerate(groups.values()):
            paths.append(f"{folder}/added-{i}.parquet")
            pq.write_table(pa.Table.from_pylist(group, schema=data.schema), paths[-1])
        theirs.add_files(["file://" + path for path in paths])
    theirs = catalog.load_table("ns.t")
    folder = native.LocalFolder(theirs.location().removeprefix("file://"))
    ours = native.Table.open(folder)
    assert rows(ours.scan()) == rows(theirs.scan().to_arrow()) == rows(data)
    for ours_text, theirs_text in [(f"d18 = {typed('d18', '128.0000')}", "d18 == 128.0000"), ("d18 < 0", "d18 < 0"),
                                   (f"d18 >= {typed('d18', '3.1416')}", "d18 >= 3.1416")]:
        assert rows(ours.scan_matching(ours_text)) == rows(theirs.scan(row_filter=theirs_text).to_arrow())
    assert rows(ours.scan_where({"d18": "-128.0000"})) == rows(theirs.scan(row_filter="d18 == -128.0000").to_arrow())
    # Our append lands in their partitions, and pyiceberg reads it after registering our version.
    tuples = [tuple(task.file.partition) for task in theirs.scan().plan_files()]
    ours.append(data)
    registered = catalog.register_table("ns.t2", ours.metadata_location)
    assert rows(registered.scan().to_arrow()) == rows(pa.concat_tables([data, data]))
    assert sorted((tuple(t.file.partition) for t in registered.scan().plan_files()), key=str) == sorted(
        tuples * 2, key=str)


@pytest.mark.parametrize("partitioning", [None, ["p"], [("p", "bucket[3]")], [("p", "truncate[100]")]], ids=repr)
@pytest.mark.parametrize("decimal_type", [pa.decimal128(9, 2), pa.decimal128(18, 2), pa.decimal128(30, 2)], ids=str)
def test_merge_on_a_decimal_key(tmp_path, partitioning, decimal_type):
    data = pa.table({"id": pa.array([1, 2, 3], pa.int64()),
                     "p": pa.array([D("1.50"), D("-2.00"), None], decimal_type), "v": ["a", "b", "c"]})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, partitioning)
    table.append(data)
    table.merge(pa.table({"id": pa.array([2, 4], pa.int64()), "p": pa.array([D("-2.00"), D("3.00")], decimal_type),
                          "v": ["B", "D"]}), merge_by=["p"])
    expected = [{"id": 1, "p": D("1.50"), "v": "a"}, {"id": 2, "p": D("-2.00"), "v": "B"},
                {"id": 3, "p": None, "v": "c"}, {"id": 4, "p": D("3.00"), "v": "D"}]
    assert rows(table.scan()) == rows(pa.Table.from_pylist(expected, schema=data.schema))
    assert rows(StaticTable.from_metadata(table.metadata_location).scan().to_arrow()) == rows(table.scan())
