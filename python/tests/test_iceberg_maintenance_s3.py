"""Table maintenance on moto's S3 server: refs, expiry and a schema update
committed by us and read by pyiceberg's S3 file IO."""
import pyarrow as pa
import pytest

import kestrum._native as native

pyiceberg = pytest.importorskip("pyiceberg")
from pyiceberg.table import StaticTable  # noqa: E402
from store_servers import moto_bucket_fixture, pyiceberg_s3_io  # noqa: E402

pytestmark = pytest.mark.usefixtures("isolated_store_environment")


s3_store = moto_bucket_fixture("tables")


def test_maintenance_commits_on_s3_read_in_pyiceberg(s3_store):
    url, options = s3_store
    io = pyiceberg_s3_io(url)
    data = pa.table({"id": pa.array([1, 2], pa.int64())})
    table = native.Table.create(native.S3Path("s3://tables/kept/", options=options), data.schema)
    for _ in range(3):
        table.append(data)
    s1, s2, s3 = [s.snapshot_id for s in table.snapshots]
    table.create_tag("first", s1)
    table.create_branch("dev", s2)
    table.fast_forward("dev", s3)
    assert table.expire_snapshots(snapshot_ids=[s2]) == [s2]
    table.update_schema().add_column("", pa.field("extra", pa.string())).rename_column("id", "key").commit()
    table.update_properties({"owner": "ops"})
    metadata = StaticTable.from_metadata(table.metadata_location, properties=io).metadata
    assert {n: r.snapshot_id for n, r in metadata.refs.items()} == {"main": s3, "dev": s3, "first": s1}
    assert sorted(s.snapshot_id for s in metadata.snapshots) == sorted([s1, s3])
    assert [(f.field_id, f.name) for f in metadata.schema().fields] == [(1, "key"), (2, "extra")]
    assert metadata.properties["owner"] == "ops"
    # A second handle on the same prefix commits after the first one.
    other = native.Table.open(native.S3Path("s3://tables/kept/", options=options))
    table.create_tag("second", s3)
    other.remove_ref("first")
    assert sorted(StaticTable.from_metadata(other.metadata_location, properties=io).metadata.refs) == [
        "dev", "main", "second"]
