import codecs

import pytest

from kestrum._native import (
    charset_bom,
    charset_canonical_name,
    charset_decode,
    charset_decode_lossy,
    charset_encode,
    charset_from_bom,
)

# The system's charsets and the Python codec of each.
CODECS = [
    ("utf-8", "utf-8"),
    ("utf-16le", "utf-16-le"),
    ("utf-16be", "utf-16-be"),
    ("us-ascii", "ascii"),
    ("iso-8859-1", "latin-1"),
    ("iso-8859-2", "iso8859-2"),
    ("iso-8859-15", "iso8859-15"),
    ("windows-1250", "cp1250"),
    ("windows-1251", "cp1251"),
    ("windows-1252", "cp1252"),
    ("ibm437", "cp437"),
    ("ibm850", "cp850"),
    ("macintosh", "mac-roman"),
]


@pytest.mark.parametrize(
    "name, canonical",
    [(" Latin-1 ", "iso-8859-1"), ("UTF8", "utf-8"), ("437", "ibm437"), ("MacRoman", "macintosh"),
     ("x-cp1251", "windows-1251")],
)
def test_canonical_name(name, canonical):
    assert charset_canonical_name(name) == canonical
    assert charset_canonical_name(charset=name) == canonical


def test_unknown_and_wrongly_typed_names():
    with pytest.raises(ValueError, match=r'or a known alias, got "utf-16"$'):
        charset_canonical_name("utf-16")
    with pytest.raises(TypeError):
        charset_canonical_name(b"utf-8")
    with pytest.raises(ValueError):
        charset_bom("nope")
    # Argument types are checked before the name.
    with pytest.raises(TypeError, match="bytes"):
        charset_decode("x", bytearray())
    with pytest.raises(TypeError):
        charset_encode("utf-8", b"x")


def test_byte_order_marks():
    assert charset_bom("utf8") == b"\xef\xbb\xbf"
    assert charset_bom("utf-16-be") == b"\xfe\xff"
    assert charset_bom("utf-16le") == b"\xff\xfe"
    assert charset_bom("latin1") is None
    assert charset_from_bom(b"\xef\xbb\xbfabc") == ("utf-8", 3)
    assert charset_from_bom(b"\xff\xfe\x00\x00") == ("utf-16le", 2)
    assert charset_from_bom(b"\xfe\xff") == ("utf-16be", 2)
    for data in (b"\xef\xbb", b"", b"abc"):
        assert charset_from_bom(data) is None
    for wrong in (bytearray(b"\xef\xbb\xbf"), "\ufeff", memoryview(b"")):
        with pytest.raises(TypeError):
            charset_from_bom(wrong)


@pytest.mark.parametrize("name, codec", CODECS)
def test_every_byte_agrees_with_python_codecs(name, codec):
    if name.startswith("utf"):
        samples = [b"", b"A", "caf\u00e9 \u20ac \U0001f600".encode(codec), b"\xff", b"a\xe2\x82", b"\x00\xd8A\x00",
                   b"\xed\xa0\x80", b"abc"]
    else:
        samples = [bytes([b]) for b in range(256)] + [bytes(range(256))]
    for data in samples:
        try:
            expected = data.decode(codec)
        except UnicodeDecodeError:
            with pytest.raises(ValueError, match=f"invalid {name} data at byte"):
                charset_decode(name, data)
            assert charset_decode_lossy(name, data) == data.decode(codec, "replace")
            continue
        assert charset_decode(name, data) == expected
        assert charset_decode_lossy(name, data) == expected
        assert charset_encode(name, expected) == expected.encode(codec)


def test_decoding_edges():
    assert charset_decode("utf-8", b"\xef\xbb\xbfA") == "\ufeffA"
    with pytest.raises(ValueError, match="expected a whole 16-bit code unit"):
        charset_decode("utf-16le", b"A\x00B")
    assert charset_decode_lossy("utf-16le", b"A\x00B") == "A\ufffd"
    assert charset_decode_lossy("utf-16le", b"\x00\xd8A\x00") == "\ufffdA"
    with pytest.raises(ValueError):
        charset_decode("us-ascii", b"\x80")
    assert charset_decode_lossy("us-ascii", b"a\x80") == "a\ufffd"


def test_encoding_edges():
    assert charset_encode("utf-16le", "A") == b"A\x00"
    assert charset_encode("windows-1252", "\u20ac") == b"\x80"
    assert charset_encode("macintosh", "\u20ac") == b"\xdb"
    with pytest.raises(ValueError, match=r"^invalid us-ascii data at byte 0: expected a scalar this charset holds, got U\+00E9$"):
        charset_encode("us-ascii", "\u00e9")
    with pytest.raises(ValueError, match=r"^invalid windows-1252 data at byte 1: expected a scalar this charset holds, got U\+0100$"):
        charset_encode("windows-1252", "a\u0100")
    with pytest.raises(ValueError, match=r"got U\+20AC"):
        charset_encode("ibm437", "\u20ac")
    big = "\u00e9" * 1_000_000
    assert charset_decode("latin1", charset_encode("latin1", big)) == big
