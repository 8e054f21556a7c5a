"""The Serie classes from Python: runs and columns, their class by layout,
copies, pickles and reprs, row reads and navigation, and in-place changes."""

import copy
import pickle

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import (
    Bounds,
    ChunkedSerie,
    Field,
    FixedSizeSerieSerie,
    LargeSerieSerie,
    LargeSerieViewSerie,
    MapSerie,
    Scalar,
    Serie,
    SerieReader,
    SerieSerie,
    SerieViewSerie,
    StructSerie,
)


def col(array):
    return Serie.from_arrow_array(array)


def ints(values, name="x", nullable=True):
    return Serie.from_scalars(Field(name, "int64", nullable), values)


# ---- The object ----------------------------------------------------------------


@pytest.mark.parametrize(
    "array, cls",
    [
        (pa.array([1, 2]), Serie),
        (pa.array(["a"]), Serie),
        (pa.array([[1], [2, 3]]), SerieSerie),
        (pa.array([[1]], pa.large_list(pa.int64())), LargeSerieSerie),
        (pa.array([[1]], pa.list_view(pa.int64())), SerieViewSerie),
        (pa.array([[1]], pa.large_list_view(pa.int64())), LargeSerieViewSerie),
        (pa.array([[1, 2]], pa.list_(pa.int64(), 2)), FixedSizeSerieSerie),
        (pa.array([[("k", 1)]], pa.map_(pa.string(), pa.int64())), MapSerie),
        (pa.array([{"a": 1}]), StructSerie),
        (pa.array(["x", "y"]).dictionary_encode(), Serie),
    ],
)
def test_the_class_follows_the_layout_and_survives_copies_and_pickles(array, cls):
    s = col(array)
    assert type(s) is cls
    assert type(copy.copy(s)) is cls
    assert type(copy.deepcopy(s)) is cls
    back = pickle.loads(pickle.dumps(s))
    assert type(back) is cls
    assert back == s
    assert back.field == s.field
    assert s.__reduce__()[0] == Serie._from_pickle


def test_runs_hold_rows_without_a_field():
    for empty in (Serie(), Serie(None)):
        assert len(empty) == 0 and not empty.is_column and empty.field is None
        assert repr(empty) == "Serie([])"
    run = Serie([1, None, "a"])
    assert len(run) == 3 and not run.is_column
    assert repr(run) == "Serie([1, None, 'a'])"
    assert pickle.loads(pickle.dumps(run)) == run
    assert not Serie(ints([1, 2])).is_column
    with pytest.raises(TypeError):
        Serie(5)
    with pytest.raises(TypeError):
        hash(run)
    with pytest.raises(TypeError):
        hash(col(pa.array([{"a": 1}])))


def test_a_column_repr_rebuilds_it():
    s = ints([1, None])
    text = repr(s)
    assert text.startswith("Serie.from_scalars(Field.from_str(")
    assert text.endswith(", [1, None])")
    rebuilt = eval(text, {"Serie": Serie, "Field": Field})
    assert rebuilt == s and rebuilt.field == s.field


def item(dtype, nullable=True):
    return f'field("item",{dtype},nullable={str(nullable).lower()},metadata={{}})'


@pytest.mark.parametrize(
    "column, text",
    [
        (col(pa.array([1, None, 3], pa.int32())), f"Int32Serie {{ field: {item('int32')}, len: 3, nulls: 1 }}"),
        (col(pa.array([], pa.int32())), f"Int32Serie {{ field: {item('int32', False)}, len: 0, nulls: 0 }}"),
        (col(pa.array([None] * 3)), f"NullSerie {{ field: {item('null')}, len: 3, nulls: 3 }}"),
        # the struct's own validity only, never the nulls of its children
        (col(pa.array([{"a": None}, {"a": 2}])),
         f"StructSerie {{ field: {item('struct(field(\"a\",int64,nullable=true,metadata={}))', False)}, len: 2, nulls: 0 }}"),
        (col(pa.array(["x", None, "x"]).dictionary_encode()),
         f"DictionarySerie {{ field: {item('dictionary(int32,utf8)')}, len: 3, nulls: 1 }}"),
        (Serie([1, 2]), "Run([Int64(Int64(1)), Int64(Int64(2))])"),
        (Serie([]), "Run([])"),
    ],
)
def test_a_value_taken_from_a_column_shows_the_columns_debug_text(column, text):
    # A column given as a value is one sequence value holding the column;
    # a value's text shows the column by its structure, field and counts.
    shown = repr(Bounds().with_column("a", column))
    assert f"minimum: Some(Serie({text}))" in shown


