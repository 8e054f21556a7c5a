"""Python values into Scalar objects and back: the kind each value takes, the
Python value it gives back, and the values refused on the way."""
import collections
import copy
import dataclasses
import datetime as dt
import decimal
import enum
import pathlib
import pickle
import typing
import uuid
import zoneinfo

import pytest

from kestrum._native import DataType, Expression, Filter, Plan, Scalar, Selector, Term

UTC = dt.timezone.utc
PLUS_ONE = dt.timezone(dt.timedelta(hours=1))
PARIS = zoneinfo.ZoneInfo("Europe/Paris")
D = decimal.Decimal


class Small(enum.IntEnum):
    ONE = 1


class Word(enum.StrEnum):
    A = "a"


class One(enum.Enum):
    V = 1


class Pair(enum.Enum):
    XY = (1, 2)


Point = collections.namedtuple("Point", ["y", "x"])


@dataclasses.dataclass
class Row:
    name: str
    size: int
    label: typing.ClassVar[str] = "row"
    seed: dataclasses.InitVar[int] = 0


class Plain:
    def __init__(self):
        self.b = 2
        self.a = [1]


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self):
        self.a = 1


# (value, kind, what as_py answers)
ROUND_TRIPS = [
    (None, "null", None),
    (True, "boolean", True),
    (2**63 - 1, "i64", 2**63 - 1),
    (-2**63, "i64", -2**63),
    (2**63, "u64", 2**63),
    (2**64 - 1, "u64", 2**64 - 1),
    (2**64, "i128", 2**64),
    (-2**127, "i128", -2**127),
    (2**127, "u128", 2**127),
    (2**128 - 1, "u128", 2**128 - 1),
    (-0.0, "f64", -0.0),
    (float("inf"), "f64", float("inf")),
    ("é", "string", "é"),
    (b"\x00ab", "bytes", b"\x00ab"),
    (bytearray(b"xy"), "bytes", b"xy"),
    (D("1.50"), "d128", D("1.50")),
    (D("-0.005"), "d128", D("-0.005")),
    (D("1E+3"), "d128", D("1E+3")),
    (D("9" * 38), "d128", D("9" * 38)),
    (D("9" * 39), "d256", D("9" * 39)),
    (D("-" + "9" * 76), "d256", D("-" + "9" * 76)),
    (D("1E+128"), "d128", D("1E+128")),
    (D("1E-127"), "d128", D("1E-127")),
    (dt.date(1970, 1, 1), "date32", dt.date(1970, 1, 1)),
    (dt.date(1, 1, 1), "date32", dt.date(1, 1, 1)),
    (dt.date(9999, 12, 31), "date32", dt.date(9999, 12, 31)),
    (dt.time(0, 0), "time64", dt.time(0, 0)),
    (dt.time(23, 59, 59, 999999), "time64", dt.time(23, 59, 59, 999999)),
    (dt.datetime(1970, 1, 1), "datetime64", dt.datetime(1970, 1, 1)),
    (dt.datetime(1969, 12, 31, 23, 59, 59, 999999), "datetime64", dt.datetime(1969, 12, 31, 23, 59, 59, 999999)),
    (dt.datetime.min, "datetime64", dt.datetime.min),
    (dt.datetime.max, "datetime64", dt.datetime.max),
    (dt.datetime(2024, 7, 1, 12, tzinfo=UTC), "datetime64", dt.datetime(2024, 7, 1, 12, tzinfo=UTC)),
    (dt.datetime(2024, 7, 1, 12, tzinfo=PARIS), "datetime64", dt.datetime(2024, 7, 1, 12, tzinfo=PARIS)),
    (dt.datetime(2024, 1, 1, 12, tzinfo=PARIS), "datetime64", dt.datetime(2024, 1, 1, 12, tzinfo=PARIS)),
    (dt.datetime(1970, 1, 1, 1, tzinfo=PLUS_ONE), "datetime64",
     dt.datetime(1970, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1), "+01:00"))),
    (dt.timedelta(minutes=35), "duration32", dt.timedelta(minutes=35)),
    (dt.timedelta(minutes=36), "duration64", dt.timedelta(minutes=36)),
    (dt.timedelta(microseconds=-1), "duration32", dt.timedelta(microseconds=-1)),
    (dt.timedelta(days=-5, seconds=3), "duration64", dt.timedelta(days=-5, seconds=3)),
    (complex(1, -2), "serie", [1.0, -2.0]),
    (pathlib.PurePosixPath("/tmp/a b"), "string", "/tmp/a b"),
    (uuid.UUID(int=255), "string", "00000000-0000-0000-0000-0000000000ff"),
    (Term("a  +  1"), "string", "a + 1"),
    (Filter("x > 1"), "string", "x > 1"),
    (Selector("a"), "string", "a"),
    (Plan("select a where x > 1"), "string", "select a where x > 1"),
    (Expression("where x > 1"), "string", "where x > 1"),
    (Small.ONE, "i64", 1),
    (Word.A, "string", "a"),
    (Pair.XY, "serie", [1, 2]),
    ([1, "a", None], "serie", [1, "a", None]),
    ((1, (2,)), "serie", [1, [2]]),
    ({3, 1, 2}, "serie", [1, 2, 3]),
    (collections.deque([2, 1]), "serie", [2, 1]),
    (range(0, 10, 2), "serie", [0, 10, 2]),
    ({"k": [1, {"n": None}], 2: b"v"}, "map", {"k": [1, {"n": None}], 2: b"v"}),
    ({(1, 2): "t"}, "map", {(1, 2): "t"}),
    (collections.OrderedDict(b=1, a=2), "map", {"b": 1, "a": 2}),
    (collections.defaultdict(list, {"k": [1]}), "map", {"k": [1]}),
    (Point(y=1, x=2), "struct", {"x": 2, "y": 1}),
    (Row("r", 3), "struct", {"name": "r", "size": 3}),
    (Plain(), "struct", {"a": [1], "b": 2}),
    (Slotted(), "struct", {"a": 1}),
    ([Row("r", 1), Point(0, 0)], "serie", [{"name": "r", "size": 1}, {"x": 0, "y": 0}]),
]


