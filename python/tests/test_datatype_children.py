"""A DataType's child fields by position, by path and by one selector: reading,
replacing, removing and flattening, with the refusals and the protection
of snapshots and hashed data types."""
import inspect

import pytest

from kestrum._native import DataType, Field

SELECTOR = "field() takes exactly one of a positional key, idx=, or path="
CHILD_INDEX = "schema child index must be int or str"
SNAPSHOT = "a DataType read off a Field is a snapshot; mutate the Field instead"
HASHED = "a hashed DataType is frozen; copy it before mutation"


@pytest.fixture
def struct():
    return DataType("struct<a: int8, b: utf8, c: int64>")


def names(dtype):
    return [dtype.field_at(i).name for i in range(len(dtype))]


@pytest.mark.parametrize("call, want", [
    (lambda t: t.field(-1), "c"),
    (lambda t: t.field(True), "b"),
    (lambda t: t.field(idx=0), "a"),
    (lambda t: t.field(None, path="b"), "b"),
    (lambda t: t.field("c"), "c"),
    (lambda t: t.get_field(path="zz"), None),
    (lambda t: t.get_field(99), None),
    (lambda t: t.get_field(idx=-4), None),
    (lambda t: t.field_at(1), "b"),
    (lambda t: t.field_at(-3), "a"),
    (lambda t: t.get_field_at(3), None),
    (lambda t: t.field_by_path("a"), "a"),
])
def test_reading(struct, call, want):
    got = call(struct)
    assert (got.name if got is not None else None) == want


@pytest.mark.parametrize("call, exc, args", [
    (lambda t: t.field(-4), IndexError, (-4,)),
    (lambda t: t.field(3), IndexError, (3,)),
    (lambda t: t.field_at(3), IndexError, (3,)),
    (lambda t: t.field_by_path("zz"), KeyError, ("zz",)),
    (lambda t: t.field(path="a.b"), KeyError, ("a.b",)),
    (lambda t: t.field(), TypeError, (SELECTOR,)),
    (lambda t: t.field(0, idx=1), TypeError, (SELECTOR,)),
    (lambda t: t.get_field(idx=0, path="a"), TypeError, (SELECTOR,)),
    (lambda t: t.remove_field(), TypeError, (SELECTOR,)),
    (lambda t: t.field(1.5), TypeError, (CHILD_INDEX,)),
    (lambda t: t.get_field(1.5), TypeError, (CHILD_INDEX,)),
    (lambda t: t.field(1 << 70), TypeError, (CHILD_INDEX,)),
    (lambda t: t.set_field(0), TypeError, ("set_field() needs a child",)),
    (lambda t: t.set_field(0, None), TypeError, ("set_field() needs a child",)),
    (lambda t: t.remove_field(path="nope"), KeyError, ("nope",)),
    (lambda t: t.remove_field(5), IndexError, (5,)),
    (lambda t: t.set_field_at(-4, "x: int8"), IndexError, (-4,)),
])
def test_refusals(struct, call, exc, args):
    before = str(struct)
    with pytest.raises(exc) as info:
        call(struct)
    assert info.value.args == args
    assert str(struct) == before


@pytest.mark.parametrize("call, name", [
    (lambda t: t.field_at("0"), "index"),
    (lambda t: t.field(idx="0"), "idx"),
    (lambda t: t.field(path=0), "path"),
    (lambda t: t.field_by_path(0), "path"),
])
def test_argument_conversion_names_the_argument(struct, call, name):
    with pytest.raises(TypeError) as info:
        call(struct)
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])


def test_index_out_of_the_64_bit_range_overflows(struct):
    with pytest.raises(OverflowError):
        struct.field_at(1 << 70)


@pytest.mark.parametrize("text, count, first", [
    ("struct<>", 0, None),
    ("list<int32>", 1, "item"),
    ("map<utf8, int8>", 1, "entries"),
    ("dictionary<int32, utf8>", 0, None),
    ("decimal128(10,2)", 0, None),
    ("int8", 0, None),
])
def test_children_by_kind(text, count, first):
    t = DataType(text)
    assert len(t) == count
    walk = iter(t)
    assert type(walk).__name__ == "PyDataTypeIterator" and iter(walk) is walk
    assert type(walk).__doc__ == "Iterator over a datatype's direct child fields."
    assert walk.__length_hint__() == count
    assert [f.name for f in walk] == ([first] if count else [])
    assert walk.__length_hint__() == 0
    assert (t.get_field_at(0).name if count else t.get_field_at(0)) == first
    if count == 0:
        with pytest.raises(IndexError):
            t.field_at(0)