def test_unpickling_checks_rows_against_the_field():
    with pytest.raises(ValueError, match="non-nullable field received null$"):
        Serie._from_pickle([1, None], Field("x", "int64", False))


def test_copies_are_independent():
    s = ints([1, 2])
    for c in (copy.copy(s), copy.deepcopy(s)):
        c.push(3)
        assert len(c) == 3
    assert len(s) == 2


def test_a_generator_touching_the_object_it_extends_is_refused():
    s = Serie([1])

    def rows():
        yield len(s)

    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        s.extend(rows())
    assert len(s) == 1


# ---- Reading -------------------------------------------------------------------------


def test_row_reads():
    s = ints([1, None, 3])
    assert s[-1].as_py() == 3 and s[0].as_py() == 1
    for bad in (3, -4):
        with pytest.raises(IndexError) as e:
            s[bad]
        assert e.value.args == (bad,)
    with pytest.raises(TypeError, match="^Serie indexes must be int$"):
        s[True]
    for bad in ("a", 1.5):
        with pytest.raises(TypeError, match="^Serie indexes must be int or slice$"):
            s[bad]
    assert s.get(10) is None
    assert s.get(1).is_null()
    with pytest.raises(OverflowError):
        s.get(-1)
    run = Serie([1, 2, 3])
    with pytest.raises(ValueError, match=r"at \$: row 10 is past the 3 rows \$ holds"):
        run.scalar(10)
    assert s.null_count() == 1 and s.is_null(1) and not s.is_null(0)
    with pytest.raises(ValueError, match="row 3 is past the 3 rows x holds"):
        s.is_null(3)
    assert s.as_py() == [1, None, 3]
    assert [r.as_py() for r in s.rows()] == [1, None, 3]
    assert [r.as_py() for r in s] == [1, None, 3]
    assert Serie([None, 1]).null_count() == 1


def test_slices():
    s = ints([1, 2, 3])
    with pytest.raises(ValueError, match="^a Serie slices with a step of 1 only$"):
        s[::2]
    assert s[-2:].as_py() == [2, 3]
    empty = s[5:1]
    assert len(empty) == 0 and empty.field == s.field
    assert s.slice(1, 2).as_py() == [2, 3]
    with pytest.raises(ValueError, match=r"rows 2\.\.7 reach past the 3 rows \$ holds"):
        Serie([1, 2, 3]).slice(2, 5)
    with pytest.raises(ValueError, match="a window of"):
        s.slice(1, 2**64 - 1)


def test_children_items_and_paths():
    s = col(pa.array([{"a": 1, "b": [1, 2]}, {"a": 2, "b": []}]))
    assert s.child("a").as_py() == [1, 2]
    assert s.child("A") is None
    assert s.child_at(1).as_py() == [[1, 2], []]
    assert s.child_at(2) is None
    assert [c.field.name for c in s.children()] == ["a", "b"]
    assert s.get_child_by_path("$") == s
    assert s.get_child_by_path("b").as_py() == [[1, 2], []]
    assert s.get_child_by_path("nope") is None
    assert Serie([1]).child("a") is None
    assert ints([1]).children() == []
    assert ints([1]).items() is None
    assert col(pa.array([[1, 2], [3]])).items().as_py() == [1, 2, 3]
    assert col(pa.array(["x", "y", "x"]).dictionary_encode()).items().as_py() == ["x", "y"]
    union = col(pa.UnionArray.from_sparse(pa.array([0, 1], pa.int8()), [pa.array([1, 2]), pa.array(["a", "b"])]))
    assert len(union.children()) == 2


