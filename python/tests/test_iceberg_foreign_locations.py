"""Tables created through a foreign filesystem record a location their peers resolve: the URI the
folder was given, or the filesystem's own URI of the path; pyiceberg opens and scans them. A
filesystem whose paths no peer resolves is warned of when a table is made on it."""
import urllib.parse

import pyarrow as pa
import pyarrow.fs as pafs
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
fsspec = pytest.importorskip("fsspec")
from pyiceberg.table import StaticTable  # noqa: E402
from store_servers import moto_bucket_fixture, pyiceberg_s3_io  # noqa: E402

s3_store = moto_bucket_fixture("places")


def rows(table):
    return sorted(table.to_pylist(), key=lambda r: tuple(str(v) for v in r.values()))


DATA = pa.table({"id": pa.array(range(4), pa.int64()), "p": pa.array(["a", "b b", "a", None])})

LOCAL_KINDS = {
    "arrow local": lambda path: native.FsFolder(pafs.LocalFileSystem(), path),
    "fsspec local": lambda path: native.FsFolder(pafs.PyFileSystem(pafs.FSSpecHandler(fsspec.filesystem("file"))), path),
    "arrow local with uri": lambda path: native.FsFolder(pafs.LocalFileSystem(), path, uri="file://" + urllib.parse.quote(path)),
}


@pytest.mark.parametrize("make", LOCAL_KINDS.values(), ids=LOCAL_KINDS.keys())
def test_tables_on_foreign_local_filesystems_record_a_file_location(tmp_path, make):
    path = str(tmp_path / "a t")
    table = native.Table.create(make(path), DATA.schema, ["p"])
    table.append(DATA)
    assert table.location == f"file://{path}"
    static = StaticTable.from_metadata(table.metadata_location)
    assert rows(static.scan().to_arrow()) == rows(DATA)
    assert all(urllib.parse.urlparse(t.file.file_path).path.startswith(path) for t in static.scan().plan_files())
    assert rows(native.Table.open(native.LocalFolder(path)).scan().read_all()) == rows(DATA)


def test_tables_on_arrow_s3_record_the_bucket_and_key(s3_store):
    url, _ = s3_store
    s3 = pafs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url, region="us-east-1",
                           scheme="http")
    table = native.Table.create(native.FsFolder(s3, "places/t"), DATA.schema, ["p"])
    table.append(DATA)
    assert table.location == "s3://places/t"
    static = StaticTable.from_metadata(table.metadata_location, properties=pyiceberg_s3_io(url))
    assert rows(static.scan().to_arrow()) == rows(DATA)


class OwnHandler(pafs.FSSpecHandler):
    """The local disk through a handler of this program's own, whose type name no peer knows."""

    def get_type_name(self):
        return "own"


# (folder, the filesystem's type name when peers cannot resolve its paths)
PLACES = {
    "own handler": (lambda tmp: native.FsFolder(pafs.PyFileSystem(OwnHandler(fsspec.filesystem("file"))),
                                                str(tmp / "t")), "py::own"),
    "fsspec memory": (lambda tmp: native.FsFolder(pafs.PyFileSystem(pafs.FSSpecHandler(fsspec.filesystem("memory"))),
                                                  f"/{tmp.name}/t"), "py::fsspec+memory"),
    "subtree": (lambda tmp: native.FsFolder(pafs.SubTreeFileSystem(str(tmp), pafs.LocalFileSystem()), "t"), "subtree"),
    "fsspec local": (lambda tmp: LOCAL_KINDS["fsspec local"](str(tmp / "t")), None),
}


# A table whose location no peer resolves is still made, and says so.
@pytest.mark.parametrize("make, type_name", PLACES.values(), ids=PLACES.keys())
def test_a_table_on_a_filesystem_peers_cannot_address_warns_at_create(tmp_path, caplog, make, type_name):
    with caplog.at_level("WARNING", logger="kestrum.iceberg.table"):
        table = native.Table.create(make(tmp_path), DATA.schema)
    warned = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    if type_name is None:
        assert warned == [] and table.location.startswith("file://")
        return
    assert warned == [f"iceberg table {table.location} is created on a foreign filesystem ({type_name}) whose paths no "
                      "peer resolves: the location it records opens only through such a handle, and other Iceberg "
                      "readers cannot open the table; a folder given uri= records that URI instead"]
    assert "://bound/" in table.location
