"""Dataclasses read as fields and fields read back as dataclasses."""

from __future__ import annotations

import dataclasses
import datetime
import typing

import pytest

from kestrum._native import DataType, Field


@dataclasses.dataclass
class Leg:
    price: float
    venue: str | None


@dataclasses.dataclass
class Order:
    id: int
    when: datetime.datetime
    tags: list[str]
    leg: Leg
    hedge: typing.Optional[Leg]


def test_dataclass_reads_as_a_struct_field_with_nested_classes():
    root = Field.from_value(Order)
    assert root == Field.from_value(Order(1, datetime.datetime(2026, 1, 1), [], Leg(1.0, None), None))
    assert root.name == "Order" and not root.nullable and root.is_struct
    assert [c.name for c in root] == ["id", "when", "tags", "leg", "hedge"]
    assert root.field("id").dtype == DataType.from_str("int64")
    assert root.field("tags").dtype == DataType.from_str("serie(utf8)")
    leg, hedge = root.field("leg"), root.field("hedge")
    assert leg.is_struct and not leg.nullable and hedge.nullable
    assert [c.name for c in leg] == ["price", "venue"] and leg.field("venue").nullable
    assert root.python.class_metadata.import_path == f"{__name__}.Order"
    assert leg.python.class_metadata.import_path == f"{__name__}.Leg"


def test_field_reads_back_as_a_cached_dataclass():
    root = Field.from_value(Order)
    cls = root.into_dataclass()
    assert dataclasses.is_dataclass(cls) and cls.__name__ == "Order"
    assert [f.name for f in dataclasses.fields(cls)] == ["id", "when", "tags", "leg", "hedge"]
    assert root.into_dataclass() is cls
    nested = dataclasses.fields(cls)[3].type
    assert dataclasses.is_dataclass(nested) and [f.name for f in dataclasses.fields(nested)] == ["price", "venue"]
    named = root.into_dataclass("Renamed", module="pkg.models")
    assert named.__name__ == "Renamed" and named.__module__ == "pkg.models"
    # Names that are not identifiers still give a usable class.
    odd = Field("r", DataType.from_fields([Field("a b", "int64", False), Field("class", "utf8", True)]), False)
    assert [f.name for f in dataclasses.fields(odd.into_dataclass())] == ["a_b", "field_class"]


def test_self_referring_dataclass_is_refused():
    @dataclasses.dataclass
    class Node:
        value: int
        next: "Node | None"

    with pytest.raises(TypeError, match="refers to itself"):
        Field.from_value(Node)
