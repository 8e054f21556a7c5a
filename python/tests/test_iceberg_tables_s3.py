"""Iceberg tables on moto's S3 server: conditional version writes, concurrent
appends from processes, hostile partition values, and pyiceberg's S3 file IO
reading what we write."""
import fcntl
import multiprocessing
import os

import pyarrow as pa
import pyarrow.fs as pafs
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.table import StaticTable  # noqa: E402
from store_servers import moto_bucket_fixture, pyiceberg_s3_io  # noqa: E402

pytestmark = pytest.mark.usefixtures("isolated_store_environment")


s3_store = moto_bucket_fixture("tables")


def s3fs(url):
    return pafs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url, region="us-east-1",
                             scheme="http")


def keys_below(url, prefix):
    infos = s3fs(url).get_file_info(pafs.FileSelector(f"tables/{prefix}", recursive=True))
    return sorted(i.path.removeprefix(f"tables/{prefix}/") for i in infos if i.type == pafs.FileType.File)


def rows(reader_or_table):
    table = reader_or_table.read_all() if hasattr(reader_or_table, "read_all") else reader_or_table
    return sorted(table.to_pylist(), key=lambda r: tuple(str(v) for v in r.values()))


def test_tables_on_s3_read_alike_in_pyiceberg(s3_store):
    url, options = s3_store
    data = pa.table({"id": pa.array(range(6), pa.int64()), "p": pa.array(["a", "b", "/", "%", "..", None])})
    table = native.Table.create(native.S3Path("s3://tables/plain/", options=options), data.schema, ["p"])
    table.append(data)
    assert table.metadata_location.startswith("s3://tables/plain/metadata/v2")
    assert rows(table.scan()) == rows(data)
    static = StaticTable.from_metadata(table.metadata_location, properties=pyiceberg_s3_io(url))
    assert rows(static.scan().to_arrow()) == rows(data)
    assert all(k.startswith(("data/", "metadata/")) for k in keys_below(url, "plain"))
    reopened = native.Table.open(native.S3Path("s3://tables/plain", options=options))
    assert reopened.version == table.version


def test_the_store_refuses_a_second_create_of_one_version(s3_store):
    url, options = s3_store
    root = native.S3Path("s3://tables/race/", options=options)
    schema = pa.schema([("id", pa.int64())])
    first = native.Table.create(root, schema)
    second = native.Table.open(native.S3Path("s3://tables/race/", options=options))
    # A claim left behind by a killed writer is no rival where the store
    # decides by a conditional write.
    s3fs(url).open_output_stream("tables/race/metadata/00002-0190f0e4-0000-7000-8000-000000000000.metadata.json") \
        .close()
    first.append(pa.table({"id": pa.array([1], pa.int64())}))
    assert first.version == 2
    # The second handle still holds version 1: its write of version 2 is
    # refused by the store, and the retry lands on version 3.
    second.append(pa.table({"id": pa.array([2], pa.int64())}))
    assert second.version == 3
    assert sorted(second.scan().read_all()["id"].to_pylist()) == [1, 2]
    versions = [k for k in keys_below(url, "race")
                if k.startswith("metadata/v") and k.endswith(".metadata.json")]
    assert versions == ["metadata/v1.metadata.json", "metadata/v2.metadata.json", "metadata/v3.metadata.json"]


def _append_worker(options, index, queue):
    try:
        table = native.Table.open(native.S3Path("s3://tables/many/", options=options))
        table.append(pa.table({"id": pa.array([index], pa.int64())}),
                     options=native.IcebergOptions(commit_retries=20, commit_min_backoff_ms=10,
                                                   commit_max_backoff_ms=200))
        queue.put((index, True))
    except Exception:
        queue.put((index, False))


def test_concurrent_appends_on_s3_land_exactly_once(s3_store):
    url, options = s3_store
    native.Table.create(native.S3Path("s3://tables/many/", options=options), pa.schema([("id", pa.int64())]))
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    workers = [ctx.Process(target=_append_worker, args=(options, i, queue)) for i in range(5)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)
    outcomes = dict(queue.get(timeout=10) for _ in workers)
    final = native.Table.open(native.S3Path("s3://tables/many/", options=options))
    assert sorted(final.scan().read_all()["id"].to_pylist()) == sorted(i for i, ok in outcomes.items() if ok)
    assert any(outcomes.values())
    versions = sorted(int(k.split("/v")[1].split(".")[0]) for k in keys_below(url, "many")
                      if k.startswith("metadata/v") and k.endswith(".metadata.json"))
    assert versions == list(range(1, final.version + 1))


