import datetime
import json
import tomllib

import pytest
import yaml

from kestrum._native import (
    Field,
    Scalar,
    _codec_decode,
    _codec_decode_all,
    _codec_decode_all_text,
    _codec_decode_inferred,
    _codec_decode_inferred_text,
    _codec_decode_text,
    _codec_encode,
    _codec_encode_all,
    _codec_infer,
    _codec_infer_path,
    _codec_infer_text,
    _codec_normalize_format,
)

FORMAT_REFUSAL = "invalid format data at byte 0: expected json, jsonl/ndjson, yaml/yml, or toml"


@pytest.mark.parametrize(
    "alias, name",
    [
        ("  YML ", "yaml"),
        ("JSON-Lines", "json_lines"),
        ("json_lines", "json_lines"),
        ("ndjson", "json_lines"),
        (".jsonl", "json_lines"),
        ("application/x-ndjson", "json_lines"),
        ("Application/YAML", "yaml"),
        ("application/ld+json", "json"),
        ("json", "json"),
        ("toml", "toml"),
        ("application/toml", "toml"),
    ],
)
def test_normalize_format(alias, name):
    assert _codec_normalize_format(alias) == name


@pytest.mark.parametrize("alias", ["csv", "text/plain", "parquet", "", "json.x", "jso"])
def test_normalize_format_refusals(alias):
    with pytest.raises(ValueError) as info:
        _codec_normalize_format(alias)
    assert str(info.value) == FORMAT_REFUSAL


def test_infer_path():
    assert _codec_infer_path("dir/Data.JSONL") == "json_lines"
    assert _codec_infer_path("a/b.yml/") == "yaml"
    for path in [".yaml", "dir/..", "noext", ""]:
        with pytest.raises(ValueError) as info:
            _codec_infer_path(path)
        assert str(info.value) == (
            f"invalid format data at byte {len(path.encode())}: path has no supported UTF-8 extension"
        )
    for path in ["notes.txt", "name."]:
        with pytest.raises(ValueError, match="expected json, jsonl/ndjson"):
            _codec_infer_path(path)


@pytest.mark.parametrize(
    "content, name",
    [(b"", "yaml"), (b"# only a comment\n", "yaml"), (b"a = 1\n", "toml"), (b"[1, 2]", "json"),
     (b'{"a": 1}\n{"b": 2}\n', "yaml"), (b"a: 1\n", "yaml")],
)
def test_infer(content, name):
    assert _codec_infer(content) == name
    assert _codec_infer_text(content.decode()) == name


def test_infer_refuses_non_utf8():
    with pytest.raises(ValueError) as info:
        _codec_infer(b"\xff")
    assert str(info.value) == "invalid format data at byte 0: structured-text content is not valid UTF-8"


JSON_DOCS = [
    '{"a": 1, "b": [true, false, null], "c": "x\\u00e9"}',
    "[1.5, -2, 1e300, 0.1]",
    '"text"',
    '{"nested": {"deep": [[[]], {}]}}',
]
YAML_DOCS = [
    "a: 1\nb: [1, 2]\nc: {d: e}\n",
    "- x\n- 2.5\n- null\n- true\n",
    "base: &b {k: 1}\nuse: *b\n",
    "text: |\n  two\n  lines\n",
]
TOML_DOCS = [
    'a = 1\nb = "x"\n[t]\nc = [1, 2]\n',
    "f = 1.5\nflag = true\n[[items]]\nn = 1\n[[items]]\nn = 2\n",
]


def plain(value):
    # TOML and YAML dates come back as date objects; compare as JSON would.
    return json.loads(json.dumps(value, default=str))


@pytest.mark.parametrize("doc", JSON_DOCS)
def test_decode_json_equals_json(doc):
    assert _codec_decode(doc.encode(), "json") == json.loads(doc)
    assert _codec_decode_text(doc, "json") == json.loads(doc)


@pytest.mark.parametrize("doc", YAML_DOCS)
def test_decode_yaml_equals_pyyaml(doc):
    assert _codec_decode(doc.encode(), "yaml") == yaml.safe_load(doc)


@pytest.mark.parametrize("doc", TOML_DOCS)
def test_decode_toml_equals_tomllib(doc):
    assert _codec_decode(doc.encode(), "toml") == tomllib.loads(doc)
    assert _codec_decode_inferred(doc.encode()) == tomllib.loads(doc)


