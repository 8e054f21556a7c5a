"""A very wide message of keys no registry defines keeps them as records over
one buffer, not as fields: it answers every reader as the same row assembled
child by child does, before and after a write, and on many threads at once."""
import json
import threading

import pytest

from kestrum._native import Field, FixMsg, FixRegistry, VovEzova

WIDTH = 5000
REGISTRY = FixRegistry()


def column(name, tag=None):
    out = {"name": name, "dtype": {"type": "string"}, "nullable": True}
    if tag is not None:
        out["metadata"] = {"FIX:tag": str(tag)}
    return out


def unknown_tags(width):
    return [(b"%d" % (100000 + i), b"v%d" % (i % 7)) for i in range(width)]


# (case, the frame's keys and values after its header): unknown tags; tags and
# names; keys past the thread's shared columns stated twice (a list each);
# header tags no registry defines stated last, which the row puts first.
FRAMES = [
    ("tags", unknown_tags(WIDTH)),
    ("tags_and_names", unknown_tags(WIDTH) + [(b"k%d" % i, b"w%d" % i) for i in range(300)]),
    ("restated", unknown_tags(WIDTH) + unknown_tags(WIDTH)[-3:]),
    ("header_last", unknown_tags(WIDTH) + [(b"97", b"Y"), (b"50", b"desk")]),
]


def frame_of(pairs):
    return b"8=FIX.4.4|35=D|52=20240101-00:00:00|" + b"".join(k + b"=" + v + b"|" for k, v in pairs)


def assembled(message, registry=REGISTRY):
    """The same content assembled child by child from a row."""
    fields = [column("BeginString", 8), column("MsgType", 35), column("SendingTime", 52)]
    values = {"BeginString": "FIX.4.4", "MsgType": "D", "SendingTime": "20240101-00:00:00"}
    root = message.field
    for (name, value), child in zip(message, json.loads(root.into_json())["dtype"]["fields"]):
        fields.append(child)
        values[name] = value
    schema = Field.from_json(json.dumps({"name": "D", "nullable": False, "dtype": {"type": "struct", "fields": fields}}))
    return FixMsg(schema, values, registry)


# What a message answers, by reader.
READERS = {
    "digest": lambda m: m.digest(),
    "bytes": lambda m: m.into_bytes(),
    "text": lambda m: m.into_text(),
    "entries": lambda m: m.entries(),
    "stable_hash": lambda m: m.stable_hash(),
    "event": lambda m: m.event(),
    "length": len,
    "children": list,
    "row": lambda m: m.into_row(m.field),
    "field": lambda m: m.field.into_json(),
    "by_tag": lambda m: [m.get(t) for t in (100000, 100000 + WIDTH - 1, 97, 50, 99, 35)],
    "by_name": lambda m: [m.get_by_name(n) for n in ("100001", "k7", "K7", "nothing")],
    "currhashcode": lambda m: m.currhashcode,
}


def answer(m, reader):
    try:
        return repr(READERS[reader](m))
    except Exception as e:  # a refusal is an answer too
        return f"{type(e).__name__}: {e}"


def answers(m):
    return {reader: answer(m, reader) for reader in READERS}


@pytest.fixture(scope="module")
def codec():
    return VovEzova(REGISTRY, threads=1)


@pytest.mark.parametrize("case,pairs", FRAMES, ids=[f[0] for f in FRAMES])
def test_a_wide_message_answers_as_the_row_assembled_child_by_child(codec, case, pairs):
    read = list(codec.parse_line(frame_of(pairs)))
    assert len(read) == 1
    wide = read[0]
    narrow = assembled(list(codec.parse_line(frame_of(pairs)))[0])
    # Equality first, on a fresh message: it reads the content itself.
    assert wide == narrow
    got, want = answers(wide), answers(narrow)
    if case == "restated":
        # The frame's own order goes back on the wire: a row assembled child
        # by child holds each restated key's values together.
        assert wide.into_bytes().split(b"\x01")[4:-2] == [k + b"=" + v for k, v in pairs]
        for reader in ("bytes", "text"):
            got.pop(reader), want.pop(reader)
    assert got == want


