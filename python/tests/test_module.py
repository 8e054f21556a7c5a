import importlib
import re
import sys

import pytest

import kestrum
import kestrum._native as native

EXPECTED_ALL = [
    "DataType",
    "StringEnum",
    "StringParameters",
    "BytesParameters",
    "Field",
    "Scalar",
    "Serie",
    "SerieSerie",
    "LargeSerieSerie",
    "SerieViewSerie",
    "LargeSerieViewSerie",
    "FixedSizeSerieSerie",
    "MapSerie",
    "StructSerie",
    "SerieReader",
    "ChunkedSerie",
    "ScalarIterator",
    "ScalarEntryIterator",
    "AvroSchema",
    "AvroContainer",
    "AvroBlock",
    "AvroBlockIterator",
    "FieldPath",
    "TextEntry",
    "TextEntries",
    "TextLine",
    "TextLines",
    "Term",
    "Bound",
    "Filter",
    "Selector",
    "BoundSelector",
    "Plan",
    "Expression",
    "Records",
    "Bounds",
    "expression_needs_quoting",
    "expression_vocabularies",
    "register_user_function",
    "unregister_user_function",
    "user_functions",
    "user_function_signature",
    "PyDataTypeIterator",
    "PyFieldMetadataIterator",
    "PyFieldPropertyIterator",
    "FieldMetadata",
    "ProtocolField",
    "PythonMetadata",
    "ArrowCastPlan",
    "FixRegistry",
    "Version",
    "FixFieldIterator",
    "FixMsg",
    "FixMsgIterator",
    "VovEzova",
    "FixMessages",
    "MsgType",
    "FixHeader",
    "FixCapture",
    "OperationEventData",
    "DifferenceIterator",
    "_CodecScalarIterator",
    "MimeType",
    "MediaType",
    "PyMediaTypeIterator",
    "Uri",
    "Url",
    "Urn",
    "Arn",
    "PyUriPathIterator",
    "Parameters",
    "PyParameterIterator",
    "Timezone",
    "IOBase",
    "Buffer",
    "LocalFile",
    "LocalFolder",
    "LocalPath",
    "FsFile",
    "FsFolder",
    "FsPath",
    "S3File",
    "S3Folder",
    "S3Path",
    "Buffered",
    "Coded",
    "Identity",
    "Gzip",
    "Zlib",
    "Zstd",
    "Media",
    "Ipc",
    "Parquet",
    "Avro",
    "Text",
    "_enum_values",
    "combined",
    "IOCursor",
    "ByteIterator",
    "RecordIterator",
    "Listing",
    "RecordOptions",
    "TextOptions",
    "Catalog",
    "Namespace",
    "Namespaces",
    "Tables",
    "IcebergNames",
    "IcebergNamespaceIterator",
    "IcebergTableIterator",
    "IcebergOptions",
    "Table",
    "SchemaUpdate",
    "ScanPlan",
    "Compaction",
    "PartitionSpec",
    "PartitionField",
    "Snapshot",
    "ManifestFile",
    "DataFile",
    "partition_text",
    "with_partitions",
    "without_partitions",
    "NULL_PARTITION",
    "DEFAULT_RECORD_BATCH_ROW_SIZE",
    "AVRO_MAX_SCHEMA_DEPTH",
    "Digest",
    "Xxh32",
    "Xxh64",
    "Xxh3",
    "Xxh128",
    "xxh32",
    "xxh64",
    "xxh3",
    "xxh128",
    "xxhash_digest",
    "xxhash_secret_minimum_length",
    "Digester",
    "xxhash_row_digests",
    "xxhash_column_digests",
    "xxhash_is_secretable",
    "xxhash_is_seedable",
    "xxhash_width",
    "xxhash_bits",
    "TxHash",
    "TxHasher",
    "txh32",
    "txh64",
    "txh3",
    "txh128",
    "txhash_digest",
    "txhash_row_txhashes",
    "txhash_column_txhashes",
    "txhash_compose",
    "txhash_decompose",
    "txhash_unix_array",
    "txhash_unix_now",
    "txhash_unix_of",
    "txhash_restate_unix",
    "txhash_width",
    "txhash_dtype",
    "refresh_logging",
    "charset_decode",
    "charset_decode_lossy",
    "charset_encode",
    "charset_from_bom",
    "charset_bom",
    "charset_canonical_name",
    "gzip_loads",
    "gzip_dumps",
    "zlib_loads",
    "zlib_dumps",
    "zlib_loads_raw",
    "zlib_dumps_raw",
    "zstd_loads",
    "zstd_dumps",
    "global_registry",
    "install_global_registry",
    "fix_schema",
    "fix_schema_carrying",
    "fix_schema_tags",
    "fix_crate_fields",
    "assign_field_ids",
    "can_promote",
    "schema_from_json",
    "schema_into_json",
    "_codec_encode",
    "_codec_decode",
    "_codec_decode_inferred",
    "_codec_decode_inferred_text",
    "_codec_encode_all",
    "_codec_decode_all",
    "_codec_infer",
    "_codec_infer_path",
    "_codec_normalize_format",
    "_codec_encode_writer",
    "_codec_encode_path",
    "_codec_encode_all_writer",
    "_codec_decode_text",
    "_codec_decode_reader",
    "_codec_decode_iter",
    "_codec_decode_all_text",
    "_codec_decode_all_reader",
    "_codec_infer_text",
    "avro_loads",
    "avro_blocks",
    "avro_dumps",
    "avro_loads_single",
    "avro_dumps_single",
    "__version__",
    "IPC_DICTIONARY_IDS_KEY",
    "DEFAULT_STREAM_BATCH_SIZE",
    "DEFAULT_FETCH_BYTE_SIZE",
    "DIREDEDA_ROWHEADER",
]

