"""Text and byte columns whose pages are dictionary-encoded are decoded as
dictionaries and gathered into plain columns: the read hands out the same
types, values, nulls and field metadata as a value-by-value decode would,
whether the file is read on one thread or by column groups, whole or as
polars frames, and whatever mix of encodings the chunks hold."""
import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase

ROWS = 120_000


def words(distinct, nulls=True):
    values = [f"w{i % distinct}-{'x' * (i % 7)}" for i in range(ROWS)]
    if nulls:
        values = [None if i % 11 == 0 else v for i, v in enumerate(values)]
    return pa.array(values, pa.string())


CASES = {
    "strings with nulls over row groups": (pa.table({"s": words(50)}), {"row_group_size": 25_000}),
    "binary": (pa.table({"b": pa.array([v.encode() if v else None for v in words(30).to_pylist()], pa.binary())}), {}),
    "pages falling back to plain": (pa.table({"s": words(ROWS, nulls=False)}), {"dictionary_pagesize_limit": 4096}),
    "large strings": (pa.table({"s": words(40).cast(pa.large_string())}), {}),
    "a stored dictionary": (pa.table({"s": words(40).dictionary_encode()}), {}),
    "an empty string and an all-null chunk": (
        pa.table({"s": pa.array(([""] * 1000 + [None] * 1000) * 3, pa.string())}), {"row_group_size": 1000}),
    "text beside other columns, with field metadata": (
        pa.table({"id": pa.array(np.arange(ROWS)),
                  "s": words(20),
                  "l": pa.array([[v] for v in words(5, nulls=False).to_pylist()], pa.list_(pa.string()))})
        .cast(pa.schema([pa.field("id", pa.int64()), pa.field("s", pa.string(), metadata={b"k": b"v"}),
                         pa.field("l", pa.list_(pa.string()))])), {"row_group_size": 40_000}),
    # Large enough (incompressible integers) for the column-group threads.
    "read by column groups": (
        pa.table({"r": pa.array(np.random.default_rng(7).integers(0, 2**62, 4 * ROWS)),
                  "s": pa.array([f"v{i % 300}" for i in range(4 * ROWS)])}), {"row_group_size": 100_000}),
}


@pytest.mark.parametrize("name", CASES)
def test_dictionary_pages_read_as_their_plain_columns(tmp_path, name):
    table, write_options = CASES[name]
    path = tmp_path / "t.parquet"
    pq.write_table(table, path, **write_options)
    expected = pq.read_table(path)
    read = IOBase(str(path)).read_arrow_reader().read_all()
    assert read.schema.equals(expected.schema, check_metadata=True)
    assert read.equals(expected)
    frame = IOBase(str(path)).read_polars_frame()
    assert frame.equals(pl.read_parquet(path))


@pytest.mark.parametrize("compression", ["none", "snappy"])
@pytest.mark.parametrize("change", ["clear", "rewrite"])
def test_a_whole_frame_read_keeps_its_rows_when_the_file_changes_after(tmp_path, compression, change):
    # Large enough that the file is read through its map.
    table, _ = CASES["read by column groups"]
    path = tmp_path / "t.parquet"
    pq.write_table(table, path, compression=compression, row_group_size=100_000)
    frame = IOBase(str(path)).read_polars_frame()
    if change == "clear":
        IOBase(str(path)).clear()
    else:
        pq.write_table(table.slice(0, 10), path)
    assert frame.equals(pl.from_arrow(table))
