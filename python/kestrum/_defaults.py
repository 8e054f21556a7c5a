"""The Python annotation that stands for a kestrum data type or field.

`DataType.default_pyhint` calls `_default_pyhint_from_datatype` and
`Field.default_pyhint` calls `_default_pyhint_from_field`, each with a copy of
the object. The answer is the annotation a value of that type is read as in
Python: `int` for every integer, `str` for texts and codes, `bytes` for byte
layouts and geometries (their WKB), the `datetime` types for dates, times
and durations, `list[T]` for series, `dict[K, V]` for maps and
`dict[str, typing.Any]` for structs; a nullable field adds `| None`.
Annotations are cached per data type text.
"""

from __future__ import annotations

import datetime
import decimal
import functools
import typing
import uuid

from kestrum import _native

__all__ = ["_default_pyhint_from_datatype", "_default_pyhint_from_field"]

_NONE_TYPE = type(None)

_BY_ID = {
    "null": _NONE_TYPE,
    "boolean": bool,
    "date32": datetime.date,
    "date64": datetime.date,
    "time32": datetime.time,
    "time64": datetime.time,
    "datetime64": datetime.datetime,
    "duration32": datetime.timedelta,
    "duration64": datetime.timedelta,
    "uuid": uuid.UUID,
    "version": _native.Version,
    "geometry": bytes,
    "geography": bytes,
}

_BY_KIND = {
    "integer": int,
    "floating": float,
    "decimal": decimal.Decimal,
    "text": str,
    "code": str,
    "bytes": bytes,
}

_SERIES = frozenset({"serie", "large_serie", "serie_view", "large_serie_view", "fixed_size_serie"})


def _child(document: dict) -> _native.DataType:
    return _native.DataType.from_dict(document["dtype"])


@functools.lru_cache(maxsize=1024)
def _hint_of_text(text: str) -> object:
    return _hint(_native.DataType.from_str(text))


def _hint(dtype: _native.DataType) -> object:
    found = _BY_ID.get(dtype.id)
    if found is not None:
        return found
    found = _BY_KIND.get(dtype.kind)
    if found is not None:
        return found
    ident = dtype.id
    if ident == "dictionary":
        return _hint_of_text(str(dtype.dictionary_value))
    document = dtype.into_dict()
    if ident in _SERIES:
        return list[_hint_of_text(str(_child(document["field"])))]
    if ident in ("map", "sorted_map"):
        key, value = document["entries"]["dtype"]["fields"]
        return dict[_hint_of_text(str(_child(key))), _hint_of_text(str(_child(value)))]
    if ident == "run_end_encoded":
        return _hint_of_text(str(_child(document["values"])))
    if ident == "union":
        members = tuple(_hint_of_text(str(_child(member["field"]))) for member in document["fields"])
        return typing.Union[members] if members else typing.Any
    if ident == "struct":
        return dict[str, typing.Any]
    return typing.Any


def _default_pyhint_from_datatype(dtype: _native.DataType) -> object:
    """The annotation a value of `dtype` is read as."""
    return _hint_of_text(str(dtype))


def _default_pyhint_from_field(field) -> object:
    """The annotation of the field's data type; `| None` when nullable."""
    hint = _default_pyhint_from_datatype(field.dtype)
    return typing.Optional[hint] if field.nullable else hint
