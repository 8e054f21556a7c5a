"""FixRegistry from Python: lookups by tag, name, alias, path, identifier and
counter; the container protocol; copies, equality and sharing; mutation on
staged copies; code sets as records; message types and their views."""
import copy
import gc
import json
import pickle
import re
import struct
import sys

import pytest
import simplefix.constants as sf
import xxhash

from kestrum._native import DataType, Field, FieldPath, FixRegistry, MsgType

SHARED = "this registry is shared with a message or installed as the process default; build a new one"


def fixed(name, tag, dtype="utf8", **entries):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    for key, value in entries.items():
        f.metadata[f"FIX:{key}"] = value
    return f


def simplefix_tags():
    """(name, tag) of simplefix's tag constants, one name per tag and per folded name."""
    seen_tags, seen_names, out = set(), set(), []
    for attr in sorted(dir(sf)):
        if not attr.startswith("TAG_"):
            continue
        name, tag = attr[4:], int(getattr(sf, attr))
        if tag in seen_tags or name.lower() in seen_names or 65000 <= tag <= 65099:
            continue
        seen_tags.add(tag)
        seen_names.add(name.lower())
        out.append((name, tag))
    return out


@pytest.fixture(scope="module")
def dictionary():
    return FixRegistry.from_fields([fixed(name, tag) for name, tag in simplefix_tags()])


def parties(name="Parties"):
    """The repeating group NoPartyIDs (453) counts, its members stated by tag."""
    def member(member_name, tag, dtype):
        return {"name": member_name, "dtype": {"type": dtype}, "nullable": True, "metadata": {"FIX:tag": str(tag)}}

    item = {"name": "item", "nullable": False,
            "dtype": {"type": "struct", "fields": [member("PartyID", 448, "string"), member("PartyRole", 452, "int32")]}}
    return Field.from_json(json.dumps({"name": name, "nullable": True, "metadata": {"FIX:counter": "453"},
                                       "dtype": {"type": "serie", "field": item}}))


def with_messages():
    """A new registry with MsgType (35), which message types are declared through."""
    registry = FixRegistry()
    registry.insert(fixed("MsgType", 35))
    return registry


def with_parties():
    registry = with_messages()
    for name, tag, dtype in (("NoPartyIDs", 453, "int32"), ("PartyID", 448, "utf8"), ("PartyRole", 452, "int32")):
        registry.insert(fixed(name, tag, dtype))
    registry.insert(parties())
    return registry


# Absences carry the core's message, its path quoted.

# ---- lookups ---------------------------------------------------------------------------

@pytest.mark.parametrize("constant, spelling", [
    ("TAG_BEGINSTRING", "BeginString"), ("TAG_MSGTYPE", "msgtype"), ("TAG_SIDE", "SIDE"),
    ("TAG_CLORDID", "Cl_Ord-ID"), ("TAG_SYMBOL", "symbol"), ("TAG_ORDERQTY", "Order Qty"),
])
def test_simplefix_tags_answer_by_tag_and_by_any_spelling(dictionary, constant, spelling):
    tag = int(getattr(sf, constant))
    by_tag = dictionary.field_by_tag(tag)
    assert by_tag.fix.tag == tag
    assert dictionary.field_by_name(spelling) == by_tag
    assert dictionary[spelling] == dictionary[tag] == dictionary.get(tag) == by_tag
    assert dictionary.field_by_id(by_tag.fix.id) == by_tag


def test_every_simplefix_tag_is_held(dictionary):
    for name, tag in simplefix_tags():
        assert dictionary.get_field_by_tag(tag).fix.tag == tag
        assert dictionary.get_field_by_name(name.lower()).fix.tag == tag


def test_fix_id_is_xxh32_of_the_tag_and_folded_name(dictionary):
    field = dictionary.field_by_name("ClOrdID")
    digest = xxhash.xxh32(struct.pack("<I", 11) + b"clordid", seed=0x4B454649).intdigest()
    assert field.fix.id == struct.unpack("<i", struct.pack("<I", digest))[0]


def test_a_new_registry_holds_the_clocks_and_own_definitions():
    registry = FixRegistry()
    assert registry and len(registry) > 2
    assert repr(registry) == f"FixRegistry({len(registry)} fields)"
    assert registry[52] == registry["SendingTime"] == registry["sendingtime"]
    assert 60 in registry and "transacttime" in registry and 55 not in registry


def test_aliases_paths_and_counters():
    registry = with_parties()
    assert registry["Parties[0].PartyID"].fix.tag == 448
    assert "Parties.PartyRole" in registry
    assert registry.field("Parties").fix.counter == 453
    assert registry.field_by_counter(453).name == "Parties"
    assert registry.get_field_by_tag(453).name == "NoPartyIDs"  # the counter field itself
    with pytest.raises(KeyError):
        registry.field_by_name("Parties[0].PartyID")  # no path attempt by name
    assert registry.field_by_path("Parties[0].PartyRole").fix.tag == 452
    # A FieldPath object reaches what its text reaches.
    assert registry.field_by_path(FieldPath("Parties[0].PartyRole")).fix.tag == 452
    assert registry.get_field_by_path(FieldPath("Parties.Nothing")) is None
    registry.insert(fixed("PartyIdent", 448))  # a second name on a held tag becomes an alias
    assert registry.field_by_name("PartyIdent").name == "PartyIdent"


@pytest.mark.parametrize("path, tag", [
    # A quoted text names a member wherever a name does, first step or later.
    ("['Parties'].PartyID", 448),
    ("Parties['PartyID']", 448),
    ("Parties[0]['PartyRole']", 452),
    # A position or a numeric key names no member of an occurrence.
    ("Parties[0][1]", None),
    ("Parties[1.5]", None),
    ("Parties['Nothing']", None),
])
def test_a_path_step_names_a_member_by_name_or_text(path, tag):
    found = with_parties().get_field_by_path(path)
    assert (None if found is None else found.fix.tag) == tag