# Names of the registration order whose classes and functions are not built yet.
NOT_YET_BUILT: set[str] = set()
REGISTERED = [name for name in EXPECTED_ALL if name not in NOT_YET_BUILT]

CONSTANTS = [
    ("NULL_PARTITION", str, "null"),
    ("DEFAULT_RECORD_BATCH_ROW_SIZE", int, 65536),
    ("AVRO_MAX_SCHEMA_DEPTH", int, 384),
    ("__version__", str, "0.1.13"),
    ("IPC_DICTIONARY_IDS_KEY", str, "KESTRUM:ipc:dictionary-ids"),
    ("DEFAULT_STREAM_BATCH_SIZE", int, 65536),
    ("DEFAULT_FETCH_BYTE_SIZE", int, 1048576),
]


def test_version():
    assert native.__version__ == "0.1.13"
    assert kestrum.__version__ == "0.1.13"


def test_all_in_registration_order_without_duplicates():
    assert isinstance(native.__all__, list)
    assert len(EXPECTED_ALL) == 214
    assert native.__all__ == REGISTERED
    assert len(set(native.__all__)) == len(native.__all__)
    for name in native.__all__:
        assert hasattr(native, name)


def test_doc_is_empty_string():
    assert native.__doc__ == ""


def test_constants_types_and_values():
    for name, kind, value in CONSTANTS:
        got = getattr(native, name)
        assert type(got) is kind, name
        assert got == value, name


def test_row_header_expression():
    header = native.DIREDEDA_ROWHEADER
    assert len(header) == 231
    assert header.endswith(") ")
    pattern = re.compile(header)
    assert list(pattern.groupindex) == [
        "timestamp", "msgthreadid", "msgsessionid", "msgctxid", "msgseqnum", "msgpluginid", "level",
    ]
    cases = [
        ("2024-01-02 03:04:05.678 [12] [gateway] (INFO) body", {"msgthreadid": "12", "msgsessionid": None}),
        ("2024-01-02 03:04:05.678_123 [7-0123abcd:0123456789:42] [p] (WARN) x",
         {"msgsessionid": "0123abcd", "msgctxid": "0123456789", "msgseqnum": "42", "level": "WARN"}),
        # a session part must carry session, context and sequence number, or none
        ("2024-01-02 03:04:05.678 [7-0123abcd] [p] (WARN) x", None),
        ("2024-01-02 03:04:05.678 [07] [p] (WARN) x", None),
        ("2024-01-02 03:04:05.678 [7] [p] (warn) x", None),
    ]
    for line, groups in cases:
        match = pattern.match(line)
        if groups is None:
            assert match is None, line
        else:
            assert match is not None, line
            for key, value in groups.items():
                assert match.group(key) == value, (line, key)


