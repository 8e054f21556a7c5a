"""Nulls under fields that are not nullable: every write door refuses them
alike - a single file, a plain folder, a partitioned tree, by overwrite,
append or merge, at the top and below (list items, map values, struct
children) - and a read that declares a stored nullable column required gives
its nulls the column's default and says so."""
import logging

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import IOBase, RecordOptions

PARQUET = "application/vnd.apache.parquet"
IPC = "application/vnd.apache.arrow.stream"
AVRO = "application/avro"
EXTENSION = {PARQUET: "parquet", IPC: "arrows", AVRO: "avro"}
REFUSAL = "expected a value for a required column, got null"
PARTITION = {"FIELD:partition": "true"}


def declared(encoding, partitioned):
    options = RecordOptions(encoding)
    fields = [pa.field("id", pa.int64(), nullable=False), pa.field("k", pa.string())]
    if partitioned:
        fields.append(pa.field("p", pa.string(), metadata=PARTITION))
    options.field = pa.schema(fields)
    return options


def rows(partitioned):
    columns = {"id": pa.array([5, None], pa.int64()), "k": ["x", "y"]}
    if partitioned:
        columns["p"] = ["a", "b"]
    return pa.table(columns)


# (the target below tmp_path, whether it is partitioned, the call)
DOORS = {
    "file overwrite": ("one.{ext}", False, lambda h, t, o: h.overwrite_arrow_table(t, options=o)),
    "file append": ("one.{ext}", False, lambda h, t, o: h.append_arrow_table(t, options=o)),
    "folder overwrite": ("folder/", False, lambda h, t, o: h.overwrite_arrow_table(t, options=o)),
    "folder append": ("folder/", False, lambda h, t, o: h.append_arrow_table(t, options=o)),
    "tree overwrite": ("tree/", True, lambda h, t, o: h.overwrite_arrow_table(t, options=o)),
    "tree append": ("tree/", True, lambda h, t, o: h.append_arrow_table(t, options=o)),
    "tree merge": ("tree/", True, lambda h, t, o: h.merge_arrow_table(t, options=o, merge_by="k")),
}


@pytest.mark.parametrize("encoding", [PARQUET, IPC, AVRO])
@pytest.mark.parametrize("door", list(DOORS))
def test_a_null_under_a_required_column_is_refused_by_every_door(tmp_path, door, encoding):
    name, partitioned, write = DOORS[door]
    target = tmp_path / name.format(ext=EXTENSION[encoding])
    handle = IOBase(str(target) + ("/" if name.endswith("/") else ""))
    with pytest.raises(ValueError) as refused:
        write(handle, rows(partitioned), declared(encoding, partitioned))
    assert str(refused.value) == f"invalid record value at $.id: {REFUSAL}"
    assert not [p for p in tmp_path.rglob("*") if p.is_file()]


ITEM = pa.list_(pa.field("item", pa.int32(), nullable=False))
NESTED = {
    "list item": (pa.array([[1], [2, None]], ITEM), "$.c[]"),
    "map value": (pa.MapArray.from_arrays(pa.array([0, 1, 2], pa.int32()), pa.array(["a", "b"]),
                                          pa.array([1, None], pa.int32()),
                                          type=pa.map_(pa.string(), pa.field("value", pa.int32(), nullable=False))),
                  "$.c.entries.value"),
    "list in a struct": (pa.array([{"l": [1]}, {"l": [2, None]}], pa.struct([pa.field("l", ITEM)])), "$.c.l[]"),
}


@pytest.mark.parametrize("suffix", [".arrows", ".arrow", ".parquet", ".avro"])
@pytest.mark.parametrize("mode", ["overwrite", "append"])
@pytest.mark.parametrize("case", list(NESTED))
def test_a_null_under_a_required_nested_member_is_refused_alike(tmp_path, case, mode, suffix):
    column, path = NESTED[case]
    table = pa.table({"c": column})
    target = tmp_path / f"one{suffix}"
    with pytest.raises(ValueError) as refused:
        getattr(IOBase(str(target)), f"{mode}_arrow_table")(table)
    assert str(refused.value) == f"invalid record value at {path}: {REFUSAL}"
    assert not target.exists()


def test_items_a_sliced_list_does_not_reach_are_not_its_values(tmp_path):
    # The null item lies in the part of the values the slice leaves out.
    whole = pa.array([[None], [1, 2], [3]], pa.list_(pa.int32()))
    sliced = pa.ListArray.from_arrays(whole.offsets, whole.values, type=ITEM).slice(1)
    target = tmp_path / "one.arrows"
    IOBase(str(target)).overwrite_arrow_table(pa.table({"c": sliced}))
    assert IOBase(str(target)).read_arrow_reader().read_all().column("c").to_pylist() == [[1, 2], [3]]


@pytest.mark.parametrize("encoding", [PARQUET, IPC, AVRO])
def test_a_tree_stores_the_declared_types_and_nullability(tmp_path, encoding):
    # Rows of other types take the declared ones before they are grouped.
    table = pa.table({"id": pa.array([1, 2], pa.int32()), "k": ["x", "y"], "p": ["a", "b"]})
    handle = IOBase(str(tmp_path / "tree") + "/")
    handle.overwrite_arrow_table(table, options=declared(encoding, True))
    back = handle.read_arrow_reader(options=encoding).read_all()
    assert back.schema.field("id").type == pa.int64()
    assert not back.schema.field("id").nullable
    assert sorted(back.column("id").to_pylist()) == [1, 2]


def test_a_declared_read_of_stored_nulls_says_it_fills_them(tmp_path, caplog):
    path = tmp_path / "peer.parquet"
    pq.write_table(pa.table({"id": pa.array([5, None], pa.int64()), "s": [None, "t"]}), path)
    options = RecordOptions(PARQUET)
    options.field = pa.schema([pa.field("id", pa.int64(), nullable=False), pa.field("s", pa.string(), nullable=False)])
    with caplog.at_level(logging.WARNING, logger="kestrum.record.read"):
        back = IOBase(str(path)).read_arrow_reader(options=options).read_all()
    assert back.to_pydict() == {"id": [5, 0], "s": ["", "t"]}
    said = [r.getMessage() for r in caplog.records if r.name == "kestrum.record.read"]
    assert said == ["stored nulls under the required column $.id are read as its default value"]


def test_a_declared_read_of_stored_values_says_nothing(tmp_path, caplog):
    path = tmp_path / "peer.parquet"
    pq.write_table(pa.table({"id": pa.array([5, 6], pa.int64())}), path)
    options = RecordOptions(PARQUET)
    options.field = pa.schema([pa.field("id", pa.int64(), nullable=False)])
    with caplog.at_level(logging.WARNING, logger="kestrum.record.read"):
        assert IOBase(str(path)).read_arrow_reader(options=options).read_all().column("id").to_pylist() == [5, 6]
    assert not [r for r in caplog.records if r.name == "kestrum.record.read"]