@pytest.mark.parametrize("value, kind, back", ROUND_TRIPS, ids=repr)
def test_python_values_round_trip(value, kind, back):
    s = Scalar.from_(value)
    assert s.kind == kind
    answer = s.as_py()
    assert answer == back
    assert type(answer) is type(back)
    if isinstance(back, dt.datetime) and back.tzinfo is not None:
        assert answer.utcoffset() == back.utcoffset()
        assert answer.tzname() == back.tzname()
    if isinstance(back, float):
        assert str(answer) == str(back)  # keeps the sign of zero


@pytest.mark.parametrize("value, count, unit, zone", [
    (dt.date(1970, 1, 2), 1, "d", "NAIVE"),
    (dt.date(1, 1, 1), -719162, "d", "NAIVE"),
    (dt.time(0, 0, 1), 1_000_000, "us", "NAIVE"),
    (dt.datetime(1970, 1, 1, 1, tzinfo=PLUS_ONE), 0, "us", "+01:00"),
    (dt.datetime(1970, 1, 1, tzinfo=UTC), 0, "us", "UTC"),
    (dt.datetime(1970, 1, 1, 1, tzinfo=PARIS), 0, "us", "Europe/Paris"),
    (dt.timedelta(minutes=35), 2_100_000_000, "us", "NAIVE"),
])
def test_temporal_values_count_from_the_epoch(value, count, unit, zone):
    s = Scalar.from_(value)
    assert (s.count, s.unit, s.zone) == (count, unit, zone)


def test_nan_and_zone_offsets_read_back():
    assert Scalar.from_(float("nan")).as_py() != Scalar.from_(float("nan")).as_py()  # still NaN
    assert Scalar.from_(D("NaN")).kind == "f64"
    paris = Scalar.from_(dt.datetime(2024, 7, 1, 12, tzinfo=PARIS)).as_py()
    assert paris.tzinfo == PARIS and paris.hour == 12
    utc = Scalar.from_(dt.datetime(2024, 7, 1, tzinfo=UTC)).as_py()
    assert utc.tzinfo is UTC


def test_scalars_inside_values_are_taken_whole():
    inner = Scalar.decimal(5, 2)
    s = Scalar.from_([inner, {"k": inner}])
    assert s.as_py() == [D("0.05"), {"k": D("0.05")}]
    assert Scalar.from_(inner) == inner


def test_dataclass_declared_fields():
    @dataclasses.dataclass
    class Declared:
        a: int
        b: int
    Declared.__kestrum_scalar_fields__ = ("ignored", (dataclasses.fields(Declared)[1],))
    assert Scalar.from_(Declared(1, 2)).as_py() == {"b": 2}
    Declared.__kestrum_scalar_fields__ = ("ignored", ())
    assert Scalar.from_(Declared(1, 2)).as_py() == {}
    Declared.__kestrum_scalar_fields__ = ("ignored", [1])  # not a tuple: the dataclass fields count
    assert Scalar.from_(Declared(1, 2)).as_py() == {"a": 1, "b": 2}


def test_slots_set_in_the_attribute_dictionary_count_once():
    class Both:
        __slots__ = ("a", "__dict__")

    value = Both()
    value.__dict__["a"] = "from dict"
    assert Scalar.from_(value).as_py() == {"a": "from dict"}


def generator():
    yield 1


def cyclic_dataclass():
    row = Row("r", 0)
    row.size = row
    return row


def cyclic_object():
    value = Plain()
    value.a = [value]
    return value


def odd_attribute_name():
    value = Plain()
    value.__dict__[1] = "x"
    return value


def nested(levels):
    value = None
    for _ in range(levels):
        value = [value]
    return value


UNSUPPORTED = "unsupported value type {}; use a dataclass, mapping, or supported scalar"
TOO_WIDE = "integer does not fit the 128 bits a scalar integer holds"


