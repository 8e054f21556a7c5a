"""FieldMetadata: the live mapping view of a field's metadata, and its
snapshot iterators."""
import pytest

from kestrum._native import Field

FROZEN = "frozen fields are read-only"
HASHED = "a hashed Field is frozen; copy it before mutation"


@pytest.fixture
def field():
    return Field("a", "int32", metadata={"b": "2", "a": "1", "HTTP:content-type": "text/plain"})


def test_reads(field):
    view = field.metadata
    assert view["a"] == "1" and view.get("a") == "1"
    assert view.get("zz") is None and view.get("zz", "d") == "d"
    # Lookups put the key in canonical form first.
    assert view["HTTP:Content-Type"] == "text/plain" and "HTTP:CONTENT-TYPE" in view
    assert len(view) == 3 and bool(view) and not Field("a", "int32").metadata
    assert list(view) == list(view.keys()) == sorted(view.keys())
    assert list(view.values()) == [view[k] for k in view.keys()]
    assert list(view.items()) == list(zip(view.keys(), view.values()))


def test_misses_and_argument_errors(field):
    view = field.metadata
    assert (1 in view) is False
    with pytest.raises(KeyError) as info:
        view["Missing Key"]
    assert info.value.args == ("Missing Key",)
    with pytest.raises(TypeError) as info:
        view[1]
    assert "while processing 'key'" in "".join(info.value.__notes__)
    with pytest.raises(TypeError):
        view.get(1)


def test_views_are_live_in_both_directions(field):
    one, two = field.metadata, field.metadata
    one["c"] = "3"
    assert two["c"] == "3" and field.metadata["c"] == "3"
    field.set_comment("x")
    assert one["comment"] == "x"
    del two["c"]
    assert "c" not in one
    with pytest.raises(KeyError):
        del two["c"]


def test_iterators_are_snapshots(field):
    keys = field.metadata.keys()
    items = iter(field.metadata.items())
    assert keys.__length_hint__() == 3
    next(keys)
    field.metadata.update(z="9")
    field.metadata.clear()
    assert keys.__length_hint__() == 2
    assert list(keys) == ["a", "b"]
    assert [k for k, _ in items] == ["HTTP:content-type", "a", "b"]


def test_update_merges_and_keywords_win(field):
    field.metadata.update({"a": "1"}, a="2", n="new")
    assert field.metadata["a"] == "2" and field.metadata["n"] == "new" and field.metadata["b"] == "2"
    field.metadata.update([("p", "q")])
    assert field.metadata["p"] == "q"


# Updates of a few and of many keys, some new, some held, some past every
# held key, and keys given twice: the result is the dict merge, in key order.
@pytest.mark.parametrize("held, given, keywords", [
    ({f"k{i}": "old" for i in range(40)}, {"k3": "a", "k30": "b", "zz": "c"}, {}),
    ({f"k{i}": "old" for i in range(40)}, {f"k{i}": f"new{i}" for i in range(20, 70, 2)}, {"k22": "kw"}),
    ({f"k{i}": "old" for i in range(40)}, {f"z{i}": "past" for i in range(30)}, {}),
    ({"m": "1"}, {f"k{i}": str(i) for i in range(50, 0, -1)}, {"k7": "kw", "m": "2"}),
])
def test_update_is_the_dict_merge(held, given, keywords):
    field = Field("a", "int32", metadata=held)
    field.metadata.update(given, **keywords)
    expected = {**held, **given, **keywords}
    assert list(field.metadata.items()) == sorted(expected.items())
    assert Field("a", "int32", metadata=expected) == field


def test_a_refused_entry_changes_nothing(field):
    before = dict(field.metadata.items())
    with pytest.raises(ValueError):
        field.metadata.update({"x": "1", "comment": ""})
    with pytest.raises(ValueError):
        field.metadata["comment"] = ""
    with pytest.raises(TypeError):
        field.metadata["k"] = 1
    assert dict(field.metadata.items()) == before


def test_gate_order_of_update_and_clear(field):
    field._freeze()
    with pytest.raises(TypeError) as info:
        field.metadata.update([("k", 1)])
    assert str(info.value) != FROZEN
    with pytest.raises(TypeError, match=FROZEN):
        field.metadata.update({"k": "v"})
    with pytest.raises(TypeError, match=FROZEN):
        field.metadata.update()
    empty = Field("e", "int32")
    assert empty.metadata.clear() is None
    hash(empty)
    with pytest.raises(TypeError, match=HASHED):
        empty.metadata.clear()


def test_equality_and_repr(field):
    assert field.metadata == field.metadata
    other = Field("other", "utf8", metadata=dict(field.metadata.items()))
    assert field.metadata == other.metadata
    other.metadata["x"] = "y"
    assert field.metadata != other.metadata
    assert field.metadata != dict(field.metadata.items())
    with pytest.raises(TypeError):
        field.metadata < other.metadata
    with pytest.raises(TypeError):
        hash(field.metadata)
    assert repr(Field("e", "int32").metadata) == "FieldMetadata({})"
    quoted = Field("e", "int32", metadata={"k": 'v"\\'})
    assert repr(quoted.metadata) == 'FieldMetadata({"k": "v\\"\\\\"})'
