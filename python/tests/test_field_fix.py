"""FIX facts of a definition on the fix view of a field: scalar facts, lists,
records and component identifiers, each stored as one FIX: entry."""
import json
import re
import struct

import pytest
import xxhash

from kestrum._native import DataType, Field, FixRegistry, fix_crate_fields

TAG_REASON = "expected a FIX tag, a decimal integer from 1 to 2147483647, got "
HASHED = "a hashed Field is frozen; copy it before mutation"


def fixed(name="f", dtype="utf8", **entries):
    f = Field(name, dtype)
    for key, value in entries.items():
        f.metadata[f"FIX:{key}"] = value
    return f


def refused(key, reason):
    return pytest.raises(ValueError, match=re.escape(f'invalid metadata value for "{key}": {reason}'))


def fix_id(tag, name):
    folded = "".join(c for c in name if c not in " -_")
    folded = "".join(c.lower() if "A" <= c <= "Z" else c for c in folded)
    digest = xxhash.xxh32(struct.pack("<I", tag) + folded.encode(), seed=0x4B454649).intdigest()
    return struct.unpack("<i", struct.pack("<I", digest))[0]


# ---- membership and the write gate -----------------------------------------------------

MEMBERS = ["id", "tag", "counter", "group", "component", "field_ref", "msgtype", "msgcat", "codeset",
           "transient", "description", "tags", "names", "nulls", "branches", "idmap", "directions", "replacements", "identifiers"]


@pytest.mark.parametrize("member", MEMBERS)
def test_other_views_refuse_every_member(member):
    f = Field("f", "utf8")
    f._freeze()
    with pytest.raises(TypeError, match=f"^{member} is a fix property, and this is a digest view$"):
        getattr(f.digest, member)
    if member != "id":
        with pytest.raises(TypeError, match=f"^{member} is a fix property, and this is a s3 view$"):
            setattr(f.protocol("s3"), member, None)


def test_branch_methods_check_the_argument_before_the_view():
    f = Field("f", "utf8")
    for view in (f.fix, f.digest):
        for method in (view.add_branch, view.has_branch):
            with pytest.raises(TypeError) as info:
                method(5)
            assert info.value.__notes__ == ["while processing 'dialect'"]
    with pytest.raises(TypeError, match="add_branch is a fix property, and this is a digest view"):
        f.digest.add_branch("x")


@pytest.mark.parametrize(
    "member, value",
    [("tag", 35), ("counter", None), ("group", "g"), ("msgtype", "D"), ("tags", [1]), ("names", ["a"]),
     ("branches", []), ("identifiers", [])],
)
def test_writes_pass_the_gate_while_reads_go_on(member, value):
    f = fixed(tag="35")
    frozen = f.__copy__()
    frozen._freeze()
    with pytest.raises(TypeError, match="frozen fields are read-only"):
        setattr(frozen.fix, member, value)
    hash(f)
    with pytest.raises(TypeError, match=HASHED):
        setattr(f.fix, member, value)
    assert f.fix.tag == 35


def test_id_is_read_only_and_members_cannot_be_deleted():
    f = fixed(tag="35")
    with pytest.raises(AttributeError):
        f.fix.id = 5
    with pytest.raises(AttributeError):
        del f.fix.tag
    del f.fix["tag"]
    assert f.fix.tag is None and f.fix.id is None


# ---- tag, counter, id ------------------------------------------------------------------------

@pytest.mark.parametrize("stored, read", [("35", 35), ("035", 35), ("2147483647", 2147483647)])
def test_tag_texts_that_read(stored, read):
    f = fixed(tag=stored)
    assert f.fix.tag == read
    assert f.fix.id == fix_id(read, "f")


@pytest.mark.parametrize("stored", ["+35", " 35", "abc", "0", "-5", "", "2147483648"])
def test_tag_texts_that_do_not_read(stored):
    f = fixed(tag=stored)
    for member in ("tag", "id"):
        with refused("FIX:tag", TAG_REASON + '"' + stored + '"'):
            getattr(f.fix, member)


def test_id_folds_the_name_and_follows_renames():
    ids = [fixed(name, tag="35").fix.id for name in ("MsgType", "msg_type", "MSGTYPE", "Msg-Type")]
    assert len(set(ids)) == 1 and ids[0] == fix_id(35, "msgtype")
    assert fixed("MsgType", tag="36").fix.id != ids[0]
    assert fixed("MsgType").fix.id is None
    f = fixed("MsgType", tag="35")
    f.set_name("Other")
    assert f.fix.id == fix_id(35, "Other")


