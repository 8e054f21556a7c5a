"""Python rows under a field: `Serie.from_(rows, field)` writes built-in
values straight into the column's buffers, and must give exactly what the
general path gives (every row made a value and put through the field's
gate): the same column, or the same refusal. The general path is the one a
field given as a pyarrow.Field takes."""

import datetime
import decimal
import math
import struct
import zoneinfo

import pyarrow as pa
import pytest

from kestrum._native import Field, Serie


def field(name, type_, nullable=True):
    return pa.field(name, type_, nullable)


def plain(value):
    """A Python value with every float spelled by its bits, so NaNs compare."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def outcome(make):
    try:
        column = make()
    except Exception as exc:  # the refusal itself is what is compared
        return ("refused", type(exc), str(exc))
    array = column.into_arrow_array()
    return ("column", column.field, array.type, array.null_count, plain(array.to_pylist()))


STRUCT = pa.struct([pa.field("i", pa.int64()), pa.field("s", pa.utf8(), False)])
NESTED = pa.struct([pa.field("l", pa.list_(pa.struct([pa.field("a", pa.int32())])))])
UTC = datetime.timezone.utc

CASES = {
    # integers: range, width, sign, bool and float are not integers
    "int64": (field("v", pa.int64()), [1, -3, None, 2**63 - 1, -(2**63)]),
    "int64 past range": (field("v", pa.int64()), [2**63]),
    "int64 bool": (field("v", pa.int64()), [True]),
    "int64 float": (field("v", pa.int64()), [1.0]),
    "int64 text": (field("v", pa.int64()), ["12"]),
    "int64 null not nullable": (field("v", pa.int64(), False), [1, None]),
    "int8 edges": (field("v", pa.int8()), [127, -128]),
    "int8 above": (field("v", pa.int8()), [128]),
    "int8 below": (field("v", pa.int8()), [-129]),
    "int16 above": (field("v", pa.int16()), [2**15]),
    "int32": (field("v", pa.int32()), [2**31 - 1, -(2**31)]),
    "int32 above": (field("v", pa.int32()), [2**31]),
    "uint8": (field("v", pa.uint8()), [0, 255]),
    "uint8 negative": (field("v", pa.uint8()), [-1]),
    "uint8 above": (field("v", pa.uint8()), [256]),
    "uint32 above": (field("v", pa.uint32()), [2**32]),
    "uint64 top": (field("v", pa.uint64()), [2**64 - 1, 2**63, 0]),
    "uint64 above": (field("v", pa.uint64()), [2**64]),
    "uint64 negative": (field("v", pa.uint64()), [-(2**70)]),
    # booleans
    "bool": (field("v", pa.bool_()), [True, False, None]),
    "bool int": (field("v", pa.bool_()), [1]),
    "bool text": (field("v", pa.bool_()), ["true"]),
    # floats: every NaN one NaN, rounding to float32, ints are not floats
    "float64": (field("v", pa.float64()), [1.5, math.nan, -math.nan, -math.inf, -0.0, None]),
    "float64 int": (field("v", pa.float64()), [1]),
    "float32": (field("v", pa.float32()), [1.1, math.nan, 1e300, -1e-50]),
    # text and bytes
    "utf8": (field("v", pa.utf8()), ["a", "", None, "é€😀"]),
    "utf8 lone surrogate": (field("v", pa.utf8()), ["\ud800"]),
    "utf8 bytes": (field("v", pa.utf8()), [b"x"]),
    "utf8 int": (field("v", pa.utf8()), [1]),
    "large_utf8": (field("v", pa.large_utf8()), ["x", ""]),
    "binary": (field("v", pa.binary()), [b"a", b"", None]),
    "binary text": (field("v", pa.binary()), ["text"]),
    "binary bytearray": (field("v", pa.binary()), [bytearray(b"x")]),
    "large_binary": (field("v", pa.large_binary()), [b"\x00\xff"]),
    # sequences
    "list": (field("v", pa.list_(pa.int64())), [[1, 2], [], None, (3,)]),
    "list null item not nullable": (field("v", pa.list_(pa.field("item", pa.int64(), False))), [[1, None]]),
    "list wrong item": (field("v", pa.list_(pa.int64())), [[1, "x"]]),
    "list of text": (field("v", pa.list_(pa.int64())), ["12"]),
    "large_list": (field("v", pa.large_list(pa.utf8())), [["a", None], []]),
    # records: positional values, one per child
    "struct": (field("row", STRUCT), [(1, "a"), [2, "b"], None, (None, "c")]),
    "struct root not nullable": (field("row", STRUCT, False), [(1, "a"), None]),
    "struct short": (field("row", STRUCT), [(1,)]),
    "struct long": (field("row", STRUCT), [(1, "a", 2)]),
    "struct null child not nullable": (field("row", STRUCT), [(1, None)]),
    "struct dict": (field("row", STRUCT), [{"i": 1, "s": "a"}]),
    "struct dict missing": (field("row", STRUCT), [{"s": "a"}]),
    "nested": (field("row", NESTED), [([(1,), (None,), None],), (None,), ([],)]),
    "nested wrong leaf": (field("row", NESTED), [([(1.5,)],)]),
    # layouts the direct path leaves to the general one
    "map": (field("v", pa.map_(pa.utf8(), pa.int64())), [{"a": 1}, None]),
    "decimal": (field("v", pa.decimal128(10, 2)), [decimal.Decimal("1.23"), None]),
    "decimal too fine": (field("v", pa.decimal128(10, 2)), [decimal.Decimal("1.234")]),
    "decimal int": (field("v", pa.decimal128(10, 2)), [7]),
    "timestamp zoned": (
        field("v", pa.timestamp("us", "UTC")),
        [datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=UTC),
         datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))],
    ),
    "timestamp naive under zone": (field("v", pa.timestamp("us", "UTC")), [datetime.datetime(2024, 1, 2)]),
    "date": (field("v", pa.date32()), [datetime.date(2024, 1, 2)]),
    "dictionary": (field("v", pa.dictionary(pa.int32(), pa.utf8())), ["a", "b", "a"]),
}


@pytest.mark.parametrize("name", CASES)
def test_direct_rows_agree_with_the_general_path(name):
    arrow_field, rows = CASES[name]
    general = outcome(lambda: Serie.from_(rows, arrow_field))
    assert outcome(lambda: Serie.from_(rows, Field.from_arrow(arrow_field))) == general
    tuple_general = outcome(lambda: Serie.from_(tuple(rows), arrow_field))
    assert outcome(lambda: Serie.from_(tuple(rows), Field.from_arrow(arrow_field))) == tuple_general


def test_rows_under_a_schema_match_pyarrow():
    schema = pa.schema([pa.field("i", pa.int64()), pa.field("f", pa.float64()), pa.field("s", pa.utf8()),
                        pa.field("l", pa.list_(pa.int64()))])
    dicts = [{"i": k, "f": k * 0.5, "s": f"n{k}", "l": [k, k + 1]} for k in range(50)]
    dicts[3] = {"i": None, "f": None, "s": None, "l": None}
    rows = [tuple(d.values()) for d in dicts]
    assert Serie.from_(rows, schema).into_arrow_batch().equals(pa.RecordBatch.from_pylist(dicts, schema=schema))


def test_a_refused_row_late_in_the_rows_is_named_as_before():
    arrow_field = field("v", pa.int8())
    rows = list(range(100)) + [300]
    with pytest.raises(Exception) as direct:
        Serie.from_(rows, Field.from_arrow(arrow_field))
    with pytest.raises(Exception) as general:
        Serie.from_(rows, arrow_field)
    assert (direct.type, str(direct.value)) == (general.type, str(general.value))
