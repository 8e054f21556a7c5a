"""Values checked and restated against a field or a data type, struct-root rows,
and the defaults fields and data types select."""
import dataclasses
import decimal
import uuid

import pytest

from kestrum._native import DataType, Field, Scalar, Serie

ROOT = "struct<a: int32 not null, b: utf8>"


@pytest.fixture
def root():
    return Field("row", ROOT, nullable=False)


# ---- One value -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "dtype, value, expected",
    [
        ("int8", 5, 5),
        ("uint16", 65535, 65535),
        ("float64", 1.5, 1.5),
        ("utf8", "x", "x"),
        ("decimal128(10, 2)", decimal.Decimal("1.5"), decimal.Decimal("1.50")),
        # A geometry stored as text is its WKT.
        ("utf8", DataType.from_str("geometry").scalar(bytes.fromhex("0101000000000000000000f03f0000000000000040")),
         "POINT (1 2)"),
    ],
)
def test_scalar_restates_the_value_as_declared(dtype, value, expected):
    for owner in (Field("v", dtype), DataType.from_str(dtype)):
        answer = owner.scalar(value)
        assert isinstance(answer, Scalar)
        assert answer.as_py() == expected


@pytest.mark.parametrize("dtype, text, stored", [
    ("url", "https://example.com/a/b?q=1#f", "https://example.com/a/b?q=1#f"),
    ("urn", "urn:isbn:0451450523", "urn:isbn:0451450523"),
    ("timezone", "US/Eastern", "America/New_York"),
    ("mimetype", "text/csv", "text/csv"),
    ("mediatype", "text/csv;charset=utf-8", "text/csv; charset=utf-8"),
])
def test_text_of_a_text_shaped_kind_is_read_into_the_kind(dtype, text, stored):
    for owner in (Field("v", dtype), DataType.from_str(dtype)):
        answer = owner.scalar(text)
        assert answer.kind == dtype
        assert str(answer.as_py()) == stored
    column = Serie.from_([text, None], f"v: {dtype}")
    assert [None if row is None else str(row) for row in column.as_py()] == [stored, None]
    exported = column.into_arrow_array()
    assert exported.to_pylist() == [stored, None]
    back = Serie.from_arrow_array(exported, Field("v", dtype))
    assert [None if row is None else str(row) for row in back.as_py()] == [stored, None]


@pytest.mark.parametrize("dtype, text", [("url", "no scheme here"), ("urn", "https://example.com/"),
                                         ("mimetype", "text/"), ("mediatype", "text/csv;charset=nope")])
def test_text_a_text_shaped_kind_does_not_read_is_refused(dtype, text):
    with pytest.raises(ValueError, match=f"expected {dtype}, got string"):
        Field("v", dtype).scalar(text)


@pytest.mark.parametrize("dtype, value", [("int8", 300), ("uint8", -1), ("int32", "x"), ("date32", 1.5)])
def test_scalar_refuses_a_value_that_does_not_fit(dtype, value):
    with pytest.raises(ValueError):
        Field("v", dtype).scalar(value)
    with pytest.raises(ValueError):
        DataType.from_str(dtype).scalar(value)


def test_scalar_null_follows_nullability():
    assert Field("v", "int32").scalar(None).is_null()
    assert DataType.from_str("int32").scalar(None).is_null()
    with pytest.raises(ValueError, match="non-nullable field received null") as caught:
        Field("price", "int32", nullable=False).scalar(None)
    assert "price" in str(caught.value)


def test_scalar_conversion_errors_propagate_and_the_field_is_untouched():
    f = Field("v", "int32")
    with pytest.raises(TypeError):
        f.scalar(object())
    hash(f)
    assert f.scalar(3).as_py() == 3  # a hashed field still checks values


# ---- Rows of a struct root -------------------------------------------------------------------

@dataclasses.dataclass
class Reordered:
    b: str
    a: int


def test_rows_by_position_and_by_name(root):
    assert root.validate_value([1, "x"]) is None
    assert root.canonicalize_value([3, None]).as_py() == [3, None]
    # Records given by name are put into child order.
    for record in (Reordered("y", 2), Scalar.from_struct({"b": "y", "a": 2})):
        assert root.validate_value(record) is None
        assert root.canonicalize_value(record).as_py() == [2, "y"]


@pytest.mark.parametrize(
    "row, message",
    [
        (["not a number"], "expected 2 values for 2 fields, got 1"),  # arity before the child types
        ([1, "x", 3], "expected 2 values for 2 fields, got 3"),
        ({"a": 1, "b": "x"}, "expected a record or 2 ordered values, got map"),
        (Scalar.from_struct({"a": 1, "c": "x"}), 'record contains unknown field "c"'),
        ([None, "x"], r"\$\.row\.a: non-nullable field received null"),
        (["x", "y"], r"\$\.row\.a: expected int32, got string"),
    ],
)
def test_rows_refused(root, row, message):

    with pytest.raises(ValueError, match=message):
        root.validate_value(row)
    with pytest.raises(ValueError, match=message):
        root.canonicalize_value(row)


@pytest.mark.parametrize("member", ["validate_value", "canonicalize_value"])
def test_rows_need_a_struct_root(member):
    with pytest.raises(ValueError, match="expected a struct root, got field "):
        getattr(Field("v", "int32"), member)([1, 2])


# ---- Defaults --------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype, expected", [("int32", 0), ("utf8", ""), ("bool", False), ("float64", 0.0)])
def test_default_scalar(dtype, expected):
    t = DataType.from_str(dtype)
    assert t.default_scalar().as_py() == expected
    assert t.is_default_value(expected) and not t.is_default_value(7 if dtype != "utf8" else "x")
    assert Field("v", dtype, nullable=False).default_scalar().as_py() == expected
    assert Field("v", dtype).default_scalar().is_null()


