"""Handles opened or derived from a name are presented as the name
declares: behind the content coding of its outermost encoding, then behind
the record medium of its base type (Arrow IPC, Parquet, Avro, plain text).
A compressed Parquet name stays the stored bytes."""
import gzip
import io

import pyarrow as pa
import pyarrow.fs as pafs
import pytest

import kestrum._native as native
from kestrum._native import IOBase


@pytest.mark.parametrize("name, cls", [
    ("t.parquet", "Parquet"),
    ("t.arrows", "Ipc"),
    ("t.arrow", "Ipc"),
    ("t.avro", "Avro"),
    ("t.txt", "Text"),
    ("t.log", "Text"),
    ("t.json", "LocalPath"),
    ("t.bin", "LocalPath"),
    ("t.parquet.gz", "LocalPath"),
    ("t.parquet.zst", "LocalPath"),
    ("t.arrows.zst", "Ipc"),
    ("t.bin.gz", "Gzip"),
    ("folder.parquet/", "LocalPath"),
])
def test_a_name_selects_its_presentation(tmp_path, name, cls):
    assert type(IOBase(str(tmp_path / name) + ("/" if name.endswith("/") else ""))).__name__ == cls


def test_a_compressed_text_name_is_text_over_its_coding_at_level_6(tmp_path):
    (tmp_path / "app.log.gz").write_bytes(gzip.compress(b"one\ntwo\n"))
    handle = IOBase(str(tmp_path / "app.log.gz"))
    assert type(handle) is native.Text
    assert [line.body for line in handle.read_text_lines()] == ["one", "two"]
    coded = handle.into_handle()
    assert type(coded) is native.Gzip and coded.level == 6
    assert str(coded.media_type).startswith("text/plain") and "gzip" not in str(coded.media_type)
    assert type(coded.into_handle()) is native.LocalPath


def test_every_way_of_opening_presents(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "a.txt").write_bytes(b"a\n")
    folder = IOBase(str(tmp_path / "sub") + "/")
    opened = {
        "constructor": IOBase(str(tmp_path / "sub" / "a.txt")),
        "from_uri": IOBase.from_uri((tmp_path / "sub" / "a.txt").as_uri()),
        "from_fs": IOBase.from_fs(pafs.LocalFileSystem(), str(tmp_path / "sub" / "a.txt")),
        "joinpath": folder.joinpath("a.txt"),
        "/": folder / "a.txt",
        "listing": next(iter(folder.iterdir())),
        "copy of a handle": IOBase(IOBase(str(tmp_path / "sub" / "a.txt"))),
    }
    for way, handle in opened.items():
        assert type(handle) is native.Text, way
        assert handle.read_bytes() == b"a\n", way
    assert type(IOBase(str(tmp_path / "sub" / "x.parquet")).parent).__name__ == "LocalPath"


def test_a_move_answers_the_target_presented(tmp_path):
    filesystem = pafs.LocalFileSystem()
    source = IOBase.from_fs(filesystem, str(tmp_path / "a.bin"))
    source.write_bytes(b"rows\n")
    moved = source.move_into(IOBase.from_fs(filesystem, str(tmp_path / "b.txt")))
    assert type(moved) is native.Text and moved.read_bytes() == b"rows\n"


def test_a_presented_handle_stays_as_it_is_through_into_media(tmp_path):
    handle = IOBase(str(tmp_path / "t.parquet"))
    handle.write_arrow(pa.table({"a": [1, 2]}))
    again = handle.into_media()
    assert type(again) is native.Parquet and again.read_arrow_reader().read_all().to_pydict() == {"a": [1, 2]}
    cached = IOBase(str(tmp_path / "t.parquet")).buffered()
    assert type(cached).__name__ == "Buffered"
    assert type(cached.into_media().into_handle()) is native.Parquet


def test_a_buffer_is_presented_by_its_own_media_type():
    assert type(IOBase.from_bytes(b"x")).__name__ == "Buffer"
    stream = io.BytesIO(b"a\nb\n")
    stream.name = "lines.txt"
    labelled = IOBase(stream)
    assert type(labelled) is native.Text and labelled.row_size == 2


@pytest.mark.parametrize("open_folder", [IOBase, lambda p: IOBase.from_fs(pafs.LocalFileSystem(), p)],
                         ids=["local", "pyarrow filesystem"])
def test_a_folder_named_as_parquet_reads_its_tree(tmp_path, open_folder):
    import pyarrow.dataset as ds
    root = str(tmp_path / "ds.parquet")
    table = pa.table({"a": [1, 2, 3], "k": ["x", "y", "x"]})
    ds.write_dataset(table, root, format="parquet", partitioning=["k"], partitioning_flavor="hive")
    handle = open_folder(root)
    assert type(handle) is native.Parquet and handle.is_dir()
    assert sorted(handle.read_arrow_reader().read_all().to_pylist(), key=lambda r: r["a"]) == sorted(
        table.to_pylist(), key=lambda r: r["a"])
    assert (handle.row_size, handle.column_size) == (3, 2)
