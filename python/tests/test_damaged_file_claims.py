"""What a damaged file states about itself is weighed before it is used: the
decoded sizes a compressed IPC body claims, metadata bytes that are no text,
and a stored Arrow schema that does not decode. Each file is written by
pyarrow and, where pyarrow writes no such damage, has one field overwritten."""
import base64
import struct

import pyarrow as pa
import pyarrow.ipc as ipc
import pyarrow.parquet as pq
import pytest

import kestrum._native as native

HUGE = struct.pack("<q", 3 * 10**16)


def compressed_ipc(path, file_format):
    table = pa.table({"x": pa.array(range(50), pa.int64()), "s": [f"v{i}" for i in range(50)]})
    options = ipc.IpcWriteOptions(compression="zstd")
    opener = ipc.new_file if file_format else ipc.new_stream
    with opener(path, table.schema, options=options) as writer:
        writer.write_table(table)
    return table


# A compressed buffer opens on the size it decodes to: an 8-byte claim of
# 3e16 bytes is refused as invalid data, never handed to an allocation that
# raises MemoryError (which `except ValueError` misses).
@pytest.mark.parametrize("suffix", ["arrows", "arrow"])
def test_a_compressed_body_claiming_more_than_it_can_expand_to_is_invalid(tmp_path, suffix):
    path = tmp_path / f"t.{suffix}"
    table = compressed_ipc(path, suffix == "arrow")
    assert native.IOBase(str(path)).read_arrow_reader().read_all().equals(table)
    data = bytearray(path.read_bytes())
    # The column "s" compresses its values buffer; its 8-byte size prefix
    # precedes the zstd frame's magic.
    magic = b"\x28\xb5\x2f\xfd"
    frames = [i for i in range(len(data)) if data[i : i + 4] == magic]
    assert frames
    data[frames[-1] - 8 : frames[-1]] = HUGE
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="to state at most 67108864 decoded bytes, got 3"):
        native.IOBase(str(path)).read_arrow_reader().read_all()


def non_text_key_files(tmp_path):
    field = pa.field("x", pa.int64(), metadata={b"k\xff": b"v\xfe"})
    table = pa.table({"x": [1]}, schema=pa.schema([field]))
    pq.write_table(table, tmp_path / "child.parquet")
    with ipc.new_stream(tmp_path / "child.arrows", table.schema) as writer:
        writer.write_table(table)
    root = pa.table({"x": [1]}).replace_schema_metadata({b"k\xff": b"v\xfe"})
    pq.write_table(root, tmp_path / "root.parquet")
    with ipc.new_stream(tmp_path / "root.arrows", root.schema) as writer:
        writer.write_table(root)
    return {"child.parquet": "x", "child.arrows": "x", "root.parquet": None, "root.arrows": None}


# Metadata is text: bytes of a stored key or value that are no UTF-8 read as
# U+FFFD, at the root as in a child and as Field.from_arrow reads them, so
# that str(), into_json() and the metadata itself answer (they raised
# UnicodeDecodeError).
def test_metadata_bytes_that_are_no_text_read_as_replacement_characters(tmp_path):
    for name, child in non_text_key_files(tmp_path).items():
        root = native.IOBase(str(tmp_path / name)).read_arrow_field()
        field = root[child] if child else root
        assert dict(field.metadata) == {"k\ufffd": "v\ufffd"}, name
        assert "k\ufffd" in str(root) and "k\ufffd" in root.into_json()
    imported = native.Field.from_arrow(pa.field("x", pa.int64(), metadata={b"k\xff": b"v\xfe"}))
    assert dict(imported.metadata) == {"k\ufffd": "v\ufffd"}


def test_a_stored_arrow_schema_that_does_not_decode_names_the_file(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(pa.table({"x": [1], "s": ["a"]}), path)
    stored = pq.read_metadata(path).metadata[b"ARROW:schema"]
    spoiled = bytearray(base64.b64decode(stored))
    spoiled[8:] = bytes(len(spoiled) - 8)
    raw = path.read_bytes()
    path.write_bytes(raw.replace(stored, base64.b64encode(bytes(spoiled))))
    with pytest.raises(OSError):
        pq.read_table(path)
    for read in (lambda h: h.read_arrow_field(), lambda h: h.read_arrow_reader().read_all()):
        with pytest.raises(ValueError, match=f"{path.as_uri()}: .*flatbuffers"):
            read(native.IOBase(str(path)))
