"""Record writes into partitioned folder trees and merges by key: trees
written to local, foreign-filesystem, zip and object-store folders read by
pyarrow.dataset (hive partitioning) and duckdb with the same rows; trees
pyarrow writes read back by ours; overwrite, append and merge on each;
merges giving the rows duckdb's upsert gives; commits; any partition text
kept on its folder level, escaped as hive readers decode it."""
import io
import os
import shutil
import tempfile
import zipfile

import duckdb
import fastavro
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.dataset as ds
import pyarrow.fs as pafs
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

import kestrum._native as native
from kestrum._native import IOBase, RecordOptions

PARQUET = "application/vnd.apache.parquet"
IPC = "application/vnd.apache.arrow.stream"
AVRO = "application/avro"
EXTENSION = {PARQUET: "parquet", IPC: "arrows", AVRO: "avro"}

TABLE = pa.table({
    "id": pa.array(range(12), pa.int64()),
    "year": pa.array([2023, 2024, None] * 4, pa.int64()),
    "name": [f"n{i}" for i in range(12)],
})


def partitioned(encoding, *columns):
    """Options whose declared root marks `columns` as partition columns."""
    options = RecordOptions(encoding)
    options.field = pa.schema([
        pa.field(f.name, f.type, metadata={"FIELD:partition": "true"} if f.name in columns else None)
        for f in TABLE.schema
    ])
    return options