def test_refresh_logging_is_a_module_function():
    f = native.refresh_logging
    assert f() is None
    assert f.__self__ is None
    assert f.__module__ == "kestrum._native"
    assert f.__text_signature__ == "()"
    assert f.__doc__.startswith("Drop the cached Python loggers")


def test_panic_class_is_not_registered(t):
    try:
        t.panic("x")
    except BaseException as e:  # noqa: B036
        panic_type = type(e)
    assert panic_type.__name__ == "PanicException"
    assert panic_type.__module__ == "kestrum._native"
    assert "PanicException" not in native.__all__
    assert not hasattr(native, "PanicException")


def test_reimport_gives_same_classes(t):
    first_native = sys.modules.pop("kestrum._native")
    try:
        again = importlib.import_module("kestrum._native")
        assert again is not first_native
        assert again.__all__ == REGISTERED
    finally:
        sys.modules["kestrum._native"] = first_native

    first = sys.modules.pop("_kestrum_testing")
    try:
        again = importlib.import_module("_kestrum_testing")
        assert again is not first
        assert again.Widget is first.Widget
        assert again.Gadget is first.Gadget
        assert again.__all__ == first.__all__
    finally:
        sys.modules["_kestrum_testing"] = first


def test_the_interpreters_openssl_works_after_the_module_loads():
    # The module's own libraries must not capture the calls of the libcrypto
    # that Python's hashlib and ssl use (a copy of OpenSSL exported by another
    # library in the same load group once crashed the first hashlib import).
    import subprocess
    import sys

    code = ("import kestrum._native, pyarrow, hashlib, hmac, ssl; "
            "assert hashlib.sha256(b'x').hexdigest().startswith('2d71'); "
            "assert hmac.new(b'k', b'x', 'sha256').digest(); ssl.create_default_context()")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]


UNHASHABLE = (
    "_CodecScalarIterator AvroBlock AvroBlockIterator Bound BoundSelector ByteIterator Catalog "
    "ChunkedSerie DifferenceIterator Digester FieldMetadata VovEzova FixFieldIterator FixMessages FixMsgIterator "
    "FixRegistry IcebergNames IcebergNamespaceIterator IcebergTableIterator IOBase IOCursor Listing Namespace "
    "Namespaces Parameters ProtocolField PyDataTypeIterator PyFieldMetadataIterator PyFieldPropertyIterator "
    "PyMediaTypeIterator PyParameterIterator PyUriPathIterator RecordIterator ScalarEntryIterator ScalarIterator "
    "SchemaUpdate Serie SerieReader StringEnum Table Tables TxHasher Xxh128 Xxh3 Xxh32 Xxh64 TextEntry TextLine"
).split()
IDENTITY_HASHED = ["ArrowCastPlan", "Bounds", "Records", "TextEntries", "TextLines"]


def test_hash_protocol_of_each_class():
    import kestrum._native as native

    refused = [name for name in UNHASHABLE if getattr(native, name).__hash__ is not None]
    by_identity = [name for name in IDENTITY_HASHED if getattr(native, name).__hash__ is not object.__hash__]
    assert (refused, by_identity) == ([], [])


@pytest.mark.parametrize("member,doc", [
    (lambda: native.DataType.from_fields, "Builds a native Struct directly from native child fields."),
    (lambda: native.TextLine.sourceuri, "The identifier this line was read under, as the narrowing it is."),
    (lambda: native.register_user_function, "Register a Python callable as the user-defined function `namespace.name`."),
    (lambda: native.unregister_user_function,
     "Remove the registered function `namespace.name`; True when one was registered."),
    (lambda: native.Term.simplify, "This term with the same answer and fewer nodes."),
    (lambda: native.ArrowCastPlan.representation, "What a same-width pair carries."),
    (lambda: native.Field.validate_struct_root, "Require what a record schema root is: valid, non-null, and a struct."),
    (lambda: native.xxhash_row_digests, "Digest every row of one `PyArrow` `RecordBatch`."),
    (lambda: native.xxhash_column_digests, "Digest every cell of one `PyArrow` array under the field that declares it."),
])
def test_member_documentation(member, doc):
    assert member().__doc__ == doc
