"""Messages spelled the way older FIX versions did come out stated the latest
way: retired tags and codes rewritten by the built-in rules or by the
replacement plans a definition carries, checked against frames simplefix
encodes and reads back."""
import json

import pytest
import simplefix

from kestrum._native import Field, FixRegistry, VovEzova


def fixed(name, tag, dtype="utf8", **metadata):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    for key, value in metadata.items():
        f.metadata["FIX:" + key] = value
    return f


PARTIES = {"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
           "dtype": {"type": "serie", "field": {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": [
               {"name": "PartyID", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "448"}},
               {"name": "PartyRole", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "452"}},
           ]}}}}

FIELDS = [("MsgType", 35), ("ClOrdID", 11), ("ExecInst", 18), ("ExecTransType", 20), ("OrdType", 40),
          ("TimeInForce", 59), ("ExecBroker", 76), ("ExecType", 150), ("PartyID", 448), ("PartyRole", 452),
          ("NoPartyIDs", 453), ("ParticipationRate", 835), ("PegScope", 840), ("ParticipantStatus", 1094),
          ("LegacyVenue", 9001), ("Venue", 9002)]


@pytest.fixture(scope="module")
def codec():
    plans = json.dumps([{"plan": "select 'XPAR' as Venue where :msgtype = 'D' and LegacyVenue = 'PA'",
                         "doc": "the old venue codes"}], separators=(",", ":"))
    kinds = {453: "int32"}
    fields = [fixed(name, tag, replacements=plans) if tag == 9001 else fixed(name, tag, kinds.get(tag, "utf8"))
              for name, tag in FIELDS]
    registry = FixRegistry.from_fields(fields)
    registry.insert(Field.from_json(json.dumps(PARTIES)))
    return VovEzova(registry, threads=1)


def encoded(pairs):
    sfm = simplefix.FixMessage()
    sfm.append_pair(8, b"FIX.4.2", header=True)
    for tag, value in pairs:
        sfm.append_pair(tag, value)
    return sfm.encode()


def text(msg, key):
    value = msg.get(key)
    return None if value is None or value.is_null() else value.as_py()


CASES = [
    ([(35, b"8"), (11, b"A"), (20, b"2")], {150: "G", 20: "2"}),
    ([(35, b"8"), (11, b"A"), (20, b"2"), (150, b"F")], {150: "F"}),
    ([(35, b"D"), (11, b"A"), (18, b"1 T")], {18: "1 R", 835: "1", 840: "1", 1094: "5"}),
    # "aT" has no word "T": the rule's other writes apply, ExecInst keeps its text and is not revisited.
    ([(35, b"D"), (11, b"A"), (18, b"aT")], {18: "aT", 835: "1", 840: "1", 1094: None}),
    ([(35, b"D"), (11, b"A"), (40, b"5")], {40: "1", 59: "7"}),
    ([(35, b"D"), (11, b"A"), (76, b"BRK")], {"Parties[0].PartyID": "BRK", "Parties[0].PartyRole": "1"}),
    ([(35, b"D"), (11, b"A"), (9001, b"PA")], {9002: "XPAR", 9001: "PA"}),
    ([(35, b"8"), (11, b"A"), (9001, b"PA")], {9002: None}),
]


@pytest.mark.parametrize("pairs,expected", CASES)
def test_retired_statements_are_rewritten(codec, pairs, expected):
    [msg] = list(codec.parse_line(encoded(pairs)))
    for key, want in expected.items():
        assert text(msg, key) == want, key
    # What the message writes is what simplefix reads, the rewrite included.
    parser = simplefix.FixParser()
    parser.append_buffer(msg.into_bytes())
    parsed = parser.get_message()
    assert parsed is not None
    for key, want in expected.items():
        if isinstance(key, int):
            assert parsed.get(key) == (want.encode() if want is not None else None), key


# A definition's own plans take the place of the built-in rules of its tag;
# a plan document that states no plan leaves them in place.
@pytest.mark.parametrize("replacements, exec_type", [
    (None, "G"),
    ("[]", "G"),
    ("[ ]", "G"),
    (json.dumps([{"plan": "select 'Z' as ExecType", "doc": "its own"}], separators=(",", ":")), "Z"),
])
def test_a_plan_document_without_plans_keeps_the_built_in_rules(replacements, exec_type):
    stated = {"replacements": replacements} if replacements is not None else {}
    registry = FixRegistry.from_fields([fixed("MsgType", 35), fixed("ClOrdID", 11),
                                        fixed("ExecTransType", 20, **stated), fixed("ExecType", 150)])
    [msg] = list(VovEzova(registry, threads=1).parse_line(encoded([(35, b"8"), (11, b"A"), (20, b"2")])))
    assert text(msg, 150) == exec_type


def test_a_latest_message_is_kept_as_it_is(codec):
    pairs = [(35, b"8"), (11, b"A"), (150, b"F"), (18, b"1")]
    [msg] = list(codec.parse_line(encoded(pairs)))
    assert [(tag, text(msg, tag)) for tag, _ in pairs] == [(35, "8"), (11, "A"), (150, "F"), (18, "1")]
    assert msg.anomalies == []


# A retired field whose rule applied is left stating nothing: the message
# says it the latest way only.
@pytest.mark.parametrize("deprecated, exec_trans_type", [(None, "2"), ("true", None), ("", None)])
def test_a_deprecated_field_whose_rule_applied_states_null(deprecated, exec_trans_type):
    stated = {"deprecated": deprecated} if deprecated is not None else {}
    registry = FixRegistry.from_fields([fixed("MsgType", 35), fixed("ClOrdID", 11),
                                        fixed("ExecTransType", 20, **stated), fixed("ExecType", 150)])
    [msg] = list(VovEzova(registry, threads=1).parse_line(encoded([(35, b"8"), (11, b"A"), (20, b"2")])))
    assert text(msg, 150) == "G" and text(msg, 20) == exec_trans_type
    parser = simplefix.FixParser()
    parser.append_buffer(msg.into_bytes())
    assert parser.get_message().get(20) == (exec_trans_type.encode() if exec_trans_type else None)