def _append_several(options, writer, queue):
    table = native.Table.open(native.S3Path("s3://tables/racing/", options=options))
    retrying = native.IcebergOptions(commit_retries=1000, commit_min_backoff_ms=1, commit_max_backoff_ms=30)
    done, failed = [], []
    for i in range(5):
        try:
            table.append(pa.table({"id": pa.array([writer * 100 + i], pa.int64())}), options=retrying)
            done.append(writer * 100 + i)
        except Exception as e:
            failed.append(str(e))
    queue.put((done, failed))


# The version hint is replaced by every commit while others read it: a
# writer retries on what it reads and a reader opens what it reads, neither
# fails, and every acknowledged append is in the table once.
def test_racing_appends_and_opens_on_s3_never_fail_on_a_replaced_hint(s3_store):
    url, options = s3_store
    root = "s3://tables/racing/"
    native.Table.create(native.S3Path(root, options=options), pa.schema([("id", pa.int64())]))
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    workers = [ctx.Process(target=_append_several, args=(options, w, queue)) for w in range(4)]
    for w in workers:
        w.start()
    opened = []
    while any(w.is_alive() for w in workers) and len(opened) < 400:
        opened.append(native.Table.open(native.S3Path(root, options=options)).version)
    outcomes = [queue.get(timeout=120) for _ in workers]
    for w in workers:
        w.join(30)
    assert [e for _, errors in outcomes for e in errors] == []
    final = native.Table.open(native.S3Path(root, options=options))
    assert sorted(final.scan().read_all()["id"].to_pylist()) == sorted(v for done, _ in outcomes for v in done)
    assert final.version == 21 and opened == sorted(opened)


