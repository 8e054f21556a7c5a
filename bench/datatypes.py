"""Data types, fields and scalars against pyarrow, at sizes 10x apart: the
median of paired ratios (kestrum / pyarrow; below 1 means kestrum is faster),
the two sides alternating pair by pair, with the peak RSS at the end.

  PYTHONPATH=build/pkg .venv/bin/python bench/datatypes.py"""
import resource

import pyarrow as pa

from kestrum._native import DataType, Field, Scalar
from run import calls, paired, struct_env


def equals_rows(width):
    env = struct_env(width)
    return [(f"DataType.equals, {width} fields vs pa equals",
             *paired(calls("ours.equals(ours_twin)", env), calls("arrow.equals(arrow_twin)", env)))]


def schema_rows(width):
    env = struct_env(width)
    return [
        (f"DataType.from_str, {width} fields vs ipc.read_schema",
         *paired(calls("DataType.from_str(text)", env), calls("pa.ipc.read_schema(arrow_ipc)", env))),
        (f"from_str(...).into_arrow(), {width} fields vs ipc.read_schema",
         *paired(calls("DataType.from_str(text).into_arrow()", env), calls("pa.ipc.read_schema(arrow_ipc)", env))),
        (f"into_arrow, {width} fields vs capsule import",
         *paired(calls("ours.into_arrow()", env), calls("pa.DataType._import_from_c_capsule(capsule())", env))),
        # pyarrow's own import of the exported schema, which every into_arrow
        # goes through, against the whole peer call above.
        (f"into_arrow, {width} fields vs ipc.read_schema",
         *paired(calls("ours.into_arrow()", env), calls("pa.ipc.read_schema(arrow_ipc)", env))),
    ]


def field_metadata_rows(keys):
    field = pa.field("x", pa.int64(), metadata={f"key{i}": f"value{i}" for i in range(keys)})
    # The same field as a child: its metadata comes through the type's import.
    struct = pa.struct([field])
    env = {"Field": Field, "DataType": DataType, "pa": pa, "field": field, "capsule": field.__arrow_c_schema__,
           "struct": struct, "struct_capsule": struct.__arrow_c_schema__}
    return [(f"Field.from_arrow, {keys} metadata keys vs C schema round trip",
             *paired(calls("Field.from_arrow(field)", env), calls("pa.Field._import_from_c_capsule(capsule())", env))),
            (f"DataType.from_arrow, child of {keys} metadata keys vs C round trip",
             *paired(calls("DataType.from_arrow(struct)", env),
                     calls("pa.DataType._import_from_c_capsule(struct_capsule())", env)))]


def scalar_batch_rows(rows):
    root = Field("row", "struct<a: int64, b: utf8, c: float64>", False)
    tuples = [(i, f"name-{i % 997}", i * 0.5) for i in range(rows)]
    dicts = [{"a": a, "b": b, "c": c} for a, b, c in tuples]
    schema = pa.schema([("a", pa.int64()), ("b", pa.utf8()), ("c", pa.float64())])
    # Rows with a list member, as records mostly are.
    nested_root = Field("row", "struct<a: int64, b: utf8, c: list<int64>>", False)
    nested = [(i, f"name-{i % 997}", [i, i + 1, i + 2]) for i in range(rows)]
    nested_dicts = [{"a": a, "b": b, "c": c} for a, b, c in nested]
    nested_schema = pa.schema([("a", pa.int64()), ("b", pa.utf8()), ("c", pa.list_(pa.int64()))])
    env = {"Scalar": Scalar, "pa": pa, "root": root, "tuples": tuples, "dicts": dicts, "schema": schema,
           "nested_root": nested_root, "nested": nested, "nested_dicts": nested_dicts, "nested_schema": nested_schema,
           "nested_type": pa.struct(list(nested_schema))}
    return [(f"Scalar.from_(tuples).into_arrow_batch, {rows} rows vs from_pylist",
             *paired(calls("Scalar.from_(tuples).into_arrow_batch(root)", env),
                     calls("pa.RecordBatch.from_pylist(dicts, schema=schema)", env), pairs=7)),
            (f"Scalar.from_(tuples with a list), {rows} rows vs pa.array",
             *paired(calls("Scalar.from_(nested)", env), calls("pa.array(nested, type=nested_type)", env), pairs=7)),
            (f"the same .into_arrow_batch, {rows} rows vs from_pylist",
             *paired(calls("Scalar.from_(nested).into_arrow_batch(nested_root)", env),
                     calls("pa.RecordBatch.from_pylist(nested_dicts, schema=nested_schema)", env), pairs=7))]


def shown(seconds):
    return f"{seconds * 1e9:>8.0f}ns" if seconds < 1e-5 else f"{seconds * 1e6:>8.1f}us"


def main():
    print(f"{'benchmark (median of paired ratios)':<66} {'kestrum':>10} {'peer':>10} {'ratio':>7}")
    groups = [(equals_rows, (10, 100, 1000, 10000)), (schema_rows, (10, 100, 1000, 10000)),
              (field_metadata_rows, (100, 1000, 10000, 100000)), (scalar_batch_rows, (10_000, 100_000, 1_000_000))]
    for rows_of, sizes in groups:
        for size in sizes:
            for name, ours, peer, ratio in rows_of(size):
                print(f"{name:<66} {shown(ours)} {shown(peer)} {ratio:>7.2f}", flush=True)
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