def test_membership_and_order():
    a, b = Serie([1, 2]), Serie([1, 2])
    assert a == b and not (a != b)
    assert Serie([1]) < Serie([1, 2])
    assert (Serie([1, 2]) == [1, 2]) is False
    assert ints([1, 2]) == a
    assert 2 in a and 3 not in a
    with pytest.raises(TypeError):
        object() in a


def test_dtype_into_run_and_scalar():
    s = ints([1, 2], name="x")
    dt = s.dtype
    assert str(dt) == 'serie(field("item",int64,nullable=true,metadata={}))'
    assert str(Serie([1, None]).dtype) == str(dt)
    assert str(Serie([1, 2]).dtype) == 'serie(field("item",int64,nullable=false,metadata={}))'
    with pytest.raises(ValueError, match="every sequence item must name one datatype"):
        Serie([1, "a"]).dtype
    run = s.into_run()
    assert type(run) is Serie and not run.is_column and run.as_py() == [1, 2]
    sc = s.into_scalar()
    assert isinstance(sc, Scalar) and sc.as_py() == [1, 2]


# ---- Mutation ----------------------------------------------------------------------------


def test_row_mutations_and_their_bounds():
    run = Serie([1, 2, 3])
    run.insert(3, 4)
    assert run.as_py() == [1, 2, 3, 4]
    with pytest.raises(ValueError, match=r"rows 5\.\.5 reach past the 4 rows \$ holds"):
        run.insert(5, 0)
    for op in (lambda: run.set(4, 0), lambda: run.remove(4)):
        with pytest.raises(ValueError, match="row 4 is past the 4 rows"):
            op()
    with pytest.raises(ValueError, match=r"rows 2\.\.1 run backwards"):
        run.splice(2, 1, [])
    run.splice(0, 0, [9, 8])
    assert run.as_py() == [9, 8, 1, 2, 3, 4]
    assert run.remove(0).as_py() == 9
    assert run.pop().as_py() == 4
    assert Serie().pop() is None
    run.truncate(10)
    assert len(run) == 4
    run.truncate(2)
    assert run.as_py() == [8, 1]
    run.resize(4, 7)
    assert run.as_py() == [8, 1, 7, 7]
    run.resize(1, 7)
    assert run.as_py() == [8]
    run.clear()
    assert len(run) == 0
    with pytest.raises(OverflowError):
        run.insert(-1, 0)


def test_column_mutations_check_the_field_and_change_nothing_on_refusal():
    s = ints([1, 2], nullable=False)
    before = s[:]
    with pytest.raises(ValueError, match="non-nullable field received null$"):
        s.push(None)
    with pytest.raises(ValueError):
        s.extend([3, None])
    assert len(s) == 2
    s.push(3)
    s[0] = 10
    del s[1]
    assert s.as_py() == [10, 3]
    assert before.as_py() == [1, 2]
    s.extend_from_serie(ints([4], nullable=False))
    assert s.as_py() == [10, 3, 4]
    with pytest.raises(TypeError):
        s.extend_from_serie([1])


@pytest.mark.parametrize(
    "rows, write, expected",
    [
        ([1, None, 3], lambda s: s.set(1, 2), [1, 2, 3]),
        ([1, None, 3, None], lambda s: s.splice(1, 4, []), [1]),
        ([None, 2], lambda s: s.splice(0, 1, [5, 6]), [5, 6, 2]),
        ([1, None], lambda s: s.remove(1), [1]),
        ([None], lambda s: s.clear(), []),
    ],
    ids=["overwritten", "removed", "replaced", "popped", "cleared"],
)
def test_a_write_that_leaves_no_null_row_leaves_no_validity(rows, write, expected):
    s = ints(rows)
    write(s)
    array = s.into_arrow_array()
    assert s.as_py() == expected and s.null_count() == 0
    assert array.buffers()[0] is None


