"""IcebergOptions: set fields, defaults, repr and pickle, and their resolution on a table."""
import copy
import pathlib
import pickle

import pyarrow as pa
import pytest

import kestrum._native as native

IcebergOptions = native.IcebergOptions


def test_unset_fields_answer_defaults_yet_differ_from_set_ones():
    plain = IcebergOptions()
    assert plain == IcebergOptions()
    assert plain.commit_retries == 4 and plain.target_file_size == 536870912
    assert plain.commit_min_backoff_ms == 100 and plain.commit_max_backoff_ms == 60000
    assert plain.commit_total_timeout_ms == 1800000
    assert plain.read_parallel_min_files == 2 and plain.read_parallel_min_file_size == 65536
    assert 1 <= plain.read_parallelism <= 8 and plain.write_parallelism == plain.read_parallelism
    assert plain.write_staging is None and plain.compact_after_commits is None
    assert plain.data_mime_type == native.MimeType.PARQUET
    four = IcebergOptions(commit_retries=4)
    assert four.commit_retries == 4 and four != plain and plain < IcebergOptions(commit_retries=0)
    zero = IcebergOptions(compact_after_commits=0)
    assert zero.compact_after_commits is None and zero != plain
    assert IcebergOptions(read_parallelism=3).write_parallelism == 3
    assert IcebergOptions(read_parallelism=3, write_parallelism=5).write_parallelism == 5
    assert IcebergOptions(read_parallelism=20).read_parallelism == 20
    assert IcebergOptions(write_staging=" OFF ").write_staging == "off"
    assert IcebergOptions(data_mime_type="avro").data_mime_type == native.MimeType.AVRO


@pytest.mark.parametrize("kwargs, error, match", [
    ({"foo": 1, "target_file_size": 0}, TypeError, 'unexpected keyword argument "foo"'),
    ({"read_parallelism": 0, "target_file_size": 0}, ValueError, "write.target-file-size-bytes\": expected a positive"),
    ({"write_parallelism": 0}, ValueError, "expected at least one writer thread, got 0"),
    ({"commit_retries": None}, TypeError, None),
    ({"commit_retries": -1}, OverflowError, "^out of range integral type conversion attempted$"),
    ({"commit_retries": 2 ** 32}, OverflowError, "^out of range integral type conversion attempted$"),
    # Past the signed 64-bit range the interpreter's own text is kept.
    ({"commit_retries": 2 ** 70}, OverflowError, "^Python int too large to convert to C long$"),
    ({"compact_after_commits": -2 ** 70}, OverflowError, "^Python int too large to convert to C long$"),
    ({"data_mime_type": "json"}, ValueError, "application/json$"),
    ({"write_staging": "s3://bucket/stage"}, ValueError, "expected off or a local folder, got s3://bucket/stage"),
    ({"write_staging": 5}, TypeError, "^expected 'off', a folder URL, or a path for write_staging, got int$"),
    ({"write_staging": None}, TypeError, "^expected 'off', a folder URL, or a path for write_staging, got NoneType$"),
])
def test_constructor_refusals(kwargs, error, match):
    with pytest.raises(error, match=match):
        IcebergOptions(**kwargs)


def test_repr_pickle_and_copies_show_only_set_fields(tmp_path):
    assert repr(IcebergOptions()) == "IcebergOptions._from_pickle({})"
    seven = IcebergOptions(commit_retries=7)
    assert repr(seven) == "IcebergOptions._from_pickle({'commit_retries': 7})"
    assert eval(repr(seven), {"IcebergOptions": IcebergOptions}) == seven
    full = IcebergOptions(data_mime_type=native.MimeType.PARQUET, write_staging=str(tmp_path), commit_retries=1,
                          compact_after_commits=0)
    state = full.__reduce__()[1][0]
    assert list(state) == ["commit_retries", "write_staging", "compact_after_commits", "data_mime_type"]
    assert state["data_mime_type"] == "application/vnd.apache.parquet"
    assert state["write_staging"].startswith("file://")
    assert IcebergOptions(write_staging="off").__reduce__()[1][0] == {"write_staging": "off"}
    assert IcebergOptions(write_staging=tmp_path).write_staging == state["write_staging"]
    back = pickle.loads(pickle.dumps(full))
    assert back == full and hash(back) == hash(full) and back.stable_hash() == full.stable_hash()
    with pytest.raises(TypeError, match="while processing 'state'|PyDict"):
        IcebergOptions._from_pickle([])


