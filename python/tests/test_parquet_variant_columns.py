"""A variant column is stored as a Parquet group annotated VARIANT and reads
back as a variant column, through the stored field and through the rows:
the footer keeps no Arrow schema, so the annotation is all a reader has."""
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase

EXTENSION = {b"ARROW:extension:name": b"arrow.parquet.variant", b"ARROW:extension:metadata": b""}
STORAGE = pa.struct([pa.field("metadata", pa.binary(), nullable=False), pa.field("value", pa.binary(), nullable=False)])
# Variant metadata with no keys; the values are the integers 5 and 7 (int8 primitives).
ROWS = [{"metadata": b"\x01\x00\x00", "value": b"\x0c\x05"}, {"metadata": b"\x01\x00\x00", "value": b"\x0c\x07"}]


def variant_table(copies):
    return pa.table([pa.array(range(2 * copies), pa.int64()), pa.array(ROWS * copies, STORAGE)],
                    schema=pa.schema([pa.field("id", pa.int64()), pa.field("v", STORAGE, metadata=EXTENSION)]))


# Many rows take the read by column chunks, decoded on worker threads.
@pytest.mark.parametrize("copies", [1, 400_000], ids=["whole read", "chunked read"])
def test_a_stored_variant_column_reads_back_as_one(tmp_path, copies):
    stored = tmp_path / "variant.parquet"
    IOBase(str(stored)).overwrite_arrow_table(variant_table(copies))
    assert "(Variant(1))" in str(pq.ParquetFile(stored).schema)
    handle = IOBase(str(stored))
    assert "variant" in str(handle.read_arrow_field())
    table = handle.read_arrow_reader().read_all()
    assert table.schema.field("v").metadata == EXTENSION
    assert table.column("v").to_pylist() == ROWS * copies
    assert table.column("id").to_pylist() == list(range(2 * copies))
