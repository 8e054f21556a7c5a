"""Foreign-filesystem handles running on pyarrow filesystems through the
adapter: pyarrow's local and sub-tree filesystems and an fsspec memory
filesystem, plus a scripted filesystem that answers what a test needs
(odd listings, misleading exceptions, streams that misbehave)."""
import errno
import io
import itertools
import pathlib
import types

import pytest

pafs = pytest.importorskip("pyarrow.fs")
fsspec = pytest.importorskip("fsspec")
import _kestrum_testing as hooks

_memory_roots = itertools.count()


@pytest.fixture(params=["local", "subtree", "fsspec-memory"])
def store(request, tmp_path):
    """A filesystem and the folder every test path lives under."""
    if request.param == "local":
        return pafs.LocalFileSystem(), str(tmp_path)
    if request.param == "subtree":
        return pafs.SubTreeFileSystem(str(tmp_path), pafs.LocalFileSystem()), "tree"
    memory = fsspec.filesystem("memory")
    root = f"/pyfs-{next(_memory_roots)}"
    memory.mkdir(root)
    return pafs.PyFileSystem(pafs.FSSpecHandler(memory)), root


def test_handles_write_read_list_and_remove(store):
    fs, root = store
    hooks.pyfs_handle(fs, f"{root}/data/a.txt", "file", "write", b"hello")
    hooks.pyfs_handle(fs, f"{root}/data/sub/b.bin", "path", "write", b"\0\1\2")
    assert hooks.pyfs_handle(fs, f"{root}/data/a.txt", "file", "read") == b"hello"
    assert hooks.pyfs_handle(fs, f"{root}/data/a.txt", "path", "read_tail") == b"llo"
    assert hooks.pyfs_handle(fs, f"{root}/data/a.txt", "file", "size") == 5
    assert hooks.pyfs_handle(fs, f"{root}/data/a.txt", "path", "kind") == "file"
    assert hooks.pyfs_handle(fs, f"{root}/data/sub", "path", "kind") == "directory"

    # An append answers the offset its bytes start at.
    assert hooks.pyfs_handle(fs, f"{root}/data/a.txt", "file", "append", b" world") == 5
    assert hooks.pyfs_handle(fs, f"{root}/data/a.txt", "path", "read") == b"hello world"
    hooks.pyfs_handle(fs, f"{root}/data/a.txt", "file", "write", b"replaced")
    assert hooks.pyfs_handle(fs, f"{root}/data/a.txt", "file", "read") == b"replaced"

    top = hooks.pyfs_handle(fs, f"{root}/data", "folder", "ls")
    assert sorted(p.rsplit("/", 1)[-1] for p in top) == ["a.txt", "sub"]
    every = hooks.pyfs_handle(fs, f"{root}/data", "path", "ls_recursive")
    assert {p.rsplit("/", 1)[-1] for p in every} >= {"a.txt", "b.bin"}

    hooks.pyfs_handle(fs, f"{root}/data/a.txt", "file", "remove")
    assert hooks.pyfs_handle(fs, f"{root}/data/a.txt", "path", "kind") == "unknown"
    hooks.pyfs_handle(fs, f"{root}/data", "folder", "remove_recursive")
    assert hooks.pyfs_handle(fs, f"{root}/data", "path", "kind") == "unknown"


def test_a_path_removes_the_folder_that_is_there(store):
    # fsspec's memory filesystem holds folders only through their files: its
    # file deletion answers "not found" on one while its info says directory.
    fs, root = store
    hooks.pyfs_handle(fs, f"{root}/gone/a.txt", "path", "write", b"a")
    hooks.pyfs_handle(fs, f"{root}/gone/sub/b.txt", "path", "write", b"b")
    assert hooks.pyfs_handle(fs, f"{root}/gone", "path", "kind") == "directory"
    hooks.pyfs_handle(fs, f"{root}/gone", "path", "remove_recursive")
    assert hooks.pyfs_handle(fs, f"{root}/gone", "path", "kind") == "unknown"
    assert hooks.pyfs_handle(fs, f"{root}/gone/sub/b.txt", "path", "kind") == "unknown"
    # Nothing there is still a success.
    hooks.pyfs_handle(fs, f"{root}/gone", "path", "remove_recursive")


