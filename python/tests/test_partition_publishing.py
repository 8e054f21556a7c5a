"""A partitioned overwrite of a local folder is published leaf by leaf: each
new leaf is staged under a hidden name in its own folder and put in place
whole, then the stored leaves the rows no longer reach are emptied. Nothing
else in or above the tree is moved or copied: what others write into the
folder meanwhile stays, the folder keeps its identity and owner, its parent
need not be writable, and no reader (ours, pyarrow.dataset, duckdb, polars)
ever reads a staged file. A failure or a kill keeps the leaves written
before it."""
import fcntl
import os
import signal
import time
import subprocess
import sys
import textwrap

import duckdb
import polars as pl
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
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
def test_an_overwrite_failing_on_a_leaf_keeps_the_leaves_written_before(tmp_path, encoding):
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
    # The same names, nothing staged left anywhere; `a` holds its new rows.
    assert names_below(tmp_path) == before
    expected = [(2, "b", "old"), (3, "c", "old"), (10, "a", "new")]
    assert tree_rows(root, encoding) == expected
    if encoding == PARQUET:
        assert peer_rows(root) == expected


def test_an_overwrite_killed_mid_stream_stages_nothing_beside_the_tree(tmp_path):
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
    assert [p.name for p in tmp_path.iterdir()] == ["tree"]
    assert all(".kestrum-" not in name for name in names_below(root))
    # The leaves of the first batch are new; `c` was not reached yet.
    rows = tree_rows(root, PARQUET)
    assert peer_rows(root) == rows
    assert {(3, "c", "old"), (10, "a", "new"), (11, "b", "new")} <= set(rows)
    assert (1, "a", "old") not in rows and (2, "b", "old") not in rows
    new = pa.table({"id": pa.array([20], pa.int64()), "part": ["z"], "body": ["new"]})
    IOBase(str(root) + "/").overwrite_arrow_table(new, options=options(PARQUET))
    assert tree_rows(root, PARQUET) == [(20, "z", "new")]
    assert peer_rows(root) == [(20, "z", "new")]


TRANSFER = ".part-0.parquet.kestrum-transfer-" + "0123456789abcdef" * 2


def files_peers_read(lake):
    """The files each peer reads of the lake by its glob or dataset."""
    duck = duckdb.sql(f"select distinct filename from read_parquet('{lake}/**/*.parquet', filename = true)")
    polars = pl.scan_parquet(f"{lake}/**/*.parquet", include_file_paths="path").select("path").unique().collect()
    return {
        "duckdb": sorted(os.path.relpath(row[0], lake) for row in duck.fetchall()),
        "polars": sorted(os.path.relpath(path, lake) for path in polars["path"].to_list()),
        "pyarrow": sorted(os.path.relpath(path, lake) for path in ds.dataset(lake, format="parquet").files),
    }


