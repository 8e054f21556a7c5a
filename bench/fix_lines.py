"""Captured tag=value lines into FIX messages: VovEzova.parse_lines against
simplefix's FixParser over the same bytes, 100,000 and 1,000,000 lines,
the two sides timed pair by pair in alternation and reported as the median
of the per-pair ratios (kestrum / peer), and the 10x input checked to cost
about 10x.

Run:
  PYTHONPATH=build/pkg .venv/bin/python bench/fix_lines.py"""
import json
import os

import simplefix

from kestrum._native import Field, FixRegistry, VovEzova
from paired import paired

TAGS = [("BeginString", 8), ("BodyLength", 9), ("MsgType", 35), ("SenderCompID", 49), ("TargetCompID", 56),
        ("MsgSeqNum", 34), ("ClOrdID", 11), ("Symbol", 55), ("Side", 54), ("OrderQty", 38), ("Price", 44),
        ("CheckSum", 10), ("NoPartyIDs", 453), ("PartyID", 448), ("PartyRole", 452)]


def registry():
    fields = []
    for name, tag in TAGS:
        f = Field(name, "int32" if tag == 453 else "utf8")
        f.metadata["FIX:tag"] = str(tag)
        fields.append(f)
    reg = FixRegistry.from_fields(fields)
    member = lambda n, t: {"name": n, "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": str(t)}}
    item = {"name": "item", "nullable": False,
            "dtype": {"type": "struct", "fields": [member("PartyID", 448), member("PartyRole", 452)]}}
    reg.insert(Field.from_json(json.dumps({"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
                                           "dtype": {"type": "serie", "field": item}})))
    return reg


def lines(n):
    """Frames as simplefix's encode() writes them (checked on the first), built directly for speed."""
    out = []
    for i in range(n):
        body = (b"35=D\x0149=BUY\x0156=SELL\x0134=%d\x0152=20240131-12:00:00.000\x0111=ORD-%d\x0155=IBM\x01"
                b"54=1\x0138=100\x0144=12.50\x01453=2\x01448=P1\x01452=1\x01448=P2\x01452=3\x01" % (i, i))
        head = b"8=FIX.4.4\x019=%d\x01" % len(body)
        out.append(head + body + b"10=%03d\x01" % (sum(head + body) % 256))
    m = simplefix.FixMessage()
    m.append_pair(8, "FIX.4.4", header=True)
    parser = simplefix.FixParser()
    parser.append_buffer(out[0])
    for tag, value in parser.get_message().pairs:
        if tag not in (b"8", b"9", b"10"):
            m.append_pair(tag, value)
    assert m.encode() == out[0]
    return out


def ours(codec, source):
    count = 0
    for _ in codec.parse_lines(source):
        count += 1
    return count


def peer(source):
    parser = simplefix.FixParser()
    count = 0
    for line in source:
        parser.append_buffer(line)
        while parser.get_message() is not None:
            count += 1
    return count


def main():
    reg = registry()
    threads = max(1, min(8, os.cpu_count() or 1))
    timings = {}
    for n in (100_000, 1_000_000):
        source = lines(n)
        for label, codec in (("1 thread", VovEzova(reg, threads=1)), (f"{threads} threads", VovEzova(reg, threads=threads))):
            assert ours(codec, source[:1000]) == peer(source[:1000]) == 1000
            ratio, t_ours, t_peer = paired(lambda: ours(codec, source), lambda: peer(source), 3 if n < 1_000_000 else 2)
            timings[(n, label)] = t_ours
            print(f"parse_lines {n} lines, {label}: ratio {ratio:.2f} "
                  f"(ours {t_ours:.2f} s, simplefix FixParser {t_peer:.2f} s)")
    for label in ("1 thread", f"{threads} threads"):
        print(f"parse_lines scaling 10x input, {label}: {timings[(1_000_000, label)] / timings[(100_000, label)]:.1f}x time")


if __name__ == "__main__":
    main()
