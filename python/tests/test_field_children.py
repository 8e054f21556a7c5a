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


# ---- Struct roots -----------------------------------------------------------------------------

def test_shape_checks():
    assert Field("r", "struct<>").is_struct and not Field("r", "list<struct<a: int8>>").is_struct
    nullable_root = Field("r", "struct<a: int8>")
    assert nullable_root.require_struct() is None
    assert Field("r", "struct<a: int8>", False).validate_struct_root() is None
    # The root's name is written quoted; the nullable reason comes first.
    for check, field, reason in [
        ("validate_struct_root", nullable_root, "expected a non-null struct root, got nullable field \"r\""),
        ("validate_struct_root", Field("x", "int64"), "expected a non-null struct root, got nullable field \"x\""),
        ("validate_struct_root", Field("x", "int64", False), "expected a struct root, got field \"x\" of int64"),
        ("require_struct", Field("x", "int64"), "expected a struct root, got field \"x\" of int64"),
    ]:
        with pytest.raises(ValueError) as raised:
            getattr(field, check)()
        assert str(raised.value) == "invalid record value at $: " + reason


def test_unnest_and_explode():
    root = Field("r", "struct<a: int64, b: struct<x: int8 not null, y: utf8>, tags: list<utf8>, "
                      "d: dictionary<int32, utf8>>", False)
    leaves = root.unnest_fields()
    assert [f.name for f in leaves] == ["a", "b.x", "b.y", "tags", "d"]
    assert leaves[1].nullable and str(leaves[3].dtype) == str(root["tags"].dtype)
    exploded = root.explode_fields()
    assert [f.name for f in exploded] == ["a", "b", "tags", "d"]
    assert str(exploded[2].dtype) == "utf8" and str(exploded[3].dtype) == "utf8"
    assert Field("e", "int32").unnest_fields() == []


def test_without_fields():
    root = Field("r", "struct<a: int8, b: int8, c: int8>", False, {"k": "v"})
    pruned = root.without_fields(["b", "missing"])
    assert [f.name for f in pruned] == ["a", "c"] and pruned.metadata["k"] == "v" and not pruned.nullable
    assert root.without_fields(["missing"]) == root
    with pytest.raises(TypeError, match="names must be an iterable of strings, not one string"):
        root.without_fields("a")
    with pytest.raises(ValueError, match="expected a struct root"):
        Field("x", "int8").without_fields([])


def test_merge_with():
    a = Field("a", "int32", False, {"k": "1"})
    b = Field("b", "int64", True, {"k": "2", "j": "3"})
    merged = a.merge_with(b)
    assert (merged.name, merged.nullable, dict(merged.metadata.items())) == ("a", True, {"j": "3", "k": "1"})
    assert str(merged.dtype) == "int64"
    with pytest.raises(TypeError):
        a.merge_with(b, upscale=1)
    with pytest.raises(TypeError, match="expected a kestrum.Field"):
        a.merge_with(5)


# ---- DataType children ------------------------------------------------------------------------

def test_data_type_children():
    from kestrum._native import DataType
    t = DataType.from_str("struct<a: int8, b: int8, c: int8>")
    assert t.remove_field_at(-1).name == "c" and len(t) == 2
    with pytest.raises(IndexError) as info:
        t.remove_field_at(3)
    assert info.value.args == (3,)
    t.set_field_by_path("d", "z: utf8")
    assert t.get_field_by_path("d").name == "d" and t.get_field_by_path("nope") is None
    assert t.remove_field_by_path("d").name == "d"
    with pytest.raises(KeyError) as info:
        t.remove_field_by_path("a[")
    assert info.value.args == ("a[",)
    serie = DataType.from_str("list<int8>")
    assert serie.get_field_by_path("item").name == "item"
    with pytest.raises(ValueError, match="can be added or removed"):
        serie.remove_field_at(0)
    snapshot = Field("f", "struct<a: int8>").dtype
    with pytest.raises(TypeError, match="a DataType read off a Field is a snapshot"):
        snapshot.set_field_by_path("[[", "x: int8")
    frozen = Field("f", "struct<a: int8>")
    frozen._freeze()
    with pytest.raises(TypeError, match="frozen fields are read-only"):
        frozen.dtype.get_field_by_path("a").set_name("x")


# ---- Parquet field identifiers -----------------------------------------------------------------

def ids(root):
    return [(f.name, f.parquet_field_id) for f in [root[0], root[1], root[1][0], root[1][1], root[2]]]


def test_assign_parquet_field_ids():
    root = Field("r", "struct<a: int8, b: struct<x: int8, y: int8>, c: int8>", False)
    numbered = Field.from_str(str(root))
    assert numbered.assign_parquet_field_ids() == 6
    assert ids(numbered) == [("a", 1), ("b", 2), ("x", 3), ("y", 4), ("c", 5)]
    assert numbered.parquet_field_id is None
    kept = Field.from_str(str(root))
    kept.set_field_at(1, Field("b", "struct<x: int8, y: int8>", metadata={"PARQUET:field_id": "10"}))
    assert kept.assign_parquet_field_ids() == 5
    assert ids(kept) == [("a", 1), ("b", 10), ("x", 2), ("y", 3), ("c", 4)]
    assert kept.max_parquet_field_id() == 10
    low = Field("r", "struct<a: int8, b: int8>", False)
    assert low.assign_parquet_field_ids(start=-3) == -1 and low[1].parquet_field_id == -2


