"""DataType documents in YAML and TOML: what we write reads back to the same
data type and, in PyYAML and tomllib, to the same structure into_dict gives."""
import json
import tomllib

import pytest
import yaml

from kestrum._native import DataType

TYPES = ["int64", "struct<a: int64, b: list<utf8>>", "map<utf8, float64>", "decimal(10, 2)",
         "datetime64(ns, UTC)", "struct<x: struct<y: list<struct<z: bool>>>>"]


@pytest.mark.parametrize("text", TYPES)
def test_documents_round_trip_and_read_in_the_peers(text):
    dt = DataType.from_str(text)
    structure = json.loads(json.dumps(dt.into_dict()))
    for indent in ((), (None,), (4,)):
        written = dt.into_yaml(*() if not indent else (), **({"indent": indent[0]} if indent else {}))
        assert DataType.from_yaml(written) == dt
        assert yaml.safe_load(written) == structure
    written = dt.into_toml()
    assert DataType.from_toml(written) == dt
    assert tomllib.loads(written) == structure


def test_refusals():
    with pytest.raises(ValueError):
        DataType.from_yaml("type: nosuchtype\n")
    with pytest.raises(ValueError):
        DataType.from_toml("type = [")
    with pytest.raises(TypeError):
        DataType.from_yaml(b"type: int64")