@pytest.mark.parametrize("member, key", [("tag", "FIX:tag"), ("counter", "FIX:counter")])
def test_tag_and_counter_writes(member, key):
    f = fixed(tag="7", counter="7")
    setattr(f.fix, member, 35)
    assert f.metadata[key] == "35" and getattr(f.fix, member) == 35
    for bad in (0, -1):
        with refused(key, TAG_REASON + str(bad)):
            setattr(f.fix, member, bad)
        assert f.metadata[key] == "35"
    with pytest.raises(TypeError, match="^a FIX tag must be an integer, not bool$"):
        setattr(f.fix, member, True)
    with pytest.raises(OverflowError):
        setattr(f.fix, member, 2147483648)
    with pytest.raises(TypeError):
        setattr(f.fix, member, "35")


def test_tag_is_not_removed_by_none():
    f = fixed(tag="35")
    with pytest.raises(TypeError):
        f.fix.tag = None
    assert f.fix.tag == 35


def test_counter_removal():
    f = fixed(counter="12")
    f.fix.counter = None
    assert "FIX:counter" not in f.metadata
    f.fix.counter = None
    g = fixed(counter="x")
    with refused("FIX:counter", TAG_REASON + '"x"'):
        g.fix.counter = None
    assert g.metadata["FIX:counter"] == "x"


# ---- text facts --------------------------------------------------------------------------

CATALOG = "expected a nonempty catalog name of ASCII letters, digits, underscore, hyphen or dot, got "


@pytest.mark.parametrize("member, key", [("group", "FIX:group"), ("component", "FIX:component"),
                                         ("field_ref", "FIX:field")])
def test_catalog_names(member, key):
    f = Field("f", "utf8")
    setattr(f.fix, member, "Header")
    assert getattr(f.fix, member) == "header" and f.metadata[key] == "header"
    setattr(f.fix, member, "my-group.v2_x")
    for bad in ("", ".", "..", "a b", "a/b"):
        with refused(key, CATALOG + '"' + bad + '"'):
            setattr(f.fix, member, bad)
    assert getattr(f.fix, member) == "my-group.v2_x"
    setattr(f.fix, member, None)
    assert getattr(f.fix, member) is None
    setattr(f.fix, member, None)


def test_msgtype_kept_exactly():
    f = Field("f", "utf8")
    f.fix.msgtype = "AR Inbound"
    assert f.fix.msgtype == "AR Inbound"
    for bad in ("", "a\nb", "a\x85b", "\x7f"):
        with refused("FIX:msgtype", "expected nonempty message-code text without control characters"):
            f.fix.msgtype = bad
    assert f.fix.msgtype == "AR Inbound"
    f.fix.msgtype = None
    assert f.fix.msgtype is None


def test_msgcat_codes():
    f = Field("f", "utf8")
    f.fix.msgcat = "EXEC"
    assert f.fix.msgcat == "EXEC"
    for bad in ("exec", "EXEC ", "NONE"):
        with refused("FIX:msgcat", 'expected one fixed FIX message category, got "' + bad + '"'):
            f.fix.msgcat = bad
    assert f.fix.msgcat == "EXEC"


def test_transient_is_stated_only_when_false():
    f = Field("f", "utf8")
    assert f.fix.transient is True and "FIX:transient" not in f.metadata
    f.fix.transient = True
    assert "FIX:transient" not in f.metadata
    f.fix.transient = False
    assert f.metadata["FIX:transient"] == "false" and f.fix.transient is False
    f.fix.transient = True
    assert "FIX:transient" not in f.metadata
    with pytest.raises(TypeError):
        f.fix.transient = 0
    own = {g.name: g.fix.transient for g in fix_crate_fields()}
    assert own["currunix"] is False and own["msgctxid"] is True


def test_codeset_names():
    f = Field("f", "utf8")
    f.fix.codeset = "Side"
    assert f.metadata["FIX:codeset"] == "Side"
    with pytest.raises(ValueError, match="invalid record value at my set: expected a nonempty ASCII definition name"):
        f.fix.codeset = "my set"
    assert f.fix.codeset == "Side"
    f.fix.codeset = ""
    assert f.fix.codeset is None
    f.fix.codeset = "Side"
    f.fix.codeset = None
    assert "FIX:codeset" not in f.metadata


