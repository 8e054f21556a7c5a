"""Appends and keyed merges into one record file from several processes and
threads at once: each returned success is a promise, so every row a writer
was told it stored is there once, whatever the interleaving."""
import os
import subprocess
import sys
import textwrap
import threading

import pyarrow as pa
import pytest

from kestrum._native import IOBase

NAMES = ["t.parquet", "t.arrows", "t.avro"]
ROWS = 10

WORKER = textwrap.dedent(
    """
    import sys
    import pyarrow as pa
    from kestrum._native import IOBase

    path, mode, worker, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    stored = 0
    for i in range(count):
        first = (worker * count + i) * {rows}
        rows = pa.table({{"id": pa.array(range(first, first + {rows}), pa.int64()), "w": [worker] * {rows}}})
        handle = IOBase(path)
        if mode == "append":
            handle.append_arrow_table(rows)
        else:
            handle.merge_arrow_table(rows, merge_by="id")
        stored += 1
    print(stored)
    """
).format(rows=ROWS)


def stored_ids(path):
    table = IOBase(str(path)).read_arrow_reader().read_all()
    return table.column("id").to_pylist()


@pytest.mark.parametrize("mode", ["append", "merge"])
@pytest.mark.parametrize("name", NAMES)
def test_processes_writing_one_file_lose_no_row(tmp_path, name, mode):
    path = tmp_path / name
    workers, count = 4, 12
    procs = [
        subprocess.Popen([sys.executable, "-c", WORKER, str(path), mode, str(w), str(count)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for w in range(workers)
    ]
    outcomes = [p.communicate(timeout=240) for p in procs]
    for proc, (out, err) in zip(procs, outcomes):
        assert proc.returncode == 0, err
        assert int(out) == count
    ids = stored_ids(path)
    assert sorted(ids) == list(range(workers * count * ROWS))


@pytest.mark.parametrize("name", NAMES)
def test_threads_with_their_own_handles_lose_no_row(tmp_path, name):
    path = tmp_path / name
    threads, count = 8, 6
    failures = []

    def work(worker):
        try:
            for i in range(count):
                first = (worker * count + i) * ROWS
                rows = pa.table({"id": pa.array(range(first, first + ROWS), pa.int64()), "w": [worker] * ROWS})
                IOBase(str(path)).append_arrow_table(rows)
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    running = [threading.Thread(target=work, args=(w,)) for w in range(threads)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join(timeout=240)
    assert not failures
    assert sorted(stored_ids(path)) == list(range(threads * count * ROWS))


def test_a_kept_handle_reads_what_another_writer_published(tmp_path):
    path = tmp_path / "t.parquet"
    kept = IOBase(str(path))
    kept.append_arrow_table(pa.table({"id": pa.array([0], pa.int64())}))
    assert kept.read_arrow_reader().read_all().num_rows == 1
    IOBase(str(path)).append_arrow_table(pa.table({"id": pa.array([1], pa.int64())}))
    kept.append_arrow_table(pa.table({"id": pa.array([2], pa.int64())}))
    assert sorted(stored_ids(path)) == [0, 1, 2]
