"""Documents held whole by storage handles: IOBase.read_scalar and
IOBase.write_scalar over local files and memory buffers, checked against
Python's json module, PyYAML and tomllib on the same bytes."""

import datetime
import gzip
import json
import tomllib

import pytest
import yaml

from kestrum._native import Field, IOBase, Scalar

VALUES = [
    {"name": "caf\u00e9", "n": 3, "xs": [1, 2.5, None, True], "nested": {"k": "v"}},
    {"yes": "no", "on": "off", "y": "n", "true": "false", "empty": "", "quote": 'a"b\\c\n'},
    {"big": 2**63 + 5, "neg": -(2**63), "huge": 2**100, "tiny": 5e-324, "round": 0.1},
    {"deep": [[[[{"a": [1]}]]]], "unicode": "\U0001f600 \u2028 \x01"},
]


def memory(content=b"", media="application/json"):
    handle = IOBase.from_bytes(content)
    handle.media_type = media
    return handle


@pytest.mark.parametrize("value", VALUES)
@pytest.mark.parametrize(
    "media, peer",
    [
        ("application/json", json.loads),
        ("application/yaml", yaml.safe_load),
        ("application/toml", lambda b: tomllib.loads(b.decode())),
        ("application/json;encodings=application/gzip", lambda b: json.loads(gzip.decompress(b))),
        ("application/json;charset=utf-16le", lambda b: json.loads(b.decode("utf-16-le"))),
        ("application/yaml;charset=utf-16be", lambda b: yaml.safe_load(b.decode("utf-16-be"))),
    ],
)
def test_written_documents_read_by_the_peers_and_back(value, media, peer):
    if "toml" in media and (value.get("big") or "xs" in value):
        pytest.skip("TOML holds no nulls and no integers past i64")
    handle = memory(media=media)
    handle.write_scalar(value)
    assert peer(handle.read_bytes()) == value
    assert handle.read_scalar() == value


def test_json_lines_write_one_line_per_item_and_read_back():
    handle = memory(media="application/x-ndjson")
    rows = [{"a": 1}, [1, 2], "x", None]
    handle.write_scalar(rows)
    assert [json.loads(line) for line in handle.read_bytes().splitlines()] == rows
    assert handle.read_scalar() == rows
    assert memory(b"", "application/x-ndjson").read_scalar() == []


@pytest.mark.parametrize(
    "text",
    [
        '{"s": "\\ud83d\\ude00 \\u00e9 \\n"}',
        '[18446744073709551615, -9223372036854775808, 170141183460469231731687303715884105727]',
        "[1e-7, 1E+16, -0.0, 0.1, 123456789012345678]",
        '{"a": {"b": [true, false, null, "", {}]}}',
        " \n\t 7 \r\n",
    ],
)
def test_json_documents_read_as_python_json_does(text):
    assert memory(text.encode()).read_scalar() == json.loads(text)


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"a": 1, "a": 2}', "JSON object contains a duplicate key"),
        ('"\\udc00"', "invalid json data at byte"),
        ("1 2", "expected one JSON value but found trailing data"),
        ("", "expected one JSON value"),
        ("[1,]", "invalid json data"),
    ],
)
def test_json_refusals(text, message):
    with pytest.raises(ValueError, match=message.replace("[", "\\[")):
        memory(text.encode()).read_scalar()


def test_json_nesting_at_the_depth_limit():
    at = "[" * 128 + "1" + "]" * 128  # the leaf at depth 128
    value = memory(at.encode()).read_scalar()
    assert value == json.loads(at)
    # What the reader gives back writes back, in every format that nests.
    for media, peer in (("application/json", json.loads), ("application/yaml", yaml.safe_load)):
        target = memory(media=media)
        target.write_scalar(value)
        assert peer(target.read_bytes()) == value
        assert target.read_scalar() == value
    with pytest.raises(ValueError, match="nesting depth limit exceeded"):
        memory(("[" * 129 + "1" + "]" * 129).encode()).read_scalar()


def test_documents_written_by_pyyaml_read_by_ours():
    doc = {"block": {"list": [1, 2, {"x": "y"}]}, "flow": [1, [2, 3]], "text": "multi\nline", "b": b"\x00\xff"}
    for flow in (False, True, None):
        text = yaml.safe_dump(doc, default_flow_style=flow).encode()
        assert memory(text, "application/yaml").read_scalar() == doc
    anchors = b"base: &b {a: 1}\nother: *b\nlist: &l [1, 2]\nagain: *l\n"
    assert memory(anchors, "application/yaml").read_scalar() == yaml.safe_load(anchors)
    class Point(yaml.YAMLObject):
        yaml_tag = "!point"
        yaml_loader = yaml.SafeLoader
        yaml_dumper = yaml.SafeDumper

        def __init__(self, x, y):
            self.x, self.y = x, y

    tagged = yaml.safe_dump({"p": Point(1, 2), "q": [Point(3, 4)]}).encode()
    assert b"!point" in tagged
    assert memory(tagged, "application/yaml").read_scalar() == {"p": {"x": 1, "y": 2}, "q": [{"x": 3, "y": 4}]}
    two = memory(b"a: 1\n---\nb: 2\n", "application/yaml")
    with pytest.raises(ValueError, match="expected one YAML document but found trailing data"):
        two.read_scalar()


@pytest.mark.parametrize("media", ["application/json", "application/yaml"])
def test_documents_past_a_million_nodes_are_read_whole(media):
    # 200,000 objects of three members: 1.4 million nodes in about 5 MB, the
    # size of an ordinary export. Only aliases that expand a short input
    # stop at the node limit.
    rows = [{"id": i, "name": f"n{i}", "ok": i % 2 == 0} for i in range(200_000)]
    if media == "application/json":
        text = json.dumps(rows).encode()
    else:
        text = "".join(f"- {{id: {r['id']}, name: {r['name']}, ok: {str(r['ok']).lower()}}}\n" for r in rows).encode()
    assert memory(text, media).read_scalar() == rows


