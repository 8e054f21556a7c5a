"""Every handle kind that stores bytes (local paths and files, foreign
filesystems over pyarrow's LocalFileSystem, its memory filesystem and an
fsspec memory filesystem, buffers, page caches, zip members, gzip- and
zstd-coded files, objects on moto, the Google emulator and Azurite) against
every encoding beside Arrow IPC and Parquet (whose tables are in
test_record_reads and test_record_writes): Avro containers, plain text
lines, JSON, JSON lines, YAML and TOML documents. Each cell is written by
kestrum and read by the encoding's peer (fastavro, plain Python line
reading, json, PyYAML, tomllib), and written by the peer and read by
kestrum, equal both ways."""
import datetime
import io
import json
import tomllib

import fastavro
import pyarrow as pa
import pytest
import yaml

import kestrum._native as native
from store_servers import TOOL
from test_object_store_classes import gcs_store  # noqa: F401 (the store fixture)
from test_record_reads import put_object
from test_record_writes import KINDS, STORE_HANDLES, azure_handle, gcs_handle, s3_handle  # noqa: F401 (fixtures)

TABLE = pa.table({"id": pa.array(range(12), pa.int64()), "name": [f"n{i}" if i % 4 else None for i in range(12)]})
ROWS = TABLE.to_pylist()
AVRO_SCHEMA = {"type": "record", "name": "row", "fields": [
    {"name": "id", "type": "long"}, {"name": "name", "type": ["null", "string"]}]}
LINES = ["first line", "caf\u00e9 au lait", "  padded  ", "last"]
DOCUMENT = {"title": "caf\u00e9", "n": 3, "xs": [1, 2.5, True], "nested": {"k": "v", "when": "2024-01-02"}}


# TOML holds no null: its rows are the ones without.
FULL_ROWS = [row for row in ROWS if row["name"] is not None]


def toml_rows_text(rows):
    return "".join(f"[[row]]\nid = {row['id']}\nname = {json.dumps(row['name'])}\n" for row in rows)


def fastavro_bytes(rows):
    sink = io.BytesIO()
    fastavro.writer(sink, AVRO_SCHEMA, rows, codec="deflate")
    return sink.getvalue()


def toml_text(document):
    """The document as TOML, written by hand the way a person would."""
    lines = [f"title = {json.dumps(document['title'])}", f"n = {document['n']}", "xs = [1, 2.5, true]",
             "[nested]", f"k = {json.dumps(document['nested']['k'])}", f"when = \"{document['nested']['when']}\""]
    return "\n".join(lines) + "\n"


def read_avro(handle):
    return handle.read_arrow_reader().read_all().to_pylist()


def read_text_bodies(handle):
    return handle.read_arrow_reader().read_all().column("body").to_pylist()


# Each encoding: (name suffix, media type, kestrum writes, peer reads stored
# bytes, peer bytes, kestrum reads, what both sides hold).
ENCODINGS = {
    "avro": (".avro", "application/avro",
             lambda h: h.overwrite_arrow_table(TABLE),
             lambda data: list(fastavro.reader(io.BytesIO(data))),
             lambda: fastavro_bytes(ROWS), read_avro, ROWS),
    "text": (".txt", "text/plain",
             lambda h: h.overwrite_arrow_table(pa.table({"body": LINES})),
             lambda data: data.decode().splitlines(),
             lambda: ("\n".join(LINES) + "\n").encode(), read_text_bodies, LINES),
    "json": (".json", "application/json",
             lambda h: h.write_scalar(DOCUMENT),
             lambda data: json.loads(data),
             lambda: json.dumps(DOCUMENT).encode(), lambda h: h.read_scalar(), DOCUMENT),
    "json rows": (".json", "application/json",
                  lambda h: h.write_arrow(TABLE),
                  lambda data: json.loads(data),
                  lambda: json.dumps(ROWS).encode(), lambda h: h.read_scalar(), ROWS),
    "json lines": (".ndjson", "application/x-ndjson",
                   lambda h: h.write_arrow(TABLE),
                   lambda data: [json.loads(line) for line in data.decode().splitlines()],
                   lambda: "".join(json.dumps(row) + "\n" for row in ROWS).encode(),
                   lambda h: h.read_scalar(), ROWS),
    "yaml": (".yaml", "application/yaml",
             lambda h: h.write_scalar(DOCUMENT),
             lambda data: yaml.safe_load(data),
             lambda: yaml.safe_dump(DOCUMENT).encode(), lambda h: h.read_scalar(), DOCUMENT),
    "yaml rows": (".yaml", "application/yaml",
                  lambda h: h.write_arrow(TABLE),
                  lambda data: list(yaml.safe_load_all(data)),
                  # One document holding the list: a stream of several is
                  # refused by the one-document read.
                  lambda: yaml.safe_dump(ROWS).encode(), lambda h: h.read_scalar(), ROWS),
    "toml rows": (".toml", "application/toml",
                  lambda h: h.write_arrow(pa.Table.from_pylist(FULL_ROWS)),
                  lambda data: tomllib.loads(data.decode()),
                  lambda: toml_rows_text(FULL_ROWS).encode(), lambda h: h.read_scalar(), {"row": FULL_ROWS}),
    "toml": (".toml", "application/toml",
             lambda h: h.write_scalar(DOCUMENT),
             lambda data: tomllib.loads(data.decode()),
             lambda: toml_text(DOCUMENT).encode(), lambda h: h.read_scalar(), DOCUMENT),
}


