"""A partitioned Parquet overwrite of a small table (10 partitions, 10,000
rows) into a local tree that also holds 20,000 unrelated files (half in a
folder of their own inside the tree, half in the partition folders), against
the same overwrite of a tree that holds nothing else: what others keep in
the folder must cost the overwrite nothing. The sides alternate pair by
pair; the ratio is the median of the per-pair ratios (beside / alone; the
goal is at most 1.1).

  PYTHONPATH=build/pkg .venv/bin/python bench/partitioned_overwrite_beside.py [pairs]"""
import shutil
import sys
import tempfile
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc

from kestrum._native import IOBase, RecordOptions
from paired import paired

PARQUET = "application/vnd.apache.parquet"
UNRELATED = 20_000
PARTITIONS = 10


def table_of(rows):
    ids = pa.array(range(rows), pa.int64())
    return pa.table({"id": ids, "part": pc.remainder(ids, PARTITIONS), "value": pc.multiply(ids, 3)})


def partitioned_options(table):
    options = RecordOptions(PARQUET)
    options.field = pa.schema([pa.field(f.name, f.type, metadata={"FIELD:partition": "true"} if f.name == "part"
                                        else None) for f in table.schema])
    return options


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    table = table_of(10_000)
    options = partitioned_options(table)
    folder = Path(tempfile.mkdtemp())
    try:
        beside, alone = folder / "beside", folder / "alone"
        for root in (beside, alone):
            IOBase(str(root) + "/").overwrite_arrow_table(table, options=options)
        (beside / "notes").mkdir()
        for i in range(UNRELATED // 2):
            (beside / "notes" / f"note-{i}.txt").write_bytes(b"x")
        for i in range(UNRELATED // 2):
            (beside / f"part={i % PARTITIONS}" / f"note-{i}.txt").write_bytes(b"x")
        handles = {root: IOBase(str(root) + "/") for root in (beside, alone)}

        def ours():
            handles[beside].overwrite_arrow_table(table, options=options)

        def peer():
            handles[alone].overwrite_arrow_table(table, options=options)

        ratio, ours_s, peer_s = paired(ours, peer, pairs)
        kept = sum(1 for _ in beside.rglob("note-*.txt"))
        assert kept == UNRELATED, kept
        print(f"partitioned overwrite beside {UNRELATED:,d} unrelated files vs the same overwrite alone  "
              f"ratio {ratio:5.2f}  (beside {ours_s * 1e3:7.1f} ms, alone {peer_s * 1e3:7.1f} ms)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
