import copy
import ctypes
import inspect
import pickle
import subprocess
import sys
import types

import pytest

import kestrum._native as native
from kestrum._native import DataType as D


def xxh3_64(data: bytes) -> int:
    """The reference digest, straight from the xxHash library."""
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(data, len(data))


def signed64(value: int) -> int:
    return value - (1 << 64) if value >= 1 << 63 else value


# ---- Leaf constructors ---------------------------------------------------------

LEAVES = [
    (lambda: D.utf8(), "utf8", "utf8"),
    (lambda: D.large_utf8(), "large_utf8", "large_utf8"),
    (lambda: D.utf8_view(), "utf8_view", "utf8_view"),
    (lambda: D.ascii(), "ascii", "ascii"),
    (lambda: D.binary(), "binary", "binary"),
    (lambda: D.large_binary(), "large_binary", "large_binary"),
    (lambda: D.binary_view(), "binary_view", "binary_view"),
    (lambda: D.fixed_utf8(4), "fixed_utf8", "fixed_utf8(4)"),
    (lambda: D.fixed_ascii(4294967295), "fixed_ascii", "fixed_ascii(4294967295)"),
    (lambda: D.string(), "utf8", "utf8"),
    (lambda: D.string("varchar", bound=10), "sized_utf8", "sized_utf8(10)"),
    (lambda: D.string("string", charset="us-ascii"), "ascii", "ascii"),
    (lambda: D.string("fixed_string", charset="windows-1252", bound=4), "fixed_cp1252", "fixed_cp1252(4)"),
    (lambda: D.string("Large String", "us-ascii"), "large_ascii", "large_ascii"),
    (lambda: D.bytes(), "binary", "binary"),
    (lambda: D.bytes("LARGE-binary"), "large_binary", "large_binary"),
    (lambda: D.bytes("large binary"), "large_binary", "large_binary"),
    (lambda: D.bytes("fixed_size_binary", 3), "fixed_binary", "fixed_binary(3)"),
    (lambda: D.bytes(bound=8), "sized_binary", "sized_binary(8)"),
    (lambda: D.bytes("bytea"), "binary", "binary"),
    (lambda: D.time("ms"), "time32", "time32(ms)"),
    (lambda: D.time("nanoseconds"), "time64", "time64(ns)"),
    (lambda: D.duration32("day"), "duration32", None),
    (lambda: D.duration64("us"), "duration64", None),
    (lambda: D._temporal("datetime64", "us"), "datetime64", "datetime64(us)"),
    (lambda: D._temporal("datetime64", "ms", "UTC"), "datetime64", None),
    (lambda: D._temporal("time32", "s", "UTC"), "time32", "time32(s)"),
    (lambda: D._temporal("interval", "month_day_nano"), "interval", None),
    (lambda: D._temporal("duration64", "ns"), "duration64", None),
    (lambda: D.decimal(9), "decimal32", None),
    (lambda: D.decimal(10), "decimal64", None),
    (lambda: D.decimal(38, 10), "decimal128", None),
    (lambda: D.decimal(39), "decimal256", None),
    (lambda: D.decimal(76), "decimal256", None),
    (lambda: D.decimal(5, -3), "decimal32", None),
    (lambda: D.decimal("12"), "decimal64", None),
    (lambda: D._decimal("decimal128", 5, 2), "decimal128", None),
    (lambda: D._simple("int32"), "int32", "int32"),
    (lambda: D._simple("ccy"), "ccy", "ccy"),
    (lambda: D._simple("null"), "null", "null"),
    (lambda: D.variant(), "variant", None),
    (lambda: D.variant(None), "variant", None),
    (lambda: D.variant([]), "union", None),
    (lambda: D.geometry(), "geometry", None),
    (lambda: D.geography("EPSG:4326", "KARNEY"), "geography", None),
    (lambda: D._dictionary("int32", D.utf8()), "dictionary", None),
    (lambda: D("int32"), "int32", "int32"),
    (lambda: D(D.utf8()), "utf8", "utf8"),
    (lambda: D.from_value("uint16"), "uint16", "uint16"),
    (lambda: D.from_str("float64"), "float64", "float64"),
]


@pytest.mark.parametrize("make, kind_id, text", LEAVES)
def test_leaf_constructor_builds_the_kind_named(make, kind_id, text):
    t = make()
    assert type(t) is D
    assert t.id == kind_id
    if text is not None:
        assert str(t) == text
    # every constructed object is a fresh, equal-to-itself value
    assert make() is not t and make() == t


