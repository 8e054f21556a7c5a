"""The option classes RecordOptions and TextOptions: construction per record
encoding, every setter's refusals, copies, pickles, equality, ordering and
hashing, the lock the first hash sets, and a record read that takes an
options object."""
import copy
import pickle
import re
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase, MimeType, RecordOptions, Scalar, TextOptions

IPC = "application/vnd.apache.arrow.stream"
PARQUET = "application/vnd.apache.parquet"
AVRO = "application/avro"
TEXT = "text/plain"
FROZEN = "hashed {} are frozen; copy them before mutation"


def signed(h):
    return h - (1 << 64) if h >= 1 << 63 else h


# ---- Construction --------------------------------------------------------------------


@pytest.mark.parametrize("media, mime", [
    (IPC, IPC),
    ("application/vnd.apache.arrow.file", IPC),
    (PARQUET, PARQUET),
    (AVRO, AVRO),
    (TEXT, TEXT),
    ("text/plain; charset=utf-8", TEXT),
    (MimeType("application/avro"), AVRO),
])
def test_the_media_type_picks_the_encoding(media, mime):
    options = RecordOptions(media)
    assert str(options.mime_type) == mime
    assert type(RecordOptions.for_media_type(media)) is RecordOptions
    assert RecordOptions.for_media_type(media_type=media) == options
    assert repr(options).startswith("RecordOptions._from_pickle({'media_type': '%s'" % mime)


def test_construction_refusals():
    with pytest.raises(ValueError, match=r"expected a record encoding this build implements .*got text/csv"):
        RecordOptions("text/csv")
    with pytest.raises(TypeError, match="expected a kestrum.MediaType, kestrum.MimeType, or media string"):
        RecordOptions(5)
    with pytest.raises(TypeError):
        TextOptions(TEXT)


def test_defaults_per_encoding():
    parquet, avro, ipc = RecordOptions(PARQUET), RecordOptions(AVRO), RecordOptions(IPC)
    assert (parquet.compression, parquet.max_row_group_size, parquet.key_value_metadata) == ("zstd(1)", 1048576, {})
    assert (avro.compression, avro.max_row_group_size, avro.key_value_metadata) == (None, None, None)
    assert (avro.block_codec, avro.sync_marker) == ("deflate", None)
    assert (parquet.block_codec, ipc.sync_marker, ipc.timezone) == (None, None, None)
    assert (ipc.name, ipc.field, ipc.safe, ipc.level, ipc.batch_row_size, ipc.write_batch_row_size) == (
        "row", None, False, 6, None, None)

    text = TextOptions()
    assert (text.name, text.field, text.safe, text.batch_row_size, text.level) == ("row", None, False, 35840, 6)
    assert (text.commit_row_size, text.max_row_size, text.max_byte_size) == (None, None, None)
    assert (text.max_record_byte_size, text.start_rownum, text.timezone, text.linesep) == (None, None, None, None)
    assert (text.framing, text.leading_fragment, text.parse_mtime, text.autotype) == (False, "keep", True, True)
    assert (text.rowheader, text.lstrip, text.rstrip) == (None, [], [])
    assert (text.rename_columns, text.capture_names) == ({}, ())
    assert (str(text.mime_type), text.write_batch_row_size) == (TEXT, 35840)
    assert (text == RecordOptions(TEXT)) is False  # the two classes never compare equal


# ---- Setters ---------------------------------------------------------------------------


@pytest.mark.parametrize("media, name, value, expected", [
    (IPC, "level", 200, 9),
    (IPC, "level", 0, 0),
    (IPC, "batch_row_size", True, 1),
    (IPC, "commit_row_size", 0, 0),
    (IPC, "max_row_size", 0, 0),
    (IPC, "max_byte_size", 2**64 - 1, 2**64 - 1),
    (IPC, "name", "trade", "trade"),
    (TEXT, "timezone", None, None),
    (PARQUET, "compression", "SNAPPY", "snappy"),
    (PARQUET, "compression", "gzip(6)", "gzip(6)"),
    (PARQUET, "max_row_group_size", 0, 0),
    (PARQUET, "key_value_metadata", {"b": "1", "a": "2"}, {"b": "1", "a": "2"}),
    (AVRO, "block_codec", "zstandard", "zstandard"),
    (AVRO, "sync_marker", memoryview(bytes(16)), bytes(16)),
    (AVRO, "sync_marker", bytearray(b"x" * 16), b"x" * 16),
    (AVRO, "sync_marker", None, None),
])
def test_setters_store_what_the_getters_answer(media, name, value, expected):
    options = RecordOptions(media)
    setattr(options, name, value)
    assert getattr(options, name) == expected


