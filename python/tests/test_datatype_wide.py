"""Wide and deep data types through every entry point: repeated names are
refused however many children there are, wide structs merge and compare
right, documents nested deep read the same whatever the order of their
keys, and fields with many metadata entries cross pyarrow intact."""
import json

import pyarrow as pa
import pytest

from kestrum._native import DataType, Field


def field_doc(name, dtype=None):
    return {"name": name, "dtype": dtype or {"type": "int8"}, "nullable": True}


def struct_json(names):
    return json.dumps({"type": "struct", "fields": [field_doc(n) for n in names]})


def union_json(names):
    members = [{"type_id": i, "field": field_doc(n)} for i, n in enumerate(names)]
    return json.dumps({"type": "union", "mode": "dense", "fields": members})


def struct_text(names):
    return "struct<" + ", ".join(f"{n}: int8" for n in names) + ">"


def arrow_struct(names):
    return pa.struct([pa.field(n, pa.int8()) for n in names])


def arrow_union(names):
    return pa.dense_union([pa.field(n, pa.int8()) for n in names])


# Each reader with the text of its refusal; {name} is the repeated name.
STRUCT_READERS = [
    ("from_json", lambda names: DataType.from_json(struct_json(names)),
     'invalid schema JSON: invalid StructType datatype: duplicate field name "{name}"'),
    ("from_arrow", lambda names: DataType.from_arrow(arrow_struct(names)),
     'invalid StructType datatype: duplicate field name "{name}"'),
    ("from_fields", lambda names: DataType.from_fields([Field(n, "int8") for n in names]),
     'invalid StructType datatype: duplicate field name "{name}"'),
    ("from_str", lambda names: DataType.from_str(struct_text(names)), None),
]
UNION_READERS = [
    ("from_json", lambda names: DataType.from_json(union_json(names)),
     'invalid schema JSON: invalid Union datatype: duplicate field name "{name}"'),
    ("from_arrow", lambda names: DataType.from_arrow(arrow_union(names)),
     'invalid Union datatype: duplicate field name "{name}"'),
]


def names_with_repeat(count, first, second):
    """`count` distinct names, then name `first` again at position `second`."""
    names = [f"c{i}" for i in range(count)]
    names[second] = names[first]
    return names


# Around the point where the check changes strategy, and far beyond it; the
# repeat at the ends and side by side.
STRUCT_SHAPES = [(2, 0, 1), (16, 0, 15), (17, 0, 16), (17, 15, 16), (40, 39, 0), (100_000, 0, 99_999),
                 (100_000, 50_000, 50_001)]
UNION_SHAPES = [(2, 0, 1), (16, 0, 15), (17, 0, 16), (128, 127, 0), (128, 63, 64)]


REPEAT_CASES = [(kind, reader, shape) for kind, readers, shapes in
                [("struct", STRUCT_READERS, STRUCT_SHAPES), ("union", UNION_READERS, UNION_SHAPES)]
                for reader in readers for shape in shapes]


@pytest.mark.parametrize("reader, count, first, second", [(r, *shape) for _, r, shape in REPEAT_CASES],
                         ids=[f"{kind}-{r[0]}-{shape}" for kind, r, shape in REPEAT_CASES])
def test_readers_refuse_a_repeated_name(reader, count, first, second):
    _, read, message = reader
    names = names_with_repeat(count, first, second)
    with pytest.raises(ValueError) as info:
        read(names)
    repeated = names[max(first, second)]
    if message is None:
        assert f'duplicate field name "{repeated}"' in str(info.value)
    else:
        assert str(info.value) == message.format(name=repeated)
    # Without the repeat the same reader takes every child.
    names[second] = f"d{second}"
    assert len(read(names)) == count


