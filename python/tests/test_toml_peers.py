"""TOML against its peers: what tomli-w writes reads in ours equal to
tomllib; what we write reads in tomllib; the four date-time forms and a time
without seconds; the nesting limit at 64 and 65 levels."""
import datetime
import io
import tomllib

import pytest
import tomli_w

from kestrum._native import Scalar, _codec_decode, _codec_decode_reader, _codec_encode

UTC = datetime.timezone.utc
DOCUMENTS = [
    {"title": "t", "n": 5, "neg": -9223372036854775808, "f": 1.5, "inf": float("inf"), "b": True,
     "s": "multi\nline \"quoted\" \u00e9"},
    {"owner": {"name": "x", "dob": datetime.datetime(1979, 5, 27, 7, 32, tzinfo=UTC)}, "list": [1, 2, 3]},
    {"d": datetime.date(1979, 5, 27), "t": datetime.time(7, 32, 0, 999999),
     "ldt": datetime.datetime(1979, 5, 27, 0, 32, 0, 5000),
     "odt": datetime.datetime(1979, 5, 27, 0, 32, tzinfo=datetime.timezone(datetime.timedelta(hours=-7)))},
    {"items": [{"a": 1, "tags": ["x"]}, {"a": 2, "tags": []}], "nested": {"deep": {"deeper": {"k": "v"}}}},
]


@pytest.mark.parametrize("document", DOCUMENTS)
def test_tomli_w_documents_read_as_tomllib_reads_them(document):
    for text in (tomli_w.dumps(document), tomli_w.dumps(document, multiline_strings=True, indent=2)):
        expected = tomllib.loads(text)
        assert _codec_decode(text.encode(), "toml") == expected
        assert _codec_decode_reader(io.StringIO(text), "toml") == expected
        # And what we write from it reads back in tomllib.
        assert tomllib.loads(_codec_encode(expected, "toml").decode()) == expected


def test_the_date_time_forms_and_a_time_without_seconds():
    text = b"odt = 1979-05-27T07:32:00Z\nldt = 1979-05-27T07:32:00\nld = 1979-05-27\nlt2 = 07:32:00.5\n"
    expected = tomllib.loads(text.decode())
    assert _codec_decode(text, "toml") == expected
    # TOML 1.1 lets a time leave out its seconds (tomllib of this Python
    # reads TOML 1.0, so the expectation is written out).
    assert _codec_decode(b"lt = 07:32\n", "toml") == {"lt": datetime.time(7, 32)}
    # The TOML 1.1 forms read; a hexadecimal float is no TOML.
    assert _codec_decode(b't = {a = 1,\n b = "\\e"}\n', "toml") == {"t": {"a": 1, "b": "\x1b"}}
    with pytest.raises(ValueError, match="TOML has no hexadecimal floats"):
        _codec_decode(b"x = 0x1.8p1\n", "toml")


@pytest.mark.parametrize("levels, ok", [(63, True), (64, False)])
def test_nesting_at_the_limit(levels, ok):
    # The root table is the first level: 63 nested arrays make 64 levels.
    text = ("a = " + "[" * levels + "]" * levels + "\n").encode()
    if ok:
        assert _codec_decode(text, "toml", max_depth=1000) == tomllib.loads(text.decode())
    else:
        with pytest.raises(ValueError, match="TOML nesting exceeds the parser hard limit of 64"):
            _codec_decode(text, "toml", max_depth=1000)


@pytest.mark.parametrize("text, message", [
    ("a = 9223372036854775808", "byte 4: TOML integer is outside the signed 64-bit range"),
    ("a = -9223372036854775809", "byte 4: TOML integer is outside the signed 64-bit range"),
    ("b = [1, 0x8000000000000000]\n", "byte 8: TOML integer is outside the signed 64-bit range"),
    ("a = 1e400", "byte 4: TOML float is outside the f64 range"),
    ("t = {x = -1.5e999}\n", "byte 9: TOML float is outside the f64 range"),
])
def test_a_number_out_of_range_is_refused_where_it_starts(text, message):
    with pytest.raises(ValueError) as refused:
        _codec_decode(text.encode(), "toml")
    assert str(refused.value) == "invalid toml data at " + message