RECORD_REFUSALS = [
    (IPC, "level", 256, OverflowError, "out of range integral type conversion attempted"),
    (IPC, "level", -1, OverflowError, "out of range integral type conversion attempted"),
    (IPC, "batch_row_size", 0, ValueError,
     "expected a positive row count for batch_row_size, got 0; pass None for no bound"),
    (IPC, "batch_row_size", False, ValueError, "expected a positive row count for batch_row_size"),
    (IPC, "commit_row_size", True, TypeError, "commit_row_size must be an integer or None, not bool"),
    (IPC, "max_row_size", -1, OverflowError, ""),
    (IPC, "safe", 1, TypeError, ""),
    (IPC, "name", 5, TypeError, ""),
    (IPC, "timezone", None, ValueError,
     "invalid record value at $.timezone: expected text options to set an autotyping timezone, "
     "got application/vnd.apache.arrow.stream options"),
    (TEXT, "timezone", 5, TypeError, "expected a Timezone, an IANA name, a zoneinfo.ZoneInfo, or a fixed-offset tzinfo"),
    (AVRO, "sync_marker", b"x" * 15, ValueError, "invalid record value at $.sync_marker: expected exactly 16 bytes, got 15"),
    (AVRO, "sync_marker", "x" * 16, TypeError, "sync_marker must be bytes, bytearray, memoryview, or None"),
    (PARQUET, "sync_marker", bytes(16), ValueError,
     "invalid record value at $.sync_marker: expected Avro options to set a synchronization marker, "
     "got application/vnd.apache.parquet options"),
    (AVRO, "block_codec", "ZSTANDARD", ValueError,
     "expected an Avro block codec this build implements (null, deflate, snappy, zstandard)"),
    (AVRO, "compression", "snappy", ValueError,
     "invalid record value at $.compression: expected Parquet options to set a page compression, "
     "got application/avro options"),
    (AVRO, "max_row_group_size", 5, ValueError,
     "invalid record value at $.max_row_group_size: expected Parquet options to set a row-group size"),
    (IPC, "key_value_metadata", {}, ValueError,
     "invalid record value at $.key_value_metadata: expected Parquet options to set footer metadata"),
    (PARQUET, "compression", "nope", ValueError, "invalid record value at $.compression"),
    (PARQUET, "select", 5, ValueError,
     "invalid record value at $: expected the text of a select clause, a sequence of projections, "
     "a mapping of aliases to terms, or null, got "),
    (PARQUET, "merge_by", 2.5, ValueError,
     "invalid record value at $: expected the text of a select clause, a sequence of projections"),
]


@pytest.mark.parametrize("media, name, value, error, message", RECORD_REFUSALS)
def test_record_setter_refusals_leave_the_options_as_they_were(media, name, value, error, message):
    options = RecordOptions(media)
    before = copy.copy(options)
    with pytest.raises(error, match=re.escape(message) if message else None):
        setattr(options, name, value)
    assert options == before


@pytest.mark.parametrize("value, text", [
    ({"x": "a + 1", "y": "b"}, "a + 1 as x, b as y"),
    # A record's member names are its aliases, as a mapping's keys are.
    (Scalar.from_struct({"x": "a + 1", "y": "b"}), "a + 1 as x, b as y"),
    (["a", "b as c"], "a, b as c"),
    ("a, b as c", "a, b as c"),
    (None, "*"),
])
def test_select_takes_aliases_from_a_mapping(value, text):
    options = RecordOptions(PARQUET)
    options.select = value
    assert str(options.select) == text


