"""Loading a FIX registry document of 1,000 and 10,000 scalar fields (with a
code set per ten fields and a repeating group per hundred) against Python's
json.loads of the same text: the two sides timed pair by pair in
alternation, reported as the median of the per-pair ratios (kestrum / peer),
and a 10x larger document checked to cost about 10x.

Run:
  PYTHONPATH=build/pkg .venv/bin/python bench/fix_registry_load.py"""
import json

from kestrum._native import FixRegistry
from paired import paired


def document(n):
    fields, codesets, groups = [], [], []
    for i in range(n):
        tag = 1000 + i
        metadata = {"FIX:tag": str(tag), "description": f"field number {i}"}
        if i % 10 == 0:
            metadata["FIX:codeset"] = f"set{i}"
            codesets.append({"codes": [{"value": str(v), "name": f"Code{v}"} for v in range(5)], "name": f"set{i}"})
        fields.append({"name": f"Field{i}", "dtype": {"type": "int32" if i % 100 == 0 else "string"}, "nullable": True,
                       "metadata": metadata})
    for g in range(n // 100):
        member = {"name": f"Field{g * 100 + 1}", "dtype": {"type": "string"}, "nullable": True,
                  "metadata": {"FIX:tag": str(1000 + g * 100 + 1), "description": f"field number {g * 100 + 1}"}}
        item = {"name": "item", "dtype": {"type": "struct", "fields": [member]}, "nullable": False}
        groups.append({"name": f"Group{g}", "dtype": {"type": "serie", "field": item}, "nullable": True,
                       "metadata": {"FIX:counter": str(1000 + g * 100)}})
    return json.dumps({"codesets": codesets, "fields": fields, "components": [], "groups": groups})


def main():
    timings = {}
    for n in (1_000, 10_000):
        text = document(n)
        assert len(FixRegistry.from_json(text)) >= n
        ratio, ours, peer = paired(lambda: FixRegistry.from_json(text), lambda: json.loads(text), 7)
        timings[n] = ours
        print(f"from_json {n} fields ({len(text) >> 10} KiB): ratio {ratio:.2f} "
              f"(ours {ours * 1e3:.1f} ms, json.loads {peer * 1e3:.1f} ms)")
    print(f"from_json scaling 10x input: {timings[10_000] / timings[1_000]:.1f}x time")


if __name__ == "__main__":
    main()
