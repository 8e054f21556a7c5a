"""Commits on stores without a create-if-absent write: a claim left by a writer that is gone is
taken over, a live one blocks with a message that names it; racing creators on an empty folder
either open the winner's table or get the creation conflict, never a half-written document."""
import json
import multiprocessing
import os
import re
import socket
import subprocess
import sys
import time
import uuid

import pyarrow as pa
import pyarrow.fs as pafs
import pytest

import kestrum._native as native

fsspec = pytest.importorskip("fsspec")

QUICK = dict(commit_retries=2, commit_min_backoff_ms=1, commit_max_backoff_ms=2)


def foreign_folder(path):
    return native.FsFolder(pafs.PyFileSystem(pafs.FSSpecHandler(fsspec.filesystem("file"))), str(path))


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def this_machine():
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    return socket.gethostname(), boot, os.readlink("/proc/self/ns/pid")


def record(host, boot, namespace, pid, claimed_ms):
    return f"host={host}\nboot={boot}\npid-namespace={namespace}\npid={pid}\nclaimed-ms={claimed_ms}\n"


HOUR_MS = 3_600_000

# (case, writer record or None, claim age in ms, taken over)
CLAIMS = [
    ("dead writer on this machine", lambda now: record(*this_machine(), dead_pid(), now), 0, True),
    ("writer elsewhere, an hour old", lambda now: record("elsewhere", "b", "pid:[1]", 7, now - HOUR_MS), 0, True),
    ("no record, an hour old", None, HOUR_MS, True),
    ("live writer here", lambda now: record(*this_machine(), os.getpid(), now), 0, False),
    ("writer elsewhere, fresh", lambda now: record("elsewhere", "b", "pid:[1]", 7, now), 0, False),
]


@pytest.mark.parametrize("case, make_record, age_ms, taken_over", CLAIMS, ids=[c[0] for c in CLAIMS])
def test_a_claim_left_by_a_writer_that_is_gone_is_taken_over(tmp_path, case, make_record, age_ms, taken_over):
    path = tmp_path / "t"
    table = native.Table.create(foreign_folder(path), pa.schema([("id", pa.int64())]))
    metadata = path / "metadata"
    # What a writer killed after its claim leaves: the claim of the next
    # version, holding a whole document, and (when it got that far) its record.
    claim = f"{table.version + 1:05}-{uuid.uuid4()}.metadata.json"
    (metadata / claim).write_bytes((metadata / f"v{table.version}.metadata.json").read_bytes())
    now = int(time.time() * 1000)
    if age_ms:
        os.utime(metadata / claim, ((now - age_ms) / 1000, (now - age_ms) / 1000))
    if make_record is not None:
        (metadata / f".{claim}.writer").write_text(make_record(now))
    again = native.Table.open(foreign_folder(path))
    rows = pa.table({"id": pa.array([1], pa.int64())})
    if taken_over:
        again.append(rows, options=native.IcebergOptions(**QUICK))
        assert again.version == 2 and again.scan().read_all().num_rows == 1
        assert not (metadata / claim).exists() and not (metadata / f".{claim}.writer").exists()
        return
    with pytest.raises(ValueError) as raised:
        again.append(rows, options=native.IcebergOptions(**QUICK))
    message = str(raised.value)
    assert "expected to commit version 2, got beaten " in message and "last saw version 1; blocked by " + claim in message
    host = socket.gethostname() if case.endswith(" here") else "elsewhere"
    assert re.search(rf"claimed by process \d+ on {re.escape(host)} at \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ", message)
    assert (metadata / claim).exists() and again.version == 1


def _open_or_create(kind, path, start, queue):
    folder = native.LocalFolder(path) if kind == "local" else foreign_folder(path)
    while time.time() < start:
        pass
    try:
        table = native.Table.open_or_create(folder, pa.schema([("id", pa.int64())]))
        queue.put(("ok", table.table_uuid))
    except Exception as e:  # noqa: BLE001 - the outcome is what is checked
        queue.put(("error", f"{type(e).__name__}: {e}"))


@pytest.mark.parametrize("kind", ["local", "foreign"])
def test_racing_creators_open_the_winners_table_or_get_the_creation_conflict(tmp_path, kind):
    ctx = multiprocessing.get_context("spawn")
    for run in range(4):
        path = str(tmp_path / f"t{run}")
        os.makedirs(path)
        queue = ctx.Queue()
        start = time.time() + 1.5
        workers = [ctx.Process(target=_open_or_create, args=(kind, path, start, queue)) for _ in range(6)]
        for w in workers:
            w.start()
        outcomes = [queue.get(timeout=60) for _ in workers]
        for w in workers:
            w.join(30)
        for outcome, detail in outcomes:
            if outcome == "error":
                assert re.search(r"expected to create a Iceberg (metadata version|table) at .*, got an existing", detail), detail
        # Where each creator may see the others' claims, all may withdraw;
        # whoever got a table got the one that stands.
        opened = [detail for outcome, detail in outcomes if outcome == "ok"]
        if kind == "local" or opened:
            assert opened and set(opened) == {native.Table.open(native.LocalFolder(path)).table_uuid}
