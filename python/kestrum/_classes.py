"""Dataclasses and kestrum fields, both ways.

`Field.from_value` (and every argument that takes a field) calls `field` for a
dataclass class or instance; `Field.into_dataclass` calls
`_dataclass_from_field`; `IOBase.read_records(cls)` calls `from_dict` with the
class its caller passed and each row.

A dataclass reads as a non-nullable struct field named after the class: one
child per dataclass field, in declaration order, from its annotation through
`kestrum._hints.field_from_pyhint`; an annotation naming another dataclass
(or an optional one) becomes a nested struct. The field records the class it
stands for in its Python class metadata.

A non-nullable struct field reads as a dataclass whose fields carry the
children's default annotations (`Field.default_pyhint`); a nested
non-nullable struct becomes a nested dataclass. The classes are cached per
field text, name and module, so the same field always answers the same
class.
"""

from __future__ import annotations

import dataclasses
import functools
import keyword
import types
import typing

from kestrum import _hints, _native

__all__ = ["field", "from_dict"]

_NONE_TYPE = type(None)


def field(cls: object) -> _native.Field:
    """The struct field a dataclass (class or instance) stands for."""
    if not isinstance(cls, type):
        cls = type(cls)
    if not dataclasses.is_dataclass(cls):
        raise TypeError(f"expected a dataclass, got {cls!r}")
    return _field_of_class(cls, ())


def from_dict(cls: type, row: typing.Mapping[str, object]) -> object:
    """An instance of the dataclass `cls` from one row mapping.

    Each init field takes the row's entry of its name (a field the row lacks
    keeps its default); a field annotated with a dataclass (or an optional
    one) builds that class from its nested mapping. Only the classes the
    annotations of `cls` name are ever built.
    """
    if not (isinstance(cls, type) and dataclasses.is_dataclass(cls)):
        raise TypeError(f"expected a dataclass, got {cls!r}")
    return _instance_of(cls, row)


def _instance_of(cls: type, row: typing.Mapping[str, object]) -> object:
    values = {}
    for name, nested in _init_fields(cls):
        if name not in row:
            continue
        value = row[name]
        if nested is not None and isinstance(value, typing.Mapping):
            value = _instance_of(nested, value)
        values[name] = value
    return cls(**values)


@functools.cache
def _init_fields(cls: type) -> tuple[tuple[str, type | None], ...]:
    """The init fields of a dataclass with the dataclass each one nests."""
    hints = typing.get_type_hints(cls, localns={cls.__name__: cls}, include_extras=True)
    return tuple(
        (item.name, _optional_dataclass(hints.get(item.name, item.type))[0])
        for item in dataclasses.fields(cls)
        if item.init
    )


def _optional_dataclass(hint: object) -> tuple[type | None, bool]:
    """The dataclass an annotation names (directly or as Optional), and
    whether None is allowed."""
    origin = typing.get_origin(hint)
    if origin is typing.Union or origin is types.UnionType:
        args = [a for a in typing.get_args(hint) if a is not _NONE_TYPE]
        if len(args) == 1 and len(args) < len(typing.get_args(hint)):
            inner, _ = _optional_dataclass(args[0])
            return inner, True
        return None, False
    if isinstance(hint, type) and dataclasses.is_dataclass(hint):
        return hint, False
    return None, False


def _field_of_class(cls: type, seen: tuple[type, ...]) -> _native.Field:
    if cls in seen:
        raise TypeError(f"dataclass {cls.__qualname__} refers to itself; a field cannot nest without end")
    hints = typing.get_type_hints(cls, localns={cls.__name__: cls}, include_extras=True)
    children = []
    for item in dataclasses.fields(cls):
        hint = hints.get(item.name, item.type)
        nested, nullable = _optional_dataclass(hint)
        if nested is not None:
            inner = _field_of_class(nested, seen + (cls,))
            children.append(_native.Field(item.name, inner.dtype, nullable, dict(inner.metadata)))
        else:
            children.append(_hints.field_from_pyhint(item.name, hint))
    root = _native.Field(cls.__name__, _native.DataType.from_fields(children), False)
    root.python.class_metadata = (cls.__module__, cls.__qualname__, "dataclass")
    return root


def _dataclass_from_field(root: _native.Field, name: str | None = None, module: str | None = None) -> type:
    """The dataclass a non-nullable struct field stands for (cached)."""
    return _dataclass_of(str(root), name, module)


@functools.cache
def _dataclass_of(text: str, name: str | None, module: str | None) -> type:
    root = _native.Field.from_str(text)
    class_name = name if name is not None else _identifier(root.name, "Record")
    items = []
    for child in root:
        attribute = _identifier(child.name, "field")
        if child.is_struct and not child.nullable:
            hint: object = _dataclass_of(str(child), None, module)
        else:
            hint = child.default_pyhint()
        items.append((attribute, hint))
    made = dataclasses.make_dataclass(class_name, items)
    if module is not None:
        made.__module__ = module
    return made


def _identifier(text: str, fallback: str) -> str:
    """A Python identifier for a field name: the name itself when it is one."""
    if text.isidentifier() and not keyword.iskeyword(text):
        return text
    cleaned = "".join(c if c.isalnum() or c == "_" else "_" for c in text)
    if not cleaned or not cleaned.isidentifier() or keyword.iskeyword(cleaned):
        cleaned = f"{fallback}_{cleaned}" if cleaned else fallback
    return cleaned
