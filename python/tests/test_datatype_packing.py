"""DataType value packing (UUIDs, ASCII codes), temporal views and enum member codes."""
import uuid

import pytest

from kestrum._native import DataType as D
from kestrum._native import StringEnum

UUID_TEXT = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
UUID_INT = uuid.UUID(UUID_TEXT).int


# ---- UUIDs ---------------------------------------------------------------------


@pytest.mark.parametrize("value", [
    UUID_TEXT,
    UUID_TEXT.upper(),
    UUID_TEXT.replace("-", ""),
    UUID_TEXT.replace("-", "").upper(),
    uuid.UUID(UUID_TEXT).bytes,
    bytearray(uuid.UUID(UUID_TEXT).bytes),
    UUID_TEXT.encode(),
])
def test_uuid_packed_reads_every_form_of_one_identifier(value):
    assert D.from_str("uuid").uuid_packed(value) == UUID_INT


@pytest.mark.parametrize("packed, want", [
    (UUID_INT, UUID_TEXT),
    (0, "00000000-0000-0000-0000-000000000000"),
    (2**128 - 1, "ffffffff-ffff-ffff-ffff-ffffffffffff"),
    (True, "00000000-0000-0000-0000-000000000001"),
])
def test_uuid_value(packed, want):
    assert D.from_str("uuid").uuid_value(packed) == want


def test_uuid_members_refuse_other_kinds():
    message = "invalid uuid datatype: expected the uuid datatype, got utf8"
    with pytest.raises(ValueError) as info:
        D.utf8().uuid_packed(UUID_TEXT)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        D.utf8().uuid_value(UUID_INT)
    assert str(info.value) == message


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda u: u.uuid_packed(5), TypeError, "a UUID value must be str or bytes", None),
    (lambda u: u.uuid_packed(memoryview(b"x" * 16)), TypeError, "a UUID value must be str or bytes", None),
    (lambda u: u.uuid_value(-1), OverflowError, None, "while processing 'packed'"),
    (lambda u: u.uuid_value(2**128), OverflowError, None, "while processing 'packed'"),
    (lambda u: u.uuid_value("1"), TypeError, None, "while processing 'packed'"),
])
def test_uuid_argument_refusals(call, exc, message, note):
    with pytest.raises(exc) as info:
        call(D.from_str("uuid"))
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", [None]) == [note]


@pytest.mark.parametrize("value", ["0f1e2d3c", UUID_TEXT + "0", UUID_TEXT.replace("-", "_"), "g" * 32])
def test_uuid_packed_refuses_malformed_text(value):
    with pytest.raises(ValueError, match=r"^invalid record value at \$: expected "):
        D.from_str("uuid").uuid_packed(value)


# A value read for the uuid type says what in its text is wrong, as the
# packing does.
@pytest.mark.parametrize("value, detail", [
    (UUID_TEXT[:8] + "0" + UUID_TEXT[8] + UUID_TEXT[10:], "a hyphen at 9 in 36 bytes"),
    ("0" * 36, "more than 32 digits in 36 bytes"),
    ("{" + UUID_TEXT + "}", "a non-hexadecimal byte at 0 in 38 bytes"),
    ("0" * 31, "31 digits in 31 bytes"),
    (b"\x01" * 15, "a non-hexadecimal byte at 0 in 15 bytes"),
])
def test_uuid_value_refusals_name_the_fault(value, detail):
    message = ("invalid record value at $: expected a UUID as sixteen bytes, 32 hexadecimal digits, "
               "or the 36-character hyphenated spelling, got " + detail)
    with pytest.raises(ValueError) as info:
        D.from_str("uuid").scalar(value)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        D.from_str("uuid").uuid_packed(value)
    assert str(info.value) == message


# ---- ASCII codes ---------------------------------------------------------------


@pytest.mark.parametrize("dtype, value, packed", [
    ("ccy", "USD", 0x555344),
    ("ccy", b"USD", 0x555344),
    ("ccy", "US", 0x555300),
    ("country", "US", 0x5553),
    ("mic", "XNYS", int.from_bytes(b"XNYS", "big")),
    ("isin", "US0378331005", int.from_bytes(b"US0378331005", "big")),
    ("side", "BUY", int.from_bytes(b"BUY\0\0\0\0\0", "big")),
    ("fixed_ascii(4)", "USD", 0x55534400),
    ("fixed_ascii(1)", "A", 65),
    ("fixed_ascii(16)", "ABCDEFGHIJKLMNOP", int.from_bytes(b"ABCDEFGHIJKLMNOP", "big")),
])
def test_ascii_packing_round_trip(dtype, value, packed):
    t = D.from_str(dtype)
    assert t.ascii_packed(value) == packed
    text = value.decode() if isinstance(value, bytes) else value
    assert t.ascii_value(packed) == text


NOT_PACKABLE = ("invalid ascii datatype: expected a fixed US-ASCII string of at most 16 bytes, "
                "or a registered code, got {}")


