"""FIX messages from text lines: row-header captures state fields, the line's
clock and identity carry over, and streams of lines keep their order."""
import datetime
import json

import pyarrow as pa
import pytest

from kestrum._native import Field, FixRegistry, TextLine, TextOptions, VovEzova

HEADER = r"^(?P<mtime>\S+) (?P<msgpluginid>\w+) "


def frame(*pairs):
    return "|".join(f"{t}={v}" for t, v in pairs) + "|"


@pytest.fixture(scope="module")
def options():
    o = TextOptions()
    o.rowheader = HEADER
    return o


@pytest.fixture(scope="module")
def codec():
    return VovEzova(FixRegistry(), threads=1, capture_names=["mtime", "MsgPluginId"])


def order(n):
    return frame((8, "FIX.4.4"), (35, "D"), (11, f"ORD-{n}"), (10, "000"))


def test_captures_state_fields_and_the_line_lends_clock_and_identity(codec, options):
    line = TextLine(3, "2024-01-02T03:04:05Z BRIDGE Receiving : " + order(1), options=options)
    [m] = list(codec.parse_text_line(line))
    assert m.msgtype == "D"
    assert m.capture().msgpluginid == "BRIDGE"
    # "Receiving :" names the plugin that received the message as its originator.
    assert m.capture().msgoriginator == "BRIDGE"
    when = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
    assert m.sendingtime == int(when.timestamp()) * 10**9
    assert line.captures == ("2024-01-02T03:04:05Z", "BRIDGE")
    assert [str(u) for u in m.event().srcuuids] == [str(line.curruuid)]

    # A frame that states the field keeps its own value.
    stated = TextLine(0, "2024-01-02T03:04:05Z BRIDGE " + frame((8, "FIX.4.4"), (35, "D"), (65009, "OWN")),
                      options=options)
    [m] = list(codec.parse_text_line(stated))
    assert m.capture().msgpluginid == "OWN"


def test_lines_that_hold_nothing_or_fail_as_fixml(codec, options):
    assert list(codec.parse_text_line(TextLine(0, "2024-01-02T03:04:05Z X just prose", options=options))) == []
    # A body that cannot be read answers one unknown message carrying the line's clock.
    broken = TextLine(0, "2024-01-02T03:04:05Z X <Order ID='1' <<", options=options)
    [m] = list(codec.parse_text_line(broken))
    assert m.msgtype == ""
    # and says why
    assert m.anomalies == [("line", "invalid fixml expression at byte 14: not well-formed (invalid token)")]
    assert m.sendingtime == int(datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc).timestamp()) * 10**9
    with pytest.raises(TypeError, match="'bytes' object is not an instance of 'TextLine'"):
        codec.parse_text_line(b"8=FIX.4.4|35=D|")


@pytest.mark.parametrize("threads", [1, 8])
def test_text_line_streams_keep_order_and_fail_at_the_right_pull(options, threads):
    codec = VovEzova(FixRegistry(), threads=threads, capture_names=["mtime", "MsgPluginId"])
    source = [TextLine(i, f"2024-01-02T03:04:05Z P{i} " + order(i), options=options) for i in range(600)]
    got = [m.by_tag(11).as_py() for m in codec.parse_text_lines(iter(source))]
    assert got == [f"ORD-{i}" for i in range(600)]

    stream = codec.parse_text_lines(source[:2] + [b"not a line"] + source[2:4])
    assert [next(stream).by_tag(11).as_py() for _ in range(2)] == ["ORD-0", "ORD-1"]
    with pytest.raises(TypeError, match="is not an instance of 'TextLine'"):
        next(stream)
    assert list(stream) == []


@pytest.mark.parametrize("msgtype,category", [("D", 10), ("AE", 21), ("8", 8), ("0", 18), ("U", 0), ("ZZ", 0),
                                              ("XYZ", 0)])
def test_a_type_the_dictionary_leaves_uncategorised_takes_its_default_category(msgtype, category):
    codec = VovEzova(FixRegistry(), exclude_msgtypes=[])
    [m] = list(codec.parse_line(f"35={msgtype}|55=IBM|".encode()))
    assert m.event().msgcat == category


def member(name, tag):
    return {"name": name, "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": str(tag)}}


@pytest.fixture(scope="module")
def party_codec():
    def fixed(name, tag, dtype="utf8"):
        f = Field(name, dtype)
        f.metadata["FIX:tag"] = str(tag)
        return f

    members = [member("PartyID", 448), member("PartyIDSource", 447), member("PartyRole", 452)]
    parties = {"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
               "dtype": {"type": "serie", "field": {"name": "item", "nullable": False,
                                                    "dtype": {"type": "struct", "fields": members}}}}
    entries = {"name": "MDEntries", "nullable": True, "metadata": {"FIX:counter": "268"},
               "dtype": {"type": "serie", "field": {"name": "item", "nullable": False, "dtype": {
                   "type": "struct", "fields": [member("MDEntryType", 269), parties]}}}}
    registry = FixRegistry.from_fields([fixed(n, t, k) for n, t, k in [
        ("MsgType", 35, "utf8"), ("Symbol", 55, "utf8"), ("Text", 58, "utf8"), ("NoPartyIDs", 453, "int32"),
        ("PartyID", 448, "utf8"), ("PartyIDSource", 447, "utf8"), ("PartyRole", 452, "utf8"),
        ("NoMDEntries", 268, "int32"), ("MDEntryType", 269, "utf8")]])
    registry.insert(Field.from_json(json.dumps(parties)))
    registry.insert(Field.from_json(json.dumps(entries)))
    return VovEzova(registry, threads=1)


