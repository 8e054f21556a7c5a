"""Structured documents read as record rows (IOBase.read_arrow over JSON,
JSON lines, YAML and TOML content), checked against json, PyYAML and
tomllib on the same bytes, and documents written from rows read back."""

import codecs
import gzip
import json
import tomllib
import zlib

import pyarrow as pa
import pytest
import yaml

from kestrum._native import Field, IOBase


def handle(content, media):
    h = IOBase.from_bytes(content)
    h.media_type = media
    return h


def rows_of(h, **options):
    return h.read_arrow(**options).into_arrow_reader().read_all().to_pylist()


def json_rows(text):
    values, at, decoder = [], 0, json.JSONDecoder()
    text = text.strip()
    while at < len(text):
        value, at = decoder.raw_decode(text, at)
        values.append(value)
        while at < len(text) and text[at].isspace():
            at += 1
    return values[0] if len(values) == 1 and isinstance(values[0], list) else values


def yaml_rows(text):
    docs = list(yaml.safe_load_all(text))
    return docs[0] if len(docs) == 1 and isinstance(docs[0], list) else docs


def ndjson_rows(text):
    values = [json.loads(line) for line in text.splitlines() if line.strip()]
    return values[0] if len(values) == 1 and isinstance(values[0], list) else values


def toml_rows(text, root="row"):
    doc = tomllib.loads(text)
    return doc[root] if isinstance(doc.get(root), list) else [doc]


CASES = [
    # (media, text, peer): the rows the peer reads from the same text
    ("application/json", '[{"a": 1, "b": "x"}, {"a": 2, "b": null}]', json_rows),
    ("application/json", '{"a": 1, "b": "caf\u00e9"} {"a": 2, "b": "y"}\n{"a": 3, "b": "z"}', json_rows),
    ("application/json", '{"a": 1, "b": [1, 2]}', json_rows),
    ("application/x-ndjson", '{"a": 1, "n": {"k": "v"}}\n\n{"a": 2, "n": {"k": "w"}}\n', ndjson_rows),
    ("application/x-ndjson", '[{"a": 1}, {"a": 2}]\n', ndjson_rows),
    ("application/yaml", "a: 1\nb: x\n---\na: 2\nb: y\n", yaml_rows),
    ("application/yaml", "- a: 1\n- a: 2\n- a: 3\n", yaml_rows),
    ("application/yaml", "a: 1\nb: [true, false]\n", yaml_rows),
    ("application/toml", "[[row]]\na = 1\n[[row]]\na = 2\n", toml_rows),
    ("application/toml", 'title = "t"\nn = 3\n', toml_rows),
]


@pytest.mark.parametrize("media, text, peer", CASES)
def test_documents_read_as_rows_as_the_peers_read_them(media, text, peer):
    assert rows_of(handle(text.encode(), media)) == peer(text)


def test_toml_rows_under_the_declared_field_name():
    text = "[[data]]\na = 1\n[[data]]\na = 2\n"
    root = Field.from_arrow(pa.field("data", pa.struct([("a", pa.int64())]), nullable=False))
    assert rows_of(handle(text.encode(), "application/toml"), field=root) == toml_rows(text, "data")
    # Without the declared name the whole document is the one row.
    assert rows_of(handle(text.encode(), "application/toml")) == [tomllib.loads(text)]


def test_declared_field_types_the_rows():
    root = Field.from_arrow(pa.field("row", pa.struct([("a", pa.int32()), ("b", pa.string())]), nullable=False))
    table = handle(b'[{"a": 1, "b": "x"}, {"a": 2}]', "application/json").read_arrow(field=root)
    got = table.into_arrow_reader().read_all()
    assert got.schema.field("a").type == pa.int32()
    assert got.to_pylist() == [{"a": 1, "b": "x"}, {"a": 2, "b": None}]


@pytest.mark.parametrize(
    "content",
    [
        gzip.compress(b'[{"a": 1}, {"a": 2}]'),
        zlib.compress(b'[{"a": 1}, {"a": 2}]'),
        codecs.BOM_UTF16_LE + '[{"a": 1}, {"a": 2}]'.encode("utf-16-le"),
        codecs.BOM_UTF8 + b'[{"a": 1}, {"a": 2}]',
    ],
    ids=["gzip", "zlib", "utf16-mark", "utf8-mark"],
)
def test_coding_and_charset_come_from_the_content(content):
    # The declared type says JSON; the bytes say how they are coded.
    assert rows_of(handle(content, "application/json")) == [{"a": 1}, {"a": 2}]