def test_description_is_the_plain_entry():
    f = Field("f", "utf8")
    f.fix.description = "Side of the order"
    assert f.description == "Side of the order" and f.fix.description == "Side of the order"
    assert f.fix.get("description") is None
    with pytest.raises(TypeError):
        f.fix.description = None
    f.fix["description"] = "other"
    assert f.fix.description == "Side of the order"


# ---- lists ------------------------------------------------------------------------------

def test_tags_written_and_refused():
    f = Field("f", "utf8")
    f.fix.tags = [1128, 35]
    assert f.metadata["FIX:tags"] == "[1128,35]" and f.fix.tags == [1128, 35]
    with refused("FIX:tags", "expected each tag once, got 35 twice"):
        f.fix.tags = [35, 35]
    for bad in (0, -1):
        with refused("FIX:tags", TAG_REASON + str(bad)):
            f.fix.tags = [5, bad]
    with pytest.raises(TypeError, match="not bool"):
        f.fix.tags = [1, True]
    with pytest.raises(TypeError):
        f.fix.tags = 5
    assert f.fix.tags == [1128, 35]
    f.fix.tags = iter(())
    assert "FIX:tags" not in f.metadata and f.fix.tags == []


@pytest.mark.parametrize(
    "stored, expectation",
    [("[35, 36]", "a JSON array of FIX tags"), ("[035]", "a JSON array of FIX tags"),
     ("35", "a JSON array of FIX tags"), ("[35,]", "a JSON array of FIX tags"), ("[,35]", "a JSON array of FIX tags"),
     ("[2147483648]", "a JSON array of FIX tags"), ("[0]", "a FIX tag, a decimal integer from 1 to 2147483647"),
     ("[35,35]", "each tag once")],
)
def test_stored_tags_that_do_not_read(stored, expectation):
    f = fixed(tags=stored)
    with refused("FIX:tags", f'expected {expectation}, got "{stored}"'):
        f.fix.tags


def test_stored_empty_tags_read_empty():
    assert fixed(tags="[]").fix.tags == []


def test_names_written_and_refused():
    f = Field("f", "utf8")
    f.fix.names = ["MsgType", "Msg Type", "Größe"]
    assert f.metadata["FIX:names"] == '["MsgType","Msg Type","Größe"]'
    assert f.fix.names == ["MsgType", "Msg Type", "Größe"]
    with refused("FIX:names", 'expected each name once, got "msgtype" twice'):
        f.fix.names = ["MsgType", "msgtype"]
    for bad, shown in (('a"b', r'"a\"b"'), ("a\\b", r'"a\\b"'), ("a\tb", r'"a\tb"'), ("", '""')):
        with refused("FIX:names", "expected a non-empty name without a quote, a backslash or a control character, got "
                     + shown):
            f.fix.names = [bad]
    assert f.fix.names == ["MsgType", "Msg Type", "Größe"]


def test_a_string_is_an_iterable_of_its_characters():
    f = Field("f", "utf8")
    f.fix.names = "AB"
    assert f.fix.names == ["A", "B"]
    with refused("FIX:names", 'expected each name once, got "a" twice'):
        f.fix.names = "Aa"
    f.fix.nulls = "NA"
    assert f.fix.nulls == ["N", "A"]
    assert f.fix.names == ["A", "B"]


@pytest.mark.parametrize("stored", ["MsgType", "[1,2]", '["a",', '{"a":"b"}', '["a"] x'])
def test_stored_names_that_are_no_array_read_empty(stored):
    assert fixed(names=stored).fix.names == []


def test_nulls():
    f = Field("f", "utf8")
    f.fix.nulls = ["N/A", "NA"]
    assert f.metadata["FIX:nulls"] == "N/A,NA" and f.fix.nulls == ["N/A", "NA"]
    with refused("FIX:nulls", 'expected each spelling once, got "n/a" twice'):
        f.fix.nulls = ["N/A", "n/a"]
    with refused("FIX:nulls", "expected a spelling without ',', got \"a,b\""):
        f.fix.nulls = ["a,b"]
    f.fix.nulls = []
    assert f.fix.nulls == [] and "FIX:nulls" not in f.metadata


