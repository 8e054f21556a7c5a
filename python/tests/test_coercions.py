"""The shared coercions of many-valued and loosely typed arguments."""
import datetime
import sys
import types
import zoneinfo

import pytest

from kestrum._native import DataType, StringEnum


# ---- The item walk ---------------------------------------------------------------


def logged_items(log, items, fail_at=None):
    for index, item in enumerate(items):
        if index == fail_at:
            log.append(f"raise {index}")
            raise LookupError(f"iterator broke at {index}")
        log.append(f"next {item}")
        yield item


def test_pulls_and_conversions_alternate_in_source_order(t):
    log = []

    def convert(item):
        log.append(f"convert {item}")
        return item * 10

    assert t.collect_calls(logged_items(log, [1, 2, 3]), convert) == [10, 20, 30]
    assert log == ["next 1", "convert 1", "next 2", "convert 2", "next 3", "convert 3"]


def test_an_iterator_failure_ends_the_walk_with_its_exception(t):
    log = []
    with pytest.raises(LookupError, match="iterator broke at 2"):
        t.collect_calls(logged_items(log, [1, 2, 3, 4], fail_at=2), lambda item: log.append(f"convert {item}"))
    assert log == ["next 1", "convert 1", "next 2", "convert 2", "raise 2"]


def test_a_conversion_failure_leaves_the_iterator_where_it_stopped(t):
    source = iter([1, 2, 3, 4])

    def convert(item):
        if item == 2:
            raise ArithmeticError("no twos")
        return item

    with pytest.raises(ArithmeticError, match="no twos"):
        t.collect_calls(source, convert)
    assert list(source) == [3, 4]


class HintRaises:
    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise StopIteration
        return self.items.pop(0)

    def __length_hint__(self):
        raise ValueError("no idea")


def test_a_failing_length_hint_is_reported_as_unraisable_and_ignored(t, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(info.exc_type))
    assert t.collect_calls(HintRaises("abc"), str.upper) == ["A", "B", "C"]
    assert seen == [ValueError]


def test_an_empty_source_answers_an_empty_list(t):
    assert t.collect_calls(HintRaises(""), str.upper) == []
    assert t.collect_calls([], str.upper) == []


# ---- Item shapes -----------------------------------------------------------------


class PairTuple(tuple):
    pass


class ItemsOf:
    def __init__(self, items):
        self._items = items

    def items(self):
        return iter(self._items)


@pytest.mark.parametrize("mapping, want", [
    ({"a": 1, "b": 2}, [("a", 1), ("b", 2)]),
    (ItemsOf([PairTuple(("k", None))]), [("k", None)]),
    (ItemsOf([]), []),
])
def test_mapping_pairs(t, mapping, want):
    assert t.mapping_pairs(mapping) == want


@pytest.mark.parametrize("items, message", [
    ([("a", 1, 2)], "a mapping items() iterator must yield key/value pairs"),
    ([("a",)], "a mapping items() iterator must yield key/value pairs"),
    ([["a", 1]], "'list' object is not an instance of 'tuple'"),
    ([None], "'None' is not an instance of 'tuple'"),
])
def test_mapping_pair_refusals(t, items, message):
    with pytest.raises(TypeError) as info:
        t.mapping_pairs(ItemsOf(items))
    assert str(info.value) == message