def test_a_write_clears_the_staging_folders_that_killed_writers_left(s3_store, tmp_path, monkeypatch):
    url, options = s3_store
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setenv("TMPDIR", str(temporary))
    table = native.Table.create(native.S3Path("s3://tables/staged/", options=options), pa.schema([("id", pa.int64())]))
    # What a writer killed half-way leaves: its call folder, a staged file in it.
    stale = temporary / "kestrum-iceberg-7-5d1c7a4e-3f0b-4c55-9a57-0d6f3b1e2c11"
    (stale / "data").mkdir(parents=True)
    (stale / "data" / "part.parquet").write_bytes(b"PAR1")
    # The folder of a write that still runs is locked by it, and stays.
    live = temporary / "kestrum-iceberg-8-9e0f4b2d-6a71-4d38-8c0e-7b5a2f913d40"
    live.mkdir()
    # Folders that only begin like a call folder are somebody else's.
    others = ["kestrum-iceberg-costs-x1", "kestrum-iceberg-7", "kestrum-iceberg-7-not-a-uuid",
              "kestrum-iceberg-7-5d1c7a4e-3f0b-4c55-9a57-0d6f3b1e2c11-mine"]
    for name in others:
        (temporary / name).mkdir()
        (temporary / name / "keep.txt").write_text("mine")
    held = os.open(live, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        table.append(pa.table({"id": pa.array([1], pa.int64())}))
    finally:
        os.close(held)
    assert sorted(p.name for p in temporary.iterdir()) == sorted([live.name, *others])
    assert all((temporary / name / "keep.txt").read_text() == "mine" for name in others)
    assert table.scan().read_all()["id"].to_pylist() == [1]


def test_plans_listings_and_compaction_on_s3(s3_store):
    url, options = s3_store
    data = pa.table({"id": pa.array(range(8), pa.int64()), "p": pa.array(["a", "b"] * 4)})
    table = native.Table.create(native.S3Path("s3://tables/views/", options=options), data.schema, ["p"])
    table.append(data.slice(0, 4))
    table.append(data.slice(4), options=native.IcebergOptions(data_mime_type="avro"))
    static = StaticTable.from_metadata(table.metadata_location, properties=pyiceberg_s3_io(url))
    assert sorted(f.path for f, _ in table.data_files()) == sorted(t.file.file_path for t in static.scan().plan_files())
    assert table.plan({"p": "a"}).files_planned == len(list(static.scan(row_filter="p == 'a'").plan_files())) == 2
    assert table.inspect_files().read_all().num_rows == 4
    done = table.compact()
    assert (done.files_before, done.files_after) == (4, 2)
    assert rows(table.scan()) == rows(data)
    static = StaticTable.from_metadata(table.metadata_location, properties=pyiceberg_s3_io(url))
    assert rows(static.scan().to_arrow()) == rows(data)
    assert all(k.startswith(("data/", "metadata/")) for k in keys_below(url, "views"))


def test_an_unresolved_path_root_decides_by_the_conditional_write_and_stages_privately(s3_store, tmp_path,
                                                                                        monkeypatch):
    url, options = s3_store
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    schema = pa.schema([("id", pa.int64()), ("p", pa.string())])
    native.Table.create(native.S3Path("s3://tables/unresolved/", options=options), schema, ["p"])
    first = native.Table.open(native.S3Path("s3://tables/unresolved", options=options))
    second = native.Table.open(native.S3Path("s3://tables/unresolved", options=options))
    s3fs(url).open_output_stream(
        "tables/unresolved/metadata/00002-0190f0e4-0000-7000-8000-000000000000.metadata.json").close()
    first.append(pa.table({"id": pa.array([1], pa.int64()), "p": ["a?b#c"]}))
    second.append(pa.table({"id": pa.array([2], pa.int64()), "p": ["x"]}))
    assert (first.version, second.version) == (2, 3)
    assert rows(second.scan()) == [{"id": 1, "p": "a?b#c"}, {"id": 2, "p": "x"}]
    static = StaticTable.from_metadata(second.metadata_location, properties=pyiceberg_s3_io(url))
    assert rows(static.scan().to_arrow()) == rows(second.scan())
    # Writes to a remote root stage in the temporary folder and leave nothing.
    assert [n for n in tmp_path.iterdir() if n.name.startswith("kestrum-iceberg-")] == []


def test_a_table_under_a_key_with_a_space_records_the_literal_key(s3_store):
    url, options = s3_store
    data = pa.table({"id": pa.array([1, 2, 3], pa.int64())})
    table = native.Table.create(native.S3Path("s3://tables/a%20b/", options=options), data.schema)
    table.append(data)
    assert table.location == "s3://tables/a b"
    static = StaticTable.from_metadata(table.metadata_location, properties=pyiceberg_s3_io(url))
    assert rows(static.scan().to_arrow()) == rows(data)
    keys = keys_below(url, "a b")
    assert keys and all(k.startswith(("data/", "metadata/")) for k in keys)
    assert rows(native.Table.open(native.S3Path("s3://tables/a%20b", options=options)).scan()) == rows(data)


# A partition value is one segment of the key whatever it holds: pattern
# characters name themselves, and a value longer than a local file name
# never reaches the local staging folder.
@pytest.mark.parametrize("value", ["*", "a?b", "[ab]", "x" * 300], ids=["star", "question", "brackets", "300 chars"])
def test_any_partition_value_is_written_and_read_on_s3(s3_store, tmp_path, monkeypatch, value):
    url, options = s3_store
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    data = pa.table({"id": pa.array([1, 2], pa.int64()), "p": pa.array([value, "plain"])})
    name = f"values-{len(value)}-{ord(value[0])}"
    table = native.Table.create(native.S3Path(f"s3://tables/{name}/", options=options), data.schema, ["p"])
    table.append(data)
    assert rows(table.scan()) == rows(data)
    assert rows(table.scan_where({"p": value})) == [{"id": 1, "p": value}]
    static = StaticTable.from_metadata(table.metadata_location, properties=pyiceberg_s3_io(url))
    assert rows(static.scan().to_arrow()) == rows(data)
    assert sum(1 for k in keys_below(url, name) if k.startswith("data/")) == 2