def test_settings_carry_their_docstrings():
    assert RecordOptions.safe.__doc__ == "Whether a cast may null a value it cannot convert."
    for cls in (RecordOptions, TextOptions):
        for name in ("name", "field", "batch_row_size", "commit_row_size", "max_row_size", "max_byte_size",
                     "level", "merge_by", "select", "filter", "timezone"):
            assert getattr(cls, name).__doc__, (cls, name)


def test_typed_conversions_name_their_argument():
    with pytest.raises(TypeError) as caught:
        TextOptions().framing = "yes"
    assert caught.value.__notes__ == ["while processing 'framing'"]
    with pytest.raises(TypeError) as caught:
        TextOptions().leading_fragment = 3
    assert caught.value.__notes__ == ["while processing 'treatment'"]
    with pytest.raises(OverflowError) as caught:
        RecordOptions(PARQUET).max_row_group_size = -1
    assert caught.value.__notes__ == ["while processing 'rows'"]


def test_write_batch_row_size_and_field():
    options = RecordOptions(IPC)
    for batch, commit, expected in [(None, 1000, 1000), (None, 100000, 65536), (500, None, 500),
                                    (None, None, None), (None, 0, 0), (500, 100, 100)]:
        options.batch_row_size, options.commit_row_size = batch, commit
        assert options.write_batch_row_size == expected

    options.field = pa.schema([("id", pa.int64())])
    assert options.field.name == "row"
    options.name = "x"
    assert options.field.name == "x"
    removed = options.remove_field()
    assert removed.name == "x" and options.name == "x" and options.remove_field() is None
    with pytest.raises(ValueError, match=r"expected a declared field to write records"):
        options.require_field()


@pytest.mark.parametrize("name, value, expected", [
    ("leading_fragment", " DROP ", "drop"),
    ("linesep", "\\r\\n", b"\r\n"),
    ("linesep", "\r\n", b"\r\n"),
    ("linesep", "\\x00\\t", b"\x00\t"),
    ("linesep", memoryview(b";"), b";"),
    ("linesep", bytearray(b"||"), b"||"),
    ("max_record_byte_size", 0, 0),
    ("start_rownum", -5, -5),
    ("lstrip", ("\\s+", "#"), ["\\s+", "#"]),
    ("rename_columns", {"b": "x", "a": "y"}, {"a": "y", "b": "x"}),
    ("rename_columns", None, {}),
])
def test_text_setters(name, value, expected):
    options = TextOptions()
    setattr(options, name, value)
    got = getattr(options, name)
    assert got == expected
    if name == "rename_columns":
        assert list(got) == sorted(expected)


TEXT_REFUSALS = [
    ("leading_fragment", "sometimes", ValueError,
     'invalid leading fragment treatment expression at byte 0: expected one of keep, drop, error, got sometimes'),
    ("linesep", 5, TypeError, "linesep must be str, bytes, bytearray, memoryview, or None"),
    ("linesep", b"", ValueError, "invalid record value at $.linesep: expected a non-empty record terminator"),
    ("linesep", "", ValueError, "invalid record value at $.linesep: expected a non-empty record terminator"),
    ("linesep", "a\\", ValueError, "invalid record value at $.linesep: expected a known escape"),
    ("linesep", "\\xZ1", ValueError, "invalid record value at $.linesep: expected two hexadecimal digits after \\x"),
    ("lstrip", "\\s+", TypeError, ""),
    ("rstrip", ["(unclosed"], ValueError, "invalid record value at $.rstrip: expected a valid byte regex"),
    ("rowheader", "(?P<BODY>x)", ValueError,
     "invalid record value at $.rowheader: expected named captures distinct from body"),
    ("rowheader", "(", ValueError, "invalid record value at $.rowheader: expected a valid byte regex"),
    ("start_rownum", True, TypeError, "start_rownum must be an integer or None, not bool"),
    ("start_rownum", 2**63, OverflowError, ""),
    ("rename_columns", 5, TypeError, "rename_columns expects a mapping of column name to name"),
    ("batch_row_size", 0, ValueError, "expected a positive row count for batch_row_size"),
]