def test_a_write_that_keeps_a_null_row_keeps_its_bit():
    s = ints([None, 1, 2, None])
    s.splice(3, 4, [7])
    s.push(8)
    assert s.into_arrow_array().is_valid().to_pylist() == [False, True, True, True, True]


@pytest.mark.parametrize("view_type", [pa.ListViewArray, pa.LargeListViewArray])
@pytest.mark.parametrize(
    "offsets, sizes, mask, kept, items",
    [
        # Row 1's items before row 0's, and rows over one another: gathered in row order.
        ([3, 0, 1], [1, 2, 0], None, [0, 1, 3], [4, 1, 2]),
        ([0, 0], [2, 2], None, [0, 2], [1, 2, 1, 2]),
        # In order but short of the child's ends: cut to the items they reach.
        ([1, 2], [1, 2], None, [0, 1], [2, 3, 4]),
        # In order over the whole child: kept as they are.
        ([0, 2], [2, 2], None, [0, 2], [1, 2, 3, 4]),
        # A null row of no items keeps the views in order; one holding items does not.
        ([0, 2, 2], [2, 0, 2], [False, True, False], [0, 2, 2], [1, 2, 3, 4]),
        ([0, 1, 3], [1, 2, 1], [False, True, False], [0, 1, 1], [1, 4]),
    ],
    ids=["out-of-order", "overlapping", "cut", "kept", "empty-null-row", "null-row-with-items"],
)
def test_view_rows_are_taken_in_row_order_back_to_back(view_type, offsets, sizes, mask, kept, items):
    child = pa.array([1, 2, 3, 4], pa.int64())
    source = view_type.from_arrays(pa.array(offsets, pa.int32()), pa.array(sizes, pa.int32()), child,
                                   mask=None if mask is None else pa.array(mask))
    s = col(source)
    assert s.as_py() == source.to_pylist()
    assert s.offsets == kept
    assert s.sizes == [0 if mask is not None and mask[r] else size for r, size in enumerate(sizes)]
    array = s.into_arrow_array()
    array.validate(full=True)
    assert array.values.to_pylist() == items
    if offsets == kept and len(items) == len(child):
        assert array.values.buffers()[1].address == child.buffers()[1].address


@pytest.mark.parametrize("view", [pa.list_view(pa.int64()), pa.large_list_view(pa.int64())])
@pytest.mark.parametrize(
    "write, offsets, sizes",
    [
        (lambda s: s.set(1, None), [0, 2, 2], [2, 0, 2]),
        (lambda s: s.set(0, None), [0, 0, 0], [0, 0, 2]),
        (lambda s: s.insert(1, []), [0, 2, 2, 2], [2, 0, 0, 2]),
        (lambda s: s.push(None), [0, 2, 2, 4], [2, 0, 2, 0]),
        (lambda s: s.splice(0, 1, [None, [9]]), [0, 0, 1, 1], [0, 1, 0, 2]),
    ],
    ids=["null-overwrite", "first-null", "empty-insert", "null-push", "spliced"],
)
def test_view_rows_without_items_point_at_the_end_of_the_row_before(view, write, offsets, sizes):
    rows = [[1, 2], None, [4, 5]]
    s, same = col(pa.array(rows, view)), col(pa.array(rows, pa.list_(pa.int64())))
    write(s)
    write(same)
    assert (s.offsets, s.sizes) == (offsets, sizes)
    array = s.into_arrow_array()
    array.validate(full=True)
    assert array.to_pylist() == same.as_py()


def run_ends_column(ends_type, rows):
    array = pa.RunEndEncodedArray.from_arrays(pa.array([rows], ends_type), pa.array(["a"]))
    return Serie.from_arrow_array(array)


@pytest.mark.parametrize(
    "grow",
    [
        lambda s: s.push("b"),
        lambda s: s.push("a"),
        lambda s: s.extend(["a", "b"]),
        lambda s: s.insert(0, "c"),
        lambda s: s.resize(32768, "a"),
        lambda s: s.extend_from_serie(run_ends_column(pa.int16(), 1)),
    ],
)
def test_run_end_columns_refuse_rows_past_their_run_end_width(grow):
    s = run_ends_column(pa.int16(), 32767)
    with pytest.raises(ValueError, match=r"at item: 3276[89] rows are past the last run end a int16 reaches in item$"):
        grow(s)
    assert len(s) == 32767
    s.splice(0, 1, ["b"])
    assert s.as_py()[:2] == ["b", "a"] and len(s) == 32767


