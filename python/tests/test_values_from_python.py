"""Python values converted to native values with no target type: the kind
follows from the value alone (the structural documents of data types are read
through this conversion)."""
import collections
import decimal
import enum
import types
import uuid

import pytest


class Colour(enum.Enum):
    RED = 1


class Text(str):
    pass


CASES = [
    (None, "Null"),
    (True, "Boolean(Boolean(true))"),
    (5, "Int64(Int64(5))"),
    (2**63 - 1, "Int64(Int64(9223372036854775807))"),
    (-2**63, "Int64(Int64(-9223372036854775808))"),
    (2**63, "UInt64(UInt64(9223372036854775808))"),
    (2**64 - 1, "UInt64(UInt64(18446744073709551615))"),
    (2**64, "Int128(Int128(18446744073709551616))"),
    (-2**63 - 1, "Int128(Int128(-9223372036854775809))"),
    (2**127, "UInt128(UInt128(170141183460469231731687303715884105728))"),
    (2**128 - 1, "UInt128(UInt128(340282366920938463463374607431768211455))"),
    (-2**127, "Int128(Int128(-170141183460469231731687303715884105728))"),
    (float("nan"), "Float64(NaN)"),
    (-0.0, "Float64(-0.0)"),
    ("é", 'Utf8String("é")'),
    (Text("sub"), 'Utf8String("sub")'),
    (b"ab", "Binary(0x6162)"),
    (bytearray(b"x"), "Binary(0x78)"),
    (memoryview(b"mv"), "Binary(0x6d76)"),
    ([1, "a", None], 'Serie(Run([Int64(Int64(1)), Utf8String("a"), Null]))'),
    ((1, 2), "Serie(Run([Int64(Int64(1)), Int64(Int64(2))]))"),
    ({3, 1, 2}, "Serie(Run([Int64(Int64(1)), Int64(Int64(2)), Int64(Int64(3))]))"),
    (frozenset({"b", "a"}), 'Serie(Run([Utf8String("a"), Utf8String("b")]))'),
    (collections.deque([2, 1], maxlen=2), "Serie(Run([Int64(Int64(2)), Int64(Int64(1))]))"),
    ({"k": 1}, 'Map(Map([(Utf8String("k"), Int64(Int64(1)))]))'),
    ({"1": 1, 1: 2}, 'Map(Map([(Utf8String("1"), Int64(Int64(1))), (Int64(Int64(1)), Int64(Int64(2)))]))'),
    (types.MappingProxyType({"a": 1}), 'Map(Map([(Utf8String("a"), Int64(Int64(1)))]))'),
    (collections.Counter("aab"), 'Map(Map([(Utf8String("a"), Int64(Int64(2))), (Utf8String("b"), Int64(Int64(1)))]))'),
    (range(3), "Serie(Run([Int64(Int64(0)), Int64(Int64(3)), Int64(Int64(1))]))"),
    (slice(None, 5), "Serie(Run([Null, Int64(Int64(5)), Null]))"),
    (decimal.Decimal("1.50"), "Decimal128(Decimal128 { coefficient: 150, scale: 2 })"),
    (decimal.Decimal("-0.5"), "Decimal128(Decimal128 { coefficient: -5, scale: 1 })"),
    (decimal.Decimal("1E+3"), "Decimal128(Decimal128 { coefficient: 1, scale: -3 })"),
    (decimal.Decimal("NaN"), "Float64(NaN)"),
    (uuid.UUID(int=1), 'Utf8String("00000000-0000-0000-0000-000000000001")'),
    (Colour.RED, "Int64(Int64(1))"),
]


@pytest.mark.parametrize("value, text", CASES, ids=repr)
def test_values_convert_by_their_python_type(t, value, text):
    assert t.scalar_text(value) == text


# Values near the edges of the common leaf forms (one-digit ints, inline
# text, ASCII text, bool against int) on top of every case above.
SEQUENCE_ITEMS = CASES + [
    (False, "Boolean(Boolean(false))"),
    (2**30 - 1, "Int64(Int64(1073741823))"),
    (2**30, "Int64(Int64(1073741824))"),
    (-2**30, "Int64(Int64(-1073741824))"),
    (-2**30 - 1, "Int64(Int64(-1073741825))"),
    ("", 'Utf8String("")'),
    ("x" * 24, 'Utf8String("' + "x" * 24 + '")'),
    ("caf\u00e9 \u2603", 'Utf8String("caf\u00e9 \u2603")'),
    (1.5, "Float64(1.5)"),
]


