"""Local names given as paths are the names they spell: a write target
holding "*" is that file, never a glob or a folder; an existing file of such
a name is read as itself; an Arrow IPC file is read by any name, spaces,
escapes and non-ASCII characters included, as Parquet files are."""
import fastavro
import pyarrow as pa
import pyarrow.fs as pafs
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase, RecordOptions

TABLE = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "name": ["a", "b", "c"]})


def avro_table(path):
    with open(path, "rb") as f:
        return pa.Table.from_pylist(list(fastavro.reader(f)), schema=TABLE.schema)


def entries(folder):
    return sorted((p.name, p.is_dir()) for p in folder.iterdir())


@pytest.mark.parametrize("name", ["x*y.bin", "*", "**", "a*", "x?y.bin", "x[y].bin"])
def test_bytes_written_to_a_name_holding_a_star_land_in_that_file(tmp_path, name):
    (tmp_path / "xzy.bin").write_bytes(b"neighbour")
    IOBase(str(tmp_path / name)).write_bytes(b"abc")
    assert entries(tmp_path) == sorted([(name, False), ("xzy.bin", False)])
    assert (tmp_path / name).read_bytes() == b"abc"
    # The file of that name is read as itself, not as the pattern.
    assert IOBase(str(tmp_path / name)).read_bytes() == b"abc"
    assert (tmp_path / "xzy.bin").read_bytes() == b"neighbour"


def copy_bytes_into(target, tmp_path):
    (tmp_path / "source.bin").write_bytes(b"copied")
    IOBase(str(tmp_path / "source.bin")).copy_into(IOBase(target))


@pytest.mark.parametrize("name, write, stored", [
    ("t*.txt", lambda target, _: IOBase(target).write_text("hi"), b"hi"),
    ("s*.json", lambda target, _: IOBase(target).write_scalar({"a": 1}), None),
    ("c*.bin", copy_bytes_into, b"copied"),
])
def test_other_writes_to_a_name_holding_a_star_land_in_that_file(tmp_path, name, write, stored):
    write(str(tmp_path / name), tmp_path)
    assert (tmp_path / name).is_file()
    if stored is not None:
        assert (tmp_path / name).read_bytes() == stored
    else:
        assert IOBase(str(tmp_path / name)).read_scalar() == {"a": 1}


@pytest.mark.parametrize("name, read_back", [
    ("a*b.parquet", pq.read_table),
    ("a*b.arrows", lambda p: ipc.open_stream(p).read_all()),
    ("a*b.avro", lambda p: avro_table(p)),
])
def test_records_written_to_a_name_holding_a_star_land_in_that_file(tmp_path, name, read_back):
    sibling = tmp_path / "aXb.parquet"
    pq.write_table(TABLE.slice(0, 1), sibling)
    before = sibling.read_bytes()
    target = str(tmp_path / name)
    IOBase(target).overwrite_arrow_table(TABLE)
    assert entries(tmp_path) == sorted([(name, False), ("aXb.parquet", False)])
    assert read_back(target).equals(TABLE)
    assert IOBase(target).read_arrow_reader().read_all().equals(TABLE)
    # An append to the existing file adds to it.
    IOBase(target).append_arrow_table(TABLE)
    assert read_back(target).num_rows == 6
    assert sibling.read_bytes() == before


@pytest.mark.parametrize("suffix", ["", "/"])
def test_a_folder_named_with_a_star_lists_and_reads_its_own_entries(tmp_path, suffix):
    for folder, rows in (("x*y", TABLE.slice(0, 1)), ("xzy", TABLE.slice(1, 2))):
        (tmp_path / folder).mkdir()
        pq.write_table(rows, tmp_path / folder / "f.parquet")
    handle = IOBase(str(tmp_path / "x*y") + suffix)
    assert [str(child).rsplit("/", 2)[-2:] for child in handle.ls()] == [["x*y", "f.parquet"]]
    got = handle.read_arrow_reader(options="application/vnd.apache.parquet").read_all()
    assert got.equals(TABLE.slice(0, 1))


def test_a_pattern_that_names_no_entry_still_reads_what_it_matches(tmp_path):
    for i in range(2):
        pq.write_table(TABLE.slice(i, 1), tmp_path / f"part-{i}.parquet")
    got = IOBase(str(tmp_path / "part-*.parquet")).read_arrow_reader(options="application/vnd.apache.parquet")
    assert sorted(got.read_all().column("id").to_pylist()) == [1, 2]


IPC_NAMES = ["a b", "x^y", "p|q", 'q"r', "c{d}", "caf\u00e9", "s%20t", "u%41v", "50%", "a*b", "h#i"]


OPENERS = {
    "local path": lambda path: IOBase(path),
    "pyarrow filesystem": lambda path: IOBase(pafs.LocalFileSystem(), path),
}


@pytest.mark.parametrize("opener", list(OPENERS))
@pytest.mark.parametrize("suffix, write", [
    (".arrow", ipc.new_file),
    (".arrows", ipc.new_stream),
])
@pytest.mark.parametrize("stem", IPC_NAMES)
def test_arrow_ipc_files_are_read_by_any_name(tmp_path, stem, suffix, write, opener):
    path = tmp_path / (stem + suffix)
    with write(str(path), TABLE.schema) as writer:
        writer.write_table(TABLE)
    handle = OPENERS[opener](str(path))
    assert handle.read_arrow_reader(options="application/vnd.apache.arrow.stream").read_all().equals(TABLE)


def test_a_partitioned_tree_written_below_a_folder_named_with_a_star_stays_in_it(tmp_path):
    (tmp_path / "xa").mkdir()
    pq.write_table(TABLE.slice(0, 1), tmp_path / "xa" / "part-0.parquet")
    options = RecordOptions("application/vnd.apache.parquet")
    options.field = pa.schema([pa.field("id", pa.int64()),
                               pa.field("name", pa.string(), metadata={"FIELD:partition": "true"})])
    folder = str(tmp_path / "x*") + "/"
    IOBase(folder).overwrite_arrow_table(TABLE, options=options)
    IOBase(folder).overwrite_arrow_table(TABLE.slice(0, 2), options=options)
    # The partition the second write does not reach stays, emptied to its schema.
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*.parquet")) == [
        "x*/name=a/part-0.parquet", "x*/name=b/part-0.parquet", "x*/name=c/part-0.parquet", "xa/part-0.parquet"]
    assert pq.read_metadata(tmp_path / "x*" / "name=c" / "part-0.parquet").num_rows == 0
    assert pq.read_table(tmp_path / "xa" / "part-0.parquet").equals(TABLE.slice(0, 1))
    back = IOBase(folder).read_arrow_reader(options=options).read_all()
    assert sorted(back.to_pylist(), key=lambda r: r["id"]) == TABLE.slice(0, 2).to_pylist()