@pytest.mark.parametrize("call, kind, message", [
    (lambda r: r.field_by_tag(-1), KeyError, 'expected a fix field at "tag -1", got nothing'),
    (lambda r: r["NoSuchName"], KeyError, 'expected a fix field at "name \\"NoSuchName\\"", got nothing'),
    (lambda r: r["Parties.Nothing"], KeyError, 'expected a fix field at "path Parties.Nothing", got nothing'),
    (lambda r: r.field_by_counter(999), KeyError, 'expected a one unambiguous FIX group at "999", got nothing'),
    (lambda r: r.field_by_id(12345), KeyError, 'expected a fix field at "identifier 12345", got nothing'),
    (lambda r: r.get(True), TypeError, "a FIX tag must be an integer, not bool"),
    (lambda r: True in r, TypeError, "a FIX tag must be an integer, not bool"),
    (lambda r: r.get(1.5, "default"), TypeError, "a FIX key must be an int tag or a str name, got float"),
    (lambda r: r.field_by_tag(2147483648), OverflowError, "out of range integral type conversion attempted"),
    # A key tag is signed 32-bit: past that range it is refused, a negative one is looked up and absent.
    (lambda r: r[-1], KeyError, 'expected a fix field at "tag -1", got nothing'),
    (lambda r: r.field_by_tag(9999), KeyError, 'expected a fix field at "tag 9999", got nothing'),
    (lambda r: r.get(2147483648), OverflowError, "out of range integral type conversion attempted"),
    (lambda r: -2147483649 in r, OverflowError, "out of range integral type conversion attempted"),
    (lambda r: r[4294967295], OverflowError, "out of range integral type conversion attempted"),
    (lambda r: r.field_by_id(False), TypeError, "a FIX identifier must be an integer, not bool"),
    (lambda r: r.field_by_path(5), TypeError, "expected a FieldPath or a path string"),
    (lambda r: r.remove(None), TypeError, "a FIX key must be an int tag or a str name, got NoneType"),
])
def test_lookup_refusals(call, kind, message):
    with pytest.raises(kind) as raised:
        call(with_parties())
    assert raised.value.args[0] == message


# Keys and paths are read by the member itself: their refusals carry no note
# naming the argument, unlike the tags and identifiers the binding converts.
@pytest.mark.parametrize("call, kind", [
    (lambda r: r.get(1.5), TypeError),
    (lambda r: r.field(True), TypeError),
    (lambda r: r.get_field(None), TypeError),
    (lambda r: r.remove(1.5), TypeError),
    (lambda r: r.field_by_path(5), TypeError),
    (lambda r: r.get_field_by_path("Parties[x"), ValueError),
])
def test_a_refused_key_or_path_carries_no_note(call, kind):
    with pytest.raises(kind) as raised:
        call(with_parties())
    assert getattr(raised.value, "__notes__", []) == []


def test_absence_answers_none_or_the_default():
    registry = with_parties()
    assert registry.get(9999) is None and registry.get(9999, "x") == "x"
    assert registry.get_field("Nothing.Here") is None
    for member in ("get_field_by_tag", "get_field_by_counter", "get_field_by_id"):
        assert getattr(registry, member)(-1) is None
    assert registry.get_field_by_name("Nothing") is None and registry.get_field_by_path("Nothing.x") is None


def test_two_groups_on_one_counter_reach_nothing_by_counter():
    registry = with_parties()
    registry.insert(parties("OtherParties"))
    assert registry.get_field_by_counter(453) is None
    with pytest.raises(KeyError, match='unambiguous FIX group at "453"'):
        registry.field_by_counter(453)


def map_group(name, tag):
    """A Map group filed under an own tag that is also its counter."""
    entries = {"name": "entries", "nullable": False, "dtype": {"type": "struct", "fields": [
        {"name": "key", "nullable": False, "dtype": {"type": "string"}},
        {"name": "value", "nullable": True, "dtype": {"type": "string"}}]}}
    return Field.from_json(json.dumps({"name": name, "nullable": True,
                                       "metadata": {"FIX:tag": str(tag), "FIX:counter": str(tag)},
                                       "dtype": {"type": "map", "keys_sorted": False, "entries": entries}}))


@pytest.mark.parametrize("held, arriving, message", [
    (map_group("Labels", 65080), fixed("LabelCount", 65080, "int32"),
     'a scalar field tag free of Map group counters at "LabelCount: tag belongs to Labels", got an existing Map group'),
    (fixed("LabelCount", 65080, "int32"), map_group("Labels", 65080),
     'a Map group counter free of scalar fields at "Labels: tag 65080 belongs to LabelCount", got an existing scalar'),
    (fixed("Labels", 65081, "int32"), map_group("labels", 65080),
     'a Map group name free of canonical scalar names at "labels: canonical name belongs to Labels"'),
    (map_group("Labels", 65080), map_group("Tags", 65080),
     'one Map group per counter at "Tags: counter 65080 belongs to Labels", got an existing another group'),
])
def test_a_map_group_shares_its_counter_and_name_with_nothing(held, arriving, message):
    registry = FixRegistry()
    registry.insert(held)
    before = copy.copy(registry)
    with pytest.raises(ValueError, match=re.escape(message)):
        registry.insert(arriving)
    assert registry == before


def test_answered_fields_are_copies():
    registry = with_parties()
    answered = registry[448]
    answered.fix.description = "changed"
    assert registry[448].fix.description is None


# ---- iteration, copies, equality -------------------------------------------------------------

def test_iteration_walks_scalar_fields_by_tag_and_shares_the_registry():
    registry = with_parties()
    walk = iter(registry)
    assert walk.__length_hint__() == len(registry)
    with pytest.raises(ValueError, match=re.escape(SHARED)):
        registry.insert(fixed("Symbol", 55))
    tags = [f.fix.tag for f in walk]
    assert tags == sorted(tags) and 448 in tags
    assert len(tags) < len(registry)  # components and groups are counted, not walked
    assert walk.__length_hint__() == 0
    del walk
    assert registry.insert(fixed("Symbol", 55)) is None


def test_copies_equality_and_hashing():
    registry = with_parties()
    for other in (copy.copy(registry), copy.deepcopy(registry), pickle.loads(pickle.dumps(registry))):
        assert other == registry and not (other != registry)
        other.insert(fixed("Symbol", 55))
        assert other != registry
    assert (registry == "x") is False and (registry != "x") is True
    with pytest.raises(TypeError):
        registry < registry
    with pytest.raises(TypeError):
        hash(registry)
    assert FixRegistry.from_fields([]) == FixRegistry()
    with pytest.raises(TypeError):
        FixRegistry.from_fields([fixed("Symbol", 55), 5])


# ---- mutation --------------------------------------------------------------------------

def test_insert_update_and_removal():
    registry = FixRegistry()
    size = len(registry)
    assert registry.insert(fixed("Symbol", 55)) is None and len(registry) == size + 1
    assert registry.insert(fixed("Symbol", 55, description="again")).name == "Symbol"
    registry.update(fixed("SYMBOL", 55, description="updated"))
    assert registry[55].name == "Symbol" and registry[55].metadata["FIX:description"] == "updated"
    with pytest.raises(ValueError, match="got nothing"):
        registry.update(fixed("Currency", 15))
    assert registry.remove(55).name == "Symbol" and registry.get(55) is None
    assert registry.remove(55) is None


