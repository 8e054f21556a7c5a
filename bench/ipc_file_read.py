"""Reads of local Arrow IPC files and streams through a handle
(IOBase(path).read_arrow_reader().read_all()) against pyarrow's
pa.ipc.open_stream(pa.OSFile(path)) and pa.ipc.open_file(pa.OSFile(path)),
at 100,000, 1,000,000 and 10,000,000 rows (ints, floats, strings and a
dictionary column, batches of 65,536 rows). The files stay in the page
cache, so the figure is the copy out of it and the decoding.

A local file is read through a map of the file: the batches point into it,
no body is copied. Our reader checks every batch in full before handing it
on, so the first peer is pyarrow's read followed by its full validation
(Table.validate(full=True)); the second is pyarrow's memory-mapped read
(pa.memory_map, no copy) with the same validation; pyarrow's unchecked read
and its unchecked mapped read are printed beside them. Sides alternate pair
by pair; each ratio is the median of the per-pair ratios (kestrum / peer).
At the largest size the peak resident memory (VmHWM: the mapped pages a side
touches count as well) of each side reading the file whole, and of ours
streaming it batch by batch, is measured in a process of its own.

  PYTHONPATH=build/pkg .venv/bin/python bench/ipc_file_read.py [largest rows]"""
import os
import subprocess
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


# The high-water mark of the process's own memory (VmHWM starts anew at exec).
PEAK = """
import sys
side, path, file = sys.argv[1], sys.argv[2], sys.argv[3] == "file"
import pyarrow as pa
import pyarrow.ipc as ipc
opener = ipc.open_file if file else ipc.open_stream
if side in ("ours", "ours streamed"):
    from kestrum._native import IOBase
    reader = IOBase(path).read_arrow_reader()
    if side == "ours":
        rows = reader.read_all().num_rows
    else:
        rows = sum(batch.num_rows for batch in reader)
elif side == "pyarrow":
    read = opener(pa.OSFile(path)).read_all()
    read.validate(full=True)
    rows = read.num_rows
else:
    read = opener(pa.memory_map(path)).read_all()
    read.validate(full=True)
    rows = read.num_rows
peak = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print(rows, int(peak) // 1024)
"""


def peak_mib(side, path, file):
    out = subprocess.run([sys.executable, "-c", PEAK, side, path, "file" if file else "stream"], check=True,
                         capture_output=True, text=True, env=os.environ)
    return int(out.stdout.split()[1])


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
                    read = opener(pa.memory_map(path)).read_all()
                    read.validate(full=True)
                    return read

                def mapped_unchecked():
                    return opener(pa.memory_map(path)).read_all()

                assert ours().equals(data)
                pairs = 15 if rows < largest else 5
                ratio, a, b = paired(ours, peer, pairs)
                mapped_ratio, _, m = paired(ours, mapped, pairs)
                _, _, c = paired(ours, unchecked, pairs)
                _, _, u = paired(ours, mapped_unchecked, pairs)
                size = os.path.getsize(path) / 1e6
                print(f"IPC {'file' if file else 'stream'} read, {rows:>10,d} rows, {size:7.1f} MB: ratio {ratio:5.2f} "
                      f"against the read, {mapped_ratio:5.2f} against the mapped read (kestrum {a * 1e3:8.1f} ms, "
                      f"pyarrow read and validate {b * 1e3:8.1f} ms, mapped and validate {m * 1e3:8.1f} ms; "
                      f"unchecked {c * 1e3:8.1f} ms, mapped unchecked {u * 1e3:8.1f} ms)")
                if rows == largest:
                    peaks = {side: peak_mib(side, path, file)
                             for side in ("ours", "ours streamed", "pyarrow", "pyarrow mapped")}
                    print("  peak RSS, MiB: " + ", ".join(f"{side} {mib}" for side, mib in peaks.items()))
                os.unlink(path)


if __name__ == "__main__":
    main()