def test_branches():
    f = Field("f", "utf8")
    f.fix.branches = ["Desk_A", "desk-a", "Zed"]
    assert f.metadata["FIX:branches"] == "desk_a,zed" and f.fix.branches == ["desk_a", "zed"]
    with refused("FIX:branches", 'expected a non-empty dialect, got ""'):
        f.fix.branches = ["x", ""]
    with refused("FIX:branches", "expected a dialect without ',', got \"a,b\""):
        f.fix.branches = ["a,b"]
    f.fix.add_branch("DESKA")
    assert f.fix.branches == ["desk_a", "zed"]
    f.fix.add_branch("Alpha")
    assert f.metadata["FIX:branches"] == "alpha,desk_a,zed"
    with refused("FIX:branches", 'expected a non-empty dialect, got ""'):
        f.fix.add_branch("")
    assert f.fix.has_branch("desk a") and f.fix.has_branch(dialect="ALPHA") and not f.fix.has_branch("beta")
    assert not Field("g", "utf8").fix.has_branch("desk_a")
    f.fix.branches = ()
    assert f.fix.branches == []


# ---- records ---------------------------------------------------------------------------

def test_idmap_round_trip():
    f = Field("f", "utf8")
    f.fix.idmap = [{"map": " AccountIDs ", "key": "ACCT"},
                   {"map": "altids", "key": "A" * 32, "follow": True, "role": "24"},
                   {"map": "userids", "key": "ACCT", "follow": None, "role": None}]
    assert f.metadata["FIX:idmap"] == (
        '[{"map":"accountids","key":"ACCT"},{"map":"altids","key":"' + "A" * 32
        + '","follow":true,"role":"24"},{"map":"userids","key":"ACCT"}]')
    assert f.fix.idmap == [
        {"map": "accountids", "key": "ACCT", "follow": False, "role": None},
        {"map": "altids", "key": "A" * 32, "follow": True, "role": "24"},
        {"map": "userids", "key": "ACCT", "follow": False, "role": None},
    ]
    f.fix.idmap = []
    assert f.fix.idmap == [] and "FIX:idmap" not in f.metadata


def idmap_refused(reason):
    return pytest.raises(ValueError, match=re.escape("invalid fix idmap expression at byte 0: " + reason))


@pytest.mark.parametrize(
    "record, reason",
    [({"map": "userids", "key": "acct"}, 'expected "key" to be 1 to 32 upper-case ASCII letters or digits, got "acct"'),
     ({"map": "userids", "key": "A" * 33}, 'expected "key" to be 1 to 32 upper-case ASCII letters or digits, got "'
      + "A" * 33 + '"'),
     ({"map": "userids", "key": ""}, 'expected "key" to be 1 to 32 upper-case ASCII letters or digits, got ""'),
     ({"map": "accountids", "key": "K", "follow": True}, 'expected "follow" on altids only, accountids always follows'),
     ({"map": "altids", "key": "K", "role": "2-4"}, 'expected "role" to be a PartyRole code, got "2-4"'),
     ({"map": "altids", "key": "K", "role": ""}, 'expected "role" to be a PartyRole code, got ""')],
)
def test_idmap_records_refused(record, reason):
    f = Field("f", "utf8")
    f.fix.idmap = [{"map": "altids", "key": "KEEP"}]
    with idmap_refused(reason):
        f.fix.idmap = [record]
    assert f.fix.idmap[0]["key"] == "KEEP"


def test_idmap_keys_once_per_map():
    f = Field("f", "utf8")
    with idmap_refused("expected each key once, userids:U1 is stated twice"):
        f.fix.idmap = [{"map": "userids", "key": "U1"}, {"map": "userids", "key": "U1"}]
    f.fix.idmap = [{"map": "userids", "key": "U1"}, {"map": "altids", "key": "U1"}]
    assert len(f.fix.idmap) == 2


def test_idmap_items_are_read_before_the_gate():
    f = Field("f", "utf8")
    f._freeze()
    with idmap_refused('expected "map" to be accountids, userids or altids, got "x"'):
        f.fix.idmap = [{"map": "x", "key": "K"}]
    with pytest.raises(KeyError):
        Field("g", "utf8").fix.idmap = [{"map": "altids"}]
    with pytest.raises(TypeError):
        Field("g", "utf8").fix.idmap = [{"map": "altids", "key": "K", "follow": 1}]
    with pytest.raises(TypeError):
        Field("g", "utf8").fix.idmap = [{"map": "altids", "key": 5}]


@pytest.mark.parametrize("stored", ['[{"map":"altids"}]', '[{"map":"altids","key":"K","x":1}]', "[1]", "{}", "[",
                                    '[{"map":"userids","key":"K","follow":true}]'])
