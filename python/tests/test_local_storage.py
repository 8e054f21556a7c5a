"""Local storage handles against their peers: bytes written through one
handle kind and copied into another read back unchanged, on disk as plain
Python and pyarrow see them, with every digest equal to the xxhash
module's over the same bytes; listings and globs name what is on disk."""
import itertools
import os

import pytest

pafs = pytest.importorskip("pyarrow.fs")

KINDS = ["buffer", "file", "path", "folder-child"]


@pytest.mark.parametrize("source,target", list(itertools.product(KINDS, KINDS)))
@pytest.mark.parametrize("size", [0, 1, 65535, 65537, 300_000])
def test_round_trip_between_kinds_matches_xxhash(t, tmp_path, peer_digests, source, target, size):
    data = os.urandom(size)
    got, source_digests, target_digests = t.handle_round_trip(source, target, str(tmp_path), data)
    assert got == data
    assert source_digests == peer_digests(data)
    assert target_digests == peer_digests(data)
    if target != "buffer":
        on_disk = tmp_path / ("nested/target.bin" if target == "folder-child" else "target.bin")
        assert on_disk.read_bytes() == data
        assert pafs.LocalFileSystem().open_input_stream(str(on_disk)).read() == data


@pytest.mark.parametrize("size", [0, 5, 65536, 1_000_003])
def test_files_written_by_peers_read_whole(t, tmp_path, size):
    data = os.urandom(size)
    plain = tmp_path / "plain.bin"
    plain.write_bytes(data)
    with pafs.LocalFileSystem().open_output_stream(str(tmp_path / "arrow.bin")) as out:
        out.write(data)
    assert t.local_read(str(plain)) == data
    assert t.local_read(str(tmp_path / "arrow.bin")) == data
    assert t.local_read(str(tmp_path / "absent.bin")) == b""


def test_listing_and_glob_name_what_is_on_disk(t, tmp_path):
    for name in ["k=1/a.csv", "k=2/b.csv", "k=2/c.txt", ".hidden/x.csv"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("x\n")
    base = tmp_path.as_uri() + "/"
    flat = [u[len(base):] for u in t.local_listing(str(tmp_path), "", False)]
    assert flat == ["k=1", "k=2"]
    walked = [u[len(base):] for u in t.local_listing(str(tmp_path), "", True)]
    assert walked == ["k=1", "k=1/a.csv", "k=2", "k=2/b.csv", "k=2/c.txt"]
    globbed = [u[len(base):] for u in t.local_listing(str(tmp_path), "*/*.csv", False)]
    assert globbed == ["k=1/a.csv", "k=2/b.csv"]


@pytest.mark.parametrize("pattern, expected", [
    ("a/*.txt", ["a/f.txt"]),
    ("zz/*.txt", []),
    ("zz/q/*.txt", []),
    ("zz/q", []),
])
@pytest.mark.parametrize("kind", ["LocalFolder", "LocalPath"])
def test_a_glob_below_a_missing_folder_finds_nothing(tmp_path, kind, pattern, expected):
    import kestrum._native as native

    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "f.txt").write_text("x")
    base = tmp_path.as_uri() + "/"
    found = getattr(native, kind)(str(tmp_path)).glob(pattern)
    assert [str(h.url)[len(base):] for h in found] == expected
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.glob(pattern)) == expected


def test_a_folder_read_as_a_file_is_refused(t, tmp_path):
    with pytest.raises(IsADirectoryError):
        t.local_read(str(tmp_path))


# Writes that wait beside the file under a private name until they are
# published (a truncation, and every write inside a with-block): no listing,
# walk or glob shows them as an entry of the folder.
@pytest.mark.parametrize("change", [
    lambda h: (h.__enter__(), h.append_bytes(b"more")),
    lambda h: (h.__enter__(), h.pwrite(0, b"X")),
    lambda h: h.truncate(1),
])
def test_staged_writes_are_never_listed(tmp_path, change):
    from kestrum._native import IOBase

    (tmp_path / "a.bin").write_bytes(b"abc")
    handle = IOBase(str(tmp_path / "a.bin"))
    change(handle)
    folder = IOBase(str(tmp_path) + "/")
    assert [entry.name for entry in folder.iterdir()] == ["a.bin"]
    assert [entry.name for entry in folder.ls(recursive=True)] == ["a.bin"]
    assert [entry.name for entry in folder.glob("a.bin*")] == ["a.bin"]
    assert len(list(folder.ls(include_private=True))) == 2
    handle.flush()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.bin"]