def instrument(identifiers):
    component = Field("Instrument", DataType.from_fields([fixed("Symbol", 55), fixed("SecurityID", 48)]), True)
    component.metadata["FIX:identifiers"] = identifiers
    return component


# What a definition states about its derivation and its identifier members
# must read when it is filed, not first when a message is read by it.
@pytest.mark.parametrize("definition, refusal", [
    (lambda: fixed("Derived", 9100, derivation="(((  Symbol"),
     'invalid record value at Derived: invalid metadata value for "FIX:derivation": invalid expression expression '
     'at byte 11: expected ")", got the end of the expression'),
    (lambda: fixed("Derived", 9100, derivation="nosuchfunc(Symbol)"), 'got "nosuchfunc"'),
    (lambda: instrument("Nothing"), 'invalid metadata value for "FIX:identifiers": expected an existing direct '
                                    'scalar member at Instrument.fix:identifiers[0], got "Nothing"'),
    (lambda: instrument("Symbol,"), "expected a nonempty member spelling without a comma at "
                                    "Instrument.fix:identifiers[1]"),
    (lambda: fixed("Scalar", 9101, identifiers="Symbol"), "a Struct component declaring its own scalar members"),
    (lambda: fixed("Derived", 9100, derivation="upper(Symbol)"), None),
    (lambda: instrument("48,Symbol"), None),
])
def test_a_derivation_and_identifier_members_read_when_filed(definition, refusal):
    registry = FixRegistry()
    registry.insert(fixed("Symbol", 55))
    registry.insert(fixed("SecurityID", 48))
    before = copy.copy(registry)
    if refusal is None:
        registry.insert(definition())
        return
    with pytest.raises(ValueError) as raised:
        registry.insert(definition())
    assert refusal in str(raised.value)
    assert registry == before


@pytest.mark.parametrize("spelling", ["parties", "PARTIES", "Par-ties"])
def test_a_definition_is_inserted_under_one_spelling_and_updated_under_any(spelling):
    registry = with_parties()
    before = copy.copy(registry)
    with pytest.raises(ValueError, match=re.escape(f'"expected Parties, got {spelling}", got an existing a different '
                                                   "canonical spelling")):
        registry.insert(parties(spelling))
    assert registry == before
    registry.insert(parties())  # the held spelling replaces the held definition
    assert registry == before
    updated = parties(spelling)
    updated.metadata["FIX:description"] = "updated"
    registry.update(updated)
    assert registry.get_field_by_name(spelling).name == "Parties"
    assert registry.get_field_by_name("Parties").metadata["FIX:description"] == "updated"


@pytest.mark.parametrize("tag, item_nullable, refused", [
    (65098, False, None),
    (65098, True, "invalid record value at Listed: expected a scalar datatype, got "
                  'serie(field("item",utf8,nullable=true,metadata={}))'),
    (9000, False, "invalid record value at Listed: expected a scalar datatype, got "
                  'serie(field("item",utf8,nullable=false,metadata={}))'),
])
def test_only_a_derived_tag_list_of_non_null_scalars_is_a_scalar_field(tag, item_nullable, refused):
    listed = Field.from_json(json.dumps({
        "name": "Listed", "nullable": True, "metadata": {"FIX:tag": str(tag)},
        "dtype": {"type": "serie", "field": {"name": "item", "dtype": {"type": "string"}, "nullable": item_nullable}}}))
    registry = FixRegistry()
    if refused is None:
        registry.insert(listed)
        assert registry[tag].name == "Listed"
        return
    with pytest.raises(ValueError) as raised:
        registry.insert(listed)
    assert str(raised.value) == refused and registry.get(tag) is None


# A claim names what is taken: the claim with its name or alias quoted, then
# the arriving field and the holder as they are spelled.
@pytest.mark.parametrize("arriving, claim", [
    (fixed("Symbol", 56), 'name \\"Symbol\\" of Symbol, held by Symbol'),
    (fixed("Other", 57, names='["ticker"]'), 'alias \\"ticker\\" of Other, held by Symbol'),
    (fixed("Third", 58, tags="[9055]"), "alternate tag 9055 of Third, held by Symbol"),
])
def test_an_insertion_into_a_held_claim_names_the_claim(arriving, claim):
    registry = FixRegistry()
    registry.insert(fixed("Symbol", 55, names='["Ticker"]', tags="[9055]"))
    before = copy.copy(registry)
    with pytest.raises(ValueError) as raised:
        registry.insert(arriving)
    assert str(raised.value) == f'expected to create a fix field at "{claim}", got an existing fix field'
    assert registry == before


@pytest.mark.parametrize("arriving, message", [
    (fixed("Symbol", 56), 'expected to create a the existing FIX identity at "Symbol", got an existing a different'),
    (Field("symbol", "utf8"), 'expected to create a the existing FIX identity at "symbol", got an existing a different'),
    (fixed("Currency", 15), "got nothing"),
])
def test_update_of_a_held_name_under_another_identity_is_a_conflict(arriving, message):
    registry = FixRegistry()
    registry.insert(fixed("Symbol", 55))
    before = copy.copy(registry)
    with pytest.raises(ValueError, match=re.escape(message)):
        registry.update(arriving)
    assert registry == before


def test_remove_by_id_takes_exactly_one_of_two_fields_on_a_tag():
    registry = FixRegistry()
    registry.insert(fixed("Symbol", 55))
    registry.insert(fixed("Ticker", 55))
    ticker = registry.field_by_name("Ticker")
    assert registry.remove_by_id(ticker.fix.id).name == "Ticker"
    assert [f.name for f in registry if f.fix.tag == 55] == ["Symbol"]
    assert registry.remove_by_id(ticker.fix.id) is None


# A component a message definition still refers to stays: its removal answers
# None and changes nothing, as a removal that reaches nothing does.
@pytest.mark.parametrize("remove", [
    lambda r: r.remove("Instrument"),
    lambda r: r.remove("INSTRUMENT"),
    lambda r: r.remove("Nothing"),
], ids=["component", "component folded", "nothing"])
def test_a_referenced_removal_answers_none_and_keeps_the_definition(remove):
    registry = with_messages()
    registry.insert(fixed("Symbol", 55))
    registry.insert(Field("Instrument", DataType.from_fields([fixed("Symbol", 55)]), True))
    member = Field("Instrument", DataType.from_fields([fixed("Symbol", 55)]), True)
    member.fix.component = "Instrument"
    message = Field("NewOrderSingle", DataType.from_fields([member]), False)
    message.fix.msgtype = "D"
    registry.insert(message)
    before = copy.copy(registry)
    assert remove(registry) is None
    assert registry == before and "Instrument" in registry