RUN_END_ROWS = Field("r", 'run_end_encoded(field("run_ends",int16,nullable=false,metadata={}),field("values",utf8))')


# A column laid from rows narrows each run end to the run-end type: the
# first run end past it is refused.
@pytest.mark.parametrize(
    "rows, refused",
    [(["a"] * 32768, 32768), (["a"] * 40000, 40000), (["a", "b"] * 20000, 32768), (["a", 1] * 20000, 32768)],
)
def test_run_end_columns_from_rows_refuse_run_ends_past_their_type(rows, refused):
    with pytest.raises(ValueError) as info:
        Serie.from_scalars(RUN_END_ROWS, rows)
    assert str(info.value) == ("Arrow schema error: External error: invalid Arrow record value at $: expected a run "
                               f"end within the run-end type, got {refused}")


def test_run_end_columns_are_built_within_their_run_end_width():
    assert len(Serie.from_scalars(RUN_END_ROWS, ["a"] * 32767)) == 32767
    wide = run_ends_column(pa.int32(), 40000)
    wide.push("b")
    assert len(wide) == 40001


@pytest.mark.parametrize("values", [pa.array([None], pa.string()), pa.array([None])])
def test_runs_of_null_values_count_as_null_rows(values):
    s = Serie.from_arrow_array(pa.RunEndEncodedArray.from_arrays(pa.array([3], pa.int16()), values))
    assert s.null_count() == 3
    assert [s.is_null(i) for i in range(3)] == [True] * 3
    assert s.as_py() == [None] * 3


@pytest.mark.parametrize("member", ["extend", "extend_from_serie"])
def test_a_serie_cannot_extend_itself(member):
    s = Serie([1])
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        getattr(s, member)(s)


def test_record_structure_changes():
    s = col(pa.array([{"a": 1}, {"a": 2}]))
    for target, what in [(ints([1, 2]), "x is not a record column, so it "), (Serie([1, 2]), "a schema-free run ")]:
        with pytest.raises(ValueError, match=what + "holds no child$"):
            target.set_child(ints([1, 2], name="c"))
        with pytest.raises(ValueError, match=what + "holds no cell$"):
            target.set_cell("a", 0, 1)
    with pytest.raises(ValueError, match="a schema-free run declares no field$"):
        s.set_child(Serie([1, 2]))
    with pytest.raises(ValueError, match="does not fit"):
        s.set_child(ints([1], name="c"))
    s.set_child(ints([5, 6], name="c"))
    assert s.names == ["a", "c"]
    s.set_cell("a", 1, 20)
    assert s.child("a").as_py() == [1, 20]
    with pytest.raises(ValueError, match="got an empty path"):
        s.set_cell("$", 0, 1)
    with pytest.raises(ValueError, match='has no child named "zz"$'):
        s.set_cell("zz", 0, 1)
    with pytest.raises(ValueError, match="is past the"):
        s.set_cell("zz", 5, 1)
    without = s.without_child("a")
    assert without.names == ["c"] and s.names == ["a", "c"]
    with pytest.raises(ValueError, match='has no child named "q"$'):
        s.without_child("q")


# A null struct row holds nothing, so a nullable child holds a null there (a
# union its first member's null), never an invented value that a reader of
# the child alone would take for data. A required child holds its type's
# empty value: Arrow's and Parquet's writers refuse a null in a required
# column even where a null parent hides it.
STRUCT_NULL_ROW_BUILDS = {
    "push": lambda f: _pushed(f, [(1, "x", (7,), (0, 5)), None]),
    "from_scalars": lambda f: Serie.from_scalars(f, [(1, "x", (7,), (0, 5)), None]),
    "extend": lambda f: _extended(f, [(1, "x", (7,), (0, 5)), None]),
}


