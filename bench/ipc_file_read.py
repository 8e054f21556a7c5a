"""Reads of local Arrow IPC files and streams through a handle
(IOBase(path).read_arrow_reader().read_all()) against pyarrow's
pa.ipc.open_stream(pa.OSFile(path)) and pa.ipc.open_file(pa.OSFile(path)),
at 100,000, 1,000,000 and 10,000,000 rows (ints, floats, strings and a
dictionary column, batches of 65,536 rows). The files stay in the page
cache, so the figure is the copy out of it and the decoding.

Our reader checks every batch in full before handing it on, so the peer is
pyarrow's read followed by its full validation (Table.validate(full=True));
pyarrow's unchecked read and its memory-mapped read (pa.memory_map, no copy)
are printed beside it. Sides alternate pair by pair; the ratio is the median
of the per-pair ratios (kestrum / peer).

  PYTHONPATH=build/pkg .venv/bin/python bench/ipc_file_read.py [largest rows]"""
import os
import sys
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.ipc as ipc

from kestrum._native import IOBase
from paired import paired


def table(rows):
    ids = np.arange(rows, dtype=np.int64)
    names = pc.binary_join_element_wise("name-", pc.cast(pa.array(ids % 997), pa.string()), "")
    return pa.table({
        "i": ids,
        "f": ids.astype(np.float64) / 3,
        "s": names,
        "d": pc.dictionary_encode(pc.cast(pa.array(ids % 13), pa.string())),
    })


def write(path, data, file):
    make = ipc.new_file if file else ipc.new_stream
    with make(path, data.schema) as writer:
        for batch in data.to_batches(max_chunksize=65_536):
            writer.write_batch(batch)


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    sizes = [largest // 100, largest // 10, largest]
    with tempfile.TemporaryDirectory() as folder:
        for file, suffix in ((False, ".arrows"), (True, ".arrow")):
            opener = ipc.open_file if file else ipc.open_stream
            for rows in sizes:
                path = os.path.join(folder, f"t{rows}{suffix}")
                data = table(rows)
                write(path, data, file)

                def ours():
                    return IOBase(path).read_arrow_reader().read_all()

                def peer():
                    read = opener(pa.OSFile(path)).read_all()
                    read.validate(full=True)
                    return read

                def unchecked():
                    return opener(pa.OSFile(path)).read_all()

                def mapped():
                    return opener(pa.memory_map(path)).read_all()

                assert ours().equals(data)
                pairs = 15 if rows < largest else 5
                ratio, a, b = paired(ours, peer, pairs)
                _, _, c = paired(ours, unchecked, pairs)
                _, _, m = paired(ours, mapped, pairs)
                size = os.path.getsize(path) / 1e6
                print(f"IPC {'file' if file else 'stream'} read, {rows:>10,d} rows, {size:7.1f} MB: ratio {ratio:5.2f} "
                      f"(kestrum {a * 1e3:8.1f} ms, pyarrow read and validate {b * 1e3:8.1f} ms, "
                      f"unchecked {c * 1e3:8.1f} ms, mapped {m * 1e3:8.1f} ms)")
                os.unlink(path)


if __name__ == "__main__":
    main()