def test_a_name_whose_component_stays_removes_the_group_it_spells():
    registry = with_parties()
    registry.insert(Field("Parties", DataType.from_fields([fixed("PartyID", 448)]), True))
    member = Field("Parties", DataType.from_fields([fixed("PartyID", 448)]), True)
    member.fix.component = "Parties"
    message = Field("NewOrderSingle", DataType.from_fields([member]), False)
    message.fix.msgtype = "D"
    registry.insert(message)
    assert registry.remove("Parties").fix.counter == 453
    assert registry.get_field_by_counter(453) is None
    assert registry.get_field_by_name("Parties").dtype.id == "struct"
    assert registry.remove("Parties") is None


@pytest.mark.parametrize("field, expected", [
    (fixed("Symbol", 55), True),          # added
    (fixed("SYMBOL", 55), False),         # merged into a held field
    (fixed("Extra", 65080), True),        # the system's own tag range: skipped, changing nothing
])
def test_add_field_answers_false_only_for_a_merged_field(field, expected):
    registry = FixRegistry()
    registry.insert(fixed("Symbol", 55)) if field.name == "SYMBOL" else None
    before = copy.copy(registry)
    assert registry.add_field(field) is expected
    if field.fix.tag == 65080:
        assert registry == before


# An alias list stating one alias twice is refused the same way whether the
# field is new or folds into a held one, and changes nothing.
@pytest.mark.parametrize("name", ["Symbol", "Ticker"])
def test_add_field_refuses_an_alias_stated_twice(name):
    registry = FixRegistry()
    registry.insert(fixed("Symbol", 55))
    before = copy.copy(registry)
    with pytest.raises(ValueError) as raised:
        registry.add_field(fixed(name, 55 if name == "Symbol" else 9055, names='["Sym","SYM"]'))
    assert str(raised.value) == 'invalid metadata value for "FIX:names": expected each name once, got "[\\"Sym\\",\\"SYM\\"]"'
    assert registry == before


def test_add_fields_is_all_or_nothing():
    registry = FixRegistry()
    before = copy.copy(registry)
    assert registry.add_fields([]) == (0, 0)
    with pytest.raises(TypeError):
        registry.add_fields([fixed("Symbol", 55), fixed("Side", 54), 3])
    with pytest.raises(ValueError):
        registry.add_fields([fixed("Symbol", 55), fixed("Side", 54), Field("NoTag", "utf8")])
    assert registry == before
    assert registry.add_fields([fixed("Symbol", 55), fixed("Side", 54), fixed("SIDE", 54)]) == (2, 1)


# A field whose name or alias a held field answers to, under a tag nobody
# holds, folds into that field: the held tags come first, then the arrival's
# new ones, then its own tag unless another field lists it; the held aliases
# come first, then the arrival's and its name, each spelling once.
@pytest.mark.parametrize("arriving, beside, tags, names", [
    (fixed("symbol", 9055, names='["SYM","Tkr"]', tags="[9054,55,9056]"), [], "[9054,9056,9055]", '["Sym","Tkr"]'),
    (fixed("Sym", 9055), [], "[9054,9055]", '["Sym"]'),
    (fixed("Sym", 9055), [fixed("Other", 9100, tags="[9055]")], "[9054]", '["Sym"]'),
], ids=["new tags and aliases", "by alias", "its tag listed by another field"])
def test_a_field_named_like_a_held_one_under_a_free_tag_folds_into_it(arriving, beside, tags, names):
    registry = FixRegistry.from_fields([fixed("Symbol", 55, names='["Sym"]', tags="[9054]"), *beside])
    size = len(registry)
    assert registry.add_field(arriving) is False and len(registry) == size
    held = registry[55]
    assert held.name == "Symbol" and held.metadata["FIX:tags"] == tags and held.metadata["FIX:names"] == names
    for other in beside:
        assert registry[other.fix.tag].metadata["FIX:tags"] == other.metadata["FIX:tags"]


def test_merge_with_folds_another_registry():
    registry, other = FixRegistry(), with_parties()
    snapshot = copy.copy(other)
    added, merged = registry.merge_with(other)
    assert added == 4 and merged > 0  # MsgType, NoPartyIDs, PartyID, PartyRole; the clocks merge
    assert registry["Parties[0].PartyID"].fix.tag == 448 and other == snapshot
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        registry.merge_with(registry)
    with pytest.raises(TypeError, match="FixRegistry"):
        registry.merge_with("x")


@pytest.mark.parametrize("names, expectation", [
    ('["BuySell","BUYSELL"]', 'each name once, got "[\\"BuySell\\",\\"BUYSELL\\"]"'),
    ('["BuySell"]x', 'a JSON array of names, got "[\\"BuySell\\"]x"'),
    # Stored names are a word list written without white space or escapes.
    ('["BuySell", "Side2"]', 'a JSON array of names, got "[\\"BuySell\\", \\"Side2\\"]"'),
    ('["Buy\\u0053ell"]', 'a JSON array of names, got "[\\"Buy\\\\u0053ell\\"]"'),
])
def test_a_field_whose_alternate_names_do_not_read_is_refused(names, expectation):
    registry = FixRegistry()
    with pytest.raises(ValueError) as raised:
        registry.insert(fixed("Side", 54, names=names))
    assert str(raised.value) == f'invalid metadata value for "FIX:names": expected {expectation}'
    assert registry.get_field_by_tag(54) is None


def _struct_definition(name, members, counter=None, item_metadata=None):
    """A component (no counter) or a repeating group over a Struct occurrence."""
    def member(member_name, tag, dtype):
        return {"name": member_name, "dtype": {"type": dtype}, "nullable": True, "metadata": {"FIX:tag": str(tag)}}

    struct = {"type": "struct", "fields": [member(*m) for m in members]}
    if counter is None:
        return Field.from_json(json.dumps({"name": name, "nullable": True, "metadata": {}, "dtype": struct}))
    item = {"name": "item", "nullable": False, "metadata": item_metadata or {}, "dtype": struct}
    return Field.from_json(json.dumps({"name": name, "nullable": True, "metadata": {"FIX:counter": str(counter)},
                                       "dtype": {"type": "serie", "field": item}}))


def _with_component_group():
    """Component Pty (PartyID) and group Grp on counter 453 whose occurrence is Pty."""
    registry = with_messages()
    for name, tag, dtype in (("NoPartyIDs", 453, "int32"), ("PartyID", 448, "utf8"), ("PartyRole", 452, "int32")):
        registry.insert(fixed(name, tag, dtype))
    registry.insert(_struct_definition("Pty", [("PartyID", 448, "string")]))
    registry.insert(_struct_definition("Grp", [("PartyID", 448, "string")], 453, {"FIX:component": "Pty"}))
    return registry