def test_declared_charset_decodes_the_content():
    content = '[{"a": "caf\u00e9"}]'.encode("utf-16-be")
    assert rows_of(handle(content, "application/json;charset=utf-16be")) == [{"a": "caf\u00e9"}]


def test_refusals():
    with pytest.raises(ValueError, match="cannot infer a Struct Field from empty rows"):
        rows_of(handle(b"", "application/json"))
    with pytest.raises(ValueError, match="positional Sequence rows cannot infer field names"):
        rows_of(handle(b"[1, 2]", "application/json"))
    # Two top-level arrays are two rows, each a sequence: not unfolded.
    with pytest.raises(ValueError, match="positional Sequence rows cannot infer field names"):
        rows_of(handle(b'[{"a": 1}] [{"a": 2}]', "application/json"))
    with pytest.raises(ValueError, match="every sequence item must name one datatype"):
        rows_of(handle(b'[{"a": 1}, {"a": "x"}]', "application/json"))
    with pytest.raises(ValueError):
        rows_of(handle(b"{", "application/json"))
    # With a declared field an empty content is an empty column.
    root = Field.from_arrow(pa.field("row", pa.struct([("a", pa.int64())]), nullable=False))
    assert rows_of(handle(b"", "application/json"), field=root) == []


@pytest.mark.parametrize(
    "name",
    ["t.json", "t.ndjson", "t.yaml", "t.json.gz"],
)
def test_rows_written_as_documents_read_back(tmp_path, name):
    table = pa.table({"a": [1, 2, 3], "b": ["x", "caf\u00e9", None], "c": [[1], [], [2, 3]]})
    target = IOBase(str(tmp_path / name))
    target.write_arrow(table)
    got = IOBase(str(tmp_path / name)).read_arrow().into_arrow_reader().read_all()
    assert got.to_pylist() == table.to_pylist()


def test_toml_rows_round_trip_under_a_declared_root(tmp_path):
    table = pa.table({"a": [1, 2], "b": ["x", "y"]})
    path = str(tmp_path / "t.toml")
    IOBase(path).write_arrow(table)
    root = Field.from_arrow(pa.field("row", pa.struct([("a", pa.int64()), ("b", pa.string())]), nullable=False))
    assert rows_of(IOBase(path), field=root) == table.to_pylist()


def plain(t, signed=False):
    """The type with nullable children and small layouts, to compare inferred
    types whose nullability and offset widths legitimately differ."""
    if pa.types.is_struct(t):
        return pa.struct([pa.field(f.name, plain(f.type, signed)) for f in t])
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        return pa.list_(plain(t.value_type, signed))
    if pa.types.is_large_string(t) or pa.types.is_string_view(t):
        return pa.string()
    if signed and t == pa.uint64():
        return pa.int64()
    return t


MIXED_LINES = [
    {"id": 1, "x": 1.5, "name": "a", "ok": True, "tags": ["p", "q"], "pt": {"a": 1, "b": "u"}},
    {"id": 2, "x": 2, "name": None, "ok": False, "tags": [], "pt": {"a": 2, "b": None}},
    {"id": 3, "x": -0.25, "name": "caf\u00e9", "ok": None, "tags": None, "pt": None},
    {"id": 4, "x": None, "name": "d", "ok": True, "tags": ["r"], "pt": {"a": 4, "b": "w"}},
]


def test_json_lines_rows_and_types_match_pyarrow_and_polars():
    # A whole number in a float column ("2", as many writers spell 2.0) is
    # that float, as the peers read it.
    import io

    import polars as pl
    import pyarrow.json as pj

    text = ("\n".join(json.dumps(line) for line in MIXED_LINES) + "\n").encode()
    ours = handle(text, "application/x-ndjson").read_arrow().into_arrow_reader().read_all()
    for peer in (pj.read_json(io.BytesIO(text)), pl.read_ndjson(io.BytesIO(text)).to_arrow()):
        # Records hold their members in name order here.
        assert sorted(ours.column_names) == sorted(peer.column_names)
        assert ours.select(peer.column_names).to_pylist() == peer.to_pylist()
        for name in peer.column_names:
            assert plain(ours.schema.field(name).type, signed=True) == plain(peer.schema.field(name).type), name
    # Integers without a minus read as unsigned here; the peers' are signed.
    assert ours.schema.field("id").type == pa.uint64()
    assert ours.schema.field("x").type == pa.float64()
    # A declared float column takes whole numbers too.
    root = Field.from_arrow(pa.field("row", pa.struct([("x", pa.float32())]), nullable=False))
    assert rows_of(handle(b'{"x": 2}\n{"x": 0.5}\n', "application/x-ndjson"), field=root) == [{"x": 2.0}, {"x": 0.5}]