def test_peers_read_no_staged_file_during_an_overwrite_and_later_writes_sweep_abandoned_ones(tmp_path):
    lake = tmp_path / "lake"
    root = lake / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(PARQUET))
    # What a writer killed while staging `a` left: a whole Parquet file under
    # the staging name, abandoned long ago; another writer's, live, held
    # locked; and one just made.
    abandoned = root / "part=a" / TRANSFER
    live = root / "part=a" / TRANSFER.replace("0123", "4567")
    fresh = root / "part=a" / TRANSFER.replace("0123", "89ab")
    for leftover in (abandoned, live, fresh):
        pq.write_table(pa.table({"id": pa.array([99], pa.int64()), "body": ["staged"]}), leftover)
    os.utime(abandoned, (0, 0))
    os.utime(live, (0, 0))
    held = os.open(live, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    seen = []
    schema = pa.schema([("id", pa.int64()), ("part", pa.string()), ("body", pa.string())])

    def batches():
        yield pa.record_batch([pa.array([10, 11], pa.int64()), pa.array(["a", "b"]), pa.array(["new"] * 2)],
                              schema=schema)
        # Mid-write: the peers list what is there now.
        seen.append(files_peers_read(lake))
        yield pa.record_batch([pa.array([12], pa.int64()), pa.array(["d"]), pa.array(["new"])], schema=schema)

    try:
        seen.append(files_peers_read(lake))
        IOBase(str(root) + "/").overwrite_arrow_reader(pa.RecordBatchReader.from_batches(schema, batches()),
                                                       options=options(PARQUET))
        seen.append(files_peers_read(lake))
        leaves = ["tree/part=a/part-0.parquet", "tree/part=b/part-0.parquet", "tree/part=c/part-0.parquet"]
        assert seen[0] == {peer: leaves for peer in ("duckdb", "polars", "pyarrow")}
        assert seen[1] == seen[0]
        # `c` stays as a leaf without rows, which the globs give no row of.
        new = ["tree/part=a/part-0.parquet", "tree/part=b/part-0.parquet", "tree/part=d/part-0.parquet"]
        assert seen[2] == {"duckdb": new, "polars": new, "pyarrow": sorted(new + ["tree/part=c/part-0.parquet"])}
        assert [p.name for p in lake.iterdir()] == ["tree"]
        # The write of `a` removed the abandoned file; the live and the fresh
        # ones may be other writers' and stay.
        assert not abandoned.exists() and live.exists() and fresh.exists()
        assert tree_rows(root, PARQUET) == [(10, "a", "new"), (11, "b", "new"), (12, "d", "new")]
    finally:
        os.close(held)


def test_other_writers_files_written_during_overwrites_all_stay(tmp_path):
    root = tmp_path / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(PARQUET))
    stop = tmp_path / "stop"
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import os, sys
        root, stop = sys.argv[1], sys.argv[2]
        written = []
        i = 0
        while not os.path.exists(stop) or i < 60:
            folder = ("", "part=a", "notes", f"notes/n{i % 7}")[i % 4]
            os.makedirs(os.path.join(root, folder), exist_ok=True)
            name = os.path.join(folder, f"other-{i}.txt")
            with open(os.path.join(root, name), "w") as out:
                out.write(str(i))
            written.append(name)
            i += 1
        print("\\n".join(written))
        """), str(root), str(stop)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for n in range(40):
            # Keys alternate, so every overwrite also empties leaves it no
            # longer reaches.
            parts = ["a", "b"] if n % 2 else ["b", "c", "e"]
            new = pa.table({"id": pa.array(range(len(parts)), pa.int64()), "part": parts, "body": [str(n)] * len(parts)})
            IOBase(str(root) + "/").overwrite_arrow_table(new, options=options(PARQUET))
    finally:
        stop.write_text("")
        out, err = writer.communicate(timeout=120)
    assert writer.returncode == 0, err
    written = out.split()
    assert len(written) >= 60
    missing = [name for name in written if not (root / name).is_file()]
    assert missing == []
    assert all((root / name).read_text() == name.rsplit("-", 1)[1][:-4] for name in written)
    assert tree_rows(root, PARQUET) == [(0, "a", "39"), (1, "b", "39")]


def test_an_overwrite_keeps_the_folder_its_identity_and_its_owner(tmp_path):
    root = tmp_path / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(PARQUET))
    others = os.geteuid() == 0
    if others:
        for folder in [root, *[p for p in root.rglob("*") if p.is_dir()]]:
            os.chown(folder, 4242, 4242)
    before = {p: (p.stat().st_ino, p.stat().st_uid) for p in [root, root / "part=a"]}
    new = pa.table({"id": pa.array([7, 8], pa.int64()), "part": ["a", "q"], "body": ["new", "new"]})
    IOBase(str(root) + "/").overwrite_arrow_table(new, options=options(PARQUET))
    assert {p: (p.stat().st_ino, p.stat().st_uid) for p in before} == before
    assert tree_rows(root, PARQUET) == [(7, "a", "new"), (8, "q", "new")]


def without_permission_overrides():
    """In the child: root gives up overriding permission bits, so a folder
    without write permission refuses it as it refuses anyone."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
            raise OSError(ctypes.get_errno(), "cannot drop a capability")


def test_an_overwrite_needs_no_write_permission_above_the_tree(tmp_path):
    lake = tmp_path / "lake"
    root = lake / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(PARQUET))
    probe = lake / "probe"
    lake.chmod(0o555)
    try:
        child = run_child(
            """
            try:
                os.mkdir(os.path.join(os.path.dirname(root), "probe"))
            except PermissionError:
                pass
            else:
                sys.exit("the parent folder took a new entry")
            new = pa.table({"id": pa.array([5], pa.int64()), "part": ["b"], "body": ["new"]})
            IOBase(root + "/").overwrite_arrow_table(new, options=options())
            print("written")
            """, root, PARQUET, preexec_fn=without_permission_overrides if os.geteuid() == 0 else None)
        out, err = child.communicate(timeout=120)
    finally:
        lake.chmod(0o755)
    assert child.returncode == 0, err
    assert out.strip() == "written"
    assert not probe.exists()
    assert sorted(p.name for p in lake.iterdir()) == ["tree"]
    assert tree_rows(root, PARQUET) == [(5, "b", "new")]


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


@pytest.mark.parametrize("beside", [["0.txt"], ["zz.txt"], ["0.txt", "a.parquet.txt", "zz.txt"]])
def test_files_beside_the_leaves_neither_hide_them_nor_get_rewritten(tmp_path, beside):
    root = tmp_path / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(PARQUET))
    (root / "notes").mkdir()
    # A Parquet file anywhere in the tree is a stored leaf: readers take its rows.
    pq.write_table(pa.table({"id": pa.array([9], pa.int64()), "body": ["stray"]}), root / "notes" / "stray.parquet")
    for folder in (root, root / "notes", root / "part=a", root / "part=c"):
        for name in beside:
            (folder / name).write_text("kept")
    new = pa.table({"id": pa.array([7, 8], pa.int64()), "part": ["a", "b"], "body": ["new", "new"]})
    IOBase(str(root) + "/").overwrite_arrow_table(new, options=options(PARQUET))
    assert tree_rows(root, PARQUET) == [(7, "a", "new"), (8, "b", "new")]
    assert pq.read_table(root / "notes" / "stray.parquet").num_rows == 0
    for folder in (root, root / "notes", root / "part=a", root / "part=c"):
        assert all((folder / name).read_text() == "kept" for name in beside)



