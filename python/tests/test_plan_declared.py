"""Declared columns: `TRANSFORM:expression`, `TRANSFORM:function` and
`PARTITION:` declarations computed when a batch is applied to their root,
checked against duckdb computing the same expressions; a second application
writes nothing; the metadata gate stores the declarations in canonical form;
and a selector's declared root carries its computed columns back."""

import datetime as dt

import pyarrow as pa
import pytest

from kestrum._native import Field, Plan, Selector

duckdb = pytest.importorskip("duckdb")

SOURCE = pa.table({
    "a": pa.array([1, 2, None, -4], pa.int64()),
    "b": pa.array(["x", None, "yz", "Q"]),
    "ts": pa.array([dt.datetime(2020, 1, 1), dt.datetime(2024, 5, 6, 7), None, dt.datetime(1999, 12, 31)],
                   pa.timestamp("us")),
})

DECLARED = [
    (pa.field("c", pa.int64(), metadata={"TRANSFORM:expression": "a*2+1"}), "a * 2 + 1"),
    (pa.field("u", pa.string(), metadata={"TRANSFORM:function": "UPPER", "TRANSFORM:sources": '["b"]'}), "upper(b)"),
    (pa.field("l", pa.int64(), metadata={"TRANSFORM:expression": "length(b) + a"}), "length(b) + a"),
    (pa.field("year", pa.int32(), metadata={"PARTITION:transform": "year", "PARTITION:sources": '["ts"]'}),
     "cast(year(ts) as int)"),
]


def root_of(fields):
    return Field.from_arrow(pa.field("row", pa.struct(list(fields)), False))


def test_declared_columns_match_duckdb():
    root = root_of(list(SOURCE.schema) + [f for f, _ in DECLARED])
    batch = SOURCE.to_batches()[0]
    out = root.apply_arrow_batch(batch, transform=True)
    t = SOURCE
    sql = "select *, " + ", ".join(f"{e} as {f.name}" for f, e in DECLARED) + " from t"
    assert out.to_pylist() == duckdb.sql(sql).arrow().read_all().to_pylist()
    # A second application finds every computed column holding values.
    assert root.apply_arrow_batch(out, transform=True).equals(out)
    # A present column with values is left alone, nulls and all.
    kept = out.set_column(3, "c", pa.array([7, None, None, None], pa.int64()))
    assert root.apply_arrow_batch(kept, transform=True).column("c").to_pylist() == [7, None, None, None]
    # The partition view computes the declarations alone, without a cast.
    assert root.partition.apply_arrow_batch(batch).column("year").to_pylist() == [2020, 2024, None, 1999]


def test_metadata_gate_canonical_declarations():
    f = Field("c", "int64", metadata={"TRANSFORM:expression": "a+b", "TRANSFORM:function": "Upper"})
    assert f.metadata["TRANSFORM:expression"] == "a + b"
    assert f.metadata["TRANSFORM:function"] == "upper"
    with pytest.raises(ValueError, match=r'invalid metadata value for "TRANSFORM:expression".*at byte'):
        Field("c", "int64", metadata={"TRANSFORM:expression": "a +"})
    with pytest.raises(ValueError, match=r'invalid metadata value for "TRANSFORM:function"'):
        Field("c", "int64", metadata={"TRANSFORM:function": "nosuch"})


def test_selector_declared_roots_round_trip():
    root = Field.from_arrow(pa.field("row", pa.struct(list(SOURCE.schema)), False))
    s = Selector("a, b, a * 2 as c, upper(b) as u")
    declared = s.into_field(root)
    back = Selector.from_field(declared)
    assert [p.split(" as ")[0] for p in back.projections][2:] == ["a * 2", "upper(b)"]
    assert back.names == ["a", "b", "c", "u"]
    # The declared root computes the same columns the selector publishes.
    out = declared.apply_arrow_batch(SOURCE.select(["a", "b"]).to_batches()[0], transform=True)
    assert out.to_pylist() == s.apply_arrow(SOURCE).to_pylist()


