"""Memory and time of reading one very large FIX message: a frame of distinct
unknown tags, one of as many marked "#tag" twins, as many unknown tags in
messages of 100 that repeat them (all kept), a frame of one group with
many entries, a FIXML row with many attributes and one with many sibling
elements, at three sizes 10x apart.
Each read runs in its own process; the figure is the growth of peak RSS over
the input's size, beside simplefix's for the tag=value frames (its parse
keeps every pair as Python bytes; up to 100,000 pairs, past which it slows
down), and the seconds taken.

Run:
  PYTHONPATH=build/pkg .venv/bin/python bench/fix_message_memory.py"""
import json
import subprocess
import sys

SIZES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000, 1_000_000]

CHILD = r'''
import gc, json, resource, sys, time
kind, n, side = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == "tags":
    body = b"35=D|" + b"".join(b"%d=v|" % (100000 + i) for i in range(n))
elif kind == "twins":
    body = b"35=D|" + b"".join(b"#%d=v|" % (100000 + i) for i in range(n))
elif kind == "repeated_tags":
    bodies = [b"35=D|" + b"".join(b"%d=v%d|" % (100000 + i, k % 7) for i in range(100)) for k in range(n // 100)]
    body = b"".join(bodies)
elif kind == "group":
    body = b"35=D|453=%d|" % n + b"".join(b"448=P%d|452=3|" % i for i in range(n))
elif kind == "fixml_attrs":
    body = b"<Order " + b" ".join(b'a%d="v"' % i for i in range(n)) + b"/>"
else:
    body = b"<Order>" + b"".join(b'<P ID="x%d"/>' % i for i in range(n)) + b"</Order>"
if side == "simplefix":
    import simplefix
    wire = body.replace(b"|", b"\x01")
    frame = b"8=FIX.4.4\x019=%d\x01" % len(wire) + wire + b"10=000\x01"
    def read():
        parser = simplefix.FixParser()
        parser.append_buffer(frame)
        message = parser.get_message()
        assert message is not None and message.count() >= n
        return message
else:
    from kestrum._native import Field, FixRegistry, VovEzova
    reg = FixRegistry()
    if kind == "group":
        def fixed(name, tag, dtype="utf8"):
            f = Field(name, dtype)
            f.metadata["FIX:tag"] = str(tag)
            return f
        reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("PartyID", 448), fixed("PartyRole", 452),
                                       fixed("NoPartyIDs", 453, "int32")])
        member = lambda name, tag: {"name": name, "dtype": {"type": "string"}, "nullable": True,
                                    "metadata": {"FIX:tag": str(tag)}}
        item = {"name": "item", "nullable": False,
                "dtype": {"type": "struct", "fields": [member("PartyID", 448), member("PartyRole", 452)]}}
        reg.insert(Field.from_json(json.dumps({"name": "Parties", "nullable": True,
                                               "metadata": {"FIX:counter": "453"},
                                               "dtype": {"type": "serie", "field": item}})))
    codec = VovEzova(reg, threads=1)
    if kind.startswith("fixml"):
        read = lambda: codec.parse_fixml_line(body)
    elif kind == "repeated_tags":
        read = lambda: [m for b in bodies for m in codec.parse_line(b)]
    else:
        read = lambda: list(codec.parse_line(body))
def high_water():
    try:
        return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM")) * 1024
    except (OSError, StopIteration):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
gc.collect()
# Building the input leaves a high-water mark above what the process holds:
# the mark starts again from what it holds, so the read's own peak shows.
try:
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
except OSError:
    pass
base = high_water()
start = time.perf_counter()
kept = read()
seconds = time.perf_counter() - start
peak = high_water()
print(json.dumps({"input": len(body), "growth": peak - base, "seconds": seconds, "peak": peak}))
'''


def run(kind, n, side):
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), side], capture_output=True, text=True,
                         check=True, timeout=600)
    return json.loads(out.stdout)


def main():
    print(f"{'message':<13}{'size':>10}{'input MB':>10}{'growth/input':>14}{'simplefix':>11}{'seconds':>9}"
          f"{'peak RSS MB':>13}")
    for kind in ("tags", "twins", "repeated_tags", "group", "fixml_attrs", "fixml_elems"):
        for n in SIZES:
            ours = run(kind, n, "kestrum")
            # simplefix's parser slows down past a few hundred thousand pairs in one frame.
            with_peer = kind in ("tags", "group") and n <= 100_000
            peer = run(kind, n, "simplefix")["growth"] / ours["input"] if with_peer else None
            print(f"{kind:<13}{n:>10}{ours['input'] / 1e6:>10.1f}{ours['growth'] / ours['input']:>14.1f}"
                  f"{'' if peer is None else f'{peer:.1f}':>11}{ours['seconds']:>9.2f}{ours['peak'] / 1e6:>13.0f}")


if __name__ == "__main__":
    main()
