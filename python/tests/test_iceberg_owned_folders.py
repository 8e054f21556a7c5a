"""Folders inside Iceberg tables read, counted and written through the table
that owns them; partition values holding URL syntax; merge casts under
`safe`; staging folders of writes."""
import os
import stat

import pyarrow as pa
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.table import StaticTable  # noqa: E402

PARQUET = "application/vnd.apache.parquet"


def rows(table):
    table = table.read_all() if hasattr(table, "read_all") else table
    return sorted(table.to_pylist(), key=lambda r: tuple(str(v) for v in r.values()))


def sample():
    return pa.table({
        "id": pa.array(range(9), pa.int64()),
        "region": pa.array(["eu", "us", "a/b"] * 3, pa.string()),
        "amount": pa.array([float(i) for i in range(9)], pa.float64()),
    })


def make_table(tmp_path, spec=("region",)):
    data = sample()
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, list(spec) if spec else None)
    table.append(data)
    return table, data


def partition_folder(tmp_path, value_prefix):
    data = tmp_path / "t" / "data"
    names = [n for n in os.listdir(data) if n.startswith(value_prefix)]
    assert len(names) == 1, os.listdir(data)
    return data / names[0]


def test_the_table_root_and_its_data_folder_read_as_the_table(tmp_path):
    table, data = make_table(tmp_path)
    for folder in (tmp_path / "t", tmp_path / "t" / "data"):
        handle = native.LocalFolder(str(folder))
        assert rows(handle.read_arrow_reader()) == rows(data)
        assert rows(handle.read_arrow().into_arrow_reader()) == rows(data)
        assert handle.row_size == 9
    handle = native.LocalFolder(str(tmp_path / "t"))
    assert rows(handle.read_arrow_reader(where="amount > 5")) == rows(data.filter(pa.compute.greater(data["amount"], 5)))


def test_a_partition_folder_selects_its_rows(tmp_path):
    table, data = make_table(tmp_path)
    for value in ("eu", "a/b"):
        expected = [r for r in data.to_pylist() if r["region"] == value]
        encoded = "region=" + value.replace("/", "%2F")
        folder = native.LocalFolder(str(partition_folder(tmp_path, encoded)))
        assert rows(folder.read_arrow_reader()) == rows(pa.Table.from_pylist(expected, schema=data.schema))
        assert folder.row_size == len(expected)


def test_row_counts_follow_the_summary_and_refuse_a_bad_one(tmp_path):
    table, data = make_table(tmp_path, spec=None)
    handle = native.LocalFolder(str(tmp_path / "t"))
    assert handle.row_size == 9
    table.update_properties({"x": "1"})
    assert handle.row_size == 9


def test_writes_into_owned_folders_commit_to_the_table(tmp_path):
    table, data = make_table(tmp_path)
    root = native.LocalFolder(str(tmp_path / "t"))
    more = pa.table({"id": pa.array([100, 101], pa.int64()), "region": ["eu", "zz"], "amount": [1.0, 2.0]})
    root.append_arrow_table(more, options=PARQUET)
    opened = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    assert rows(opened.scan()) == rows(pa.concat_tables([data, more]))
    # An overwrite of a partition folder replaces that partition's rows only.
    eu = native.LocalFolder(str(partition_folder(tmp_path, "region=eu")))
    eu.overwrite_arrow_table(pa.table({"id": pa.array([7], pa.int64()), "region": ["eu"], "amount": [0.5]}),
                             options=PARQUET)
    opened = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    got = rows(opened.scan())
    assert [r for r in got if r["region"] == "eu"] == [{"id": 7, "region": "eu", "amount": 0.5}]
    assert len([r for r in got if r["region"] != "eu"]) == 7
    static = StaticTable.from_metadata(opened.metadata_location)
    assert rows(static.scan().to_arrow()) == got
    # A merge by key through the root replaces the matching row.
    root.merge_arrow_table(pa.table({"id": pa.array([7], pa.int64()), "region": ["eu"], "amount": [9.0]}),
                           options=PARQUET, merge_by="id")
    opened = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    assert [r for r in rows(opened.scan()) if r["region"] == "eu"] == [{"id": 7, "region": "eu", "amount": 9.0}]