@pytest.mark.parametrize("on_item, refused", [(None, True), ("Other", True), ("pty", False), ("Pty", False)])
def test_a_group_standing_for_a_component_names_it_on_its_occurrence(on_item, refused):
    registry = _with_component_group()
    member = {"name": "PartyID", "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": "448"}}
    item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": [member]},
            "metadata": {} if on_item is None else {"FIX:component": on_item}}
    incoming = Field.from_json(json.dumps({"name": "Grp2", "nullable": True, "dtype": {"type": "serie", "field": item},
                                           "metadata": {"FIX:counter": "453", "FIX:component": "Pty"}}))
    if not refused:
        registry.insert(incoming)
        assert registry.field("Grp2") is not None
        return
    before = copy.copy(registry)
    with pytest.raises(ValueError) as raised:
        registry.insert(incoming)
    assert str(raised.value) == ("expected to create a the group's component reference on its item at \"Grp2\", "
                                 "got an existing a different or absent item reference")
    assert registry == before


def test_folding_a_group_over_a_component_occurrence_extends_the_component():
    registry = _with_component_group()
    incoming = _struct_definition("Grp", [("PartyID", 448, "string"), ("PartyRole", 452, "int32")], 453)
    assert registry.add_field(incoming) is False
    def members(dtype):
        return re.findall(r'field\("(\w+)"', str(dtype))

    assert members(registry.field("Pty").dtype) == ["PartyID", "PartyRole"]
    group = str(registry.field("Grp").dtype)  # its occurrence still refers to Pty, and copies it
    assert '"FIX:component":"Pty"' in group and members(group) == ["item", "PartyID", "PartyRole"]


@pytest.mark.parametrize("incoming, message, found", [
    (_struct_definition("PTY", [("party_id", 448, "int32")]),
     "invalid record value at Pty.PartyID: expected the datatype utf8 stored for it, got the datatype int32", ""),
    (_struct_definition("Grp", [("PartyID", 448, "int32")], 453, {"FIX:component": "Other"}),
     "invalid record value at Grp.item: expected a reference to components Pty, the datatype struct(",
     " stored for it, got a reference to components Other, the datatype struct("),
    # Another definition is another member, even when the two look alike.
    (_struct_definition("Grp", [("PartyID", 448, "string")], 453, {"FIX:component": "Other"}),
     "invalid record value at Grp.item: expected a reference to components Pty, the datatype struct(",
     " stored for it, got a reference to components Other, the datatype struct("),
])
def test_a_folded_member_of_another_shape_names_both_forms(incoming, message, found):
    registry = _with_component_group()
    before = copy.copy(registry)
    with pytest.raises(ValueError) as raised:
        registry.add_field(incoming)
    assert str(raised.value).startswith(message) and found in str(raised.value)
    assert registry == before


@pytest.mark.parametrize("mutate", [
    lambda r: r.insert(fixed("Symbol", 55)),
    lambda r: r.update(fixed("MsgType", 35, description="the message type")),
    lambda r: r.remove(52),
    lambda r: r.remove_by_id(1),
    lambda r: r.add_field(fixed("Symbol", 55)),
    lambda r: r.add_fields([fixed("Symbol", 55)]),
    lambda r: r.merge_with(FixRegistry()),
    lambda r: r.set_codeset("SideCodeSet", [{"value": "1", "name": "Buy"}]),
    lambda r: r.merge_codeset("SideCodeSet", [{"value": "1", "name": "Buy"}]),
    lambda r: r.remove_codeset("SideCodeSet"),
    lambda r: r.register_msgtype("D"),
])
@pytest.mark.parametrize("sharer", ["view", "iterator"])
def test_mutation_is_refused_while_the_registry_is_shared(mutate, sharer):
    registry = with_messages()
    registry.register_msgtype("0", "Heartbeat")
    holder = {"view": lambda: registry.msgtype("0"), "iterator": lambda: iter(registry)}[sharer]()
    before = registry.into_json()
    with pytest.raises(ValueError) as raised:
        mutate(registry)
    assert raised.value.args[0] == SHARED
    assert registry.into_json() == before
    del holder
    copy.copy(registry)  # a copy is never shared
    mutate(registry)


def test_a_bad_argument_is_reported_before_the_sharing():
    registry = FixRegistry()
    walk = iter(registry)
    with pytest.raises(TypeError):
        registry.add_fields([3])
    with pytest.raises(TypeError):
        registry.remove(True)
    del walk


# ---- code sets -------------------------------------------------------------------------

SIDES = [{"value": sf.SIDE_BUY.decode(), "name": "Buy"},
         {"value": sf.SIDE_SELL.decode(), "name": "Sell", "aliases": ["Offer"], "description": "sell side"}]


def test_code_sets_are_records_under_any_spelling():
    registry = FixRegistry()
    registry.set_codeset("SideCodeSet", SIDES)
    expected = [{"value": "1", "name": "Buy", "description": None, "aliases": [], "group": None},
                {"value": "2", "name": "Sell", "description": "sell side", "aliases": ["Offer"], "group": None}]
    for spelling in ("SideCodeSet", "sidecodeset", "Side_Code_Set"):
        members = registry.codeset(spelling)
        assert members == expected and list(members[0]) == ["value", "name", "description", "aliases", "group"]
    assert registry.codeset_names().count("sidecodeset") == 1
    assert registry.codeset_of(fixed("Side", 54, codeset="SideCodeSet")) == expected
    assert registry.codeset_of(fixed("Side", 54)) is None
    assert registry.codeset_of(fixed("Side", 54, codeset="Nothing")) is None
    registry.merge_codeset("sidecodeset", [{"value": "5", "name": "SellShort"}])
    assert [m["value"] for m in registry.codeset("SideCodeSet")] == ["1", "2", "5"]
    registry.set_codeset("SideCodeSet", [{"value": "1", "name": "Buy"}])
    assert registry.codeset("SideCodeSet") == expected[:1]
    assert registry.remove_codeset("SideCodeSet") == expected[:1]
    assert registry.remove_codeset("SideCodeSet") is None and registry.get_codeset("SideCodeSet") is None
    with pytest.raises(KeyError) as raised:
        registry.codeset("SideCodeSet")
    assert raised.value.args[0] == 'expected a codesets at "SideCodeSet", got nothing'