@pytest.mark.parametrize("dtype", ["bloomberg", "unit", "fixed_ascii(17)", "utf8", "sized_ascii(4)"])
def test_ascii_members_refuse_kinds_that_do_not_pack(dtype):
    t = D.from_str(dtype)
    for call in (lambda: t.ascii_packed("A"), lambda: t.ascii_value(65)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == NOT_PACKABLE.format(str(t))


@pytest.mark.parametrize("dtype, value, fragment", [
    ("ccy", "USDX", "ASCII text of at most 3 bytes"),
    ("ccy", "U\u00e9", "ASCII text of at most 3 bytes"),
    ("ccy", "U\0D", "NUL"),
    ("fixed_ascii(2)", "abc", "ASCII text of at most 2 bytes"),
])
def test_ascii_packed_refuses_values_that_do_not_fit(dtype, value, fragment):
    with pytest.raises(ValueError, match=r"^invalid record value at \$: ") as info:
        D.from_str(dtype).ascii_packed(value)
    assert fragment in str(info.value)


@pytest.mark.parametrize("packed, got", [
    (0x01555344, "the integer 22369092, which is wider than the width"),
    (-1, "the integer -1, which is wider than the width"),
])
def test_ascii_value_refuses_integers_wider_than_the_width(packed, got):
    with pytest.raises(ValueError) as info:
        D.from_str("ccy").ascii_value(packed)
    assert str(info.value) == f"invalid record value at $: expected ASCII text of at most 3 bytes, got {got}"


def test_ascii_value_refuses_bytes_that_are_not_ascii_text():
    with pytest.raises(ValueError, match=r"^invalid record value at \$: "):
        D.from_str("ccy").ascii_value(0x55FF44)
    with pytest.raises(ValueError, match=r"^invalid record value at \$: "):
        D.from_str("fixed_ascii(16)").ascii_value(-1)


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda t: t.ascii_packed(65), TypeError, "an ASCII dictionary value must be str or bytes", None),
    (lambda t: t.ascii_value(2**127), OverflowError, None, "while processing 'packed'"),
    (lambda t: t.ascii_value(-(2**127) - 1), OverflowError, None, "while processing 'packed'"),
    (lambda t: t.ascii_value(1.0), TypeError, None, "while processing 'packed'"),
])
def test_ascii_argument_refusals(call, exc, message, note):
    with pytest.raises(exc) as info:
        call(D.from_str("ccy"))
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", [None]) == [note]


# ---- Enum member codes ---------------------------------------------------------


@pytest.mark.parametrize("members, width, want", [
    ({"U": "USD", "S": "US"}, "ccy", [("S", 5591808), ("U", 5591876)]),
    ({"A": "A"}, "fixed_ascii(1)", [("A", 65)]),
    ({"P": "ABCDEFGHIJKLMNOP"}, "fixed_ascii(16)", [("P", int.from_bytes(b"ABCDEFGHIJKLMNOP", "big"))]),
    ({"b": "2", "a": "1", "B": "3"}, "fixed_ascii(1)", [("B", 51), ("a", 49), ("b", 50)]),
    ({}, "ccy", []),
])
def test_member_codes_follow_the_values_in_name_order(members, width, want):
    assert StringEnum("e", members).into_members(width) == want


@pytest.mark.parametrize("members", [{"A": "USDX"}, {"A": "US", "B": "\u00e9"}])
def test_member_codes_stop_at_the_first_bad_value(members):
    with pytest.raises(ValueError, match=r"^invalid record value at \$: "):
        StringEnum("e", members).into_members("ccy")


def test_intenum_codes_are_the_packed_values():
    codes = StringEnum("Ccy", {"USD": "USD", "EUR": "EUR"}).into_intenum("ccy")
    assert codes.USD.value == D.from_str("ccy").ascii_packed("USD")
    assert [m.name for m in codes] == ["EUR", "USD"]


# ---- Temporal views and serie length ---------------------------------------------


@pytest.mark.parametrize("make, unit, zone", [
    (lambda: D.from_str("time64(ns)"), "ns", None),
    (lambda: D.time("ms"), "ms", None),
    (lambda: D.duration32("s"), "s", None),
    (lambda: D.duration64("us"), "us", None),
    (lambda: D._temporal("datetime64", "ns"), "ns", "NAIVE"),
    (lambda: D._temporal("datetime64", "ms", "UTC"), "ms", "UTC"),
    (lambda: D._temporal("datetime64", "s", "-23:59"), "s", "-23:59"),
    (lambda: D._temporal("datetime64", "us", "Europe/Paris"), "us", "Europe/Paris"),
    (lambda: D.from_str("date32"), None, None),
    (lambda: D._temporal("interval", "month_day_nano"), None, None),
    (lambda: D.utf8(), None, None),
])
def test_time_unit_and_timezone_views(make, unit, zone):
    t = make()
    assert (t._time_unit(), t._timezone()) == (unit, zone)


@pytest.mark.parametrize("kind, length, want", [
    ("fixed_size_serie", 3, 3),
    ("serie", None, None),
    ("large_serie", None, None),
])
def test_fixed_size_serie_length(kind, length, want):
    assert D._serie(kind, "item: int32", length)._fixed_size_serie_length() == want
    assert D.utf8()._fixed_size_serie_length() is None


# ---- Union validation ------------------------------------------------------------


def test_a_valid_union_is_exactly_the_union_built():
    built = D._union([(3, "a: int64"), (1, "b: utf8")], "dense")
    assert type(built) is D
    assert built == D.from_str(str(built))
    assert built.union_type_ids == (3, 1)