SIGNS = [
    # (media, text, the type of column "a", its values): non-negative whole
    # numbers read as u64 and negative ones as i64; a column of both holds both.
    ("application/x-ndjson", '{"a": 2}\n{"a": 3}\n', pa.uint64(), [2, 3]),
    ("application/x-ndjson", '{"a": 2}\n{"a": -1}\n{"a": null}\n', pa.int64(), [2, -1, None]),
    ("application/x-ndjson", '{"a": -1}\n{"a": 9223372036854775807}\n', pa.int64(), [-1, 2**63 - 1]),
    ("application/x-ndjson", '{"a": -1}\n{"a": 9223372036854775808}\n', pa.decimal128(19, 0), [-1, 2**63]),
    ("application/x-ndjson", '{"a": 18446744073709551615}\n{"a": -1}\n', pa.decimal128(20, 0), [2**64 - 1, -1]),
    ("application/x-ndjson", '{"a": [1, -2]}\n{"a": [3]}\n', pa.list_(pa.field("item", pa.int64(), False)), [[1, -2], [3]]),
    ("application/json", '[{"a": 2}, {"a": -1}]', pa.int64(), [2, -1]),
    ("application/json", '{"a": {"b": 5}} {"a": {"b": -5}}', pa.struct([pa.field("b", pa.int64(), False)]),
     [{"b": 5}, {"b": -5}]),
    ("application/yaml", "- a: 2\n- a: -1\n", pa.int64(), [2, -1]),
    ("application/toml", "[[row]]\na = 2\n[[row]]\na = -1\n", pa.int64(), [2, -1]),
]


@pytest.mark.parametrize("media, text, dtype, values", SIGNS)
def test_integer_columns_of_both_signs_read(media, text, dtype, values):
    table = handle(text.encode(), media).read_arrow().into_arrow_reader().read_all()
    assert table.schema.field("a").type == dtype
    # A decimal of scale 0 compares equal to its integer.
    assert table.column("a").to_pylist() == values


def test_integer_columns_of_both_signs_read_as_the_peers_read_them():
    import io

    import polars as pl
    import pyarrow.json as pj

    text = b'{"n": 2, "m": -3}\n{"n": -1, "m": 4}\n{"n": 7, "m": null}\n'
    ours = handle(text, "application/x-ndjson").read_arrow().into_arrow_reader().read_all()
    for peer in (pj.read_json(io.BytesIO(text)), pl.read_ndjson(io.BytesIO(text)).to_arrow()):
        assert ours.select(peer.column_names).to_pylist() == peer.to_pylist()
        for name in peer.column_names:
            assert ours.schema.field(name).type == peer.schema.field(name).type == pa.int64()


def test_json_lines_record_reads_are_held_to_the_document_limits():
    # Every line is a row, past 1,024 too (once refused as "document limit
    # exceeded"), typed or inferred; the byte total is a limit of the whole
    # read; depth and nodes are limits of each line.
    for count in (1024, 1025, 20_000):
        lines = b"".join(b'{"a": %d}\n' % i for i in range(count))
        assert rows_of(handle(lines, "application/x-ndjson")) == [{"a": i} for i in range(count)]
    root = Field.from_arrow(pa.field("row", pa.struct([("a", pa.int64())]), nullable=False))
    assert len(rows_of(handle(b'{"a": -1}\n' * 1025, "application/x-ndjson"), field=root)) == 1025
    # Rows the direct road leaves to the road through values (whole numbers
    # past 64 bits) are as many.
    assert rows_of(handle(b'{"a": 18446744073709551616}\n' * 1025, "application/x-ndjson")) == [{"a": 2**64}] * 1025
    def deep(n):
        return b'{"a": ' + b"[" * n + b"]" * n + b"}\n"

    # 128 levels pass the reader (and then meet the inference's own limit).
    with pytest.raises(ValueError, match="value nesting exceeds the hard limit of 64"):
        rows_of(handle(deep(127) * 2, "application/x-ndjson"))
    # The innermost array of deep(129) stands at depth 130, past 128.
    with pytest.raises(ValueError, match="invalid json data at byte 133: nesting depth limit exceeded"):
        rows_of(handle(deep(129), "application/x-ndjson"))

    def wide(n):
        return b'{"a": [' + b",".join([b"1"] * n) + b"]}\n"

    # The node count bounds what aliases can make of a short input, not the
    # size of ordinary data: lines of a million nodes and more are rows.
    assert len(rows_of(handle(wide(999_997) * 2, "application/x-ndjson"))) == 2
    assert len(rows_of(handle(wide(1_500_000), "application/x-ndjson"))) == 1


