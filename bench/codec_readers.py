"""Documents decoded lazily from a caller-owned Python reader by
_codec_decode_iter, against the same reader consumed by Python's own
decoders: JSON lines against a json.loads per line of the file object, and
a YAML stream against yaml.load_all with PyYAML's C loader. Two sizes a
factor of 10 apart show the growth of each side; the sides alternate pair by
pair and each ratio is the median of the per-pair ratios (kestrum / peer;
below 1 means kestrum is faster).

  PYTHONPATH=build/pkg .venv/bin/python bench/codec_readers.py [largest MiB, 32 by default]"""
import io
import json
import sys

import yaml

from kestrum._native import _codec_decode_iter
from paired import paired


def json_lines(mib):
    row = {"id": 0, "name": "caf\u00e9 au lait", "price": 12.75, "tags": ["a", "bb"], "active": True}
    one = len(json.dumps(row)) + 1
    return "\n".join(json.dumps(dict(row, id=i)) for i in range((mib << 20) // one)).encode() + b"\n"


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 32
    pairs = 3 if largest >= 64 else 5
    times = {}
    for mib in (max(1, largest // 10), largest):
        data = json_lines(mib)
        limits = {"max_input_bytes": len(data), "max_documents": data.count(b"\n"), "max_nodes": 1 << 40}
        ours = lambda: sum(1 for _ in _codec_decode_iter(io.BytesIO(data), "jsonl", **limits))  # noqa: E731
        peer = lambda: sum(1 for line in io.BytesIO(data) if json.loads(line) is not None)  # noqa: E731
        ratio, t_ours, t_peer = paired(ours, peer, pairs)
        times[mib] = (t_ours, t_peer)
        print(f"jsonl {mib} MiB lazily vs json.loads per line: ratio {ratio:.2f} ({t_ours:.3f}s / {t_peer:.3f}s)")
    small, big = max(1, largest // 10), largest
    (a0, b0), (a1, b1) = times[small], times[big]
    print(f"growth x{big / small:.0f} input: kestrum x{a1 / a0:.1f}, peer x{b1 / b0:.1f}")
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    docs = [{"id": i, "name": "x" * 8, "v": [1.5, 2]} for i in range(20_000)]
    stream = yaml.safe_dump_all(docs, explicit_start=True).encode()
    ours = lambda: sum(1 for _ in _codec_decode_iter(io.BytesIO(stream), "yaml", max_documents=len(docs)))  # noqa: E731
    peer = lambda: sum(1 for _ in yaml.load_all(io.BytesIO(stream), Loader=loader))  # noqa: E731
    ratio, t_ours, t_peer = paired(ours, peer, pairs)
    print(f"yaml stream of {len(docs)} documents vs CSafeLoader: ratio {ratio:.2f} ({t_ours:.3f}s / {t_peer:.3f}s)")


if __name__ == "__main__":
    main()
