"""Parquet record reads of objects on the recording S3 stand-in: a read asks
the store about the object once (one HEAD), then reads by range only, for a
small file read whole and a large one read from its tail and its column
chunks in one range,
through every record and frame member; what is not stored yet, missing or refused
still answers as before."""
import io

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

from kestrum._native import S3File
from s3_standin import standin

pytestmark = pytest.mark.usefixtures("isolated_store_environment")

SMALL = pa.table({"id": pa.array(range(1000), pa.int64()), "name": [f"n{i % 7}" for i in range(1000)]})
LARGE = pa.table({"id": np.arange(300_000, dtype=np.int64), "x": np.arange(300_000) * 0.5})


def parquet_bytes(table, **write):
    sink = io.BytesIO()
    pq.write_table(table, sink, **write)
    return sink.getvalue()


@pytest.fixture
def store():
    with standin() as s:
        s.buckets["bkt"] = {}
        yield s


def options(store):
    return {"endpoint": store.url, "access_key_id": "testing", "secret_access_key": "testing",
            "region": "us-east-1", "max_attempts": "1"}


READS = {
    "read_arrow_reader": lambda h: h.read_arrow_reader().read_all(),
    "read_polars_frame": lambda h: h.read_polars_frame().to_arrow(),
    "read_pandas_frame": lambda h: pa.Table.from_pandas(h.read_pandas_frame(), preserve_index=False),
    "scan_polars": lambda h: h.scan_polars().collect().to_arrow(),
    "scan_arrow": lambda h: h.scan_arrow().to_table(),
    "read_arrow": lambda h: h.read_arrow().into_arrow_reader().read_all(),
    "read_records": lambda h: pa.Table.from_pylist(list(h.read_records())),
}
FILES = {
    "small, read whole": (SMALL, {}),
    "large, tail and chunks": (LARGE, {"row_group_size": 50_000, "compression": "none"}),
}


@pytest.mark.parametrize("read", list(READS))
@pytest.mark.parametrize("file", list(FILES))
def test_a_read_asks_about_the_object_once(store, file, read):
    table, write = FILES[file]
    data = parquet_bytes(table, **write)
    store.put("bkt", "t.parquet", data)
    got = READS[read](S3File("s3://bkt/t.parquet", options=options(store)))
    assert got.cast(table.schema).equals(table)
    assert [r[4] for r in store.log].count("head") == 1
    gets = [r[3].get("range") for r in store.requests("get")]
    if len(data) <= 1 << 20:
        assert gets == [f"bytes=0-{len(data) - 1}"]
    else:
        # The 64 KiB tail, then the column chunks of every row group and
        # column in one range: together they span far less than one request
        # may ask for.
        assert gets[0] == f"bytes={len(data) - 65536}-{len(data) - 1}"
        meta = pq.ParquetFile(io.BytesIO(data)).metadata
        last = meta.row_group(meta.num_row_groups - 1).column(meta.num_columns - 1)
        start = last.dictionary_page_offset if last.has_dictionary_page else last.data_page_offset
        assert gets[1:] == [f"bytes=4-{start + last.total_compressed_size - 1}"]


def test_content_not_yet_stored_missing_objects_and_refusals_answer_as_before(store):
    data = parquet_bytes(SMALL)
    # Written without being opened: the handle holds it unpublished.
    pending = S3File("s3://bkt/pending.parquet", options=options(store))
    pending.pwrite(0, data)
    assert pending.read_arrow_reader().read_all().equals(SMALL)
    assert "pending.parquet" not in store.keys("bkt")

    with pytest.raises(FileNotFoundError):
        S3File("s3://bkt/missing.parquet", options=options(store)).read_arrow_reader()

    store.put("bkt", "refused.parquet", data)
    store.modes["bkt/refused.parquet"] = "head-403"
    with pytest.raises((OSError, ValueError)) as raised:
        S3File("s3://bkt/refused.parquet", options=options(store)).read_arrow_reader()
    assert not isinstance(raised.value, FileNotFoundError)
    assert "403" in str(raised.value)


WIDE = pa.table({"id": np.arange(300_000, dtype=np.int64), "x": np.arange(300_000) * 0.5,
                 "s": np.arange(300_000, dtype=np.int64) * 3})


def chunk_spans(data, column):
    meta = pq.ParquetFile(io.BytesIO(data)).metadata
    spans = []
    for r in range(meta.num_row_groups):
        chunk = meta.row_group(r).column(column)
        start = chunk.dictionary_page_offset if chunk.has_dictionary_page else chunk.data_page_offset
        spans.append((start, start + chunk.total_compressed_size - 1))
    return spans


@pytest.mark.parametrize("keywords, expect, read, skipped", [
    (dict(select="id"), lambda t: t.select(["id"]), ["id"], ["x", "s"]),
    (dict(select="ID, s", where="x > 10"), lambda t: t.filter(pc.greater(t["x"], 10)).select(["id", "s"]),
     ["id", "x", "s"], []),
    (dict(select="id", where="x > 10"), lambda t: t.filter(pc.greater(t["x"], 10)).select(["id"]), ["id", "x"], ["s"]),
    # The filter reads a name only the selection publishes: every column is read.
    (dict(select="x * 2 as y", where="y > 10"),
     lambda t: pa.table({"y": pc.multiply(t["x"], 2)}).filter(pc.greater(pc.multiply(t["x"], 2), 10)),
     ["id", "x", "s"], []),
], ids=["one column", "filter column too", "filter column only", "an alias the filter reads"])
def test_a_read_fetches_only_the_columns_its_sections_use(store, keywords, expect, read, skipped):
    # Chunks 1.2 MB long, so that a skipped column leaves a gap wider than
    # the reads merge over.
    data = parquet_bytes(WIDE, row_group_size=150_000, compression="none")
    store.put("bkt", "w.parquet", data)
    got = S3File("s3://bkt/w.parquet", options=options(store)).read_arrow_reader(**keywords).read_all()
    want = expect(WIDE)
    # A selected name keeps the letter case the selection spells it in.
    assert [n.lower() for n in got.column_names] == want.column_names
    assert [c.to_pylist() for c in got.columns] == [c.to_pylist() for c in want.columns]
    fetched = [tuple(int(n) for n in g.removeprefix("bytes=").split("-"))
               for g in [r[3].get("range") for r in store.requests("get")][1:]]

    def covered(span):
        return any(a <= span[0] and span[1] <= b for a, b in fetched)

    def touched(span):
        return any(a <= span[1] and span[0] <= b for a, b in fetched)

    names = WIDE.column_names
    for name in read:
        assert all(covered(span) for span in chunk_spans(data, names.index(name))), name
    for name in skipped:
        assert not any(touched(span) for span in chunk_spans(data, names.index(name))), name
