"""pandas and polars frames read through the native record stream equal
what pandas and polars make of the same Parquet file themselves: nulls,
nested columns, dictionaries and timestamps with zones; the lazy iterators
yield one frame per native batch, and the frame packages are imported only
by the members that need them."""
import datetime
import subprocess
import sys
import zoneinfo

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase

pandas = pytest.importorskip("pandas")
polars = pytest.importorskip("polars")


def varied_table(rows=2500):
    zone = zoneinfo.ZoneInfo("Europe/Paris")
    start = datetime.datetime(2024, 3, 30, tzinfo=zone)
    return pa.table({
        "id": pa.array(range(rows), pa.int64()),
        "maybe": pa.array([None if i % 5 == 0 else i * 3 for i in range(rows)], pa.int32()),
        "text": pa.array([None if i % 3 == 0 else f"t{i % 17}" for i in range(rows)]),
        "tags": pa.array([[f"a{i}", None] if i % 4 else None for i in range(rows)], pa.list_(pa.string())),
        "point": pa.array([{"x": i, "y": None if i % 2 else float(i)} for i in range(rows)],
                          pa.struct([("x", pa.int64()), ("y", pa.float64())])),
        "kind": pa.array([["red", "green", "blue"][i % 3] for i in range(rows)]).dictionary_encode(),
        "at": pa.array([start + datetime.timedelta(hours=i) for i in range(rows)], pa.timestamp("us", "Europe/Paris")),
    })


@pytest.fixture
def varied_file(tmp_path):
    path = tmp_path / "varied.parquet"
    pq.write_table(varied_table(), path, row_group_size=1000)
    return path


def test_read_pandas_frame_equals_pyarrows_own(varied_file):
    got = IOBase(str(varied_file)).read_pandas_frame()
    pandas.testing.assert_frame_equal(got, pq.read_table(varied_file).to_pandas())


def test_read_polars_frame_equals_polars_own(varied_file):
    got = IOBase(str(varied_file)).read_polars_frame()
    assert got.equals(polars.read_parquet(varied_file))
    assert got.schema == polars.read_parquet(varied_file).schema


# A whole frame holds no more chunks than polars makes of the file itself
# (one a row group at most), over a file read whole and one read by its
# chunks; a batch size the caller sets still bounds each chunk.
@pytest.mark.parametrize("rows, group, batch", [
    (2500, 1000, None),
    (300_000, 70_000, None),
    (300_000, 70_000, 40_000),
])
def test_whole_polars_frames_hold_no_more_chunks_than_polars(tmp_path, rows, group, batch):
    path = tmp_path / "groups.parquet"
    pq.write_table(pa.table({"id": pa.array(range(rows), pa.int64()), "x": [i * 0.5 for i in range(rows)]}), path,
                   row_group_size=group, compression="none")
    keywords = {} if batch is None else {"batch_row_size": batch}
    got = IOBase(str(path)).read_polars_frame(**keywords)
    theirs = polars.read_parquet(path)
    assert got.equals(theirs)
    if batch is None:
        assert max(got.n_chunks("all")) <= theirs.n_chunks()
        if rows > 100_000:
            # The row groups read apart stay chunks, not copied into one.
            assert min(got.n_chunks("all")) > 1
    else:
        assert max(len(c) for c in got["id"].get_chunks()) <= batch
    lazy = IOBase.from_bytes(path.read_bytes()).scan_polars(options="application/vnd.apache.parquet").collect()
    assert lazy.equals(theirs) and lazy.n_chunks() <= theirs.n_chunks()


@pytest.mark.parametrize("member,frame_type", [("read_pandas", "pandas"), ("read_polars", "polars")])
def test_frame_iterators_yield_one_frame_per_batch(varied_file, member, frame_type):
    frames = list(getattr(IOBase(str(varied_file)), member)(batch_row_size=1000))
    module = pandas if frame_type == "pandas" else polars
    assert all(isinstance(frame, module.DataFrame) for frame in frames)
    assert [len(frame) for frame in frames] == [1000, 1000, 500]
    if frame_type == "pandas":
        whole = pandas.concat(frames, ignore_index=True)
        pandas.testing.assert_frame_equal(whole, pq.read_table(varied_file).to_pandas())
    else:
        assert polars.concat(frames).equals(polars.read_parquet(varied_file))


def test_scan_polars_reads_through_the_native_stream_off_disk(varied_file):
    handle = IOBase.from_bytes(varied_file.read_bytes())
    lazy = handle.scan_polars(options="application/vnd.apache.parquet")
    assert lazy.collect().equals(polars.read_parquet(varied_file))


def test_unknown_keywords_and_consumed_handles_refuse_before_reading(varied_file):
    with pytest.raises(AttributeError):
        IOBase(str(varied_file)).read_polars_frame(no_such_option=1)
    with pytest.raises(AttributeError):
        IOBase(str(varied_file)).scan_polars(no_such_option=1)
    handle = IOBase(str(varied_file))
    handle.into_media()
    with pytest.raises(ValueError, match="consumed"):
        handle.read_pandas_frame()


def test_frame_packages_load_only_when_asked(varied_file):
    script = (
        "import sys\n"
        "from kestrum._native import IOBase\n"
        f"h = IOBase({str(varied_file)!r})\n"
        "rows = list(h.read_arrow_reader())\n"
        "assert 'pandas' not in sys.modules and 'polars' not in sys.modules, sorted(sys.modules)\n"
        f"IOBase({str(varied_file)!r}).read_pandas_frame()\n"
        "assert 'pandas' in sys.modules and 'polars' not in sys.modules\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


# A read's buffers belong to the pool the Parquet reader decodes into; they
# are freed by whoever drops them last: a forked child, or the interpreter
# at exit while a frame and a table are still alive.
FREED_LATE = """
import os, sys
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import polars
from kestrum._native import IOBase

path = sys.argv[1]
rows = 600_000
ids = np.arange(rows, dtype=np.int64)
pq.write_table(pa.table({"id": ids, "x": ids * 0.5, "s": [f"v{i % 977}" for i in range(rows)]}), path,
               row_group_size=100_000)
expected = pq.read_table(path)
frame = IOBase(path).read_polars_frame()
table = IOBase(path).read_arrow_reader().read_all()
assert frame.height == rows and table.equals(expected)
child = os.fork()
if child == 0:
    status = 1
    try:
        del frame, table
        again = IOBase(path).read_arrow_reader().read_all()
        status = 0 if again.equals(expected) else 2
        del again
    finally:
        os._exit(status)
_, status = os.waitpid(child, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
kept = [frame, table, frame.to_arrow(), IOBase(path).read_polars_frame()]
print("kept", len(kept))
"""


def test_read_buffers_are_freed_in_a_forked_child_and_at_exit(tmp_path):
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", FREED_LATE, str(tmp_path / "t.parquet")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "kept 4"