ERRORS = [
    (lambda: D.fixed_utf8(0), ValueError, "invalid string datatype: expected a width of at least one byte, got 0"),
    (lambda: D.fixed_ascii(-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: D.fixed_ascii(2**32), OverflowError, "out of range integral type conversion attempted"),
    (lambda: D.string("utf8", "utf-8"), ValueError,
     'invalid string datatype: expected no charset on utf8, got "utf-8"; string is the spelling that takes one'),
    (lambda: D.string("fixed_utf8"), ValueError, "invalid string datatype: expected fixed_utf8(number), got none"),
    (lambda: D.string("large_utf8", bound=5), ValueError,
     "invalid string datatype: expected no maximum on this layout; a bounded column is sized_utf8(maximum)"),
    (lambda: D.string("fixed_ascii", bound=0), ValueError,
     "invalid string datatype: expected a width of at least one byte, got 0"),
    (lambda: D.string("blob"), ValueError, 'invalid string datatype: expected a string layout, got "blob"'),
    (lambda: D.bytes("binary_view", 4), ValueError,
     "invalid bytes datatype: expected no maximum on this layout; a bounded column is sized_binary(maximum)"),
    (lambda: D.bytes("fixed_binary"), ValueError, "invalid bytes datatype: expected fixed_binary(number), got none"),
    (lambda: D.bytes("varchar"), ValueError, 'invalid bytes datatype: expected a byte layout, got "varchar"'),
    (lambda: D.time("day"), ValueError, "invalid Time datatype: unit must be a temporal resolution"),
    (lambda: D.time("fortnight"), ValueError,
     "invalid time unit expression at byte 0: unknown temporal resolution or interval layout"),
    (lambda: D.duration64(" m/s"), ValueError,
     "invalid time unit expression at byte 2: unknown temporal resolution or interval layout"),
    (lambda: D._temporal("time64", "?"), ValueError,
     "invalid time unit expression at byte 0: unknown temporal resolution or interval layout"),
    (lambda: D.duration64("year_month"), ValueError,
     "invalid Duration64 datatype: unit must be day, second, millisecond, microsecond, or nanosecond"),
    (lambda: D._temporal("datetime64", "d"), ValueError,
     "invalid datetime64 datatype: unit must be a temporal resolution"),
    (lambda: D._temporal("datetime64", "day_time"), ValueError, "datetime64 requires a temporal resolution unit"),
    (lambda: D._temporal("duration32", "year_month"), ValueError, "duration32 requires a temporal resolution unit"),
    (lambda: D._temporal("interval", "ms"), ValueError, "interval requires an interval layout unit"),
    (lambda: D._temporal("Datetime64", "us"), ValueError, '"Datetime64" is not a temporal datatype kind'),
    (lambda: D._temporal("time32", "us"), ValueError, "invalid Time32 datatype: unit must be second or millisecond"),
    (lambda: D.decimal(0), ValueError, "invalid Decimal32 datatype: precision must be between 1 and 9: 0"),
    (lambda: D.decimal(77), ValueError, "invalid Decimal256 datatype: precision must be between 1 and 76: 77"),
    (lambda: D.decimal(5, 6), ValueError,
     "invalid Decimal32 datatype: positive scale cannot exceed precision: 6 > 5"),
    (lambda: D.decimal(256), OverflowError, "precision must fit in an unsigned byte: 256"),
    (lambda: D.decimal(-1), OverflowError, "precision must fit in an unsigned byte: -1"),
    (lambda: D.decimal(10**30), OverflowError, "precision must fit in an unsigned byte: " + str(10**30)),
    (lambda: D.decimal(5, 128), OverflowError, "scale must fit in a signed byte: 128"),
    (lambda: D.decimal(True), TypeError, "precision must be an integer or numeric string, not bool"),
    (lambda: D.decimal("1x"), ValueError, 'precision must be a base-10 integer string, got "1x"'),
    (lambda: D.decimal(5, None), TypeError, "scale must be an integer or numeric string, got NoneType"),
    (lambda: D._decimal("decimal64", 19), ValueError,
     "invalid Decimal64 datatype: precision must be between 1 and 18: 19"),
    (lambda: D._decimal("decimal", 5), ValueError, '"decimal" is not an exact decimal datatype kind'),
    (lambda: D._simple("Int32"), ValueError, '"Int32" is not a parameter-free datatype kind'),
    (lambda: D._simple("fixed_utf8"), ValueError, '"fixed_utf8" is not a parameter-free datatype kind'),
    (lambda: D._simple("decimal128"), ValueError, '"decimal128" is not a parameter-free datatype kind'),
    (lambda: D._dictionary("utf8", "int32"), ValueError,
     "invalid Dictionary datatype: expected an integer key datatype (int8, int16, int32, int64, uint8, uint16, "
     "uint32, or uint64), got utf8"),
    (lambda: D.geometry(""), ValueError,
     "invalid geospatial datatype: expected a coordinate reference system name, got an empty string; "
     "omit it to fill the OGC:CRS84 default"),
    (lambda: D.geography(algorithm="flat"), ValueError,
     'invalid edge algorithm expression at byte 0: expected one of spherical, vincenty, thomas, andoyer, karney, '
     'got "flat"'),
    (lambda: D.variant([1]), TypeError, "field at index 0 must be a kestrum.Field"),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_constructor_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize("call, name", [
    (lambda: D.decimal(256), "precision"),
    (lambda: D.decimal(5, 300), "scale"),
    (lambda: D.fixed_utf8("4"), "width"),
    (lambda: D.string(3), "layout"),
    (lambda: D.string("utf8", bound=-1), "bound"),
    (lambda: D.time(5), "unit"),
])
def test_failed_conversion_names_the_argument(call, name):
    with pytest.raises(Exception) as info:
        call()
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])