def test_numbers_at_the_edges_of_their_range_read():
    text = "a = 9223372036854775807\nb = -9223372036854775808\nc = 0x7fffffffffffffff\nd = 1e-400\n"
    assert _codec_decode(text.encode(), "toml") == tomllib.loads(text)


# Numbers at and past the edges of what a value holds: each refusal names
# the value's first byte.
@pytest.mark.parametrize("text, expected", [
    ("a = 9223372036854775807", 9223372036854775807),
    ("a = -9223372036854775808", -9223372036854775808),
    ("a = 0x7fffffffffffffff", 9223372036854775807),
    ("a = 9223372036854775808", "invalid toml data at byte 4: TOML integer is outside the signed 64-bit range"),
    ("a = 0x8000000000000000", "invalid toml data at byte 4: TOML integer is outside the signed 64-bit range"),
    ("a = 0xffff_ffff_ffff_ffff", "invalid toml data at byte 4: TOML integer is outside the signed 64-bit range"),
    ("x = [1, " + "9" * 70 + "]", "invalid toml data at byte 8: TOML integer is outside the signed 64-bit range"),
    ("a = 1e400", "invalid toml data at byte 4: TOML float is outside the f64 range"),
    ("a = [0.5, -1e400]", "invalid toml data at byte 10: TOML float is outside the f64 range"),
    ("a = 5e-324", 5e-324),
])
def test_numbers_at_the_range_edges(text, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            _codec_decode(text.encode(), "toml")
        assert str(info.value) == expected
    else:
        assert _codec_decode(text.encode(), "toml") == {"a": expected} == tomllib.loads(text)


def test_floats_that_underflow_read_as_zeros_of_their_sign():
    text = "a = [-1e-400, 2_0e-4_00, 3]\nb = 1e400x"
    # Offsets after the mended literals stay those of the input.
    with pytest.raises(ValueError, match="^invalid toml data at byte 37: "):
        _codec_decode(text.encode(), "toml")
    value = _codec_decode(text.split("\n")[0].encode(), "toml")
    assert value == {"a": [0.0, 0.0, 3]}
    assert [str(x) for x in value["a"][:2]] == ["-0.0", "0.0"]


# A key and its value are two nodes after the root table's one.
@pytest.mark.parametrize("text, limits, message", [
    ("", {"max_nodes": 0}, "invalid toml data at byte 0: decoded node limit exceeded"),
    ("", {"max_nodes": 1}, None),
    ("a = 1", {"max_nodes": 1}, "invalid toml data at byte 0: decoded node limit exceeded"),
    ("a = 1", {"max_nodes": 2}, "invalid toml data at byte 4: decoded node limit exceeded"),
    ("a = 1", {"max_nodes": 3}, None),
    # The depth bounds nodes: an empty table at the root has none below it.
    ("", {"max_depth": 0}, None),
    ("a = 1", {"max_depth": 0}, "invalid toml data at byte 0: nesting depth limit exceeded"),
    ("a = []", {"max_depth": 1}, None),
    ("a = [1]", {"max_depth": 1}, "invalid toml data at byte 4: nesting depth limit exceeded"),
    ("a = 1", {"max_documents": 0, "max_input_bytes": 0}, "invalid toml data at byte 0: document limit exceeded"),
    ("a = 1", {"max_input_bytes": 5}, None),
    ("a = 1", {"max_input_bytes": 4}, "invalid toml data at byte 4: input byte limit exceeded"),
])
def test_limits(text, limits, message):
    for read in (lambda: _codec_decode(text.encode(), "toml", **limits),
                 lambda: _codec_decode_reader(io.BytesIO(text.encode()), "toml", **limits)):
        if message is None:
            assert read() == tomllib.loads(text)
            continue
        with pytest.raises(ValueError) as info:
            read()
        assert str(info.value) == message


# One line per root entry, every key quoted, tables inline, arrays on one
# line or, with an indentation, one item per line.
@pytest.mark.parametrize("value, indent, written", [
    ({}, -1, ""),
    ({"b": 1, "a": {"c": 2}, "odd key": [1, 2]}, -1, '"b" = 1\n"a" = {"c" = 2}\n"odd key" = [1, 2]\n'),
    ({"": 1, 'q"': "\x1b\x7f\x0b\u00e9"}, -1, '"" = 1\n"q\\"" = "\\u001B\\u007F\\u000B\u00e9"\n'),
    ({"rows": [{"id": 1}, {"id": 2, "t": []}], "e": {}}, -1, '"rows" = [{"id" = 1}, {"id" = 2, "t" = []}]\n"e" = {}\n'),
    ({"a": [[1], []], "b": {"c": [2]}}, 2, '"a" = [\n  [\n    1,\n  ],\n  [],\n]\n"b" = {"c" = [\n  2,\n]}\n'),
    ({"a": [1]}, 0, '"a" = [\n1,\n]\n'),
    ({"a": [1]}, 40, '"a" = [\n' + " " * 16 + '1,\n]\n'),
    ({"f": [-0.0, 1.0, 1e16, 1e-6, 1e-5, float("nan")]}, -1, '"f" = [-0.0, 1.0, 1e+16, 1e-6, 0.00001, nan]\n'),
])
def test_the_written_layout(value, indent, written):
    text = _codec_encode(value, "toml", indent).decode()
    assert text == written
    back = tomllib.loads(text)
    if "f" in value:  # NaN equals nothing: compare the texts of the floats
        assert repr(_codec_decode(text.encode(), "toml")) == repr(back) == repr(value)
    else:
        assert _codec_decode(text.encode(), "toml") == back == value


def nested_arrays(levels):
    inner = []
    for _ in range(levels - 1):
        inner = [inner]
    return {"a": inner}


@pytest.mark.parametrize("value, message", [
    ("x", "TOML document root must be a record"),
    ([{"a": 1}], "TOML document root must be a record"),
    ({1: 2}, "TOML document root must be a record"),
    ({"a": 1, 2: 3}, "TOML document root must be a record"),
    ({"a": {1: 2}}, "TOML table keys must be strings"),
    ({"a": {"b": [1, None]}}, "TOML cannot represent null"),
    ({"a": 2**63}, "TOML integer exceeds i64"),
    (nested_arrays(64), "TOML nesting exceeds the parser limit"),
])
def test_what_the_writer_refuses_before_writing(value, message):
    with pytest.raises(ValueError) as info:
        _codec_encode(value, "toml")
    assert str(info.value) == "invalid toml data at byte 0: " + message


def test_code_keys_are_written_as_their_text():
    # A code (here a country) has a text, as a string has: JSON and YAML take
    # it as a key, and so does TOML, at the root and below it.
    keyed = Scalar._from_pickle(("map", ((("country", "FR"), ("i64", 1)),)))
    for value, written in [(keyed, '"FR" = 1\n'), ({"k": keyed}, '"k" = {"FR" = 1}\n')]:
        text = _codec_encode(value, "toml").decode()
        assert text == written
        assert tomllib.loads(text) == _codec_decode(text.encode(), "toml")


def test_sixty_three_nested_arrays_are_written_and_read_back():
    text = _codec_encode(nested_arrays(63), "toml")
    assert _codec_decode(text, "toml") == tomllib.loads(text.decode()) == nested_arrays(63)
    assert _codec_encode({"a": 2**63 - 1, "b": -2**63}, "toml") == b'"a" = 9223372036854775807\n"b" = -9223372036854775808\n'