def test_create_plans_declare_computed_columns():
    plan = Plan("create (a int64, a * 10 as d int64)")
    out = plan.apply_arrow(SOURCE)
    assert out.to_pydict() == {"a": [1, 2, None, -4], "d": [10, 20, None, -40]}


def test_partitioned_write_by_year_of_ts_makes_a_hive_tree(tmp_path):
    import pyarrow.dataset as ds
    from kestrum._native import IOBase, RecordOptions
    table = pa.table({
        "id": pa.array(range(6), pa.int64()),
        "ts": pa.array([dt.datetime(2020, 1, 1), dt.datetime(2020, 12, 31, 23), dt.datetime(2021, 6, 1), None,
                        dt.datetime(2024, 2, 29), dt.datetime(1999, 1, 1)], pa.timestamp("us")),
    })
    options = RecordOptions("application/vnd.apache.parquet")
    options.field = pa.schema(list(table.schema) + [pa.field("year", pa.int32(), metadata={
        "FIELD:partition": "true", "PARTITION:transform": "year", "PARTITION:sources": '["ts"]'})])
    root = tmp_path / "tree"
    root.mkdir()
    IOBase(str(root) + "/").overwrite_arrow_table(table, options=options)
    folders = sorted({p.parent.name for p in root.rglob("*.parquet")})
    assert folders == ["year=1999", "year=2020", "year=2021", "year=2024", "year=null"]
    hive = ds.HivePartitioning.discover(null_fallback="null")
    got = ds.dataset(root, format="parquet", partitioning=hive).to_table()
    by_pyarrow = sorted((r["id"], r["year"]) for r in got.select(["id", "year"]).to_pylist())
    t = table
    by_duckdb = sorted(tuple(r.values()) for r in duckdb.sql("select id, cast(year(ts) as int) as year from t")
                       .arrow().read_all().to_pylist())
    assert by_pyarrow == by_duckdb


@pytest.mark.parametrize("stored", ["partitioned", "flat"])
def test_a_create_plan_declaring_its_partition_column_writes_a_hive_tree(tmp_path, stored):
    # The target folder holds leaves, whose encoding the write takes; the
    # plan's own declared column names the folder levels.
    import pyarrow.dataset as ds
    from kestrum._native import IOBase, RecordOptions
    parquet = "application/vnd.apache.parquet"
    root = tmp_path / "tree"
    seed = SOURCE.select(["a", "ts"]).slice(0, 1)
    if stored == "partitioned":
        options = RecordOptions(parquet)
        options.field = pa.schema(list(seed.schema) + [pa.field("year", pa.int32(), metadata={"FIELD:partition": "true"})])
        IOBase(str(root) + "/").overwrite_arrow_table(seed.append_column("year", pa.array([1990], pa.int32())),
                                                     options=options)
    else:
        IOBase(str(root) + "/").overwrite_arrow_table(seed, options=parquet)
    plan = Plan(f"create '{root.as_uri()}/' (a int64, ts timestamp(us), year int32 with ("
                "\"FIELD:partition\" = 'true', \"PARTITION:transform\" = 'year', \"PARTITION:sources\" = '[\"ts\"]'))")
    answer = plan.apply_arrow(SOURCE.select(["a", "ts"]))
    assert answer.num_rows == 0 and answer.column_names == ["a", "ts", "year"]
    # The stored leaf the new rows do not reach stays, emptied.
    kept = "year=1990" if stored == "partitioned" else "tree"
    assert sorted(p.parent.name for p in root.rglob("*.parquet")) == sorted(
        [kept, "year=1999", "year=2020", "year=2024", "year=null"])
    got = ds.dataset(root, format="parquet", partitioning=ds.HivePartitioning.discover(null_fallback="null"))
    by_pyarrow = sorted(((r["a"], r["year"]) for r in got.to_table().to_pylist()), key=repr)
    t = SOURCE
    by_duckdb = sorted((tuple(r.values()) for r in duckdb.sql("select a, cast(year(ts) as int) from t")
                        .arrow().read_all().to_pylist()), key=repr)
    assert by_pyarrow == by_duckdb