def opened(kind, tmp_path, suffix, media):
    """A handle of the kind and its stored bytes; a nameless one is told what it holds."""
    handle, stored, extra = KINDS[kind](tmp_path, suffix)
    if "options" in extra:
        handle.media_type = media
    return handle, stored


@pytest.mark.parametrize("encoding", list(ENCODINGS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_kestrum_writes_what_the_peer_reads_and_reads_what_it_writes(tmp_path, kind, encoding):
    suffix, media, ours_write, peer_read, peer_bytes, ours_read, expected = ENCODINGS[encoding]
    handle, stored = opened(kind, tmp_path, suffix, media)
    ours_write(handle)
    assert peer_read(stored()) == expected
    # The peer's bytes, written through a fresh handle of the same kind.
    for leftover in tmp_path.iterdir():
        leftover.unlink()
    handle, stored = opened(kind, tmp_path, suffix, media)
    handle.write_bytes(peer_bytes())
    got = ours_read(handle)
    assert got == expected


def read_rows(handle):
    return handle.read_arrow().into_arrow_reader().read_all().to_pylist()


# The documents that hold rows, read back as records: what kestrum wrote and
# what the peer wrote give the same rows.
ROW_DOCUMENTS = {"json rows": ROWS, "json lines": ROWS, "yaml rows": ROWS, "toml rows": FULL_ROWS}


@pytest.mark.parametrize("encoding", list(ROW_DOCUMENTS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_documents_of_rows_read_as_records(tmp_path, kind, encoding):
    suffix, media, ours_write, _, peer_bytes, _, _ = ENCODINGS[encoding]
    handle, _ = opened(kind, tmp_path, suffix, media)
    ours_write(handle)
    assert read_rows(handle) == ROW_DOCUMENTS[encoding]
    for leftover in tmp_path.iterdir():
        leftover.unlink()
    handle, _ = opened(kind, tmp_path, suffix, media)
    handle.write_bytes(peer_bytes())
    assert read_rows(handle) == ROW_DOCUMENTS[encoding]


@pytest.mark.parametrize("text,media,expected", [
    # Every value of the text is a row; one sequence gives its items.
    ('{"a": 1} {"a": 2}', "application/json", [{"a": 1}, {"a": 2}]),
    ('{"a": 1}', "application/json", [{"a": 1}]),
    ('[{"a": 1}, {"a": 2}]\n', "application/x-ndjson", [{"a": 1}, {"a": 2}]),
    ("a: 1\n---\na: 2\n", "application/yaml", [{"a": 1}, {"a": 2}]),
    ("- a: 1\n- a: 2\n", "application/yaml", [{"a": 1}, {"a": 2}]),
    # A TOML document without rows under "row" is itself the one row.
    ('title = "x"\n[[trades]]\na = 1\n', "application/toml", None),
])
def test_the_rows_a_document_holds(text, media, expected):
    handle = native.IOBase.from_bytes(text.encode())
    handle.media_type = media
    rows = read_rows(handle)
    if expected is None:
        assert len(rows) == 1
    else:
        assert rows == expected


def test_a_toml_document_reads_its_rows_under_the_declared_root():
    handle = native.IOBase.from_bytes(b'[[trades]]\nid = 1\n[[trades]]\nid = 2\n')
    handle.media_type = "application/toml"
    assert read_rows(handle) == [{"trades": [{"id": 1}, {"id": 2}]}]
    options = native.RecordOptions("application/vnd.apache.arrow.stream")
    options.field = pa.schema([("id", pa.int64())])
    options.name = "trades"
    assert handle.read_arrow(options=options).into_arrow_reader().read_all().to_pylist() == [{"id": 1}, {"id": 2}]


def test_an_empty_document_infers_no_rows_and_declared_ones_are_typed():
    handle = native.IOBase.from_bytes(b"")
    handle.media_type = "application/x-ndjson"
    with pytest.raises(ValueError):
        read_rows(handle)
    options = native.RecordOptions("application/vnd.apache.arrow.stream")
    options.field = pa.schema([("id", pa.int64())])
    assert handle.read_arrow(options=options).into_arrow_reader().read_all().to_pylist() == []
    handle = native.IOBase.from_bytes(b'{"id": 1}\n{"id": null}\n')
    handle.media_type = "application/x-ndjson"
    options.field = pa.schema([pa.field("id", pa.int64(), nullable=False)])
    # JSON lines stream in runs of lines: the refusal comes with the rows.
    with pytest.raises(ValueError, match="non-nullable field received null"):
        handle.read_arrow(options=options).into_arrow_reader().read_all()
    # Bytes that are no UTF-8 text are refused, not read as rows.
    handle = native.IOBase.from_bytes(b'[[row]]\nname = "caf\xe9"\n')
    handle.media_type = "application/toml"
    with pytest.raises(ValueError, match="(?i)utf-8"):
        read_rows(handle)


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("encoding", list(ENCODINGS))
@pytest.mark.parametrize("store", STORE_HANDLES)
def test_objects_hold_every_encoding_both_ways(request, store, encoding):
    suffix, media, ours_write, peer_read, peer_bytes, ours_read, expected = ENCODINGS[encoding]
    make = request.getfixturevalue(store)
    key = f"encodings/{request.node.name}{suffix}".replace("[", "-").replace("]", "").replace(" ", "-")
    ours_write(make(key))
    assert peer_read(make(key).read_bytes()) == expected
    make(key).write_bytes(peer_bytes())
    assert ours_read(make(key)) == expected


# Objects another client uploaded (the store tool) read equal too.
@pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")
@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("encoding", list(ENCODINGS))
def test_google_objects_the_peers_wrote_read_equal(request, tmp_path, encoding):
    suffix, media, ours_write, peer_read, peer_bytes, ours_read, expected = ENCODINGS[encoding]
    handle = put_object(request.getfixturevalue("gcs_store"), f"{tmp_path.name}/data{suffix}", peer_bytes())
    assert ours_read(handle) == expected


def test_a_toml_date_reads_as_tomllib_gives_it():
    handle = native.IOBase.from_bytes(b"when = 2024-01-02\n")
    handle.media_type = "application/toml"
    assert handle.read_scalar() == tomllib.loads("when = 2024-01-02\n") == {"when": datetime.date(2024, 1, 2)}


def test_encoding_settings_given_as_keywords_reach_the_peers(tmp_path):
    handle = native.IOBase(str(tmp_path / "t.avro"))
    marker = bytes(range(16))
    handle.overwrite_arrow_table(TABLE, block_codec="zstandard", sync_marker=marker)
    with open(tmp_path / "t.avro", "rb") as stored:
        container = fastavro.reader(stored)
        assert container.codec == "zstandard" and list(container) == ROWS
    assert (tmp_path / "t.avro").read_bytes()[-16:] == marker
    parquet = native.IOBase(str(tmp_path / "t.parquet"))
    parquet.overwrite_arrow_table(TABLE, key_value_metadata={"origin": "keyword"})
    import pyarrow.parquet as pq

    assert pq.read_metadata(tmp_path / "t.parquet").metadata[b"origin"] == b"keyword"
    # Each keyword is checked by the options class's own setter.
    with pytest.raises(ValueError, match=r"\$.block_codec: expected Avro options to set a block codec"):
        parquet.overwrite_arrow_table(TABLE, block_codec="zstandard")
    with pytest.raises(ValueError):
        handle.overwrite_arrow_table(TABLE, sync_marker=b"short")
