"""Reading one very large FIX message costs memory in proportion to it: a
frame of many distinct unknown tags (or of their marked twins), a frame of
one group with many entries and a FIXML row of many attributes, each read in
a process of its own; so do many messages kept at once that repeat the same
unknown tags or names, and writing such a message back as a frame."""
import json
import subprocess
import sys

import pytest

PROBE = r"""
import json, sys
from kestrum._native import Field, FixRegistry, VovEzova
kind, n = sys.argv[1], int(sys.argv[2])
writing = sys.argv[3:] == ["write"]

def fixed(name, tag, dtype="utf8"):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    return f

reg = FixRegistry()
if kind == "tags":
    body = b"35=D|" + b"".join(b"%d=v|" % (100000 + i) for i in range(n))
elif kind == "closed_frame":
    # The tags in a frame as a peer sends it: BeginString and BodyLength
    # lead, a CheckSum closes it.
    inner = b"35=D\x01" + b"".join(b"%d=v\x01" % (100000 + i) for i in range(n))
    head = b"8=FIX.4.4\x019=%d\x01" % len(inner)
    body = head + inner + b"10=%03d\x01" % (sum(head + inner) % 256)
elif kind in ("frame_from_5000", "frame_dictionary", "frame_wide_dictionary", "frame_straight"):
    # Tags numbered from 5000 in a closed frame, the system's own among them
    # stated with values most refuse (all but the metadata and the two
    # instruments, whose rules read what they state), or every tag stated
    # straight through; read with an empty registry and with one defining
    # the header's BodyLength and some body fields.
    rewriting = set() if kind == "frame_straight" else {65049, 65076, 65077}
    inner = b"35=D\x01" + b"".join(b"%d=v\x01" % t for t in range(5000, 5000 + n) if t not in rewriting)
    head = b"8=FIX.4.4\x019=%d\x01" % len(inner)
    body = head + inner + b"10=%03d\x01" % (sum(head + inner) % 256)
    if kind == "frame_dictionary":
        reg = FixRegistry.from_fields([fixed("BeginString", 8), fixed("BodyLength", 9, "int64"),
                                       fixed("CheckSum", 10), fixed("MsgType", 35), fixed("Symbol", 55),
                                       fixed("HeartBtInt", 108, "int32")])
    elif kind == "frame_wide_dictionary":
        # A dictionary defining hundreds of the frame's tags, as the published
        # field lists define thousands from 40000 up; every other type among them.
        reg = FixRegistry.from_fields([fixed("MsgType", 35)] + [
            fixed("Field%d" % t, t, "int64" if t % 2 else "utf8") for t in range(40000, 41000)])
elif kind == "twins":
    body = b"35=D|" + b"".join(b"#%d=v|" % (100000 + i) for i in range(n))
elif kind == "group":
    body = b"35=D|453=%d|" % n + b"".join(b"448=P%d|452=3|" % i for i in range(n))
    reg = FixRegistry.from_fields([fixed("MsgType", 35), fixed("PartyID", 448), fixed("PartyRole", 452),
                                   fixed("NoPartyIDs", 453, "int32")])
    member = lambda name, tag: {"name": name, "dtype": {"type": "string"}, "nullable": True,
                                "metadata": {"FIX:tag": str(tag)}}
    item = {"name": "item", "nullable": False,
            "dtype": {"type": "struct", "fields": [member("PartyID", 448), member("PartyRole", 452)]}}
    reg.insert(Field.from_json(json.dumps({"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
                                           "dtype": {"type": "serie", "field": item}})))
elif kind in ("repeated_tags", "repeated_names"):
    # Messages of 100 children each, their values apart, all kept.
    if kind == "repeated_tags":
        bodies = [b"35=D|" + b"".join(b"%d=v%d|" % (100000 + i, k % 7) for i in range(100)) for k in range(n // 100)]
    else:
        bodies = [b"35=D|" + b"".join(b"a%d=v%d|" % (i, k % 7) for i in range(100)) for k in range(n // 100)]
    body = b"".join(bodies)
else:
    body = b"<Order " + b" ".join(b'a%d="v"' % i for i in range(n)) + b"/>"
codec = VovEzova(reg, threads=1)

def peak():
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM")) * 1024

# Joining the input's pieces leaves a high-water mark above what the process
# holds, which can hide the reading's own peak: the mark starts again from
# what the process holds.
def restart_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return peak()

before = restart_peak()
if kind == "fixml_attrs":
    messages = [codec.parse_fixml_line(body)]
elif kind.startswith("repeated"):
    messages = [message for b in bodies for message in codec.parse_line(b)]
else:
    messages = list(codec.parse_line(body))
written = 0
if writing:
    # The writing alone: its peak counts from what the read message holds.
    before = restart_peak()
    written = len(messages[0].into_bytes())
print(json.dumps({"input": len(body), "growth": peak() - before, "children": sum(map(len, messages)),
                  "written": written}))
"""

