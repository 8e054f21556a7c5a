"""Folder names of a partitioned tree that peers write or meet: names a
local path cannot spell, level texts that pins prune by, the null level of
Hive-style writers and column names that are no text. Each is compared with
pyarrow.dataset reading the same tree."""
import os
import subprocess
import sys
import textwrap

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


@pytest.mark.parametrize("name", ["a.parquet", "z.parquet"], ids=["listed-first", "listed-last"])
def test_a_leaf_directly_in_the_folder_reads_beside_partition_folders(tmp_path, name):
    root = tree(tmp_path / "t", ["k=b", "k=c"])
    pq.write_table(pa.table({"x": [9]}), root / name)
    theirs = sorted(peer(root).to_pylist(), key=str)
    assert {"x": 9, "k": None} in theirs
    declared = native.Field("row", pa.struct([("x", pa.int64()), ("k", pa.string())]))
    typed = native.LocalFolder(str(root)).read_arrow_reader(options=PARQUET, field=declared).read_all()
    assert sorted(typed.to_pylist(), key=str) == theirs
    ours = read(root)
    if name == "z.parquet":
        assert sorted(ours.to_pylist(), key=str) == theirs
    else:
        # The columns are those the first leaf settles: it spells no level,
        # so the levels of the others are left out, and every row is read.
        assert ours.schema.names == ["x"]
        assert sorted(ours.to_pylist(), key=str) == sorted(({"x": row["x"]} for row in theirs), key=str)