def test_hashed_options_are_frozen_and_copies_are_not():
    options = IcebergOptions()
    hash(options)
    with pytest.raises(TypeError, match="hashed IcebergOptions are frozen"):
        options.commit_retries = 3
    copied = copy.copy(options)
    copied.commit_retries = 3
    assert copied.commit_retries == 3 and hash(copied) != hash(options)
    with pytest.raises(TypeError) as info:
        copy.deepcopy(options).commit_retries = "x"
    assert "while processing 'retries'" in "".join(getattr(info.value, "__notes__", []))


def _table_with_properties(tmp_path, properties):
    from pyiceberg.catalog.sql import SqlCatalog
    catalog = SqlCatalog("c", uri=f"sqlite:///{tmp_path}/c.db", warehouse=f"file://{tmp_path}/wh")
    catalog.create_namespace("ns")
    schema = pa.schema([pa.field("id", pa.int64())])
    theirs = catalog.create_table("ns.t", schema=schema, properties=properties)
    folder = theirs.location().removeprefix("file://")
    return native.Table.open(native.LocalFolder(folder))


@pytest.mark.parametrize("properties, expected", [
    ({}, {}),
    ({"commit.retry.num-retries": "+007", "commit.retry.max-wait-ms": "0060000"},
     {"commit_retries": 7, "commit_max_backoff_ms": 60000}),
    ({"commit.retry.num-retries": "4294967295"}, {"commit_retries": 4294967295}),
    ({"read.parallel.min-files": "0", "write.staging": " OFF "},
     {"read_parallel_min_files": 0, "write_staging": "off"}),
    ({"write.format.default": "AVRO"}, {"data_mime_type": "application/avro"}),
    ({"write.format.default": "orc"}, {"data_mime_type": "application/vnd.apache.orc"}),
])
def test_table_options_resolve_from_properties(tmp_path, properties, expected):
    pytest.importorskip("pyiceberg")
    table = _table_with_properties(tmp_path, properties)
    resolved = table.options()
    assert resolved.__reduce__()[1][0] == expected


@pytest.mark.parametrize("key, text, what", [
    ("commit.retry.num-retries", "abc", "a whole number of retries"),
    ("commit.retry.num-retries", "4294967296", "a whole number of retries"),
    ("commit.retry.num-retries", " 4", "a whole number of retries"),
    ("commit.retry.num-retries", "4.0", "a whole number of retries"),
    ("commit.retry.num-retries", "-1", "a whole number of retries"),
    ("write.target-file-size-bytes", "0", "a positive byte count"),
    ("read.parallelism", "+0", "a positive reader-thread count"),
    ("read.parallelism", "", "a positive reader-thread count"),
    ("write.format.default", "no such/type/", "a data MIME type of parquet, avro, orc, or puffin"),
])
def test_bad_property_texts_are_refused_with_their_key(tmp_path, key, text, what):
    pytest.importorskip("pyiceberg")
    table = _table_with_properties(tmp_path, {key: text})
    quoted = '"' + text + '"'
    with pytest.raises(ValueError) as info:
        table.options()
    assert str(info.value) == f"invalid metadata value for \"{key}\": expected {what}, got {quoted}"


@pytest.mark.parametrize("key, text, option", [
    ("write.staging", "s3://b/stage", {"write_staging": "s3://b/stage"}),
    ("write.format.default", "csv", {"data_mime_type": "csv"}),
    ("write.format.default", "application/json", {"data_mime_type": "application/json"}),
])
def test_a_property_is_refused_in_the_words_of_the_option_it_sets(tmp_path, key, text, option):
    pytest.importorskip("pyiceberg")
    table = _table_with_properties(tmp_path, {key: text})
    with pytest.raises(ValueError) as stored:
        table.options()
    with pytest.raises(ValueError) as given:
        IcebergOptions(**option)
    assert str(stored.value) == str(given.value)
    assert str(stored.value).startswith(f'invalid metadata value for "{key}": expected ')