def leaves(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def peer_rows(root, encoding):
    """The tree's rows as the peers of its encoding read them, partition
    values as text (a null written as "null")."""
    if encoding == PARQUET:
        hive = ds.HivePartitioning.discover(null_fallback="null", segment_encoding="none")
        by_pyarrow = ds.dataset(root, format="parquet", partitioning=hive).to_table()
        by_duckdb = duckdb.sql(
            f"select * from read_parquet('{root}/**/*.parquet', hive_partitioning = true, hive_types_autocast = false)"
        ).arrow()
        if not isinstance(by_duckdb, pa.Table):
            by_duckdb = by_duckdb.read_all()
        got = [{k: (None if v is None else str(v)) for k, v in r.items()} for r in by_pyarrow.to_pylist()]
        partition = {p.split("=", 1)[0] for leaf in root.rglob("*.parquet") for p in leaf.relative_to(root).parts[:-1]}
        # duckdb keeps the folder text "null" as the text itself.
        duck = [{k: (None if v is None or (k in partition and v == "null") else str(v)) for k, v in r.items()}
                for r in by_duckdb.to_pylist()]
        key = lambda r: int(r["id"])
        assert sorted(got, key=key) == sorted(duck, key=key)
        return sorted(got, key=key)
    out = []
    for leaf in root.rglob(f"*.{EXTENSION[encoding]}"):
        pairs = dict(part.split("=", 1) for part in leaf.relative_to(root).parts[:-1])
        if encoding == IPC:
            rows = ipc.open_stream(leaf.read_bytes()).read_all().to_pylist()
        else:
            with open(leaf, "rb") as f:
                rows = list(fastavro.reader(f))
        out += [{**{k: (None if v is None else str(v)) for k, v in r.items()}, **pairs} for r in rows]
    return sorted(out, key=lambda r: int(r["id"]))


def expected_rows(table, *columns, null=None):
    """The rows as text; the folder text "null" reads back as a null by the
    hive readers (`null`: None) and as the text itself from a path (`null`:
    "null")."""
    out = []
    for r in table.to_pylist():
        row = {k: (None if v is None else str(v)) for k, v in r.items()}
        for c in columns:
            row[c] = null if r[c] is None else str(r[c])
        out.append(row)
    return sorted(out, key=lambda r: int(r["id"]))


def null_of(encoding):
    return None if encoding == PARQUET else "null"


# ---- Targets: the folder handle and a local copy of what it stores --------------------------


def local_target(tmp_path):
    root = tmp_path / "tree"
    return IOBase(str(root) + "/"), lambda: root


def foreign_target(tmp_path):
    root = tmp_path / "tree"
    root.mkdir()
    return IOBase(pafs.LocalFileSystem(), str(root)), lambda: root


def fsspec_memory_target(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    memory = fsspec.filesystem("memory")
    base = f"/trees/{tmp_path.name}"
    memory.mkdir(base)

    def copy():
        out = tmp_path / "copy"
        shutil.rmtree(out, ignore_errors=True)
        for name in memory.find(base):
            dest = out / os.path.relpath(name, base)
            dest.parent.mkdir(parents=True, exist_ok=True)
            dest.write_bytes(memory.cat_file(name))
        return out

    return IOBase(pafs.PyFileSystem(pafs.FSSpecHandler(memory)), base + "/"), copy


def zip_target(tmp_path):
    archive = tmp_path / "a.zip"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("tree/", "")
    handle = IOBase(f"{archive.as_uri()}#tree/")

    def copy():
        handle.close()
        out = tmp_path / "copy"
        shutil.rmtree(out, ignore_errors=True)
        with zipfile.ZipFile(archive) as z:
            for name in z.namelist():
                if name.startswith("tree/") and not name.endswith("/"):
                    dest = out / name[len("tree/"):]
                    dest.parent.mkdir(parents=True, exist_ok=True)
                    dest.write_bytes(z.read(name))
        return out

    return handle, copy


TARGETS = {"local": local_target, "foreign": foreign_target, "fsspec memory": fsspec_memory_target,
           "zip": zip_target}


@pytest.mark.parametrize("encoding", [PARQUET, IPC, AVRO])
@pytest.mark.parametrize("target", list(TARGETS))
def test_trees_written_are_read_by_the_peers(tmp_path, target, encoding):
    handle, stored = TARGETS[target](tmp_path)
    handle.overwrite_arrow_table(TABLE, options=partitioned(encoding, "year"))
    root = stored()
    ext = EXTENSION[encoding]
    assert leaves(root) == [f"year=2023/part-0.{ext}", f"year=2024/part-0.{ext}", f"year=null/part-0.{ext}"]
    assert peer_rows(root, encoding) == expected_rows(TABLE, "year", null=null_of(encoding))
    # Ours reads the tree back with the partition column as text.
    back = handle.read_arrow_reader(options=encoding).read_all()
    assert sorted(back.to_pylist(), key=lambda r: r["id"]) == expected_rows_typed(TABLE)

    # Append adds to the leaves of the keys it brings, a new key gets a leaf.
    more = pa.table({"id": pa.array([20, 21], pa.int64()), "year": pa.array([2024, 2030], pa.int64()),
                     "name": ["n20", "n21"]})
    handle.append_arrow_table(more, options=encoding)
    root = stored()
    assert f"year=2030/part-0.{ext}" in leaves(root)
    assert peer_rows(root, encoding) == expected_rows(pa.concat_tables([TABLE, more]), "year", null=null_of(encoding))

    # Merge by id replaces rows in their leaf and adds new keys.
    update = pa.table({"id": pa.array([1, 40], pa.int64()), "year": pa.array([2024, 2023], pa.int64()),
                       "name": ["one", "forty"]})
    handle.merge_arrow_table(update, options=encoding, merge_by="id")
    merged = {r["id"]: r for r in peer_rows(stored(), encoding)}
    assert merged["1"]["name"] == "one" and merged["40"] == {"id": "40", "name": "forty", "year": "2023"}
    assert len(merged) == 12 + 2 + 1

    # Overwrite replaces the tree's rows: the leaves the new rows do not
    # reach stay in place, emptied.
    handle.overwrite_arrow_table(more, options=encoding)
    root = stored()
    assert leaves(root) == [f"year={y}/part-0.{ext}" for y in ("2023", "2024", "2030", "null")]
    assert peer_rows(root, encoding) == expected_rows(more, "year", null=null_of(encoding))


def expected_rows_typed(table):
    return sorted(({**r, "year": "null" if r["year"] is None else str(r["year"])} for r in table.to_pylist()),
                  key=lambda r: r["id"])


@pytest.fixture(scope="module")
def s3_store():
    from store_servers import moto_bucket

    with moto_bucket("trees") as (url, options):
        yield url, options


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("encoding", [PARQUET, IPC])
def test_object_store_trees_are_read_by_the_peers(s3_store, tmp_path, encoding):
    url, options = s3_store
    prefix = f"tree-{EXTENSION[encoding]}"
    folder = native.S3Path(f"s3://trees/{prefix}/", options=options)
    folder.overwrite_arrow_table(TABLE, options=partitioned(encoding, "year"))
    folder.append_arrow_table(TABLE.slice(0, 2).set_column(0, "id", pa.array([50, 51], pa.int64())),
                              options=encoding)
    s3 = pafs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url, region="us-east-1",
                           scheme="http")
    copy = tmp_path / "copy"
    for info in s3.get_file_info(pafs.FileSelector(f"trees/{prefix}", recursive=True)):
        if info.type == pafs.FileType.File:
            dest = copy / os.path.relpath(info.path, f"trees/{prefix}")
            dest.parent.mkdir(parents=True, exist_ok=True)
            with s3.open_input_stream(info.path) as f:
                dest.write_bytes(f.read())
    ext = EXTENSION[encoding]
    assert leaves(copy) == [f"year=2023/part-0.{ext}", f"year=2024/part-0.{ext}", f"year=null/part-0.{ext}"]
    extra = TABLE.slice(0, 2).set_column(0, "id", pa.array([50, 51], pa.int64()))
    assert peer_rows(copy, encoding) == expected_rows(pa.concat_tables([TABLE, extra]), "year", null=null_of(encoding))
    if encoding == PARQUET:
        by_pyarrow = ds.dataset(f"trees/{prefix}", filesystem=s3, format="parquet",
                                partitioning=ds.HivePartitioning.discover(null_fallback="null")).to_table()
        assert by_pyarrow.num_rows == 14


def test_trees_pyarrow_writes_are_read_by_ours(tmp_path):
    table = pa.table({"id": pa.array(range(8), pa.int64()), "region": ["eu", "us"] * 4,
                      "year": pa.array([2023] * 4 + [2024] * 4, pa.int64())})
    hive = ds.partitioning(pa.schema([("year", pa.int64()), ("region", pa.string())]), flavor="hive")
    ds.write_dataset(table, tmp_path / "tree", format="parquet", partitioning=hive)
    got = native.LocalFolder(str(tmp_path / "tree")).read_arrow_reader(options=PARQUET).read_all()
    assert sorted(got.to_pylist(), key=lambda r: r["id"]) == [
        {"id": r["id"], "year": str(r["year"]), "region": r["region"]} for r in table.to_pylist()]
    # Our append lands in the leaves pyarrow named.
    more = pa.table({"id": pa.array([100], pa.int64()), "region": ["eu"], "year": pa.array([2024], pa.int64())})
    IOBase(str(tmp_path / "tree") + "/").append_arrow_table(more, options=PARQUET)
    assert sorted(leaves(tmp_path / "tree")) == sorted(
        f"year={y}/region={r}/part-0.parquet" for y in (2023, 2024) for r in ("eu", "us"))
    back = ds.dataset(tmp_path / "tree", format="parquet", partitioning=hive).to_table()
    assert back.filter(pa.compute.field("id") == 100).to_pylist() == [{"id": 100, "year": 2024, "region": "eu"}]


# ---- Overwrite details -----------------------------------------------------------------------


def test_a_large_batch_lands_in_its_partitions_in_row_order(tmp_path):
    rows = 150_000
    ids = pa.array(range(rows), pa.int64())
    table = pa.table({
        "id": ids,
        "year": pa.array([None if i % 11 == 0 else 2000 + i % 7 for i in range(rows)], pa.int64()),
        "name": pa.array([None if i % 5 == 0 else f"n{i}" for i in range(rows)], pa.string()),
    })
    IOBase(str(tmp_path) + "/").overwrite_arrow_table(table, options=partitioned(PARQUET, "year"))
    folders = sorted(p.name for p in tmp_path.iterdir())
    assert folders == [f"year={y}" for y in range(2000, 2007)] + ["year=null"]
    for folder in folders:
        text = folder.split("=", 1)[1]
        year = pc.is_null(table["year"]) if text == "null" else pc.equal(table["year"], int(text))
        want = table.filter(pc.fill_null(year, False)).drop_columns(["year"])
        assert pq.read_table(tmp_path / folder / "part-0.parquet").select(["id", "name"]).equals(want)


def test_a_leaf_that_fails_ends_the_write_before_the_groups_after_it(tmp_path):
    # A folder stands where the leaf file of 2023 goes, so its write fails
    # on every attempt. The groups of a batch are written one leaf at a time
    # in the order of their first rows: the later partitions are never begun.
    (tmp_path / "year=2023" / "part-0.parquet").mkdir(parents=True)
    with pytest.raises(OSError, match="Is a directory"):
        IOBase(str(tmp_path) + "/").overwrite_arrow_table(TABLE, options=partitioned(PARQUET, "year"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["year=2023"]


def test_an_empty_stream_publishes_one_schema_only_leaf(tmp_path):
    root = tmp_path / "tree"
    handle = IOBase(str(root) + "/")
    handle.overwrite_arrow_table(TABLE, options=partitioned(PARQUET, "year"))
    handle.overwrite_arrow_table(TABLE.slice(0, 0), options=PARQUET)
    # Every stored leaf stays, holding the schema and no row.
    assert leaves(root) == [f"year={y}/part-0.parquet" for y in ("2023", "2024", "null")]
    for leaf in leaves(root):
        stored = pq.read_table(root / leaf)
        assert stored.num_rows == 0 and stored.column_names == ["id", "name"]
    assert ds.dataset(root, format="parquet", partitioning="hive").to_table().num_rows == 0
    # A tree with no partition column and no leaf gets one in its root.
    other = tmp_path / "flat"
    IOBase(str(other) + "/").overwrite_arrow_table(TABLE.slice(0, 0), options=IPC)
    assert leaves(other) == ["part-0.arrows"]
    # Partition columns without a stored leaf or a row: refused, nothing written.
    empty = tmp_path / "empty"
    with pytest.raises(ValueError, match=r"an empty stream for partition columns \[year\]"):
        IOBase(str(empty) + "/").overwrite_arrow_table(TABLE.slice(0, 0), options=partitioned(PARQUET, "year"))
    assert not empty.exists() or leaves(empty) == []


@pytest.mark.parametrize("target", ["local", "foreign"])
def test_an_overwrite_fills_the_first_stored_file_and_empties_the_others(tmp_path, target):
    handle, stored = TARGETS[target](tmp_path)
    root = stored()
    root.mkdir(exist_ok=True)
    for name in ("b.parquet", "a.parquet"):
        pq.write_table(TABLE.slice(0, 3), root / name)
    (root / "notes.csv").write_bytes(b"x\n1\n")
    handle.overwrite_arrow_table(TABLE.slice(5, 4), options=PARQUET)
    assert leaves(root) == ["a.parquet", "b.parquet", "notes.csv"]
    assert pq.read_table(root / "a.parquet").num_rows == 4
    emptied = pq.read_table(root / "b.parquet")
    assert emptied.num_rows == 0 and emptied.schema.equals(pq.read_schema(root / "a.parquet"))
    assert (root / "notes.csv").read_bytes() == b"x\n1\n"
    assert ds.dataset(root, format="parquet", exclude_invalid_files=True).to_table().num_rows == 4


def test_commits_of_an_overwrite_replace_then_append(tmp_path):
    root = tmp_path / "tree"
    handle = IOBase(str(root) + "/")
    handle.overwrite_arrow_table(TABLE, options=partitioned(PARQUET, "year"))
    seven = TABLE.slice(0, 7).set_column(0, "id", pa.array(range(100, 107), pa.int64()))
    options = partitioned(PARQUET, "year")
    options.commit_row_size = 3
    handle.overwrite_arrow_reader(pa.RecordBatchReader.from_batches(seven.schema, seven.to_batches(max_chunksize=2)),
                                  options=options)
    assert peer_rows(root, PARQUET) == expected_rows(seven, "year")


@pytest.mark.parametrize("stray", ["k=v.txt", "year=2023/k=v.txt"])
def test_only_folder_names_are_partition_levels(tmp_path, stray):
    # A file whose own name holds "=" is no level, as the hive readers of
    # pyarrow and duckdb take it; an overwrite leaves it alone.
    written = TABLE.slice(3, 6)
    plain = IOBase(str(tmp_path / "plain") + "/")
    plain.overwrite_arrow_table(written, options=partitioned(PARQUET, "year"))
    root = tmp_path / "tree"
    handle = IOBase(str(root) + "/")
    handle.overwrite_arrow_table(TABLE, options=partitioned(PARQUET, "year"))
    (root / stray).write_bytes(b"x\n")
    handle.overwrite_arrow_table(written, options=partitioned(PARQUET, "year"))
    assert (root / stray).read_bytes() == b"x\n"
    got = handle.read_arrow_reader(options=PARQUET).read_all()
    assert got.sort_by("id").equals(plain.read_arrow_reader(options=PARQUET).read_all().sort_by("id"))


def test_a_leaf_whose_name_holds_equals_reads_only_its_folder_levels(tmp_path):
    root = tmp_path / "tree"
    (root / "year=2023").mkdir(parents=True)
    pq.write_table(pa.table({"id": pa.array([1, 2], pa.int64())}), root / "year=2023" / "k=v.parquet")
    got = IOBase(str(root) + "/").read_arrow_reader(options=PARQUET).read_all()
    assert got.to_pylist() == [{"id": 1, "year": "2023"}, {"id": 2, "year": "2023"}]
    assert ds.dataset(root, format="parquet", partitioning="hive").to_table().column_names == ["id", "year"]


def test_a_written_column_in_another_case_names_the_folder_and_leaves_the_rows(tmp_path):
    root = tmp_path / "tree"
    handle = IOBase(str(root) + "/")
    handle.overwrite_arrow_table(TABLE, options=partitioned(PARQUET, "year"))
    renamed = TABLE.rename_columns(["id", "Year", "name"]).slice(0, 3)
    handle.append_arrow_table(renamed, options=PARQUET)
    assert pq.read_table(root / "year=2024" / "part-0.parquet").column_names == ["id", "name"]
    got = handle.read_arrow_reader(options=PARQUET).read_all()
    assert got.column_names == ["id", "name", "year"]


ODD_TEXTS = ["x/../../y", "a/b", "..", "nul\0byte", "caf\u00e9 \u20ac", "50%", "%41", "k=v", "tab\tline\n",
             "a:b@c+d", "q?#", "a*b", "plain"]


def odd_table(ids):
    return pa.table({"id": pa.array(ids, pa.int64()), "part": [ODD_TEXTS[i % len(ODD_TEXTS)] for i in ids]})


def odd_options():
    options = RecordOptions(PARQUET)
    options.field = pa.schema([pa.field("id", pa.int64()),
                               pa.field("part", pa.string(), metadata={"FIELD:partition": "true"})])
    return options


@pytest.mark.parametrize("target", list(TARGETS))
def test_any_text_stays_on_its_level_and_reads_back_in_the_peers(tmp_path, target):
    # Each level's name escapes its text as hive readers decode by default:
    # "/", "%", controls, non-ASCII and "=" in names; path characters stand.
    handle, stored = TARGETS[target](tmp_path)
    table = odd_table(range(len(ODD_TEXTS)))
    handle.overwrite_arrow_table(table, options=odd_options())
    root = stored()
    assert all(len(leaf.split("/")) == 2 for leaf in leaves(root))
    assert "part=x%2F..%2F..%2Fy/part-0.parquet" in leaves(root)
    assert "part=plain/part-0.parquet" in leaves(root) and "part=a:b@c+d/part-0.parquet" in leaves(root)
    assert not any(p.is_file() for p in tmp_path.rglob("*") if root not in p.parents and p.suffix == ".parquet")
    by_pyarrow = ds.dataset(root, format="parquet", partitioning="hive").to_table()
    assert sorted(by_pyarrow.to_pylist(), key=lambda r: r["id"]) == table.to_pylist()
    back = handle.read_arrow_reader(options=odd_options()).read_all()
    assert sorted(back.to_pylist(), key=lambda r: r["id"]) == table.to_pylist()
    # An append of the same texts lands in the leaves stored for them.
    count = len(leaves(root))
    handle.append_arrow_table(odd_table(range(100, 100 + len(ODD_TEXTS))), options=odd_options())
    assert len(leaves(stored())) == count
    assert handle.read_arrow_reader(options=odd_options()).read_all().num_rows == 2 * len(ODD_TEXTS)


@pytest.mark.usefixtures("isolated_store_environment")
def test_object_store_levels_escape_their_texts(s3_store):
    url, options = s3_store
    folder = native.S3Path("s3://trees/odd/", options=options)
    table = odd_table(range(len(ODD_TEXTS)))
    folder.overwrite_arrow_table(table, options=odd_options())
    s3 = pafs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url, region="us-east-1",
                           scheme="http")
    keys = [i.path for i in s3.get_file_info(pafs.FileSelector("trees/odd", recursive=True))
            if i.type == pafs.FileType.File]
    assert "trees/odd/part=x%2F..%2F..%2Fy/part-0.parquet" in keys
    assert all(key.count("/") == 3 for key in keys)
    by_pyarrow = ds.dataset("trees/odd", filesystem=s3, format="parquet", partitioning="hive").to_table()
    assert sorted(by_pyarrow.to_pylist(), key=lambda r: r["id"]) == table.to_pylist()
    back = folder.read_arrow_reader(options=odd_options()).read_all()
    assert sorted(back.to_pylist(), key=lambda r: r["id"]) == table.to_pylist()


def test_texts_pyarrow_escapes_read_back_as_written(tmp_path):
    # pyarrow cuts its own level names at a NUL: that text is left out here.
    table = odd_table([i for i in range(len(ODD_TEXTS)) if "\0" not in ODD_TEXTS[i]])
    ds.write_dataset(table, tmp_path / "tree", format="parquet",
                     partitioning=ds.partitioning(pa.schema([("part", pa.string())]), flavor="hive"))
    back = IOBase(str(tmp_path / "tree") + "/").read_arrow_reader(options=PARQUET).read_all()
    assert sorted(back.to_pylist(), key=lambda r: r["id"]) == table.to_pylist()
    # Pinned pairs compare the texts, not their escaped names.
    pinned = IOBase(str(tmp_path / "tree") + "/").read_arrow_reader(options=PARQUET, where="part = 'a/b'")
    assert pinned.read_all().to_pylist() == [{"id": 1, "part": "a/b"}]


def test_merge_keys_that_are_all_partition_columns_are_refused(tmp_path):
    root = tmp_path / "tree"
    handle = IOBase(str(root) + "/")
    handle.overwrite_arrow_table(TABLE, options=partitioned(PARQUET, "year"))
    with pytest.raises(ValueError, match="only partition columns `Year`, which are constant within a leaf"):
        handle.merge_arrow_table(TABLE, options=PARQUET, merge_by="Year")


# ---- Merge by key against duckdb's upsert ---------------------------------------------------

UPSERTS = {
    "updates and inserts": (
        {"k": [1, 2, 3], "v": ["a", "b", "c"]},
        [{"k": [2, 4], "v": ["B", "D"]}]),
    "repeated written keys keep the last values": (
        {"k": [1, 2], "v": ["a", "b"]},
        [{"k": [5, 2, 5, 2], "v": ["e1", "b1", "e2", "b2"]}]),
    "repeated stored keys all take the written values": (
        {"k": [1, 1, 2], "v": ["a", "a2", "b"]},
        [{"k": [1], "v": ["A"]}]),
    "null keys equal null keys": (
        {"k": [None, 1], "v": ["n", "a"]},
        [{"k": [None, 7], "v": ["N", "g"]}]),
    "across written batches": (
        {"k": [1, 2, 3], "v": ["a", "b", "c"]},
        [{"k": [9, 3], "v": ["i", "C"]}, {"k": [9, 1, 8], "v": ["I", "A", "h"]}]),
    "no stored rows": (
        {"k": [], "v": []},
        [{"k": [2, 1, 2], "v": ["b", "a", "B"]}]),
}


def upsert_by_hand(stored, written):
    """The Parts' order: stored rows in place with the last written values
    of their key, then each new key once in first-appearance order."""
    last = {}
    order = []
    for batch in written:
        for k, v in zip(batch["k"], batch["v"]):
            if k not in last:
                order.append(k)
            last[k] = v
    stored_keys = set(stored["k"])
    rows = [{"k": k, "v": last.get(k, v) if k in last else v} for k, v in zip(stored["k"], stored["v"])]
    return rows + [{"k": k, "v": last[k]} for k in order if k not in stored_keys]


@pytest.mark.parametrize("case", list(UPSERTS))
@pytest.mark.parametrize("suffix", [".parquet", ".arrows"])
def test_merge_gives_the_rows_of_an_upsert(tmp_path, case, suffix):
    stored, written = UPSERTS[case]
    schema = pa.schema([("k", pa.int64()), ("v", pa.string())])
    path = tmp_path / f"t{suffix}"
    handle = IOBase(str(path))
    handle.overwrite_arrow_table(pa.table(stored, schema=schema))
    batches = [pa.record_batch(b, schema=schema) for b in written]
    handle.merge_arrow_reader(pa.RecordBatchReader.from_batches(schema, batches), merge_by="k")
    got = handle.read_arrow_reader().read_all().to_pylist()
    assert got == upsert_by_hand(stored, written)
    # duckdb's upsert (an insert that replaces on conflict) agrees on the
    # set of rows when stored keys are distinct and not null.
    if len(set(stored["k"])) == len(stored["k"]) and None not in stored["k"] + sum((b["k"] for b in written), []):
        con = duckdb.connect()
        con.execute("create table t (k bigint primary key, v varchar)")
        for k, v in zip(stored["k"], stored["v"]):
            con.execute("insert into t values (?, ?)", [k, v])
        for b in written:
            for k, v in zip(b["k"], b["v"]):
                con.execute("insert or replace into t values (?, ?)", [k, v])
        assert sorted(con.execute("select k, v from t").fetchall()) == sorted((r["k"], r["v"]) for r in got)


@pytest.mark.parametrize("merge_by", ["lower(k)", "lower(k) as k"])
@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
def test_a_computed_merge_key_matches_rows_by_its_value(tmp_path, suffix, merge_by):
    # The key is the value the term gives, also under the name of a column.
    handle = IOBase(str(tmp_path / f"t{suffix}"))
    handle.overwrite_arrow_table(pa.table({"k": ["A", "b"], "v": pa.array([1, 2], pa.int64())}))
    handle.merge_arrow_table(pa.table({"k": ["a", "c", "C"], "v": pa.array([10, 30, 31], pa.int64())}),
                             merge_by=merge_by)
    assert handle.read_arrow_reader().read_all().to_pylist() == [
        {"k": "a", "v": 10}, {"k": "b", "v": 2}, {"k": "C", "v": 31}]


def spill_files():
    folder = tempfile.gettempdir()
    return {name for name in os.listdir(folder) if name.startswith(f"kestrum-merge-{os.getpid()}-")}


@pytest.mark.parametrize("target", ["memory", "file"])
def test_the_spill_file_is_private_and_gone_after_success_and_failure(tmp_path, monkeypatch, target):
    # A merge into bytes in memory reads the caller's stream as it merges; one
    # into a local file holds the stream's rows first and merges in its turn,
    # after the stream ended, so only the first road shows the spill file to
    # the stream.
    stored = pa.table({"k": pa.array(range(1000), pa.int64()), "v": pa.array(range(1000), pa.int64())})
    options = {"options": "application/vnd.apache.parquet"}
    if target == "memory":
        kept = io.BytesIO()
        pq.write_table(stored, kept)
        handle = IOBase.from_bytes(kept.getvalue())
    else:
        handle = IOBase(str(tmp_path / "t.parquet"))
        handle.overwrite_arrow_table(stored)

    def stored_rows():
        return handle.read_arrow_reader(**options).read_all()

    before = spill_files()
    seen = []

    def batches():
        yield pa.record_batch({"k": pa.array(range(900, 1900), pa.int64()), "v": pa.array([0] * 1000, pa.int64())})
        # The spill file exists while the merge runs, readable by its owner alone.
        for name in spill_files() - before:
            seen.append(os.stat(os.path.join(tempfile.gettempdir(), name)).st_mode & 0o777)
        yield pa.record_batch({"k": pa.array([5], pa.int64()), "v": pa.array([-5], pa.int64())})

    schema = stored.schema
    handle.merge_arrow_reader(pa.RecordBatchReader.from_batches(schema, batches()), merge_by="k", **options)
    assert seen == ([0o600] if target == "memory" else [])
    assert spill_files() == before
    got = stored_rows()
    assert got.num_rows == 1900 and got.slice(5, 1).to_pylist() == [{"k": 5, "v": -5}]

    def failing():
        yield pa.record_batch({"k": pa.array([5000], pa.int64()), "v": pa.array([1], pa.int64())})
        raise RuntimeError("source failed")

    with pytest.raises(Exception, match="source failed"):
        handle.merge_arrow_reader(pa.RecordBatchReader.from_batches(schema, failing()), merge_by="k", **options)
    assert spill_files() == before
    assert stored_rows().num_rows == 1900


def test_commits_of_a_single_file_overwrite_and_merge(tmp_path):
    path = tmp_path / "t.parquet"
    handle = IOBase(str(path))
    seven = pa.table({"k": pa.array(range(7), pa.int64()), "v": [f"v{i}" for i in range(7)]})
    handle.overwrite_arrow_table(seven, commit_row_size=3)
    assert pq.read_table(path).to_pylist() == seven.to_pylist()
    update = pa.table({"k": pa.array([6, 7, 0, 8], pa.int64()), "v": ["six", "seven", "zero", "eight"]})
    handle.merge_arrow_table(update, merge_by="k", commit_row_size=3)
    assert [r["v"] for r in pq.read_table(path).to_pylist()] == [
        "zero", "v1", "v2", "v3", "v4", "v5", "six", "seven", "eight"]


def test_a_merge_into_text_is_refused(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text("a\nb\n")
    with pytest.raises(ValueError, match="text lines, which have none"):
        IOBase(str(path)).merge_arrow_table(pa.table({"line": ["c"]}), merge_by="line")
    assert path.read_text() == "a\nb\n"


def test_a_text_merge_into_a_folder_goes_to_what_the_folder_holds(tmp_path):
    # A plain tree of text leaves refuses it and keeps every leaf as it was.
    lake = tmp_path / "lake"
    (lake / "k=a").mkdir(parents=True)
    (lake / "k=a" / "p.txt").write_text("one\n")
    with pytest.raises(ValueError, match="text lines, which have none - use overwrite or append"):
        IOBase(str(lake) + "/").merge_arrow_table(pa.table({"k": ["a"], "body": ["two"]}), options="text/plain",
                                                    merge_by="body")
    assert [p.relative_to(lake).as_posix() for p in lake.rglob("*")] == ["k=a", "k=a/p.txt"]
    assert (lake / "k=a" / "p.txt").read_text() == "one\n"
    # An Iceberg table merges by key under any options, as it appends under them.
    rows = pa.table({"id": pa.array([1, 2], pa.int64()), "v": ["a", "b"]})
    native.Table.create(native.LocalFolder(str(tmp_path / "t")), rows.schema).append(rows)
    IOBase(str(tmp_path / "t") + "/").merge_arrow_table(
        pa.table({"id": pa.array([2, 3], pa.int64()), "v": ["B", "c"]}), options="text/plain", merge_by="id")
    merged = native.Table.open(native.LocalFolder(str(tmp_path / "t"))).scan().read_all().sort_by("id")
    assert merged.to_pylist() == [{"id": 1, "v": "a"}, {"id": 2, "v": "B"}, {"id": 3, "v": "c"}]


def _declared(name, kind):
    """The Arrow field of a column of the system's kind, marked as a partition column."""
    source = native.ArrowCastPlan(native.Field(name, kind, True), native.Field(name, "utf8", True)).source
    return source.with_metadata({**source.metadata, b"FIELD:partition": b"true"})


@pytest.mark.parametrize(
    "kind, stored, texts",
    [
        ("cp1252", [b"cafe", b"euro", b"cafe", None], ["cafe", "euro", "cafe", "null"]),
        ("fixed_ascii(4)", [b"ab\0\0", b"abcd", b"ab\0\0", None], ["ab", "abcd", "ab", "null"]),
        ("fixed_cp1252(3)", [b"ete", b"x\0\0", b"x\0\0", None], ["ete", "x", "x", "null"]),
        ("fixed_utf8(4)", [b"a\0\0\0", b"a\0\0\0", b"bc\0\0", b"bcd\0"], ["a", "a", "bc", "bcd"]),
    ],
)
def test_partition_folders_of_the_systems_text_kinds_name_their_texts(tmp_path, kind, stored, texts):
    root = tmp_path / "tree"
    part = _declared("part", kind)
    schema = pa.schema([pa.field("id", pa.int64()), part])
    table = pa.table([pa.array(range(4), pa.int64()), pa.array(stored, part.type)], schema=schema)
    options = RecordOptions(PARQUET)
    options.field = schema
    IOBase(str(root) + "/").overwrite_arrow_table(table, options=options)
    assert leaves(root) == sorted({f"part={text}/part-0.parquet" for text in texts})
    # Read back under the declared root, each present value is the one
    # written (the folder text "null" reads as that text).
    got = IOBase(str(root) + "/").read_arrow_reader(options=options).read_all()
    rows = dict(zip(got.column("id").to_pylist(), got.column("part").to_pylist()))
    assert {i: rows[i] for i, value in enumerate(stored) if value is not None} == \
        {i: value for i, value in enumerate(stored) if value is not None}


def test_a_windows_1252_partition_text_beyond_ascii_names_its_level_escaped(tmp_path):
    # Its text is read as the system reads the column ("caf\u00e9"), escaped
    # in the level's name as hive readers decode it.
    part = _declared("part", "cp1252")
    schema = pa.schema([pa.field("id", pa.int64()), part])
    table = pa.table([pa.array([1, 2], pa.int64()), pa.array([b"cafe", b"caf\xe9"], part.type)], schema=schema)
    options = RecordOptions(PARQUET)
    options.field = schema
    IOBase(str(tmp_path / "tree") + "/").overwrite_arrow_table(table, options=options)
    assert leaves(tmp_path / "tree") == ["part=caf%C3%A9/part-0.parquet", "part=cafe/part-0.parquet"]
    by_pyarrow = ds.dataset(tmp_path / "tree", format="parquet", partitioning="hive").to_table()
    assert sorted(by_pyarrow.to_pylist(), key=lambda r: r["id"]) == [{"id": 1, "part": "cafe"},
                                                                     {"id": 2, "part": "caf\u00e9"}]

class _FailingInformation(pafs.FSSpecHandler):
    """A filesystem whose information query fails while `failing` is set."""
    failing = False

    def get_file_info(self, paths):
        if _FailingInformation.failing:
            raise OSError("information query failed")
        return super().get_file_info(paths)


@pytest.mark.parametrize("write", [
    lambda h, t: h.overwrite_arrow_table(t, options=PARQUET),
    lambda h, t: h.append_arrow_table(t, options=PARQUET),
    lambda h, t: h.merge_arrow_table(t, options=PARQUET, merge_by="id"),
])
def test_a_failed_kind_query_is_reported_and_nothing_is_rewritten(write):
    # A folder whose kind cannot be learnt is never rewritten as one file.
    fsspec = pytest.importorskip("fsspec")
    memory = fsspec.filesystem("memory")
    memory.mkdir("/kinds/tree")
    filesystem = pafs.PyFileSystem(_FailingInformation(memory))
    table = pa.table({"id": pa.array([1, 2], pa.int64()), "name": ["a", "b"]})
    IOBase(filesystem, "/kinds/tree/").overwrite_arrow_table(table, options=PARQUET)
    stored = {name: memory.cat_file(name) for name in memory.find("/kinds")}
    handle = IOBase(filesystem, "/kinds/tree")
    _FailingInformation.failing = True
    try:
        with pytest.raises(OSError, match="information query failed"):
            write(handle, table)
    finally:
        _FailingInformation.failing = False
    assert {name: memory.cat_file(name) for name in memory.find("/kinds")} == stored
    memory.rm("/kinds", recursive=True)


# ---- Level names a peer or a glob would misread -----------------------------------------------

MISREAD_TEXTS = {"*": "%2A", "a*b": "a%2Ab", "**": "%2A%2A", "k=v": "k%3Dv", "=": "%3D", "x?[y": "x%3F%5By"}


def hive_rows(root):
    """The rows pyarrow and duckdb read from a Parquet tree, which agree."""
    by_pyarrow = ds.dataset(root, format="parquet", partitioning="hive").to_table().to_pylist()
    by_duckdb = duckdb.sql(f"select * from read_parquet('{root}/**/*.parquet', hive_partitioning = true, "
                           "hive_types_autocast = false)").fetchall()
    assert sorted((r["id"], r["part"]) for r in by_pyarrow) == sorted(by_duckdb)
    return sorted(by_pyarrow, key=lambda r: r["id"])


@pytest.mark.parametrize("encoding", [PARQUET, IPC, AVRO])
def test_glob_and_equals_characters_are_escaped_in_level_names(tmp_path, encoding):
    texts = list(MISREAD_TEXTS)
    table = pa.table({"id": pa.array(range(len(texts)), pa.int64()), "part": texts})
    options = RecordOptions(encoding)
    options.field = pa.schema([pa.field("id", pa.int64()),
                               pa.field("part", pa.string(), metadata={"FIELD:partition": "true"})])
    root = tmp_path / "tree"
    handle = IOBase(str(root) + "/")
    handle.overwrite_arrow_table(table, options=options)
    ext = EXTENSION[encoding]
    assert leaves(root) == sorted(f"part={name}/part-0.{ext}" for name in MISREAD_TEXTS.values())
    back = handle.read_arrow_reader(options=options).read_all()
    assert sorted(back.to_pylist(), key=lambda r: r["id"]) == table.to_pylist()
    if encoding == PARQUET:
        assert hive_rows(root) == table.to_pylist()
    # An append of the same texts finds the leaves stored for them.
    handle.append_arrow_table(table, options=options)
    assert len(leaves(root)) == len(texts)


def test_binary_partition_values_read_back_as_their_bytes(tmp_path):
    values = [b"\x00/\xff", b"plain", b"a b", b"%41"]
    schema = pa.schema([pa.field("id", pa.int64()),
                        pa.field("part", pa.binary(), metadata={"FIELD:partition": "true"})])
    table = pa.table([pa.array(range(len(values)), pa.int64()), pa.array(values, pa.binary())], schema=schema)
    options = RecordOptions(PARQUET)
    options.field = schema
    root = tmp_path / "tree"
    IOBase(str(root) + "/").overwrite_arrow_table(table, options=options)
    assert "part=%00%2F%FF/part-0.parquet" in leaves(root)
    back = IOBase(str(root) + "/").read_arrow_reader(options=options).read_all()
    assert sorted(back.to_pylist(), key=lambda r: r["id"]) == table.to_pylist()
    # Read as text, bytes that are no UTF-8 keep their escaped form.
    as_text = IOBase(str(root) + "/").read_arrow_reader(options=PARQUET).read_all()
    assert sorted(as_text.column("part").to_pylist()) == ["%00%2F%FF", "%41", "a b", "plain"]


@pytest.mark.parametrize("kind, values, detail", [
    (pa.list_(pa.int64()), [[1], [2]], r"of type list<item: int64>$"),
    (pa.struct([("x", pa.int64())]), [{"x": 1}, {"x": 2}], r"of type struct<x: int64>$"),
    (pa.map_(pa.string(), pa.int64()), [[("k", 1)], [("k", 2)]], r"of type map<string, int64>$"),
    # A type whose written text no cast reads: each value would read as null.
    (pa.duration("s"), [5, 6], r"of type duration\[s\], whose value 5 reads back as no value$"),
])
def test_partition_columns_a_read_cannot_restore_are_refused(tmp_path, kind, values, detail):
    schema = pa.schema([pa.field("id", pa.int64()), pa.field("part", kind, metadata={"FIELD:partition": "true"})])
    options = RecordOptions(PARQUET)
    options.field = schema
    root = tmp_path / "tree"
    table = pa.table([pa.array([1, 2], pa.int64()), pa.array(values, kind)], schema=schema)
    with pytest.raises(ValueError, match=r"\$\.part: expected a partition column whose values a read takes back "
                                         r"from their folder names, got part " + detail):
        IOBase(str(root) + "/").overwrite_arrow_table(table, options=options)
    assert not root.exists() or leaves(root) == []


@pytest.mark.parametrize("encoding", [PARQUET, IPC, AVRO])
@pytest.mark.parametrize("order", [("id", "part", "n"), ("part", "id", "n"), ("id", "part", "n", "k")])
def test_a_tree_reads_back_in_the_order_its_root_declares(tmp_path, encoding, order):
    # A leaf stores the columns the root declares but its levels, which a
    # read adds after them: the read puts each one back in its place.
    columns = {"id": pa.array([1, 2, 3], pa.int64()), "part": ["a", "b", "a"],
               "n": pa.array([10, 20, 30], pa.int64()), "k": ["x", "x", "y"]}
    partition = {"part", "k"}
    schema = pa.schema([pa.field(c, columns[c].type if isinstance(columns[c], pa.Array) else pa.string(),
                                 metadata={"FIELD:partition": "true"} if c in partition else None) for c in order])
    table = pa.table([columns[c] for c in order], schema=schema)
    options = RecordOptions(encoding)
    options.field = schema
    handle = IOBase(str(tmp_path / "tree") + "/")
    handle.overwrite_arrow_table(table, options=options)
    back = handle.read_arrow_reader(options=options).read_all()
    assert back.column_names == list(order)
    assert sorted(back.to_pylist(), key=lambda r: r["id"]) == table.to_pylist()


def test_a_level_text_the_declared_type_cannot_read_is_refused_as_pyarrow_refuses_it(tmp_path):
    root = tmp_path / "tree"
    for text, ids in (("2024", [1]), ("null", [2])):
        (root / f"year={text}").mkdir(parents=True)
        pq.write_table(pa.table({"id": pa.array(ids, pa.int64())}), root / f"year={text}" / "part-0.parquet")
    options = RecordOptions(PARQUET)
    options.field = pa.schema([pa.field("id", pa.int64()), pa.field("year", pa.int32())])
    hive = ds.HivePartitioning(pa.schema([("year", pa.int32())]), null_fallback="null")
    by_peer = lambda: ds.dataset(root, format="parquet", partitioning=hive).to_table().to_pylist()
    ours = lambda: IOBase(str(root) + "/").read_arrow_reader(options=options).read_all().to_pylist()
    expected = [{"id": 1, "year": 2024}, {"id": 2, "year": None}]
    assert sorted(ours(), key=lambda r: r["id"]) == sorted(by_peer(), key=lambda r: r["id"]) == expected
    (root / "year=abc").mkdir()
    pq.write_table(pa.table({"id": pa.array([3], pa.int64())}), root / "year=abc" / "part-0.parquet")
    with pytest.raises(pa.ArrowInvalid):
        by_peer()
    with pytest.raises(ValueError):
        ours()
