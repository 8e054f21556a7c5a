"""The partition functions: the one text form of a partition value, and rows
widened with or narrowed of the columns a location's path spells, for one
record batch and lazily for streams."""
import datetime
import decimal

import pyarrow as pa
import pytest

import kestrum._native as native
from kestrum._native import partition_text, with_partitions, without_partitions


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "null"),
        ("eu", "eu"),
        ("", ""),
        ("a=b", "a=b"),
        ("..", ".."),
        (True, "true"),
        (2024, "2024"),
        (-7, "-7"),
        (datetime.date(2024, 1, 31), "2024-01-31"),
        (decimal.Decimal("1.50"), "1.50"),
    ],
)
def test_partition_text(value, text):
    assert partition_text(value) == text
    assert partition_text(None) == native.NULL_PARTITION


@pytest.mark.parametrize("value", ["a/b", "../../etc", "/", "x/..", "caf\u00e9"])
def test_a_text_is_its_own_partition_text(value):
    # The folder level's name escapes it; the text itself stands.
    assert partition_text(value) == value


def batch():
    return pa.record_batch({"a": [1, 2], "b": ["x", "y"], "c": [0.5, 1.5]})


@pytest.mark.parametrize("pairs, error, message", [
    ([("year", "2024", "x")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ([("year",)], ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ([["year", "2024"]], TypeError, "'list' object is not an instance of 'tuple'"),
    ([("year", 2024)], TypeError, None),
    ({"year": "2024"}, TypeError, "'str' object is not an instance of 'tuple'"),
    ("ab", TypeError, "'str' object is not an instance of 'tuple'"),
    (5, TypeError, "'int' object is not iterable"),
])
def test_partition_pairs_are_tuples_of_two_str(pairs, error, message):
    for call in (lambda: with_partitions(batch(), pairs), lambda: without_partitions(batch(), pairs)):
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert str(info.value) == message
    assert with_partitions(batch(), {"year": "2024"}.items()).column("year").to_pylist() == ["2024"] * 2


def test_with_partitions_on_one_batch_adds_text_or_declared_columns():
    pairs = [("year", "2024"), ("region", "eu")]
    widened = with_partitions(batch(), pairs)
    assert isinstance(widened, pa.RecordBatch)
    assert widened.schema.names == ["a", "b", "c", "year", "region"]
    assert widened.column("year").to_pylist() == ["2024", "2024"]
    assert widened.column("region").to_pylist() == ["eu", "eu"]
    declared = native.Field("row", pa.struct([("year", pa.int32()), ("a", pa.int64())]))
    typed = with_partitions(batch(), pairs, field=declared)
    assert typed.column("year").type == pa.int32() and typed.column("year").to_pylist() == [2024, 2024]
    assert typed.column("region").type in (pa.string(), pa.large_string())


@pytest.mark.parametrize("text, nullable, got", [
    # A text the declared type cannot read is refused, as pyarrow refuses it,
    # whether the declaration may be null or not.
    ("not a number", True, ValueError),
    ("not a number", False, ValueError),
    # The texts a null is written as read back as one where a null may stand.
    ("null", True, [None, None]),
    ("__HIVE_DEFAULT_PARTITION__", True, [None, None]),
    ("null", False, ValueError),
    ("7", False, [7, 7]),
])
def test_a_declared_partition_column_reads_only_what_its_type_takes(text, nullable, got):
    declared = native.Field("row", pa.struct([pa.field("year", pa.int32(), nullable=nullable)]))
    if got is ValueError:
        with pytest.raises(ValueError):
            with_partitions(batch(), [("year", text)], field=declared)
    else:
        assert with_partitions(batch(), [("year", text)], field=declared).column("year").to_pylist() == got


def test_with_partitions_marks_added_columns_and_keeps_present_ones():
    widened = with_partitions(batch(), [("b", "z"), ("year", "2024")])
    assert widened.schema.names == ["a", "b", "c", "year"]
    assert widened.column("b").to_pylist() == ["x", "y"]
    assert widened.schema.field("b").metadata is None
    year = widened.schema.field("year")
    assert not year.nullable and year.metadata == {b"FIELD:partition": b"true"}


def test_streams_are_widened_and_narrowed_lazily():
    pulled = []

    def batches():
        for i in range(3):
            pulled.append(i)
            yield pa.record_batch({"a": [i], "year": ["2024"]})

    schema = pa.schema([("a", pa.int64()), ("year", pa.string())])
    reader = with_partitions(pa.RecordBatchReader.from_batches(schema, batches()), [("region", "eu")])
    assert isinstance(reader, pa.RecordBatchReader)
    assert reader.schema.names == ["a", "year", "region"] and pulled == []
    assert reader.read_all().column("region").to_pylist() == ["eu"] * 3
    narrowed = without_partitions(pa.RecordBatchReader.from_batches(schema, iter(list(batches()))), [("year", "2024")])
    assert narrowed.schema.names == ["a"]
    assert narrowed.read_all().to_pydict() == {"a": [0, 1, 2]}
    table = pa.table({"a": [1]})
    assert isinstance(with_partitions(table, [("k", "v")]), pa.RecordBatchReader)


def test_without_partitions_drops_only_named_columns():
    assert without_partitions(batch(), [("zzz", "1")]).equals(batch())
    assert without_partitions(batch(), [("b", "x"), ("c", "1")]).schema.names == ["a"]


def test_partitions_read_from_a_location_round_trip(tmp_path):
    leaf = native.IOBase(str(tmp_path / "year=2024" / "region=eu" / "part-0.bin"))
    pairs = list(leaf.partitions)
    widened = with_partitions(batch(), pairs)
    assert without_partitions(widened, pairs).equals(batch())


def test_rows_of_no_arrow_form_are_refused():
    with pytest.raises(TypeError, match="expected rows"):
        without_partitions(12, [("a", "1")])


@pytest.mark.parametrize("call", [with_partitions, without_partitions], ids=["with", "without"])
def test_a_reader_given_no_pairs_is_answered_as_it_is(call):
    reader = pa.RecordBatchReader.from_batches(batch().schema, [batch()])
    assert call(reader, []) is reader
    assert call(batch(), []).equals(batch())
