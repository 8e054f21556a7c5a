"""Record overwrites of a local folder that is not there yet make it, at any
depth; clearing a file through a foreign-filesystem path empties the file and
keeps it, whatever the filesystem answers for a file given as a folder; a
question about what stands at a name that the filesystem refuses is raised as
that refusal, never read as nothing there; a foreign write that fails part way
leaves the old content."""
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

pafs = pytest.importorskip("pyarrow.fs")
fsspec = pytest.importorskip("fsspec")
from kestrum._native import FsFile, FsPath, IOBase, LocalFile, LocalFolder, LocalPath, RecordOptions

PARQUET = "application/vnd.apache.parquet"
ROWS = pa.table({"id": pa.array([1, 2, 3, 4, 5], pa.int64())})


@pytest.mark.parametrize("name", ["new", "new/", "new/deeper/still"])
@pytest.mark.parametrize("commit_row_size", [None, 2])
def test_a_record_overwrite_makes_the_folder_it_names(tmp_path, name, commit_row_size):
    folder = LocalFolder(str(tmp_path / name) + ("/" if name.endswith("/") else ""))
    settings = {} if commit_row_size is None else {"commit_row_size": commit_row_size}
    folder.overwrite_arrow_table(ROWS, options=RecordOptions(PARQUET), **settings)
    assert folder.row_size == 5
    stored = ds.dataset(str(tmp_path / name), format="parquet").to_table()
    assert sorted(stored.column("id").to_pylist()) == [1, 2, 3, 4, 5]


@pytest.fixture(params=["local", "subtree", "fsspec-memory"])
def filesystem(request, tmp_path):
    if request.param == "local":
        return pafs.LocalFileSystem(), str(tmp_path)
    if request.param == "subtree":
        return pafs.SubTreeFileSystem(str(tmp_path), pafs.LocalFileSystem()), "base"
    memory = fsspec.filesystem("memory")
    memory.mkdir(f"/clears-{id(request)}")
    return pafs.PyFileSystem(pafs.FSSpecHandler(memory)), f"/clears-{id(request)}"


def test_clearing_a_file_through_a_path_keeps_it_empty(filesystem):
    fs, base = filesystem
    FsFile(fs, f"{base}/kept.bin").write_bytes(b"abc")
    path = FsPath(fs, f"{base}/kept.bin")
    path.clear()
    assert (path.kind, path.size) == ("file", 0)
    assert fs.get_file_info(f"{base}/kept.bin").type == pafs.FileType.File


class InfoRefused(pafs.FileSystemHandler):
    """A local filesystem that refuses every question about an entry."""

    def __init__(self):
        self.fs = pafs.LocalFileSystem()

    def __eq__(self, other):
        return self is other

    def __ne__(self, other):
        return self is not other

    def get_type_name(self):
        return "refusing"

    def normalize_path(self, path):
        return path

    def get_file_info(self, paths):
        raise PermissionError("no questions about entries")

    def get_file_info_selector(self, selector):
        return self.fs.get_file_info(selector)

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
        self.fs.move(src, dest)

    def copy_file(self, src, dest):
        self.fs.copy_file(src, dest)

    def open_input_stream(self, path):
        return self.fs.open_input_stream(path)

    def open_input_file(self, path):
        return self.fs.open_input_file(path)

    def open_output_stream(self, path, metadata):
        return self.fs.open_output_stream(path)

    def open_append_stream(self, path, metadata):
        return self.fs.open_append_stream(path)


@pytest.mark.parametrize("read", [
    lambda h: h.read_bytes(),
    lambda h: h.read_range_bytes(0, 2),
    lambda h: h.read_digest(),
    lambda h: h.read_arrow_reader(),
], ids=["read_bytes", "read_range_bytes", "read_digest", "read_arrow_reader"])
@pytest.mark.parametrize("make", [FsFile, FsPath], ids=["file", "path"])
def test_a_refused_question_about_a_foreign_file_is_raised_not_read_as_nothing(tmp_path, make, read):
    (tmp_path / "there.parquet").write_bytes(b"PAR1")
    handle = make(pafs.PyFileSystem(InfoRefused()), str(tmp_path / "there.parquet"))
    with pytest.raises(PermissionError, match="no questions about entries"):
        read(handle)


@pytest.mark.parametrize("make", [LocalFile, LocalPath, IOBase], ids=["file", "path", "iobase"])
def test_a_local_name_that_cannot_be_looked_at_is_raised_not_read_as_nothing(tmp_path, make):
    handle = make(str(tmp_path / ("n" * 300 + ".parquet")))
    for ask in (handle.read_bytes, handle.read_digest, handle.read_arrow_reader, handle.exists):
        with pytest.raises(OSError, match="File name too long") as raised:
            ask()
        assert not isinstance(raised.value, FileNotFoundError)
    assert handle.kind == "unknown"


class FullDisk(InfoRefused):
    """A local filesystem whose output streams fail at their first write."""

    def get_file_info(self, paths):
        return self.fs.get_file_info(paths)

    def open_output_stream(self, path, metadata):
        opened = self.fs.open_output_stream(path)

        class Failing:
            closed = False

            def write(self, data):
                raise OSError(28, "No space left on device")

            def flush(self):
                pass

            def writable(self):
                return True

            def close(self):
                opened.close()
                self.closed = True

        return pa.PythonFile(Failing(), mode="w")


@pytest.mark.parametrize("write", [
    lambda h: h.write_bytes(b"new content"),
    lambda h: h.overwrite_arrow_table(pa.table({"id": [9]})),
    lambda h: h.append_arrow_table(pa.table({"id": [9]})),
], ids=["write_bytes", "overwrite", "append"])
@pytest.mark.parametrize("make", [FsFile, FsPath], ids=["file", "path"])
def test_a_foreign_write_that_fails_part_way_leaves_the_old_content(tmp_path, make, write):
    stored = tmp_path / "kept.parquet"
    pq.write_table(ROWS, stored)
    before = stored.read_bytes()
    with pytest.raises(OSError, match="No space left on device"):
        write(make(pafs.PyFileSystem(FullDisk()), str(stored)))
    assert stored.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.parquet"]


class NoMoves(InfoRefused):
    """A local filesystem that cannot move."""

    def get_file_info(self, paths):
        return self.fs.get_file_info(paths)

    def move(self, src, dest):
        raise NotImplementedError("no moves here")


def test_a_filesystem_that_cannot_move_still_gets_whole_writes(tmp_path):
    FsFile(pafs.PyFileSystem(NoMoves()), str(tmp_path / "k.bin")).write_bytes(b"whole")
    assert [(p.name, p.read_bytes()) for p in tmp_path.iterdir()] == [("k.bin", b"whole")]
