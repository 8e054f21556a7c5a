"""Memory and time of reading one very large FIX message: a frame as a peer
sends it (BeginString, BodyLength and MsgType first, CheckSum last) of
distinct tags numbered from 5000, read with an empty registry and with the
dictionary a user loads (the published FIX 4.2, 4.4, 5.0 SP2 and FIXT 1.1
field lists: 6,063 fields, 3,127 of them from tag 5000 up, each typed by its
FIX data type), the same with every tag from 5000 stated straight through
(the system's metadata and instrument tags among them), one of as many
marked "#tag" twins, as many unknown tags in messages of 100 that repeat
them (all kept), a frame of one group with many entries, a FIXML row with
many attributes and one with many sibling elements, at three sizes 10x
apart. The write rows measure `into_bytes()` of the read message of unknown
tags and of the FIXML row of many attributes, beside simplefix encoding a
message of the same pairs.
Each read runs in its own process; the figure is the growth of peak RSS over
the input's size, beside simplefix's for the tag=value frames (its parse
keeps every pair as Python bytes; up to 100,000 pairs, past which it slows
down, and up to 10,000 tags from 5000), and the seconds taken.

The field lists are read from ../shared/data/fix-published-fields.json
beside the checkout, or from the file KESTRUM_FIX_FIELDS names.

Run:
  PYTHONPATH=build/pkg .venv/bin/python bench/fix_message_memory.py"""
import json
import os
import pathlib
import subprocess
import sys

SIZES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000, 1_000_000]
FIELDS = pathlib.Path(os.environ.get("KESTRUM_FIX_FIELDS") or
                      pathlib.Path(__file__).resolve().parents[2] / "shared/data/fix-published-fields.json")

CHILD = r'''
import gc, json, resource, sys, time
# The type a FIX data type reads as; any other is text.
FIX_TYPES = {"INT": "int64", "LENGTH": "int64", "SEQNUM": "int64", "NUMINGROUP": "int64", "TAGNUM": "int64",
             "DAYOFMONTH": "int64", "PRICE": "decimal128(38, 18)", "QTY": "decimal128(38, 18)",
             "AMT": "decimal128(38, 18)", "PRICEOFFSET": "decimal128(38, 18)", "FLOAT": "float64",
             "PERCENTAGE": "float64", "BOOLEAN": "bool", "DATA": "binary", "XMLDATA": "binary",
             "UTCTIMESTAMP": "timestamp[ns, UTC]"}
kind, n, side, fields = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def framed(inner):
    head = b"8=FIX.4.4\x019=%d\x01" % len(inner)
    return head + inner + b"10=%03d\x01" % (sum(head + inner) % 256)
if kind in ("tags", "tags_published", "tags_straight"):
    # The system's own tags among them stated with values most refuse; all
    # but the metadata and the two instruments, whose rules rewrite the row,
    # unless every tag is stated straight through.
    rewriting = set() if kind == "tags_straight" else {65049, 65076, 65077}
    body = framed(b"35=D\x01" + b"".join(b"%d=v\x01" % t for t in range(5000, 5000 + n) if t not in rewriting))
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
if side == "simplefix-write":
    import simplefix
    pairs = [(t, b"v") for t in range(5000, 5000 + n)]
    message = simplefix.FixMessage()
    message.append_pair(8, b"FIX.4.4")
    message.append_pair(35, b"D")
    for tag, value in pairs:
        message.append_pair(tag, value)
    read = lambda: message.encode()
elif side == "simplefix":
    import simplefix
    frame = body if body.startswith(b"8=") else framed(body.replace(b"|", b"\x01"))
    def read():
        parser = simplefix.FixParser()
        parser.append_buffer(frame)
        message = parser.get_message()
        assert message is not None and message.count() >= n
        return message
else:
    from kestrum._native import Field, FixRegistry, VovEzova
    def fixed(name, tag, dtype="utf8"):
        f = Field(name, dtype)
        f.metadata["FIX:tag"] = str(tag)
        return f
    reg = FixRegistry()
    if kind in ("tags_published", "tags_straight"):
        with open(fields) as f:
            published = json.load(f)
        reg = FixRegistry.from_fields([fixed(d["name"], int(tag), FIX_TYPES.get(d["type"], "utf8"))
                                       for tag, d in published.items()])
    if kind == "group":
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
    if side == "kestrum-write":
        # The message is read first; the figure is the writing alone.
        held = read()
        message = held if kind.startswith("fixml") else held[0]
        read = lambda: message.into_bytes()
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
    out = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), side, str(FIELDS)], capture_output=True,
                         text=True, check=True, timeout=600)
    return json.loads(out.stdout)


def main():
    if not FIELDS.is_file():
        sys.exit(f"expected the published FIX field lists at {FIELDS} (or set KESTRUM_FIX_FIELDS)")
    print(f"{'message':<16}{'size':>10}{'input MB':>10}{'growth/input':>14}{'simplefix':>11}{'seconds':>9}"
          f"{'peak RSS MB':>13}")
    for kind in ("tags", "tags_published", "tags_straight", "twins", "repeated_tags", "group", "fixml_attrs",
                 "fixml_elems"):
        for n in SIZES:
            ours = run(kind, n, "kestrum")
            # simplefix's parser slows down past a few hundred thousand pairs in one frame,
            # and past 10,000 tags from 5000 it meets tags it reads as a data field's length.
            with_peer = (kind == "group" and n <= 100_000) or (kind.startswith("tags") and n <= 10_000)
            peer = run(kind, n, "simplefix")["growth"] / ours["input"] if with_peer else None
            print(f"{kind:<16}{n:>10}{ours['input'] / 1e6:>10.1f}{ours['growth'] / ours['input']:>14.1f}"
                  f"{'' if peer is None else f'{peer:.1f}':>11}{ours['seconds']:>9.2f}{ours['peak'] / 1e6:>13.0f}")
    for kind in ("tags", "fixml_attrs"):
        for n in SIZES:
            ours = run(kind, n, "kestrum-write")
            # The growth is over the size of the frame read (the input).
            peer = run(kind, n, "simplefix-write")["growth"] / ours["input"] if kind == "tags" and n <= 100_000 else None
            print(f"{kind + ' write':<16}{n:>10}{ours['input'] / 1e6:>10.1f}{ours['growth'] / ours['input']:>14.1f}"
                  f"{'' if peer is None else f'{peer:.1f}':>11}{ours['seconds']:>9.2f}{ours['peak'] / 1e6:>13.0f}")


if __name__ == "__main__":
    main()
