"""Records read across the leaves of a folder handle: a partitioned folder
of Parquet or Arrow IPC files read as one stream equals pyarrow.dataset's
reading of it with hive partitioning, leaves of other types are ignored,
and a folder without leaves reads as no columns and no rows."""
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

import kestrum._native as native

MEDIA = {"parquet": "application/vnd.apache.parquet", "ipc": "application/vnd.apache.arrow.stream"}
EXTENSION = {"parquet": "parquet", "ipc": "arrows"}


def store(path, table, encoding):
    path.parent.mkdir(parents=True, exist_ok=True)
    if encoding == "parquet":
        pq.write_table(table, path, row_group_size=2)
    else:
        with ipc.new_stream(path, table.schema) as writer:
            writer.write_table(table)


@pytest.mark.parametrize("encoding", ["parquet", "ipc"])
def test_partitioned_folder_reads_as_pyarrow_dataset_does(tmp_path, encoding):
    # pyarrow.dataset reads no IPC streams: the same tables stored as Parquet
    # beside them are what it reads.
    root, twin = tmp_path / "data", tmp_path / "twin"
    for year, ids in (("2023", [1, 2, 3]), ("2024", [4, 5])):
        table = pa.table({"id": pa.array(ids, pa.int64()), "name": [f"n{i}" for i in ids]})
        store(root / f"year={year}" / f"part-0.{EXTENSION[encoding]}", table, encoding)
        store(twin / f"year={year}" / "part-0.parquet", table, "parquet")
    (root / "year=2024" / "notes.json").write_text("{}")

    got = native.LocalFolder(str(root)).read_arrow_reader(options=MEDIA[encoding]).read_all()

    hive = ds.partitioning(pa.schema([("year", pa.string())]), flavor="hive")
    expected = ds.dataset(twin, format="parquet", partitioning=hive).to_table()
    assert got.column_names == expected.column_names
    assert got.schema.types == expected.schema.types
    assert got.sort_by("id").to_pylist() == expected.sort_by("id").to_pylist()


def test_folder_without_leaves_reads_as_nothing(tmp_path):
    (tmp_path / "notes.json").write_text("{}")
    got = native.LocalFolder(str(tmp_path)).read_arrow_reader(options=MEDIA["parquet"]).read_all()
    assert got.num_columns == 0 and got.num_rows == 0


@pytest.mark.parametrize("encoding", ["parquet", "ipc"])
@pytest.mark.parametrize("damage", [b"PAR1xxx", b"\xff\xff\xff\xff\x10\x00\x00\x00junk"], ids=["short", "garbage"])
def test_a_damaged_leaf_is_named_in_the_failure(tmp_path, encoding, damage):
    root = tmp_path / "data"
    store(root / "year=2023" / f"part-0.{EXTENSION[encoding]}", pa.table({"id": [1]}), encoding)
    bad = root / "year=2024" / f"part-0.{EXTENSION[encoding]}"
    bad.parent.mkdir(parents=True)
    bad.write_bytes(damage)
    reader = native.LocalFolder(str(root)).read_arrow_reader(options=MEDIA[encoding])
    with pytest.raises(Exception) as failed:
        reader.read_all()
    assert f"file://{bad}" in str(failed.value)
