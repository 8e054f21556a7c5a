"""StringEnum: construction, member edits, packed codes, documents and the
prebuilt vocabularies."""
import copy
import enum
import json

import pytest

from kestrum._native import DataType, StringEnum


def test_members_absent_and_document():
    for e in (StringEnum("e"), StringEnum("e", None)):
        assert len(e) == 0
        document = e.into_json()
        assert " " not in document
        assert json.loads(document) == {"members": {}, "name": "e"}
        assert repr(e) == "StringEnum.from_json(" + json.dumps(document) + ")"


def test_pairs_last_wins_and_name_order():
    e = StringEnum("e", [("B", "2"), ("A", "1"), ("B", "3")])
    assert e.members == {"A": "1", "B": "3"}
    assert list(e) == ["A", "B"]
    assert StringEnum("e", {"B": "3", "A": "1"}) == e


@pytest.mark.parametrize("args, exc, message", [
    (("e", "AB"), TypeError, "enum members must be a mapping or its name and value pairs, not one string"),
    (("", None), ValueError, "invalid string-enum datatype: expected a non-empty enum name"),
    (("e", {"": "1"}), ValueError, "invalid string-enum datatype: expected a non-empty member name"),
    (("e", {"A\tB": "1"}), ValueError,
     "invalid string-enum datatype: expected a member name with no control character, got one at 1"),
])
def test_construction_refusals(args, exc, message):
    with pytest.raises(exc) as info:
        StringEnum(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("members", [{"A": 1}, [("A", "1", "x")], [["A", "1"]], 5])
def test_construction_wrong_shapes(members):
    with pytest.raises((TypeError, ValueError)):
        StringEnum("e", members)


def test_insert_remove_get():
    e = StringEnum("e")
    assert e.insert("A", "1") is None
    assert e.insert("A", "2") == "1"
    assert e.get("A") == "2"
    assert e.get("Z") is None
    assert e.remove("Z") is None
    assert e.remove("A") == "2"
    assert len(e) == 0
    with pytest.raises(ValueError, match="expected a non-empty member name"):
        e.insert("", "1")
    assert len(e) == 0


def test_get_member_name_order_and_contains():
    e = StringEnum("e", {"B": "1", "A": "1"})
    assert e.get_member("1") == "A"
    assert e.get_member("2") is None
    assert "A" in e and "C" not in e
    with pytest.raises(TypeError):
        1 in e


@pytest.mark.parametrize("value, name", [
    ("buy side", "BUY_SIDE"), ("9", "_9"), ("-x-", "_X"), ("é", "__"), ("", "_"), ("00UNKNOWN", "_00UNKNOWN"),
])
def test_member_name(value, name):
    assert StringEnum.member_name(value) == name


@pytest.mark.parametrize("member, summary", [
    (StringEnum.get_member, "The first member naming one ASCII value, or ``None`` when none does."),
    (StringEnum.member_name, "The enum member name one ASCII value takes."),
])
def test_lookup_docstrings(member, summary):
    assert member.__doc__.splitlines()[-1] == summary


def test_from_logical_name():
    tif = StringEnum.from_logical_name("Time In Force")
    assert tif.name == "timeinforce"
    assert list(tif) == sorted(["_" + str(i) for i in range(10)] + ["A", "B", "C"])
    assert len(StringEnum.from_logical_name("isin")) == 0
    with pytest.raises(ValueError):
        StringEnum.from_logical_name("nope")


def test_prebuilt():
    table = StringEnum.prebuilt()
    assert list(table) == ["ccy", "country", "mic", "exchange", "side", "state", "timeinforce"]
    assert [len(v) for v in table.values()] == [177, 249, 122, 122, 18, 35, 13]
    assert table["exchange"] == table["mic"]


def test_packed_codes():
    e = StringEnum("e", {"A": "US"})
    assert e.into_members("country") == [("A", 21843)]
    assert StringEnum("c", {"U": "USD"}).into_members(DataType.from_str("ccy")) == [("U", 5591876)]
    assert StringEnum("s", {"B": "BUY"}).into_members("side") == [("B", 4779824436058521600)]
    with pytest.raises(ValueError):
        StringEnum("e", {"A": "USA"}).into_members("country")
    with pytest.raises(ValueError) as info:
        e.into_members("utf8")
    assert str(info.value).startswith(
        "invalid ascii datatype: expected a fixed US-ASCII string of at most 16 bytes, or a registered code, got ")
    int_enum = e.into_intenum("country")
    assert issubclass(int_enum, enum.IntEnum)
    assert int_enum.__name__ == "e" and int_enum.A == 21843


@pytest.mark.parametrize("name, members, document", [
    ("e", None, '{"members":{},"name":"e"}'),
    ("side", {"SELL": "2", "BUY": "1"}, '{"members":{"BUY":"1","SELL":"2"},"name":"side"}'),
    ('q"t', {"A": "x\\y"}, '{"members":{"A":"x\\\\y"},"name":"q\\"t"}'),
])
def test_document_bytes_are_the_stored_form(name, members, document):
    # The document is what fields store under FIELD:enum: its exact bytes,
    # "members" before "name", are what files keep.
    e = StringEnum(name, members)
    assert e.into_json() == document
    assert repr(e) == "StringEnum.from_json(" + json.dumps(document) + ")"
    assert StringEnum.from_json(document) == e


def test_equality_copies_and_hash():
    e = StringEnum("side", {"BUY": "1", "SELL": "2"})
    assert json.loads(e.into_json()) == {"members": {"BUY": "1", "SELL": "2"}, "name": "side"}
    assert StringEnum.from_json(e.into_json()) == e
    assert e != StringEnum("side", {"BUY": "1"})
    assert (e == 1) is False
    with pytest.raises(TypeError):
        e < e
    with pytest.raises(TypeError):
        hash(e)
    for c in (copy.copy(e), copy.deepcopy(e)):
        assert c == e
        c.insert("X", "3")
        assert "X" not in e
    with pytest.raises(ValueError):
        StringEnum.from_json("{}")
