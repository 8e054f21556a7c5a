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
