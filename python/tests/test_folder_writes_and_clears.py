"""Record overwrites of a local folder that is not there yet make it, at any
depth; clearing a file through a foreign-filesystem path empties the file and
keeps it, whatever the filesystem answers for a file given as a folder."""
import pyarrow as pa
import pyarrow.dataset as ds
import pytest

pafs = pytest.importorskip("pyarrow.fs")
fsspec = pytest.importorskip("fsspec")
from kestrum._native import FsFile, FsPath, LocalFolder, RecordOptions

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