def _pushed(field, rows):
    s = Serie.from_scalars(field, [])
    for row in rows:
        s.push(row)
    return s


def _extended(field, rows):
    s = Serie.from_scalars(field, [])
    s.extend(rows)
    return s


@pytest.mark.parametrize(
    "required, held",
    [(False, [None, None, None, None]), (True, [0, "", {"d": 0}, None])],
    ids=["nullable_children", "required_children"],
)
@pytest.mark.parametrize("build", sorted(STRUCT_NULL_ROW_BUILDS))
def test_a_null_struct_row_holds_placeholders_in_its_children(build, required, held, tmp_path):
    nn = " not null" if required else ""
    field = Field("s", f"struct<a: int32{nn}, b: utf8{nn}, c: struct<d: int64{nn}>{nn}, "
                       f"u: dense_union<i: int8, t: utf8>{nn}>", True)
    s = STRUCT_NULL_ROW_BUILDS[build](field)
    out = s.into_arrow_array()
    out.validate(full=True)
    assert out.to_pylist() == [{"a": 1, "b": "x", "c": {"d": 7}, "u": 5}, None]
    assert [out.field(i).to_pylist()[1] for i in range(4)] == held
    assert out.field(2).field(0).to_pylist()[1] == (0 if required else None)
    assert out.field(3).type_codes.to_pylist()[1] == 0
    assert [s.child(name).get(1).is_null() for name in ("a", "b", "c")] == [not required] * 3
    # Parquet stores no union: the other children under the same validity.
    kept = pa.StructArray.from_arrays([out.field(i) for i in range(3)], fields=[out.type.field(i) for i in range(3)],
                                      mask=pa.array([False, True]))
    pq.write_table(pa.table({"s": kept}), tmp_path / "s.parquet")
    assert pq.read_table(tmp_path / "s.parquet").column("s").to_pylist() == [{"a": 1, "b": "x", "c": {"d": 7}}, None]


# ---- Nested classes ------------------------------------------------------------------------


def test_sequence_cuts_and_offsets():
    s = col(pa.array([[1, 2], None, [], [3, 4, 5]]))
    assert s.row(0).as_py() == [1, 2]
    assert s.row(1) is None and s.range(1) is None
    empty = s.row(2)
    assert len(empty) == 0 and empty.field.name == "item"
    assert s.row(4) is None and s.range(4) is None
    sliced = s[2:]
    assert sliced.offsets == [2, 2, 5]
    assert s.range(3) == (2, 5)
    fixed = col(pa.array([[1, 2, 3], [4, 5, 6]], pa.list_(pa.int64(), 3)))
    assert fixed.range(1) == (3, 6) and fixed.width == 3
    view = col(pa.array([[1], [2, 3]], pa.list_view(pa.int64())))
    for i in range(2):
        assert view.range(i) == (view.offsets[i], view.offsets[i] + view.sizes[i])
    structs = col(pa.array([[{"a": 1}]]))
    assert type(structs.row(0)) is StructSerie


def test_map_columns():
    m = col(pa.array([[("k", 1), ("j", 2)], [("z", 3)]], pa.map_(pa.string(), pa.int64())))
    assert len(m.keys) == len(m.values) == len(m.entries) == 3
    assert type(m.entries) is StructSerie
    assert m.keys.as_py() == ["k", "j", "z"]
    assert m.keys_sorted is False
    assert m.row(1).as_py() == [{"key": "z", "value": 3}]
    assert m.offsets == [0, 2, 3]


# ---- Rows as Python values under the column's field ------------------------------------------


