"""Byte writes of local files: appends from many processes all land where
they say, a byte write changes the file where it stands (no copy of the
file, whatever its size), whole writes still replace it in one step, and an
append through a coding has published when it answers."""
import gzip
import multiprocessing
import os
import subprocess
import sys

import pytest

from kestrum._native import IOBase, LocalFile

zstandard = pytest.importorskip("zstandard")

KINDS = {
    "path": lambda p: IOBase(str(p)),
    "file": lambda p: LocalFile(str(p)),
}


def append_lines(path, name, worker, count, kind):
    landed = []
    for i in range(count):
        line = b"%s %02d %04d\n" % (name.encode(), worker, i)
        handle = (LocalFile if kind == "file" else IOBase)(path)
        landed.append((handle.append_bytes(line), line))
        del handle
    return landed


def _worker(path, worker, count, kind, queue):
    queue.put(append_lines(path, "w", worker, count, kind))


# Four processes appending 150 lines each through handles of their own: every
# line lands whole, exactly once, at the offset its append answered.
@pytest.mark.parametrize("kind,name", [("path", "log.bin"), ("path", "log.txt"), ("file", "log.bin")])
def test_appends_from_several_processes_all_land_where_they_say(tmp_path, kind, name):
    path = str(tmp_path / name)
    open(path, "wb").close()
    context = multiprocessing.get_context("spawn")
    queue = context.Queue()
    workers = [context.Process(target=_worker, args=(path, w, 150, kind, queue)) for w in range(4)]
    for process in workers:
        process.start()
    answers = [queue.get(timeout=120) for _ in workers]
    for process in workers:
        process.join(timeout=120)
        assert process.exitcode == 0
    stored = open(path, "rb").read()
    lines = stored.splitlines(keepends=True)
    assert len(lines) == 600 and len(set(lines)) == 600
    assert all(len(line) == len(b"w 00 0000\n") for line in lines)
    for offset, line in (pair for landed in answers for pair in landed):
        assert stored[offset:offset + len(line)] == line


# Two handles that append before either publishes answer where their bytes
# are, not the size each saw first.
@pytest.mark.parametrize("make", KINDS.values(), ids=KINDS.keys())
def test_appends_of_two_open_handles_answer_where_the_bytes_landed(tmp_path, make):
    path = tmp_path / "two.bin"
    path.write_bytes(b"head")
    first, second = make(path), make(path)
    assert first.size == second.size == 4
    assert first.append_bytes(b"1111") == 4
    assert second.append_bytes(b"2222") == 8
    assert first.append_bytes(b"") == 12
    first.close()
    second.close()
    assert path.read_bytes() == b"head11112222"


def append_in_another_process(path):
    code = "import sys; from kestrum._native import LocalFile; print(LocalFile(sys.argv[1]).append_bytes(b'T'))"
    done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return int(done.stdout)


# A change pending in one handle (a truncation, a write after it) publishes
# over the file as it stood when the change began: what another handle or
# process appended meanwhile, and was told had landed, is kept after it.
PENDING = {
    "truncate": (lambda h: h.truncate(4), b"0123"),
    "truncate-then-write": (lambda h: (h.truncate(4), h.pwrite_all(4, b"AB")), b"0123AB"),
}
APPENDERS = {
    "handle": lambda path: LocalFile(str(path)).append_bytes(b"T"),
    "process": append_in_another_process,
}


@pytest.mark.parametrize("appender", APPENDERS)
@pytest.mark.parametrize("pending", PENDING)
def test_a_pending_change_keeps_what_others_appended_meanwhile(tmp_path, pending, appender):
    path = tmp_path / "log.bin"
    path.write_bytes(b"0123456789")
    change, changed = PENDING[pending]
    first = LocalFile(str(path))
    change(first)
    assert APPENDERS[appender](path) == 10
    first.flush()
    assert path.read_bytes() == changed + b"T"
    assert first.size == len(changed) + 1
    assert transfer_files(tmp_path) == []


def transfer_files(folder):
    return [entry for entry in os.listdir(folder) if entry.startswith(".kestrum-transfer")]


