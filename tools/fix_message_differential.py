"""Reads the same FIX messages with two builds of kestrum and says whether
they answer alike: each message's digest, its bytes, its entries, its stable
hash, its event, its length, its Arrow row, its children, lookups by tag and
by name, and the same answers after a copy of it is written by tag, for a
wide frame of distinct unknown tags, one of marked twins, a frame of named
keys, FIXML rows (wide, nested and prefixed), frames of large groups (also
with members stated by reference, typed, null and nested ones),
seeded random frames mixing known tags, unknown ones, repeats and a group,
and a stream of lines read as pulled.

Run:
  .venv/bin/python tools/fix_message_differential.py OLD_PKG_DIR NEW_PKG_DIR
(each a directory holding the `kestrum` package, e.g. build/pkg)."""
import hashlib
import json
import subprocess
import sys

PROBE = r'''
import copy, datetime, hashlib, json, random
from kestrum._native import Field, FixRegistry, VovEzova

def fixed(name, tag, dtype="utf8"):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    return f

reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("PartyID", 448), fixed("PartyRole", 452),
                               fixed("NoPartyIDs", 453, "int32"), fixed("Symbol", 55), fixed("Price", 44, "float64"),
                               fixed("ClOrdID", 11), fixed("Side", 54)])
member = lambda name, tag: {"name": name, "dtype": {"type": "string"}, "nullable": True,
                            "metadata": {"FIX:tag": str(tag)}}
item = {"name": "item", "nullable": False,
        "dtype": {"type": "struct", "fields": [member("PartyID", 448), member("PartyRole", 452)]}}
reg.insert(Field.from_json(json.dumps({"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
                                       "dtype": {"type": "serie", "field": item}})))
# A group with a coded-free number member, a member with a null spelling and a
# nested group.
def typed(name, tag, dtype, nulls=None):
    meta = {"FIX:tag": str(tag)}
    if nulls:
        meta["FIX:nulls"] = nulls
    return {"name": name, "dtype": dtype, "nullable": True, "metadata": meta}
nested = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": [member("NestedPartyID", 524)]}}
leg = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": [
    typed("LegSymbol", 600, {"type": "string"}, "N/A"), typed("LegQty", 687, {"type": "int64"}),
    {"name": "NestedParties", "nullable": True, "metadata": {"FIX:counter": "539"},
     "dtype": {"type": "serie", "field": nested}}]}}
for f in (fixed("NoLegs", 555, "int32"), fixed("LegSymbol", 600), fixed("LegQty", 687, "int64"),
          fixed("NoNestedPartyIDs", 539, "int32"), fixed("NestedPartyID", 524)):
    reg.insert(f)
reg.insert(Field.from_json(json.dumps({"name": "Legs", "nullable": True, "metadata": {"FIX:counter": "555"},
                                       "dtype": {"type": "serie", "field": leg}})))
# A fixed clock for the frames that state no SendingTime, so two runs agree.
when = datetime.datetime(2024, 1, 31, 12, 0, tzinfo=datetime.timezone.utc)
codecs = {"registry": VovEzova(reg, threads=1, default_sending_time=when),
          "plain": VovEzova(FixRegistry(), threads=1, default_sending_time=when)}

def shapes():
    yield "wide_tags", "plain", [b"35=D|52=20240101-00:00:00|" + b"".join(b"%d=v%d|" % (100000 + i, i % 13) for i in range(20000))]
    yield "wide_twins", "plain", [b"35=D|" + b"".join(b"#%d=v|" % (100000 + i) for i in range(20000))]
    yield "keyed", "registry", [b"35=D|" + b"".join(b"k%d=x%d|" % (i, i) for i in range(6000)) + b"55=ABC|44=1.5|"]
    rng = random.Random(69)
    frames = []
    for k in range(60):
        width = rng.choice([3, 20, 300, 5000])
        parts = [b"35=%s" % rng.choice([b"D", b"8", b"G"])]
        for i in range(width):
            r = rng.random()
            if r < 0.5:
                parts.append(b"%d=%d" % (rng.randrange(5000, 5000 + width * 2), rng.randrange(1000)))
            elif r < 0.6:
                parts.append(b"#%d=t%d" % (rng.randrange(7000, 7100), i))
            elif r < 0.7:
                parts.append(b"name%d=n" % rng.randrange(width))
            elif r < 0.8:
                parts.append(b"%d=%s" % (rng.choice([11, 55, 54, 44]), rng.choice([b"1", b"2", b"2.5", b"XY"])))
            elif r < 0.85:
                n = rng.randrange(4)
                parts.append(b"453=%d|" % n + b"|".join(b"448=P%d|452=%d" % (j, j) for j in range(n)))
            else:
                parts.append(b"%d=\xc3\xa9%d" % (rng.randrange(9000, 9010), i))
        frames.append(b"|".join(parts) + b"|")
    yield "random", "registry", frames
    yield "streamed", "registry", frames
    yield "fixml_attrs", "plain", [b"<Order " + b" ".join(b'a%d="v%d"' % (i, i % 5) for i in range(20000)) + b"/>"]
    yield "fixml_elems", "registry", [b'<Order ID="1"><Pty ID="A" R="3"/>' + b"".join(b'<P ID="x%d"/>' % i for i in range(5000)) + b"</Order>"]
    # Prefixed names, both quotes, a reference left as written, runs of
    # like-named siblings that become groups, and a group's entries nested.
    yield "fixml_mixed", "registry", [
        b'<fix:Order xmlns:fix="urn:x" fix:ID="1" b=\'q&amp;r\' Symbol="ABC">'
        + b"".join(b'<Parties PartyID="P%d" PartyRole="%d"/>' % (i, i % 4) for i in range(3000))
        + b'<fix:Instrmt Sym="X"/><Parties PartyID="Q"/></fix:Order>',
        b"<Order " + b" ".join(b'k%d="%d"' % (i, i) for i in range(6000)) + b"><Parties PartyID='A'/></Order>"]
    yield "group", "registry", [b"35=D|453=5000|" + b"".join(b"448=P%d|452=3|" % i for i in range(5000)),
                                b"35=D|453=3|448=A|452=1|448=B|448=C|452=2|99999=z|"]
    # A large group's members stated by reference into early and late
    # occurrences, a second value, one past the end; typed members, null
    # spellings and nested groups in a large group.
    yield "group_paths", "registry", [
        b"35=D|453=5000|" + b"".join(b"448=P%d|" % i for i in range(5000))
        + b"Parties[0].PartyRole=9|Parties[4999].PartyRole=8|Parties[10].PartyID=X|Parties[4100].PartyRole=7|"
        + b"Parties[5000].PartyID=Z|Parties[2].PartyRole=|",
        b"35=D|555=3000|" + b"".join(b"600=%s|687=%s|" % (b"N/A" if i % 7 == 0 else b"S%d" % i,
                                                         b"x" if i % 11 == 0 else b"%d" % i)
                                    + (b"539=2|524=A%d|524=B%d|" % (i, i) if i % 3 == 0 else b"")
                                    for i in range(3000)),
        b"35=D|555=2|600=A|687=1|687=2|600=B|539=1|524=Q|600=C|"]

def answers(m):
    def safe(f):
        try:
            return repr(f())
        except Exception as e:
            return "error " + type(e).__name__ + ": " + str(e)
    def written():
        # A copy written by tag: a child set, one removed, one appended.
        w = copy.copy(m)
        w.set(100001, "x")
        w.remove(100002)
        w.set(123457, "new")
        return [w.digest(), w.into_bytes() if not named else None, w.entries(), w.stable_hash(), w.event(), len(w)]
    named = any(not k.isdigit() for k, _ in m)
    return [safe(m.digest), safe(m.into_bytes), safe(m.entries), safe(m.stable_hash), safe(m.event), safe(lambda: len(m)),
            safe(lambda: m.into_row(m.field)), safe(lambda: list(m)),
            safe(lambda: [m.get(t) for t in (100000, 100001, 5000, 7000, 9000, 55)]),
            safe(lambda: [m.get_by_name(n) for n in ("100001", "a1", "k1", "name1", "K1")]), safe(written)]

out = {}
for name, codec_name, lines in shapes():
    codec = codecs[codec_name]
    h = hashlib.sha256()
    count = 0
    if name == "streamed":
        messages = codec.parse_lines(iter(lines))
    elif name.startswith("fixml"):
        messages = [codec.parse_fixml_line(line) for line in lines]
    else:
        messages = [m for line in lines for m in codec.parse_line(line)]
    for m in messages:
        count += 1
        for a in answers(m):
            h.update(a.encode("utf-8", "surrogateescape"))
            h.update(b"\0")
    out[name] = [count, h.hexdigest()]
print(json.dumps(out))
'''


def run(pkg):
    done = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, env={"PYTHONPATH": pkg},
                          timeout=900)
    if done.returncode != 0:
        sys.exit(f"{pkg}: {done.stderr}")
    return json.loads(done.stdout)


def main():
    old, new = sys.argv[1], sys.argv[2]
    a, b = run(old), run(new)
    same = True
    for shape in a:
        agree = a[shape] == b.get(shape)
        same &= agree
        print(f"{shape:<12} messages {a[shape][0]:>4}  {'same' if agree else 'DIFFERENT'}  {a[shape][1][:16]}")
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