@pytest.mark.parametrize("items, exc, message", [
    ([("a", "x"), ("b", "y", "z")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("a",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([["a", "x"]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([("a", 1)], TypeError, "'int' object cannot be converted to 'str'"),
])
def test_name_value_pair_refusals(t, items, exc, message):
    with pytest.raises(exc) as info:
        t.text_pairs(items)
    assert str(info.value) == message
    # StringEnum takes its members as such pairs.
    with pytest.raises(exc) as info:
        StringEnum("e", items)
    assert str(info.value) == message


def test_name_value_pairs_outlive_their_generator(t):
    # Each tuple is made afresh and dropped by the generator at once; the
    # collected texts must still be intact.
    pairs = ((f"name{i}", "v" * i) for i in range(50))
    assert t.text_pairs(pairs) == [(f"name{i}", "v" * i) for i in range(50)]
    assert StringEnum("e", ((f"M{i}", f"v{i}") for i in range(3))).members == {"M0": "v0", "M1": "v1", "M2": "v2"}


# ---- Lists of texts --------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize("value, want", [
    (["a", "b"], ["a", "b"]),
    (["a", "a"], ["a", "a"]),
    ([], []),
    ({"a": 1, "b": 2}, ["a", "b"]),
    ((Text("x") for _ in range(2)), ["x", "x"]),
])
def test_strings_from_python(t, value, want):
    assert t.strings_from_python(value, "names") == want


@pytest.mark.parametrize("value, name, message", [
    ("abc", "names", "names must be an iterable of strings, not one string"),
    (Text("abc"), "extensions", "extensions must be an iterable of strings, not one string"),
    (b"abc", "names", "'int' object cannot be converted to 'str'"),
    (5, "names", "'int' object is not iterable"),
    (["a", None], "columns", "'NoneType' object cannot be converted to 'str'"),
])
def test_strings_from_python_refusals(t, value, name, message):
    with pytest.raises(TypeError) as info:
        t.strings_from_python(value, name)
    assert str(info.value) == message


def test_strings_from_python_stops_at_the_first_bad_item(t):
    source = iter(["a", 1, "b"])
    with pytest.raises(TypeError):
        t.strings_from_python(source, "names")
    assert list(source) == ["b"]


# ---- Time zones ------------------------------------------------------------------


class Offset(datetime.tzinfo):
    def __init__(self, offset):
        self.offset = offset

    def utcoffset(self, dt):
        return self.offset


class Seconds:
    def __init__(self, seconds):
        self.seconds = seconds

    def total_seconds(self):
        return self.seconds


class KeyedOffset(Offset):
    key = 5  # not a text key: the offset decides


@pytest.mark.parametrize("value, want", [
    ("UTC", "UTC"),
    ("Europe/Paris", "Europe/Paris"),
    ("+05:30", "+05:30"),
    (zoneinfo.ZoneInfo("America/New_York"), "America/New_York"),
    (zoneinfo.ZoneInfo("UTC"), "UTC"),
    (datetime.timezone.utc, "UTC"),
    (datetime.timezone(datetime.timedelta(hours=-5)), "-05:00"),
    (Offset(datetime.timedelta(minutes=90)), "+01:30"),
    (Offset(Seconds(3600.9)), "+01:00"),       # truncated toward zero
    (Offset(Seconds(-3600.9)), "-01:00"),
    (Offset(Seconds(float("nan"))), "UTC"),    # NaN reads as 0
    (KeyedOffset(datetime.timedelta(hours=2)), "+02:00"),
])
def test_timezone_from_python(t, value, want):
    assert t.timezone_from_python(value) == want


NO_ZONE = "expected a Timezone, an IANA name, a zoneinfo.ZoneInfo, or a fixed-offset tzinfo"


class RaisingOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        raise RuntimeError("cannot tell")


@pytest.mark.parametrize("value, exc, message", [
    (5, TypeError, NO_ZONE),
    (None, TypeError, NO_ZONE),
    (Offset(None), TypeError, NO_ZONE),
    (RaisingOffset(), TypeError, NO_ZONE),
    (Offset(Seconds("soon")), TypeError, NO_ZONE),
    (Offset(datetime.timedelta(seconds=90)), ValueError,
     "invalid timezone expression at byte 0: a fixed time zone offset must be a whole number of minutes"),
    (Offset(datetime.timedelta(hours=30)), ValueError,
     "invalid timezone expression at byte 0: a fixed time zone offset must be within 24 hours of UTC"),
    (Offset(Seconds(1e30)), ValueError,
     "invalid timezone expression at byte 0: a fixed time zone offset must be within 24 hours of UTC"),
])
def test_timezone_refusals(t, value, exc, message):
    with pytest.raises(exc) as info:
        t.timezone_from_python(value)
    assert str(info.value) == message
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_unparsable_zone_text_is_a_value_error(t):
    with pytest.raises(ValueError, match="^invalid timezone expression"):
        t.timezone_from_python("+99:99")


@pytest.mark.parametrize("zone, want", [
    (None, "NAIVE"),
    ("UTC", "UTC"),
    (zoneinfo.ZoneInfo("Asia/Tokyo"), "Asia/Tokyo"),
    (datetime.timezone(datetime.timedelta(hours=2)), "+02:00"),
])
def test_temporal_constructor_takes_every_zone_form(zone, want):
    assert DataType._temporal("datetime64", "us", zone)._timezone() == want


def test_temporal_constructor_zone_refusal_names_the_argument():
    with pytest.raises(TypeError) as info:
        DataType._temporal("datetime64", "us", 5)
    assert str(info.value) == NO_ZONE
    assert info.value.__notes__ == ["while processing 'timezone'"]


# ---- Type names and polars frames --------------------------------------------------


class Outer:
    class Inner:
        pass


def named_type(name, module, qualname=None):
    cls = type(name, (), {"__module__": module})
    if qualname is not None:
        cls.__qualname__ = qualname
    return cls


@pytest.mark.parametrize("cls, want", [
    (int, "int"),
    (Outer.Inner, f"{__name__}.Outer.Inner"),
    (named_type("Script", "__main__"), "Script"),
    (named_type("Inner", "m", "Outer.Inner"), "m.Outer.Inner"),
    (named_type("Odd", 5), "an unnameable value"),
])
def test_python_type_name(t, cls, want):
    assert t.python_type_name(cls) == want


@pytest.mark.parametrize("name, module, qualname, want", [
    ("DataFrame", "polars.dataframe.frame", None, True),
    ("LazyFrame", "polars.lazyframe.frame", None, True),
    ("DataFrame", "polars", None, True),
    ("DataFrame", "polarsish", None, False),
    ("DataFrame", "mypolars.frame", None, False),
    ("Series", "polars.series.series", None, False),
    ("DataFrame", "polars.x", "Wrapper.DataFrame", False),
    ("DataFrame", None, None, False),
])
def test_is_polars_frame(t, name, module, qualname, want):
    had_polars = "polars" in sys.modules
    cls = named_type(name, module, qualname)
    assert t.is_polars_frame(cls()) is want
    assert ("polars" in sys.modules) is had_polars


def test_is_polars_frame_of_plain_values(t):
    assert t.is_polars_frame(5) is False
    assert t.is_polars_frame(types.SimpleNamespace()) is False


# ---- Text mappings, bytes, pickle states, class tests -------------------------------


class ItemsRaise:
    @property
    def items(self):
        raise RuntimeError("items broke")


@pytest.mark.parametrize("value, want", [
    ({"k": "v"}, [("k", "v")]),
    ([("a", "1"), ("a", "2")], [("a", "1"), ("a", "2")]),
    (ItemsOf([("x", "y")]), [("x", "y")]),
    (iter([]), []),
])
def test_mapping_items(t, value, want):
    assert t.mapping_items(value) == want


@pytest.mark.parametrize("value, exc, message", [
    ({"k": 1}, TypeError, "'int' object cannot be converted to 'str'"),
    ([("a", "1", "2")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (["ab"], TypeError, "'str' object is not an instance of 'tuple'"),
    (ItemsRaise(), RuntimeError, "items broke"),
])
def test_mapping_items_refusals(t, value, exc, message):
    with pytest.raises(exc) as info:
        t.mapping_items(value)
    assert str(info.value) == message


class Bytes(bytes):
    pass


@pytest.mark.parametrize("value, want", [
    ("é", "é".encode()),
    (b"\x00\xff", b"\x00\xff"),
    (Bytes(b"ab"), b"ab"),
    (bytearray(b"cd"), b"cd"),
])
def test_bytes_from_text_or_bytes(t, value, want):
    assert t.bytes_from_text_or_bytes(value, "no") == want


def test_bytes_from_text_or_bytes_refusals(t):
    with pytest.raises(TypeError) as info:
        t.bytes_from_text_or_bytes(memoryview(b"ab"), "a UUID value must be str or bytes")
    assert str(info.value) == "a UUID value must be str or bytes"
    with pytest.raises(UnicodeEncodeError):
        t.bytes_from_text_or_bytes("\ud800", "no")


def test_pickle_state_item(t):
    marker = object()
    assert t.pickle_state_item({"columns": marker}, "columns") is marker
    with pytest.raises(ValueError) as info:
        t.pickle_state_item({}, "columns")
    assert str(info.value) == "native pickle state is missing columns"


@pytest.mark.parametrize("state, message", [
    ([("columns", 1)], "'list' object is not an instance of 'dict'"),
    (None, "'None' is not an instance of 'dict'"),
    (types.MappingProxyType({"columns": 1}), "'mappingproxy' object is not an instance of 'dict'"),
])
def test_pickle_state_item_refuses_non_dict_state(t, state, message):
    with pytest.raises(TypeError) as info:
        t.pickle_state_item(state, "columns")
    assert str(info.value) == message


# ---- Integer-like arguments ----------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("precision, scale, want", [
    (" +12 ", "2", "decimal64(12,2)"),
    ("\t7\n", 0, "decimal32(7,0)"),
    (10, Index(3), "decimal64(10,3)"),
    ("20", "-2", "decimal128(20,-2)"),
])
def test_integer_arguments(precision, scale, want):
    assert str(DataType.decimal(precision, scale)) == want


@pytest.mark.parametrize("precision, scale, exc, message, name", [
    ("0x10", 0, ValueError, 'precision must be a base-10 integer string, got "0x10"', "precision"),
    ("1_0", 0, ValueError, 'precision must be a base-10 integer string, got "1_0"', "precision"),
    ("  ", 0, ValueError, 'precision must be a base-10 integer string, got "  "', "precision"),
    ("1" * 40, 0, OverflowError, f'precision is outside the supported integer range: "{"1" * 40}"', "precision"),
    (True, 0, TypeError, "precision must be an integer or numeric string, not bool", "precision"),
    (5, 1.5, TypeError, "scale must be an integer or numeric string, got float", "scale"),
    (5, 2**200, OverflowError, "int too big to convert", "scale"),
])
def test_integer_argument_refusals(precision, scale, exc, message, name):
    with pytest.raises(exc) as info:
        DataType.decimal(precision, scale)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{name}'"]