@pytest.mark.parametrize(
    "array, expected",
    [
        (pa.array([{"b": 1, "a": "x"}, None], pa.struct([("b", pa.int64()), ("a", pa.string())])),
         [{"b": 1, "a": "x"}, None]),
        (pa.UnionArray.from_sparse(pa.array([0, 1, 0], pa.int8()), [pa.array([1, 2, 3]), pa.array(["a", "b", "c"])]),
         [1, "b", 3]),
        (pa.UnionArray.from_dense(pa.array([1, 0], pa.int8()), pa.array([0, 0], pa.int32()),
                                  [pa.array([7]), pa.array(["s"])]), ["s", 7]),
        (pa.array([[("k", 1), ("j", None)], None], pa.map_(pa.string(), pa.int64())), [{"k": 1, "j": None}, None]),
        (pa.array(["x", None, "y"]).dictionary_encode(), ["x", None, "y"]),
        (pa.RunEndEncodedArray.from_arrays([2, 3], pa.array([{"a": 1}, {"a": 2}])), [{"a": 1}, {"a": 1}, {"a": 2}]),
        (pa.array([[{"a": 1}], []]), [[{"a": 1}], []]),
    ],
    ids=["record", "sparse union", "dense union", "map", "dictionary", "run-end", "records in a list"],
)
def test_rows_come_out_as_their_field_describes(array, expected):
    s = col(array)
    assert s.as_py() == expected
    first = s.as_py()[0]
    if isinstance(first, dict):
        assert list(first) == list(expected[0])  # the declared order of the children


# ---- Reference counts ----------------------------------------------------------------------


def test_members_leak_no_reference():
    import sys

    values = [10**18, None, "a distinct text"]
    array = pa.array([1, None, 3])
    s = ints([1, 2, 3])
    run = Serie(values)
    cases = {
        "run": lambda: Serie(values),
        "from arrow": lambda: Serie.from_arrow_array(array).into_arrow_array(),
        "rows": lambda: run.rows(),
        "as_py": lambda: run.as_py(),
        "repr": lambda: repr(s),
        "getitem": lambda: s[1:],
        "refused row": lambda: s.push(values[2]),
        "refused index": lambda: s[values[2]],
        "pickle": lambda: s.__reduce__(),
        "contains": lambda: values[2] in run,
        "chunked": lambda: ChunkedSerie.from_(pa.chunked_array([array, array])).into_arrow_chunked_array(),
        "chunked rows": lambda: ChunkedSerie.from_serie(s).as_py(),
        "reader": lambda: list(SerieReader.from_serie(s)),
        "records": lambda: Serie.from_arrow_reader([{"a": values[2]}]),
        "refused stream": lambda: Serie.from_arrow_reader([values]),
        "scalar export": lambda: Scalar.from_(values).into_arrow_array(),
    }
    for name, call in cases.items():
        for _ in range(50):
            try:
                call()
            except (TypeError, ValueError, AttributeError):
                pass
        before = [sys.getrefcount(v) for v in (values, array, s, run, values[2], Serie)]
        for _ in range(300):
            try:
                call()
            except (TypeError, ValueError, AttributeError):
                pass
        after = [sys.getrefcount(v) for v in (values, array, s, run, values[2], Serie)]
        assert after == before, name


# ---- Columns and module objects as values ----------------------------------------------------


def test_columns_and_module_objects_become_values():
    from kestrum._native import Uri

    assert Scalar.from_(ints([1, None])).as_py() == [1, None]
    assert Serie([Serie([1, 2]), 3]).as_py() == [[1, 2], 3]
    assert Scalar.from_(pa.array([1, 2])).as_py() == [1, 2]
    assert Scalar.from_(pa.scalar(5)).as_py() == 5
    assert Scalar.from_(pa.chunked_array([[1], [2]])).as_py() == [1, 2]
    assert Scalar.from_(Uri("https://example.com/a")).as_py() == "https://example.com/a"
    assert isinstance(Scalar.from_(Field("x", "int64")).as_py(), dict)
    for refused in (object(), (x for x in [1])):
        with pytest.raises(TypeError, match="unsupported value type"):
            Scalar.from_(refused)


def test_subclassing_follows_the_class_rule():
    class Mine(Serie):
        pass

    m = Mine([1, 2])
    assert type(m) is Mine and m.as_py() == [1, 2]
    assert type(m[0:1]) is Serie  # members hand out the class the layout names
    with pytest.raises(TypeError):

        class Nested(StructSerie):
            pass

    with pytest.raises(TypeError):
        StructSerie()


