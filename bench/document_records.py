"""JSON lines read as record rows (IOBase.read_arrow over an
"application/x-ndjson" handle in memory: the whole document under the fixed
document limits, so at most 1,024 lines and 64 MiB) against
pyarrow.json.read_json on the same bytes. The rows are wide so that the
largest input is a few MiB; two sizes a factor of 10 apart show the growth
of each side; the sides alternate pair by pair and the ratio is the median of
the per-pair ratios (kestrum / peer; below 1 means kestrum is faster).

  PYTHONPATH=build/pkg .venv/bin/python bench/document_records.py [largest line count, 1000 by default]"""
import io
import json
import sys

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


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    sizes = (max(1, largest // 10), largest)
    medians = {}
    for count in sizes:
        data = json_lines(count)

        def ours():
            h = IOBase.from_bytes(data)
            h.media_type = "application/x-ndjson"
            return h.read_arrow().into_arrow_reader().read_all()

        def peer():
            return pajson.read_json(io.BytesIO(data))

        assert ours().num_rows == peer().num_rows == count
        ratio, t_ours, t_peer = paired(ours, peer, 15 if count < 500 else 7)
        medians[count] = (t_ours, t_peer)
        print(f"read_arrow json_lines {count} lines ({len(data) >> 10} KiB) vs pyarrow.json: "
              f"ratio {ratio:.2f} ({t_ours * 1e3:.1f} ms / {t_peer * 1e3:.1f} ms)")
    (a0, b0), (a1, b1) = medians[sizes[0]], medians[sizes[1]]
    print(f"growth x{sizes[1] / sizes[0]:.0f} input: kestrum x{a1 / a0:.1f}, peer x{b1 / b0:.1f}")


if __name__ == "__main__":
    main()
