"""Fields as YAML and TOML documents, cross-checked with PyYAML and tomllib,
and document values typed by a field."""
import base64
import tomllib

import pyarrow as pa
import pytest
import yaml

from kestrum._native import Field
from test_field_exchange import ZOO

FIELDS = [Field.from_arrow(pa.field("x", t, t == pa.null())) for t in ZOO] + [
    Field.from_arrow(pa.field("m", pa.int32(), True, metadata={
        "note": "tab\there \"quoted\" \x7f\x85\u2028 caf\u00e9", "description": "yes", "display": "1.5: no",
        "alias": "#x", "NULL": "~", "k: v": "- item",
    })),
    Field.from_arrow(pa.field("d", pa.dictionary(pa.int16(), pa.string(), ordered=True), True)),
]


@pytest.mark.parametrize("field", FIELDS, ids=lambda f: str(f)[:60])
def test_written_documents_read_back_in_peers_and_here(field):
    for indent in (None, 0, 2, 5):
        written = field.into_yaml(indent=indent)
        assert written.endswith("\n")
        assert Field.from_dict(yaml.safe_load(written)) == field
        assert Field.from_yaml(written) == field
        toml_text = field.into_toml(indent=indent)
        assert Field.from_dict(tomllib.loads(toml_text)) == field
        assert Field.from_toml(toml_text) == field
    # What the peers write from our mapping, we read.
    assert Field.from_yaml(yaml.safe_dump(field.into_dict())) == field
    assert Field.from_yaml(yaml.safe_dump(field.into_dict(), default_flow_style=True)) == field


def test_indentation_forms():
    f = Field.from_arrow(pa.field("s", pa.struct([pa.field("a", pa.int8())]), False))
    assert f.into_yaml() == f.into_yaml(indent=2) == f.into_yaml(indent=0)
    assert "\n  type: struct\n" in f.into_yaml()
    assert "\n" + " " * 16 + "type: struct\n" in f.into_yaml(indent=40)
    compact = f.into_yaml(indent=None)
    assert compact.count("\n") == 1 and compact.startswith("{")
    assert not any(line.startswith(" ") for line in f.into_toml().splitlines())
    assert any(line.startswith("   ") for line in f.into_toml(indent=3).splitlines())
    for member in (f.into_yaml, f.into_toml):
        with pytest.raises(OverflowError):
            member(indent=256)
        with pytest.raises(OverflowError):
            member(indent=-1)
        with pytest.raises(TypeError, match="indent"):
            member(indent="2")


def test_equal_fields_write_equal_texts():
    a = Field("v", "int64", metadata={"comment": "c", "description": "d"})
    b = Field("v", "int64", metadata={"description": "d", "comment": "c"})
    assert a == b
    for indent in (None, 2):
        assert a.into_yaml(indent=indent) == b.into_yaml(indent=indent)
        assert a.into_toml(indent=indent) == b.into_toml(indent=indent)


def nested(levels):
    return "a: " + "[" * levels + "]" * levels + "\n"


BOMB = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{chr(98 + i)}: &{chr(98 + i)} [{', '.join(['*' + chr(97 + i)] * 10)}]\n" for i in range(6))


@pytest.mark.parametrize("reader, text, message", [
    (Field.from_yaml, "", "expected one YAML document"),
    (Field.from_yaml, "name: a\n---\nname: b\n", "expected one YAML document but found trailing data"),
    (Field.from_yaml, nested(129), "nesting depth limit exceeded"),
    (Field.from_yaml, BOMB, "decoded node limit exceeded"),
    (Field.from_yaml, "name: [1, 2", "yaml"),
    (Field.from_yaml, "- 1\n", "field"),
    (Field.from_yaml, "name: a\ndtype: {type: int64}\n", "nullable"),
    (Field.from_toml, "a = " + "[" * 64 + "]" * 64, "TOML nesting exceeds the parser hard limit of 64"),
    (Field.from_toml, "a = " + "[" * 129 + "]" * 129, "TOML nesting exceeds the parser hard limit of 64"),
    (Field.from_toml, "name = ", "toml"),
    (Field.from_yaml, " " * (64 * 1024 * 1024 + 1), "input byte limit exceeded"),
    (Field.from_toml, " " * (64 * 1024 * 1024 + 1), "input byte limit exceeded"),
])
def test_refused_documents(reader, text, message):
    with pytest.raises(ValueError, match=message):
        reader(text)


def test_readers_take_text_only():
    for reader in (Field.from_yaml, Field.from_toml):
        with pytest.raises(TypeError, match="value"):
            reader(b"name: a")


def test_hand_written_documents():
    want = Field("price", "decimal128(10, 2)", nullable=False, metadata={"comment": "c"})
    assert Field.from_toml(
        'name = "price"\nnullable = false\n[dtype]\ntype = "decimal128"\nprecision = 10\nscale = 2\n'
        '[metadata]\ncomment = "c"\n') == want
    assert Field.from_yaml(
        "name: price\nnullable: false\ndtype:\n  type: decimal128\n  precision: 10\n  scale: 2\n"
        "metadata: {comment: c}\n") == want


# ---- Values typed by a field ---------------------------------------------------------------

@pytest.mark.parametrize("arrow_type, natural, expected", [
    (pa.binary(), "aGVsbG8=", b"hello"),
    (pa.int16(), 12, 12),
    (pa.int16(), "12", 12),
    (pa.list_(pa.binary()), ["aGk=", None], [b"hi", None]),
    (pa.struct([pa.field("a", pa.binary()), pa.field("b", pa.int32())]), {"a": "aGk=", "b": 3}, [b"hi", 3]),
    (pa.map_(pa.string(), pa.binary()), {"k": "aGk="}, {"k": b"hi"}),
    (pa.float64(), 2.5, 2.5),
])
def test_from_natural_value(arrow_type, natural, expected):
    f = Field.from_arrow(pa.field("f", arrow_type))
    answer = f.from_natural_value(natural).as_py()
    if isinstance(answer, list) and answer and isinstance(answer[0], tuple):
        answer = dict(answer)
    assert answer == expected


@pytest.mark.parametrize("arrow_type, nullable, natural, message", [
    (pa.binary(), True, "aGVsbG8", "expected base64 text"),
    (pa.list_(pa.binary()), True, {"a": 1}, "expected an array"),
    (pa.struct([pa.field("a", pa.binary())]), True, {"c": "aGk="}, "unknown field c"),
    (pa.int16(), False, None, "non-nullable field received null"),
    (pa.int16(), True, "twelve", "f"),
])
def test_from_natural_value_refusals(arrow_type, nullable, natural, message):
    f = Field.from_arrow(pa.field("f", arrow_type, nullable))
    with pytest.raises(ValueError, match=message):
        f.from_natural_value(natural)


# Narrow structs are searched in place, wide ones through an index: both find
# each key's own child whatever the key order, and match names exactly.
@pytest.mark.parametrize("width", [3, 40, 5000])
def test_struct_document_keys_find_their_children_in_any_order(width):
    f = Field.from_arrow(pa.field("f", pa.struct([pa.field(f"c{i}", pa.binary()) for i in range(width)])))
    shuffled = list(range(width))
    shuffled = shuffled[1::2] + shuffled[::2][::-1]
    natural = {f"c{i}": base64.b64encode(str(i).encode()).decode() for i in shuffled}
    assert f.from_natural_value(natural).as_py() == [str(i).encode() for i in range(width)]
    with pytest.raises(ValueError, match=f"^invalid record value at \\$\\.f: unknown field C{width - 1}$"):
        f.from_natural_value({"c0": "aGk=", f"C{width - 1}": "aGk="})