def test_decode_pyyaml_stream():
    docs = [{"a": [1, 2]}, ["x", {"y": None}], "plain"]
    text = yaml.safe_dump_all(docs) + "--- " + yaml.safe_dump({"flow": [1, 2]}, default_flow_style=True)
    assert _codec_decode_all(text.encode(), "yaml") == list(yaml.safe_load_all(text))
    assert _codec_decode_all_text(text, "yml") == list(yaml.safe_load_all(text))


def test_content_forms_agree():
    data = b'{"a": [1, 2]}'
    assert _codec_decode(bytearray(data), "json") == _codec_decode(memoryview(data), "json") == {"a": [1, 2]}
    with pytest.raises(TypeError, match="codec content must be bytes, bytearray, or memoryview"):
        _codec_decode(data.decode(), "json")
    with pytest.raises(ValueError, match="expected json, jsonl/ndjson"):
        _codec_decode(5, "csv")
    with pytest.raises(TypeError):
        _codec_decode_text(5, "csv")


def test_json_lines():
    content = b'{"a": 1}\n\n{"b": 2}\r\n'
    assert _codec_decode(content, "json_lines") == [{"a": 1}, {"b": 2}]
    assert _codec_decode_all(content, "jsonl") == [{"a": 1}, {"b": 2}]
    lines = [json.dumps({"i": i, "s": "é" * i}) for i in range(20)]
    assert _codec_decode_all("\n".join(lines).encode(), "ndjson") == [json.loads(line) for line in lines]


@pytest.mark.parametrize(
    "content, fmt, kwargs, message",
    [
        (b"", "json", {}, "invalid json data at byte 0: expected one JSON value"),
        (b"1 2", "json", {}, "invalid json data at byte 2: trailing characters after JSON value"),
        (b"a: 1\n---\nb: 2\n", "yaml", {}, "expected one YAML document but found trailing data"),
        (b"", "yaml", {}, "invalid yaml data at byte 0: expected one YAML document"),
        (b"1", "json", {"max_documents": 0}, "invalid json data at byte 0: document limit exceeded"),
        (b"a = 1", "toml", {"max_documents": 0}, "invalid toml data at byte 0: document limit exceeded"),
        (b"[[1]]", "json", {"max_depth": 1}, "nesting depth limit exceeded"),
        (b"[" * 400 + b"]" * 400, "json", {"max_depth": 1000}, "JSON nesting exceeds the parser hard limit of 384"),
        (b"[1, 2]", "json", {"max_input_bytes": 5}, "invalid json data at byte 5: input byte limit exceeded"),
        (b"a = \xff", "toml", {}, "invalid toml data at byte 4: input is not valid UTF-8"),
    ],
)
def test_decode_refusals(content, fmt, kwargs, message):
    with pytest.raises(ValueError) as info:
        _codec_decode(content, fmt, **kwargs)
    assert message in str(info.value)


# The depth bounds the nodes a document holds, the root at depth 0: an empty
# container at the limit holds none below it.
DEPTHS = [
    ("[]", 0, []),
    ("{}", 0, {}),
    ("[1]", 0, None),
    ('{"a": 1}', 0, None),
    ("[[]]", 1, [[]]),
    ('{"a": {}}', 1, {"a": {}}),
    ("[[1]]", 1, None),
]
TOML_DEPTHS = [("", 0, {}), ("a = 1", 0, None), ("a = {}", 1, {"a": {}}), ("a = []", 1, {"a": []}),
               ("a = [1]", 1, None)]


@pytest.mark.parametrize("fmt, doc, max_depth, value", [("json", *c) for c in DEPTHS] + [("yaml", *c) for c in DEPTHS]
                         + [("toml", *c) for c in TOML_DEPTHS])
def test_the_depth_limit_counts_nodes_not_containers(fmt, doc, max_depth, value):
    if value is None:
        with pytest.raises(ValueError, match="nesting depth limit exceeded"):
            _codec_decode(doc.encode(), fmt, max_depth=max_depth)
    else:
        assert _codec_decode(doc.encode(), fmt, max_depth=max_depth) == value


@pytest.mark.parametrize("doc, value", [
    ("<<: 1", {"<<": 1}),
    ("a: <<", {"a": "<<"}),
    ("- <<", ["<<"]),
    ("base: &b {k: 1}\n<<: *b\n", {"base": {"k": 1}, "<<": {"k": 1}}),
])
def test_a_yaml_merge_key_is_its_text(doc, value):
    assert _codec_decode(doc.encode(), "yaml") == value