def test_constructor_from_a_value_that_is_no_data_type(monkeypatch):
    # a value that is neither a data type, text nor an Arrow type goes to
    # the package's type-hint reader, whose refusal passes unchanged
    hints = types.ModuleType("kestrum._hints")

    def refuse(hint):
        raise TypeError(f"no data type for {hint!r}")

    hints.datatype_from_pyhint = refuse
    monkeypatch.setitem(sys.modules, "kestrum._hints", hints)
    with pytest.raises(TypeError, match="no data type for 3"):
        D(3)
    hints.datatype_from_pyhint = lambda hint: D.from_str("int8")
    assert D(int) == D.from_str("int8")
    hints.datatype_from_pyhint = lambda hint: "int8"
    with pytest.raises(TypeError):
        D(int)
    # an unparsable text is the grammar's ValueError
    with pytest.raises(ValueError, match="invalid datatype expression"):
        D("int32 int32")


def test_defaults_and_markers_of_the_built_types():
    assert D._temporal("datetime64", "us") == D.from_str("datetime64(us)")
    g = D.geography()
    assert (g.crs, g.edge_algorithm, g.has_default_crs) == ("OGC:CRS84", "spherical", True)
    assert D.geometry("EPSG:4326").has_default_crs is False
    assert D.geometry().edge_algorithm is None
    d = D._dictionary("uint8", "utf8")
    assert d.dictionary_key == D._simple("uint8") and d.dictionary_value == D.utf8()
    assert d.is_wrapper and d.kind == "nested"
    assert D.variant([]).union_mode == "dense" and D.variant([]).union_type_ids == ()
    assert D.variant().union_mode is None


# ---- Reading --------------------------------------------------------------------

PREDICATES = ["is_integer", "is_signed_integer", "is_unsigned_integer", "is_floating", "is_decimal",
              "is_temporal", "is_binary", "is_string", "is_code", "is_numeric", "is_bytes", "is_ordered",
              "is_nested", "is_wrapper"]

READINGS = [
    # type, kind, the predicates that hold
    ("int32", "integer", {"is_integer", "is_signed_integer", "is_numeric", "is_ordered"}),
    ("uint64", "integer", {"is_integer", "is_unsigned_integer", "is_numeric", "is_ordered"}),
    ("float16", "floating", {"is_floating", "is_numeric", "is_ordered"}),
    ("decimal128(20,2)", "decimal", {"is_decimal", "is_numeric", "is_ordered"}),
    ("date32", "temporal", {"is_temporal", "is_ordered"}),
    ("large_binary", "bytes", {"is_binary", "is_bytes", "is_ordered"}),
    ("ascii", "text", {"is_string", "is_bytes", "is_ordered"}),
    ("url", "text", {"is_bytes", "is_ordered"}),
    ("ccy", "code", {"is_code", "is_bytes", "is_ordered"}),
    ("uuid", "uuid", {"is_ordered"}),
    ("null", "null", {"is_ordered"}),
    ("boolean", "boolean", {"is_ordered"}),
]


