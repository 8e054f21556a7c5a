"""Wire texts of coded fields read through their code sets: a code's value,
name, alias or a name its description carries in parentheses stands for the
code; an unknown or ambiguous text is read as it stands."""
import json

import pytest

from kestrum._native import Field, FixRegistry, VovEzova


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