@pytest.mark.parametrize("codeset, message", [
    ("Side", "invalid record value at codesets: expected a JSON code set object, got string"),
    (["Side"], "invalid record value at codesets: expected a JSON code set object, got serie"),
    ({"codes": []}, "invalid record value at codesets: expected a code set stating its name"),
    ({"name": "Side", "codes": {}}, "invalid record value at Side: expected a code set stating an array of codes"),
    ({"name": "Side", "codes": ["Buy"]}, "invalid fix codes expression at byte 0: expected an entry object, got string"),
    # A key outside the five is refused whatever it holds, false included.
    ({"name": "Side", "codes": [{"value": "1", "name": "Buy", "deprecated": False}]},
     "invalid fix codes expression at byte 0: unknown key deprecated"),
])
def test_document_code_sets_are_refused_by_what_they_lack(codeset, message):
    with pytest.raises(ValueError) as raised:
        FixRegistry.from_json(json.dumps({"codesets": [codeset]}))
    assert str(raised.value) == message


def test_a_document_code_set_states_its_code_keys_in_any_order():
    written = FixRegistry()
    written.set_codeset("Side", [{"value": "1", "name": "Buy", "aliases": ["B"], "description": "buys", "group": "g"}])
    document = json.loads(written.into_json())
    side = next(codeset for codeset in document["codesets"] if codeset["name"] == "side")
    side["codes"] = [{key: code[key] for key in reversed(list(code))} for code in side["codes"]]
    assert FixRegistry.from_json(json.dumps(document)) == written


def test_a_document_code_member_stated_as_null_or_false_states_nothing():
    written = FixRegistry()
    written.set_codeset("Side", [{"value": "1", "name": "Buy"}])
    document = json.loads(written.into_json())
    side = next(codeset for codeset in document["codesets"] if codeset["name"] == "side")
    side["codes"] = [{"value": "1", "name": "Buy", "doc": None, "group": False, "aliases": None}]
    assert FixRegistry.from_json(json.dumps(document)) == written


def test_a_document_code_set_passes_over_keys_beside_its_name_and_codes():
    written = FixRegistry()
    written.set_codeset("Side", [{"value": "1", "name": "Buy"}])
    document = json.loads(written.into_json())
    for codeset in document["codesets"]:
        codeset["version"] = "FIX.5.0SP2"
    assert FixRegistry.from_json(json.dumps(document)) == written


def test_set_codeset_with_no_codes_removes_the_set():
    registry = FixRegistry()
    registry.set_codeset("SideCodeSet", SIDES)
    registry.set_codeset("SideCodeSet", [])
    assert registry.get_codeset("SideCodeSet") is None


@pytest.mark.parametrize("codes, kind, message", [
    ([{"name": "Buy"}], KeyError, "value"),
    ([{"value": "1"}], KeyError, "name"),
    ([{"value": "1", "name": None}], TypeError, "'None' is not an instance of 'str'"),
    ([{"name": 1, "value": "1"}], TypeError, "'int' object is not an instance of 'str'"),
    ([{"name": "Buy", "value": b"1"}], TypeError, "'bytes' object is not an instance of 'str'"),
    ([{"name": "Buy", "value": "1", "description": 5}], TypeError, "'int' object is not an instance of 'str'"),
    ([{"name": "Buy", "value": "1", "group": 5.0}], TypeError, "'float' object is not an instance of 'str'"),
    ([{"name": "Buy", "value": "1", "aliases": [1]}], TypeError, "'int' object is not an instance of 'str'"),
    ("12", TypeError, "string indices must be integers, not 'str'"),
    (5, TypeError, "'int' object is not iterable"),
])
def test_bad_codes_change_nothing(codes, kind, message):
    registry = FixRegistry()
    registry.set_codeset("SideCodeSet", SIDES)
    with pytest.raises(kind) as refused:
        registry.set_codeset("SideCodeSet", codes)
    assert refused.value.args == (message,)
    assert [m["name"] for m in registry.codeset("SideCodeSet")] == ["Buy", "Sell"]


def test_optional_code_items_and_character_aliases():
    registry = FixRegistry()

    class Raising(dict):
        def __getitem__(self, key):
            if key == "description":
                raise RuntimeError("no")
            return super().__getitem__(key)

    registry.set_codeset("s", [Raising(value="1", name="One", aliases="ab", group=None)])
    assert registry.codeset("s") == [{"value": "1", "name": "One", "description": None, "aliases": ["a", "b"],
                                      "group": None}]


def test_a_generator_reading_the_registry_meets_the_borrow():
    registry = FixRegistry()

    def codes():
        registry.codeset_names()
        yield {"value": "1", "name": "Buy"}

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        registry.set_codeset("SideCodeSet", codes())


def test_a_set_a_field_reads_by_is_kept_and_msgcat_is_fixed():
    registry = FixRegistry()
    registry.set_codeset("SideCodeSet", SIDES)
    registry.insert(fixed("Side", 54, codeset="SideCodeSet"))
    with pytest.raises(ValueError):
        registry.remove_codeset("SideCodeSet")
    assert registry.get_codeset("SideCodeSet") is not None
    with pytest.raises(ValueError):
        registry.set_codeset("msgcatcodeset", SIDES)


MSGCAT_CHANGE = "the fixed MsgCat operation identifiers"


def msgcat_codes(registry):
    return registry.codeset("msgcatcodeset")


@pytest.mark.parametrize("change, refused", [
    (lambda r: r.set_codeset("MSGCATCODESET", msgcat_codes(r)), False),
    (lambda r: r.set_codeset("msgcatcodeset", msgcat_codes(r)[-1:] + msgcat_codes(r)[:-1]), True),
    (lambda r: r.set_codeset("msgcatcodeset", [dict(c, aliases=["X"]) if c["name"] == "ACCT" else c
                                               for c in msgcat_codes(r)]), True),
    (lambda r: r.merge_codeset("msgcatcodeset", [{"value": "1", "name": "ACCT", "description": "d"}]), True),
    (lambda r: r.remove_codeset("msgcat_codeset"), True),
    # The loose spelling names the set even where a set name may not hold a blank.
    (lambda r: r.remove_codeset("msg cat-codeset"), True),
    (lambda r: r.set_codeset("Msg Cat-CodeSet", []), True),
    (lambda r: r.merge_codeset("msg cat codeset", [{"value": "1", "name": "ACCT", "aliases": ["Zed"]}]), True),
    (lambda r: r.set_codeset("msgcatcodesetx", msgcat_codes(r)), False),
], ids=["restated-in-capitals", "identifier-order", "alias", "description", "removed-underscored",
        "removed-blank-and-hyphen", "emptied-blank-and-hyphen", "merged-alias-blank", "another-set"])
def test_the_msgcat_set_is_restated_only_as_it_is(change, refused):
    registry = FixRegistry()
    before = msgcat_codes(registry)
    if refused:
        with pytest.raises(ValueError, match=MSGCAT_CHANGE):
            change(registry)
    else:
        change(registry)
    assert msgcat_codes(registry) == before