@pytest.mark.parametrize("value, text", SEQUENCE_ITEMS, ids=repr)
def test_an_item_of_a_list_or_tuple_converts_as_it_does_alone(t, value, text):
    assert t.scalar_text([value]) == f"Serie(Run([{text}]))"
    assert t.scalar_text((value, value)) == f"Serie(Run([{text}, {text}]))"
    assert t.scalar_text([(value,)]) == f"Serie(Run([Serie(Run([{text}]))]))"


@pytest.mark.parametrize("leaf", [7, "a", None, 0.5, True])
@pytest.mark.parametrize("container", [list, tuple])
def test_depth_limit_holds_for_a_leaf_at_the_bottom(t, leaf, container):
    def nested(levels):
        value = container([leaf])
        for _ in range(levels - 1):
            value = container([value])
        return value
    # 128 containers hold their leaf 128 levels below the root, as the JSON
    # and YAML readers give it back and the writers take it; one more level
    # is refused.
    assert t.scalar_text(nested(128)).count("Serie(") == 128
    with pytest.raises(ValueError) as info:
        t.scalar_text(nested(129))
    assert str(info.value) == "Python value exceeds the 128-level codec limit"


def nested_lists(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


def test_shared_containers_convert_and_cycles_are_refused(t):
    shared = [1]
    assert t.scalar_text([shared, shared]) == "Serie(Run([Serie(Run([Int64(Int64(1))])), Serie(Run([Int64(Int64(1))]))]))"
    assert t.scalar_text([nested_lists(30)] * 2).count("Serie(") == 2 * 31 + 1
    cyclic = []
    cyclic.append(cyclic)
    through_dict = {"k": []}
    through_dict["k"].append(through_dict)
    # A cycle closed far below its first container, past the short path
    # searched in place, and one closed between two deep containers.
    deep = []
    inner = deep
    for _ in range(40):
        inner.append([])
        inner = inner[0]
    inner.append(deep)
    deep_inner = []
    inner = deep_inner
    for _ in range(30):
        inner.append([])
        inner = inner[0]
    inner.append(deep_inner[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0][0])
    for value in (cyclic, through_dict, deep, [[[shared, shared]]] * 20 + [deep_inner]):
        with pytest.raises(ValueError) as info:
            t.scalar_text(value)
        assert str(info.value) == "cyclic Python values cannot be serialized"


def test_depth_limit(t):
    assert t.scalar_text(nested_lists(127)).count("Serie(") == 128
    with pytest.raises(ValueError) as info:
        t.scalar_text(nested_lists(128))
    assert str(info.value) == "Python value exceeds the 128-level codec limit"


@pytest.mark.parametrize("value, error, message", [
    ({Colour.RED: 1, 1: 2}, ValueError, "invalid value data at byte 1: mapping contains a duplicate key"),
    (object(), TypeError, "unsupported value type builtins.object; use a dataclass, mapping, or supported scalar"),
    (iter([]), TypeError,
     "unsupported value type builtins.list_iterator; use a dataclass, mapping, or supported scalar"),
    (decimal.Decimal("1E+200"), OverflowError, "decimal exponent 200 has no scale in -128..=127"),
    # Integers past 128 bits are refused: as text they would read back as a
    # string, not the number they were.
    (2**128, OverflowError, "integer does not fit the 128 bits a scalar integer holds"),
    (-2**127 - 1, OverflowError, "integer does not fit the 128 bits a scalar integer holds"),
    ([1, 10**40], OverflowError, "integer does not fit the 128 bits a scalar integer holds"),
    ("\ud800", UnicodeEncodeError, None),
])
def test_refusals(t, value, error, message):
    with pytest.raises(error) as info:
        t.scalar_text(value)
    if message is not None:
        assert str(info.value) == message


def test_a_container_changed_by_its_own_conversion_is_refused(t):
    # Converting a member may run Python code (a Decimal subclass's
    # as_tuple); a dict or set that it resizes fails as Python's own walk
    # would, never as a crash or a torn read.
    class Growing(decimal.Decimal):
        target = None

        def as_tuple(self):
            if isinstance(self.target, dict):
                self.target[len(self.target)] = 0
            else:
                self.target.add(len(self.target) + 100)
            return super().as_tuple()

    for container in ({}, set()):
        value = Growing("1")
        Growing.target = container
        if isinstance(container, dict):
            container["k"] = value
        else:
            container.add(value)
        with pytest.raises(RuntimeError, match="changed size during iteration"):
            t.scalar_text(container)