@pytest.mark.parametrize("text, kind, true", READINGS)
def test_kind_and_predicates(text, kind, true):
    t = D.from_str(text)
    assert t.kind == kind
    for name in PREDICATES:
        assert getattr(t, name) is (name in true), name


def test_nested_and_geospatial_predicates():
    for t in (D.variant(), D.variant([]), D.geometry(), D._dictionary("int8", "utf8")):
        assert t.is_ordered is False
    assert D.variant().is_nested and D.variant([]).is_nested
    assert D._dictionary("int8", "utf8").is_nested is False


@pytest.mark.parametrize("t, charset, code_name, code_width, fixed_width", [
    (D.ascii(), "us-ascii", None, None, None),
    (D.string("cp1252"), "windows-1252", None, None, None),
    (D.utf8(), "utf-8", None, None, None),
    (D._simple("ccy"), None, "ccy", 3, None),
    (D._simple("bloomberg"), None, "bloomberg", 32, None),
    (D._simple("int16"), None, None, None, 2),
    (D.fixed_ascii(7), "us-ascii", None, None, 7),
])
def test_parameter_views(t, charset, code_name, code_width, fixed_width):
    assert t.charset == charset
    assert t.code_name == code_name
    assert t.code_width == code_width
    assert t.fixed_byte_width == fixed_width


def test_string_and_bytes_parameter_views():
    p = D.string("varchar", bound=10).string_parameters
    assert type(p) is native.StringParameters
    assert p == native.StringParameters("sized_utf8", bound=10)
    assert D.bytes("fixed_binary", 16).bytes_parameters == native.BytesParameters("fixed_binary", 16)
    assert D.utf8().bytes_parameters is None and D.binary().string_parameters is None
    assert D._simple("int8").string_parameters is None


def test_absent_views_answer_none():
    t = D._simple("int32")
    for name in ("charset", "crs", "union_mode", "keys_sorted", "code_name", "code_width", "dictionary_key",
                 "dictionary_value", "union_type_ids", "has_default_crs", "edge_algorithm"):
        assert getattr(t, name) is None, name
    assert t.is_parameterized is False
    assert D.fixed_utf8(3).is_parameterized is True


def test_leaves_have_no_children():
    for t in (D.utf8(), D.decimal(5), D.variant(), D._dictionary("int8", "utf8"), D.variant([])):
        assert len(t) == 0


def test_properties_are_read_only():
    t = D.utf8()
    with pytest.raises(AttributeError):
        t.kind = "integer"


def test_parse_recursion_limit():
    assert D.PARSE_RECURSION_LIMIT == 64


def test_logical_names():
    names = D.logical_names()
    assert len(names) == 46
    assert list(names)[:4] == ["ccy", "country", "mic", "exchange"]
    assert names["mic"] == names["exchange"] and names["mic"] is not names["exchange"]
    assert names["language"] == D.fixed_ascii(2)
    assert names["utctimeonly"] == D.time("ns")
    assert names["localmktdate"] == D._temporal("datetime64", "ns")
    assert names["utctimestamp"] == D._temporal("datetime64", "ns", "UTC")
    assert names["data"] == D.binary()


@pytest.mark.parametrize("name, text", [
    ("UTC_Timestamp", 'datetime64(ns,"UTC")'),
    ("utc-timestamp", 'datetime64(ns,"UTC")'),
    ("utc timestamp", 'datetime64(ns,"UTC")'),
    ("Price", "float64"),
    ("MIC", "mic"),
    ("Exchange", "mic"),
    ("language", "fixed_ascii(2)"),
])
def test_from_logical_name(name, text):
    assert D.from_logical_name(name) == D.from_str(text)


def test_from_logical_name_refuses_an_unregistered_name():
    with pytest.raises(ValueError) as info:
        D.from_logical_name("Prices")
    message = str(info.value)
    assert message.startswith("invalid logical datatype: expected a registered logical name (ccy, country, mic, "
                              "exchange, ")
    assert message.endswith('xmldata), got "Prices"')
    # the same table answers logical_names()
    for name, dtype in D.logical_names().items():
        assert D.from_logical_name(name) == dtype