def test_a_tree_through_a_link_is_rewritten_where_the_link_leads(tmp_path):
    real = tmp_path / "real"
    IOBase(str(real) + "/").overwrite_arrow_table(OLD, options=options(PARQUET))
    link = tmp_path / "link"
    link.symlink_to(real, target_is_directory=True)
    new = pa.table({"id": pa.array([5], pa.int64()), "part": ["q"], "body": ["new"]})
    IOBase(str(link) + "/").overwrite_arrow_table(new, options=options(PARQUET))
    assert link.is_symlink()
    assert tree_rows(real, PARQUET) == [(5, "q", "new")]


def leaf_schemas(root, encoding):
    """Each leaf's stored columns, as its format's peer reads them."""
    out = {}
    for leaf in sorted(root.rglob(f"*.{EXTENSION[encoding]}")):
        if encoding == PARQUET:
            schema = pq.read_schema(leaf)
        elif encoding == IPC:
            schema = pa.ipc.open_stream(leaf.read_bytes()).schema
        else:
            import fastavro
            with open(leaf, "rb") as f:
                schema = [(c["name"], str(c["type"])) for c in fastavro.reader(f).writer_schema["fields"]]
        out[str(leaf.relative_to(root))] = schema if encoding == AVRO else [(f.name, str(f.type)) for f in schema]
    return out


RESHAPED = {
    "a column of another type": pa.table({"id": ["s"], "part": ["c"], "body": ["new"]}),
    "a column dropped": pa.table({"id": pa.array([9], pa.int64()), "part": ["c"]}),
}


@pytest.mark.parametrize("encoding", [PARQUET, IPC, AVRO])
@pytest.mark.parametrize("case", list(RESHAPED))
def test_every_leaf_an_overwrite_leaves_takes_the_new_rows_shape(tmp_path, case, encoding):
    root = tmp_path / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(encoding))
    new = RESHAPED[case]
    declared = RecordOptions(encoding)
    declared.field = pa.schema([pa.field(f.name, f.type, metadata={"FIELD:partition": "true"} if f.name == "part"
                                         else None) for f in new.schema])
    IOBase(str(root) + "/").overwrite_arrow_table(new, options=declared)
    # The leaves of a and b stay, emptied, in the shape of c's.
    shapes = leaf_schemas(root, encoding)
    assert sorted(shapes) == ["part=a/part-0." + EXTENSION[encoding], "part=b/part-0." + EXTENSION[encoding],
                              "part=c/part-0." + EXTENSION[encoding]]
    assert len({str(s) for s in shapes.values()}) == 1
    expected = new.to_pylist()
    assert IOBase(str(root) + "/").read_arrow_reader(options=encoding).read_all().to_pylist() == expected
    if encoding == PARQUET:
        columns = ", ".join(new.column_names)
        assert ds.dataset(root, format="parquet", partitioning="hive").to_table().select(new.column_names).to_pylist() \
            == expected
        assert duckdb.sql(f"select {columns} from read_parquet('{root}/**/*.parquet', hive_partitioning = true)") \
            .arrow().read_all().to_pylist() == expected
        assert pl.read_parquet(f"{root}/**/*.parquet", hive_partitioning=True).select(new.column_names) \
            .to_dicts() == expected


WRITES = {
    "overwrite": lambda h, t, o: h.overwrite_arrow_table(t, options=o),
    "append": lambda h, t, o: h.append_arrow_table(t, options=o),
    "merge": lambda h, t, o: h.merge_arrow_table(t, options=o, merge_by="id"),
}


@pytest.mark.parametrize("write", list(WRITES))
def test_a_damaged_leaf_fails_the_write_by_name_before_any_leaf_changes(tmp_path, write):
    root = tmp_path / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(OLD, options=options(PARQUET))
    damaged = root / "part=b" / "part-0.parquet"
    damaged.write_bytes(b"garbagebuggPAR1")
    stored = {p: p.read_bytes() for p in root.rglob("*.parquet")}
    new = pa.table({"id": pa.array([7, 8, 9], pa.int64()), "part": ["a", "b", "c"], "body": ["new"] * 3})
    with pytest.raises(ValueError) as refused:
        WRITES[write](IOBase(str(root) + "/"), new, options(PARQUET))
    assert str(refused.value) == (f"invalid record value at file://{damaged}: Arrow schema error: External error: "
                                  "EOF: footer declares 1734833506 metadata bytes in a 15-byte file")
    assert {p: p.read_bytes() for p in root.rglob("*.parquet")} == stored
