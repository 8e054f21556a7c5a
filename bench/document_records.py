"""JSON lines read as record rows (IOBase.read_arrow over an
"application/x-ndjson" handle in memory: the whole document under the fixed
document limits, so at most 64 MiB, with each line a row) against
pyarrow.json.read_json and polars.read_ndjson on the same bytes. The rows
are wide (64 members, about 1.2 KiB a line) so that the largest input is
about 12 MiB; four sizes a factor of 10 apart show the growth of each side;
the sides alternate pair by pair and the ratio is the median of the
per-pair ratios (kestrum / peer; below 1 means kestrum is faster). Peak RSS
of each side at the largest size is measured in a fresh process.

  PYTHONPATH=build/pkg .venv/bin/python bench/document_records.py [largest line count, 10000 by default]"""
import io
import json
import subprocess
import sys

import polars
import pyarrow.json as pajson

from kestrum._native import IOBase
from paired import paired


def json_lines(count):
    def row(i):
        fields = {f"v{k}": (i * 31 + k) * 0.5 for k in range(40)}
        fields.update({f"s{k}": f"caf\u00e9 {i} {k}" for k in range(20)})
        fields.update({"id": i, "tags": ["a", "bb", str(i)], "pt": {"x": i, "y": "w"}, "ok": i % 3 == 0})
        return fields

    return "".join(json.dumps(row(i)) + "\n" for i in range(count)).encode()


def ours_read(data):
    h = IOBase.from_bytes(data)
    h.media_type = "application/x-ndjson"
    return h.read_arrow().into_arrow_reader().read_all()


PEERS = {
    "pyarrow.json": lambda data: pajson.read_json(io.BytesIO(data)),
    "polars": lambda data: polars.read_ndjson(io.BytesIO(data)),
}


def peak_rss(count, side):
    # VmHWM belongs to the process image: unlike ru_maxrss it does not carry
    # the parent's peak across the fork and exec.
    code = ("import sys; sys.path.insert(0, 'bench'); import document_records as d; "
            f"data = d.json_lines({count}); "
            f"d.ours_read(data) if {side!r} == 'kestrum' else d.PEERS[{side!r}](data); "
            "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(out.stdout.strip()) / 1024


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    sizes = (max(1, largest // 1000), max(1, largest // 100), max(1, largest // 10), largest)
    for count in sizes:
        data = json_lines(count)
        assert ours_read(data).num_rows == count
        for name, peer in PEERS.items():
            assert peer(data).shape[0] == count
            ratio, t_ours, t_peer = paired(lambda: ours_read(data), lambda: peer(data),
                                          15 if count < 500 else 7 if count < 5000 else 5)
            print(f"read_arrow json_lines {count} lines ({len(data) >> 10} KiB) vs {name}: "
                  f"ratio {ratio:.2f} ({t_ours * 1e3:.2f} ms / {t_peer * 1e3:.2f} ms)", flush=True)
    print(f"peak RSS at {largest} lines: kestrum {peak_rss(largest, 'kestrum'):.0f} MiB, "
          + ", ".join(f"{name} {peak_rss(largest, name):.0f} MiB" for name in PEERS))


if __name__ == "__main__":
    main()