def test_wide_rows_cost_time_in_proportion_to_their_width():
    # Looking each member up by name among the row's members, and keeping
    # them in order, once compared every pair: 200,000 members took many minutes.
    width = 200_000
    rows = [{f"k{(i * 7919) % width}": i for i in range(width)}, {"k1": -1}]
    data = "".join(json.dumps(row) + "\n" for row in rows).encode()
    probe = (
        "import sys\n"
        "from kestrum._native import IOBase\n"
        "h = IOBase.from_bytes(sys.stdin.buffer.read())\n"
        "h.media_type = 'application/x-ndjson'\n"
        "t = h.read_arrow().into_arrow_reader().read_all()\n"
        "print(t.num_rows, t.num_columns, t.column('k1').to_pylist())\n"
    )
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", probe], input=data, capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr.decode()[-500:]
    expected_k1 = next(i for i in range(width) if (i * 7919) % width == 1)
    assert run.stdout.decode().split() == ["2", str(width), f"[{expected_k1},", "-1]"]


PEER_LINES = [
    # JSON lines texts that pyarrow.json reads to the same rows
    b'{"a": {"b": {"c": 1}}, "d": [1, 2]}\n{"a": {"b": {"c": 2}}, "d": []}\n',
    b'{"a": 1, "b": null}\n{"a": null, "b": "x"}\n{"b": "y"}\n',
    b'{"x": 1}\n{"x": 2.5}\n{"x": -3}\n',
    b'{"n": 9223372036854775807}\n{"n": -9223372036854775808}\n',
    b'{"s": "caf\\u00e9 \\u4e2d \\"q\\" \\\\ \\/ \\t"}\n{"s": "\xe2\x82\xac"}\n',
    b'{"s": "\\ud83d\\ude00"}\n{"s": "\xf0\x9f\x98\x80"}\n',
    b'\n{"a": 1}\r\n\n  \n{"a": 2}\n\n',
    b'{"a": [[1], [2, 3]], "b": [{"c": "x"}]}\n{"a": [], "b": [{"c": null}]}\n',
    b'{"z": true, "y": ["t", "u"], "w": {"v": 0.5}}\n{"z": null, "y": null, "w": null}\n',
    # (With a null item in a list of strings beside other columns the peer
    # builds a column it cannot read back, so such lists are checked above.)
]


@pytest.mark.parametrize("text", PEER_LINES, ids=range(len(PEER_LINES)))
def test_json_lines_rows_as_pyarrow_json_reads_them(text):
    import io

    import pyarrow.json as pj

    ours = handle(text, "application/x-ndjson").read_arrow().into_arrow_reader().read_all()
    peer = pj.read_json(io.BytesIO(text))
    assert sorted(ours.column_names) == sorted(peer.column_names)
    assert ours.select(peer.column_names).to_pylist() == peer.to_pylist()


@pytest.mark.parametrize(
    "text, message",
    [
        # The peer reads the first as floats; here whole numbers past 64 bits
        # are decimals of scale 0.
        (b'{"n": 18446744073709551616}\n', None),
        (b'{"a": 1, "a": 2}\n', "invalid json data at byte 9: JSON object contains a duplicate key"),
        (b'{"a": 1}\n{"a": "x"}\n', "every sequence item must name one datatype"),
        (b'{"a": 1}\n{"a": \n', "invalid json data at byte 15: unexpected end of JSON input"),
        (b'{"a": "\\ud800"}\n', "invalid json data at byte 13: unexpected end of hex escape at line 1 column 8"),
        (b"\n\n", "cannot infer a Struct Field from empty rows; pass a Struct Field"),
    ],
)
def test_json_lines_rows_past_the_peer(text, message):
    h = handle(text, "application/x-ndjson")
    if message is None:
        assert rows_of(h) == [{"n": 2**64}]
        return
    with pytest.raises(ValueError, match=message):
        rows_of(h)


@pytest.mark.parametrize("declared", [False, True], ids=["inferred", "declared"])
def test_a_json_lines_file_of_one_array_line_reads_as_its_items(tmp_path, declared):
    # A stored file takes the streamed road; it gives the rows a whole read gives.
    text = b'[{"a": 1}, {"a": 2}]\n'
    stored = tmp_path / "rows.jsonl"
    stored.write_bytes(text)
    options = {}
    if declared:
        options["field"] = Field.from_arrow(pa.field("row", pa.struct([("a", pa.int64())]), nullable=False))
    assert rows_of(IOBase(str(stored)), **options) == [{"a": 1}, {"a": 2}]
    assert rows_of(handle(text, "application/x-ndjson"), **options) == [{"a": 1}, {"a": 2}]