def test_assign_stops_before_the_largest_identifier():
    one = Field("r", "struct<a: int8>", False)
    assert one.assign_parquet_field_ids(2147483646) == 2147483647
    two = Field("r", "struct<a: int8, b: int8>", False)
    before = str(two)
    with pytest.raises(ValueError, match=r"invalid record value at \$\.b: expected a field identifier below "
                                         r"2147483647, got an overflow"):
        two.assign_parquet_field_ids(2147483646)
    assert str(two) == before


def test_reading_setting_and_finding_identifiers():
    f = Field("a", "int8")
    assert f.parquet_field_id is None and f.max_parquet_field_id() is None
    f.set_parquet_field_id(-7)
    assert f.metadata["PARQUET:field_id"] == "-7" and f.parquet_field_id == -7
    assert Field("a", "int8", metadata={"PARQUET:field_id": "+5"}).parquet_field_id == 5
    assert Field("a", "int8", metadata={"PARQUET:field_id": "05"}).parquet_field_id == 5
    assert f.remove_parquet_field_id() == -7 and f.remove_parquet_field_id() is None
    with pytest.raises(TypeError, match="field id must be an integer, not bool"):
        f.set_parquet_field_id(True)
    with pytest.raises(OverflowError):
        f.set_parquet_field_id(2**31)
    root = Field("r", "struct<a: struct<b: int8>>", metadata={"PARQUET:field_id": "3"})
    root.set_field_by_path("a", Field("a", "struct<b: int8>", metadata={"PARQUET:field_id": "5"}))
    assert root.field_by_parquet_field_id(3) == root and root.field_by_parquet_field_id(9) is None
    serie = Field.from_str('field("s",serie(field("item",int8,nullable=true,metadata={"PARQUET:field_id":"7"})),'
                           'nullable=true,metadata={"PARQUET:field_id":"3"})')
    assert serie.max_parquet_field_id() == 7 and serie.field_by_parquet_field_id(7).name == "item"
    hash(serie)
    with pytest.raises(TypeError, match="a hashed Field is frozen"):
        serie.assign_parquet_field_ids()


# ---- Digest and partition columns, compatibility targets ---------------------------------------

def test_digest_columns():
    root = Field("r", "struct<a: int8, b: int8>", False)
    root.set_field_by_path("h", Field("h", "binary", metadata={"DIGEST:role": "holder"}))
    root.set_field_by_path("c", "c: int8")
    assert root.digest_field_names == ["a", "b", "c"] and root.digest_field_len == 3
    assert [f.name for f in root.digest_fields] == ["a", "b", "c"]
    assert [f.name for f in root.only_digest_fields()] == ["a", "b", "c"]
    leaf = Field("x", "int64")
    assert (leaf.digest_fields, leaf.digest_field_len, leaf.partition_fields, leaf.partition_field_len) == (
        [], 0, [], 0)
    with pytest.raises(ValueError, match="expected a struct root"):
        leaf.only_digest_fields()


def test_partition_columns():
    f = Field("a", "int8")
    f.set_partition(True)
    assert f.is_partition and f.metadata["FIELD:partition"] == "true"
    f.set_partition(False)
    assert not f.is_partition and "FIELD:partition" not in f.metadata
    assert not Field("a", "int8", metadata={"FIELD:partition": "false"}).is_partition
    root = Field("r", "struct<a: int8, b: int8, c: int8>", False)
    root.set_field_at(2, Field("c", "int8", metadata={"FIELD:partition": "true"}))
    assert root.partition_field_names == ["c"] and root.has_partition_fields
    marked = root.with_partition_fields(["b", "a", "b"])
    assert marked.partition_field_names == ["a", "b"] and marked.partition_field_len == 2
    assert root.with_partition_fields([]).partition_field_names == []
    with pytest.raises(ValueError, match='expected a column of "r" to partition on, got "zz"'):
        root.with_partition_fields(["zz"])
    assert [f.name for f in root.without_partition_fields()] == ["a", "b"]
    assert [f.name for f in root.only_partition_fields()] == ["c"]
    plain = Field("p", "struct<a: int8>", False)
    assert plain.without_partition_fields() == plain and len(plain.only_partition_fields()) == 0
    hash(f)
    with pytest.raises(TypeError, match="a hashed Field is frozen"):
        f.set_partition(True)
    with pytest.raises(TypeError):
        Field("q", "int8").set_partition(1)


def test_into_scheme_compat():
    f = Field("a", "struct<x: uint64>")
    assert f.into_scheme_compat("arrow") == f
    with pytest.raises(ValueError, match="scheme must start with an ASCII letter"):
        f.into_scheme_compat("1spark")
    with pytest.raises(ValueError):
        f.into_scheme_compat("nosuchtarget")
    assert f.into_scheme_compat("spark").name == "a"


def test_item_assignment_and_deletion(root):
    root["b"] = "x: int64"
    assert root["b"].name == "b" and str(root["b"].dtype) == "int64"
    root["new"] = "n: int8"
    assert root[-1].name == "new"
    root[0] = "z: utf8"
    assert root[0].name == "z"
    del root[0]
    del root["new"]
    assert [c.name for c in root] == ["b", "c"]
    with pytest.raises(KeyError) as info:
        del root["missing"]
    assert info.value.args == ("missing",)
    with pytest.raises(IndexError) as info:
        root[5] = "q: int8"
    assert info.value.args == (5,)
    with pytest.raises(TypeError, match="schema child index must be int or str"):
        root[1.5] = "q: int8"
    with pytest.raises(TypeError, match="expected a kestrum.Field"):
        root[1.5] = 3
    with pytest.raises(ValueError, match="can be replaced"):
        del Field("s", "list<int8>")[0]
    hash(root)
    with pytest.raises(TypeError, match="a hashed Field is frozen"):
        root["b"] = 3