@pytest.mark.parametrize("write", [
    lambda m: m.set(100003, "changed"),
    lambda m: m.set(123, "appended"),
    lambda m: m.remove(100002),
    lambda m: m.set(35, "G"),
    lambda m: m.remove(52),
], ids=["set_a_record", "set_a_new_tag", "remove_a_record", "set_a_holder", "remove_a_holder"])
def test_a_write_on_a_wide_message_leaves_it_as_the_same_write_on_the_row(codec, write):
    pairs = FRAMES[1][1]
    wide = list(codec.parse_line(frame_of(pairs)))[0]
    narrow = assembled(list(codec.parse_line(frame_of(pairs)))[0])
    write(wide)
    write(narrow)
    assert wide == narrow
    assert answers(wide) == answers(narrow)


def test_threads_reading_a_fresh_wide_message_at_once_see_one_content(codec):
    line = frame_of(FRAMES[1][1])
    expected = answers(list(codec.parse_line(line))[0])
    # Each thread starts with another reader, so several make the content at once.
    readers = ["entries", "stable_hash", "digest", "row", "field", "children", "by_name", "text"]
    for _ in range(3):
        fresh = list(codec.parse_line(line))[0]
        start = threading.Barrier(len(readers))
        seen = [None] * len(readers)

        def read(k):
            start.wait()
            first = answer(fresh, readers[k])
            seen[k] = (first, answers(fresh))

        threads = [threading.Thread(target=read, args=(k,)) for k in range(len(readers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for k, (first, every) in enumerate(seen):
            assert first == expected[readers[k]]
            assert every == expected


def defined(name, tag, dtype="utf8"):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    return f


DICTIONARY = FixRegistry.from_fields([defined("BodyLength", 9, "int64"), defined("Symbol", 55),
                                      defined("HeartBtInt", 108, "int32")])

# (case, registry, the frame's keys and values after its header): fields a
# dictionary defines among the unknown tags, typed ones first and last and a
# text one amid them; a defined field stated with a value it refuses; the
# system's own facts stated with values they refuse, one the row keeps and
# the source URL the row drops; the metadata and the two instruments whose
# rules read what they state.
TYPED_FRAMES = [
    ("dictionary", DICTIONARY, [(b"9", b"1234")] + unknown_tags(WIDTH)[:2500] + [(b"55", b"IBM")] +
     unknown_tags(WIDTH)[2500:] + [(b"108", b"30")]),
    ("refused_value", DICTIONARY, unknown_tags(WIDTH) + [(b"108", b"often")]),
    ("own_facts", REGISTRY, unknown_tags(WIDTH) + [(b"65001", b"v"), (b"65026", b"v"), (b"65068", b"kept")]),
    ("instrument_rules", REGISTRY, unknown_tags(WIDTH)[:10] + [(b"65049", b"v"), (b"65076", b"zqv;CH0012214059_XSWX_CHF")] +
     unknown_tags(WIDTH)[10:] + [(b"65077", b"v")]),
    ("instrument_rules_dictionary", DICTIONARY, [(b"55", b"IBM"), (b"65076", b"v")] + unknown_tags(WIDTH) +
     [(b"65077", b"v" * 40)]),
]


@pytest.mark.parametrize("case,registry,pairs", TYPED_FRAMES, ids=[f[0] for f in TYPED_FRAMES])
def test_a_wide_message_with_defined_fields_answers_as_the_row_assembled_child_by_child(case, registry, pairs):
    codec = VovEzova(registry, threads=1)
    wide = list(codec.parse_line(frame_of(pairs)))[0]
    narrow = assembled(list(codec.parse_line(frame_of(pairs)))[0], registry)
    assert wide == narrow
    assert answers(wide) == answers(narrow)
    # What the reading refused, it says as a frame of a few fields says it.
    few = [p for p in pairs if int(p[0]) < 100000]
    assert wide.anomalies == list(codec.parse_line(frame_of(few)))[0].anomalies
    for write in (lambda m: m.set(100003, "changed"), lambda m: m.remove(100002)):
        write(wide)
        write(narrow)
        assert answers(wide) == answers(narrow)
    if case == "dictionary":
        assert [wide.get(t).as_py() for t in (9, 55, 108)] == [1234, "IBM", 30]
