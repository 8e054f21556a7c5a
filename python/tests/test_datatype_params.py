import copy
import ctypes
import pickle

import pytest

from kestrum._native import BytesParameters as BP
from kestrum._native import DataType
from kestrum._native import StringParameters as SP


def xxh3_64(data: bytes) -> int:
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(data, len(data))


STRINGS = [
    # arguments, layout, charset, bound, fixed, max, str
    ((), "utf8", "utf-8", None, None, None, "utf8"),
    (("Large-String",), "large_utf8", "utf-8", None, None, None, "large_utf8"),
    (("large_string", "us-ascii"), "large_ascii", "us-ascii", None, None, None, "large_ascii"),
    (("utf8", None, 10), "sized_utf8", "utf-8", 10, None, 10, "sized_utf8(10)"),
    (("fixed_ascii", None, 12), "fixed_ascii", "us-ascii", 12, 12, None, "fixed_ascii(12)"),
    (("windows1252",), "cp1252", "windows-1252", None, None, None, "cp1252"),
    (("string", "windows-1252", 3), "sized_cp1252", "windows-1252", 3, None, 3, "sized_cp1252(3)"),
    (("Character Varying",), "utf8", "utf-8", None, None, None, "utf8"),
]


@pytest.mark.parametrize("args, layout, charset, bound, fixed, maximum, text", STRINGS)
def test_string_parameters(args, layout, charset, bound, fixed, maximum, text):
    p = SP(*args)
    assert (p.layout, p.charset, p.bound, p.fixed, p.max, str(p)) == (layout, charset, bound, fixed, maximum, text)
    # the canonical name reads back to the same value
    assert SP(p.layout, bound=p.bound) == p


BYTES = [
    ((), "binary", None, None, None, "binary"),
    (("fixed_size_binary", 16), "fixed_binary", 16, 16, None, "fixed_binary(16)"),
    (("BYTEA",), "binary", None, None, None, "binary"),
    (("binary", 64), "sized_binary", 64, None, 64, "sized_binary(64)"),
    (("large binary view",), "large_binary_view", None, None, None, "large_binary_view"),
]


@pytest.mark.parametrize("args, layout, bound, fixed, maximum, text", BYTES)
def test_bytes_parameters(args, layout, bound, fixed, maximum, text):
    p = BP(*args)
    assert (p.layout, p.bound, p.fixed, p.max, str(p)) == (layout, bound, fixed, maximum, text)