# ---- message types ---------------------------------------------------------------------

def test_message_types_by_code_name_and_view():
    registry = with_messages()
    view = registry.register_msgtype(sf.MSGTYPE_NEW_ORDER_SINGLE.decode(), "NewOrderSingle", "a new order")
    assert isinstance(view, MsgType)
    assert view.value == str(view) == "D" and view.name == registry.msgtype("D").name
    assert registry.msgtype("D") == registry.msgtype(view.name) == view
    assert repr(view) == f"MsgType({view.name}, D)"
    assert hash(view) == hash(registry.msgtype("D")) and view.stable_hash() == registry.msgtype("D").stable_hash()
    with pytest.raises(TypeError, match="frozen"):
        view.field.fix.description = "x"  # the definition's field is frozen
    assert registry.get_msgtype("ZZ") is None
    with pytest.raises(KeyError) as raised:
        registry.msgtype("ZZ")
    assert raised.value.args[0] == 'expected a one FIX message type at "ZZ", got nothing'
    with pytest.raises(TypeError):
        MsgType()
    assert (view == 5) is False and (view != 5) is True
    with pytest.raises(TypeError):
        view < 5


def messages_named_apart_from_their_codes():
    """D and 8 filed as components whose names the MsgType set does not use."""
    registry = FixRegistry()
    registry.insert(fixed("PartyID", 448))
    for name, code in (("NewOrderSingle", "D"), ("ExecutionReport", "8")):
        registry.insert(Field.from_json(json.dumps({
            "name": name, "nullable": False, "metadata": {"FIX:msgtype": code},
            "dtype": {"type": "struct", "fields": [json.loads(fixed("PartyID", 448).into_json())]}})))
    registry.merge_codeset("MsgType", [{"value": "D", "name": "NOS", "aliases": ["Order In", "Both"]},
                                       {"value": "8", "name": "ER", "aliases": ["Both"]},
                                       {"value": "0", "name": "0"}])
    registry.insert(fixed("MsgType", 35, codeset="MsgType"))
    return registry


@pytest.mark.parametrize("spelling, code", [
    ("NOS", "D"), ("n_o_s", "D"), ("er", "8"),  # the set's name of a code
    ("order-in", "D"),                           # an alias
    ("Both", None),                              # an alias two codes claim
    ("d", None),                                 # a wire code is exact
])
def test_tag_35_s_code_set_spells_its_messages(spelling, code):
    found = messages_named_apart_from_their_codes().get_msgtype(spelling)
    assert (found and found.value) == code


def test_a_code_two_definitions_declare_answers_the_one_the_set_names():
    registry = messages_named_apart_from_their_codes()
    registry.insert(Field.from_json(json.dumps({
        "name": "AnOrder", "nullable": False, "metadata": {"FIX:msgtype": "D"},
        "dtype": {"type": "struct", "fields": [json.loads(fixed("PartyID", 448).into_json())]}})))
    assert registry.msgtype("D").name == "AnOrder"  # the set names neither: the first by name
    registry.merge_codeset("MsgType", [{"value": "D", "name": "NOS", "aliases": ["NewOrderSingle"]}])
    assert registry.msgtype("D").name == "AnOrder"  # an alias is no name
    registry.set_codeset("MsgType", [{"value": "D", "name": "NewOrderSingle"}])
    assert registry.msgtype("D").name == registry.msgtype("NewOrderSingle").name == "NewOrderSingle"
    assert registry.msgtype("AnOrder").name == "AnOrder"


@pytest.mark.parametrize("names", [("aaa_first", "newordersingle"), ("newordersingle", "aaa_first")])
def test_a_code_set_named_before_its_definitions_arrive_still_decides(names):
    # The second definition on D arrives after tag 35's set already names it.
    document = {
        "codesets": [{"name": "msgtypecodeset", "codes": [{"value": "D", "name": "NewOrderSingle"}]}],
        "fields": [json.loads(fixed("MsgType", 35, codeset="msgtypecodeset").into_json())],
        "components": [{"name": n, "nullable": False, "dtype": {"type": "struct", "fields": []},
                        "metadata": {"FIX:msgtype": "D"}} for n in names],
        "groups": []}
    assert FixRegistry.from_json(json.dumps(document)).msgtype("D").name == "newordersingle"
    registry = FixRegistry.from_json(json.dumps({**document, "components": []}))
    for n in names:
        registry.insert(Field.from_json(json.dumps(document["components"][names.index(n)])))
    assert registry.msgtype("D").name == "newordersingle"
    assert registry.msgtype("aaa_first").name == "aaa_first"



def test_views_of_equal_definitions_from_two_registries_are_equal_and_pickle():
    a, b = with_messages(), with_messages()
    heartbeat = a.register_msgtype("0", "Heartbeat")
    del heartbeat
    va, vb = a.register_msgtype("D", "NewOrderSingle"), b.register_msgtype("D", "NewOrderSingle")
    assert va == vb and hash(va) == hash(vb)
    for other in (copy.copy(va), copy.deepcopy(va), pickle.loads(pickle.dumps(va))):
        assert other == va and hash(other) == hash(va)
    views = [a.msgtype("0"), va]
    assert sorted(views) == sorted(views, key=lambda v: v.field)


def test_group_of_a_message_by_counter_tag():
    registry = with_parties()
    registry.insert(fixed("ClOrdID", 11))
    message = Field("NewOrderSingle", DataType.from_fields([fixed("ClOrdID", 11), parties()]), False)
    message.fix.msgtype = "D"
    registry.insert(message)
    view = registry.msgtype("D")
    group = view.get_group_by_tag(453)
    assert group.name == "Parties"
    group.fix.description = "changed"  # a free copy
    assert view.get_group_by_tag(453).fix.description is None
    assert view.get_group_by_tag(999) is None
    with pytest.raises(TypeError, match="not bool"):
        view.get_group_by_tag(True)
    with pytest.raises(OverflowError):
        view.get_group_by_tag(2147483648)