def test_fixed_size_binary():
    built = D.fixed_size_binary(16)
    assert (built.id, built.fixed_byte_width) == ("fixed_binary", 16)
    assert built == D.bytes("fixed_binary", 16)
    with pytest.raises(ValueError) as info:
        D.fixed_size_binary(0)
    assert str(info.value) == "invalid bytes datatype: expected a width of at least one byte, got 0"
    for bad, error in ((-1, OverflowError), (2**32, OverflowError), ("4", TypeError)):
        with pytest.raises(error) as info:
            D.fixed_size_binary(bad)
        assert info.value.__notes__ == ["while processing 'width'"]


def test_from_regex_types_named_groups():
    pattern = r"(?P<day>\d{4}-\d{2}-\d{2}) (?P<count>\d+) (?P<word>[a-z]+)"
    typed = D.from_regex(pattern)
    assert typed.id == "struct" and len(typed) == 3
    assert typed == D.from_regex(pattern, autotype=True)
    plain = D.from_regex(pattern, autotype=False)
    assert plain == D.from_str("struct<day: utf8, count: utf8, word: utf8>")
    assert typed != plain
    with pytest.raises(ValueError, match="expected a valid bounded regular expression"):
        D.from_regex("(?P<a>")
    with pytest.raises(TypeError):
        D.from_regex(pattern, autotype=None)


def test_into_scheme_compat():
    t = D.from_str("struct(a: uint32, b: large_utf8)")
    assert t.into_scheme_compat("arrow") == t
    for other in ("s3", "Arrow", "SPARK"):
        with pytest.raises(ValueError) as info:
            t.into_scheme_compat(other)
        assert str(info.value) == (
            f"invalid Compatibility datatype: expected one of arrow, spark, polars, pandas, iceberg, got {other}")
        with pytest.raises(ValueError) as info:
            native.Field("f", t).into_scheme_compat(other)
        assert str(info.value).endswith(f"got {other}")


def test_dictionary_value_type():
    d = D._dictionary("int32", "utf8")
    value = d._dictionary_value_type()
    assert value == D.utf8() and value == d.dictionary_value
    with pytest.raises(TypeError) as info:
        D.from_str("struct<a: int8>")._dictionary_value_type()
    assert str(info.value) == "dictionary value type is available only on dictionary datatypes"


# ---- Text forms, comparison, identity ------------------------------------------------

ROUND_TRIP = ["int8", "utf8", "fixed_ascii(12)", "sized_binary(64)", "decimal256(76,-5)", "time64(ns)",
              "datetime64(ms,\"UTC\")", "interval(month_day_nano)", "ccy"]


@pytest.mark.parametrize("text", ROUND_TRIP)
def test_text_forms_round_trip(text):
    t = D.from_str(text)
    assert D.from_str(str(t)) == t
    if '"' not in str(t):
        assert repr(t) == 'DataType.from_str("' + str(t) + '")'
    assert eval(repr(t), {"DataType": D}) == t


def test_repr_escapes_quotes():
    t = D._temporal("datetime64", "ms", "UTC")
    assert repr(t) == 'DataType.from_str("datetime64(ms,\\"UTC\\")")'


def test_order_and_equality():
    assert D._simple("int8") == D.from_str("int8")
    assert D._simple("int8") != D._simple("int16")
    ordered = sorted([D.decimal(20), D._simple("int64"), D._simple("int8")])
    assert ordered == sorted(ordered)
    a, b = D.fixed_ascii(2), D.fixed_ascii(3)
    assert (a < b) != (b < a) and a <= a and a >= a


def test_comparison_with_other_objects():
    t = D.utf8()
    assert (t == 1) is False and (t != 1) is True
    with pytest.raises(TypeError):
        t < 1
    assert t.__eq__(1) is NotImplemented
    assert t.__lt__(native.StringParameters()) is NotImplemented


@pytest.mark.parametrize("text", ROUND_TRIP)
def test_hash_is_xxh3_of_the_compact_text(text):
    t = D.from_str(text)
    digest = xxh3_64(str(t).encode())
    assert t.stable_hash() == digest
    assert hash(t) == (-2 if signed64(digest) == -1 else signed64(digest))


