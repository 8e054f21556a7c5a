"""Casts between the text kinds of different charsets and layouts: a value is
read in the charset and layout its source declares, then stored in the
target's, exactly as Python's codecs read and write windows-1252."""

import uuid

import pyarrow as pa
import pytest

from kestrum._native import ArrowCastPlan, Field, Serie

CP1252_LAYOUTS = ["cp1252", "large_cp1252", "cp1252_view", "fixed_cp1252(3)", "sized_cp1252(3)"]
TEXT_TARGETS = ["utf8", "large_utf8", "utf8_view", "large_utf8_view", "fixed_utf8(4)", "sized_utf8(4)"]
# Every byte inside a value (a trailing NUL would be the padding of a fixed layout).
BYTES = [b"x" + bytes([b]) + b"y" for b in range(256)]


def _cp1252(value):
    try:
        return value.decode("cp1252")
    except UnicodeDecodeError:
        return None


def _stored(layout_text, text):
    """A text as a UTF-8 target layout answers it: none when longer than its
    bound in bytes, fixed layouts as padded bytes."""
    if text is None or "(" not in layout_text:
        return text
    width = int(layout_text[layout_text.index("(") + 1:-1])
    data = text.encode()
    if len(data) > width:
        return None
    return data.ljust(width, b"\0") if layout_text.startswith("fixed_") else text


def _storage(layout):
    if layout.startswith("fixed_"):
        return pa.binary(int(layout[layout.index("(") + 1:-1]))
    return {"large_cp1252": pa.large_binary(), "cp1252_view": pa.binary_view()}.get(layout, pa.binary())


class _Declared:
    """Stored bytes exported under a field's Arrow form, unchecked, as a
    column read from outside would arrive."""

    def __init__(self, field, array):
        self.field, self.array = field, array

    def __arrow_c_array__(self, requested_schema=None):
        return self.field.__arrow_c_schema__(), self.array.__arrow_c_array__()[1]


@pytest.mark.parametrize("layout", CP1252_LAYOUTS)
@pytest.mark.parametrize("target", TEXT_TARGETS)
def test_every_windows_1252_byte_reads_as_python_decodes_it(t, layout, target):
    declared = ArrowCastPlan(Field("value", layout, True), Field("w", "utf8", True)).source
    source = _Declared(declared, pa.array(BYTES, _storage(layout)))
    expected = [_cp1252(value) for value in BYTES]
    assert [i for i, text in enumerate(expected) if text is None] == [0x81, 0x8D, 0x8F, 0x90, 0x9D]
    cast = t.cast_array(source, target)
    assert cast.to_pylist() == [_stored(target, text) for text in expected]
    # An unchecked cast fails at the first of the five unassigned bytes.
    for byte in (0x81, 0x8D, 0x8F, 0x90, 0x9D):
        unassigned = _Declared(declared, pa.array([b"abc", bytes([0x78, byte, 0x79])], _storage(layout)))
        with pytest.raises(ValueError, match=rf"row 1: .*windows-1252.*got 0x{byte:02x}"):
            t.cast_array(unassigned, target, safe=False)
    # A column refuses them on the way in, as Python's codec does.
    with pytest.raises(ValueError, match="got 0x81"):
        Serie.from_arrow_array(pa.array([b"x\x81y"], _storage(layout)), Field("v", layout, True))


@pytest.mark.parametrize("source_kind", ["utf8", "large_utf8", "fixed_utf8(8)", "sized_utf8(8)"])
@pytest.mark.parametrize("layout", CP1252_LAYOUTS)
def test_every_character_is_written_as_python_encodes_it(source_kind, layout):
    # Each character a windows-1252 byte stands for, the five characters of
    # the unassigned bytes' own values, and characters the page lacks.
    texts = [t for t in (_cp1252(value) for value in BYTES) if t is not None]
    texts += ["x\u0081y", "x\u008dy", "\u2192", "\u0100", "caf\u00e9"]
    column = Serie.from_arrow_array(pa.array(texts)).cast(Field("t", source_kind, True))
    cast = column.cast(Field("w", layout, True)).into_arrow_array()

    def encoded(text):
        try:
            data = text.encode("cp1252")
        except UnicodeEncodeError:
            return None
        if "(" in layout and len(data) > 3:
            return None
        return data.ljust(3, b"\0") if layout.startswith("fixed_") else data

    assert cast.to_pylist() == [encoded(text) for text in texts]
    # And back: every value that was written reads as the text it came from.
    back = Serie.from_arrow_array(cast, Field("w", layout, True)).cast(Field("u", "utf8", True)).as_py()
    assert back == [text if encoded(text) is not None else None for text in texts]