def test_run_end_encoded_children():
    import pyarrow as pa

    t = DataType.from_arrow(pa.run_end_encoded(pa.int32(), pa.string()))
    assert [t.field(0).name, t.field(1).name] == ["run_ends", "values"]
    assert [f.name for f in t] == ["run_ends", "values"]


def test_iteration_walks_a_copy_of_the_type():
    t = DataType("struct<a: int32, b: utf8>")
    walk = iter(t)
    t.remove_field(0)
    assert [f.name for f in walk] == ["a", "b"] and [f.name for f in t] == ["b"]


@pytest.mark.parametrize("change, want", [
    (lambda t: t.set_field(0, "x: utf8"), ["x", "b", "c"]),
    (lambda t: t.set_field(idx=-1, child="z: int8"), ["a", "b", "z"]),
    (lambda t: t.set_field(path="b", child="b: int64"), ["a", "b", "c"]),
    (lambda t: t.set_field("d", "d: int8"), ["a", "b", "c", "d"]),
    (lambda t: t.set_field_at(1, "y: int8"), ["a", "y", "c"]),
    (lambda t: t.remove_field(0), ["b", "c"]),
    (lambda t: t.remove_field(path="b"), ["a", "c"]),
    (lambda t: t.remove_field(idx=-1), ["a", "b"]),
])
def test_changes_in_place(struct, change, want):
    change(struct)
    assert names(struct) == want


def test_subscription_reads_and_changes_children(struct):
    assert struct[0].name == "a" and struct[-1].name == "c" and struct["b"].name == "b"
    assert struct[True].name == "b"
    struct[0] = "x: utf8"
    struct["d"] = Field("d", "int8")
    struct["b"] = "b: int64"
    assert names(struct) == ["x", "b", "c", "d"] and str(struct["b"].dtype) == "int64"
    del struct[-1]
    del struct["b"]
    assert names(struct) == ["x", "c"]
    nested = DataType("struct<s: struct<p: int8>>")
    nested["s.q"] = "q: utf8"
    del nested["s.p"]
    assert nested == DataType("struct<s: struct<q: utf8>>")


@pytest.mark.parametrize("action, exc, args", [
    (lambda t: t[3], IndexError, (3,)),
    (lambda t: t[-4], IndexError, (-4,)),
    (lambda t: t["z"], KeyError, ("z",)),
    (lambda t: t.__delitem__("z"), KeyError, ("z",)),
    (lambda t: t.__delitem__(3), IndexError, (3,)),
    (lambda t: t.__setitem__(5, "x: int8"), IndexError, (5,)),
    (lambda t: t[1.5], TypeError, (CHILD_INDEX,)),
    (lambda t: t[2**64], TypeError, (CHILD_INDEX,)),
])
def test_subscription_refusals(struct, action, exc, args):
    with pytest.raises(exc) as info:
        action(struct)
    assert info.value.args == args
    assert names(struct) == ["a", "b", "c"]


def test_subscription_checks_guard_then_value_then_key():
    hashed = DataType("struct<a: int8>")
    hash(hashed)
    with pytest.raises(TypeError) as info:
        hashed[1.5] = 42
    assert info.value.args == (HASHED,)
    with pytest.raises(TypeError) as info:
        Field("w", "struct<a: int8>").dtype["a"] = "a: int8"
    assert info.value.args == (SNAPSHOT,)
    plain = DataType("struct<a: int8, b: utf8>")
    with pytest.raises(TypeError) as info:
        plain[1.5] = 42
    assert info.value.args != (CHILD_INDEX,)  # the value is refused before the key is read
    with pytest.raises(ValueError, match='duplicate field name "b"'):
        plain[0] = "b: int8"
    assert plain == DataType("struct<a: int8, b: utf8>")
    plain["a"] = "b: int64"  # a path names the child it writes: the new child takes its name
    assert plain == DataType("struct<a: int64, b: utf8>")


