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
