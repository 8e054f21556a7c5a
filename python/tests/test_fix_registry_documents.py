"""The FIX registry document through the test hooks: what the core writes is
JSON that Python's json reads, and reading it back writes the same text."""
import json

import pytest

from kestrum._native import FixRegistry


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


def _instrument_document(identifiers):
    """A component over stored field references, naming its identifier members as given."""
    def ref(name):
        return {"name": name, "dtype": {"type": "null"}, "nullable": True, "metadata": {"FIX:field": name}}

    return json.dumps({
        "codesets": [], "groups": [],
        "fields": [field("SecurityID", 48, **{"FIX:names": '["SecID"]'}), field("SecurityIDSource", 22)],
        "components": [{"name": "Instrument", "nullable": True, "metadata": {"FIX:identifiers": identifiers},
                        "dtype": {"type": "struct", "fields": [ref("SecurityIDSource"), ref("SecurityID")]}}],
    })


@pytest.mark.parametrize("identifiers, stored", [
    ("securityid", "SecurityID"),                                # letter case
    ("SecID", "SecurityID"),                                     # an alternate name
    ("48", "SecurityID"),                                        # a tag
    ("SecurityID,SecurityIDSource", "SecurityIDSource,SecurityID"),  # member order
])
def test_identifier_members_are_stored_by_their_canonical_names(t, identifiers, stored):
    document = json.loads(t.fix_registry_roundtrip(_instrument_document(identifiers)))
    [instrument] = [c for c in document["components"] if c["name"] == "Instrument"]
    assert instrument["metadata"]["FIX:identifiers"] == stored


def test_identifiers_naming_no_member_refuse_the_document(t):
    with pytest.raises(ValueError, match=r'expected an existing direct scalar member at Instrument\.fix:identifiers\[0\], got "Nothing"'):
        t.fix_registry_load(_instrument_document("Nothing"))


@pytest.mark.parametrize("identifiers, position", [
    ("SecurityIDSource,SecurityID,", 2),   # a trailing comma
    (",SecurityID", 0),                    # a leading one
    ("SecurityID,,SecurityIDSource", 1),   # two in a row
    ("", 0),                               # stated, but naming nothing
])
def test_an_empty_identifier_spelling_refuses_the_document(t, identifiers, position):
    expected = rf'expected a nonempty member spelling without a comma at Instrument\.fix:identifiers\[{position}\], got ""'
    with pytest.raises(ValueError, match=expected):
        t.fix_registry_load(_instrument_document(identifiers))


# A member standing for a component carries its own tag, never the component's.
@pytest.mark.parametrize("stated, tag", [(None, None), ("100002", "100002"), ("4x", ValueError)])
def test_a_component_reference_carries_the_member_s_own_tag(stated, tag):
    reference = {"FIX:component": "Other", **({"FIX:tag": stated} if stated else {})}
    document = json.dumps({
        "codesets": [], "groups": [], "fields": [field("MsgType", 35), field("Symbol", 55)],
        "components": [
            {"name": "Other", "nullable": True, "metadata": {"FIX:tag": "100003"},
             "dtype": {"type": "struct", "fields": [field("Symbol", 55)]}},
            {"name": "Instr", "nullable": True, "metadata": {"FIX:tag": "100001"},
             "dtype": {"type": "struct", "fields": [{"name": "Sub", "nullable": True, "dtype": {"type": "null"},
                                                     "metadata": reference}]}}]})
    if tag is ValueError:
        with pytest.raises(ValueError, match='invalid metadata value for "FIX:tag": expected a FIX tag, a decimal '
                                             'integer from 1 to 2147483647, got "4x"'):
            FixRegistry.from_json(document)
        return
    instr = json.loads(FixRegistry.from_json(document).get_field_by_name("Instr").into_json())
    [sub] = instr["dtype"]["fields"]
    assert sub["metadata"].get("FIX:tag") == tag


def test_members_standing_for_definitions_are_written_as_references():
    parties = {"name": "Parties", "nullable": True, "metadata": {"FIX:counter": "453", "FIX:component": "Party"},
               "dtype": {"type": "serie", "field": {"name": "item", "nullable": False,
                                                    "metadata": {"FIX:component": "Party"},
                                                    "dtype": {"type": "struct", "fields": [field("PartyID", 448)]}}}}
    party = {"name": "Party", "nullable": True, "metadata": {},
             "dtype": {"type": "struct", "fields": [field("PartyID", 448)]}}
    occurrence = {**parties, "metadata": {**parties["metadata"], "FIX:group": "Parties"}}
    order = {"name": "Order", "nullable": True, "metadata": {},
             "dtype": {"type": "struct", "fields": [field("PartyID", 448, **{"FIX:field": "PartyID"}), occurrence]}}
    source = {"fields": [field("NoPartyIDs", 453, "int32"), field("PartyID", 448)], "components": [party, order],
              "groups": [parties]}
    registry = FixRegistry.from_json(json.dumps(source))
    written = json.loads(registry.into_json())
    stored_order = next(c for c in written["components"] if c["name"] == "Order")
    member, group = stored_order["dtype"]["fields"]
    assert member == {"name": "PartyID", "dtype": {"type": "null"}, "nullable": True,
                      "metadata": {"FIX:field": "PartyID", "FIX:tag": "448"}}
    assert group["dtype"] == {"type": "null"} and set(group["metadata"]) <= {"FIX:group", "FIX:tag"}
    stored_group = next(g for g in written["groups"] if g["name"] == "Parties")
    item = stored_group["dtype"]["field"]
    assert item["dtype"] == {"type": "null"} and item["metadata"] == {"FIX:component": "Party"}
    # Reading the references back gives the definitions whole again.
    again = FixRegistry.from_json(registry.into_json())
    assert again.into_json() == registry.into_json()
    assert again.get_field_by_name("Order") == registry.get_field_by_name("Order")


def test_two_definitions_stating_one_tag_are_refused_not_retagged():
    def component(name):
        return {"name": name, "nullable": True, "metadata": {"FIX:tag": "300000"},
                "dtype": {"type": "struct", "fields": [field("PartyID", 448)]}}
    source = {"fields": [field("PartyID", 448)], "components": [component("Gamma"), component("Delta")], "groups": []}
    with pytest.raises(ValueError, match=r'one FIX definition per derived tag at "Delta and Gamma both hold 300000", '
                                         r'got an existing two definitions on one tag'):
        FixRegistry.from_json(json.dumps(source))