def test_stored_idmaps_that_do_not_read(stored):
    with pytest.raises(ValueError, match="invalid fix idmap expression at byte"):
        fixed(idmap=stored).fix.idmap


@pytest.mark.parametrize("key, stored, reason", [
    ("idmap", "[{", "invalid fix idmap expression at byte 2: expected '\"'"),
    ("directions", "{}", "invalid fix directions expression at byte 0: expected '['"),
    ("replacements", "[1]", "invalid fix replacements expression at byte 1: expected '{'"),
])
def test_a_stored_document_that_does_not_read_names_its_key(key, stored, reason):
    with refused(f"FIX:{key}", reason):
        getattr(fixed(**{key: stored}).fix, key)


def test_a_registry_refuses_an_idmap_that_does_not_read_naming_its_key():
    f = fixed("Account", tag="1", idmap='[{"map":"accountids"}]')
    with refused("FIX:idmap", 'invalid fix idmap expression at byte 0: expected every entry to state key'):
        FixRegistry.from_fields([f])


def directions_refused(reason):
    return pytest.raises(ValueError, match=re.escape("invalid fix directions expression at byte 0: " + reason))


def test_directions_round_trip():
    f = Field("f", "utf8")
    f.fix.directions = [{"code": "S", "patterns": ["^sent", r"out\d+"]}, {"code": "R", "patterns": ("recv",)}]
    assert f.metadata["FIX:directions"] == r'[{"code":"S","patterns":["^sent","out\\d+"]},{"code":"R","patterns":["recv"]}]'
    assert f.fix.directions == [{"code": "S", "patterns": ["^sent", r"out\d+"]}, {"code": "R", "patterns": ["recv"]}]
    f.fix.directions = []
    assert f.fix.directions == []


@pytest.mark.parametrize(
    "stored, patterns",
    [(r'[{"code":"S","patterns":["a\"b","c"]}]', ['a"b', "c"]),
     # An escape JSON does not define is kept as written, backslash included.
     (r'[{"code":"S","patterns":["a\qb","c"]}]', [r"a\qb", "c"])],
)
def test_stored_direction_patterns_decode_or_stay_as_written(stored, patterns):
    f = Field("f", "utf8", metadata={"FIX:directions": stored})
    assert f.fix.directions == [{"code": "S", "patterns": patterns}]


@pytest.mark.parametrize(
    "records, reason",
    [([{"code": "S", "patterns": ["a"]}, {"code": "s", "patterns": ["b"]}],
      'expected each code once, got "s" naming "S" twice'),
     ([{"code": "S", "patterns": ["a"]}, {"code": " S ", "patterns": ["b"]}],
      'expected each code once, got " S " naming "S" twice'),
     ([{"code": "S", "patterns": []}], 'expected every entry to state at least one pattern, "S" states none'),
     ([{"code": "S", "patterns": [""]}], "expected every pattern to hold a byte regex, got an empty one"),
     ([{"code": 'a"b', "patterns": ["x"]}],
      'expected "code" to hold a non-empty word without quote, backslash or control character, got "a\\"b"')],
)
def test_directions_refused(records, reason):
    f = Field("f", "utf8")
    with directions_refused(reason):
        f.fix.directions = records
    assert "FIX:directions" not in f.metadata


def test_direction_patterns_the_engine_refuses():
    with pytest.raises(ValueError, match=re.escape('expected a valid byte regex, got "(a": ')):
        Field("f", "utf8").fix.directions = [{"code": "S", "patterns": ["(a"]}]


def test_replacements_store_each_plan_in_its_canonical_text():
    f = Field("f", "utf8")
    f.fix.replacements = [{"plan": "select  'XPAR'  as Venue where LegacyVenue='PA'", "doc": "old venue codes"},
                          {"plan": "select 1 as Flag"}]
    stored = json.loads(f.metadata["FIX:replacements"])
    assert stored == [{"plan": "select 'XPAR' as Venue where LegacyVenue = 'PA'", "doc": "old venue codes"},
                      {"plan": "select 1 as Flag"}]
    assert f.fix.replacements == [{"plan": stored[0]["plan"], "doc": "old venue codes"},
                                  {"plan": "select 1 as Flag", "doc": None}]
    f.fix.replacements = []
    assert f.fix.replacements == [] and "FIX:replacements" not in f.metadata


