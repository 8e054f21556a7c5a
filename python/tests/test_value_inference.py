"""Data types and struct roots inferred from plain values, against
pyarrow.array(values).type on the inputs where the two sets of rules
coincide (pyarrow marks every child nullable; ours marks a child nullable
only when a null was seen, so nullability is compared apart), and the
inputs where they differ by design."""
import datetime
import decimal

import pyarrow as pa
import pytest

from kestrum._native import Scalar

SAME = [
    [1, 2, None],
    [1.5, None],
    [True, False],
    ["a", None, "caf\u00e9"],
    [b"x", None],
    [[1, 2], [3], None],
    [[], [1]],
    [[[1.5]], [[2.5, None]]],
    [None, None],
    [1, 2.5],
    [datetime.date(2024, 1, 1)],
    [datetime.datetime(2024, 1, 1, 1, 2, 3)],
    [datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)],
    [datetime.time(1, 2, 3)],
    [datetime.timedelta(seconds=3)],
    [decimal.Decimal("1.25"), decimal.Decimal("-10.5")],
]


def nullable_free(t):
    """The Arrow type with every child field made nullable."""
    if pa.types.is_list(t):
        return pa.list_(nullable_free(t.value_type))
    if pa.types.is_struct(t):
        return pa.struct([pa.field(f.name, nullable_free(f.type)) for f in t])
    return t


@pytest.mark.parametrize("values", SAME, ids=lambda v: repr(v)[:30])
def test_item_types_agree_with_pyarrow(values):
    field = Scalar.from_(values).into_array_field()
    assert nullable_free(field.dtype.into_arrow()) == pa.array(values).type
    assert field.nullable == (None in values)


ROWS = [
    [{"a": 1, "b": "x"}, {"a": 2, "b": None}],
    [{"a": 1}, {"a": 2.5, "b": "x"}],
    [{"a": [1, 2], "s": {"k": True}}, {"a": None, "s": {"k": False}}],
    [{"n": None, "t": datetime.date(2024, 5, 1)}],  # from_struct holds members by name
]


def record(value):
    if isinstance(value, dict):
        return Scalar.from_struct({k: record(v) for k, v in value.items()})
    return value


@pytest.mark.parametrize("rows", ROWS, ids=lambda v: repr(v)[:30])
def test_struct_roots_agree_with_pyarrow(rows):
    root = Scalar.from_([record(r) for r in rows]).into_struct_field()
    assert root.name == "row" and not root.nullable
    assert nullable_free(root.dtype.into_arrow()) == pa.array(rows).type
    # A member is nullable when a row holds null for it or lacks it.
    arrow = root.dtype.into_arrow()
    for member in arrow:
        assert member.nullable == any(r.get(member.name) is None for r in rows), member.name


@pytest.mark.parametrize(
    "values, ours, message",
    [
        # An empty sequence names no item type; pyarrow calls it null.
        ([], None, "cannot infer an array item Field from an empty Sequence"),
        # Texts and numbers have no common type; pyarrow refuses them too.
        ([1, "a"], None, "every sequence item must name one datatype"),
        # A plain mapping is a map, not a struct: records come from from_struct.
        ([{"k": 1.0}], pa.map_(pa.string(), pa.float64()), None),
        # Integers past int64 widen to uint64 where pyarrow overflows.
        ([1, 2**63], pa.uint64(), None),
        # With a negative integer beside them, a decimal of their digits.
        ([-1, 2**63], pa.decimal128(19, 0), None),
        # and past uint64 to a decimal of their digits.
        ([2**64 + 1], pa.decimal128(20, 0), None),
    ],
)
def test_where_the_rules_differ_by_design(values, ours, message):
    if message is not None:
        with pytest.raises(ValueError, match=message):
            Scalar.from_(values).into_array_field()
        return
    assert nullable_free(Scalar.from_(values).into_array_field().dtype.into_arrow()) == nullable_free(ours)


def test_struct_root_refusals():
    with pytest.raises(ValueError, match="cannot infer a Struct Field from empty rows"):
        Scalar.from_([]).into_struct_field()
    with pytest.raises(ValueError, match="positional Sequence rows cannot infer field names"):
        Scalar.from_([record({"a": 1}), None]).into_struct_field()
    with pytest.raises(ValueError, match="got struct"):
        record({"a": 1}).into_struct_field()
    with pytest.raises(ValueError, match="every sequence item must name one datatype"):
        Scalar.from_([record({"a": 1}), record({"a": "x"})]).into_struct_field()


def test_a_typed_column_gives_its_own_item_field_as_the_root():
    # A typed column is not read row by row: its item field is the root.
    from kestrum._native import Serie
    rows = pa.StructArray.from_arrays([pa.array([1, 2], pa.int64())], names=["a"], mask=pa.array([False, True]))
    root = Scalar.from_(Serie.from_arrow_array(rows)).into_struct_field()
    assert (root.name, root.nullable, root.dtype.into_arrow()) == ("row", False, pa.struct([("a", pa.int64())]))
    # Items of another type fail the struct-root check, naming the field.
    with pytest.raises(ValueError, match='^invalid record value at \\$: expected a struct root, got field "row" of int64$'):
        Scalar.from_(Serie.from_arrow_array(pa.array([1, 2], pa.int64()))).into_struct_field()