# A first write brings a new name into being at once, with its missing
# folders; the bytes land when the write is published. A write dropped
# unpublished takes the new name back.
def test_a_write_on_a_missing_name_makes_it_a_file(tmp_path):
    from kestrum._native import IOBase, LocalPath

    path = tmp_path / "new" / "deeper" / "a.bin"
    handle = LocalPath(str(path))
    assert handle.kind == "unknown"
    assert handle.pwrite(0, b"abc") == 3
    assert handle.kind == "file" and IOBase(str(path)).kind == "file"
    assert path.is_file() and handle.size == 3
    handle.flush()
    assert path.read_bytes() == b"abc"

    dropped = tmp_path / "dropped.bin"
    with pytest.raises(RuntimeError):
        with IOBase(str(dropped)) as scoped:
            scoped.pwrite(0, b"xyz")
            assert dropped.is_file()
            raise RuntimeError("the scope fails")
    assert not dropped.exists()


# Appends through two handles in turn all land, as through open('ab'),
# whether each is published at once or all at the end.
@pytest.mark.parametrize("flush_each", [False, True], ids=["at-close", "flushed"])
@pytest.mark.parametrize("make", [
    lambda p: __import__("kestrum._native", fromlist=["IOBase"]).IOBase(str(p)),
    lambda p: __import__("kestrum._native", fromlist=["LocalFile"]).LocalFile(p.as_uri()),
], ids=["path", "file"])
def test_appends_through_two_handles_all_land(tmp_path, make, flush_each):
    path = tmp_path / "log.bin"
    path.write_bytes(b"head|")
    handles = [make(path), make(path)]
    for i in range(10):
        handles[i % 2].append_bytes(b"%d" % i)
        if flush_each:
            handles[i % 2].flush()
    for handle in handles:
        handle.close()
    with open(tmp_path / "peer.bin", "ab") as peer:  # what open('ab') keeps
        for i in range(10):
            peer.write(b"%d" % i)
    stored = path.read_bytes()
    assert stored.startswith(b"head|")
    assert sorted(stored[5:]) == sorted((tmp_path / "peer.bin").read_bytes())
    if flush_each:
        assert stored == b"head|0123456789"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log.bin", "peer.bin"]


# A handle that has read a file and holds no changes of its own reads the
# file at the length another writer has since given it in place.
@pytest.mark.parametrize("change, expected", [
    (lambda p: open(p, "ab").write(b"+tail"), b"head|+tail"),
    (lambda p: open(p, "r+b").truncate(2), b"he"),
    (lambda p: __import__("kestrum._native", fromlist=["IOBase"]).IOBase(str(p)).append_bytes(b"+more"),
     b"head|+more"),
], ids=["grown", "cut", "appended"])
def test_a_clean_handle_reads_the_length_another_writer_left(tmp_path, change, expected):
    from kestrum._native import LocalFile

    path = tmp_path / "shared.bin"
    path.write_bytes(b"head|")
    reader = LocalFile(path)
    assert reader.read_bytes() == b"head|"
    change(path)
    assert reader.size == len(expected)
    assert reader.read_bytes() == expected
    assert reader.read_range(1, 100) == expected[1:]


# A handle that has read a record file and holds no changes keeps reading
# the file it opened, whole, when another handle replaces the file at its
# path; a new handle reads the new file.
@pytest.mark.parametrize("suffix", ["avro", "parquet"])
def test_a_clean_handle_reads_the_file_it_opened_whole_after_another_handle_replaced_it(tmp_path, suffix):
    import pyarrow as pa
    from kestrum._native import IOBase

    path = str(tmp_path / f"t.{suffix}")
    old, new = pa.table({"a": [1, 2, 3]}), pa.table({"a": [1, 2, 3, 4, 5], "b": ["x"] * 5})
    IOBase(path).overwrite_arrow_table(old)
    reader = IOBase(path)
    assert reader.read_arrow_reader().read_all().equals(old)
    held = reader.size
    IOBase(path).overwrite_arrow_table(new)
    assert reader.size == held
    assert reader.read_arrow_reader().read_all().equals(old)
    assert IOBase(path).read_arrow_reader().read_all().equals(new)


