"""Scans over tables of many data files: files are opened as the scan reaches them, so a table
of more files than the process may hold open still reads, in our scan and in pyiceberg's."""
import subprocess
import sys
import textwrap

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.table import StaticTable  # noqa: E402

FILES = 300
LIMIT = 128


@pytest.fixture(scope="module")
def many_files(tmp_path_factory):
    root = tmp_path_factory.mktemp("many") / "t"
    data = pa.table({"id": pa.array(range(FILES), pa.int64()), "s": pa.array([str(i % 7) for i in range(FILES)])})
    # One identity partition per row: one data file per row.
    table = native.Table.create(native.LocalFolder(str(root)), data.schema, ["id"])
    table.append(data)
    assert len(StaticTable.from_metadata(table.metadata_location).scan().plan_files()) == FILES
    return root


READS = {
    "read_all": "table.scan().read_all()",
    "iterate": "pa.Table.from_batches(list(table.scan()), schema=table.scan().schema)",
    "scan_where": "table.scan_where({'s': '3'}).read_all()",
    "parallel": "(table.set_options(native.IcebergOptions(read_parallelism=4, read_parallel_min_files=2, "
                "read_parallel_min_file_size=1)), table.scan().read_all())[1]",
}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_a_scan_reads_more_files_than_may_be_open_at_once(many_files, read):
    script = textwrap.dedent(f"""
        import resource
        import pyarrow as pa
        import kestrum._native as native
        table = native.Table.open(native.LocalFolder({str(many_files)!r}))
        resource.setrlimit(resource.RLIMIT_NOFILE, ({LIMIT}, {LIMIT}))
        got = {read}
        print(got.num_rows, sorted(got.column("id").to_pylist())[:3])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    rows = done.stdout.split()[0]
    expected = sum(1 for i in range(FILES) if i % 7 == 3) if "scan_where" in read else FILES
    assert int(rows) == expected


# A filter text the column's type cannot hold casts to null: the equality
# selects no row, and an overwrite by it replaces none.
@pytest.mark.parametrize("pairs, expected", [
    ({"id": "word"}, 0),
    ({"id": "1.5"}, 0),
    ({"id": "word", "s": "3"}, 0),
    ({"id": "3"}, 1),
    ({"id": "null"}, 0),
])
def test_a_filter_text_the_column_cannot_hold_selects_no_row(tmp_path, pairs, expected):
    data = pa.table({"id": pa.array([1, 3, 10], pa.int64()), "s": ["1", "3", "3"]})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["s"])
    table.append(data)
    assert table.scan_where(pairs).read_all().num_rows == expected
    table.overwrite_where(pairs, pa.table({"id": pa.array([99], pa.int64()), "s": ["9"]}))
    assert table.scan().read_all().num_rows == 4 - expected


# A file above the sizes at which its columns are encoded and decoded on
# several threads: the columns must come back row for row, in ours, through
# a filter and in pyiceberg, whatever the thread counts.
@pytest.fixture(scope="module")
def one_large_file():
    ids = pa.array(range(1_000_000), pa.int64())
    return pa.table({
        "id": ids,
        "qty": pc.cast(pc.remainder(ids, 997), pa.int32()),
        "price": pc.multiply(pc.cast(ids, pa.float64()), 0.25),
        "s": pc.cast(pc.remainder(ids, 10), pa.string()),
        "name": pc.binary_join_element_wise("customer-", pc.cast(ids, pa.string()), ""),
    })


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_a_large_file_reads_back_row_for_row_on_any_thread_count(tmp_path, one_large_file, threads):
    data = one_large_file
    options = native.IcebergOptions(read_parallelism=threads)
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema)
    table.append(data, options=options)
    assert len(table.data_files()) == 1
    assert table.scan(options=options).read_all().equals(data)
    picked = table.scan_where({"s": "7"}, options=options).read_all()
    assert picked.equals(data.filter(pc.equal(data["s"], "7")))
    assert StaticTable.from_metadata(table.metadata_location).scan().to_arrow().cast(data.schema).equals(data)
