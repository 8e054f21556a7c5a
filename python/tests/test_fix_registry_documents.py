"""The FIX registry document through the test hooks: what the core writes is
JSON that Python's json reads, and reading it back writes the same text."""
import json

import pytest


def field(name, tag, dtype="string", **metadata):
    return {"name": name, "dtype": {"type": dtype}, "nullable": True, "metadata": {"FIX:tag": str(tag), **metadata}}


def test_written_document_reads_back_through_python_json(t):
    source = {
        "codesets": [{"codes": [{"value": "1", "name": "Buy"}, {"value": "2", "name": "Sell", "aliases": ["Offer"]}],
                      "name": "SideCodeSet"}],
        "fields": [field("Side", 54, **{"FIX:codeset": "SideCodeSet", "FIX:names": '["BuySell"]'}),
                   field("NoPartyIDs", 453, "int32"), field("PartyID", 448)],
        "components": [],
        "groups": [{"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453"},
                    "dtype": {"type": "serie", "field": {"name": "item", "nullable": False,
                                                         "dtype": {"type": "struct", "fields": [field("PartyID", 448)]}}}}],
    }
    written = t.fix_registry_roundtrip(json.dumps(source))
    document = json.loads(written)
    assert list(document) == ["codesets", "components", "fields", "groups"]
    assert {c["name"] for c in document["codesets"]} == {"msgcatcodeset", "sidecodeset"}
    assert [g["name"] for g in document["groups"]] == ["Parties", "metadata"]  # byte order; metadata is the system's own
    names = [f["name"] for f in document["fields"]]
    assert {"Side", "NoPartyIDs", "PartyID", "sendingtime", "transacttime", "currunix"} <= set(names)
    assert t.fix_registry_roundtrip(written) == written
    assert t.fix_registry_load(written) == t.fix_registry_load(json.dumps(source))


@pytest.mark.parametrize("text, message", [
    ("{}", "fields"),
    ('{"fields": [], "components": [], "groups": [], "extra": 1}', "expected codesets, fields, components, or groups"),
    ('{"fields": [', "json"),
])
def test_malformed_documents_are_refused(t, text, message):
    with pytest.raises(ValueError, match=message):
        t.fix_registry_load(text)