@pytest.mark.parametrize("plan, reason", [
    ("where LegacyVenue = 'PA'", "expected every entry to fill at least one named column, where LegacyVenue = 'PA' names none"),
    ("select *", "expected every entry to fill at least one named column, select * names none"),
], ids=["a lone where", "every column"])
def test_replacements_that_fill_no_named_column_are_refused(plan, reason):
    f = Field("f", "utf8")
    f.fix.replacements = [{"plan": "select 1 as Flag"}]
    with pytest.raises(ValueError, match=re.escape("invalid fix replacements expression at byte 0: " + reason)):
        f.fix.replacements = [{"plan": "select 2 as Flag"}, {"plan": plan}]
    assert f.fix.replacements == [{"plan": "select 1 as Flag", "doc": None}]


# ---- component identifiers -------------------------------------------------------------

def instrument():
    sid = Field("SecurityID", "utf8", metadata=[("FIX:tag", "48")])
    src = Field("SecurityIDSource", "utf8", metadata=[("FIX:tag", "22"), ("FIX:names", '["IDSource"]')])
    legs = Field("Legs", "struct<LegSymbol: utf8>", metadata=[("FIX:tag", "555")])
    return Field("Instrument", DataType.from_fields([sid, src, legs]))


def identifiers_refused(description, position, spelling, name="Instrument"):
    return refused("FIX:identifiers",
                   f'expected {description} at {name}.fix:identifiers[{position}], got "{spelling}"')


def test_identifiers_resolve_to_member_names_in_member_order():
    f = instrument()
    f.fix.identifiers = ["22", "security_id"]
    assert f.metadata["FIX:identifiers"] == "SecurityID,SecurityIDSource"
    assert f.fix.identifiers == ["SecurityID", "SecurityIDSource"]
    f.fix.identifiers = ["idsource"]
    assert f.fix.identifiers == ["SecurityIDSource"]
    f.fix.identifiers = ["0048"]
    assert f.fix.identifiers == ["SecurityID"]
    with pytest.raises(TypeError, match="^identifiers must be an iterable of strings, not one string$"):
        f.fix.identifiers = "SecurityID"
    assert f.fix.identifiers == ["SecurityID"]
    f.fix.identifiers = []
    assert f.fix.identifiers == [] and "FIX:identifiers" not in f.metadata


@pytest.mark.parametrize(
    "spellings, description, position",
    [(["48", "SecurityID"], "each identifier member exactly once", 1),
     (["SecurityID", "Foo"], "an existing direct scalar member", 1),
     (["", "x"], "a nonempty member spelling without a comma", 0),
     (["SecurityID", "a,b"], "a nonempty member spelling without a comma", 1),
     (["legs"], "a direct scalar member, not a nested member", 0),
     (["555"], "a direct scalar member, not a nested member", 0),
     (["0"], "an existing direct scalar member", 0)],
)
def test_identifiers_refused(spellings, description, position):
    f = instrument()
    f.fix.identifiers = ["SecurityID"]
    with identifiers_refused(description, position, spellings[position]):
        f.fix.identifiers = spellings
    assert f.fix.identifiers == ["SecurityID"]


def test_identifiers_ambiguous_and_non_struct():
    f = Field("C", DataType.from_fields([Field("Sec_Id", "utf8"), Field("secid", "utf8")]))
    with identifiers_refused("one unambiguous direct scalar member", 0, "SECID", "C"):
        f.fix.identifiers = ["SECID"]
    g = Field("Plain", "utf8", metadata=[("FIX:identifiers", "x")])
    with identifiers_refused("a Struct component declaring its own scalar members", 0, "x", "Plain"):
        g.fix.identifiers = ["x"]
    g.fix.identifiers = []
    assert g.fix.identifiers == []


def test_identifiers_by_tag_read_every_member_tag():
    sid = Field("SecurityID", "utf8", metadata=[("FIX:tag", "48")])
    bad = Field("Broken", "utf8", metadata=[("FIX:tag", "x")])
    f = Field("C", DataType.from_fields([sid, bad]))
    with refused("FIX:tag", TAG_REASON + '"x"'):
        f.fix.identifiers = ["48"]
    f.fix.identifiers = ["SecurityID"]
    assert f.fix.identifiers == ["SecurityID"]
    alt = Field("Alt", "utf8", metadata=[("FIX:tags", "[7,8]")])
    g = Field("D", DataType.from_fields([alt]))
    g.fix.identifiers = ["8"]
    assert g.fix.identifiers == ["Alt"]