@pytest.mark.parametrize("name, group, as_record, as_fix_line", [
    # An empty delimiter is passed over in a text record; a FIX line opens an instance at it.
    ("Parties", "453=1|448=A|447=D|448=|452=3", [["A", "D", "3"]], [["A", "D", None], [None, None, "3"]]),
    # A member stated twice keeps its later value in a text record; a FIX line opens a second instance.
    ("Parties", "453=1|448=A|452=1|452=3", [["A", "3"]], [["A", "1"], [None, "3"]]),
    # An empty value of a tag foreign to the group does not end a text record's group.
    ("Parties", "453=1|448=A|58=|452=3", [["A", "3"]], [["A"]]),
    # The delimiter opens a new instance in both, also after a lone delimiter.
    ("Parties", "453=2|448=A|448=B", [["A"], ["B"]], [["A"], ["B"]]),
    # A nested group stated twice in one instance: the later one takes its place in a text record.
    ("MDEntries", "268=1|269=0|453=1|448=A|452=1|453=1|448=B", [["0", [["B"]]]],
     [["0", [["A", "1"]]], [None, [["B", None]]]]),
])
def test_text_records_read_group_instances_by_their_delimiter(party_codec, name, group, as_record, as_fix_line):
    body = f"8=FIX.4.4|35=D|{group}|55=X|10=000|"
    [record] = list(party_codec.parse_text_line(TextLine(0, body)))
    [message] = list(party_codec.parse_line(body.encode()))
    assert record.get(name).as_py() == as_record
    assert message.get(name).as_py() == as_fix_line
    assert record.by_tag(55).as_py() == message.by_tag(55).as_py() == "X"


@pytest.fixture(scope="module")
def twin_registry():
    def fixed(name, tag):
        f = Field(name, "utf8")
        f.metadata["FIX:tag"] = str(tag)
        return f

    return FixRegistry.from_fields([fixed(n, t) for n, t in [
        ("BeginString", 8), ("MsgType", 35), ("Side", 54), ("Symbol", 55),
        ("Party[0]", 20000), ("Party[1]", 20001), ("Party[2]", 20002)]])


TWIN = "a #-marked twin states {} where the bare key states {}"


@pytest.mark.parametrize("names, values, stated, anomalies", [
    # The twin agrees with its bare key: only the bare key states the field.
    (["MsgType", "#msg_type"], ["D", "D"], {35: "D"}, []),
    # It disagrees: the bare key holds and the disagreement is noted under its name.
    (["MsgType", "#msg_type"], ["D", " F "], {35: "D"}, [("MsgType", TWIN.format("F", "D"))]),
    # A bare key that states a null spelling hides no twin (the first capture of a field states it).
    (["#Side", "Side"], ["2", "n/a"], {54: "2"}, []),
    # An indexed twin is numbered after the entries already stated.
    (["Party[0]", "Party[1]", "#Party[0]"], ["A", "B", "C"], {20000: "A", 20001: "B", 20002: "C"}, []),
    # A twin without a bare key keeps its name.
    (["Symbol", "#Side"], ["IBM", "1"], {55: "IBM", 54: "1"}, []),
    # A name that begins with "#" itself meets the other twins, spelled with theirs.
    (["Side", "#Side", "##Side"], ["1", "2", "3"], {54: "1"},
     [("Side", TWIN.format("2", "1")), ("#Side", TWIN.format("3", "2"))]),
])
@pytest.mark.parametrize("reader", ["text_line", "text_lines", "arrow"])
def test_marked_captures_yield_to_their_bare_keys(twin_registry, names, values, stated, anomalies, reader):
    body = "8=FIX.4.4|9=5|"
    if reader == "arrow":
        codec = VovEzova(twin_registry, threads=1, exclude_msgtypes=[])
        table = pa.table({"body": [body], **{n: [v] for n, v in zip(names, values)}})
        [m] = list(codec.messages(codec.parse_text_arrow_reader(table)))
    else:
        o = TextOptions()
        o.rowheader = "^" + "".join(f"(?P<c{i}>[^;]*);" for i in range(len(names)))
        codec = VovEzova(twin_registry, threads=1, capture_names=names, exclude_msgtypes=[])
        line = TextLine(0, ";".join(values) + ";" + body, options=o)
        [m] = list(codec.parse_text_line(line) if reader == "text_line" else codec.parse_text_lines([line]))
        # Arrow rows carry no anomalies; a message read from a line does.
        assert [(n, r) for n, r in m.anomalies if "twin" in r] == anomalies
    assert {tag: m.by_tag(tag).as_py() for tag in stated} == stated