@pytest.mark.parametrize("name, value, error, message", TEXT_REFUSALS)
def test_text_setter_refusals(name, value, error, message):
    options = TextOptions()
    options.rowheader = "^(?P<a>\\d+) "
    options.lstrip = ["x"]
    before = copy.copy(options)
    with pytest.raises(error, match=re.escape(message) if message else None):
        setattr(options, name, value)
    if name != "rename_columns":
        assert options == before
    assert options.capture_names == ("a",)


def test_rename_columns_refusal_empties_the_map_and_source_field_checks_keys():
    options = TextOptions()
    options.rename_columns = {"body": "text"}
    with pytest.raises(TypeError):
        options.rename_columns = 5
    assert options.rename_columns == {}

    options.rowheader = "^(?P<a>\\d+) (?P<b>\\w+) "
    assert options.capture_names == ("a", "b")
    options.rename_columns = {"body": "text"}
    assert "text" in options.source_field().into_arrow_schema().names
    options.rename_columns = {"nothing": "x"}
    with pytest.raises(ValueError, match=r"invalid record value at \$\.rename_columns"):
        options.source_field()
    options.rowheader = None
    assert options.capture_names == ()


# ---- Lock, copies, pickles, order ---------------------------------------------------------


@pytest.mark.parametrize("cls, make", [
    ("RecordOptions", lambda: RecordOptions(PARQUET)),
    ("TextOptions", TextOptions),
])
def test_hashing_freezes_every_mutation(cls, make):
    options = make()
    options.safe = True
    h = hash(options)
    assert h == signed(options.stable_hash()) or (h == -2 and signed(options.stable_hash()) in (-1, -2))
    mutations = [("safe", False), ("name", "x"), ("level", 3), ("batch_row_size", 5), ("commit_row_size", 5),
                 ("max_row_size", 1), ("max_byte_size", 1), ("field", None)]
    if cls == "TextOptions":
        mutations += [("framing", True), ("linesep", 5), ("rename_columns", {}), ("rowheader", None),
                      ("lstrip", []), ("start_rownum", 1), ("timezone", None)]
    else:
        mutations += [("compression", "snappy"), ("key_value_metadata", {}), ("sync_marker", None)]
    for name, value in mutations:
        with pytest.raises(TypeError, match=re.escape(FROZEN.format(cls))):
            setattr(options, name, value)
    with pytest.raises(TypeError, match=re.escape(FROZEN.format(cls))):
        options.remove_field()
    # A wrong-typed typed setter fails its conversion before the lock check.
    with pytest.raises(TypeError) as caught:
        options.safe = "yes"
    assert caught.value.__notes__ == ["while processing 'safe'"]

    for thawed in (copy.copy(options), copy.deepcopy(options), pickle.loads(pickle.dumps(options))):
        assert thawed == options and hash(thawed) == h
        thawed = copy.copy(thawed)
        thawed.safe = False
        assert thawed != options
    assert {options: 1}[type(options)._from_pickle(options.__reduce__()[1][0])] == 1


def full_text_options():
    options = TextOptions()
    options.name = "log"
    options.field = pa.schema([("body", pa.string())])
    options.batch_row_size, options.commit_row_size, options.max_row_size = 10, 0, 5
    options.level, options.safe, options.framing = 3, True, True
    options.leading_fragment, options.max_record_byte_size, options.start_rownum = "error", 100, -1
    options.parse_mtime, options.autotype = False, False
    options.rowheader = "^(?P<a>\\d+) "
    options.lstrip, options.rstrip, options.linesep = ["^\\s+"], ["\\s+$"], b"\x1e"
    options.timezone = "Europe/Paris"
    options.rename_columns = {"a": "number"}
    return options


def full_record_options():
    parquet = RecordOptions(PARQUET)
    parquet.compression, parquet.max_row_group_size = "brotli(4)", 7
    parquet.key_value_metadata = {"z": "1", "a": "2"}
    avro = RecordOptions(AVRO)
    avro.block_codec, avro.sync_marker, avro.max_byte_size = "null", b"s" * 16, 9
    return [RecordOptions(IPC), RecordOptions("application/vnd.apache.arrow.file"), parquet, avro,
            RecordOptions(TEXT), TextOptions(), full_text_options()]


