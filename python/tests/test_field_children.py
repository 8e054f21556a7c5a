"""Nested children of a Field by position, by path and by one selector."""
import pyarrow as pa
import pytest

from kestrum._native import Field

SELECTOR = "field() takes exactly one of a positional key, idx=, or path="


@pytest.fixture
def root():
    return Field("r", "struct<a: int8, b: utf8, c: int64>", False)



@pytest.mark.parametrize("call, want", [
    (lambda f: f.field(-1), "c"),
    (lambda f: f.field(True), "b"),
    (lambda f: f.field(idx=0), "a"),
    (lambda f: f.field(None, path="b"), "b"),
    (lambda f: f.field("c"), "c"),
    (lambda f: f.get_field(path="zz"), None),
    (lambda f: f.get_field(7), None),
    (lambda f: f.field_at(1), "b"),
    (lambda f: f.get_field_at(3), None),
    (lambda f: f.field_by_path("a"), "a"),
    (lambda f: f.get_field_by_path("nope"), None),
])
def test_reading(root, call, want):
    got = call(root)
    assert (got.name if got is not None else None) == want


@pytest.mark.parametrize("call, exc, args", [
    (lambda f: f.field(-4), IndexError, (-4,)),
    (lambda f: f.field_at(3), IndexError, (3,)),
    (lambda f: f.field_by_path("zz"), KeyError, ("zz",)),
    (lambda f: f.field(path="a.b"), KeyError, ("a.b",)),
    (lambda f: f.field(), TypeError, (SELECTOR,)),
    (lambda f: f.field(0, idx=1), TypeError, (SELECTOR,)),
    (lambda f: f.field(1.5), TypeError, ("schema child index must be int or str",)),
    (lambda f: f.field(1 << 70), TypeError, ("schema child index must be int or str",)),
    (lambda f: f.set_field(0), TypeError, ("set_field() needs a child",)),
    (lambda f: f.remove_field_by_path("zz"), KeyError, ("zz",)),
])
def test_reading_refusals(root, call, exc, args):
    with pytest.raises(exc) as info:
        call(root)
    assert info.value.args == args


def test_children_by_kind():
    serie = Field("s", "list<int32>")
    assert serie.field(0).name == serie.field(-1).name == "item"
    with pytest.raises(IndexError):
        serie.field(1)
    with pytest.raises(ValueError, match="can be replaced"):
        serie.remove_field_at(0)
    ree = Field.from_arrow(pa.field("r", pa.run_end_encoded(pa.int32(), pa.string())))
    assert [ree.field(0).name, ree.field(1).name] == ["run_ends", "values"]
    dictionary = Field("d", "dictionary<int32, utf8>")
    assert dictionary.get_field(0) is None


def test_paths_through_series_and_quoted_names():
    f = Field("r", 'struct<orders: list<struct<price: float64>>, "a.b": int8>')
    assert f.field_by_path("orders.price").name == "price"
    assert f.field_by_path('"a.b"').name == "a.b"
    with pytest.raises(KeyError):
        f.field_by_path("a.b")
    with pytest.raises(ValueError, match="invalid record value at"):
        f.set_field_by_path("orders.price", "p: int32")
    f.set_field_by_path("orders[0]", "item: struct<price: float32>")
    assert str(f.field_by_path("orders.price").dtype) == "float32"


def test_replacing_and_appending(root):
    root.set_field_by_path("a", "x: utf8")
    assert root.field(0).name == "a" and str(root.field(0).dtype) == "utf8"
    root.set_field_at(0, "x: utf8")
    assert root.field(0).name == "x"
    with pytest.raises(ValueError):
        root.set_field_at(1, "x: int8")
    root.set_field_by_path("new", "ignored: int8")
    assert root.field(-1).name == "new"
    root.set_field(path="new2", child="q: int16")
    root.set_field(1, "bb: int16")
    assert [root.field(i).name for i in range(5)] == ["x", "bb", "c", "new", "new2"]
    with pytest.raises(ValueError, match="can be added or removed"):
        Field("s", "list<int32>").set_field_by_path("zz", "z: int8")
    with pytest.raises(TypeError, match="expected a kestrum.Field"):
        root.set_field_at(0, 5)


def test_removing(root):
    removed = root.remove_field_at(1)
    assert removed.name == "b"
    removed.set_name("free")
    assert [root.field(i).name for i in range(2)] == ["a", "c"]
    assert root.remove_field(path="c").name == "c"
    assert root.remove_field(0).name == "a"
    assert root.get_field(0) is None


def test_children_carry_read_only_but_never_the_hash_lock(root):
    hash(root)
    child = root.field(0)
    child.set_name("writable")
    frozen = Field("f", "struct<a: int8>")
    frozen._freeze()
    with pytest.raises(TypeError, match="frozen fields are read-only"):
        frozen.field(0).set_field_at(0, "x: int8")
    with pytest.raises(TypeError, match="frozen fields are read-only"):
        frozen.field(0).set_name("x")


def test_a_child_is_a_copy(root):
    child = root.field(0)
    child.set_name("changed")
    assert root.field(0).name == "a"


def test_index_of():
    assert Field("r", "struct<a: int8, b: int8, c: int8>").index_of("b") == 1
    assert Field("r", "struct<a: int8>").index_of("zz") is None
    assert Field("u", "list<int8>").index_of("item") is None


# ---- The child protocol -----------------------------------------------------------------------

@pytest.mark.parametrize("text, count", [
    ("int32", 0), ("list<int8>", 1), ("struct<a: int8, b: int8, c: int8>", 3), ("dictionary<int32, utf8>", 0),
])
def test_len(text, count):
    assert len(Field("f", text)) == count


def test_len_of_run_end_encoding():
    assert len(Field.from_arrow(pa.field("r", pa.run_end_encoded(pa.int32(), pa.string())))) == 2


def test_item_access(root):
    assert root[-1].name == "c" and root["b"].name == "b" and root[True].name == "b"
    with pytest.raises(IndexError) as info:
        root[3]
    assert info.value.args == (3,)
    with pytest.raises(KeyError):
        root["zz"]
    with pytest.raises(TypeError, match="schema child index must be int or str"):
        root[1.5]


def test_membership(root):
    assert "a" in root and 0 in root and -3 in root
    assert 1.5 not in root and "zz" not in root and 3 not in root
    child = root[0]
    assert child in root
    child.set_comment("one more entry")
    assert child not in root


def test_iteration_is_a_snapshot(root):
    it = iter(root)
    assert it.__length_hint__() == 3
    root.remove_field_at(0)
    assert [c.name for c in it] == ["a", "b", "c"]
    assert it.__length_hint__() == 0


def test_children_of_frozen_and_hashed_fields():
    frozen = Field("f", "struct<a: int8>")
    frozen._freeze()
    for child in (frozen[0], next(iter(frozen))):
        with pytest.raises(TypeError, match="frozen fields are read-only"):
            child.set_name("x")
    locked = Field("h", "struct<a: int8>")
    hash(locked)
    for child in (locked[0], next(iter(locked))):
        child.set_name("x")
