"""Concurrent writers of one file on a foreign filesystem (pyarrow's local
and sub-tree filesystems, an fsspec memory filesystem): record appends and
merges through separate handles take turns in a process, and on the local
filesystem across processes; where another writer changes the file between
the read and the publication, the publication is refused and the rows are
computed again from what stands. Every row a writer was told is stored is
there once; none of a failed write is."""
import io
import itertools
import multiprocessing
import threading

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

pafs = pytest.importorskip("pyarrow.fs")
fsspec = pytest.importorskip("fsspec")
from kestrum._native import IOBase

WORKERS, COUNT, ROWS = 4, 5, 3
_memory_roots = itertools.count()


def write_once(fs, path, kind, worker, i):
    first = (worker * COUNT + i) * ROWS
    rows = pa.table({"id": pa.array(range(first, first + ROWS), pa.int64())})
    handle = IOBase(fs, path)
    if kind == "merge":
        handle.merge_arrow_table(rows, merge_by="id")
    else:
        handle.append_arrow_table(rows)
    return list(range(first, first + ROWS))


def worker_loop(fs, path, kind, worker):
    stored, failed, errors = [], [], []
    for i in range(COUNT):
        try:
            stored.extend(write_once(fs, path, kind, worker, i))
        except OSError as error:
            first = (worker * COUNT + i) * ROWS
            failed.extend(range(first, first + ROWS))
            errors.append(str(error))
    return stored, failed, errors


def process_worker(path, kind, worker, answers):
    answers.put(worker_loop(pafs.LocalFileSystem(), path, kind, worker))


def check_outcome(fs, path, outcomes):
    stored = [n for answer in outcomes for n in answer[0]]
    failed = [n for answer in outcomes for n in answer[1]]
    for answer in outcomes:
        for message in answer[2]:
            assert "another writer" in message, message
    assert stored
    ids = IOBase(fs, path).read_arrow_reader().read_all().column("id").to_pylist()
    assert sorted(ids) == sorted(stored)
    assert not set(ids) & set(failed)


@pytest.mark.parametrize("kind", ["append", "merge"])
def test_processes_writing_one_local_file_lose_no_row(tmp_path, kind):
    path = str(tmp_path / "t.parquet")
    context = multiprocessing.get_context("spawn")
    answers = context.Queue()
    procs = [context.Process(target=process_worker, args=(path, kind, w, answers)) for w in range(WORKERS)]
    for proc in procs:
        proc.start()
    outcomes = [answers.get(timeout=240) for _ in procs]
    for proc in procs:
        proc.join(timeout=60)
        assert proc.exitcode == 0
    check_outcome(pafs.LocalFileSystem(), path, outcomes)
    assert not [n for answer in outcomes for n in answer[1]]


@pytest.fixture(params=["local", "subtree", "fsspec-memory"])
def store(request, tmp_path):
    """A filesystem made anew for each writer, and the file path on it."""
    if request.param == "local":
        return pafs.LocalFileSystem, str(tmp_path / "t.parquet")
    if request.param == "subtree":
        return lambda: pafs.SubTreeFileSystem(str(tmp_path), pafs.LocalFileSystem()), "t.parquet"
    memory = fsspec.filesystem("memory")
    root = f"/race-{next(_memory_roots)}"
    memory.mkdir(root)
    return lambda: pafs.PyFileSystem(pafs.FSSpecHandler(memory)), f"{root}/t.parquet"


@pytest.mark.parametrize("kind", ["append", "merge"])
def test_threads_with_own_handles_and_filesystems_lose_no_row(store, kind):
    make, path = store
    outcomes = [None] * 8

    def work(worker):
        outcomes[worker] = worker_loop(make(), path, kind, worker)

    running = [threading.Thread(target=work, args=(w,)) for w in range(8)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join(timeout=240)
    assert all(outcome is not None for outcome in outcomes)
    check_outcome(make(), path, outcomes)


class RivalAfterRead(pafs.FSSpecHandler):
    """Publishes another writer's rows right after a read of the file opens
    (the second: the first finds the stored form before any rewrite), as a
    writer in another process could."""

    def __init__(self, memory, path, rival_rows):
        super().__init__(memory)
        self.memory, self.path, self.rival_rows, self.opens, self.done = memory, path, rival_rows, 0, False

    def open_input_file(self, path):
        opened = super().open_input_file(path)
        self.opens += 1
        if not self.done and self.opens == 2:
            self.done = True
            standing = pq.read_table(io.BytesIO(self.memory.cat(self.path)))
            out = io.BytesIO()
            pq.write_table(pa.concat_tables([standing, self.rival_rows]), out)
            self.memory.pipe(self.path, out.getvalue())
        return opened


@pytest.mark.parametrize("kind", ["append", "merge"])
def test_a_write_beaten_between_its_read_and_its_publication_is_made_again(kind):
    memory = fsspec.filesystem("memory")
    path = f"/beaten-{next(_memory_roots)}/t.parquet"
    plain = pafs.PyFileSystem(pafs.FSSpecHandler(memory))
    IOBase(plain, path).append_arrow_table(pa.table({"id": pa.array([0, 1], pa.int64())}))
    rival = pa.table({"id": pa.array([7], pa.int64())})
    fs = pafs.PyFileSystem(RivalAfterRead(memory, path, rival))
    ours = pa.table({"id": pa.array([1, 2], pa.int64())})
    handle = IOBase(fs, path)
    if kind == "merge":
        handle.merge_arrow_table(ours, merge_by="id")
    else:
        handle.append_arrow_table(ours)
    ids = sorted(IOBase(plain, path).read_arrow_reader().read_all().column("id").to_pylist())
    assert fs.handler.done
    assert ids == ([0, 1, 2, 7] if kind == "merge" else [0, 1, 1, 2, 7])
