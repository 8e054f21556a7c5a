"""Arrow IPC streams and files: what pyarrow writes kestrum reads, and the other way round."""
import io
import struct

import pyarrow as pa
import pytest

from kestrum._native import IOBase

KEY = b"KESTRUM:ipc:dictionary-ids"


def sample(metadata=None):
    d = pa.array(["x", "y", None, "x", "z"] * 4).dictionary_encode()
    nested = pa.array([[{"k": "a"}], [], None, [{"k": "b"}, {"k": None}], [{"k": "a"}]] * 4,
                      pa.list_(pa.struct([pa.field("k", pa.dictionary(pa.int8(), pa.string()))])))
    cols = {
        "i": pa.array(range(20), pa.int64()),
        "s": pa.array([f"text {n}" if n % 3 else None for n in range(20)]),
        "d": d,
        "n": nested,
        "f": pa.array([n / 4 for n in range(20)], pa.float32()),
    }
    return pa.table(cols).replace_schema_metadata(metadata)


def written(table, *, file=False, chunk=7, **options):
    sink = io.BytesIO()
    opts = pa.ipc.IpcWriteOptions(**options)
    make = pa.ipc.new_file if file else pa.ipc.new_stream
    with make(sink, table.schema, options=opts) as writer:
        for batch in table.to_batches(max_chunksize=chunk):
            writer.write_batch(batch)
    return sink.getvalue()


def read(t, data, read_cap=None):
    return pa.RecordBatchReader._import_from_c_capsule(t.ipc_read(data, read_cap))


WRITE_OPTIONS = [
    {},
    {"compression": "lz4"},
    {"compression": "zstd"},
    {"use_legacy_format": True},
    {"emit_dictionary_deltas": True},
    {"metadata_version": pa.ipc.MetadataVersion.V4},
]


@pytest.mark.parametrize("file", [False, True])
@pytest.mark.parametrize("options", WRITE_OPTIONS)
def test_reads_what_pyarrow_writes(t, file, options):
    if file and options.get("emit_dictionary_deltas"):
        pytest.skip("the file format holds no dictionary deltas")
    table = sample()
    got = read(t, written(table, file=file, **options)).read_all()
    assert got.equals(table)


def test_dictionary_deltas_and_replacements_arrive_batch_by_batch(t):
    schema = pa.schema([("d", pa.dictionary(pa.int32(), pa.string()))])
    batches = [
        pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0, 1]), pa.array(["a", "b"]))], schema=schema),
        pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([2, 0]), pa.array(["a", "b", "c"]))],
                        schema=schema),
        pa.record_batch([pa.DictionaryArray.from_arrays(pa.array([0]), pa.array(["q"]))], schema=schema),
    ]
    sink = io.BytesIO()
    with pa.ipc.new_stream(sink, schema, options=pa.ipc.IpcWriteOptions(emit_dictionary_deltas=True)) as w:
        for b in batches:
            w.write_batch(b)
    got = list(read(t, sink.getvalue()))
    assert [b.column(0).to_pylist() for b in got] == [["a", "b"], ["c", "a"], ["q"]]


@pytest.mark.parametrize("read_cap", [1, 3, 8, 1000])
def test_any_read_cap_reads_the_same(t, read_cap):
    table = sample()
    assert read(t, written(table), read_cap).read_all().equals(table)


def test_transport_ids_set_on_the_root_and_written_back(t):
    table = sample({KEY: b"v1;2=11;3.0.0=-4", b"owner": b"desk"})
    reader = read(t, written(table))
    assert reader.schema.metadata == {KEY: b"v1;2=11;3.0.0=-4", b"owner": b"desk"}
    data = t.ipc_write(reader)
    back = pa.ipc.open_stream(data)
    assert back.schema.metadata[KEY] == b"v1;2=11;3.0.0=-4"
    assert back.read_all().equals(table)


@pytest.mark.parametrize("options", [{}, {"compression": "zstd"}])
def test_pyarrow_reads_what_kestrum_writes(t, options):
    table = sample()
    data = t.ipc_write(table.to_reader(max_chunksize=6))
    got = pa.ipc.open_stream(data).read_all()
    assert got.equals(table)
    assert read(t, data).read_all().equals(table)


def test_stream_without_end_marker_ends_cleanly(t):
    table = sample()
    data = written(table)
    assert data.endswith(b"\xff\xff\xff\xff\x00\x00\x00\x00")
    assert read(t, data[:-8]).read_all().equals(table)


def test_truncations_are_errors(t):
    data = written(sample())
    schema_end = 8 + int.from_bytes(data[4:8], "little")
    cut_at = "truncated IPC stream: expected the {} bytes of {} at byte {}, got the end of the stream"
    for cut, message in [
        (2, cut_at.format(4, "a message prefix", 0)),
        (4, "truncated IPC continuation-marker prefix"),
        (6, cut_at.format(4, "a message's metadata length", 4)),
        (schema_end - 3, cut_at.format(schema_end - 8, "a message's metadata", 8)),
        (len(data) - 20, cut_at.format(r"\d+", "a message body", r"\d+")),
    ]:
        with pytest.raises(Exception, match=message):
            read(t, data[:cut]).read_all()


