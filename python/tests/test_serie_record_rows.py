"""A struct row read back from a column is a record: its member names are
kept, at any depth, and the record digests, pickles and goes back to Arrow
like the row it was read from."""
import ast
import pickle

import pyarrow as pa
import pytest

import kestrum._native as native
from kestrum._native import ChunkedSerie, Scalar, Serie


def record(*members):
    return ("struct", tuple(members))


def i64(v):
    return ("i64", v)


BA = pa.struct([("b", pa.int64()), ("a", pa.string())])

# (array, pickle form of row 0)
SHAPES = {
    "flat": (pa.array([{"a": 1}, {"a": 2}]), record(("a", i64(1)))),
    "declared b before a": (pa.array([{"b": 1, "a": "x"}], BA), record(("a", ("string", "x")), ("b", i64(1)))),
    "nested struct": (
        pa.array([{"o": {"i": 1, "j": None}}], pa.struct([("o", pa.struct([("i", pa.int64()), ("j", pa.int32())]))])),
        record(("o", record(("i", i64(1)), ("j", ("null",))))),
    ),
    "list member": (
        pa.array([{"xs": [1, 2], "n": 3}], pa.struct([("xs", pa.list_(pa.int64())), ("n", pa.int64())])),
        record(("n", i64(3)), ("xs", ("serie", (i64(1), i64(2))))),
    ),
    "records in a list member": (
        pa.array([{"xs": [{"a": 1}]}], pa.struct([("xs", pa.list_(pa.struct([("a", pa.int64())])))])),
        record(("xs", ("serie", (record(("a", i64(1))),)))),
    ),
    "map of records member": (
        pa.array([{"m": [("k", {"a": 1})]}], pa.struct([("m", pa.map_(pa.string(), pa.struct([("a", pa.int64())])))])),
        record(("m", ("map", ((("string", "k"), record(("a", i64(1)))),)))),
    ),
    "null row first": (pa.array([None, {"a": 1}], pa.struct([("a", pa.int64())])), ("null",)),
    "empty struct": (pa.array([{}, {}], pa.struct([])), record()),
    "names differing in case": (
        pa.array([{"a": 1, "A": 2}], pa.struct([("a", pa.int64()), ("A", pa.int64())])),
        record(("A", i64(2)), ("a", i64(1))),
    ),
}


def form(scalar):
    """The value tree a scalar's repr spells out."""
    text = repr(scalar)
    assert text.startswith("Scalar._from_pickle(") and text.endswith(")")
    return ast.literal_eval(text[len("Scalar._from_pickle("):-1])


@pytest.mark.parametrize("array, first", SHAPES.values(), ids=SHAPES.keys())
def test_every_read_of_a_struct_row_answers_the_record(array, first):
    s = Serie.from_arrow_array(array)
    chunked = ChunkedSerie.from_arrow_chunked_array(pa.chunked_array([array]))
    reads = [s.get(0), s.scalar(0), s[0], list(s)[0], s.rows()[0], Scalar.from_(s).at(0),
             s.into_scalar().at(0), chunked.get(0), chunked[0], list(chunked)[0], chunked.rows()[0]]
    assert [form(r) for r in reads] == [first] * len(reads)
    assert s.get(0) in s  # a row read back is found in its column


@pytest.mark.parametrize("array, first", SHAPES.values(), ids=SHAPES.keys())
def test_record_rows_go_back_to_arrow_and_through_pickles(array, first):
    s = Serie.from_arrow_array(array)
    assert Scalar.from_(s).into_arrow_array(s.field).equals(array)
    back = pickle.loads(pickle.dumps(s))
    assert back.into_arrow_array().equals(array)
    assert form(pickle.loads(pickle.dumps(s.get(0)))) == first
    # A column built from the records it answered holds the same rows.
    assert Serie.from_scalars(s.field, list(s)).into_arrow_array().equals(array)
    s.set(0, s.get(0))
    assert s.into_arrow_array().equals(array)


def test_a_struct_row_read_back_infers_its_named_root():
    s = Serie.from_arrow_array(pa.array([{"b": 1, "a": "x"}, {"b": 2, "a": None}], BA))
    root = Scalar.from_(s).into_struct_field()
    assert root.name == "row" and not root.nullable
    assert sorted(member.name for member in root.dtype.into_arrow()) == ["a", "b"]


@pytest.mark.parametrize("array", [SHAPES[k][0] for k in ["flat", "declared b before a", "nested struct",
                                                           "records in a list member"]])
def test_a_struct_row_read_back_digests_as_its_cell(array):
    s = Serie.from_arrow_array(array)
    cells = native.xxhash_column_digests(array, pa.field("v", array.type)).to_pylist()
    for i in range(len(s)):
        state = native.Xxh3()
        state.write_scalar(s.get(i))
        assert state.as_int() == cells[i]