# A value that restates as a type's default is its default, whatever form it
# arrives in; the three texts a UUID reads from all name the nil UUID.
@pytest.mark.parametrize("dtype, value, expected", [
    ("uuid", "\0" * 16, True),
    ("uuid", "0" * 32, True),
    ("uuid", "00000000-0000-0000-0000-000000000000", True),
    ("uuid", b"\0" * 16, True),
    ("uuid", "\0" * 15 + "\1", False),
    ("uuid", "\0" * 17, False),
    ("float32", -0.0, False),
    ("float32", 0.0, True),
    ("fixed_size_serie(int32 not null, 3)", [0, 0, 0], True),
    ("fixed_size_serie(int32 not null, 3)", [0, 0], False),
    ("interval(month_day_nano)", [0, 0, 0], True),
    ("interval(month_day_nano)", [0, 0], False),
])
def test_default_test_reads_every_form_of_the_default(dtype, value, expected):
    t = DataType.from_str(dtype)
    assert t.is_default_value(value) is expected
    if expected:
        assert t.scalar(value) == t.default_scalar()


def test_default_scalar_of_a_struct_root(root):
    assert root.default_scalar().as_py() == [0, None]
    assert DataType.from_str(ROOT).is_default_value([0, None])


# The default of a variant is the null as the encoder writes it (a sorted
# empty dictionary), so it equals every other null variant value.
def test_the_variant_default_equals_the_encoded_null():
    t = DataType.from_str("variant")
    assert t.default_scalar() == t.scalar(None)
    assert Field("v", t, nullable=False).default_scalar() == t.scalar(None)


# ---- pyarrow scalars of the exact type -------------------------------------------------------

UUID = "12345678-1234-5678-1234-567812345678"


@pytest.mark.parametrize(
    "dtype, value, expected",
    [
        ("int8", 5, 5),
        ("utf8", "x", "x"),
        ("decimal128(10, 2)", decimal.Decimal("1.5"), decimal.Decimal("1.50")),
        ("serie<int32>", [1, 2], [1, 2]),
        ("ccy", "EUR", "EUR"),  # the system's own conversion from here on
        ("fixed_ascii(3)", "ab", b"ab\x00"),  # stored padded to its width
        ("uuid", UUID, uuid.UUID(UUID)),
    ],
)
def test_arrow_scalar_has_the_exact_type(dtype, value, expected):
    pa = pytest.importorskip("pyarrow")
    for owner, arrow_type in ((Field("v", dtype), Field("v", dtype).into_arrow().type),
                              (DataType.from_str(dtype), DataType.from_str(dtype).into_arrow())):
        answer = owner.arrow_scalar(value)
        assert isinstance(answer, pa.Scalar) and answer.type == arrow_type
        assert answer.as_py() == expected


def test_arrow_scalar_struct_routes():
    pa = pytest.importorskip("pyarrow")
    row = Field("v", "struct<a: int32>")
    assert row.arrow_scalar(Scalar.from_struct({"a": 1})).as_py() == {"a": 1}
    assert DataType.from_str("struct<a: int32>").arrow_scalar({"a": 1}).as_py() == {"a": 1}
    assert isinstance(row.arrow_scalar(None), pa.Scalar) and not row.arrow_scalar(None).is_valid


@pytest.mark.parametrize("dtype", ["int64", "ccy", "struct<a: int32>"])
@pytest.mark.parametrize("value", [None, "pyarrow null"])
def test_arrow_scalar_of_a_required_field_refuses_a_null(dtype, value):
    pa = pytest.importorskip("pyarrow")
    required = Field("a b", dtype, nullable=False)
    if value == "pyarrow null":
        value = pa.scalar(None, required.into_arrow().type)
    with pytest.raises(ValueError) as raised:
        required.arrow_scalar(value)
    assert str(raised.value) == 'field "a b" is not nullable'
    assert not Field("a b", dtype).arrow_scalar(value).is_valid


def test_arrow_scalar_pyarrow_input_and_safe():
    pa = pytest.importorskip("pyarrow")
    f = Field("v", "int8")
    same = pa.scalar(5, pa.int8())
    assert f.arrow_scalar(same) is same
    assert f.arrow_scalar(pa.scalar(5, pa.int64())).type == pa.int8()
    with pytest.raises(pa.ArrowInvalid):
        f.arrow_scalar(pa.scalar(300))
    assert f.arrow_scalar(pa.scalar(300), safe=False).as_py() == 44
    with pytest.raises(pa.ArrowInvalid):
        f.arrow_scalar(300)
    with pytest.raises(TypeError):
        f.arrow_scalar(1, safe=1)


@pytest.mark.parametrize(
    "dtype, value, expected",
    [
        ("int8", 300, 44),  # read as int64, then cast without checks
        ("int8", 5, 5),
        ("uint8", -1, 255),
        ("float32", 1.5, 1.5),
        ("utf8", "x", "x"),
    ],
)
def test_arrow_scalar_unsafe_casts_a_plain_value(dtype, value, expected):
    for owner in (Field("v", dtype), DataType.from_str(dtype)):
        answer = owner.arrow_scalar(value, safe=False)
        assert str(answer.type) == str(owner.into_arrow().type if isinstance(owner, Field) else owner.into_arrow())
        assert answer.as_py() == expected


@pytest.mark.parametrize("dtype, value", [("ccy", "XXXX"), ("fixed_ascii(3)", "abcd"), ("uuid", "nope")])
def test_arrow_scalar_system_checks_refuse(dtype, value):
    with pytest.raises(ValueError):
        Field("v", dtype).arrow_scalar(value)
    with pytest.raises(ValueError):
        DataType.from_str(dtype).arrow_scalar(value)