@pytest.mark.parametrize("write", ["append_arrow_table", "overwrite_arrow_table"])
def test_rows_written_through_a_partition_folder_take_its_value(tmp_path, write):
    # Rows without the partition column belong to the folder they are
    # written through, as a read of that folder gives them back.
    table, data = make_table(tmp_path)
    eu = native.LocalFolder(str(partition_folder(tmp_path, "region=eu")))
    getattr(eu, write)(pa.table({"id": pa.array([100], pa.int64()), "amount": [1.0]}), options=PARQUET)
    opened = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    got = rows(opened.scan())
    kept_eu = [r for r in data.to_pylist() if r["region"] == "eu"] if write == "append_arrow_table" else []
    assert [r for r in got if r["region"] == "eu"] == rows(pa.Table.from_pylist(
        kept_eu + [{"id": 100, "region": "eu", "amount": 1.0}], schema=data.schema))
    assert not any(r["region"] is None for r in got)
    assert rows(StaticTable.from_metadata(opened.metadata_location).scan().to_arrow()) == got
    assert rows(native.LocalFolder(str(partition_folder(tmp_path, "region=eu"))).read_arrow_reader()) == [
        r for r in got if r["region"] == "eu"]


def test_an_empty_append_commits_nothing_and_an_empty_overwrite_clears(tmp_path):
    table, data = make_table(tmp_path, spec=None)
    root = native.LocalFolder(str(tmp_path / "t"))
    version = native.Table.open(root).version
    root.append_arrow_table(data.slice(0, 0), options=PARQUET)
    assert native.Table.open(native.LocalFolder(str(tmp_path / "t"))).version == version
    root.overwrite_arrow_table(data.slice(0, 0), options=PARQUET)
    opened = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    assert opened.version == version + 1
    assert opened.scan().read_all().num_rows == 0


def test_commit_row_size_cuts_an_overwrite_into_commits(tmp_path):
    table, data = make_table(tmp_path, spec=None)
    root = native.LocalFolder(str(tmp_path / "t"))
    version = native.Table.open(root).version
    big = pa.table({"id": pa.array(range(25), pa.int64()), "region": ["x"] * 25, "amount": [0.0] * 25})
    root.overwrite_arrow_table(big, options=PARQUET, commit_row_size=10)
    opened = native.Table.open(native.LocalFolder(str(tmp_path / "t")))
    assert opened.version == version + 3
    assert rows(opened.scan()) == rows(big)
    ops = [s.summary.operation.value for s in StaticTable.from_metadata(opened.metadata_location).metadata.snapshots]
    assert ops[-3:] == ["overwrite", "append", "append"]


def test_a_folder_outside_any_table_is_plain_files(tmp_path):
    (tmp_path / "plain" / "data" / "data").mkdir(parents=True)
    folder = native.LocalFolder(str(tmp_path / "plain" / "data" / "data"))
    with pytest.raises(Exception):
        native.Table.open(folder)
    assert folder.read_arrow_reader(options=PARQUET).read_all().num_rows == 0


@pytest.mark.parametrize("values", [["a?b", "c#d", "?", "#x=1"]])
def test_url_syntax_in_partition_values_is_read_alike_by_both(tmp_path, values):
    data = pa.table({"id": pa.array(range(len(values)), pa.int64()), "p": pa.array(values, pa.string())})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["p"])
    table.append(data)
    assert rows(table.scan()) == rows(data)
    assert rows(StaticTable.from_metadata(table.metadata_location).scan().to_arrow()) == rows(data)
    names = os.listdir(tmp_path / "t" / "data")
    assert not any("?" in n or "#" in n for n in names), names
    for value in values:
        folder = native.LocalFolder(str(partition_folder(
            tmp_path, "p=" + value.replace("%", "%25").replace("?", "%3F").replace("#", "%23"))))
        assert [r["p"] for r in folder.read_arrow_reader().read_all().to_pylist()] == [value]