def test_groups_nested_in_groups_are_found_by_counter_tag():
    """A group inside the occurrences of another group, or of a list without a
    counter, is the message's as well."""
    def group(name, counter, members):
        item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": members}}
        return {"name": name, "nullable": True, "metadata": {"FIX:counter": str(counter)},
                "dtype": {"type": "serie", "field": item}}

    def member(name, tag):
        return {"name": name, "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": str(tag)}}

    inner = group("Inner", 700, [member("X", 701)])
    free_list = {"name": "Free", "nullable": True,
                 "dtype": {"type": "serie", "field": {"name": "item", "nullable": False,
                                                      "dtype": {"type": "struct", "fields": [group("Deep", 800, [member("Z", 801)])]}}}}
    outer = group("Outer", 600, [member("Y", 601), inner])
    registry = FixRegistry()
    registry.insert(Field.from_json(json.dumps({
        "name": "NewOrder", "nullable": False, "metadata": {"FIX:msgtype": "D"},
        "dtype": {"type": "struct", "fields": [member("ClOrdID", 11), outer, free_list]}})))
    view = registry.msgtype("D")
    for tag, name in [(600, "Outer"), (700, "Inner"), (800, "Deep")]:
        assert view.get_group_by_tag(tag).name == name
    assert view.get_group_by_tag(701) is None

    # A counter that opens groups in two places opens none: which one a
    # stated count belongs to is not the definition's to say.
    registry = FixRegistry()
    registry.insert(Field.from_json(json.dumps({
        "name": "Twice", "nullable": False, "metadata": {"FIX:msgtype": "E"},
        "dtype": {"type": "struct", "fields": [group("Here", 900, [member("A", 901)]),
                                               group("Outer", 600, [group("There", 900, [member("B", 902)])])]}})))
    twice = registry.msgtype("E")
    assert twice.get_group_by_tag(900) is None
    assert twice.get_group_by_tag(600).name == "Outer"


def test_unpickling_looks_the_canonical_name_up_first():
    registry = with_messages()
    registry.register_msgtype("d", "Lower")
    named_d = registry.register_msgtype("E", "D")  # a definition named as another's wire code
    assert named_d.name == "d" and registry.msgtype("d").value == "d"
    restored = pickle.loads(pickle.dumps(named_d))
    assert restored == named_d and restored.value == "E"
    with pytest.raises(ValueError) as raised:
        MsgType._from_pickle(registry.into_json(), "Nothing")
    assert raised.value.args[0] == "no message definition named Nothing in the registry"


def test_members_hold_no_stray_references():
    registry = with_parties()
    key, default = "PartyID", object()
    def counts():
        gc.collect()  # instances left by earlier tests hold their types until collected
        return sys.getrefcount(key), sys.getrefcount(default), sys.getrefcount(FixRegistry), sys.getrefcount(MsgType)

    before = counts()
    for _ in range(100):
        registry.get(key)
        assert registry.get("Nothing", default) is default
        with pytest.raises(KeyError):
            registry[key + "x"]
        list(iter(registry))
        copy.copy(registry)
        registry.remove("Nothing")
        view = registry.register_msgtype("D", "NewOrderSingle")
        pickle.loads(pickle.dumps(view))
        del view
    assert counts() == before


def message_definition(member_tag="11", group_counter=None, nullable=False, **entries):
    members = [{"name": "ClOrdID", "nullable": True, "dtype": {"type": "string"}, "metadata": {"FIX:tag": member_tag}}]
    if group_counter is not None:
        # A group two steps down: inside a component of the message.
        item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": [
            {"name": "PartyID", "nullable": True, "dtype": {"type": "string"}, "metadata": {"FIX:tag": "448"}}]}}
        group = {"name": "Parties", "nullable": True, "metadata": {"FIX:counter": group_counter},
                 "dtype": {"type": "serie", "field": item}}
        members.append({"name": "Block", "nullable": True, "dtype": {"type": "struct", "fields": [group]}})
    return Field.from_json(json.dumps({
        "name": "NewOrder", "nullable": nullable, "metadata": {f"FIX:{k}": v for k, v in entries.items()},
        "dtype": {"type": "struct", "fields": members}}))


NULLABLE_NEW_ORDER_TEXT = ('field("NewOrder",struct(field("ClOrdID",utf8,nullable=true,metadata={"FIX:tag":"11"})),'
                           'nullable=true,metadata={"FIX:msgtype":"D"})')


@pytest.mark.parametrize("entries, refusal", [
    ({"msgtype": ""}, 'invalid metadata value for "FIX:msgtype": expected nonempty message-code text without control characters'),
    ({"msgtype": "A\tB"}, 'invalid metadata value for "FIX:msgtype": expected nonempty message-code text without control characters'),
    ({"msgtype": "D", "msgcat": "exec"}, "invalid record value at NewOrder: expected one fixed FIX message category, got FIX:msgcat=exec"),
    ({"msgtype": "D", "msgcat": "EXECS"}, "invalid record value at NewOrder: expected one fixed FIX message category, got FIX:msgcat=EXECS"),
    ({"msgtype": "D", "member_tag": "0"},
     'invalid metadata value for "FIX:tag": expected a FIX tag, a decimal integer from 1 to 2147483647, got "0"'),
    ({"msgtype": "D", "group_counter": "abc"},
     'invalid metadata value for "FIX:counter": expected a FIX tag, a decimal integer from 1 to 2147483647, got "abc"'),
    ({"msgtype": "D", "group_counter": "0"},
     'invalid metadata value for "FIX:counter": expected a FIX tag, a decimal integer from 1 to 2147483647, got "0"'),
    ({"msgtype": "D", "nullable": True}, "invalid record value at NewOrder: expected a non-null Struct message definition, got "
     + NULLABLE_NEW_ORDER_TEXT),
    ({"msgtype": "a b"}, None),
    ({"msgtype": "D", "msgcat": "EXEC"}, None),
    ({"msgtype": "D", "group_counter": "453"}, None),
])
def test_a_message_definition_states_a_wire_code_a_fixed_category_and_readable_tags(entries, refusal):
    registry = FixRegistry()
    before = copy.copy(registry)
    if refusal is None:
        registry.insert(message_definition(**entries))
        assert registry.msgtype(entries["msgtype"]).value == entries["msgtype"]
        return
    with pytest.raises(ValueError) as raised:
        registry.insert(message_definition(**entries))
    assert raised.value.args[0] == refusal
    assert registry == before


@pytest.mark.parametrize("door", ["register_msgtype", "stored nullable"])
def test_message_definitions_are_held_non_null(door):
    # A message is never absent from its own row: a registered one is filed
    # non-null, and one a snapshot stored nullable reads as non-null.
    if door == "register_msgtype":
        registry = FixRegistry()
        registry.insert(fixed("MsgType", 35))
        registry.register_msgtype("D", "NewOrderSingle")
    else:
        registry = FixRegistry.from_json(json.dumps({
            "codesets": [], "fields": [json.loads(fixed("MsgType", 35).into_json())], "groups": [],
            "components": [{"name": "newordersingle", "nullable": True, "dtype": {"type": "struct", "fields": []},
                            "metadata": {"FIX:msgtype": "D"}}]}))
    assert registry.msgtype("D").field.nullable is False
    assert FixRegistry.from_json(registry.into_json()) == registry
    assert pickle.loads(pickle.dumps(registry.msgtype("D"))).field.nullable is False
