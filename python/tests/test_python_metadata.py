"""PythonMetadata: validation of the three values together, derived views,
order, hashing and pickling."""
import copy
import ctypes
import pickle
import types

import pytest

from kestrum._native import PythonMetadata

KIND = "invalid metadata value for PYTHON:kind: expected one of field, dataclass, typed_dict, named_tuple, " \
       "enum, newtype, type_alias, class, got "
MODULE = "invalid metadata value for PYTHON:module: expected a dotted Python module path, got "
QUALNAME = "invalid metadata value for PYTHON:qualname: expected a dotted Python qualified name, got "


def test_defaults_and_views():
    d = PythonMetadata("pkg.models", "Order")
    assert (d.kind, d.is_keyword_constructed, d.class_name, d.is_importable) == ("class", False, "Order", True)
    assert d.properties == {"PYTHON:kind": "class", "PYTHON:module": "pkg.models", "PYTHON:qualname": "Order"}
    assert list(d.properties) == ["PYTHON:kind", "PYTHON:module", "PYTHON:qualname"]
    assert str(d) == d.import_path == "pkg.models.Order"
    assert repr(PythonMetadata("pkg.models", "Order", "dataclass")) == \
        'PythonMetadata("pkg.models", "Order", "dataclass")'
    local = PythonMetadata("m", "f.<locals>.C", "dataclass")
    assert (local.class_name, local.is_importable, local.is_keyword_constructed) == ("C", False, True)
    assert PythonMetadata("m", "Outer.Inner").class_name == "Inner"
    assert PythonMetadata("módulo", "Ñame").module == "módulo"


@pytest.mark.parametrize("args, message", [
    (("m", "C", "Class"), KIND + '"Class"'),
    (("", "C", "Class"), KIND + '"Class"'),
    (("", "C"), MODULE + '""'),
    (("pkg.", "C"), MODULE + '"pkg."'),
    (("pkg.import", "C"), MODULE + '"pkg.import"'),
    (("1pkg", "C"), MODULE + '"1pkg"'),
    (("a b", "C"), MODULE + '"a b"'),
    (("m", "class"), QUALNAME + '"class"'),
    (("m", ""), QUALNAME + '""'),
    (("m", "<locals>x"), QUALNAME + '"<locals>x"'),
    (("m", 'a"b'), QUALNAME + '"a\\"b"'),
    (("m" * 300 + ".", "C"), MODULE + "\"" + "m" * 256 + "…\""),
])
def test_validation_messages(args, message):
    with pytest.raises(ValueError) as info:
        PythonMetadata(*args)
    assert str(info.value) == message


def test_arguments_must_be_text():
    with pytest.raises(TypeError):
        PythonMetadata(1, "C")
    with pytest.raises(TypeError):
        PythonMetadata("m", "C", kind=None)


def test_from_type():
    d = PythonMetadata.from_type(int)
    assert (d.module, d.qualname, d.kind) == ("builtins", "int", "class")
    assert PythonMetadata.from_type(int, "enum").kind == "enum"

    for value in (types.SimpleNamespace(__module__=5, __name__="N"), types.SimpleNamespace(__name__="N")):
        with pytest.raises(TypeError, match="^expected a class with a string __module__$"):
            PythonMetadata.from_type(value)
    assert PythonMetadata.from_type(types.SimpleNamespace(__module__="m", __name__="N")).qualname == "N"
    assert PythonMetadata.from_type(
        types.SimpleNamespace(__module__="m", __qualname__=5, __name__="N")).qualname == "N"
    with pytest.raises(TypeError, match="^expected a class with a string __name__ or __qualname__$"):
        PythonMetadata.from_type(types.SimpleNamespace(__module__="m"))
    with pytest.raises(ValueError, match="PYTHON:kind"):
        PythonMetadata.from_type(int, "Enum")


def xxh3_64(data: bytes) -> int:
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(data, len(data))


def test_order_hash_and_pickle():
    assert PythonMetadata("a", "B", "enum") < PythonMetadata("a", "B", "class")
    assert PythonMetadata("a", "Z") < PythonMetadata("b", "A")
    assert PythonMetadata("a", "B") < PythonMetadata("ab", "A")
    assert (PythonMetadata("a", "B") == 1) is False
    with pytest.raises(TypeError):
        PythonMetadata("a", "B") < 1
    d = PythonMetadata("pkg.models", "Order", "dataclass")
    h = d.stable_hash()
    assert h == xxh3_64(b"dataclass:pkg.models.Order")
    signed = h - 2**64 if h >= 2**63 else h
    assert hash(d) == (-2 if signed == -1 else signed)
    assert hash(d) == hash(PythonMetadata("pkg.models", "Order", "dataclass"))
    assert h != PythonMetadata("pkg.models", "Order", "enum").stable_hash()
    back = pickle.loads(pickle.dumps(d))
    assert back == d and back.stable_hash() == h
    assert copy.copy(d) == d and copy.deepcopy(d) == d


# A declaration is built exactly when a field's PYTHON: metadata would hold
# it, so every declaration can be stored on a field: the letters of a recent
# script (U+1123F) and a combining mark that Unicode counts as alphabetic
# (U+0345) are judged alike by both.
@pytest.mark.parametrize("qualname", ["Point", "a\u0345", "a\U0001123f", "a-b"])
def test_a_declaration_is_built_exactly_when_a_field_can_hold_it(qualname):
    import json
    from kestrum._native import Field
    document = {"name": "x", "dtype": {"type": "int8"}, "nullable": True, "metadata": {"PYTHON:qualname": qualname}}
    try:
        Field.from_json(json.dumps(document))
        field_holds = True
    except ValueError:
        field_holds = False
    if field_holds:
        assert PythonMetadata("m", qualname).qualname == qualname
    else:
        with pytest.raises(ValueError, match="^" + QUALNAME):
            PythonMetadata("m", qualname)