def test_many_arrays_of_tables_read_as_tomllib_reads_them():
    doc = "a = 1\n" + "[[rows]]\nk= 2.5\n" * 20_000
    assert _codec_decode(doc.encode(), "toml") == tomllib.loads(doc)


def test_limits_at_n_and_n_plus_one():
    assert _codec_decode(b"[1, 2]", "json", max_input_bytes=6) == [1, 2]
    assert _codec_decode_all(b"1 2", "json", max_documents=2) == [1, 2]
    with pytest.raises(ValueError) as info:
        _codec_decode_all(b"1 2 3", "json", max_documents=2)
    assert str(info.value) == "invalid json data at byte 4: document limit exceeded"
    nested = b"[" * 384 + b"]" * 384
    assert _codec_decode(nested, "json", max_depth=1000) is not None
    with pytest.raises(ValueError, match="document limit exceeded"):
        _codec_decode_all(b"a: 1\n---\nb: 2\n", "yaml", max_documents=1)
    with pytest.raises(OverflowError):
        _codec_decode(b"1", "json", max_depth=-1)
    assert _codec_decode_all(b"", "json") == []
    assert _codec_decode_all(b"a = 1", "toml") == [{"a": 1}]


def test_placeholders():
    assert _codec_decode(b'v: "{{ x }}"\n', "yaml", placeholders={"x": 5}) == {"v": 5}
    assert _codec_decode(b'v: "n={{ x }}"\n', "yaml", placeholders={"x": 5}) == {"v": "n=5"}
    assert _codec_decode(b'v: "{{ y | default(7) }}"\n', "yaml", placeholders={}) == {"v": 7}
    assert _codec_decode(b'v: "{{{{x"\n', "yaml", placeholders={}) == {"v": "{{x"}
    assert _codec_decode(b'v: "{{ x }}"\n', "yaml") == {"v": "{{ x }}"}
    with pytest.raises(ValueError, match="it declares no default"):
        _codec_decode(b'v: "{{ nowhere }}"\n', "yaml", placeholders={})
    for fmt in ["json", "json_lines"]:
        with pytest.raises(ValueError) as info:
            _codec_decode(b"{}", fmt, environment=True)
        assert "$.placeholders" in str(info.value)
        assert "a format with placeholder support (yaml, toml)" in str(info.value)


def test_inferred_and_native_scalar():
    with pytest.raises(ValueError) as info:
        _codec_decode_inferred(b"")
    assert str(info.value) == "invalid yaml data at byte 0: expected one YAML document"
    assert _codec_decode_inferred(b"a = 1\n") == {"a": 1}
    assert _codec_decode_inferred_text("a: [1, 2]\n") == {"a": [1, 2]}
    assert isinstance(_codec_decode(b"[1]", "json", native_scalar=True), Scalar)
    assert all(isinstance(v, Scalar) for v in _codec_decode_all(b"1 2", "json", native_scalar=True))


def test_field_typing():
    assert _codec_decode(b"5", "json", field=Field("n", "int64")) == 5
    assert _codec_decode_all(b"1 2", "json", field=Field("n", "int8")) == [1, 2]
    with pytest.raises(TypeError, match="expected a kestrum.Field"):
        _codec_decode(b"5", "json", field=5)
    with pytest.raises(ValueError, match="non-nullable field received null"):
        _codec_decode(b"null", "json", field=Field("n", "int64", False))


VALUES = [
    {"a": 1, "b": [1, 2], "c": {"d": "é", "e": None}},
    [1.5, 0.1, 1e300, -0.0, True, "yes", "no", "on", "off", "null", "1"],
    {"s": "line\nbreak", "q": "'\"", "empty": [], "e2": {}},
]


@pytest.mark.parametrize("value", VALUES)
def test_encode_reads_back(value):
    assert json.loads(_codec_encode(value, "json")) == value
    assert json.loads(_codec_encode(value, "json", indent=2)) == value
    assert json.loads(_codec_encode(value, "json", indent=-3)) == value
    assert yaml.safe_load(_codec_encode(value, "yaml")) == value
    assert _codec_decode(_codec_encode(value, "yaml"), "yaml") == value
    if isinstance(value, dict):
        toml_text = _codec_encode({k: v for k, v in value.items() if v is not None and k != "c"}, "toml")
        assert tomllib.loads(toml_text.decode()) == {k: v for k, v in value.items() if v is not None and k != "c"}


