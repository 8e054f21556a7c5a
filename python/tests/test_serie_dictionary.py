"""Dictionary columns against pyarrow.compute on the same data: interning
matches dictionary_encode, appending matches unify_dictionaries, reads match
dictionary_decode, and logical nulls match is_null of the decoded values."""

import pyarrow as pa
import pyarrow.compute as pc
import pytest


def _back(capsules):
    return pa.Array._import_from_c_capsule(*capsules)


VALUES = [
    pa.array(["b", "a", None, "b", "c", "a", None]),
    pa.array([3, 1, 3, None, 2, 2], pa.int64()),
    pa.array([], pa.string()),
    pa.array([None, None], pa.string()),
    pa.array([1.5, -0.5, 1.5, None]),
]


@pytest.mark.parametrize("values", VALUES, ids=lambda v: str(v.type) + str(len(v)))
@pytest.mark.parametrize("key", ["int8", "int32", "uint16", "uint64"])
def test_interning_matches_dictionary_encode(t, values, key):
    ours = _back(t.dictionary_intern(values, key))
    theirs = pc.dictionary_encode(values)
    assert ours.type.index_type == getattr(pa, key)()
    assert ours.dictionary.equals(theirs.dictionary)
    assert ours.indices.cast(pa.int64()).equals(theirs.indices.cast(pa.int64()))
    assert ours.dictionary_decode().equals(values)


@pytest.mark.parametrize(
    "left, right",
    [
        (["x", "y", None], ["y", "z", "x"]),
        ([], ["a"]),
        (["a"], []),
        (["p", "q"], [None]),
    ],
)
def test_appending_matches_unified_dictionaries(t, left, right):
    a = pa.array(left, pa.string()).dictionary_encode()
    b = pa.array(right, pa.string()).dictionary_encode()
    ours = _back(t.serie_extend(a, b))
    unified = pa.chunked_array([a, b]).unify_dictionaries()
    assert ours.dictionary.equals(unified.chunk(0).dictionary)
    expected_indices = pa.concat_arrays([c.indices for c in unified.chunks])
    assert ours.indices.equals(expected_indices)


def test_unused_vocabulary_values_are_carried_over(t):
    a = pa.DictionaryArray.from_arrays(pa.array([0], pa.int32()), pa.array(["x"]))
    b = pa.DictionaryArray.from_arrays(pa.array([1], pa.int32()), pa.array(["unused", "y"]))
    ours = _back(t.serie_extend(a, b))
    unified = pa.chunked_array([a, b]).unify_dictionaries()
    assert ours.dictionary.to_pylist() == unified.chunk(0).dictionary.to_pylist() == ["x", "unused", "y"]
    assert ours.dictionary_decode().to_pylist() == ["x", "y"]


def test_reads_and_logical_nulls_match_the_decoded_values(t):
    # A vocabulary taken over from outside may hold a null.
    arr = pa.DictionaryArray.from_arrays(pa.array([0, 1, None, 2, 1], pa.int8()), pa.array(["a", None, "c"]))
    structure, rows, nulls, texts = t.serie_facts(arr)
    decoded = arr.dictionary_decode()
    assert structure == "DictionarySerie"
    assert rows == len(decoded)
    assert nulls == pc.sum(pc.is_null(decoded)).as_py() == 3
    assert [x == "Null" for x in texts] == pc.is_null(decoded).to_pylist()
    assert texts == ['Utf8String("a")', "Null", "Null", 'Utf8String("c")', "Null"]


def test_a_slice_keeps_the_whole_vocabulary(t):
    arr = pa.array([str(i) for i in range(1000)]).dictionary_encode().slice(10, 1)
    schema_capsule, array_capsule = t.serie_round_trip(arr)
    back = pa.Array._import_from_c_capsule(schema_capsule, array_capsule)
    assert len(back.dictionary) == 1000
    assert back.dictionary_decode().to_pylist() == ["10"]


def test_a_full_key_refuses_new_values(t):
    values = pa.array([str(i) for i in range(129)])
    with pytest.raises(ValueError, match="129 distinct values are past the 128 a int8 key indexes in d"):
        t.dictionary_intern(values, "int8")
    back = _back(t.dictionary_intern(values.slice(0, 128), "int8"))
    assert len(back.dictionary) == 128


# ---- New columns from values: one vocabulary order on every road ------------------------

from kestrum._native import ArrowCastPlan, Field, Serie  # noqa: E402


def _from_scalars(dtype, array):
    return Serie.from_scalars(Field("d", dtype), array.to_pylist()).into_arrow_array()


def _from_(dtype, array):
    return Serie.from_(array.to_pylist(), Field("d", dtype)).into_arrow_array()


def _from_column_rows(dtype, array):
    # Rows read from a column are already in the field's form.
    return Serie.from_scalars(Field("d", dtype), Serie.from_arrow_array(array)).into_arrow_array()


def _cast_plan(dtype, array):
    return ArrowCastPlan(pa.field("d", array.type), Field("d", dtype)).apply(array).into_arrow_array()


def _record_rows(dtype, array):
    # The record batch road lays the column under a list, child by child.
    import _kestrum_testing as t

    schema = pa.schema([("l", pa.list_(pa.dictionary(pa.int8(), array.type)))])
    got = pa.RecordBatchReader._import_from_c_capsule(
        t.values_to_batches([(array.to_pylist(),)], schema, 1000)).read_all()
    return got.column(0).chunk(0).values


