"""JSON lines decoded by _codec_decode_all(data, "json_lines") with the byte and
document limits raised, against [json.loads(line) for line in lines] and
against pyarrow.json.read_json on the same bytes; one large YAML document by
_codec_decode against yaml.load with PyYAML's C loader. Two sizes a factor of
10 apart show the growth of each side; the sides alternate pair by pair and
each ratio is the median of the per-pair ratios (kestrum / peer; below 1
means kestrum is faster).

  PYTHONPATH=build/pkg .venv/bin/python bench/codec_decode.py [largest MiB, 256 by default]"""
import io
import json
import sys

import pyarrow.json as pajson
import yaml

from kestrum._native import _codec_decode, _codec_decode_all
from paired import paired


def json_lines(mib):
    row = {"id": 0, "name": "caf\u00e9 au lait", "price": 12.75, "tags": ["a", "bb"], "active": True}
    one = len(json.dumps(row)) + 1
    return "\n".join(json.dumps(dict(row, id=i)) for i in range((mib << 20) // one)).encode() + b"\n"


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    pairs = 3 if largest >= 64 else 7
    medians = {}
    for mib in (max(1, largest // 10), largest):
        data = json_lines(mib)
        lines = data.count(b"\n")
        limits = {"max_input_bytes": len(data), "max_documents": lines, "max_nodes": 1 << 40}
        ours = lambda: _codec_decode_all(data, "json_lines", **limits)  # noqa: E731
        by_line = lambda: [json.loads(line) for line in data.splitlines()]  # noqa: E731
        arrow = lambda: pajson.read_json(io.BytesIO(data))  # noqa: E731
        for name, peer in (("json.loads", by_line), ("pyarrow.json", arrow)):
            ratio, t_ours, t_peer = paired(ours, peer, pairs)
            medians[(name, mib)] = (t_ours, t_peer)
            print(f"json_lines {mib} MiB vs {name}: ratio {ratio:.2f} ({t_ours:.3f}s / {t_peer:.3f}s)")
    small, big = max(1, largest // 10), largest
    for name in ("json.loads", "pyarrow.json"):
        (a0, b0), (a1, b1) = medians[(name, small)], medians[(name, big)]
        print(f"growth x{big / small:.0f} input vs {name}: kestrum x{a1 / a0:.1f}, peer x{b1 / b0:.1f}")
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    doc = yaml.safe_dump({"rows": [{"id": i, "name": "x" * 8, "v": [1.5, 2]} for i in range(50_000)]}).encode()
    ratio, t_ours, t_peer = paired(lambda: _codec_decode(doc, "yaml"), lambda: yaml.load(doc, Loader=loader), 5)
    print(f"yaml {len(doc) >> 10} KiB vs CSafeLoader: ratio {ratio:.2f} ({t_ours:.3f}s / {t_peer:.3f}s)")


if __name__ == "__main__":
    main()