REFUSALS = [
    (lambda: SP("fixed_ascii"), ValueError, "invalid string datatype: expected fixed_ascii(number), got none"),
    (lambda: SP("fixed_ascii", bound=0), ValueError,
     "invalid string datatype: expected a width of at least one byte, got 0"),
    (lambda: SP("ascii_view", bound=8), ValueError,
     "invalid string datatype: expected no maximum on this layout; a bounded column is sized_ascii(maximum)"),
    (lambda: SP("ascii", "us-ascii"), ValueError,
     'invalid string datatype: expected no charset on ascii, got "us-ascii"; string is the spelling that takes one'),
    (lambda: SP("string", "latin-1"), ValueError,
     "invalid string datatype: expected a charset with a string datatype - utf-8, us-ascii or windows-1252 - "
     "got iso-8859-1"),
    (lambda: SP("bytes"), ValueError, 'invalid string datatype: expected a string layout, got "bytes"'),
    (lambda: SP(bound=4294967296), OverflowError, "out of range integral type conversion attempted"),
    (lambda: SP(bound=-1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: BP("fixed_size_binary"), ValueError, "invalid bytes datatype: expected fixed_binary(number), got none"),
    (lambda: BP("sized_binary"), ValueError, "invalid bytes datatype: expected sized_binary(number), got none"),
    (lambda: BP("binary_view", 2), ValueError,
     "invalid bytes datatype: expected no maximum on this layout; a bounded column is sized_binary(maximum)"),
    (lambda: BP("binary", 0), ValueError, "invalid bytes datatype: expected a width of at least one byte, got 0"),
    (lambda: BP("text"), ValueError, 'invalid bytes datatype: expected a byte layout, got "text"'),
]


@pytest.mark.parametrize("call, error, message", REFUSALS)
def test_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error and str(info.value) == message


@pytest.mark.parametrize("call, name, message", [
    (lambda: SP(1), "layout", "'int' object cannot be converted to 'str'"),
    (lambda: SP("utf8", 1), "charset", "'int' object cannot be converted to 'str'"),
    (lambda: BP(bound="3"), "bound", "'str' object cannot be interpreted as an integer"),
    # A layout defaults to a text, not to None: None is a wrong type, not
    # "use the default".
    (lambda: SP(None), "layout", "'NoneType' object cannot be converted to 'str'"),
    (lambda: SP(layout=None, bound=3), "layout", "'NoneType' object cannot be converted to 'str'"),
    (lambda: BP(None), "layout", "'NoneType' object cannot be converted to 'str'"),
    (lambda: DataType.string(None), "layout", "'NoneType' object cannot be converted to 'str'"),
    (lambda: DataType.bytes(layout=None), "layout", "'NoneType' object cannot be converted to 'str'"),
    (lambda: DataType.string("utf8", None, None).equals(DataType.utf8(), with_metadata=1), "with_metadata",
     "'int' object cannot be converted to 'bool'"),
])
def test_wrong_argument_types_name_the_argument(call, name, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("value, text", [
    (SP("fixed_ascii", bound=12), 'StringParameters("fixed_ascii", bound=12)'),
    (SP(), 'StringParameters("utf8")'),
    (BP("fixed_binary", 16), 'BytesParameters("fixed_binary", 16)'),
    (BP(), 'BytesParameters("binary")'),
])
def test_repr_rebuilds_the_value(value, text):
    assert repr(value) == text
    rebuilt = eval(text, {"StringParameters": SP, "BytesParameters": BP})
    assert rebuilt == value and rebuilt.stable_hash() == value.stable_hash()


@pytest.mark.parametrize("value", [SP(), SP("large_string", "us-ascii"), SP("sized_cp1252", bound=7),
                                   BP(), BP("fixed_binary", 5)])
def test_copies_pickles_and_hashes(value):
    for other in (copy.copy(value), copy.deepcopy(value), pickle.loads(pickle.dumps(value))):
        assert type(other) is type(value) and other == value and other is not value
        assert hash(other) == hash(value) and other.stable_hash() == value.stable_hash()
    assert value.stable_hash() == xxh3_64(str(value).encode())


def test_reduce_passes_the_canonical_name():
    assert SP("varchar", bound=9).__reduce__() == (SP, ("sized_utf8", None, 9))
    assert SP("Large-String", "us-ascii").__reduce__() == (SP, ("large_ascii", None, None))
    assert BP("fixed_size_binary", 2).__reduce__() == (BP, ("fixed_binary", 2))


def test_two_spellings_give_equal_equally_hashed_values():
    assert SP("Large-String") == SP("large_utf8") and hash(SP("Large-String")) == hash(SP("large_utf8"))
    assert len({BP("blob"), BP("bytes"), BP("varbinary")}) == 1


def test_total_order():
    chain = [SP("utf8"), SP("sized_utf8", bound=1), SP("sized_utf8", bound=2), SP("ascii")]
    assert all(a < b for a, b in zip(chain, chain[1:]))
    assert sorted(reversed(chain)) == chain
    assert BP("large_binary_view") < BP("fixed_binary", 1) < BP("fixed_binary", 2) < BP("sized_binary", 1)


def test_the_two_classes_never_compare_equal():
    assert (SP() == BP()) is False and (BP() == SP()) is False
    assert SP().__eq__(BP()) is NotImplemented
    with pytest.raises(TypeError):
        SP() < BP()


def test_same_leaf_as_the_data_type_built_from_the_same_arguments():
    for args in (("varchar", None, 10), ("string", "us-ascii", None), ("fixed_string", "windows-1252", 4)):
        assert DataType.string(*args).string_parameters == SP(*args)
        assert str(DataType.string(*args)) == str(SP(*args))


# Type text names a leaf by the same closed table of spellings as the
# constructor: names that merely look like a leaf are no spellings.
@pytest.mark.parametrize("spelling, leaf", [
    ("windows1252_string", "cp1252"),
    ("large_windows1252", "large_cp1252"),
    ("cp1252_string_view", "cp1252_view"),
    ("US-ASCII", "ascii"),
    ("ascii_string", "ascii"),
    ("LargeStringView", "large_utf8_view"),
    ("fixed_ascii_string(3)", "fixed_ascii(3)"),
    ("windows1252stringview", None),
    ("largewindows1252string", None),
    ("usasciistring", None),
    ("large_usascii", None),
    ("fixedusasciistring(3)", None),
])
def test_type_text_spells_string_leaves_as_the_constructor_does(spelling, leaf):
    layout = spelling.split("(")[0]
    if leaf is None:
        with pytest.raises(ValueError, match='unknown datatype'):
            DataType.from_str(spelling)
        with pytest.raises(ValueError, match="expected a string layout, got"):
            SP(layout)
    else:
        assert str(DataType.from_str(spelling)) == leaf
        assert SP(layout, bound=3 if "(" in spelling else None).layout == leaf.split("(")[0]


def test_classes_are_final_values():
    for cls, sig in ((SP, '(layout="string", charset=None, bound=None)'), (BP, '(layout="binary", bound=None)')):
        assert cls.__text_signature__ == sig
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        with pytest.raises(AttributeError):
            cls().layout = "x"
