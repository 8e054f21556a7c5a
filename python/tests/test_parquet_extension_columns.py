"""Extension columns written to Parquet read back as what was written: a
variant column is stored as a group annotated VARIANT and reads back as a
variant column, also from a footer that keeps no Arrow schema (the
annotation is then all a reader has); a WKB column keeps its GEOMETRY type
and its field metadata through overwrites and appends."""
import struct

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase
from test_parquet_damaged import footer_tree, joined, split

EXTENSION = {b"ARROW:extension:name": b"arrow.parquet.variant", b"ARROW:extension:metadata": b""}
STORAGE = pa.struct([pa.field("metadata", pa.binary(), nullable=False), pa.field("value", pa.binary(), nullable=False)])
# Variant metadata with no keys; the values are the integers 5 and 7 (int8 primitives).
ROWS = [{"metadata": b"\x01\x00\x00", "value": b"\x0c\x05"}, {"metadata": b"\x01\x00\x00", "value": b"\x0c\x07"}]


def variant_table(copies):
    return pa.table([pa.array(range(2 * copies), pa.int64()), pa.array(ROWS * copies, STORAGE)],
                    schema=pa.schema([pa.field("id", pa.int64()), pa.field("v", STORAGE, metadata=EXTENSION)]))


def without_key_value_metadata(path):
    """The file with its footer's key/value metadata (the Arrow schema) cut out."""
    body, footer = split(path.read_bytes())
    fields = footer_tree(footer)
    kept = next(i for i, f in enumerate(fields) if f.fid == 5)
    cut, following = fields[kept], fields[kept + 1]
    out = bytearray(footer)
    out[following.start] = ((following.fid - fields[kept - 1].fid) << 4) | (out[following.start] & 0x0F)
    del out[cut.start:cut.end]
    path.write_bytes(joined(body, bytes(out)))


# Many rows take the read by column chunks, decoded on worker threads.
@pytest.mark.parametrize("copies", [1, 400_000], ids=["whole read", "chunked read"])
@pytest.mark.parametrize("arrow_schema", [True, False], ids=["with the Arrow schema", "annotation alone"])
def test_a_stored_variant_column_reads_back_as_one(tmp_path, copies, arrow_schema):
    stored = tmp_path / "variant.parquet"
    IOBase(str(stored)).overwrite_arrow_table(variant_table(copies))
    if not arrow_schema:
        without_key_value_metadata(stored)
        assert pq.read_metadata(stored).metadata is None
    assert "(Variant(1))" in str(pq.ParquetFile(stored).schema)
    handle = IOBase(str(stored))
    assert "variant" in str(handle.read_arrow_field())
    table = handle.read_arrow_reader().read_all()
    assert table.schema.field("v").metadata == EXTENSION
    assert table.column("v").to_pylist() == ROWS * copies
    assert table.column("id").to_pylist() == list(range(2 * copies))


def test_a_wkb_column_keeps_its_type_and_metadata_through_rewrites(tmp_path):
    point = struct.pack("<BIdd", 1, 1, 1.0, 2.0)
    wkb = {b"ARROW:extension:name": b"geoarrow.wkb", b"ARROW:extension:metadata": b'{"crs":"EPSG:4326"}'}
    table = pa.table([pa.array([point], pa.binary())],
                     schema=pa.schema([pa.field("g", pa.binary(), metadata=wkb)], metadata={b"app": b"1"}))
    path = tmp_path / "shapes.parquet"
    handle = IOBase(str(path))
    handle.overwrite_arrow_table(table)
    handle.overwrite_arrow_table(table)
    handle.append_arrow_table(table)
    assert str(pq.ParquetFile(path).schema.column(0).logical_type) == "Geometry(crs=EPSG:4326)"
    schema = pq.read_schema(path)
    assert schema.field("g").metadata == wkb and schema.metadata[b"app"] == b"1"
    assert pq.read_table(path).column("g").to_pylist() == [point, point]
    assert handle.read_parquet_statistics()["row_groups"][0]["columns"][0]["geospatial"]["geometry_types"] == [1]


WIDE = pa.struct([pa.field("value", pa.binary()), pa.field("metadata", pa.binary(), nullable=False),
                  pa.field("x", pa.int32())])


@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".arrow"])
@pytest.mark.parametrize("write", ["write_arrow", "overwrite_arrow_table"])
def test_a_variant_group_with_a_further_child_keeps_it_in_its_place(tmp_path, suffix, write):
    rows = [{"value": row["value"], "metadata": row["metadata"], "x": i} for i, row in enumerate(ROWS)]
    table = pa.table([pa.array(rows, WIDE)], schema=pa.schema([pa.field("v", WIDE, metadata=EXTENSION)]))
    path = tmp_path / f"wide{suffix}"
    getattr(IOBase(str(path)), write)(table)
    if suffix == ".parquet":
        stored = pq.read_table(path)
        group = pq.ParquetFile(path).schema_arrow.field("v")
        assert [pq.ParquetFile(path).schema.column(i).name for i in range(3)] == ["value", "metadata", "x"]
    else:
        stored = (pa.ipc.open_stream if suffix == ".arrows" else pa.ipc.open_file)(path.read_bytes()).read_all()
        group = stored.schema.field("v")
    assert group.type == WIDE
    assert stored.column("v").to_pylist() == rows
    assert IOBase(str(path)).read_arrow_reader().read_all().column("v").to_pylist() == rows