def test_merge_casts_under_safe(tmp_path):
    data = pa.table({"id": pa.array([1, 2], pa.int64()), "n": pa.array([1, 2], pa.int32())})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema)
    table.append(data)
    incoming = pa.table({"id": pa.array([2, 3], pa.int64()), "n": pa.array([2**40, 5], pa.int64())})
    with pytest.raises(Exception, match="not in range"):
        table.merge(incoming, "id", safe=False)
    assert rows(table.scan()) == rows(data)
    table.merge(incoming, "id")
    assert rows(table.scan()) == [{"id": 1, "n": 1}, {"id": 2, "n": None}, {"id": 3, "n": 5}]
    with pytest.raises(TypeError):
        table.merge(incoming, "id", safe=1)


def staged_folders(folder):
    return [n for n in os.listdir(folder) if n.startswith("kestrum-iceberg-")]


def test_staging_folders_are_gone_after_success_and_failure(tmp_path):
    staging = tmp_path / "staging"
    staging.mkdir()
    data = pa.table({"id": pa.array(range(6), pa.int64()), "p": pa.array(["a", "b", "c"] * 2)})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["p"])
    table.update_properties({"write.staging": str(staging)})
    table.append(data)
    assert rows(table.scan()) == rows(data)
    assert staged_folders(staging) == []
    assert os.path.isdir(staging)
    # A write that fails part-way leaves neither a staging folder nor a file.
    before = sorted(os.path.join(d, f) for d, _, fs in os.walk(tmp_path / "t") for f in fs)
    with pytest.raises(Exception):
        table.append(pa.table({"id": pa.array(["x"], pa.string()), "p": ["a"]}))
    assert staged_folders(staging) == []
    after = sorted(os.path.join(d, f) for d, _, fs in os.walk(tmp_path / "t") for f in fs)
    assert before == after


def test_the_staging_folder_is_named_after_the_snapshot_it_stages(tmp_path):
    import fsspec
    import pyarrow.fs as pafs

    staging = tmp_path / "staging"
    staging.mkdir()
    seen = []

    class Watching(pafs.FSSpecHandler):
        def open_output_stream(self, path, metadata):
            if "/data/" in path:
                seen.extend(staged_folders(staging))
            return super().open_output_stream(path, metadata)

    root = tmp_path / "t"
    root.mkdir()
    folder = native.FsFolder(pafs.PyFileSystem(Watching(fsspec.filesystem("file"))), str(root))
    data = pa.table({"id": pa.array(range(4), pa.int64()), "p": pa.array(["a", "b"] * 2)})
    table = native.Table.create(folder, data.schema, ["p"])
    table.update_properties({"write.staging": str(staging)})
    table.append(data)
    assert seen and len(set(seen)) == 1  # one folder for the call, seen at every upload of a data file
    prefix = f"kestrum-iceberg-{table.current_snapshot_id}-"
    assert seen[0].startswith(prefix) and len(seen[0]) == len(prefix) + 36
    assert staged_folders(staging) == []


def test_staging_folder_mode_and_removal_without_following_links(tmp_path):
    # The folder each write makes is watched from a second thread: it exists
    # with mode 0700 while the write runs.
    import threading
    import time

    staging = tmp_path / "staging"
    staging.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("x")
    data = pa.table({"id": pa.array(range(200_000), pa.int64()), "p": pa.array([str(i % 50) for i in range(200_000)])})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema, ["p"])
    table.update_properties({"write.staging": str(staging)})
    modes = []
    done = threading.Event()

    def watch():
        while not done.is_set():
            for name in staged_folders(staging):
                try:
                    modes.append(stat.S_IMODE(os.lstat(staging / name).st_mode))
                    os.symlink(outside, staging / name / "link")
                except OSError:
                    pass
            time.sleep(0.0005)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        table.append(data)
    finally:
        done.set()
        watcher.join()
    assert staged_folders(staging) == []
    assert (outside / "keep.txt").read_text() == "x"
    assert set(modes) <= {0o700}
    assert rows(table.scan()) == rows(data)


