"""Commits on stores without a create-if-absent write: a claim left by a writer that is gone is
taken over, a live one blocks with a message that names it, whatever the writers' clocks say; a
writer taken over while it stalls withdraws instead of publishing over the writer that took over;
racing creators on an empty folder either open the winner's table or get the creation conflict,
never a half-written document."""
import datetime
import json
import multiprocessing
import os
import re
import socket
import subprocess
import sys
import threading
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
    ("writer elsewhere, an hour old on the store", lambda now: record("elsewhere", "b", "pid:[1]", 7, now), HOUR_MS,
     True),
    ("no record, an hour old", None, HOUR_MS, True),
    # A live claim whose writer's clock runs an hour behind.
    ("writer elsewhere, fresh, its clock behind", lambda now: record("elsewhere", "b", "pid:[1]", 7, now - HOUR_MS), 0,
     False),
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
    host = socket.gethostname() if " here" in case else "elsewhere"
    assert re.search(rf"claimed by process \d+ on {re.escape(host)} at \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ", message)
    assert (metadata / claim).exists() and again.version == 1


class StallingStore(pafs.FileSystemHandler):
    """The local disk as a foreign filesystem whose first move onto a name ending in `stall_on` waits
    until `release` is set, and on which an hour can be made to pass: every file written before
    `let_an_hour_pass()` then shows a modification time an hour earlier, and the writers' records
    written before it state a claim time an hour earlier."""

    def __init__(self, stall_on):
        self.fs = pafs.LocalFileSystem()
        self.stall_on = stall_on
        self.stalled = threading.Event()
        self.release = threading.Event()
        self.passed_at = None

    def let_an_hour_pass(self):
        self.passed_at = time.time()

    def _aged(self, info):
        if self.passed_at is None or info.type != pafs.FileType.File or info.mtime.timestamp() > self.passed_at:
            return info
        return pafs.FileInfo(info.path, info.type, mtime=info.mtime - datetime.timedelta(hours=1), size=info.size)

    def __eq__(self, other):
        return self is other

    def __ne__(self, other):
        return self is not other

    def get_type_name(self):
        return "stalling"

    def normalize_path(self, path):
        return path

    def get_file_info(self, paths):
        return [self._aged(i) for i in self.fs.get_file_info(paths)]

    def get_file_info_selector(self, selector):
        return [self._aged(i) for i in self.fs.get_file_info(selector)]

    def create_dir(self, path, recursive):
        self.fs.create_dir(path, recursive=recursive)

    def delete_dir(self, path):
        self.fs.delete_dir(path)

    def delete_dir_contents(self, path, missing_dir_ok=False):
        self.fs.delete_dir_contents(path, missing_dir_ok=missing_dir_ok)

    def delete_root_dir_contents(self):
        raise NotImplementedError

    def delete_file(self, path):
        self.fs.delete_file(path)

    def move(self, src, dest):
        if dest.endswith(self.stall_on) and not self.stalled.is_set():
            self.stalled.set()
            assert self.release.wait(120)
        self.fs.move(src, dest)

    def copy_file(self, src, dest):
        self.fs.copy_file(src, dest)

    def _read(self, path):
        data = self.fs.open_input_stream(path).read()
        if self.passed_at is not None and path.endswith(".writer"):
            data = re.sub(rb"claimed-ms=(\d+)", lambda m: b"claimed-ms=%d" % (int(m[1]) - HOUR_MS), data)
        return pa.BufferReader(data)

    def open_input_stream(self, path):
        return self._read(path)

    def open_input_file(self, path):
        return self._read(path)

    def open_output_stream(self, path, metadata):
        return self.fs.open_output_stream(path)

    def open_append_stream(self, path, metadata):
        return self.fs.open_append_stream(path)


def test_a_writer_taken_over_while_it_stalls_withdraws_and_commits_after_the_one_that_took_over(tmp_path):
    store = StallingStore("/v2.metadata.json")
    folder = lambda: native.FsFolder(pafs.PyFileSystem(store), str(tmp_path / "t"))  # noqa: E731
    native.Table.create(folder(), pa.schema([("id", pa.int64())]))
    slow, fast = native.Table.open(folder()), native.Table.open(folder())
    patient = native.IcebergOptions(commit_retries=20, commit_min_backoff_ms=1, commit_max_backoff_ms=5)
    failures = []

    def stalling_append():
        try:
            slow.append(pa.table({"id": pa.array([1], pa.int64())}), options=patient)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    writer = threading.Thread(target=stalling_append)
    writer.start()
    assert store.stalled.wait(60)
    # The slow writer's move into version 2 has stood for an hour: its claim
    # is stale, and the other writer takes it over and commits version 2.
    store.let_an_hour_pass()
    fast.append(pa.table({"id": pa.array([2], pa.int64())}), options=patient)
    assert fast.version == 2
    store.release.set()
    writer.join(60)
    assert not failures and slow.version == 3
    reopened = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    assert sorted(reopened.scan().read_all()["id"].to_pylist()) == [1, 2]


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
