"""Rows of a struct root cut into record batches, read back by pyarrow."""
import pyarrow as pa
import pytest

ROWS = [
    {"i": 1, "s": "one", "l": [1, 2], "m": {"x": 1.5, "y": None}},
    {"i": None, "s": None, "l": None, "m": None},
    {"i": 3, "s": "three", "l": [], "m": {"x": None, "y": "z"}},
] * 9


def batches(t, table, batch_rows, byte_budget=None):
    capsule = t.rows_to_batches(table.to_struct_array().combine_chunks(), batch_rows, byte_budget)
    return pa.RecordBatchReader._import_from_c_capsule(capsule)


@pytest.mark.parametrize("batch_rows, byte_budget, sizes", [
    (10, None, [10, 10, 7]),
    (100, None, [27]),
    (5, 1, [1] * 27),
    (0, None, []),
])
def test_batches_match_pyarrow(t, batch_rows, byte_budget, sizes):
    table = pa.Table.from_pylist(ROWS)
    reader = batches(t, table, batch_rows, byte_budget)
    assert reader.schema == table.schema
    got = list(reader)
    assert [b.num_rows for b in got] == sizes
    if got:
        assert pa.Table.from_batches(got).equals(table)


def ordered(row):
    """A record as its values in field order (a nested record too)."""
    m = row["m"]
    return (row["i"], row["s"], row["l"], None if m is None else (m["x"], m["y"]))


def test_python_values_become_the_batches_pyarrow_builds(t):
    table = pa.Table.from_pylist(ROWS)
    values = [ordered(r) for r in ROWS]
    reader = pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches(values, table.schema, 10))
    got = list(reader)
    assert [b.num_rows for b in got] == [10, 10, 7]
    assert pa.Table.from_batches(got).equals(table)


def test_a_bad_value_follows_the_rows_before_it(t):
    table = pa.Table.from_pylist(ROWS[:2])
    values = [ordered(r) for r in ROWS[:2]] + [("not a number", None, None, None), ordered(ROWS[0])]
    reader = pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches(values, table.schema, 100))
    assert reader.read_next_batch().num_rows == 2
    with pytest.raises(pa.ArrowException, match="invalid record value"):
        reader.read_next_batch()
    with pytest.raises(StopIteration):
        reader.read_next_batch()