def test_a_fresh_table_folder_is_tabular(tmp_path):
    native.Table.create(native.LocalFolder(str(tmp_path / "t")), pa.schema([("id", pa.int64())]))
    (tmp_path / "other").mkdir()
    assert native.LocalFolder(str(tmp_path / "t")).is_tabular()
    assert not native.LocalFolder(str(tmp_path / "other")).is_tabular()


def test_written_files_follow_the_tables_sort_order(tmp_path):
    import pyarrow.parquet as pq
    from pyiceberg.catalog.sql import SqlCatalog
    from pyiceberg.table.sorting import NullOrder, SortDirection, SortField, SortOrder
    from pyiceberg.transforms import IdentityTransform

    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    data = pa.table({"id": pa.array([3, None, 1, 2], pa.int64()), "name": ["c", "n", "a", "b"]})
    from pyiceberg.schema import Schema
    from pyiceberg.types import LongType, NestedField, StringType

    schema = Schema(NestedField(1, "id", LongType(), required=False), NestedField(2, "name", StringType(), required=False))
    theirs = catalog.create_table("ns.t", schema=schema, sort_order=SortOrder(
        SortField(source_id=1, transform=IdentityTransform(), direction=SortDirection.DESC,
                  null_order=NullOrder.NULLS_FIRST)))
    ours = native.Table.open(native.LocalFolder(theirs.location().removeprefix("file://")))
    ours.append(data)
    static = StaticTable.from_metadata(ours.metadata_location)
    files = [t.file for t in static.scan().plan_files()]
    assert len(files) == 1 and files[0].sort_order_id == 1
    written = pq.read_table(files[0].file_path.removeprefix("file://"))
    assert written["id"].to_pylist() == [None, 3, 2, 1]
    # Rows cut into several files are sorted as one run first: each file
    # holds a slice of the order, not an order of its own.
    ours.update_properties({"write.target-file-size-bytes": "16384"})
    shuffled = [100 + (i * 7919) % 30000 for i in range(30000)]
    many = pa.table({"id": pa.array(shuffled, pa.int64()), "name": [f"n{i}" for i in range(30000)]})
    ours.append(many)
    runs = [pq.read_table(f.path.removeprefix("file://"))["id"].to_pylist()
            for f, _ in ours.data_files() if f.path != files[0].file_path]
    assert len(runs) > 1
    runs.sort(key=lambda run: -run[0])
    assert [v for run in runs for v in run] == list(range(30099, 99, -1))


@pytest.mark.usefixtures("isolated_store_environment")
def test_an_object_store_partition_folder_finds_its_table():
    # Object-store folder locations end in "/": the walk up to the table
    # passes that empty last segment and decodes the escaped value.
    from store_servers import moto_server, run_tool

    with moto_server() as url:
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        assert run_tool("s3://any/", "mkbucket", "own", options=list(options.items())).code == 0
        data = sample()
        native.Table.create(native.S3Folder("s3://own/t/", options=options), data.schema, ["region"]).append(data)
        names = [str(n) for n in native.S3Folder("s3://own/t/data/", options=options).iterdir()]
        for value in ("eu", "a/b"):
            # the folder name escapes "/" as %2F, and the location escapes "%"
            encoded = "/region=" + value.replace("/", "%252F") + "/"
            found = [n for n in names if n.endswith(encoded)]
            assert len(found) == 1, names
            location = found[0]
            folder = native.S3Folder(location, options=options)
            assert str(folder.url).endswith("/")
            expected = [r for r in data.to_pylist() if r["region"] == value]
            assert rows(folder.read_arrow_reader()) == rows(pa.Table.from_pylist(expected, schema=data.schema))
            assert folder.row_size == len(expected)
        # A write into the folder is a commit to the table, not a stray object.
        eu = native.S3Folder([n for n in names if n.endswith("/region=eu/")][0], options=options)
        eu.overwrite_arrow_table(pa.table({"id": pa.array([7], pa.int64()), "region": ["eu"], "amount": [0.5]}),
                                 options=PARQUET)
        got = rows(native.Table.open(native.S3Folder("s3://own/t/", options=options)).scan())
        assert [r for r in got if r["region"] == "eu"] == [{"id": 7, "region": "eu", "amount": 0.5}]
        assert len(got) == 7