def test_native_threads_take_the_lock_for_each_call(store):
    fs, root = store
    hooks.pyfs_handle(fs, f"{root}/t/a.bin", "file", "thread:write", b"from a worker")
    assert hooks.pyfs_handle(fs, f"{root}/t/a.bin", "path", "thread:read") == b"from a worker"
    assert [p.rsplit("/", 1)[-1] for p in hooks.pyfs_handle(fs, f"{root}/t", "folder", "thread:ls")] == ["a.bin"]
    hooks.pyfs_handle(fs, f"{root}/t", "folder", "thread:remove_recursive")
    assert hooks.pyfs_handle(fs, f"{root}/t", "path", "kind") == "unknown"


def test_adapter_operations(store):
    fs, root = store
    hooks.pyfs_adapter(fs, "create_dir", f"{root}/d/e")
    assert hooks.pyfs_adapter(fs, "write", f"{root}/d/f", b"abcdef") == b"0+6"
    # The append stream starts where the filesystem's own tell says (fsspec's
    # memory files count from the open).
    assert hooks.pyfs_adapter(fs, "append", f"{root}/d/f", b"gh") in (b"6+2", b"0+2")
    assert hooks.pyfs_adapter(fs, "read_file", f"{root}/d/f") == b"abcdefgh"
    assert hooks.pyfs_adapter(fs, "read_file_small", f"{root}/d/f") == b"abcdefgh"
    assert hooks.pyfs_adapter(fs, "read_stream", f"{root}/d/f") == b"abcdefgh"
    assert hooks.pyfs_adapter(fs, "read_at", f"{root}/d/f") == b"bcde|6|gh"

    path, kind, size, mtime = hooks.pyfs_adapter(fs, "info", f"{root}/d/f")
    assert (path.endswith("d/f"), kind, size) == (True, "file", 8)
    assert hooks.pyfs_adapter(fs, "info", f"{root}/d/e")[1:3] == ("directory", None)
    assert hooks.pyfs_adapter(fs, "info", f"{root}/d/none")[1:] == ("unknown", None, None)

    hooks.pyfs_adapter(fs, "copy", f"{root}/d/f", f"{root}/d/g")
    hooks.pyfs_adapter(fs, "move", f"{root}/d/g", f"{root}/d/h")
    names = [entry[0].rsplit("/", 1)[-1] for entry in hooks.pyfs_adapter(fs, "select", f"{root}/d")]
    assert names == ["e", "f", "h"]
    hooks.pyfs_adapter(fs, "delete_file", f"{root}/d/h")
    hooks.pyfs_adapter(fs, "delete_dir_contents", f"{root}/d")
    assert hooks.pyfs_adapter(fs, "select", f"{root}/d") == []
    hooks.pyfs_adapter(fs, "delete_dir", f"{root}/d")
    assert hooks.pyfs_adapter(fs, "info", f"{root}/d")[1] == "unknown"


def test_missing_things_map_to_the_storage_family(store):
    fs, root = store
    with pytest.raises(FileNotFoundError):
        hooks.pyfs_adapter(fs, "read_file", f"{root}/missing")
    with pytest.raises(FileNotFoundError):
        hooks.pyfs_adapter(fs, "delete_file", f"{root}/missing")
    listing = hooks.pyfs_adapter(fs, "select", f"{root}/no-folder")
    assert len(listing) == 1 and isinstance(listing[0], str) and "resource" in listing[0]
    assert hooks.pyfs_adapter(fs, "select_missing_ok", f"{root}/no-folder") == []


def test_non_recursive_directory_deletion_is_unsupported(store):
    fs, root = store
    with pytest.raises(io.UnsupportedOperation, match="non-recursive directory deletion"):
        hooks.pyfs_adapter(fs, "delete_empty_dir", root)


def test_construction_checks_the_filesystem_and_path():
    with pytest.raises(ValueError, match="expected a pyarrow.fs.FileSystem, got str"):
        hooks.pyfs_adapter("not a filesystem", "info", "x")
    with pytest.raises(TypeError):
        hooks.pyfs_adapter(pafs.LocalFileSystem(), "info", 42)
    assert hooks.pyfs_adapter(pafs.LocalFileSystem(), "type_name", "/") == "local"
    assert hooks.pyfs_adapter(pafs.LocalFileSystem(), "info", pathlib.Path("/"))[1] == "directory"