# A write past the process's file size limit fails naming the file and the
# cause (in a child process: the limit binds the whole process).
@pytest.mark.parametrize("write", [
    "IOBase(path).write_bytes(data)",
    "h = IOBase(path); h.append_bytes(data); h.close()",
])
def test_a_full_file_is_an_os_error_naming_the_file(tmp_path, write):
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent(f"""
        import resource, sys
        from kestrum._native import IOBase
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        path, data = sys.argv[1], b"x" * (2 << 20)
        try:
            {write}
        except OSError as error:
            print(type(error).__name__, error, sep="|")
        else:
            print("no error")
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "big.bin")], capture_output=True, text=True,
                          env={**os.environ}, timeout=60)
    assert done.returncode == 0, done.stderr
    kind, message = done.stdout.strip().split("|", 1)
    assert kind == "OSError"
    assert str(tmp_path / "big.bin") in message
    assert "File too large" in message
    # A whole write that failed is dropped; no staging sibling is left behind.
    assert [p.name for p in tmp_path.iterdir()] == ([] if "write_bytes" in write else ["big.bin"])


# Eight threads share one handle of each kind: no call waits on another (a
# conflicting call is refused at once with the borrow refusal), and every
# append that returned is stored exactly once.
def _handle_of(kind, path):
    import io

    from kestrum._native import FsFile, FsPath, IOBase, LocalFile

    path.write_bytes(b"x" * 1000)
    return {
        "path": lambda: IOBase(str(path)),
        "file": lambda: LocalFile(str(path)),
        "buffer": lambda: IOBase.from_bytes(b"x" * 1000),
        "buffered": lambda: IOBase(str(path)).buffered(),
        "fs-file": lambda: FsFile(pafs.LocalFileSystem(), str(path)),
        "fs-path": lambda: FsPath(pafs.LocalFileSystem(), str(path)),
        "python-file": lambda: IOBase(io.BytesIO(b"x" * 1000)),
    }[kind]()


@pytest.mark.parametrize("kind", ["path", "file", "buffer", "buffered", "fs-file", "fs-path", "python-file"])
def test_eight_threads_on_one_handle_never_wait_and_keep_every_append(tmp_path, kind):
    import threading

    handle = _handle_of(kind, tmp_path / "shared.bin")
    start = threading.Barrier(8)
    lock = threading.Lock()
    appended, refusals, others = [], [], []

    def work():
        start.wait()
        for step in range(40):
            try:
                if step % 4 == 0:
                    at = handle.append_bytes(b"ab")
                    with lock:
                        appended.append(at)
                elif step % 4 == 1:
                    assert handle.pread_exact(0, 10) == b"x" * 10
                elif step % 4 == 2:
                    assert handle.read_bytes()[:1000] == b"x" * 1000
                else:
                    str(handle.read_digest())
            except RuntimeError as refused:
                with lock:
                    refusals.append(str(refused))
            except BaseException as error:  # noqa: BLE001 - anything else is the fault under test
                with lock:
                    others.append(f"{type(error).__name__}: {error}")

    workers = [threading.Thread(target=work, daemon=True) for _ in range(8)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(60)
    assert not any(worker.is_alive() for worker in workers), "a call waited on another thread"
    assert others == []
    assert set(refusals) <= {"Already borrowed", "Already mutably borrowed"}
    assert appended, "no append ever ran"
    assert sorted(appended) == list(range(1000, 1000 + 2 * len(appended), 2))
    assert handle.size == 1000 + 2 * len(appended)
    assert handle.read_bytes() == b"x" * 1000 + b"ab" * len(appended)


@pytest.mark.parametrize("name", ["[x].csv", "a b.csv", "é.csv", "a%b.csv", "plain.csv"])
def test_a_handle_name_is_the_name_on_disk(tmp_path, name):
    from kestrum._native import LocalFile, LocalFolder, LocalPath
    (tmp_path / name).write_text("x\n")
    listed = [child.name for child in LocalFolder(str(tmp_path)).iterdir()]
    assert listed == [name]
    for make in (LocalFile, LocalPath):
        assert make(str(tmp_path / name)).name == (tmp_path / name).name


# Patterns match the names a folder stores, not their escaped URL form, as
# pathlib's glob does.
@pytest.mark.parametrize("pattern", ["[[]x].csv", "*x].csv", "a b*", "*%*", "é*", "*.csv"])
@pytest.mark.parametrize("kind", ["LocalFolder", "LocalPath"])
def test_a_glob_matches_the_names_on_disk(tmp_path, kind, pattern):
    import kestrum._native as native

    for name in ["[x].csv", "a b.csv", "a%b.csv", "é.csv", "plain.txt"]:
        (tmp_path / name).write_text("x\n")
    found = sorted(h.name for h in getattr(native, kind)(str(tmp_path)).glob(pattern))
    assert found == sorted(p.name for p in tmp_path.glob(pattern))
    assert found


def test_a_glob_location_matches_the_names_on_disk(tmp_path):
    from kestrum._native import LocalFolder

    for name in ["a b.csv", "a b.txt", "a*b.csv", "ab.csv"]:
        (tmp_path / name).write_text("x\n")
    assert sorted(h.name for h in LocalFolder(str(tmp_path) + "/a b*").ls()) == ["a b.csv", "a b.txt"]


# A name joined onto a local handle is the name stored on disk, as pathlib's
# joinpath takes it, and a glob's fixed part is joined the same way; ".." in a
# pattern and a name below a file stay refused.
@pytest.mark.parametrize("start,call,text,refusal", [
    ("", "joinpath", "a b", None),
    ("", "joinpath", "x#y", None),
    ("", "joinpath", "50%", None),
    ("", "joinpath", "q?", None),
    ("", "joinpath", "[x].csv", None),
    ("", "joinpath", "é", None),
    ("", "joinpath", "a b/c d", None),
    ("", "joinpath", "a%20b", None),
    ("", "/", "a b/c d", None),
    ("", "joinpath", "", None),
    ("", "joinpath", "..", None),
    ("", "glob", "a b=1/*", None),
    ("", "glob", "a b=1/f #1.csv", None),
    ("", "glob", "../*", "expected a path segment that stays below"),
    ("x#y", "joinpath", "a b", "expected a container to resolve a b against"),
])
@pytest.mark.parametrize("kind", ["LocalFolder", "LocalPath"])
def test_a_joined_name_is_the_name_on_disk(tmp_path, kind, start, call, text, refusal):
    import pathlib

    import kestrum._native as native

    root = tmp_path / "root"
    for name in ["x#y", "50%", "q?", "[x].csv", "é", "a b/c d", "a%20b", "a b=1/f #1.csv"]:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(f"{name}\n")
    # Below a file the handle is the file's own kind, or a path that finds it.
    opener = {"LocalFolder": "LocalFile" if start else "LocalFolder", "LocalPath": "LocalPath"}[kind]
    handle = getattr(native, opener)(str(root / start))
    joins = {"joinpath": lambda: handle.joinpath(text), "/": lambda: handle / text,
             "glob": lambda: list(handle.glob(text))}
    if refusal:
        with pytest.raises(OSError, match=refusal.replace("#", "\\#")):
            joins[call]()
        return
    joined = joins[call]()
    if call == "glob":
        assert sorted(h.name for h in joined) == sorted(p.name for p in root.glob(text))
        assert [h.read_bytes() for h in joined] == [p.read_bytes() for p in root.glob(text)]
        return
    on_disk = pathlib.Path(os.path.normpath(root / text))
    assert joined.name == on_disk.name
    if on_disk.is_file():
        assert joined.read_bytes() == on_disk.read_bytes()
    else:
        assert sorted(h.name for h in joined.iterdir()) == sorted(p.name for p in on_disk.iterdir())
