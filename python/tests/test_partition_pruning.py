"""Folder reads pruned by the partition pairs a filter pins: a hive tree
written by pyarrow.dataset.write_dataset is read by ours with a filter, the
leaves the pinned texts rule out are never opened (they hold bytes no
decoder accepts), and the rows equal pyarrow.dataset's filtered read."""
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pytest

import kestrum._native as native

PARQUET = "application/vnd.apache.parquet"
HIVE = ds.partitioning(pa.schema([("year", pa.string()), ("m", pa.int64())]), flavor="hive")


@pytest.fixture
def tree(tmp_path):
    table = pa.table({"id": list(range(8)), "year": ["2023", "2024"] * 4, "m": [1, 1, 2, 2, 1, 1, 2, 2]})
    ds.write_dataset(table, tmp_path / "data", format="parquet", partitioning=HIVE)
    ds.write_dataset(table, tmp_path / "twin", format="parquet", partitioning=HIVE)
    return tmp_path


@pytest.mark.parametrize(
    "where, spoiled, expected",
    [
        ("year = '2024'", "year=2023", (pc.field("year") == "2024")),
        ("'2024' = year and id > 2", "year=2023", (pc.field("year") == "2024") & (pc.field("id") > 2)),
        ("year = '2023' and m = 2", "year=2024", (pc.field("year") == "2023") & (pc.field("m") == 2)),
        ("m = 1", "year=2023/m=2", (pc.field("m") == 1)),
    ],
)
def test_pinned_pairs_keep_other_leaves_unopened(tree, where, spoiled, expected):
    for leaf in (tree / "data").glob(f"{spoiled}/**/*.parquet"):
        leaf.write_bytes(b"not a parquet file")
    got = native.LocalFolder(str(tree / "data")).read_arrow_reader(options=PARQUET, where=where).read_all()
    peer = ds.dataset(tree / "twin", format="parquet", partitioning=HIVE).to_table(filter=expected)
    # Partition columns are read back as their folder texts.
    assert sorted((r["id"], r["year"], int(r["m"])) for r in got.to_pylist()) == sorted(
        (r["id"], r["year"], r["m"]) for r in peer.to_pylist()
    )


@pytest.mark.parametrize("where", ["year > '2023'", "year = '2024' or m = 1", "not (year = '2023')"])
def test_filters_that_pin_nothing_open_every_leaf(tree, where):
    for leaf in (tree / "data").glob("year=2023/**/*.parquet"):
        leaf.write_bytes(b"not a parquet file")
    with pytest.raises(Exception, match="Parquet"):
        native.LocalFolder(str(tree / "data")).read_arrow_reader(options=PARQUET, where=where).read_all()