@pytest.mark.parametrize("value, error, message", [
    # Values with no fields of their own are refused, not taken as empty records.
    (generator(), TypeError, UNSUPPORTED.format("builtins.generator")),
    (object(), TypeError, UNSUPPORTED.format("builtins.object")),
    (Row, TypeError, UNSUPPORTED.format("builtins.type")),
    (len, TypeError, UNSUPPORTED.format("builtins.builtin_function_or_method")),
    (2**128, OverflowError, TOO_WIDE),
    (-2**127 - 1, OverflowError, TOO_WIDE),
    ({"k": 10**50}, OverflowError, TOO_WIDE),
    (cyclic_dataclass(), ValueError, "cyclic Python values cannot be serialized"),
    (cyclic_object(), ValueError, "cyclic Python values cannot be serialized"),
    (odd_attribute_name(), TypeError, "record attribute names must be strings"),
    (nested(129), ValueError, "Python value exceeds the 128-level codec limit"),
    (dt.time(1, tzinfo=UTC), ValueError,
     "invalid record value at $: time64 timezone must be NAIVE because its datatype has no timezone"),
    (dt.timedelta(days=106751991, seconds=14454, microseconds=775808), OverflowError,
     "timedelta exceeds the microseconds a duration counts"),
    (D("1E+129"), OverflowError, "decimal exponent 129 has no scale in -128..=127"),
    (D("1E-128"), OverflowError, "decimal exponent -128 has no scale in -128..=127"),
    (D("9" * 77), OverflowError, "decimal coefficient exceeds the 256 bits D256 holds"),
    (D("sNaN"), ValueError, None),
    ({One.V: 1, 1: 2}, ValueError, "invalid value data at byte 1: mapping contains a duplicate key"),
])
def test_refusals(value, error, message):
    with pytest.raises(error) as info:
        Scalar.from_(value)
    if message is not None:
        assert str(info.value) == message


def test_the_deepest_value_converts_and_timedelta_edges():
    assert Scalar.from_(nested(127)).kind == "serie"
    longest = dt.timedelta(days=106751991, seconds=14454, microseconds=775807)
    assert Scalar.from_(longest).as_py() == longest


class Items(collections.abc.Mapping):
    def __init__(self, pairs):
        self.pairs = pairs

    def __getitem__(self, key):
        raise KeyError(key)

    def __len__(self):
        return len(self.pairs)

    def __iter__(self):
        return iter(k for k, _ in self.pairs)

    def items(self):
        return iter(self.pairs)


@pytest.mark.parametrize("pairs, error, message", [
    ([[1, 2]], TypeError, None),
    ([(1, 2, 3)], TypeError, "a mapping items() iterator must yield key/value pairs"),
    ([(1, "a"), (Pair.XY, "b"), ((1, 2), "c")], ValueError,
     "invalid value data at byte 2: mapping contains a duplicate key"),
])
def test_mapping_items_are_checked(pairs, error, message):
    with pytest.raises(error) as info:
        Scalar.from_(Items(pairs))
    if message is not None:
        assert str(info.value) == message


def test_mappings_keep_their_iteration_order():
    assert list(Scalar.from_(Items([("b", 1), ("a", 2)])).as_py()) == ["b", "a"]


def test_keys_equal_in_python_but_not_as_scalars_collide_on_the_way_back():
    s = Scalar.from_(Items([(1, "int"), (1.0, "float")]))
    assert len(s) == 2
    with pytest.raises(ValueError, match="distinct encoded mapping keys collide under Python equality"):
        s.as_py()


@pytest.mark.parametrize("count, unit, back", [
    (1500, "ns", dt.timedelta(microseconds=1)),
    (-1, "ns", dt.timedelta(microseconds=-1)),
    (86_400_001, "ms", dt.timedelta(days=1, milliseconds=1)),
    (3, "d", dt.timedelta(days=3)),
])
def test_durations_restate_in_microseconds(count, unit, back):
    assert Scalar.duration(count, unit).as_py() == back


# ---- The Scalar class -------------------------------------------------------------


def test_the_class_is_not_called_directly():
    with pytest.raises(TypeError):
        Scalar()


@pytest.mark.parametrize("coefficient, scale, kind, unscaled", [
    (5, 0, "d128", 5),
    (" -7 ", 2, "d128", -7),
    ("1" * 61, 0, "d256", int("1" * 61)),
    (-(2**127), 3, "d128", -(2**127)),
])
def test_decimal_constructor(coefficient, scale, kind, unscaled):
    s = Scalar.decimal(coefficient, scale)
    assert (s.kind, s.unscaled, s.scale) == (kind, unscaled, scale)


@pytest.mark.parametrize("coefficient, error", [(True, TypeError), (1.5, TypeError), ("12a", OverflowError),
                                                ("9" * 80, OverflowError)])
def test_decimal_constructor_refusals(coefficient, error):
    with pytest.raises(error):
        Scalar.decimal(coefficient)


@pytest.mark.parametrize("count, unit, kind", [(2**31, "ms", "duration64"), (5, "s", "duration32"),
                                               (-2**31, "us", "duration32")])
def test_duration_constructor(count, unit, kind):
    s = Scalar.duration(count, unit)
    assert (s.kind, s.count, s.zone) == (kind, count, "NAIVE")


