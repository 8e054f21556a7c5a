"""Folder names of a partitioned tree that peers write or meet: names a
local path cannot spell, level texts that pins prune by, the null level of
Hive-style writers, column names that are no text and leaves that sit beside
level folders. Each is compared with pyarrow.dataset reading the same tree."""
import os
import subprocess
import sys
import textwrap

import fastavro
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

import kestrum._native as native

PARQUET = "application/vnd.apache.parquet"


def tree(root, folders):
    for i, folder in enumerate(folders):
        (root / folder).mkdir(parents=True)
        pq.write_table(pa.table({"x": [i]}), root / folder / "f.parquet")
    return root


def read(root, where=None):
    return native.LocalFolder(str(root)).read_arrow_reader(options=PARQUET, where=where).read_all()


def peer(root, expression=None):
    hive = ds.HivePartitioning.discover(segment_encoding="none")
    return ds.dataset(root, format="parquet", partitioning=hive).to_table(filter=expression)


# A name holding a backslash has no local location: the path made of it reads
# the backslash as a separator. The read refuses it by name instead of losing
# its rows (pyarrow reads them) or, under a wildcard name, listing the folder
# again without end. Run apart so that a hang fails the test, not the suite.
@pytest.mark.parametrize("folder", ["a\\b", "*\\", "k=\\"])
@pytest.mark.parametrize("target", ["root", "leaf"])
def test_names_with_a_backslash_are_refused_by_name(tmp_path, folder, target):
    root = tree(tmp_path / "t", [folder])
    assert peer(root).num_rows == 1
    path = str(root) + "/" if target == "root" else str(root / folder / "f.parquet")
    script = textwrap.dedent(
        f"""
        import kestrum._native as native
        try:
            native.IOBase({path!r}).read_arrow_reader(options={PARQUET!r}).read_all()
        except Exception as error:
            print(type(error).__name__, error)
        else:
            print("read")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20, env=os.environ)
    answer = done.stdout.strip()
    if target == "leaf" and folder != "*\\":
        # The leaf's own path names another place, where nothing stands.
        assert answer.startswith("FileNotFoundError"), answer
        return
    assert "expected a local entry name without a backslash" in answer, answer
    assert repr(str(root / folder))[1:-1] in answer


def test_pins_compare_texts_as_the_column_reads_them(tmp_path):
    root = tree(tmp_path / "t", ["k=a", "k=%FF"])
    # Bytes that are no UTF-8 read as their escaped text, and that text pins them.
    assert sorted(read(root).column("k").to_pylist()) == ["%FF", "a"]
    assert read(root, "k = '%FF'").to_pylist() == [{"x": 1, "k": "%FF"}]
    # A pin that no leaf spells answers no rows under the tree's columns.
    none = read(root, "k = 'zzz'")
    assert none.num_rows == 0 and none.schema.names == ["x", "k"]
    twin = tree(tmp_path / "twin", ["k=a", "k=b"])
    assert peer(twin, ds.field("k") == "zzz").schema.names == none.schema.names


def test_the_peers_null_level_reads_as_null(tmp_path):
    folders = ["k=a", "k=__HIVE_DEFAULT_PARTITION__"]
    root = tree(tmp_path / "t", folders)
    ours, theirs = read(root), peer(root)
    assert sorted(ours.to_pylist(), key=str) == sorted(theirs.to_pylist(), key=str)
    assert {"x": 1, "k": None} in ours.to_pylist()
    assert read(root, "k is null").to_pylist() == [{"x": 1, "k": None}]
    assert read(root, "k = 'a'").to_pylist() == [{"x": 0, "k": "a"}]
    # Whichever leaf comes first, the column is nullable text.
    flipped = tree(tmp_path / "flipped", ["k=__HIVE_DEFAULT_PARTITION__", "k=z"])
    assert read(flipped).to_pylist() == [{"x": 0, "k": None}, {"x": 1, "k": "z"}]
    # A declared type reads the null level as a null of that type.
    numbers = tree(tmp_path / "numbers", ["k=7", "k=__HIVE_DEFAULT_PARTITION__"])
    declared = native.Field("row", pa.struct([("x", pa.int64()), ("k", pa.int32())]))
    typed = native.LocalFolder(str(numbers)).read_arrow_reader(options=PARQUET, field=declared).read_all()
    assert typed.to_pylist() == [{"x": 0, "k": 7}, {"x": 1, "k": None}]


def test_a_column_name_that_is_no_text_is_refused_naming_its_folder(tmp_path):
    root = tree(tmp_path / "t", ["k%E9=a"])
    # pyarrow refuses the decoded segment too.
    with pytest.raises(pa.ArrowInvalid, match="not valid UTF-8"):
        ds.dataset(root, format="parquet", partitioning="hive")
    with pytest.raises(ValueError, match=r"expected partition column names that decode as UTF-8.*k%25E9=a/f\.parquet"):
        read(root)


def leaf(path, x, encoding):
    """One leaf holding the row {"x": x} in the encoding given."""
    path.parent.mkdir(parents=True, exist_ok=True)
    table = pa.table({"x": [x]})
    if encoding == "parquet":
        pq.write_table(table, path.with_suffix(".parquet"))
    elif encoding == "ipc":
        with pa.ipc.new_stream(path.with_suffix(".arrows"), table.schema) as writer:
            writer.write_table(table)
    else:
        schema = fastavro.parse_schema({"type": "record", "name": "r", "fields": [{"name": "x", "type": "long"}]})
        with open(path.with_suffix(".avro"), "wb") as out:
            fastavro.writer(out, schema, [{"x": x}])


MIME = {"parquet": PARQUET, "ipc": "application/vnd.apache.arrow.stream", "avro": "application/avro"}

# The leaves of each tree (the last sits directly in a folder beside that
# folder's level folders) and where the listing gives it.
BESIDE = {
    "listed-first": ["k=b/f", "k=c/f", "a"],
    "listed-last": ["k=b/f", "k=c/f", "z"],
    # Sorted between two folders of other levels: the first leaf spells one
    # level, the last another.
    "listed-between-levels": ["j=b/f", "l=c/f", "k"],
    # One level down: k=b holds a leaf and a d= folder, listed in that order.
    "above-a-deeper-level": ["k=b/d=p/f", "k=c/f", "k=b/a"],
}


@pytest.mark.parametrize("encoding", ["parquet", "ipc", "avro"])
@pytest.mark.parametrize("leaves", BESIDE.values(), ids=BESIDE.keys())
def test_a_leaf_directly_in_the_folder_reads_beside_partition_folders(tmp_path, leaves, encoding):
    root, twin = tmp_path / "t", tmp_path / "twin"
    for x, name in enumerate(leaves):
        leaf(root / name, x, encoding)
        leaf(twin / name, x, "parquet")
    # Every level any leaf spells is a column; a leaf that does not spell
    # it reads null there, whichever leaf the listing gives first.
    theirs = peer(twin)
    assert None in [value for column in theirs.columns[1:] for value in column.to_pylist()]
    rows = sorted(theirs.to_pylist(), key=str)
    ours = native.LocalFolder(str(root)).read_arrow_reader(options=MIME[encoding]).read_all()
    assert ours.schema.names == theirs.schema.names
    assert sorted(ours.to_pylist(), key=str) == rows
    # A pin on the level the settling leaf may not spell keeps the rows the peer keeps.
    level = theirs.schema.names[-1]
    pinned = native.LocalFolder(str(root)).read_arrow_reader(options=MIME[encoding], where=f"{level} is null")
    assert sorted(pinned.read_all().to_pylist(), key=str) == sorted(
        peer(twin, ds.field(level).is_null()).to_pylist(), key=str)
    declared = native.Field("row", pa.struct([(name, pa.int64() if name == "x" else pa.string())
                                              for name in theirs.schema.names]))
    typed = native.LocalFolder(str(root)).read_arrow_reader(options=MIME[encoding], field=declared).read_all()
    assert sorted(typed.to_pylist(), key=str) == rows


def test_a_level_written_after_the_read_began_is_refused_not_dropped(tmp_path):
    root = tree(tmp_path / "t", ["k=b", "k=c"])
    reader = native.LocalFolder(str(root)).read_arrow_reader(options=PARQUET)
    assert reader.schema.names == ["x", "k"]
    # Written into a folder the read has not reached yet.
    (root / "k=c" / "d=p").mkdir()
    pq.write_table(pa.table({"x": [5]}), root / "k=c" / "d=p" / "g.parquet")
    with pytest.raises(pa.ArrowInvalid, match=r"k=c/d=p/g\.parquet do not match the root"):
        reader.read_all()
    # Read again, the tree holds the level.
    assert sorted(read(root).to_pylist(), key=str) == sorted(peer(root).to_pylist(), key=str)
