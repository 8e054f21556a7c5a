"""Python type hints read as kestrum data types and fields.

`DataType.from_pyhint`, `DataType(hint)` and every argument that takes a data
type call `datatype_from_pyhint` for a value that is neither a `DataType`,
data type text nor an Arrow type; `Field.from_pyhint` calls
`field_from_pyhint`.

The mapping covers the built-in scalar types, the date and time types of
`datetime`, `uuid.UUID` and `Version`, sequences (`list[T]`, `tuple[T, ...]`,
`set[T]`, `collections.abc.Sequence[T]`, ...) as series of their item type,
mappings (`dict[K, V]`, `collections.abc.Mapping[K, V]`) as maps, and
`typing.Annotated[T, dtype]`, whose first `DataType` (or data type text) in
the annotations wins over `T`. `Optional[T]` and `T | None` read as `T`: a
data type has no nullability of its own; `field_from_pyhint` makes such a
field nullable. A hint that names no data type raises `TypeError`.
"""

from __future__ import annotations

import collections
import collections.abc
import datetime
import decimal
import types
import typing
import uuid

from kestrum import _native

__all__ = ["datatype_from_pyhint", "field_from_pyhint"]

_NONE_TYPE = type(None)

# Exact types only: bool is an int and datetime a date, each with its own kind.
_SCALAR_TEXT = {
    _NONE_TYPE: "null",
    bool: "boolean",
    int: "int64",
    float: "float64",
    str: "utf8",
    bytes: "binary",
    bytearray: "binary",
    datetime.datetime: "datetime64(us)",
    datetime.date: "date32",
    datetime.time: "time64(us)",
    datetime.timedelta: "duration64(us)",
    uuid.UUID: "uuid",
    _native.Version: "version",
}

_SEQUENCE_ORIGINS = frozenset({
    list, set, frozenset, collections.deque,
    collections.abc.Sequence, collections.abc.MutableSequence, collections.abc.Set,
    collections.abc.MutableSet, collections.abc.Collection, collections.abc.Iterable,
})

_MAPPING_ORIGINS = frozenset({
    dict, collections.OrderedDict, collections.defaultdict,
    collections.abc.Mapping, collections.abc.MutableMapping,
})

# Nested hints such as list[list[...]] recurse once per level; the data type
# limit itself is far below this.
_MAX_DEPTH = 200


def _refuse(hint: object) -> typing.NoReturn:
    raise TypeError(f"cannot infer a kestrum DataType from the type hint {hint!r}")


def _split_optional(hint: object) -> tuple[object, bool]:
    """The hint without None in a union, and whether None was there."""
    origin = typing.get_origin(hint)
    if origin is typing.Union or origin is types.UnionType:
        args = typing.get_args(hint)
        rest = tuple(arg for arg in args if arg is not _NONE_TYPE and arg is not None)
        if len(rest) == len(args):
            return hint, False
        if not rest:
            return _NONE_TYPE, True
        if len(rest) == 1:
            return rest[0], True
        return typing.Union[rest], True
    return hint, False


def _datatype(hint: object, depth: int) -> _native.DataType:
    if depth > _MAX_DEPTH:
        raise TypeError(f"type hint nests deeper than {_MAX_DEPTH} levels")
    if isinstance(hint, _native.DataType):
        return hint
    if isinstance(hint, str):
        return _native.DataType.from_str(hint)
    if hint is None:
        hint = _NONE_TYPE
    hint, _ = _split_optional(hint)
    origin = typing.get_origin(hint)
    if origin is typing.Annotated:
        inner, *annotations = typing.get_args(hint)
        for annotation in annotations:
            if isinstance(annotation, (_native.DataType, str)):
                return _datatype(annotation, depth + 1)
        return _datatype(inner, depth + 1)
    if origin is typing.Union or origin is types.UnionType:
        raise TypeError(
            f"cannot infer a kestrum DataType from the type hint {hint!r}: a union of several types "
            "has no single data type; annotate it with typing.Annotated[..., DataType]")
    if origin is None:
        try:
            text = _SCALAR_TEXT.get(hint)
        except TypeError:  # an unhashable hint
            _refuse(hint)
        if text is not None:
            return _native.DataType.from_str(text)
        if hint is decimal.Decimal:
            raise TypeError(
                "decimal.Decimal carries no precision; annotate it with "
                "typing.Annotated[decimal.Decimal, DataType.decimal(precision, scale)]")
        _refuse(hint)
    args = typing.get_args(hint)
    if origin is tuple:
        if len(args) == 2 and args[1] is Ellipsis:
            return _serie(args[0], depth)
        _refuse(hint)
    if origin in _SEQUENCE_ORIGINS and len(args) == 1:
        return _serie(args[0], depth)
    if origin in _MAPPING_ORIGINS and len(args) == 2:
        key = _datatype(args[0], depth + 1)
        value = _datatype(args[1], depth + 1)
        return _native.DataType.from_str(f"map({key},{value})")
    _refuse(hint)


def _serie(item: object, depth: int) -> _native.DataType:
    return _native.DataType.from_str(f"serie({_datatype(item, depth + 1)})")


def datatype_from_pyhint(hint: object) -> _native.DataType:
    """The data type a Python type hint stands for; TypeError when none."""
    return _datatype(hint, 0)


def field_from_pyhint(name: str, hint: object, metadata: object = None):
    """A field named `name` of the hint's data type, nullable when the hint
    admits None (`Optional[T]`, `T | None`, `None`)."""
    inner, nullable = _split_optional(_NONE_TYPE if hint is None else hint)
    if typing.get_origin(inner) is typing.Annotated:
        nullable = nullable or _split_optional(typing.get_args(inner)[0])[1]
    nullable = nullable or inner is _NONE_TYPE
    return _native.Field(name, _datatype(inner, 0), nullable, metadata)
