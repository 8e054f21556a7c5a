"""Field.apply_arrow_reader streams: batches are applied as they are pulled,
and a batch the plan refuses fails that pull as pyarrow's own exception."""
import threading

import pyarrow as pa
import pytest

from kestrum._native import Field

ROOT = Field.from_arrow(pa.field("row", pa.struct([pa.field("a", pa.int8())]), False))
SOURCE = pa.schema([pa.field("a", pa.int64())])


def test_batches_are_applied_as_they_are_pulled():
    pulled = []

    def batches():
        for values in ([1, 2], [3], [100, 4]):
            pulled.append(values)
            yield pa.record_batch([pa.array(values, pa.int64())], schema=SOURCE)

    reader = ROOT.apply_arrow_reader(pa.RecordBatchReader.from_batches(SOURCE, batches()))
    assert reader.schema.field("a").type == pa.int8()
    assert pulled == []  # nothing read before the first pull
    first = reader.read_next_batch()
    assert first.column(0).type == pa.int8() and first.column(0).to_pylist() == [1, 2]
    assert pulled == [[1, 2]]
    assert [b.column(0).to_pylist() for b in reader] == [[3], [100, 4]]


def test_a_refused_batch_fails_its_pull():
    required = Field.from_arrow(pa.field("row", pa.struct([pa.field("a", pa.int8(), False)]), False))
    batches = [pa.record_batch([pa.array(v, pa.int64())], schema=SOURCE) for v in ([1], [None], [2])]
    reader = required.apply_arrow_reader(pa.RecordBatchReader.from_batches(SOURCE, batches), nullability="strict")
    assert reader.read_next_batch().column(0).to_pylist() == [1]
    with pytest.raises(pa.ArrowInvalid, match="holds 1 null values") as caught:
        reader.read_next_batch()
    assert isinstance(caught.value, ValueError)


def test_a_source_failure_fails_the_pull():
    def batches():
        yield pa.record_batch([pa.array([1], pa.int64())], schema=SOURCE)
        raise KeyError("source broke")

    reader = ROOT.apply_arrow_reader(pa.RecordBatchReader.from_batches(SOURCE, batches()))
    reader.read_next_batch()
    # As for any stream pyarrow reads across the C interface: its status, the cause named.
    with pytest.raises(pa.ArrowException, match="source broke"):
        reader.read_next_batch()


def test_pulls_run_on_other_threads():
    batches = [pa.record_batch([pa.array([i] * 1000, pa.int64())], schema=SOURCE) for i in range(50)]
    reader = ROOT.apply_arrow_reader(pa.RecordBatchReader.from_batches(SOURCE, batches))
    answer = []
    worker = threading.Thread(target=lambda: answer.append(reader.read_all()))
    worker.start()
    worker.join()
    assert answer[0].num_rows == 50_000 and answer[0].schema.field("a").type == pa.int8()


def test_a_refused_declaration_leaves_the_reader_unread():
    holder = pa.field("h", pa.string(), metadata={"DIGEST:role": "holder"})  # a holder cannot be a string
    schema = pa.schema([pa.field("a", pa.int64()), holder])
    root = Field.from_arrow(pa.field("row", pa.struct(list(schema)), False))
    source = pa.RecordBatchReader.from_batches(schema, [pa.record_batch([pa.array([1]), pa.array(["x"])], schema=schema)])
    with pytest.raises(ValueError, match="digest holder"):
        root.apply_arrow_reader(source)
    assert source.read_all().num_rows == 1