@pytest.mark.parametrize("options", full_record_options(), ids=repr)
def test_pickle_and_copies_round_trip_every_setting(options):
    for back in (pickle.loads(pickle.dumps(options)), copy.copy(options), copy.deepcopy(options),
                 eval(repr(options), {"RecordOptions": RecordOptions, "TextOptions": TextOptions,
                                      **__import__("kestrum._native", fromlist=["*"]).__dict__})):
        assert type(back) is type(options)
        assert back == options
        assert back.stable_hash() == options.stable_hash()
    if isinstance(options, TextOptions):
        assert pickle.loads(pickle.dumps(options)).rename_columns == options.rename_columns


def test_pickle_state_refusals():
    state = RecordOptions(IPC).__reduce__()[1][0]
    assert list(state)[:3] == ["media_type", "name", "field"]
    assert state["media_type"] == IPC
    with pytest.raises(ValueError, match='native pickle state is missing "level"'):
        RecordOptions._from_pickle({k: v for k, v in state.items() if k != "level"})
    text_state = TextOptions().__reduce__()[1][0]
    with pytest.raises(ValueError, match='native pickle state is missing "framing"'):
        TextOptions._from_pickle({k: v for k, v in text_state.items() if k != "framing"})
    # States written before renames were kept still read.
    older = {k: v for k, v in text_state.items() if k != "rename_columns"}
    assert TextOptions._from_pickle(older) == TextOptions()
    parquet_state = RecordOptions(PARQUET).__reduce__()[1][0]
    del parquet_state["compression"]
    assert RecordOptions._from_pickle(parquet_state).compression == "zstd(1)"
    with pytest.raises(ValueError, match="TextOptions pickle state must name text/plain"):
        TextOptions._from_pickle(state)
    with pytest.raises(TypeError) as caught:
        TextOptions._from_pickle([])
    assert caught.value.__notes__ == ["while processing 'state'"]


def test_order_and_equality():
    ipc, parquet, avro, text = (RecordOptions(m) for m in (IPC, PARQUET, AVRO, TEXT))
    assert ipc < parquet < avro < text
    assert sorted([text, avro, ipc, parquet]) == [ipc, parquet, avro, text]
    assert RecordOptions(PARQUET) == parquet and (parquet == "x") is False
    with pytest.raises(TypeError):
        _ = parquet < "x"
    a, b = TextOptions(), TextOptions()
    a.name, b.name = "ab", "abc"
    assert a < b and b > a and a != b
    b.name = "ab"
    assert a == b and hash(a) == hash(b)


# ---- A read that takes an options object ---------------------------------------------------------


def test_a_read_takes_an_options_object(tmp_path):
    path = tmp_path / "data.parquet"
    pq.write_table(pa.table({"id": list(range(100))}), path)
    options = RecordOptions(PARQUET)
    options.max_row_size = 30
    options.batch_row_size = 10
    hash(options)  # a frozen object serves as well; the read works on a copy
    reader = IOBase.from_bytes(path.read_bytes()).read_arrow_reader(options=options)
    sizes = [batch.num_rows for batch in reader]
    assert sum(sizes) == 30 and max(sizes) <= 10
    # Keywords apply over the object's settings without changing it.
    got = IOBase(str(path)).read_arrow_reader(options=options, max_row_size=5).read_all()
    assert got.num_rows == 5 and options.max_row_size == 30


@pytest.mark.parametrize("where, pairs", [
    ("year = 2024 and month = 1", [("year", "2024"), ("month", "1")]),
    ("2024 = year", [("year", "2024")]),
    ("region is null", [("region", "null")]),
    ("name = 'eu west' and year = 2024", [("name", "eu west"), ("year", "2024")]),
    ("year > 2024", []),
    ("year = 2024 or month = 1", []),
    ("a.b = 1", []),
    ("true", []),
])
@pytest.mark.parametrize("cls", [lambda: RecordOptions(PARQUET), TextOptions])
def test_partition_pairs_are_the_equalities_the_filter_pins(cls, where, pairs):
    state = cls().__reduce__()[1][0]
    state["filter"] = where
    options = type(cls())._from_pickle(state)
    assert options.partition_pairs() == pairs
    assert all(type(column) is str and type(value) is str for column, value in options.partition_pairs())
    hash(options)
    assert options.partition_pairs() == pairs