@pytest.mark.parametrize("width", [3, 17, 10_000])
def test_wide_merge_matches_pyarrow(width):
    """Half the children shared (one of them widened), half on one side only:
    the result lists the left children in order, then the right-only ones,
    as pyarrow.unify_schemas does."""
    left_names = [f"a{i}" for i in range(width)]
    right_names = [f"a{i}" for i in range(width // 2, width)] + [f"b{i}" for i in range(width // 2)]
    left = pa.schema([pa.field(n, pa.int32()) for n in left_names])
    right = pa.schema([pa.field(n, pa.int64() if n == left_names[-1] else pa.int32()) for n in right_names])
    merged = DataType.from_arrow(pa.struct(list(left))).merge_with(DataType.from_arrow(pa.struct(list(right))))
    unified = pa.unify_schemas([left, right], promote_options="permissive")
    got = merged.into_arrow()
    assert [f.name for f in got] == unified.names
    assert [f.type for f in got] == [f.type for f in unified]
    # Children found on one side only become nullable; the others keep theirs.
    assert all(f.nullable for f in got)


def test_merge_keeps_every_metadata_entry_once():
    left = pa.struct([pa.field("x", pa.int32(), metadata={f"k{i}": "left" for i in range(0, 3000)})])
    right = pa.struct([pa.field("x", pa.int32(), metadata={f"k{i}": "right" for i in range(2000, 5000)})])
    merged = DataType.from_arrow(left).merge_with(DataType.from_arrow(right)).into_arrow()
    metadata = {k.decode(): v.decode() for k, v in merged[0].metadata.items()}
    want = {f"k{i}": "left" for i in range(0, 3000)} | {f"k{i}": "right" for i in range(3000, 5000)}
    assert metadata == want


@pytest.mark.parametrize("count", [1, 17, 100_000])
def test_many_metadata_entries_cross_pyarrow(count):
    metadata = {f"key{i}": f"value{i}" for i in range(count)}
    arrow = pa.struct([pa.field("x", pa.int64(), metadata=metadata), pa.field("y", pa.utf8())])
    ours = DataType.from_arrow(arrow)
    assert ours.into_arrow() == arrow
    assert ours.into_arrow()[0].metadata == arrow[0].metadata
    # A field whose entries differ from the Arrow field's in one value only.
    changed = dict(metadata, key0="other")
    other = DataType.from_arrow(pa.struct([pa.field("x", pa.int64(), metadata=changed), arrow[1]]))
    assert other.into_arrow()[0].metadata == pa.field("x", pa.int64(), metadata=changed).metadata
    assert other != ours


def reordered(document, type_last):
    """The same document with "type" moved last (or first) at every level."""
    if isinstance(document, list):
        return [reordered(d, type_last) for d in document]
    if not isinstance(document, dict):
        return document
    items = [(k, reordered(v, type_last)) for k, v in document.items()]
    items.sort(key=lambda kv: (kv[0] == "type") == type_last)
    return dict(items)


DEEP_TEXTS = [
    "list<" * 60 + "int8" + ">" * 60,
    "struct<a: " * 40 + "int8" + ">" * 40,
    "map<utf8, " * 25 + "int8" + ">" * 25,
    "list<struct<a: dictionary<int32, utf8>, b: list<map<utf8, list<int8>>>>>",
]


@pytest.mark.parametrize("text", DEEP_TEXTS, ids=lambda t: t[:24])
@pytest.mark.parametrize("type_last", [False, True])
def test_deep_documents_read_in_any_key_order(text, type_last):
    dtype = DataType.from_str(text)
    document = reordered(json.loads(dtype.into_json()), type_last)
    assert DataType.from_json(json.dumps(document)) == dtype
    assert DataType.from_json(json.dumps(document, indent=1)) == dtype


# A fault in the innermost of 61 nested documents, each buffered by every
# level above it: syntax faults keep their place in the whole text, faults
# found while the buffered values are read carry none.
DEEP_FAULTS = [
    ('{"name": "a\\q", "dtype": {"type": "int8"}, "nullable": true}',
     "invalid schema JSON: invalid escape at line 1 column 1015"),
    ('{"name" "a", "dtype": {"type": "int8"}, "nullable": true}',
     "invalid schema JSON: expected `:` at line 1 column 1011"),
    ('{"name": "a", "dtype": {"type": "int8"}, "nullable": true, "extra": 1}',
     "invalid schema JSON: unknown field `extra`, expected one of `name`, `dtype`, `nullable`, `dictionary_id`, "
     "`dictionary_is_ordered`, `metadata`"),
    ('{"name": "a", "dtype": {"type": "int8", "type": "int8"}, "nullable": true}',
     "invalid schema JSON: duplicate field `type`"),
]


@pytest.mark.parametrize("inner, message", DEEP_FAULTS)
def test_faults_deep_inside_are_found(inner, message):
    document = inner
    for _ in range(30):
        document = '{"field": ' + document + ', "type": "serie"}'
        document = '{"name": "s", "dtype": ' + document + ', "nullable": true}'
    document = '{"fields": [' + document + '], "type": "struct"}'
    with pytest.raises(ValueError) as info:
        DataType.from_json(document)
    assert str(info.value) == message


def wide_struct(width, last="int8", metadata=None):
    fields = [pa.field(f"f{i}", pa.int8()) for i in range(width - 1)]
    fields.append(pa.field(f"f{width - 1}", pa.type_for_alias(last), metadata=metadata))
    return DataType.from_arrow(pa.struct(fields))


def nested(inner_last="int8", zone="UTC", depth=6):
    text = f"struct<a: datetime64(ms, {zone}), b: {inner_last}>"
    for _ in range(depth):
        text = f"list<struct<x: int8, y: {text}>>"
    return DataType.from_str(text)


# Pairs built apart (nothing shared): equal, or differing in one detail.
EQUALITY_PAIRS = [
    ("wide equal", lambda: wide_struct(10_000), lambda: wide_struct(10_000), True),
    ("wide, last type differs", lambda: wide_struct(10_000), lambda: wide_struct(10_000, "int16"), False),
    ("wide, last metadata differs", lambda: wide_struct(300, metadata={"k": "1"}),
     lambda: wide_struct(300, metadata={"k": "2"}), False),
    ("wide, one more child", lambda: wide_struct(300), lambda: wide_struct(301), False),
    ("deep equal", lambda: nested(), lambda: nested(), True),
    ("deep, leaf differs", lambda: nested(), lambda: nested("int16"), False),
    ("deep, zone differs", lambda: nested(), lambda: nested(zone="Europe/Paris"), False),
    ("deep, depth differs", lambda: nested(), lambda: nested(depth=5), False),
    ("union ids differ", lambda: DataType._union([(0, "a: int8"), (1, "b: int8")], "dense"),
     lambda: DataType._union([(0, "a: int8"), (2, "b: int8")], "dense"), False),
    ("union modes differ", lambda: DataType._union([(0, "a: int8")], "dense"),
     lambda: DataType._union([(0, "a: int8")], "sparse"), False),
    ("fixed sizes differ", lambda: DataType._serie("fixed_size_serie", "item: int8", 3),
     lambda: DataType._serie("fixed_size_serie", "item: int8", 4), False),
    ("map key order differs", lambda: DataType.from_str("map<utf8, int8>"),
     lambda: DataType.from_arrow(pa.map_(pa.utf8(), pa.int8(), keys_sorted=True)), False),
    ("dictionary values differ", lambda: DataType._dictionary("int16", "utf8"),
     lambda: DataType._dictionary("int16", "large_utf8"), False),
    ("geography edges differ", lambda: DataType.geography(algorithm="karney"),
     lambda: DataType.geography(algorithm="vincenty"), False),
    ("empty structs", lambda: DataType.from_fields([]), lambda: DataType.from_fields([]), True),
]


@pytest.mark.parametrize("make_a, make_b, equal", [p[1:] for p in EQUALITY_PAIRS],
                         ids=[p[0] for p in EQUALITY_PAIRS])
def test_equality_agrees_with_the_order(make_a, make_b, equal):
    a, b = make_a(), make_b()
    # Twice: the second comparison meets what the first one kept.
    for _ in range(2):
        assert (a == b) is equal
        assert (a != b) is not equal
        assert (not (a < b) and not (b < a)) is equal
        assert (a.stable_hash() == b.stable_hash()) is equal
    # A copy shares what it copies and stays equal; the other side still
    # compares as before through it.
    twin = a.__copy__() if hasattr(a, "__copy__") else DataType.from_json(a.into_json())
    assert twin == a
    assert (twin == b) is equal


# Productions that look several tokens ahead (units of more than one word,
# named keys, quoted types) read alike wherever in a long text they fall.
@pytest.mark.parametrize("member", [
    "interval(day time)", "timestamp(6) with time zone", "decimal(precision=10, scale=2)",
    "'list<int8>'", "field(x, int8, nullable=false, metadata={k: v})", "map<utf8, int64, keys_sorted=true>",
    "map<utf8, int64, keyssorted=true>", "field(x, dictionary<int8, utf8>, dictid=3, DictIsOrdered=true)",
    "Double Precision", "TIMESTAMP(3) WITH TIME ZONE",
])
def test_look_aheads_read_alike_across_a_long_text(member):
    alone = DataType.from_str(f"struct<{member if member.startswith('field') else 'x: ' + member}>").field_at(0)
    for lead in range(0, 70):
        fields = [f"f{i}: int8" for i in range(lead)]
        fields.append(member if member.startswith("field") else f"x: {member}")
        read = DataType.from_str("struct<" + ", ".join(fields) + ">")
        assert read.field_at(lead) == alone, lead


# Keywords are compared loosely: ASCII bytes without case or separators, and
# past the first non-ASCII character through the Unicode fold, which lowers
# the Kelvin sign to "k" but keeps a dotted capital I or a combining mark
# apart from the plain letters.
@pytest.mark.parametrize("text, same_as", [
    ("dictionary<\u212aey: int8, Value: utf8>", "dictionary<int8, utf8>"),
    ("map<int8, utf8, \u212aeys-Sorted=true>", "map<int8, utf8, keys_sorted=true>"),
    ("struct<a: int8 RE-QUIRED>", "struct<a: int8 not null>"),
    ("struct<fi-eld(a, int8)>", "struct<a: int8>"),
    ("double precision\u0301", None),
    ("struct<f\u0130eld(a, int8)>", None),
    ("struct<a: int8 requ\u0130red>", None),
    ("timestamp(3) w\u0130th time zone", None),
    ("double precisio", None),
    ("double precisions", None),
])
def test_keywords_fold_as_names_do(text, same_as):
    if same_as is None:
        with pytest.raises(ValueError):
            DataType.from_str(text)
    else:
        assert DataType.from_str(text) == DataType.from_str(same_as)


# The zone words after a timestamp's brackets decide its zone: "with time
# zone" makes it UTC and "without time zone" naive, whatever zone the
# brackets named; without the words the named zone stays.
@pytest.mark.parametrize("text, written", [
    ("timestamp(6, 'America/New_York') with time zone", 'datetime64(us,"UTC")'),
    ('Timestamp(Microsecond, Some("+05:30")) with time zone', 'datetime64(us,"UTC")'),
    ("timestamp(3, 'Europe/Paris') without time zone", "datetime64(ms)"),
    ("timestamp(6, 'America/New_York')", 'datetime64(us,"America/New_York")'),
])
def test_zone_words_after_the_brackets_decide_the_zone(text, written):
    assert str(DataType.from_str(text)) == written