NEIGHBOURS = [
    # (source kind, target kind, texts, rows of the target)
    ("fixed_utf8(6)", "cp1252", ["caf\u00e9", "ab", None], [b"caf\xe9", b"ab", None]),
    ("fixed_utf8(6)", "utf8", ["caf\u00e9", "ab"], ["caf\u00e9", "ab"]),
    ("fixed_ascii(4)", "large_utf8", ["ab", "x"], ["ab", "x"]),
    ("fixed_cp1252(5)", "utf8", ["\u20ac", "abc"], ["\u20ac", "abc"]),
    ("cp1252", "ascii", ["caf\u00e9", "cafe"], [None, "cafe"]),
    ("cp1252", "fixed_utf8(5)", ["caf\u00e9"], [b"caf\xc3\xa9"]),
    ("cp1252", "sized_utf8(4)", ["caf\u00e9"], [None]),
    ("sized_cp1252(4)", "sized_utf8(5)", ["caf\u00e9"], ["caf\u00e9"]),
    ("cp1252_view", "large_cp1252", ["\u0152uf"], [b"\x8cuf"]),
    ("uuid", "utf8", ["00112233-4455-6677-8899-aabbccdd0000"], ["00112233-4455-6677-8899-aabbccdd0000"]),
    ("uuid", "ascii", ["00112233-4455-6677-8899-aabbccdd0000"], ["00112233-4455-6677-8899-aabbccdd0000"]),
]


@pytest.mark.parametrize("source_kind, target, texts, rows", NEIGHBOURS)
def test_values_are_read_in_the_kind_their_source_declares(source_kind, target, texts, rows):
    column = Serie.from_arrow_array(pa.array(texts)).cast(Field("s", source_kind, True))
    assert column.cast(Field("w", target, True)).into_arrow_array().to_pylist() == rows


def test_a_source_stored_as_the_targets_text_is_passed_as_it_is(t):
    # sized_utf8 and ascii are stored as Arrow strings: nothing to re-read.
    for kind in ("sized_utf8(8)", "ascii"):
        source = ArrowCastPlan(Field("value", kind, True), Field("w", "utf8", True)).source
        assert t.plan_facts(source, "utf8")[0] == "Pass"
    for kind in ("cp1252", "large_cp1252", "fixed_ascii(4)", "fixed_utf8(4)"):
        source = ArrowCastPlan(Field("value", kind, True), Field("w", "utf8", True)).source
        assert t.plan_facts(source, "utf8")[0] == "StringValues"


@pytest.mark.parametrize("target, empty", [("utf8_view", ""), ("large_utf8_view", ""), ("ascii_view", ""),
                                           ("cp1252_view", b""), ("binary_view", b"")])
def test_required_view_targets_fill_their_missing_rows(target, empty):
    column = Serie.from_arrow_array(pa.array(["caf\u00e9", None, "ab"])).cast(Field("s", "cp1252", True))
    if target == "ascii_view":
        # "café" is no ASCII text: a required column refuses it rather than
        # hold an empty text in its place; the missing row still fills.
        with pytest.raises(ValueError, match='field "w" row 0: the value does not convert to ascii_view'):
            column.cast(Field("w", target, False))
        assert column.slice(1, 2).cast(Field("w", target, False)).into_arrow_array().to_pylist() == [empty, "ab"]
        return
    rows = column.cast(Field("w", target, False)).into_arrow_array().to_pylist()
    first = b"caf\xe9" if target == "cp1252_view" else ("caf\u00e9".encode("cp1252") if target == "binary_view" else
                                                        "caf\u00e9")
    assert rows == [first, empty, b"ab" if isinstance(empty, bytes) else "ab"]


@pytest.mark.parametrize("layout", ["cp1252", "large_cp1252", "cp1252_view", "sized_cp1252(3)"])
@pytest.mark.parametrize("safe", [True, False])
def test_a_text_outside_windows_1252_is_refused_at_its_row(layout, safe):
    field = f"a: {layout}"
    assert Serie.from_(["a", "€", "é"], field, safe=safe).as_py() == ["a", "€", "é"]
    message = r"^invalid record value at a\[{}\]: .*expected a scalar this charset holds, got U\+03A9$"
    with pytest.raises(ValueError, match=message.format(2)):
        Serie.from_(["a", "b", "Ω"], field, safe=safe)
    column = Serie.from_(["a", "b"], field)
    with pytest.raises(ValueError, match=message.format(4)):
        column.extend(["c", "d", "Ω"])
    assert column.as_py() == ["a", "b"]


# Bytes that are no UTF-8 fail a strict cast into any UTF-8 leaf at their row
# with the decoder's reason, whichever byte layout holds them; a safe cast
# nulls that row alone.
@pytest.mark.parametrize("storage", [pa.binary(), pa.large_binary(), pa.binary_view()])
@pytest.mark.parametrize("target", ["utf8", "large_utf8", "utf8_view", "large_utf8_view"])
def test_bytes_that_are_no_utf8_fail_a_strict_cast_at_their_row(storage, target):
    rows = pa.array([b"ok", b"A\xc3", b"\xff"], storage)
    safe = ArrowCastPlan(pa.field("s", storage), Field("s", target), safe=True)
    assert safe.apply(rows).as_py() == ["ok", None, None]
    strict = ArrowCastPlan(pa.field("s", storage), Field("s", target), safe=False)
    with pytest.raises(ValueError, match=r'^incompatible Arrow record schema: field s row 1: invalid utf-8 data at '
                                         r'byte 1: expected a whole UTF-8 sequence, got the end of the input$'):
        strict.apply(rows)
