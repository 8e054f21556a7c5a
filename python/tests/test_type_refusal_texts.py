"""Refusals of data types, fields and casts in their own words: the call and
the exact message."""
import pyarrow as pa
import pytest

from kestrum._native import ArrowCastPlan, DataType, Field, StringEnum

SIDES = StringEnum("Side", {"BUY": "B", "SELL": "S"})
A, B = Field("a", "int64"), Field("b", "utf8")


def cast_rows(target, rows):
    plan = ArrowCastPlan(pa.field("my col", pa.utf8()), Field("my col", target), safe=False)
    return plan.apply(pa.array(rows))


@pytest.mark.parametrize("call, exc, message", [
    # An enum names values of a type that packs them.
    (lambda: Field("n", "int64").set_string_enum(SIDES), ValueError,
     "invalid ascii datatype: a fixed US-ASCII string of at most 16 bytes, or a registered code"),
    (lambda: Field("n", "utf8").set_string_enum(SIDES), ValueError,
     "invalid ascii datatype: a fixed US-ASCII string of at most 16 bytes, or a registered code"),
    # Children are Field objects, not texts that spell one.
    (lambda: DataType.from_fields([A, "b"]), TypeError, "field at index 1 must be a kestrum.Field"),
    (lambda: DataType.variant([A, B, "c"]), TypeError, "field at index 2 must be a kestrum.Field"),
    # A value a string leaf refuses names the field and the row as they are.
    (lambda: cast_rows("ascii", ["a", "\u00e9"]), ValueError,
     "incompatible Arrow record schema: field my col row 1: expected US-ASCII text, got a non-ASCII byte 0xC3 at 0"),
    (lambda: cast_rows("sized_binary(2)", ["a", "abc"]), ValueError,
     "incompatible Arrow record schema: field my col row 1: expected at most 2 bytes, got 3 bytes"),
])
def test_refusal_texts(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
