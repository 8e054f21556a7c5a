"""Wire texts of coded fields read through their code sets: a code's value,
name, alias or a name its description carries in parentheses stands for the
code; an unknown or ambiguous text is read as it stands."""
import json

import pytest

from kestrum._native import Field, FixMsg, FixRegistry, VovEzova, fix_schema


def fixed(name, tag, dtype, codeset=None):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    if codeset:
        f.metadata["FIX:codeset"] = codeset
    return f


@pytest.fixture(scope="module")
def codec():
    reg = FixRegistry()
    reg.insert(fixed("MsgType", 35, "utf8"))
    reg.set_codeset("sidecodeset", [{"value": "1", "name": "Buy", "aliases": ["B"]},
                                    {"value": "2", "name": "Sell", "description": "a sale (Vente)"}])
    reg.set_codeset("venuecodeset", [{"value": "X", "name": "Xetra", "aliases": ["XETR", "EU"]},
                                     {"value": "P", "name": "Paris", "aliases": ["EU"]},
                                     {"value": "N", "name": "NYSE"}])
    reg.insert(fixed("Side", 54, "side", "sidecodeset"))
    reg.insert(fixed("Venue", 30, "utf8", "venuecodeset"))
    members = [{"name": name, "dtype": {"type": dtype}, "nullable": True,
                "metadata": {"FIX:tag": str(tag), "FIX:codeset": codeset}}
               for name, tag, dtype, codeset in [("LegSide", 624, "side", "sidecodeset"),
                                                 ("LegVenue", 30001, "string", "venuecodeset")]]
    item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": members}}
    reg.insert(fixed("NoLegs", 555, "int32"))
    reg.insert(Field.from_json(json.dumps({"name": "Legs", "nullable": True, "metadata": {"FIX:counter": "555"},
                                           "dtype": {"type": "serie", "field": item}})))
    return VovEzova(reg)


@pytest.mark.parametrize("tag, text, value", [
    (54, "1", "BUY"),
    (54, "b-u-y", "BUY"),
    (54, "B", "BUY"),          # the set's alias, not the standard code B
    (54, "vente", "SELL"),     # named by the description
    (54, "3", "BUYMINUS"),     # no code of the set: the standard reading
    (30, "X", "X"),
    (30, "Xetra", "X"),
    (30, "xetr", "X"),
    (30, "nyse", "N"),
    (30, "EU", "EU"),          # two codes answer: read as it stands
    (30, "LSE", "LSE"),
])
def test_coded_texts_read_as_their_codes(codec, tag, text, value):
    for _ in range(2):  # the second reading is answered from the kept resolution
        [msg] = list(codec.parse_line(f"35=D|{tag}={text}|".encode()))
        assert msg.by_tag(tag).as_py() == value


def test_group_members_read_through_their_code_sets(codec):
    [msg] = list(codec.parse_line(b"35=D|555=2|624=B|30001=xetr|624=2|30001=Lisbon|"))
    assert msg.get("Legs[0].LegSide").as_py() == "BUY"
    assert msg.get("Legs[0].LegVenue").as_py() == "X"
    assert msg.get("Legs[1].LegSide").as_py() == "SELL"
    assert msg.get("Legs[1].LegVenue").as_py() == "Lisbon"


@pytest.mark.parametrize("entries, path, value", [
    ([[30, "Venue", "Xetra", []]], "Venue", "X"),
    ([[30, "Venue", "EU", []]], "Venue", "EU"),  # ambiguous: kept as written
    ([[30, "Venue", None, [[30, "Venue", "nyse", []], [30, "Venue", "LSE", []]]]], "Venue", ["N", "LSE"]),
    ([[555, "Legs", "1", [[0, "item", None, [[624, "LegSide", "B", []], [30001, "LegVenue", "xetr", []]]]]]],
     "Legs[0].LegSide", "BUY"),  # the set's alias, not the standard code B
    ([[555, "Legs", "1", [[0, "item", None, [[624, "LegSide", "vente", []], [30001, "LegVenue", "xetr", []]]]]]],
     "Legs[0].LegVenue", "X"),
])
def test_arrival_entries_read_back_through_their_code_sets(codec, entries, path, value):
    # Content rebuilt from a row's entries reads a code's name or alias as
    # the code, as reading the line does.
    registry = codec.registry
    schema = fix_schema(registry)
    row = codec.parse_fix_line(b"35=D|").into_row(schema).as_py()

    def cell(items, level=1):
        if level == 3:
            return [[t, n, v, json.dumps(kids) if kids else None] for t, n, v, kids in items]
        return [[t, n, v, cell(kids, level + 1)] for t, n, v, kids in items]

    row[[f.name for f in schema.into_arrow().type].index("fixentries")] = cell(entries)
    msg = FixMsg.from_row(schema, row, registry)
    assert msg.get(path).as_py() == value


@pytest.mark.parametrize("read", [
    lambda c: c.parse_pairs([("MsgType", "D"), ("Side", "B"), ("Venue", "Xetra")]),
    lambda c: next(iter(c.parse_line(b"MsgType=D|Side=B|Venue=Xetra|"))),
    lambda c: next(iter(c.parse_line(b"MsgType=D|Side[0]=B|Venue[0]=Xetra|"))),
])
def test_fields_keyed_by_name_read_through_their_code_sets(codec, read):
    msg = read(codec)
    assert (msg.by_tag(54).as_py(), msg.by_tag(30).as_py()) == ("BUY", "X")