def test_damaged_metadata_is_refused(t):
    data = bytearray(written(sample()))
    data[8:16] = b"\x7f" * 8
    with pytest.raises(Exception):
        read(t, bytes(data)).read_all()
    with pytest.raises(Exception, match="exceeds the limit"):
        read(t, b"\xff\xff\xff\xff\xff\xff\xff\xff").read_all()


def test_empty_source_has_no_schema(t):
    with pytest.raises(Exception):
        read(t, b"")


@pytest.mark.parametrize("file", [False, True])
def test_schema_only_and_empty_batches(t, file):
    table = sample()
    empty = table.slice(0, 0)
    for source in (empty, pa.Table.from_batches([table.to_batches()[0].slice(0, 0)] * 2, table.schema)):
        data = written(source, file=file)
        got = read(t, data)
        assert got.schema == table.schema
        assert got.read_all().num_rows == 0


def test_kestrum_writes_an_empty_stream_pyarrow_reads(t):
    table = sample().slice(0, 0)
    data = t.ipc_write(pa.RecordBatchReader.from_batches(table.schema, []))
    back = pa.ipc.open_stream(data)
    assert back.schema == table.schema
    assert back.read_all().num_rows == 0


def test_damaged_streams_are_errors_never_crashes(t):
    import random
    rng = random.Random(7)
    bases = [written(sample()), written(sample(), file=True), written(sample(), compression="zstd"),
             written(sample(), use_legacy_format=True)]
    for _ in range(400):
        data = bytearray(rng.choice(bases))
        for _ in range(rng.randint(1, 6)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        if rng.random() < 0.2:
            data = data[:rng.randrange(len(data))]
        try:
            reader = pa.RecordBatchReader._import_from_c_capsule(t.ipc_read(bytes(data), None, rng.random() < 0.5))
            reader.read_all().validate(full=True)
        except (OSError, ValueError, pa.ArrowException, RuntimeError):
            pass
        try:
            assert t.ipc_row_count(bytes(data), 3) >= 0
        except ValueError:
            pass


def test_every_layout_through_ipc_and_the_c_stream(t):
    from test_serie_arrow import ZOO
    for name, array in ZOO.items():
        table = pa.table({"c": array})
        expected = str(table.column(0).to_pylist())
        # pyarrow's own IPC reader refuses a dictionary of extension values,
        # so that layout crosses only as a C stream.
        if name != "uuid_dictionary":
            got = read(t, written(table)).read_all()
            assert got.schema == table.schema and str(got.column(0).to_pylist()) == expected, name
            back = pa.ipc.open_stream(t.ipc_write(table.to_reader())).read_all()
            assert back.schema == table.schema and str(back.column(0).to_pylist()) == expected, name
        through = pa.RecordBatchReader._import_from_c_capsule(t.stream_round_trip(table.to_reader())).read_all()
        assert through.schema == table.schema and str(through.column(0).to_pylist()) == expected, name
        if name != "uuid_dictionary":
            assert t.ipc_row_count(written(table)) == table.num_rows, name


@pytest.mark.parametrize("file", [False, True])
@pytest.mark.parametrize("options", WRITE_OPTIONS)
@pytest.mark.parametrize("read_cap", [3, None])
def test_row_counts_equal_pyarrows(t, file, options, read_cap):
    if file and options.get("emit_dictionary_deltas"):
        pytest.skip("the file format holds no dictionary deltas")
    table = pa.concat_tables([sample(), sample().slice(3, 9)])
    data = written(table, file=file, chunk=5, **options)
    opened = pa.ipc.open_file(data) if file else pa.ipc.open_stream(data)
    assert t.ipc_row_count(data, read_cap) == opened.read_all().num_rows == 29
    assert t.ipc_row_count(b"") == 0



def test_a_batch_length_its_columns_disagree_with_is_refused_not_counted(t, tmp_path):
    # The `length` of a record batch is a claim: a column holding another
    # number of rows is damage, so the stream is refused as pyarrow refuses
    # it, never counted at the damaged figure.
    table = pa.table({"x": pa.array(range(37), pa.int64()), "s": [str(n) for n in range(37)]})
    data = bytearray(written(table, chunk=37))
    nodes = struct.pack("<I", 2) + struct.pack("<qq", 37, 0) * 2
    at = data.find(nodes)
    claim = [i for i in range(len(data)) if data.startswith(struct.pack("<q", 37), i) and not at <= i < at + len(nodes)]
    assert at > 0 and len(claim) == 1
    data[claim[0]:claim[0] + 8] = struct.pack("<q", 10**15)
    with pytest.raises((OSError, pa.ArrowException), match="Array length did not match record batch length"):
        pa.ipc.open_stream(bytes(data)).read_all()
    path = tmp_path / "damaged.arrows"
    path.write_bytes(bytes(data))
    for count in (lambda: t.ipc_row_count(bytes(data)), lambda: IOBase(str(path)).row_size):
        with pytest.raises(ValueError) as refused:
            count()
        assert "expected the IPC record batch's columns to hold its 1000000000000000 rows, got a column of 37 rows" \
            in str(refused.value)
