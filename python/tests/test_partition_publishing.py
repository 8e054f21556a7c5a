"""A partitioned overwrite of a local folder is published whole: a write that
fails part-way (a file size limit) or is killed leaves the old tree exactly
as it was, readers (ours, pyarrow.dataset, duckdb) see the old tree or the
new one and never a staging file, and what the folder holds besides the
replaced leaves stays."""
import os
import signal
import subprocess
import sys
import textwrap

import duckdb
import pyarrow as pa
import pyarrow.dataset as ds
import pytest

from kestrum._native import IOBase, RecordOptions

PARQUET = "application/vnd.apache.parquet"
IPC = "application/vnd.apache.arrow.stream"
AVRO = "application/avro"
EXTENSION = {PARQUET: "parquet", IPC: "arrows", AVRO: "avro"}

OLD = pa.table({"id": pa.array([1, 2, 3], pa.int64()), "part": ["a", "b", "c"], "body": ["old"] * 3})

SETUP = """
import os, sys, time
import pyarrow as pa
from kestrum._native import IOBase, RecordOptions

root, encoding = sys.argv[1], sys.argv[2]

def options():
    opts = RecordOptions(encoding)
    opts.field = pa.schema([pa.field("id", pa.int64()), pa.field("part", pa.string(), metadata={"FIELD:partition": "true"}),
                            pa.field("body", pa.string())])
    return opts
"""


def options(encoding):
    opts = RecordOptions(encoding)
    opts.field = pa.schema([pa.field("id", pa.int64()),
                            pa.field("part", pa.string(), metadata={"FIELD:partition": "true"}),
                            pa.field("body", pa.string())])
    return opts


def tree_rows(root, encoding):
    back = IOBase(str(root) + "/").read_arrow_reader(options=encoding).read_all()
    return sorted((r["id"], r["part"], r["body"]) for r in back.to_pylist())


def peer_rows(root):
    by_pyarrow = ds.dataset(root, format="parquet", partitioning="hive").to_table().to_pylist()
    by_duckdb = duckdb.sql(f"select id, part, body from read_parquet('{root}/**/*.parquet', hive_partitioning = true)")
    duck = by_duckdb.fetchall()
    assert sorted((r["id"], r["part"], r["body"]) for r in by_pyarrow) == sorted(duck)
    return sorted(duck)


def names_below(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def run_child(script, *args, **kwargs):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(SETUP) + textwrap.dedent(script), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


@pytest.mark.parametrize("encoding", [PARQUET, IPC, AVRO])
def test_an_overwrite_failing_on_a_leaf_leaves_the_old_tree(tmp_path, encoding):
    root = tmp_path / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(encoding))
    (root / "_notes.txt").write_text("kept")
    before = names_below(tmp_path)
    # The rows of `b` are larger than the child may write; `a` comes first.
    child = run_child(
        """
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        big = os.urandom(1 << 19).hex()
        new = pa.table({"id": pa.array([10, 11], pa.int64()), "part": ["a", "b"], "body": ["new", big]})
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 18, 1 << 18))
        try:
            IOBase(root + "/").overwrite_arrow_table(new, options=options())
        except OSError as error:
            print("failed", error)
        else:
            print("written")
        """, root, encoding)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    assert out.startswith("failed") and "File too large" in out
    assert names_below(tmp_path) == before
    assert tree_rows(root, encoding) == [(1, "a", "old"), (2, "b", "old"), (3, "c", "old")]
    if encoding == PARQUET:
        assert peer_rows(root) == [(1, "a", "old"), (2, "b", "old"), (3, "c", "old")]


def test_an_overwrite_killed_mid_stream_leaves_the_old_tree(tmp_path):
    root = tmp_path / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(PARQUET))
    child = run_child(
        """
        schema = pa.schema([("id", pa.int64()), ("part", pa.string()), ("body", pa.string())])
        def batches():
            yield pa.record_batch([pa.array([10, 11], pa.int64()), pa.array(["a", "b"]), pa.array(["new", "new"])],
                                  schema=schema)
            yield pa.record_batch([pa.array([12], pa.int64()), pa.array(["d"]), pa.array(["new"])], schema=schema)
            print("pulled", flush=True)
            time.sleep(60)
            yield pa.record_batch([pa.array([13], pa.int64()), pa.array(["e"]), pa.array(["new"])], schema=schema)
        IOBase(root + "/").overwrite_arrow_reader(pa.RecordBatchReader.from_batches(schema, batches()),
                                                  options=options())
        """, root, PARQUET)
    try:
        assert child.stdout.readline().strip() == "pulled"
        child.send_signal(signal.SIGKILL)
    finally:
        child.kill()
        child.communicate(timeout=60)
    old = [(1, "a", "old"), (2, "b", "old"), (3, "c", "old")]
    assert tree_rows(root, PARQUET) == old
    assert peer_rows(root) == old
    assert all(".kestrum-" not in name for name in names_below(root))
    # What the killed writer staged lies beside the tree, under a private name.
    left = [p for p in tmp_path.iterdir() if p.name != "tree"]
    assert [p.name.startswith(".kestrum-staging-") for p in left] == [True]
    # The next overwrite publishes whole and removes what was left once it
    # is no longer fresh; a fresh one may still be another writer's.
    new = pa.table({"id": pa.array([20], pa.int64()), "part": ["z"], "body": ["new"]})
    IOBase(str(root) + "/").overwrite_arrow_table(new, options=options(PARQUET))
    assert left[0].exists()
    os.utime(left[0], (0, 0))
    IOBase(str(root) + "/").overwrite_arrow_table(new, options=options(PARQUET))
    assert [p.name for p in tmp_path.iterdir()] == ["tree"]
    assert tree_rows(root, PARQUET) == [(20, "z", "new")]
    assert peer_rows(root) == [(20, "z", "new")]


@pytest.mark.parametrize("encoding", [PARQUET, IPC])
def test_an_overwrite_keeps_what_is_not_a_replaced_leaf(tmp_path, encoding):
    root = tmp_path / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(encoding))
    (root / "_notes.txt").write_text("kept")
    (root / "part=a" / "notes.txt").write_text("kept too")
    new = pa.table({"id": pa.array([7], pa.int64()), "part": ["b"], "body": ["new"]})
    IOBase(str(root) + "/").overwrite_arrow_table(new, options=options(encoding))
    ext = EXTENSION[encoding]
    # Leaves the new rows do not reach stay, emptied to their schema.
    assert names_below(tmp_path) == sorted(["tree", "tree/_notes.txt", "tree/part=a", "tree/part=a/notes.txt",
                                            f"tree/part=a/part-0.{ext}", "tree/part=b", f"tree/part=b/part-0.{ext}",
                                            "tree/part=c", f"tree/part=c/part-0.{ext}"])
    assert (root / "_notes.txt").read_text() == "kept"
    assert tree_rows(root, encoding) == [(7, "b", "new")]


def test_a_tree_through_a_link_is_rewritten_where_the_link_leads(tmp_path):
    real = tmp_path / "real"
    IOBase(str(real) + "/").overwrite_arrow_table(OLD, options=options(PARQUET))
    link = tmp_path / "link"
    link.symlink_to(real, target_is_directory=True)
    new = pa.table({"id": pa.array([5], pa.int64()), "part": ["q"], "body": ["new"]})
    IOBase(str(link) + "/").overwrite_arrow_table(new, options=options(PARQUET))
    assert link.is_symlink()
    assert tree_rows(real, PARQUET) == [(5, "q", "new")]