@pytest.mark.parametrize("set_keys", [
    lambda o, keys: setattr(o, "merge_by", keys),
    lambda o, keys: setattr(o, "plan", "upsert by (" + ", ".join(keys) + ")"),
], ids=["merge_by", "plan"])
def test_a_long_merge_key_list_is_checked_in_linear_time(set_keys):
    # 60,000 keys compared pairwise took some ten seconds on either road.
    keys = [f"k{i}" for i in range(60_000)] + ["K0"]
    started = time.perf_counter()
    with pytest.raises(ValueError, match=r"\$.merge_by: expected each match key column once, got K0 twice"):
        set_keys(TextOptions(), keys)
    assert time.perf_counter() - started < 2


@pytest.mark.parametrize("make", [lambda: RecordOptions(PARQUET), TextOptions])
def test_sections_and_the_plan_they_make(make):
    from kestrum._native import Filter, Plan, Selector
    options = make()
    assert (str(options.select), str(options.filter), str(options.merge_by), str(options.plan)) == (
        "*", "true", "*", "select *")
    options.select = "a, b"
    options.filter = "year = 2024 and a > 1"
    options.merge_by = ["id"]
    options.max_row_size = 5
    assert type(options.select) is Selector and type(options.filter) is Filter
    assert str(options.plan) == "upsert by (id) select a, b where year = 2024 and a > 1 limit 5"
    assert options.partition_pairs() == [("year", "2024")]
    with pytest.raises(ValueError, match=r"\$.merge_by: expected each match key column once, got ID twice"):
        options.merge_by = ["id", "ID"]
    assert str(options.merge_by) == "id"
    # A plan replaces every section; one without `limit` keeps max_row_size.
    options.plan = "select x where x > 2"
    assert (str(options.select), str(options.filter), str(options.merge_by), options.max_row_size) == (
        "x", "x > 2", "*", 5)
    options.plan = Plan("upsert by (id) select * limit 7")
    assert (str(options.merge_by), options.max_row_size) == ("id", 7)
    options.field = pa.schema([("x", pa.int64())])
    copied = make()
    copied.plan = options.plan
    assert copied.field == options.field and str(copied.merge_by) == "id"
    hash(options)
    for name, value in (("select", "x"), ("filter", "true"), ("merge_by", []), ("plan", "select *")):
        with pytest.raises(TypeError, match="frozen"):
            setattr(options, name, value)
    assert str(options.plan) == str(copied.plan)


def test_counts_see_every_stored_row_and_column_whatever_the_options_shape(tmp_path):
    (tmp_path / "a.txt").write_text("x\ny\nz\n")
    shaping = TextOptions()
    shaping.select, shaping.filter = "body", "body = 'x'"
    shaping.max_row_size, shaping.max_byte_size = 0, 1
    handle = IOBase(str(tmp_path / "a.txt")).into_text(shaping)
    plain = IOBase(str(tmp_path / "a.txt"))
    assert handle.row_size == plain.row_size == 3
    assert handle.column_size == plain.column_size > 1
    assert handle.read_arrow_reader().read_all().num_rows == 0
    assert (str(handle.record_options().select), handle.record_options().max_row_size) == ("body", 0)


@pytest.mark.parametrize(
    "keys, named",
    [(["Id", "ID"], "ID"), (["id", "id"], "id"), ([f"k{i}" for i in range(20)] + ["K7"], "K7")],
)
def test_a_merge_key_named_twice_is_refused_on_every_road(tmp_path, keys, named):
    message = rf"\$.merge_by: expected each match key column once, got {named} twice"
    with pytest.raises(ValueError, match=message):
        RecordOptions(PARQUET).merge_by = keys
    target = tmp_path / "rows.parquet"
    rows = pa.table({name: [1] for name in dict.fromkeys(k.lower() for k in keys)})
    with pytest.raises(ValueError, match=message):
        IOBase.from_uri(str(target)).merge_arrow_table(rows, merge_by=keys)
    assert not target.exists()
