"""Tables the benchmarks share."""

import pyarrow as pa


def mixed_table(mib):
    """About `mib` MiB of eight columns: integers, floats and repeating texts."""
    rows = mib * (1 << 20) // (8 * 10)
    columns = {}
    for i in range(8):
        if i % 3 == 0:
            columns[f"c{i}"] = pa.array(range(i, i + rows), pa.int64())
        elif i % 3 == 1:
            columns[f"c{i}"] = pa.array([x * 0.5 for x in range(rows)], pa.float64())
        else:
            columns[f"c{i}"] = pa.array([f"v{x % 1000}" for x in range(rows)], pa.string())
    return pa.table(columns)