ROADS = {
    "from_scalars": _from_scalars,
    "from_": _from_,
    "column rows": _from_column_rows,
    "cast plan": _cast_plan,
    "record rows": _record_rows,
}


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize(
    "dtype, values, vocabulary, keys",
    [
        ("dictionary<int8, utf8>", pa.array(["b", None, "a", "b"]), ["a", "b"], [1, None, 0, 1]),
        ("dictionary<int8, utf8>", pa.array([None, None], pa.string()), [], [None, None]),
        # Numbers in number order, not in the order of their bytes.
        ("dictionary<uint16, int64>", pa.array([256, 2, None, 256]), [2, 256], [1, 0, None, 1]),
        # -0.0 sorts before 0.0 and stays a value of its own.
        ("dictionary<int32, float64>", pa.array([0.0, -0.5, -0.0, 0.0]), [-0.5, -0.0, 0.0], [2, 0, 1, 2]),
    ],
    ids=["texts", "only nulls", "integers", "floats"],
)
def test_new_dictionary_columns_hold_their_values_in_value_order(road, dtype, values, vocabulary, keys):
    got = road(dtype, values)
    got.validate(full=True)
    assert got.dictionary.to_pylist() == vocabulary
    assert got.indices.to_pylist() == keys
    assert got.dictionary_decode().to_pylist() == values.to_pylist()


def test_rows_written_into_a_column_join_its_vocabulary_after_it():
    s = Serie.from_scalars(Field("d", "dictionary<int8, utf8>"), ["m", "c"])
    s.extend(["z", "a", "c"])
    got = s.into_arrow_array()
    assert got.dictionary.to_pylist() == ["c", "m", "z", "a"]
    assert got.dictionary_decode().to_pylist() == ["m", "c", "z", "a", "c"]


def test_a_dictionary_source_keeps_its_vocabulary_through_a_cast(t):
    source = pa.array(["b", "a", "b"]).dictionary_encode()
    got = t.cast_array(source, "dictionary<int8, utf8>")
    assert got.type.index_type == pa.int8()
    assert got.dictionary.to_pylist() == ["b", "a"]
    assert got.indices.to_pylist() == [0, 1, 0]


@pytest.mark.parametrize("road", [_from_scalars, _from_, _from_column_rows], ids=["from_scalars", "from_", "column rows"])
@pytest.mark.parametrize("key, distinct, fits", [("int8", 128, True), ("int8", 129, False), ("int16", 129, True),
                                                 ("uint8", 256, True), ("uint8", 257, False)])
def test_new_columns_number_as_many_values_as_their_keys_reach(road, key, distinct, fits):
    values = pa.array([f"w{k:03}" for k in reversed(range(distinct))])
    dtype = f"dictionary<{key}, utf8>"
    if fits:
        got = road(dtype, values)
        assert len(got.dictionary) == distinct
        assert got.indices.to_pylist()[0] == distinct - 1
    else:
        with pytest.raises(ValueError, match="internal Arrow materialization invariant violated at "
                                             r"dictionary_array::key_capacity; this is a bug in kestrum$"):
            road(dtype, values)


# ---- Dictionary and run-end children of a record column -------------------------------

RECORD = pa.struct([("a", pa.int64()), ("d", pa.dictionary(pa.int8(), pa.string())),
                    ("r", pa.run_end_encoded(pa.int32(), pa.string()))])


def test_record_rows_intern_into_their_dictionary_child_and_join_their_run_end_child():
    s = Serie.from_scalars(Field("s", RECORD), [[1, "m", "p"], [2, "c", "p"]])
    s.push([3, "z", "q"])
    s.insert(0, None)
    s.set(2, [4, "m", "q"])
    s.extend([[5, "a", "q"], [6, None, None]])
    assert s.remove(1).as_py() == [1, "m", "p"]
    got = s.into_arrow_array()
    got.validate(full=True)
    rows = [None, {"a": 4, "d": "m", "r": "q"}, {"a": 3, "d": "z", "r": "q"}, {"a": 5, "d": "a", "r": "q"},
            {"a": 6, "d": None, "r": None}]
    assert got.to_pylist() == s.as_py() == rows
    # The vocabulary grows in order of first appearance and keeps what rows left.
    assert got.field("d").dictionary.to_pylist() == ["m", "c", "z", "a"]
    assert got.field("r").run_ends.to_pylist() == [1, 4, 5]
    other = Serie.from_scalars(Field("s", RECORD), [[7, "c", "q"]])
    s.extend_from_serie(other)
    assert s.as_py()[-1] == {"a": 7, "d": "c", "r": "q"}


def test_record_rows_past_their_dictionary_childs_key_width_change_nothing():
    s = Serie.from_scalars(Field("s", RECORD), [[i, f"w{i}", "p"] for i in range(127)])
    before = s.as_py()
    with pytest.raises(ValueError, match="^invalid record value at d: 129 distinct values are past the 128 a int8 "
                                         "key indexes in d$"):
        s.extend([[0, "x", "p"], [0, "y", "p"]])
    assert s.as_py() == before
    s.push([0, "x", "p"])
    assert len(s.into_arrow_array().field("d").dictionary) == 128