def test_duration_refuses_interval_units():
    with pytest.raises(ValueError, match="duration32 requires a fixed temporal unit$"):
        Scalar.duration(5, "year_month")


def test_from_struct():
    s = Scalar.from_struct([("b", 1), ("a", [2])])
    assert [x.as_py() for x in s] == [[2], 1]
    assert Scalar.from_struct({"z": None}).as_py() == {"z": None}
    with pytest.raises(ValueError, match="at byte 1: record contains a duplicate field name"):
        Scalar.from_struct([("a", 1), ("a", 2)])
    with pytest.raises(TypeError, match="record field names must be str"):
        Scalar.from_struct({1: 2})
    with pytest.raises(TypeError):
        Scalar.from_struct([["a", 1]])
    with pytest.raises(ValueError):
        Scalar.from_struct([("a", 1, 2)])


@pytest.mark.parametrize("value, length, truth", [
    ("text", 0, True),
    ("  OFF ", 0, False),
    ("yes", 0, True),
    ({}, 0, False),
    ({"k": 0}, 1, False),
    ({"k": 0, "j": 2}, 2, True),
    ([0, None], 2, False),
    (None, 0, False),
    (0.0, 0, False),
    (b"", 0, False),
    (Point(0, 1), 2, True),
])
def test_length_and_truth(value, length, truth):
    s = Scalar.from_(value)
    assert len(s) == length
    assert bool(s) is truth


def test_identity_getters_and_accessors():
    s = Scalar.from_(2**64)
    assert (s.kind, s.id, s.family, s.is_integer(), s.is_number(), s.as_int()) == \
        ("i128", "int128", "integer", True, True, 2**64)
    assert s.as_float() is None and s.as_str() is None and s.count is None and s.unscaled is None
    assert Scalar.from_("x").as_str() == "x"
    assert Scalar.from_(b"x").as_bytes() == b"x"
    assert Scalar.from_(True).as_bool() is True
    assert Scalar.from_(None).is_null()
    assert Scalar.from_([1]).is_container() and not Scalar.from_(1).is_container()


def test_comparison_copies_and_pickling():
    one = Scalar.from_(1)
    assert one == Scalar.from_(1) and one != Scalar.from_(2) and one < Scalar.from_(2)
    assert (one == 1) is False
    with pytest.raises(TypeError):
        one < 1
    values = [Scalar.from_(v) for v in ([1, {"k": D("1.5")}], dt.datetime(2024, 1, 1, tzinfo=PARIS), "x" * 5000)]
    for s in values:
        assert pickle.loads(pickle.dumps(s)) == s
        assert copy.copy(s) == s and copy.deepcopy(s) == s
        assert Scalar.from_value_bytes(memoryview(s.into_value_bytes())) == s
    with pytest.raises(ValueError):
        Scalar.from_value_bytes(b"")


def test_iteration_yields_children():
    assert [x.as_py() for x in Scalar.from_([1, "a"])] == [1, "a"]
    assert [x.as_py() for x in Scalar.from_({"k": 1, "j": 2})] == ["k", "j"]
    assert list(Scalar.from_(5)) == []
    it = iter(Scalar.from_([1, 2, 3]))
    next(it)
    assert it.__length_hint__() == 2
    assert type(it).__doc__ == "Owning lazy iterator over exact native children."
    assert type(it).__length_hint__.__doc__ == "What is left to walk"


# ---- Arithmetic ----------------------------------------------------------------------


@pytest.mark.parametrize("compute, expected", [
    (lambda: Scalar.from_(1) + 2, 3),
    (lambda: 1 - Scalar.from_(3), -2),
    (lambda: Scalar.from_(7) % 4, 3),
    (lambda: Scalar.from_(7) / 2, 3),
    (lambda: Scalar.from_(1.5) * 2, 3.0),
    (lambda: Scalar.from_("a") + "b", "ab"),
    (lambda: Scalar.from_(None) + 1, None),
    (lambda: Scalar.from_(D("1.25")) + D("0.5"), D("1.75")),
    (lambda: Scalar.from_(dt.datetime(2024, 1, 2)) - dt.datetime(2024, 1, 1), dt.timedelta(days=1)),
    (lambda: Scalar.from_(dt.datetime(2024, 1, 1)) + dt.timedelta(hours=1), dt.datetime(2024, 1, 1, 1)),
    (lambda: Scalar.from_(2).add(3), 5),
    (lambda: Scalar.from_(2).subtract(3), -1),
    (lambda: Scalar.from_(2).multiply(Scalar.from_(3)), 6),
    (lambda: Scalar.from_(9).divide(3), 3),
    (lambda: Scalar.from_(9).remainder(4), 1),
    (lambda: -Scalar.from_(4), -4),
    (lambda: abs(Scalar.from_(-4)), 4),
    (lambda: Scalar.from_(2**64 - 1).negate(), -(2**64 - 1)),
    (lambda: Scalar.from_(-2.5).absolute(), 2.5),
])
def test_arithmetic(compute, expected):
    answer = compute()
    assert isinstance(answer, Scalar)
    assert answer.as_py() == expected


