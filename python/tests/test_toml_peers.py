"""TOML against its peers: what tomli-w writes reads in ours equal to
tomllib; what we write reads in tomllib; the four date-time forms and a time
without seconds; the nesting limit at 64 and 65 levels."""
import datetime
import io
import tomllib

import pytest
import tomli_w

from kestrum._native import _codec_decode, _codec_decode_reader, _codec_encode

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