def test_overrides_win_per_handle_and_per_call(tmp_path):
    pytest.importorskip("pyiceberg")
    table = _table_with_properties(tmp_path, {"commit.retry.num-retries": "2", "write.format.default": "orc"})
    assert table.options().commit_retries == 2
    table.set_options(IcebergOptions(commit_retries=9, data_mime_type="parquet"))
    assert table.options().commit_retries == 9
    table.append(pa.table({"id": pa.array([1, 2], pa.int64())}))
    # Per-call options replace the handle's override whole: the property's ORC
    # applies again, which no writer here encodes.
    with pytest.raises(ValueError, match="expected a data MIME type this build encodes"):
        table.append(pa.table({"id": pa.array([3], pa.int64())}), options=IcebergOptions(read_parallelism=2))
    assert table.options().commit_retries == 9
    assert sorted(table.scan(options=IcebergOptions(read_parallelism=2)).read_all()["id"].to_pylist()) == [1, 2]
    table.set_options(IcebergOptions())
    assert table.options().commit_retries == 2
    with pytest.raises(TypeError, match="expected IcebergOptions, got RecordOptions; Iceberg is configured"):
        table.set_options(native.RecordOptions("application/vnd.apache.parquet"))
    for value, shown in [(None, "NoneType"), ({}, "dict"), (pathlib.Path("/"), "pathlib.PosixPath")]:
        with pytest.raises(TypeError, match=f"^expected IcebergOptions, got {shown}$"):
            table.set_options(value)


def test_a_bad_retry_property_refuses_the_commit_and_an_override_bypasses_it(tmp_path):
    pytest.importorskip("pyiceberg")
    table = _table_with_properties(tmp_path, {"commit.retry.num-retries": "many"})
    data = pa.table({"id": pa.array([1], pa.int64())})
    with pytest.raises(ValueError, match="commit.retry.num-retries"):
        table.append(data)
    table.append(data, options=IcebergOptions(commit_retries=1))
    assert table.scan().read_all().num_rows == 1


@pytest.mark.parametrize("codec, gzip, refusal", [
    ("", False, None),
    ("NONE", False, None),
    ("GZip", True, None),
    ("zstd", None, "DataInvalid => Invalid metadata compression codec: zstd. "
                    "Only 'none' and 'gzip' are supported for metadata files."),
    ("brotli", None, "DataInvalid => Invalid metadata compression codec: brotli. "
                      "Only 'none' and 'gzip' are supported."),
])
def test_the_metadata_compression_codec_property(tmp_path, codec, gzip, refusal):
    data = pa.table({"id": pa.array([1], pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path)), data.schema)
    if refusal is not None:
        with pytest.raises(ValueError, match=refusal.replace(".", r"\.")):
            table.update_properties({"write.metadata.compression-codec": codec})
        assert table.version == 1
        return
    table.update_properties({"write.metadata.compression-codec": codec})
    table.append(data)
    assert table.metadata_file_name.endswith(".gz.metadata.json") == gzip
    assert native.Table.open(native.LocalFolder(str(tmp_path))).scan().read_all().num_rows == 1


PARQUET_CODEC_REFUSAL = ('invalid metadata value for "write.parquet.compression-codec": expected a Parquet compression '
                         'codec of zstd, gzip, snappy, lz4, lz4_raw, brotli, uncompressed, or none, got "{}"')


# (property value, the page compression pyarrow reads from the written file, or the refusal)
@pytest.mark.parametrize("codec, written", [
    (None, "ZSTD"), ("gzip", "GZIP"), ("snappy", "SNAPPY"), ("lz4", "UNKNOWN"), ("lz4_raw", "LZ4"),
    ("brotli", "BROTLI"), ("uncompressed", "UNCOMPRESSED"), ("none", "UNCOMPRESSED"), ("ZSTD", "ZSTD"),
    ("nope", PARQUET_CODEC_REFUSAL.format("nope")), ("", PARQUET_CODEC_REFUSAL.format("")),
    ("lzo", PARQUET_CODEC_REFUSAL.format("lzo")),
])
def test_the_parquet_compression_codec_property_binds_the_data_files(tmp_path, codec, written):
    pq = pytest.importorskip("pyarrow.parquet")
    StaticTable = pytest.importorskip("pyiceberg.table").StaticTable
    data = pa.table({"id": pa.array(range(100), pa.int64())})
    table = native.Table.create(native.LocalFolder(str(tmp_path / "t")), data.schema)
    if written.startswith("invalid"):
        with pytest.raises(ValueError) as refused:
            table.update_properties({"write.parquet.compression-codec": codec})
        assert str(refused.value) == written and table.version == 1
        return
    if codec is not None:
        table.update_properties({"write.parquet.compression-codec": codec})
    table.append(data)
    (file, _), = table.data_files()
    stored = pq.ParquetFile(file.path.removeprefix("file://"))
    assert stored.metadata.row_group(0).column(0).compression == written
    assert StaticTable.from_metadata(table.metadata_location).scan().to_arrow().num_rows == 100
