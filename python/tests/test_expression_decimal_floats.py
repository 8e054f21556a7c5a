"""A decimal column compared with float constants and float columns: the
constant stands for the number its text spells, so `d = 1.5` keeps 1.50 and
`d <= 128.0` keeps 128.0000 at every decimal width and scale, checked against
Python's exact decimals and duckdb over the same data, through every
evaluator."""

import decimal
import itertools
import operator

import duckdb
import pyarrow as pa
import pytest

from kestrum._native import Field, Filter

D = decimal.Decimal

# Values around the constants below: equal, one unit either side, negatives.
VALUES = ["1.5", "1.49", "1.51", "128", "127.99", "128.01", "0.1", "0.09", "0.11", "-0.005", "-0.01", "0",
          "0.29", "-128", "99.999"]
TYPES = [pa.decimal32(7, 2), pa.decimal64(15, 3), pa.decimal128(12, 4), pa.decimal128(38, 10),
         pa.decimal256(40, 2), pa.decimal128(9, 0)]
# 1.5 and 128.0 are exact binary floats; 0.1, 0.29 and -0.005 are not, and
# -0.005 needs three decimal places.
LITERALS = [1.5, 128.0, 0.1, 0.29, -0.005, -128.0, 0.0, 1e-12]
OPS = {"=": operator.eq, "<>": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}


def column_of(dtype):
    unit = D(1).scaleb(-dtype.scale)
    kept = [D(v) for v in VALUES if D(v) == D(v).quantize(unit)]
    return pa.table({"rid": pa.array(range(len(kept)), pa.int64()), "d": pa.array(kept + [], dtype)}), kept


def evaluators(predicate, table):
    """The kept row ids by every path: table, batch, reader, mask, rows."""
    f = Filter(predicate)
    ours = f.apply_arrow_table(table).column("rid").to_pylist()
    batch = table.to_batches()[0]
    reader = f.apply_arrow_reader(pa.RecordBatchReader.from_batches(table.schema, table.to_batches()))
    bound = f.bind(Field.from_arrow(pa.field("row", pa.struct(list(table.schema)), False)))
    mask = bound.filter_mask_arrow_batch(batch).to_pylist()
    return {
        "table": ours,
        "batch": f.apply_arrow_batch(batch).column("rid").to_pylist(),
        "reader": reader.read_all().column("rid").to_pylist(),
        "mask": [r for r, m in enumerate(mask) if m],
        "rows": [row["rid"] for row in batch.to_pylist() if bound.matches(row)],
    }


@pytest.mark.parametrize("dtype", TYPES, ids=str)
def test_decimal_column_against_float_constants(dtype):
    table, kept = column_of(dtype)
    for (symbol, op), lit in itertools.product(OPS.items(), LITERALS):
        predicate = f"d {symbol} {lit!r}"
        expected = [i for i, v in enumerate(kept) if op(v, D(repr(lit)))]
        got = evaluators(predicate, table)
        assert all(ids == expected for ids in got.values()), (predicate, got, expected)
        # The constant on the left side is the same comparison mirrored.
        mirrored = {"<": ">", ">": "<", "<=": ">=", ">=": "<="}.get(symbol, symbol)
        assert evaluators(f"{lit!r} {mirrored} d", table)["table"] == expected, predicate


@pytest.mark.parametrize("dtype", [pa.decimal128(12, 4), pa.decimal128(9, 2), pa.decimal128(38, 10)], ids=str)
def test_decimal_against_float_constants_agrees_with_duckdb(dtype):
    table, _ = column_of(dtype)
    tbl = table  # noqa: F841 - read by duckdb by its name
    for symbol, lit in itertools.product(OPS, LITERALS):
        predicate = f"d {symbol} {lit!r}"
        theirs = [r[0] for r in duckdb.sql(f"SELECT rid FROM tbl WHERE {predicate} ORDER BY rid").fetchall()]
        assert evaluators(predicate, table)["table"] == theirs, predicate


def test_in_lists_between_and_the_bound_text():
    table, kept = column_of(pa.decimal128(9, 2))
    assert evaluators("d in (1.5, 0.1, -0.005)", table)["table"] == [i for i, v in enumerate(kept)
                                                                        if v in (D("1.5"), D("0.1"))]
    assert evaluators("d between 0.1 and 1.5", table)["table"] == [i for i, v in enumerate(kept)
                                                                      if D("0.1") <= v <= D("1.5")]
    root = Field.from_arrow(pa.field("row", pa.struct(list(table.schema)), False))
    # A constant its scale spells is fitted to the column; one it does not
    # spell compares the column as float64, never as text.
    assert str(Filter("d = 1.5").bind(root).term) == "d = decimal128(9,2) '1.50'"
    assert str(Filter("d = 0.29").bind(root).term) == "d = decimal128(9,2) '0.29'"
    assert str(Filter("d < -0.005").bind(root).term) == "cast(d as float64) < -0.005"
    assert evaluators("d < -0.005", table)["table"] == [i for i, v in enumerate(kept) if v < D("-0.005")]


def test_decimal_against_non_finite_and_float_columns():
    table, kept = column_of(pa.decimal128(12, 4))
    n = len(kept)
    floats = [float(v) + (0.5 if i % 3 == 0 else 0.0) for i, v in enumerate(kept)]
    wide = table.append_column("f", pa.array(floats, pa.float64()))
    for predicate, expected in [
        ("d < float64 'inf'", list(range(n))),
        ("d > float64 '-inf'", list(range(n))),
        ("d = float64 'nan'", []),
        ("d < float64 'nan'", list(range(n))),  # NaN orders above every number
        ("d < 1e300", list(range(n))),
        ("d = f", [i for i in range(n) if i % 3 != 0]),
        ("d < f", [i for i in range(n) if i % 3 == 0]),
        # A decimal constant against a float column reads as the float it is.
        ("f = decimal128(9,2) '2.00'", [0]),  # 1.5 + 0.5
        ("f > decimal128(9,2) '99.99'", [i for i in range(n) if floats[i] > 99.99]),
    ]:
        got = evaluators(predicate, wide)
        assert all(ids == expected for ids in got.values()), (predicate, got)


@pytest.mark.parametrize("partitioned", [False, True], ids=["one-file-per-value", "identity-partitions"])
def test_iceberg_scans_keep_the_same_rows(tmp_path, partitioned):
    """Pruning by file bounds and partition tuples reads the same language:
    no file holding a matching row is skipped."""
    import kestrum._native as native
    dtype = pa.decimal128(12, 4)
    texts = ["1.5", "1.49", "128", "127.99", "128.01", "0.1", "-0.005", "0"]
    schema = pa.schema([("rid", pa.int64()), ("d", dtype)])
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), schema, ["d"] if partitioned else [])
    for i, v in enumerate(texts):
        table.append(pa.table({"rid": [i], "d": pa.array([D(v)], dtype)}, schema=schema))
    # -0.0005 needs a finer scale than the column's: that one compares as float64.
    for (symbol, op), lit in itertools.product(OPS.items(), [1.5, 128.0, 0.1, -0.005, 0.29, -0.0005, 1e300]):
        predicate = f"d {symbol} {lit!r}"
        expected = [i for i, v in enumerate(texts) if op(D(v), D(repr(lit)))]
        assert sorted(table.scan_matching(predicate).read_all().column("rid").to_pylist()) == expected, predicate