@pytest.mark.parametrize("compute, error", [
    (lambda: Scalar.from_(2**63 - 1) + 1, OverflowError),
    (lambda: Scalar.from_(1) / 0, ZeroDivisionError),
    (lambda: Scalar.from_(1) % 0, ZeroDivisionError),
    (lambda: Scalar.from_("a") - "b", TypeError),
    (lambda: Scalar.from_(D("1")) + 1.5, TypeError),
    (lambda: Scalar.from_(dt.datetime(2024, 1, 1, tzinfo=UTC)) - dt.datetime(2024, 1, 1), TypeError),
    (lambda: -Scalar.from_(-2**63), OverflowError),
    (lambda: -Scalar.from_(2**128 - 1), TypeError),
    (lambda: abs(Scalar.from_("x")), TypeError),
    (lambda: Scalar.from_(1) + object(), TypeError),
    (lambda: Scalar.from_(1) // 2, TypeError),
])
def test_arithmetic_refusals(compute, error):
    with pytest.raises(error):
        compute()


# ---- Navigation and persistent edits --------------------------------------------------


THREE = Scalar.from_(["a", "b", "c"])


@pytest.mark.parametrize("index, expected", [(0, "a"), (-1, "c"), (-3, "a"), (-4, None), (3, None), (True, "b")])
def test_at(index, expected):
    found = THREE.at(index)
    assert (found.as_py() if found is not None else None) == expected


@pytest.mark.parametrize("index, error", [(-4, IndexError), (3, IndexError), (True, TypeError), ("0", TypeError),
                                          (2**64, OverflowError)])
def test_subscription_refusals(index, error):
    with pytest.raises(error) as info:
        THREE[index]
    if error is IndexError:
        assert info.value.args == (index,)


def test_keys_across_widths_and_kinds():
    mapping = Scalar.from_({1: "one", "k": [1, 2]})
    wide = Scalar.from_({2**64: "wide"})
    assert mapping[1].as_py() == "one" and mapping.get(1.5) is None
    assert wide.get(Scalar.decimal(2**64)) is None  # a decimal is not an integer key
    assert (1 in mapping, 2 in mapping, 2 in mapping["k"], 3 in mapping["k"]) == (True, False, True, False)
    assert mapping.has("k") and not THREE.has("z") and THREE.has("b")
    with pytest.raises(KeyError) as info:
        mapping[(1, 2)]
    assert info.value.args == ((1, 2),)
    with pytest.raises(TypeError, match="^string values do not have keys$"):
        Scalar.from_("text").get("k")
    with pytest.raises(TypeError, match="struct keys must be str"):
        Scalar.from_(Point(1, 2))[0]


def test_get_or_and_paths():
    record = Scalar.from_(Row("r", 3)).set("missing", None)
    assert record.get_or("missing", 7).as_py() == 7
    assert record.get_or("name", 7).as_py() == "r"
    assert Scalar.from_(5).get_or("x", "d").as_py() == "d"
    with pytest.raises(TypeError):
        record.get_or(1, 7)
    nested = Scalar.from_({"a": {"b": [10, {"c": "deep"}]}})
    assert nested.path("a.b.1.c").as_py() == "deep"
    assert nested.path("a..b.+1.c").as_py() == "deep"
    assert nested.path("a.b.-1") is None and nested.path("a.x") is None
    assert nested.path("") == nested
    assert Scalar.path.__doc__ == "Walk a dotted mapping/record/sequence path."


def test_persistent_edits():
    record = Scalar.from_(Point(1, 2))
    changed = record.set("x", "new")
    assert changed.as_py() == {"x": "new", "y": 1} and record.as_py() == {"x": 2, "y": 1}
    assert record.remove("absent") == record
    assert record.remove("x").as_py() == {"y": 1}
    mapping = Scalar.from_({1: "a", "k": "b"})
    assert mapping.set(1, "z").as_py() == {1: "z", "k": "b"}
    assert list(mapping.set(2, "c").as_py()) == [1, "k", 2]
    assert mapping.remove("k").as_py() == {1: "a"}
    # A key equal to a stored key of another width replaces only the child.
    narrow = DataType("map<int8, int64>").scalar({1: 2, 3: 4}).set(1, 9)
    assert [key.kind for key in narrow.keys()] == ["i8", "i8"] and narrow.as_py() == {1: 9, 3: 4}
    with pytest.raises(ValueError, match="expected a mapping to set a key on, got serie$"):
        THREE.set("k", 1)
    with pytest.raises(ValueError, match="expected a mapping to remove a key from, got serie$"):
        THREE.remove("k")
    with pytest.raises(TypeError, match="remove\\(\\) key must be str"):
        mapping.remove(1)


def test_entry_iterators():
    record = Scalar.from_(Point(1, 2))
    assert [k.kind for k in record.keys()] == ["string", "string"]
    assert [k.as_py() for k in record.keys()] == ["x", "y"]
    assert [v.as_py() for v in record.values()] == [2, 1]
    assert [(k.as_py(), v.as_py()) for k, v in Scalar.from_({1: "a", 2: "b"}).items()] == [(1, "a"), (2, "b")]
    assert list(THREE.keys()) == [] and list(THREE.items()) == []
    items = Scalar.from_({"k": 1}).items()
    assert items.__length_hint__() == 1 and isinstance(next(items)[0], Scalar)


@pytest.mark.parametrize("value, empty", [(None, False), ({}, True), (Plain(), False), ([], True), ("", False)])
def test_is_empty(value, empty):
    assert Scalar.from_(value).is_empty() is empty


# ---- Tagged state (repr and _from_pickle) ------------------------------------------------


@pytest.mark.parametrize("value", [v for v, _, _ in ROUND_TRIPS] + [float("nan")], ids=repr)
def test_repr_evaluates_back(value):
    s = Scalar.from_(value)
    text = repr(s)
    assert text.startswith("Scalar._from_pickle((")
    assert eval(text) == s
    assert str(s) == text


@pytest.mark.parametrize("value, state", [
    (5, ("i64", 5)),
    (None, ("null",)),
    (1.0, ("f64", 4607182418800017408)),
    (-0.0, ("f64", 9223372036854775808)),
    (D("1.23"), ("d128", ("123", 2))),
    ([1, None], ("serie", (("i64", 1), ("null",)))),
    ({"a": 1}, ("map", ((("string", "a"), ("i64", 1)),))),
    (Point(y=1, x=2), ("struct", (("x", ("i64", 2)), ("y", ("i64", 1))))),
    (dt.date(1970, 1, 2), ("date32", (1, "d", "NAIVE"))),
])
def test_written_states(value, state):
    assert repr(Scalar.from_(value)) == f"Scalar._from_pickle({state!r})"


@pytest.mark.parametrize("state, answer", [
    (("f32", 0x7FC00001), ("f32", 0x7FC00000)),
    (("duration64", (1, "d", "NAIVE")), None),
    (("interval", (1, 0, 0, "year_month")), None),
    (("interval", (0, 0, 2_000_000, "day_time")), None),
    (("LIST", (("i8", 1),)), ("serie", (("i8", 1),))),
    (("Serie", (("i8", 1),)), ("serie", (("i8", 1),))),
    (("serie", ()), None),
    (("map", ()), None),
    (("struct", ()), None),
    (("sorted_map", ((("i8", 1), ("null",)),)), None),
    (("variant", (bytearray(b"\x01\x00\x00"), [12, 1])), ("variant", (b"\x01\x00\x00", b"\x0c\x01"))),
    (("string", ("fixed_ascii", 3, "abc")), None),
    (("bytes", ("fixed_binary", 2, b"ab")), None),
    (("uuid", "00000000-0000-0000-0000-000000000001"), None),
    (("datetime64", (2**31, "ms", "UTC")), None),
    (("timezone", "Europe/Paris"), None),
    (("figi", "BBG000BLNNH6"), None),
    (("figi", "bbg000blnnh6"), ("figi", "BBG000BLNNH6")),
    (("figi", "BBG000blnnH6\x00\x00"), ("figi", "BBG000BLNNH6")),
    (("country", "FR\x00"), ("country", "FR")),
])
def test_states_read(state, answer):
    assert repr(Scalar._from_pickle(state)) == f"Scalar._from_pickle({(answer or state)!r})"


def nested_states(levels):
    state = ("serie", ())
    for _ in range(levels):
        state = ("serie", (state,))
    return state


@pytest.mark.parametrize("state, error, message", [
    (("null", None), ValueError, "null Scalar state has no payload"),
    (("i8",), ValueError, 'Scalar pickle tag "i8" requires a payload'),
    (["i8", 1], TypeError, "Scalar pickle state must be a tagged tuple"),
    (("i8", 1, 2), ValueError, "Scalar pickle state must contain a tag and optional payload"),
    (("i8", 128), OverflowError, None),
    (("u8", -1), OverflowError, None),
    (("i8", 1.5), TypeError, None),
    (("f16", 65536), OverflowError, None),
    (("d32", ("2147483648", 0)), OverflowError, "D32 coefficient is out of range"),
    (("d32", (" 1", 0)), OverflowError, "D32 coefficient is out of range"),
    (("d32", (1, 0)), TypeError, "Scalar decimal state must be (coefficient, scale)"),
    (("d32", ("1", 128)), TypeError, "Scalar decimal state must be (coefficient, scale)"),
    (("date32", [1, "d", "NAIVE"]), TypeError, "'list' object is not an instance of 'tuple'"),
    (("date32", (1, "d", "NAIVE", 0)), TypeError, "Scalar temporal state must be (count, unit, timezone)"),
    (("date32", (2**31, "d", "NAIVE")), OverflowError, None),
    (("datetime64", (2**63, "ms", "UTC")), OverflowError, None),
    (("datetime64", (1.0, "ms", "UTC")), TypeError, None),
    (("datetime64", (1, b"ms", "UTC")), TypeError, None),
    (("datetime64", (1, "fortnight", "No/Where")), ValueError,
     "invalid time unit expression at byte 0: unknown temporal resolution or interval layout"),
    (("date32", (1, "ms", "NAIVE")), ValueError, "invalid record value at $: date32 unit must be day"),
    (("time32", (1, "s", "UTC")), ValueError,
     "invalid record value at $: time32 timezone must be NAIVE because its datatype has no timezone"),
    (("datetime64", (1, "d", "UTC")), ValueError, "invalid record value at $: datetime64 requires an Arrow time unit"),
    (("interval", (0, 1, 0, "year_month")), ValueError,
     "invalid record value at $: Interval components do not fit the selected layout"),
    (("interval", (0, 0, 1_500_000, "day_time")), ValueError,
     "invalid record value at $: Interval components do not fit the selected layout"),
    (("interval", (0, 0, 0, "ms")), ValueError,
     "invalid record value at $: Interval components do not fit the selected layout"),
    (("STRUCT", ()), ValueError, 'unknown Scalar pickle tag "STRUCT"'),
    (("map", (("i8",),)), ValueError, "Scalar mapping entries must have length two"),
    (("map", ("x",)), TypeError, "Scalar mapping entries must be pairs"),
    (("map", (("i8", 1),)), TypeError, "Scalar pickle state must be a tagged tuple"),
    (("map", ((("i8", 1), ("null",)), (("i8", 1), ("null",)))), ValueError,
     "invalid value data at byte 1: mapping contains a duplicate key"),
    (("struct", (("a", ("null",)), ("a", ("null",)))), ValueError, None),
    (("bytes", bytearray(b"x")), TypeError, "Scalar byte state must be bytes or (layout, fixed, bytes)"),
    (("geospatial", b"\x01"), ValueError, None),
    (("country", "FRA"), ValueError, None),
    (("mic", "XPÄR"), ValueError, None),
    (("figi", "BBG000BLNNH5"), ValueError,
     'invalid figi datatype: the check digit does not close the identifier, got "BBG000BLNNH5"'),
    (("figi", "bsg000000007"), ValueError, 'invalid figi datatype: expected a non-reserved prefix, got "bsg000000007"'),
    (("figi", "BBG000BLNNH"), ValueError, 'invalid figi datatype: expected twelve characters, got "BBG000BLNNH"'),
    (("figi", "BBG000BLNNH6X"), ValueError, None),
    (("uuid", "not-a-uuid"), ValueError, None),
    (("bloomberg", ""), ValueError, None),
    (("bloomberg", "\x00\x00"), ValueError, 'invalid bloomberg datatype: expected a securities identifier, got ""'),
    (nested_states(129), ValueError, "Scalar pickle state exceeds 128 levels"),
])
def test_state_refusals(state, error, message):
    with pytest.raises(error) as info:
        Scalar._from_pickle(state)
    if message is not None:
        assert str(info.value) == message


def test_state_depth_limit_admits_128_levels():
    assert Scalar._from_pickle(nested_states(128)).kind == "serie"


# A geometry read back from its value bytes (the state it pickles as) is
# checked as well-formed WKB, as one read from its tagged state is.
@pytest.mark.parametrize("restore", [Scalar._from_pickle, Scalar.from_value_bytes])
@pytest.mark.parametrize("kind_byte", [b"\xb1", b"\xb2"], ids=["geometry", "geography"])
def test_geometry_value_bytes_are_checked_as_wkb(restore, kind_byte):
    with pytest.raises(ValueError) as info:
        restore(b"\x00" + kind_byte + b"\x00\x02\x01\x09")
    assert str(info.value) == "invalid wkb data at byte 1: expected 4 bytes of geometry type code, got 1"
    point = Scalar._from_pickle(("geospatial", b"\x01\x01\x00\x00\x00" + b"\x00" * 14 + b"\xf0?"))
    again = pickle.loads(pickle.dumps(point))
    assert again == point and again.into_value_bytes() == point.into_value_bytes()


@pytest.mark.parametrize("make, payload", [
    (lambda: Scalar.from_(True), b"\x01"),
    (lambda: Scalar.from_(-2), b"\xfe" + b"\xff" * 7),
    (lambda: Scalar.from_(2**64), b"\x00" * 8 + b"\x01" + b"\x00" * 7),
    (lambda: Scalar.from_(1.5), b"\x00" * 6 + b"\xf8?"),
    (lambda: Scalar._from_pickle(("f16", 0x3C00)), b"\x00<"),
    (lambda: Scalar._from_pickle(("d32", ("-2", 0))), b"\xfe\xff\xff\xff"),
    (lambda: Scalar.from_(D("-1.5")), b"\xf1" + b"\xff" * 15),
    (lambda: Scalar.decimal("1" * 61), int("1" * 61).to_bytes(32, "little", signed=True)),
    (lambda: Scalar.from_(dt.date(1970, 1, 2)), b"\x01\x00\x00\x00"),
    (lambda: Scalar.duration(-1, "s"), b"\xff\xff\xff\xff"),
    (lambda: Scalar._from_pickle(("interval", (1, 2, 3, "month_day_nano"))),
     b"\x01\x00\x00\x00\x02\x00\x00\x00\x03" + b"\x00" * 7),
    (lambda: Scalar._from_pickle(("uuid", "00010203-0405-0607-0809-0a0b0c0d0e0f")), bytes(range(16))),
    (lambda: Scalar._from_pickle(("timezone", "Europe/Paris")), b"Europe/Paris"),
    (lambda: Scalar.from_("é"), "é".encode()),
    (lambda: Scalar.from_(b"xy"), b"xy"),
    (lambda: Scalar.from_(None), None),
    (lambda: Scalar._from_pickle(("version", "1.2")), None),
    (lambda: Scalar.from_([1]), None),
    (lambda: Scalar.from_({"a": 1}), None),
])
def test_value_payload_bytes(make, payload):
    assert make().as_value_bytes() == payload


@pytest.mark.parametrize("dtype, text", [("fixed_ascii(4)", "ab"), ("sized_ascii(5)", "ab"), ("fixed_utf8(3)", "ab"),
                                         ("sized_cp1252(2)", "ab"), ("fixed_binary(4)", "abcd"),
                                         ("sized_binary(4)", "ab")])
def test_a_value_of_a_sized_layout_infers_its_own_width(dtype, text):
    from kestrum._native import DataType, Field

    value = Field("v", dtype).scalar(text)
    assert value.dtype == DataType.from_str(dtype)
    exported = value.into_arrow_scalar()
    assert exported.type == Field("v", dtype).into_arrow().type



@pytest.mark.parametrize("root, schema, rows", [
    # Rows already in the root's form, with nulls and a sequence member.
    ("struct<a: int64, b: utf8, c: float64, l: serie<int64>>",
     [("a", "int64"), ("b", "utf8"), ("c", "float64"), ("l", "list<int64>")],
     [(1, "x" * 30, 0.5, [1, 2]), (None, None, None, None), (2**40, "\u00e9", -0.0, [])]),
    # Rows laid out through a coercion: a narrower integer, here and one
    # struct down.
    ("struct<a: int32, c: float64>", [("a", "int32"), ("c", "float64")], [(1, None), (-5, 1.0)]),
    ("struct<a: int64, s: struct<x: int8>>", [("a", "int64"), ("s", "struct<x: int8>")], [(1, (2,)), (3, None)]),
])
def test_tuple_rows_into_a_batch_match_pyarrow(root, schema, rows):
    import pyarrow as pa

    from kestrum._native import Field

    types = {"int64": pa.int64(), "int32": pa.int32(), "utf8": pa.utf8(), "float64": pa.float64(),
             "list<int64>": pa.list_(pa.int64()), "struct<x: int8>": pa.struct([("x", pa.int8())])}
    peer = pa.schema([(name, types[kind]) for name, kind in schema])
    dicts = [dict(zip(peer.names, row)) for row in rows]
    batch = Scalar.from_(rows).into_arrow_batch(Field("row", root, False))
    assert batch.equals(pa.RecordBatch.from_pylist(dicts, schema=peer))


def test_a_nan_member_is_laid_out_as_a_nan():
    from kestrum._native import Field

    batch = Scalar.from_([(float("nan"), 1.0)]).into_arrow_batch(Field("row", "struct<a: float64, b: float64>", False))
    assert [x != x for x in batch.column(0).to_pylist()] == [True] and batch.column(1).to_pylist() == [1.0]


@pytest.mark.parametrize("rows, message", [
    ([(1, 2)], "struct requires 3 fields, got 2 values"),
    ([(1,)], "struct requires 3 fields, got 1 values"),
    ([(1, "x", 0.5, 4)], "struct requires 3 fields, got 4 values"),
    ([(1, "x", 0.5), 1], "expected struct sequence, got i64"),
    ([(1, "x", 0.5), None], "non-nullable field received null"),
])
def test_rows_that_do_not_fit_the_root_are_refused(rows, message):
    from kestrum._native import Field

    with pytest.raises(ValueError) as info:
        Scalar.from_(rows).into_arrow_batch(Field("row", "struct<a: int64, b: utf8, c: float64>", False))
    assert str(info.value) == "invalid record value at $.row: " + message


# Numbers of different kinds order by kind first: every integer before every
# float, every float before every decimal, whatever their values.
@pytest.mark.parametrize("lower, higher", [
    (1000, 0.5),
    (-1, -1.0),
    (1e300, decimal.Decimal("0")),
    (float("nan"), decimal.Decimal("-1")),
])
def test_numbers_of_different_kinds_order_by_kind(lower, higher):
    low, high = Scalar.from_(lower), Scalar.from_(higher)
    assert low < high and high > low and low != high
    assert sorted([high, low]) == [low, high]


@pytest.mark.parametrize("method, doing", [
    (Scalar.add, "Add"),
    (Scalar.subtract, "Subtract"),
    (Scalar.multiply, "Multiply by"),
    (Scalar.divide, "Divide by"),
    (Scalar.remainder, "Take the remainder by"),
])
def test_arithmetic_methods_say_what_they_do(method, doing):
    assert method.__doc__ == f"{doing} an inferred Python/native value through the core's checked rules."
    assert method.__text_signature__ == "($self, other)"