N = 300_000
# (shape, children the message keeps, the most its reading may grow the
# process's peak memory by, in multiples of the input). Before the builder
# and assembly gave their storage back as they went, these grew by 61x, 32x
# and 28x; before a group's plain members were held in their occurrence
# rather than in a slot each, the group grew by 12.6x. Before a thread's
# messages shared the field of a tag or name no registry defines, 3,000
# messages that repeat 100 such tags (or names) grew by 37.5x (38.4x).
# Before a wide message let each slot go as its row took the slot's field
# and value, the tags grew by 44x and the FIXML attributes by 24.9x. Before
# a wide message's slots of keys no registry defines waited for the row to
# make their fields, the tags grew by 38.6x, the marked twins by 34.7x and
# the FIXML attributes by 22.6x. Before assembly closed up the row it was
# given in place rather than copying the kept values out of it, the tags
# grew by 34.7x, the marked twins by 31.2x, the FIXML attributes by 17.8x,
# the group by 7.1x and the repeated tags (names) by 10.5x (15.3x).
# Before a wide message of keys no registry defines kept them as records
# over one buffer, each key stated once holding no slot while the frame is
# read, the tags grew by 44.2x and the marked twins by 39.9x (their peak
# counted from what the process holds, not from the high-water mark the
# frame's construction left). Before a FIXML row's attributes were kept as
# places in the row's bytes rather than as owned strings, the attributes grew
# by 14.1x. Before a frame's pair took 32 bytes rather than 48, the tags grew
# by 11.3x and the marked twins by 10.2x. Before a group's plain members were
# held as small cells over shared blocks (a text as its place in the frame)
# and a line was read in place rather than copied, the group grew by 15.2x,
# the tags by 9.5x and the marked twins by 8.6x. Before a wide frame kept the
# few fields a dictionary defines (and the system's own facts it states)
# beside its plain records, rather than reading the whole row, a closed frame
# of tags from 5000 grew by 42.7x with or without a dictionary; before a FIXML
# row's attributes were read from its tags after the XML reader let its own
# copies go, the attributes grew by 11.4x. Every reading
# here counts its peak from what the process holds.
CASES = [
    ("tags", N, 9.3),
    ("closed_frame", N + 1, 9.3),  # 41.8x while a closing CheckSum took the frame off its plain road
    ("frame_from_5000", N - 91, 9.3),
    ("frame_dictionary", N - 91, 9.3),
    ("frame_wide_dictionary", N - 91, 9.3),  # 43x while more than 256 defined fields took it off its plain road
    ("frame_straight", N - 89, 9.3),  # 73.4x while the instruments' rules took it off its plain road
    ("twins", N, 8.4),
    ("group", 1, 10.6),
    ("fixml_attrs", N, 10.7),
    ("repeated_tags", N, 10.8),
    ("repeated_names", N, 16),
]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak from /proc")
@pytest.mark.parametrize("kind,children,bound", CASES, ids=[case[0] for case in CASES])
def test_one_large_message_grows_memory_in_proportion_to_it(kind, children, bound):
    run = subprocess.run([sys.executable, "-c", PROBE, kind, str(N)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout)
    assert outcome["children"] == children, outcome
    assert outcome["growth"] < bound * outcome["input"], {**outcome, "ratio": outcome["growth"] / outcome["input"]}


# (shape, the bytes the frame written holds, the most writing it may grow the
# process's peak memory by, in multiples of the frame read). Before a wide
# message was written from its plain records, without making a field for
# each key, and its frame into room made for all of it, writing the tags
# grew by 55x and the FIXML attributes by 18.6x.
WRITES = [
    # The frame as read, less the system's own facts it states (no frame
    # carries them), BodyLength and CheckSum computed anew.
    ("frame_from_5000", 2_599_296, 7),
    ("fixml_attrs", 21, 1),  # the attributes are no tags: only the header is written
]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak from /proc")
@pytest.mark.parametrize("kind,written,bound", WRITES, ids=[case[0] for case in WRITES])
def test_writing_one_large_message_grows_memory_in_proportion_to_it(kind, written, bound):
    run = subprocess.run([sys.executable, "-c", PROBE, kind, str(N), "write"], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout)
    assert outcome["written"] == written, outcome
    assert outcome["growth"] < bound * outcome["input"], {**outcome, "ratio": outcome["growth"] / outcome["input"]}