def test_a_repr_during_a_mutation_is_the_runtime_panic():
    s = Serie([1])

    def rows():
        yield repr(s)

    with pytest.raises(BaseException, match="^Already mutably borrowed$") as e:
        s.extend(rows())
    assert not isinstance(e.value, Exception)
    assert len(s) == 1


@pytest.mark.parametrize(
    "build",
    [lambda f, rows: Serie.from_(rows, f), lambda f, rows: Serie.from_scalars(f, rows)],
    ids=["from_", "from_scalars"],
)
def test_sparse_union_members_hold_nulls_in_other_members_rows(build):
    flat = build(Field("u", "union<sparse, 0: int32, 1: utf8>"), [[0, 7], [1, "t"]]).into_arrow_array()
    assert flat.field(0).to_pylist() == [7, None] and flat.field(1).to_pylist() == [None, "t"]
    assert flat.to_pylist() == [7, "t"]
    # A member that is itself a union holds its first member's null.
    nested = build(Field("u", "union<sparse, 0: int32, 1: union<sparse, 0: int8, 1: utf8>>"),
                   [[0, 7], [1, [1, "t"]]]).into_arrow_array()
    inner = nested.field(1)
    assert inner.type_codes.to_pylist() == [0, 1]
    assert inner.field(0).to_pylist() == [None, None] and inner.field(1).to_pylist() == [None, "t"]
    assert nested.to_pylist() == [7, "t"]


@pytest.mark.parametrize(
    "dtype, write, codes",
    [
        ("union<sparse, 3: int32, 7: utf8>", lambda s: s.extend([None, [7, "x"]]), [3, 7]),
        ("union<dense, 3: int32, 7: utf8>", lambda s: s.extend([[7, "x"], None]), [7, 3]),
        ("union<sparse, 3: int32, 7: utf8>", lambda s: (s.push([7, "x"]), s.set(0, None)), [3]),
        ("union<sparse, 2: union<sparse, 5: int8>, 4: utf8>", lambda s: s.push(None), [2]),
    ],
    ids=["sparse", "dense", "overwritten", "nested"],
)
def test_a_null_union_row_is_its_first_branch_holding_a_null(dtype, write, codes):
    s = Serie.from_scalars(Field("u", dtype), [])
    write(s)
    array = s.into_arrow_array()
    array.validate(full=True)
    assert array.type_codes.to_pylist() == codes
    assert s.as_py() == array.to_pylist() == [None if c != 7 else "x" for c in codes]
    with pytest.raises(ValueError, match=r"^invalid record value at \$\.u: non-nullable field received null$"):
        Serie.from_scalars(Field("u", dtype, nullable=False), [None])


@pytest.mark.parametrize("kind", ["mic", "isin", "ccy"])
@pytest.mark.parametrize("road", ["from_", "from_scalars"])
def test_a_code_column_refuses_a_value_without_text_as_no_ascii_text(kind, road):
    value = Scalar.from_(pa.scalar(1, pa.int8()))
    field = Field("m", kind)
    with pytest.raises(ValueError) as info:
        Serie.from_([value], field) if road == "from_" else Serie.from_scalars(field, [value])
    assert str(info.value) == "invalid record value at $.m: expected ASCII text, got i8"


@pytest.mark.parametrize("road", ["from_", "from_scalars"])
def test_a_code_column_reads_the_bytes_of_a_byte_string_as_its_text(road):
    field = Field("c", "ccy")
    s = Serie.from_([b"USD"], field) if road == "from_" else Serie.from_scalars(field, [b"USD"])
    assert s.into_arrow_array().to_pylist() == ["USD"]
    with pytest.raises(ValueError, match=r"^invalid record value at \$\.c: expected ASCII text of at most 3 bytes, "
                                         r"got a non-ASCII byte 0xFF at 1$"):
        Serie.from_scalars(field, [b"U\xffD"])