def test_equality_of_adapters():
    local, other = pafs.LocalFileSystem(), pafs.LocalFileSystem()
    assert hooks.pyfs_adapter(local, "equals", "/", local) is True
    assert hooks.pyfs_adapter(local, "equals", "/", other) is True
    memory = pafs.PyFileSystem(pafs.FSSpecHandler(fsspec.filesystem("memory")))
    assert hooks.pyfs_adapter(local, "equals", "/", memory) is False


# ---- A scripted filesystem ---------------------------------------------------


def info(path, kind, size=None, mtime_ns=None):
    return types.SimpleNamespace(path=path, type=types.SimpleNamespace(name=kind), size=size, mtime_ns=mtime_ns)


class Scripted(pafs.PyFileSystem):
    """Answers from a script: `files` maps paths to kinds, `raises` maps
    method names to the exception they raise, `listing` is what a selector
    listing answers, `stream` is what the stream openers answer."""

    def __new__(cls, **script):
        fs = super().__new__(cls, pafs.FSSpecHandler(fsspec.filesystem("memory")))
        fs.script = script
        fs.calls = []
        return fs

    def __init__(self, **script):
        super().__init__(pafs.FSSpecHandler(fsspec.filesystem("memory")))

    def _raise(self, name):
        self.calls.append(name)
        if name in self.script.get("raises", {}):
            raise self.script["raises"][name]

    def get_file_info(self, what):
        self._raise("get_file_info")
        if isinstance(what, str):
            return info(what, self.script.get("files", {}).get(what, "NotFound"), 3, 10)
        return self.script["listing"]

    def equals(self, other):
        self._raise("equals")
        return self.script.get("equal", True)

    def delete_dir(self, path):
        self._raise("delete_dir")

    def open_input_file(self, path):
        self._raise("open_input_file")
        return self.script["stream"]

    def open_input_stream(self, path, compression=None):
        self._raise("open_input_stream")
        return self.script["stream"]

    def open_append_stream(self, path, compression=None, metadata=None):
        self._raise("open_append_stream")
        return self.script["stream"]

    def copy_file(self, source, destination):
        self._raise("copy_file")


def test_listing_is_sorted_by_path_bytes():
    fs = Scripted(listing=[info("d/b", "File"), info("d/B", "File"), info("d/a/x", "File"), info("d/a", "Directory"),
                           info("d/\u00e9", "File")])
    assert [entry[0] for entry in hooks.pyfs_adapter(fs, "select", "d")] == ["d/B", "d/a", "d/a/x", "d/b", "d/\u00e9"]


def test_a_listing_that_cannot_be_converted_answers_one_error():
    fs = Scripted(listing=[info("d/a", "File"), info("d/b", "File"), info("d/c", "Unknown")])
    listing = hooks.pyfs_adapter(fs, "select", "d")
    assert len(listing) == 1 and "unsupported Arrow file type Unknown" in listing[0]


def test_file_info_conversion():
    fs = Scripted(files={"f": "File"})
    assert hooks.pyfs_adapter(fs, "info", "f") == ("f", "file", 3, 10)
    negative = Scripted(listing=[info("n", "File", size=-1), info("o", "Directory", size=5, mtime_ns=7)])
    assert hooks.pyfs_adapter(negative, "select", "") == [("n", "file", None, None), ("o", "directory", None, 7)]


@pytest.mark.parametrize(
    "raised, files, message, expected",
    [
        (PermissionError("denied"), {"p": "File"}, "expected a directory at p, got a file", NotADirectoryError),
        (OSError("odd"), {"p": "File"}, "expected a directory at p, got a file", NotADirectoryError),
        (PermissionError("denied"), {"p": "Directory"}, "denied", PermissionError),
        (NotADirectoryError(errno.ENOTDIR, "itself"), {"p": "File"}, "itself", NotADirectoryError),
    ],
)
def test_directory_check_of_delete_dir(raised, files, message, expected):
    fs = Scripted(raises={"delete_dir": raised}, files=files)
    with pytest.raises(expected, match=message):
        hooks.pyfs_adapter(fs, "delete_dir", "p")
    second_look = "get_file_info" in fs.calls
    assert second_look == (not isinstance(raised, NotADirectoryError))


def test_a_file_call_on_a_directory_names_it():
    fs = Scripted(raises={"open_input_file": PermissionError("denied")}, files={"dir": "Directory"})
    with pytest.raises(IsADirectoryError, match="expected a file at dir, got a directory"):
        hooks.pyfs_adapter(fs, "read_file", "dir")