# A byte write lands in the file as it stands: the same file (no copy moved
# over it), visible to every reader at once, with nothing staged beside it.
@pytest.mark.parametrize("write,expected", [
    (lambda h: h.append_bytes(b"+tail"), lambda old: old + b"+tail"),
    (lambda h: h.pwrite(0, b"HEAD"), lambda old: b"HEAD" + old[4:]),
    (lambda h: h.pwrite(len(b"x" * (4 << 20)) + 3, b"!"), lambda old: old + b"\0\0\0!"),
    (lambda h: h.pwrite_all(10, b"middle"), lambda old: old[:10] + b"middle" + old[16:]),
], ids=["append", "overwrite", "past-the-end", "pwrite_all"])
@pytest.mark.parametrize("make,name", [
    (KINDS["path"], "data.bin"), (KINDS["path"], "data.txt"), (KINDS["file"], "data.bin"),
], ids=["path-bin", "path-txt", "file"])
def test_a_byte_write_changes_the_file_where_it_stands(tmp_path, make, name, write, expected):
    path = tmp_path / name
    old = b"x" * (4 << 20)
    path.write_bytes(old)
    inode = path.stat().st_ino
    handle = make(path)
    write(handle)
    assert transfer_files(tmp_path) == []
    assert path.read_bytes() == expected(old), "seen by other readers before any flush"
    handle.flush()
    assert path.stat().st_ino == inode
    assert path.read_bytes() == expected(old)


# A whole write still replaces the file in one step: a reader sees the old
# content or the new one, never a mix.
def test_a_whole_write_still_replaces_the_file_whole(tmp_path):
    path = tmp_path / "whole.bin"
    path.write_bytes(b"old content")
    inode = path.stat().st_ino
    IOBase(str(path)).write_bytes(b"new")
    assert path.read_bytes() == b"new"
    assert path.stat().st_ino != inode


def zstd_frames(stored):
    """Every frame of a Zstandard file, in order, as the zstd tool reads it."""
    import io
    return zstandard.ZstdDecompressor().stream_reader(io.BytesIO(stored), read_across_frames=True).read()


# An append through a coding answers once the coded value holds it: nothing
# is lost when the handle is dropped.
@pytest.mark.parametrize("name,decode", [
    ("x.gz", gzip.decompress),
    ("x.txt.zst", zstd_frames),
])
@pytest.mark.parametrize("existing", [b"", b"old|"], ids=["new", "existing"])
def test_an_append_through_a_coding_has_published_when_it_answers(tmp_path, name, decode, existing):
    path = tmp_path / name
    if existing:
        IOBase(str(path)).write_bytes(existing)
    handle = IOBase(str(path))
    assert handle.append_bytes(b"first") == len(existing)
    del handle
    assert decode(path.read_bytes()) == existing + b"first"
    # Inside a block, it waits for the block's end like the other writes.
    with IOBase(str(path)) as scoped:
        scoped.append_bytes(b"+second")
        assert decode(path.read_bytes()) == existing + b"first"
    assert decode(path.read_bytes()) == existing + b"first+second"


# A gzip file may hold several members and a Zstandard file several frames,
# which every reader of the coding decodes in order: an append adds one at
# the file's end and leaves the bytes stored before it as they were (a file
# a peer wrote included), however long the content is; the offsets it
# answers are those of the decoded content.
@pytest.mark.parametrize("name,code,decode", [
    ("log.gz", lambda b: gzip.compress(b, compresslevel=9), gzip.decompress),
    ("log.txt.zst", lambda b: zstandard.ZstdCompressor(level=3).compress(b), zstd_frames),
])
def test_an_append_through_a_coding_adds_to_what_is_stored(tmp_path, name, code, decode):
    path = tmp_path / name
    content = b"".join(b"%06d a line of the log\n" % i for i in range(50_000))
    stored = code(content)
    path.write_bytes(stored)
    assert IOBase(str(path)).append_bytes(b"one\n") == len(content)
    assert IOBase(str(path)).append_bytes(b"two\n") == len(content) + 4
    assert path.read_bytes()[:len(stored)] == stored
    assert decode(path.read_bytes()) == content + b"one\ntwo\n"
    assert IOBase(str(path)).read_bytes() == content + b"one\ntwo\n"
    # Stored bytes that are not of the coding are refused, and stay.
    path.write_bytes(b"not coded at all")
    with pytest.raises(OSError):
        IOBase(str(path)).append_bytes(b"three\n")
    assert path.read_bytes() == b"not coded at all"