def test_alias_bomb_stops_at_the_node_limit():
    lines = ["a0: &a0 [x, x, x, x, x, x, x, x, x, x]"]
    for i in range(1, 9):
        prev = f"*a{i - 1}"
        lines.append(f"a{i}: &a{i} [{', '.join([prev] * 10)}]")
    with pytest.raises(ValueError, match="decoded node limit exceeded"):
        memory("\n".join(lines).encode(), "application/yaml").read_scalar()


def test_toml_read_as_tomllib_does():
    text = (
        b'title = "t"\nn = 5\nf = 1.5\nd = 1979-05-27\nt = 07:32:00\n'
        b"ldt = 1979-05-27T07:32:00\n[owner]\nname = \"x\"\n[[items]]\na = 1\n[[items]]\na = 2\n"
    )
    ours = memory(text, "application/toml").read_scalar()
    theirs = tomllib.loads(text.decode())
    assert ours["owner"] == theirs["owner"] and ours["items"] == theirs["items"]
    assert (ours["title"], ours["n"], ours["f"]) == ("t", 5, 1.5)
    assert ours["d"] == datetime.date(1979, 5, 27)


# Ordinary texts whose first two bytes pass the zlib header's checksum.
@pytest.mark.parametrize("text,media", [
    (b"x = 1\ny = 2\n", "application/toml"),
    (b"x^2: 4\n", "application/yaml"),
    (b"HK: 1\n", "application/yaml"),
    (b"XG: [1]\n", "application/yaml"),
    ("(S: caf\u00e9\n".encode(), "application/yaml"),
])
def test_text_that_looks_like_a_zlib_header_reads_as_text(text, media):
    value = memory(text, media).read_scalar()
    peer = tomllib.loads if media == "application/toml" else yaml.safe_load
    assert value == peer(text.decode())


def test_zlib_content_is_still_found_by_its_bytes():
    import zlib
    assert memory(zlib.compress(b'{"a": [1, 2]}')).read_scalar() == {"a": [1, 2]}


def test_local_files_take_their_format_from_the_name(tmp_path):
    for name, peer in (("doc.json", json.loads), ("doc.yaml", yaml.safe_load), ("doc.toml", tomllib.loads)):
        handle = IOBase(str(tmp_path / name))
        handle.write_scalar({"a": [1, 2], "b": "c"})
        assert peer((tmp_path / name).read_text()) == {"a": [1, 2], "b": "c"}
        assert IOBase(str(tmp_path / name)).read_scalar() == {"a": [1, 2], "b": "c"}


def test_cls_and_field():
    handle = memory(b'{"a": 1}')
    assert isinstance(handle.read_scalar(cls=Scalar), Scalar)
    with pytest.raises(TypeError, match="cls must be Scalar or None"):
        handle.read_scalar(field=object(), cls=dict)
    with pytest.raises(ValueError, match="non-nullable field received null"):
        memory(b"null").read_scalar(Field("x", "int64", False))
    assert memory(b"7").read_scalar(Field("x", "int64", False)) == 7
    assert memory(b'"AAE="').read_scalar("x: binary") == b"\x00\x01"


def test_refusals_leave_the_content_as_it_was():
    handle = memory(b"a = 1\n", "application/toml")
    with pytest.raises(ValueError, match="TOML document root must be a record"):
        handle.write_scalar([1, 2])
    assert handle.read_bytes() == b"a = 1\n"
    plain = memory(b"x", "text/plain")
    with pytest.raises(ValueError, match="expected json, jsonl, yaml, or toml, got text/plain"):
        plain.read_scalar()
    with pytest.raises(ValueError, match="expected json, jsonl, yaml, or toml, got text/plain"):
        plain.write_scalar(1)
    assert plain.read_bytes() == b"x"


def test_a_long_media_type_is_quoted_cut_to_its_excerpt():
    long = "application/x-" + "q" * 80
    shown = "expected json, jsonl, yaml, or toml, got " + long[:64] + "\u2026"
    for call in (lambda h: h.read_scalar(), lambda h: h.write_scalar(1)):
        with pytest.raises(ValueError) as raised:
            call(memory(b"\x00\x01", long))
        assert str(raised.value) == "invalid text data at byte 0: " + shown


def test_rows_written_whole_as_structured_documents(tmp_path):
    pa = pytest.importorskip("pyarrow")
    table = pa.table({"a": [1, 2, 3], "b": ["x", "caf\u00e9", None]})
    rows = table.to_pylist()
    for name, read in (
        ("t.json", json.loads),
        ("t.ndjson", lambda t: [json.loads(line) for line in t.splitlines()]),
        ("t.yaml", lambda t: list(yaml.safe_load_all(t))),
    ):
        IOBase(str(tmp_path / name)).write_arrow(table)
        assert read((tmp_path / name).read_text()) == rows, name
    # TOML holds no nulls; the rows sit under the root field's name.
    IOBase(str(tmp_path / "t.toml")).write_arrow(table.select(["a"]))
    (stored,) = tomllib.loads((tmp_path / "t.toml").read_text()).values()
    assert stored == table.select(["a"]).to_pylist()
    # The declared charset is the one written.
    handle = memory(media="application/json;charset=utf-16le")
    handle.write_arrow(table)
    assert json.loads(handle.read_bytes().decode("utf-16-le")) == rows
    ascii_only = memory(b"[]", "application/json;charset=us-ascii")
    with pytest.raises(ValueError):
        ascii_only.write_arrow(table)
    assert ascii_only.read_bytes() == b"[]"