@pytest.mark.parametrize(
    "files, named",
    [({"src": "File", "dst": "Directory"}, "dst"), ({"src": "Directory", "dst": "NotFound"}, "src")],
)
def test_copy_check_names_the_directory(files, named):
    fs = Scripted(raises={"copy_file": PermissionError("denied")}, files=files)
    with pytest.raises(IsADirectoryError, match=f"expected a file at {named}, got a directory"):
        hooks.pyfs_adapter(fs, "copy", "src", "dst")


def test_equality_answers_must_be_bool():
    fs, other = Scripted(equal=1), Scripted(equal=True)
    with pytest.raises(OSError):
        hooks.pyfs_adapter(fs, "equals", "x", other)
    assert fs.calls == ["equals"]
    same = Scripted()
    assert hooks.pyfs_adapter(same, "equals", "x", same) is True
    assert same.calls == []


class Stream:
    def __init__(self, data=b"", told=None, chunk_extra=0, write_answer=None):
        self.data, self.at, self.told, self.extra = data, 0, told, chunk_extra
        self.write_answer = write_answer
        self.closes = 0

    def read(self, n):
        chunk = self.data[self.at : self.at + n + self.extra]
        self.at += len(chunk)
        return chunk

    def tell(self):
        return self.at if self.told is None else self.told

    def seek(self, offset, whence):
        self.at = {0: 0, 1: self.at, 2: len(self.data)}[whence] + offset

    def write(self, data):
        return self.write_answer

    def close(self):
        self.closes += 1


def test_bytes_beyond_the_request_are_kept_for_the_next_read():
    payload = bytes(range(200))
    fs = Scripted(stream=Stream(payload, chunk_extra=5))
    assert hooks.pyfs_adapter(fs, "read_file_small", "f") == payload


def test_seeks_from_here_count_the_kept_bytes_as_unread():
    fs = Scripted(stream=Stream(b"0123456789", chunk_extra=4))
    assert hooks.pyfs_adapter(fs, "read_seek_current", "f") == b"012|3|2|23"


def test_append_starts_where_tell_answers_and_a_bad_tell_closes():
    stream = Stream(told=11, write_answer=2)
    assert hooks.pyfs_adapter(Scripted(stream=stream), "append", "f", b"xy") == b"11+2"
    bad = Stream(told=-1)
    with pytest.raises(OSError):
        hooks.pyfs_adapter(Scripted(stream=bad), "append", "f", b"xy")
    assert bad.closes == 1


def test_a_failed_write_is_kept_and_answered_again():
    stream = Stream(write_answer=None)
    with pytest.raises(OSError, match="TypeError"):
        hooks.pyfs_adapter(Scripted(stream=stream), "append", "f", b"xy")


def test_a_closed_stream_is_closed_once_and_refuses_reads():
    stream = Stream(b"abc")
    with pytest.raises(OSError, match="I/O operation on closed input stream"):
        hooks.pyfs_adapter(Scripted(stream=stream), "closed_twice", "f")
    assert stream.closes == 1


def test_open_exceptions_are_masked_or_named():
    fs = Scripted(files={"dir": "Directory"})
    raised = hooks.pyfs_open_exception(fs, PermissionError("denied"), "dir")
    assert type(raised) is IsADirectoryError and str(raised) == "expected a file at dir, got a directory"
    secret = hooks.pyfs_open_exception(fs, FileNotFoundError("s3://key:SECRET@bucket/x"), "x")
    assert type(secret) is FileNotFoundError and "SECRET" not in str(secret)


def test_a_failed_stream_answers_its_first_failure_again():
    class Missing(Stream):
        def read(self, n):
            raise FileNotFoundError("vanished")

    stream = Missing()
    first, second, closed = hooks.pyfs_adapter(Scripted(stream=stream), "read_twice", "f").decode().split("\n")
    assert first == second == closed and "<stream>" in first
    assert stream.closes == 1


@pytest.mark.parametrize("read", [lambda h: h.read_bytes(), lambda h: h.read_text(), lambda h: h.read_digest()])
def test_a_refused_look_at_a_file_is_raised_and_never_read_as_nothing_there(read):
    import kestrum._native as native

    fs = Scripted(raises={"get_file_info": PermissionError("denied")})
    with pytest.raises(PermissionError, match="PermissionError: denied"):
        read(native.FsFile(fs, "f.bin"))
