"""Concurrent writers of one zip archive through separate handles, from
several processes and threads: each writer's change is made to the archive
as it stands, in turns, so a change that was reported stored is there once
and none is lost to another's rewrite of the archive; a change reported
failed is not there."""
import multiprocessing
import threading
import zipfile

import pyarrow as pa
import pytest

from kestrum._native import IOBase

WORKERS, COUNT, ROWS = 4, 6, 3


def write_once(uri, kind, worker, i):
    """One write of `kind` by `worker`; answers the ids it stores."""
    first = (worker * COUNT + i) * ROWS
    ids = list(range(first, first + ROWS))
    if kind == "records":
        IOBase(f"{uri}#t.parquet").append_arrow_table(pa.table({"id": pa.array(ids, pa.int64())}))
    elif kind == "merge":
        IOBase(f"{uri}#m.parquet").merge_arrow_table(pa.table({"id": pa.array(ids, pa.int64())}), merge_by="id")
    elif kind == "bytes":
        # Appended bytes are staged in the handle and written by its close,
        # which refuses a member another writer changed since it was read.
        log = IOBase(f"{uri}#log.txt")
        log.append_bytes("".join(f"{n}\n" for n in ids).encode())
        log.close()
    else:
        IOBase(f"{uri}#m/{first}.txt").write_bytes(str(first).encode())
    return ids


def worker_loop(uri, kind, worker):
    stored, failed, errors = [], [], []
    for i in range(COUNT):
        try:
            ids = write_once(uri, kind, worker, i)
        except OSError as error:
            first = (worker * COUNT + i) * ROWS
            failed.extend(range(first, first + ROWS))
            errors.append(str(error))
        else:
            stored.extend(ids)
    return stored, failed, errors


def process_worker(uri, kind, worker, answers):
    answers.put(worker_loop(uri, kind, worker))


def stored_ids(path, kind):
    uri = path.as_uri()
    if kind in ("records", "merge"):
        name = "t.parquet" if kind == "records" else "m.parquet"
        return IOBase(f"{uri}#{name}").read_arrow_reader().read_all().column("id").to_pylist()
    with zipfile.ZipFile(path) as archive:
        if kind == "bytes":
            return [int(line) for line in archive.read("log.txt").decode().splitlines()]
        ids = []
        for name in archive.namelist():
            first = int(archive.read(name))
            assert name == f"m/{first}.txt"
            ids.extend(range(first, first + ROWS))
        return ids


def check_outcome(path, kind, stored, failed, errors):
    # A writer that cannot have its turn, or whose staged bytes another
    # writer overtook, hears so; none is told a lost change was stored.
    for message in errors:
        assert "another writer" in message or "another handle has since written" in message, message
    assert stored
    ids = stored_ids(path, kind)
    assert sorted(ids) == sorted(stored)
    assert not set(ids) & set(failed)
    assert zipfile.ZipFile(path).testzip() is None


KINDS = ["records", "merge", "bytes", "members"]


@pytest.mark.parametrize("kind", KINDS)
def test_processes_changing_one_archive_lose_nothing(tmp_path, kind):
    path = tmp_path / "a.zip"
    context = multiprocessing.get_context("spawn")
    answers = context.Queue()
    procs = [context.Process(target=process_worker, args=(path.as_uri(), kind, w, answers)) for w in range(WORKERS)]
    for proc in procs:
        proc.start()
    outcomes = [answers.get(timeout=240) for _ in procs]
    for proc in procs:
        proc.join(timeout=60)
        assert proc.exitcode == 0
    stored = [n for answer in outcomes for n in answer[0]]
    failed = [n for answer in outcomes for n in answer[1]]
    check_outcome(path, kind, stored, failed, [e for answer in outcomes for e in answer[2]])


@pytest.mark.parametrize("kind", KINDS)
def test_threads_with_own_handles_lose_nothing(tmp_path, kind):
    path = tmp_path / "a.zip"
    outcomes = [None] * 8

    def work(worker):
        outcomes[worker] = worker_loop(path.as_uri(), kind, worker)

    running = [threading.Thread(target=work, args=(w,)) for w in range(8)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join(timeout=240)
    assert all(outcome is not None for outcome in outcomes)
    stored = [n for answer in outcomes for n in answer[0]]
    failed = [n for answer in outcomes for n in answer[1]]
    check_outcome(path, kind, stored, failed, [e for answer in outcomes for e in answer[2]])


def test_a_member_written_by_another_handle_since_it_was_loaded_is_a_conflict(tmp_path):
    uri = (tmp_path / "a.zip").as_uri()
    IOBase(f"{uri}#x.txt").write_bytes(b"first")
    editing = IOBase(f"{uri}#x.txt")
    editing.pwrite(0, b"F")
    IOBase(f"{uri}#x.txt").write_bytes(b"other")
    with pytest.raises(FileExistsError, match="a member another handle has since written"):
        editing.flush()
    assert zipfile.ZipFile(tmp_path / "a.zip").read("x.txt") == b"other"