def test_timezone_of_datetimes():
    zoned = DataType("timestamp(6, 'America/New_York')")
    assert str(zoned.timezone) == "America/New_York"
    assert type(zoned.timezone).__name__ == "Timezone"
    naive = DataType("timestamp(6)")
    assert naive.timezone is not None and naive.timezone.is_naive()
    for text in ("int64", "date32", "utf8"):
        assert DataType(text).timezone is None


def test_removed_child_comes_back_writable(struct):
    removed = struct.remove_field("b")
    assert removed.name == "b" and str(removed.dtype) == "utf8"
    removed.set_name("bb")
    assert removed.name == "bb"


def test_failed_replacement_leaves_the_type_alone(struct):
    with pytest.raises(ValueError):
        struct.set_field_at(0, "b: int8")
    assert struct == DataType("struct<a: int8, b: utf8, c: int64>")


def test_child_is_a_copy(struct):
    child = struct.field(0)
    child.set_name("x")
    assert names(struct) == ["a", "b", "c"]


@pytest.mark.parametrize("change", [
    lambda t: t.set_field(0, "x: int8"),
    lambda t: t.set_field_at(0, "x: int8"),
    lambda t: t.remove_field(0),
    lambda t: t.remove_field(path="a"),
])
def test_protected_types_refuse_changes(change):
    frozen = Field("f", "struct<a: int8>")
    frozen._freeze()
    hashed = DataType("struct<a: int8>")
    hash(hashed)
    for t, message in [(Field("w", "struct<a: int8>").dtype, SNAPSHOT), (frozen.dtype, SNAPSHOT), (hashed, HASHED)]:
        with pytest.raises(TypeError) as info:
            change(t)
        assert info.value.args == (message,)
        assert names(t) == ["a"]


def test_missing_child_is_told_before_the_guard():
    hashed = DataType("struct<a: int8>")
    hash(hashed)
    with pytest.raises(TypeError, match=r"set_field\(\) needs a child"):
        hashed.set_field(0)


def test_children_of_a_frozen_fields_snapshot_are_frozen():
    frozen = Field("f", "struct<a: int8>")
    frozen._freeze()
    with pytest.raises(TypeError, match="frozen fields are read-only"):
        frozen.dtype.field(0).set_name("x")
    for read in (lambda t: t.get_field(0), lambda t: t.field_at(0), lambda t: t.field_by_path("a"),
                 lambda t: next(iter(t))):
        with pytest.raises(TypeError, match="frozen fields are read-only"):
            read(frozen.dtype).set_name("x")
    Field("w", "struct<a: int8>").dtype.field(0).set_name("x")
    next(iter(Field("w", "struct<a: int8>").dtype)).set_name("x")


def test_unnest_and_explode():
    t = DataType("struct<a: int64, b: struct<x: int8 not null, y: utf8>, tags: list<utf8>, "
                 "d: dictionary<int32, utf8>>")
    leaves = t.unnest_fields()
    assert [f.name for f in leaves] == ["a", "b.x", "b.y", "tags", "d"]
    assert leaves[1].nullable
    exploded = t.explode_fields()
    assert [f.name for f in exploded] == ["a", "b", "tags", "d"]
    assert str(exploded[2].dtype) == "utf8" and str(exploded[3].dtype) == "utf8"
    assert DataType("int32").unnest_fields() == [] and DataType("int32").explode_fields() == []
    leaves[0].set_name("z")


@pytest.mark.parametrize("member, text", [
    (DataType.field, "(self, /, key=None, *, idx=None, path=None)"),
    (DataType.get_field, "(self, /, key=None, *, idx=None, path=None)"),
    (DataType.field_at, "(self, /, index)"),
    (DataType.get_field_at, "(self, /, index)"),
    (DataType.field_by_path, "(self, /, path)"),
    (DataType.set_field, "(self, /, key=None, child=None, *, idx=None, path=None)"),
    (DataType.set_field_at, "(self, /, index, child)"),
    (DataType.remove_field, "(self, /, key=None, *, idx=None, path=None)"),
    (DataType.unnest_fields, "(self, /)"),
    (DataType.explode_fields, "(self, /)"),
])
def test_text_signatures(member, text):
    assert str(inspect.signature(member)) == text
