"""Text lines as record files: a text file overwritten with rows (one line a
row, in the file's coding), and partitioned folder trees of text leaves
written by overwrite and append and read back with their partition
columns, pruned by pinned pairs, on local and foreign-filesystem targets."""
import gzip

import pyarrow as pa
import pyarrow.fs as pafs
import pytest

import kestrum._native as native
from kestrum._native import IOBase, RecordOptions

TABLE = pa.table({"body": ["a", "b", "caf\u00e9", "d"], "year": ["2023", "2024", "2024", "null"]})


def options():
    o = RecordOptions("text/plain")
    o.field = pa.schema([pa.field("body", pa.string()),
                         pa.field("year", pa.string(), metadata={"FIELD:partition": "true"})])
    return o


def stored(root):
    return {str(p.relative_to(root)): p.read_text() for p in sorted(root.rglob("*")) if p.is_file()}


def local(tmp_path):
    return IOBase(str(tmp_path / "tree") + "/")


def foreign(tmp_path):
    (tmp_path / "tree").mkdir()
    return IOBase(pafs.LocalFileSystem(), str(tmp_path / "tree"))


def test_text_file_overwrite_writes_lines_in_the_files_coding(tmp_path):
    path = tmp_path / "x.txt"
    path.write_text("old\nlines\n")
    IOBase(str(path)).overwrite_arrow_table(pa.table({"body": ["p", "q"]}), options="text/plain")
    assert path.read_text() == "p\nq\n"
    coded = tmp_path / "x.txt.gz"
    IOBase(str(coded)).overwrite_arrow_table(pa.table({"body": ["caf\u00e9"]}), options="text/plain")
    assert gzip.decompress(coded.read_bytes()) == "caf\u00e9\n".encode()
    # Rows without a text body are refused and the file keeps its lines.
    with pytest.raises(ValueError, match="body"):
        IOBase(str(path)).overwrite_arrow_table(pa.table({"n": [1]}), options="text/plain")
    assert path.read_text() == "p\nq\n"


@pytest.mark.parametrize("target", [local, foreign])
def test_text_trees_overwrite_append_and_read(tmp_path, target):
    handle = target(tmp_path)
    handle.overwrite_arrow_table(TABLE, options=options())
    assert stored(tmp_path / "tree") == {
        "year=2023/part-0.txt": "a\n", "year=2024/part-0.txt": "b\ncaf\u00e9\n", "year=null/part-0.txt": "d\n"}
    handle.append_arrow_table(TABLE.slice(0, 2), options=options())
    assert stored(tmp_path / "tree")["year=2024/part-0.txt"] == "b\ncaf\u00e9\nb\n"

    got = handle.read_arrow_reader(options="text/plain").read_all()
    assert got.schema.field("year").type == pa.string()
    assert sorted((r["body"], r["year"]) for r in got.to_pylist()) == sorted(
        [("a", "2023"), ("a", "2023"), ("b", "2024"), ("caf\u00e9", "2024"), ("b", "2024"), ("d", "null")])
    pruned = handle.read_arrow_reader(options="text/plain", where="year = '2023'").read_all()
    assert [r["body"] for r in pruned.to_pylist()] == ["a", "a"]

    # An overwrite replaces the tree's rows: partitions it does not reach stay, emptied.
    handle.overwrite_arrow_table(TABLE.slice(1, 1), options=options())
    assert stored(tmp_path / "tree") == {"year=2023/part-0.txt": "", "year=2024/part-0.txt": "b\n",
                                         "year=null/part-0.txt": ""}


def test_text_tree_without_leaves_reads_as_the_text_field(tmp_path):
    (tmp_path / "notes.json").write_text("{}")
    got = native.LocalFolder(str(tmp_path)).read_arrow_reader(options="text/plain").read_all()
    assert got.num_rows == 0 and "body" in got.column_names
