"""Rows under dictionary and run-end types, below the top of a column too, become the Arrow arrays pyarrow builds."""
import math

import pyarrow as pa
import pyarrow.compute as pc
import pytest

WORDS = ["a", "b", "a", None, "c", "c", "a"]
NUMBERS = [1, 1, 2, None, None, 2, 2]


def records(*columns):
    return list(zip(*columns))


@pytest.mark.parametrize("key", [pa.int8(), pa.int32(), pa.uint16(), pa.int64()])
def test_dictionary_columns_of_a_root(t, key):
    schema = pa.schema([("d", pa.dictionary(key, pa.string())), ("n", pa.int64())])
    reader = pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches(records(WORDS, NUMBERS), schema, 4))
    got = reader.read_all()
    assert got.schema == schema
    assert got.column("d").to_pylist() == WORDS
    assert [b.num_rows for b in got.to_batches()] == [4, 3]
    # The vocabulary of each batch holds what its keys use, in order of first use.
    first = got.column("d").chunk(0)
    assert first.dictionary.to_pylist() == ["a", "b"]
    assert first.indices.to_pylist() == [0, 1, 0, None]


@pytest.mark.parametrize("ends", [pa.int16(), pa.int32(), pa.int64()])
def test_run_end_columns_of_a_root(t, ends):
    schema = pa.schema([("r", pa.run_end_encoded(ends, pa.int64()))])
    reader = pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches(records(NUMBERS), schema, 100))
    got = reader.read_all().column("r").chunk(0)
    expected = pc.run_end_encode(pa.array(NUMBERS, pa.int64()), run_end_type=ends)
    assert got.equals(expected)


def test_encodings_below_lists_and_structs(t):
    item = pa.dictionary(pa.int16(), pa.string())
    schema = pa.schema([
        ("l", pa.list_(item)),
        ("s", pa.struct([("r", pa.run_end_encoded(pa.int32(), pa.string()))])),
    ])
    rows = [
        (["x", "y", "x"], ("p",)),
        (None, ("p",)),
        ([], (None,)),
        (["y"], ("q",)),
    ]
    reader = pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches(rows, schema, 10))
    got = reader.read_all()
    assert got.schema == schema
    assert got.column("l").to_pylist() == [["x", "y", "x"], None, [], ["y"]]
    assert got.column("s").to_pylist() == [{"r": "p"}, {"r": "p"}, {"r": None}, {"r": "q"}]
    runs = got.column("s").chunk(0).field("r")
    assert runs.run_ends.to_pylist() == [2, 3, 4]


def _signs(values):
    return [None if v is None else "nan" if v != v else math.copysign(1.0, v) for v in values]


# Runs follow the order of values: -0.0 beside 0.0 is a value of its own,
# NaN beside NaN continues a run.
@pytest.mark.parametrize("values, run_ends", [
    ([0.0, -0.0, -0.0, 0.0], [1, 3, 4]),
    ([float("nan"), float("nan"), None, None, 1.0], [2, 4, 5]),
], ids=["signed zeros", "nan and nulls"])
@pytest.mark.parametrize("layout", ["root", "struct member"])
def test_runs_of_rows_are_runs_of_equal_values(t, values, run_ends, layout):
    ree = pa.run_end_encoded(pa.int32(), pa.float64())
    if layout == "root":
        schema, rows = pa.schema([("r", ree)]), [(v,) for v in values]
    else:
        schema, rows = pa.schema([("s", pa.struct([("r", ree)]))]), [((v,),) for v in values]
    got = pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches(rows, schema, 100)).read_all()
    runs = got.column(0).chunk(0)
    runs = runs if layout == "root" else runs.field("r")
    assert runs.run_ends.to_pylist() == run_ends
    assert _signs(runs.to_pylist()) == _signs(values)


def test_run_ends_past_their_width_are_refused(t):
    schema = pa.schema([("l", pa.list_(pa.run_end_encoded(pa.int16(), pa.string())))])
    fits = pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches([(["a"] * 32767,)], schema, 10))
    assert fits.read_all().column(0).chunk(0).values.run_ends.to_pylist() == [32767]
    with pytest.raises(Exception, match="invalid Arrow record value at \\$: expected a run end within the run-end "
                                        "type, got 40000"):
        pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches([(["a"] * 40000,)], schema, 10)).read_all()


@pytest.mark.parametrize("array", [
    pa.array([["x", "y"], None, ["x"]], pa.list_(pa.string())).cast(pa.list_(pa.dictionary(pa.int8(), pa.string()))),
    pa.StructArray.from_arrays([pc.run_end_encode(pa.array([1, 1, 2], pa.int64()))], names=["k"]),
    pa.array([[("a", "u")], []], pa.map_(pa.string(), pa.string())).cast(
        pa.map_(pa.string(), pa.dictionary(pa.int32(), pa.string()))),
])
def test_columns_rewritten_from_their_rows(t, array):
    back = pa.Array._import_from_c_capsule(*t.serie_rewrite(array))
    assert back.type == array.type
    assert back.to_pylist() == array.to_pylist()


def _nan_free(values):
    return ["nan" if isinstance(v, float) and v != v else v for v in values]


def test_rows_of_every_layout_become_pyarrow_batches(t):
    from test_serie_arrow import ZOO
    for name, array in ZOO.items():
        table = pa.table({"c": array})
        rows = table.to_struct_array().combine_chunks()
        got = pa.RecordBatchReader._import_from_c_capsule(t.rows_to_batches(rows, 1000)).read_all()
        assert got.schema == table.schema, name
        assert _nan_free(got.column(0).to_pylist()) == _nan_free(table.column(0).to_pylist()), name


@pytest.mark.parametrize("key, distinct, fits", [
    (pa.int8(), 128, True),
    (pa.int8(), 129, False),
    (pa.uint8(), 256, True),
    (pa.uint8(), 257, False),
])
def test_vocabularies_stay_within_their_key_width(t, key, distinct, fits):
    words = [f"w{k}" for k in range(distinct)]
    for schema, rows in (
        (pa.schema([("d", pa.dictionary(key, pa.string()))]), [(w,) for w in words]),
        (pa.schema([("l", pa.list_(pa.dictionary(key, pa.string())))]), [(words,)]),
    ):
        if fits:
            got = pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches(rows, schema, 1000)).read_all()
            got.validate(full=True)
            assert got.num_rows == len(rows)
        else:
            with pytest.raises(Exception, match="invariant violated at dictionary_array::key_capacity; this is a bug"):
                pa.RecordBatchReader._import_from_c_capsule(t.values_to_batches(rows, schema, 1000)).read_all()