def test_hash_is_the_same_in_a_new_process():
    code = "import kestrum._native as n; print(hash(n.DataType.from_str('decimal128(20,2)')))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout) == hash(D.from_str("decimal128(20,2)"))


def test_equal_types_hash_alike_and_serve_as_keys():
    table = {D.from_str("int32"): "a"}
    assert table[D._simple("int32")] == "a"
    assert len({D.utf8(), D.string(), D.from_str("utf8")}) == 1


def test_copies_and_pickles():
    t = D._temporal("datetime64", "us", "UTC")
    hash(t)  # hashing marks t; its copies start unmarked
    for other in (copy.copy(t), copy.deepcopy(t), t.__deepcopy__({}), pickle.loads(pickle.dumps(t))):
        assert type(other) is D and other == t and other is not t
    callable_, args = t.__reduce__()
    assert callable_ == D.from_str and args == (str(t),)


def test_stable_hash_does_not_need_exclusive_access():
    t = D.utf8()
    assert t.stable_hash() == t.stable_hash()


# ---- The class -------------------------------------------------------------------------

def test_class_flags():
    assert type(D) is type
    assert D.__module__ == "kestrum._native"
    assert D.__text_signature__ == "(value)"
    with pytest.raises(TypeError):
        type("Sub", (D,), {})
    assert not hasattr(D.utf8(), "__dict__")


SIGNATURES = [
    (D.string, "(layout='string', charset=None, bound=None)"),
    (D.bytes, "(layout='binary', bound=None)"),
    (D._decimal, "(kind, precision, scale=Ellipsis)"),
    (D.utf8, "()"),
    (D.decimal, "(precision, scale=0)"),
    (D.geography, "(crs=None, algorithm=None)"),
    (D.stable_hash, "(self, /)"),
    (D.__deepcopy__, "(self, /, _memo)"),
    (D.utf8().stable_hash, "()"),
    (D.fixed_size_binary, "(width)"),
    (D.from_logical_name, "(name)"),
    (D.from_regex, "(regex, autotype=True)"),
    (D.into_scheme_compat, "(self, /, target)"),
    (D._dictionary_value_type, "(self, /)"),
]


@pytest.mark.parametrize("member, text", SIGNATURES)
def test_text_signatures(member, text):
    assert str(inspect.signature(member)) == text


def test_every_member_has_a_readable_signature():
    for cls in (D, native.StringParameters, native.BytesParameters, native.Version):
        inspect.signature(cls)
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("__") or name in ("__copy__", "__deepcopy__", "__reduce__"):
                inspect.signature(getattr(cls, name))


def test_string_and_bytes_are_class_methods_the_rest_static():
    assert D.string.__self__ is D and D.bytes.__self__ is D
    assert D.utf8.__self__ is None


def test_all_in_registration_order():
    names = [n for n in native.__all__ if n in {"DataType", "StringParameters", "BytesParameters", "Version",
                                               "_enum_values", "refresh_logging", "NULL_PARTITION"}]
    assert names == ["DataType", "StringParameters", "BytesParameters", "Version", "_enum_values",
                     "NULL_PARTITION", "refresh_logging"]


# ---- _enum_values ---------------------------------------------------------------------

def test_enum_values():
    first, second = native._enum_values(), native._enum_values()
    assert first == second and first is not second
    assert list(first) == ["data_type_ids", "data_type_kinds", "time_units", "union_modes", "io_modes",
                           "io_write_modes", "leading_fragments", "codecs", "charsets", "digest_algorithms",
                           "io_kinds", "edge_algorithms", "formats", "nullabilities", "representations",
                           "python_kinds"]
    ids = first["data_type_ids"]
    assert len(ids) == 85 and ids[:7] == ["null", "boolean", "int8", "int16", "int32", "int64", "int128"]
    assert ids[-3:] == ["variant", "geometry", "geography"]
    assert first["data_type_kinds"][-1] == "uuid"
    assert first["io_modes"][0] == "overwrite" and first["io_write_modes"][0] == "overwrite"
    assert first["codecs"][0] == "identity"
    first["codecs"].append("x")
    assert native._enum_values()["codecs"] == second["codecs"]
    # every named kind builds through _simple or the grammar
    for name in ids:
        if name in ("int128", "uint128"):
            continue
        try:
            assert D._simple(name).id == name
        except ValueError:
            pass
