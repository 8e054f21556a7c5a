"""Whole documents read from a memory handle: IOBase.read_scalar() of a JSON
document against json.loads(handle.read_bytes()), and of a YAML document
against yaml.load with PyYAML's C loader (CSafeLoader) on the same bytes.
Sizes 256 KiB, 1 MiB and 4 MiB of JSON (about 650,000 decoded nodes at the
largest, under the default limit of 1,000,000), a quarter of that for YAML; the sides alternate pair by pair and each ratio
printed is the median of the per-pair ratios (kestrum / peer; below 1 means
kestrum is faster); the growth of each side is printed against the growth
of the input.

  PYTHONPATH=build/pkg .venv/bin/python bench/documents.py [largest KiB]"""
import json
import sys

import yaml

from kestrum._native import IOBase
from paired import paired


def document(kib):
    row = {"id": 123456, "name": "caf\u00e9 au lait", "price": 12.75, "tags": ["a", "bb", "ccc"],
           "active": True, "meta": {"k": "v", "n": None}}
    one = len(json.dumps(row)) + 1
    return [dict(row, id=i) for i in range((kib << 10) // one)]


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    sizes = [max(1, largest // 16), max(1, largest // 4), largest]
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    medians = {}
    for kind in ("json", "yaml"):
        for mib in sizes:
            scale = mib if kind == "json" else max(1, mib // 4)
            value = document(scale)
            if kind == "json":
                data = json.dumps(value).encode()
                handle = IOBase.from_bytes(data)
                handle.media_type = "application/json"

                def peer():
                    json.loads(handle.read_bytes())
            else:
                data = yaml.safe_dump(value).encode()
                handle = IOBase.from_bytes(data)
                handle.media_type = "application/yaml"

                def peer():
                    yaml.load(handle.read_bytes(), Loader=loader)

            def ours():
                handle.read_scalar()

            assert handle.read_scalar() == value
            ratio, ours_s, peer_s = paired(ours, peer, 5)
            medians[(kind, mib)] = (ours_s, peer_s)
            peer_name = "json.loads" if kind == "json" else "yaml CSafeLoader"
            print(f"{kind:4s} {len(data) / (1 << 20):6.1f} MiB  read_scalar vs {peer_name:16s} ratio {ratio:5.2f}  "
                  f"(ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
        small, large = sizes[0], sizes[-1]
        ours_growth = medians[(kind, large)][0] / medians[(kind, small)][0]
        peer_growth = medians[(kind, large)][1] / medians[(kind, small)][1]
        print(f"{kind} growth {small} -> {large}: ours {ours_growth:.1f}x, peer {peer_growth:.1f}x "
              f"for {large / small:.0f}x input")


if __name__ == "__main__":
    main()