def test_encode_layouts():
    assert not _codec_encode({"a": 1}, "json").endswith(b"\n")
    assert _codec_encode({"a": 1}, "yaml").endswith(b"\n")
    assert _codec_encode([1, 2], "json_lines") == b"1\n2\n"
    assert _codec_encode([], "json_lines") == b""
    unindented = _codec_encode({"a": 1, "b": 2}, "json", indent=0).splitlines()
    assert [line[:1] for line in unindented] == [b"{", b'"', b'"', b"}"]
    assert b"\n" + b" " * 16 + b'"a"' in _codec_encode({"a": 1}, "json", indent=40)
    assert _codec_encode({}, "toml") == b""
    one_line = _codec_encode_all([[1, 2]], "json_lines")
    assert one_line.count(b"\n") == 1 and json.loads(one_line) == [1, 2]
    both = _codec_encode_all([{"a": 1}, [2]], "yaml")
    assert both == _codec_encode({"a": 1}, "yaml") + b"---\n" + _codec_encode([2], "yaml")
    assert list(yaml.safe_load_all(_codec_encode_all([{"a": 1}, [2]], "yaml"))) == [{"a": 1}, [2]]
    assert _codec_encode_all([], "yaml") == b""


INDENT_REFUSAL = "indent must be None, a non-negative integer up to 255, or '\\t'"
TOML_ONE = "invalid toml data at byte 0: expected exactly one value for a TOML document"
TOML_MANY = "invalid toml data at byte 0: TOML does not support multiple documents"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: _codec_encode(1, "json", indent=256), ValueError, INDENT_REFUSAL),
        (lambda: _codec_encode(1, "json", indent=-4), ValueError, INDENT_REFUSAL),
        (lambda: _codec_encode(1, "json", indent=40000), OverflowError, ""),
        (lambda: _codec_encode(1, "json", indent=None), TypeError, ""),
        (lambda: _codec_encode(1, 5), TypeError, ""),
        (lambda: _codec_encode(1, "csv"), ValueError, FORMAT_REFUSAL),
        (lambda: _codec_encode("x", "toml"), ValueError,
         "invalid toml data at byte 0: TOML document root must be a record"),
        (lambda: _codec_encode({(1,): 2}, "json"), ValueError,
         "invalid json data at byte 0: JSON object keys must be strings"),
        (lambda: _codec_encode_all([], "toml"), ValueError, TOML_ONE),
        (lambda: _codec_encode_all([{}, {}], "toml"), ValueError, TOML_MANY),
        (lambda: _codec_encode_all(range(1025), "json"), ValueError,
         "codec collection exceeds the 1024-document limit"),
        (lambda: _codec_encode_all(5, "json"), TypeError, ""),
    ],
)
def test_encode_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert message in str(info.value)


def test_encode_all_limit_and_iterator_close():
    assert _codec_encode_all(range(1024), "json").count(b"\n") == 1024

    closed = []

    def gen():
        try:
            yield 1
            yield object()
        finally:
            closed.append(True)

    with pytest.raises(Exception):
        _codec_encode_all(gen(), "json")
    assert closed == [True]

    def failing():
        yield 1
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        _codec_encode_all(failing(), "json")


def test_encode_dates_and_times_read_back_typed():
    utc = datetime.timezone.utc
    minus7 = datetime.timezone(datetime.timedelta(hours=-7))
    value = {"d": datetime.date(2024, 1, 2), "t": datetime.time(7, 32), "f": datetime.time(7, 32, 0, 500000),
             "ldt": datetime.datetime(1979, 5, 27, 7, 32), "z": datetime.datetime(1979, 5, 27, 7, 32, tzinfo=utc),
             "off": datetime.datetime(1979, 5, 27, 0, 32, 0, 999999, tzinfo=minus7)}
    written = _codec_encode(value, "toml").decode()
    assert tomllib.loads(written) == value
    assert '"d" = 2024-01-02\n' in written and '"t" = 07:32:00\n' in written
    assert yaml.safe_load(_codec_encode({"d": value["d"]}, "yaml")) == {"d": value["d"]}
