"""Plans over targets: `execute()` from Parquet, Arrow IPC and Avro files on
local paths and on a moto S3 bucket, checked against duckdb; the write verbs
leave what duckdb leaves applying the same statements; and the safety and
fault tables of targets."""

import os
import pickle

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import Plan

duckdb = pytest.importorskip("duckdb")

TABLE = pa.table({
    "id": pa.array(range(12), pa.int64()),
    "x": pa.array([5, None, 12, 3, 40, None, 7, 8, 1, 30, 2, 9], pa.int64()),
    "s": pa.array(["a", "b", None, "c", "d", "e", "f", None, "g", "h", "i", "j"]),
})

QUERIES = [
    ("select id, x * 2 as y from {src} where x > 4 order by y desc, id",
     "select id, x * 2 as y from t where x > 4 order by y desc, id"),
    ("select s from {src} where x is null or x < 3 order by id", "select s from t where x is null or x < 3 order by id"),
    ("select * from {src} order by x nulls first, id limit 4 offset 2",
     "select * from t order by x nulls first, id limit 4 offset 2"),
    ("select id as k from {src} order by id limit 3", "select id as k from t order by id limit 3"),
    ("select id from {src} where s like '%' order by id desc limit 5", "select id from t where s like '%' order by id desc limit 5"),
]


def rows(value):
    if isinstance(value, pa.RecordBatchReader):
        value = value.read_all()
    return value.to_pylist()


def stored(path):
    """The rows a file holds, read by the peers."""
    if path.suffix == ".parquet":
        return duckdb.sql(f"select * from read_parquet('{path}')").arrow().read_all()
    if path.suffix == ".arrows":
        import pyarrow.ipc as ipc
        with ipc.open_stream(path) as r:
            return r.read_all()
    import fastavro
    with open(path, "rb") as f:
        return pa.Table.from_pylist(list(fastavro.reader(f)))


def write_source(path):
    if path.suffix == ".parquet":
        pq.write_table(TABLE, path)
    else:
        Plan(f"create '{path.as_uri()}' (id int64 not null, x int64, s utf8)").apply_arrow(TABLE)


@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
@pytest.mark.parametrize("text, sql", QUERIES)
def test_execute_matches_duckdb(tmp_path, suffix, text, sql):
    path = tmp_path / f"t{suffix}"
    write_source(path)
    t = stored(path)
    assert rows(t) == TABLE.to_pylist()
    got = Plan(text.format(src=f"'{path.as_uri()}'")).execute()
    assert isinstance(got, pa.RecordBatchReader)
    assert rows(got) == rows(duckdb.sql(sql).arrow())


def test_execute_reads_parquet_like_duckdb_read_parquet(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(TABLE, path, row_group_size=3)
    got = Plan(f"select id, s from '{path.as_uri()}' where x between 3 and 12 order by id").execute()
    expected = duckdb.sql(f"select id, s from read_parquet('{path}') where x between 3 and 12 order by id").arrow()
    assert rows(got) == rows(expected)


UPSERT = pa.table({
    "id": pa.array([7, 50, 4], pa.int64()),
    "x": pa.array([70, None, 1], pa.int64()),
    "s": pa.array(["u", "new", None]),
})


def duck_after(statements):
    con = duckdb.connect()
    con.register("src", TABLE)
    con.register("up", UPSERT)
    con.execute("create table t as select * from src")
    con.execute("create table more as select * from src where id < 3")
    for s in statements:
        con.execute(s)
    return con.sql("select * from t order by id, x").arrow().read_all()


def sorted_rows(table):
    return sorted(table.to_pylist(), key=lambda r: (r["id"], r["x"] is None, r["x"] or 0))


@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
def test_writes_leave_what_duckdb_leaves(tmp_path, suffix):
    path = tmp_path / f"t{suffix}"
    url = f"'{path.as_uri()}'"
    Plan(f"create {url} (id int64 not null, x int64, s utf8)").apply_arrow(TABLE)
    assert sorted_rows(stored(path)) == sorted_rows(duck_after([]))
    Plan(f"insert into {url}").apply_arrow(TABLE.slice(0, 3))
    done = ["insert into t select * from more"]
    assert sorted_rows(stored(path)) == sorted_rows(duck_after(done))

    # A written row replaces the stored row of its key; a new key is added.
    Plan(f"upsert into {url} by (id)").apply_arrow(UPSERT)
    done += ["delete from t where id in (select id from up)", "insert into t select * from up"]
    assert sorted_rows(stored(path)) == sorted_rows(duck_after(done))

    # A delete keeps only the rows its predicate answers false for: a null
    # answer removes the row with the true ones (duckdb keeps it, so the
    # peer is told `is not false`).
    Plan(f"delete from {url} where x > 6").execute()
    done.append("delete from t where (x > 6) is not false")
    assert sorted_rows(stored(path)) == sorted_rows(duck_after(done))
    assert all(r["x"] is not None for r in stored(path).to_pylist())

    Plan(f"insert into {url}").apply_arrow(TABLE.slice(0, 3))
    done.append("insert into t select * from more")
    Plan(f"delete from {url} where not (x > 4)").execute()
    done.append("delete from t where (not (x > 4)) is not false")
    assert sorted_rows(stored(path)) == sorted_rows(duck_after(done))

    Plan(f"insert overwrite {url}").apply_arrow(TABLE.slice(5, 2))
    assert sorted_rows(stored(path)) == sorted_rows(TABLE.slice(5, 2))


@pytest.mark.parametrize("suffix", [".parquet", ".arrows", ".avro"])
@pytest.mark.parametrize("write", ["insert", "append"])
def test_rows_the_stored_columns_refuse_are_refused_naming_the_arrow_error_once(tmp_path, suffix, write):
    from kestrum._native import IOBase
    path = tmp_path / f"t{suffix}"
    Plan(f"create '{path.as_uri()}' (id int64 not null, x int64, s utf8)").apply_arrow(TABLE)
    before = path.read_bytes()
    rows = pa.table({"id": pa.array([1], pa.int64()), "x": ["not a number"]})
    with pytest.raises(ValueError) as refused:
        if write == "insert":
            Plan(f"insert into '{path.as_uri()}'").apply_arrow(rows)
        else:
            IOBase(str(path)).append_arrow_table(rows)
    assert str(refused.value) == ("Arrow schema error: Invalid: the declared columns could not be applied: "
                                  "field x: Failed to parse string: 'not a number' as a scalar of type int64")
    assert path.read_bytes() == before


def test_create_reshapes_and_refuses_nulls_in_required_columns(tmp_path):
    path = tmp_path / "t.parquet"
    out = Plan(f"create '{path.as_uri()}' (id int32 not null, x + 1 as y int64)").apply_arrow(TABLE)
    assert out.num_rows == 0 and out.schema.names == ["id", "y"]
    got = pq.read_table(path)
    assert got.schema.field("id").type == pa.int32()
    t = TABLE
    assert got.to_pylist() == rows(duckdb.sql("select cast(id as int) as id, x + 1 as y from t").arrow())
    with pytest.raises(Exception, match="required column"):
        Plan(f"create '{(tmp_path / 'u.parquet').as_uri()}' (x int64 not null)").apply_arrow(TABLE)


def test_execute_applies_offset_without_order_keys(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(TABLE, path, row_group_size=5)
    got = rows(Plan(f"select id from '{path.as_uri()}' limit 3 offset 4").execute())
    assert got == [{"id": 4}, {"id": 5}, {"id": 6}]


def test_delete_reads_every_stored_row_whatever_the_limits(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(TABLE, path)
    Plan(f"delete from '{path.as_uri()}' with (max_row_size = 2) where id = 0").execute()
    assert sorted(r["id"] for r in pq.read_table(path).to_pylist()) == list(range(1, 12))


def test_write_without_target_writes_nothing(tmp_path):
    assert Plan("insert").apply_arrow(TABLE).equals(TABLE)
    assert Plan("upsert into t by (id)").with_merge_by(None).verb is None


def test_execute_without_source_creates_empty_target(tmp_path):
    path = tmp_path / "e.parquet"
    out = Plan(f"create '{path.as_uri()}' (a int64 not null)").execute()
    assert out.schema.names == ["a"] and out.read_all().num_rows == 0
    assert pq.read_table(path).num_rows == 0 and pq.read_table(path).schema.names == ["a"]


# ---- Safety ----------------------------------------------------------------------------

@pytest.mark.parametrize("name, kind", [
    ("credential_process", "program"),
    ("config_file", "file"),
    ("web_identity_token_file", "file"),
    ("endpoint", "endpoint"),
    ("sts_endpoint", "endpoint"),
    ("proxy", "proxy"),
    ("profile", "profile"),
    ("ca_bundle", "trust store"),
])
def test_target_options_that_choose_are_refused(name, kind):
    message = f"chooses a {kind}"
    with pytest.raises(ValueError, match=message):
        Plan(f"select * from 's3://b/x' with ({name} = 'v')")
    with pytest.raises(ValueError, match=message):
        Plan.from_json('{"from":{"target":{"location":{"parts":["t"]},"properties":[["%s","v"]]}}}' % name)
    with pytest.raises(ValueError, match=message):
        Plan().with_source(f"t with ({name.upper()} = 'v')")


def test_secrets_are_masked_where_plans_are_shown():
    plan = Plan("insert into 's3://AKIAX:hunter2@b/x' with (secret_access_key = 'hunter2', region = 'eu')")
    for shown in (repr(plan), plan.explain(), repr(plan.into_expression())):
        assert "hunter2" not in shown and "***" in shown
    assert "hunter2" in str(plan) and "hunter2" in plan.into_json()
    assert b"hunter2" not in pickle.dumps(plan)
    plain = Plan("insert into 's3://b/x' with (region = 'eu')")
    assert pickle.loads(pickle.dumps(plain)) == plain


def test_unopened_schemes_and_catalog_paths_are_refused_before_io():
    for scheme in ("https://h/x.parquet", "postgres://h/db", "s3tables://b/t"):
        with pytest.raises(ValueError, match="does not support holding a location of this scheme"):
            Plan(f"select * from '{scheme}'").execute()
    with pytest.raises(ValueError, match=r"\$\.from: expected a URL, or a base to resolve `db.orders` against"):
        Plan("select * from db.orders").execute()


def test_read_text_refuses_writes():
    from kestrum._native import Filter, Selector
    for make in (Filter, Selector):
        with pytest.raises(ValueError):
            make("insert into 'file:///tmp/x.parquet'")
    with pytest.raises(ValueError, match=r"expected a `where` clause, got `insert into 'file:///tmp/x.parquet'`"):
        Filter("insert into 'file:///tmp/x.parquet'")
    with pytest.raises(ValueError, match=r"expected a `where` clause, got `select a`"):
        Filter("select a")


# ---- S3 -----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def moto_url():
    pytest.importorskip("moto")
    from store_servers import moto_server
    with moto_server() as url:
        yield url


def test_s3_targets(moto_url, monkeypatch):
    boto3 = pytest.importorskip("boto3")
    for k, v in {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing", "AWS_REGION": "us-east-1",
                 "AWS_DEFAULT_REGION": "us-east-1", "AWS_ENDPOINT_URL": moto_url}.items():
        monkeypatch.setenv(k, v)
    client = boto3.client("s3", endpoint_url=moto_url, region_name="us-east-1")
    client.create_bucket(Bucket="plans")
    url = "'s3://plans/t.parquet'"
    Plan(f"create {url} (id int64 not null, x int64, s utf8)").apply_arrow(TABLE)
    body = client.get_object(Bucket="plans", Key="t.parquet")["Body"].read()
    assert pq.read_table(pa.BufferReader(body)).to_pylist() == TABLE.to_pylist()
    t = TABLE
    for text, sql in QUERIES:
        assert rows(Plan(text.format(src=url)).execute()) == rows(duckdb.sql(sql).arrow())
    Plan(f"delete from {url} where x > 6").execute()
    body = client.get_object(Bucket="plans", Key="t.parquet")["Body"].read()
    assert sorted_rows(pq.read_table(pa.BufferReader(body))) == sorted_rows(
        duck_after(["delete from t where (x > 6) is not false"]))
    Plan(f"upsert into {url} by (id)").apply_arrow(UPSERT)
    body = client.get_object(Bucket="plans", Key="t.parquet")["Body"].read()
    assert sorted_rows(pq.read_table(pa.BufferReader(body))) == sorted_rows(duck_after([
        "delete from t where (x > 6) is not false", "delete from t where id in (select id from up)", "insert into t select * from up"]))
    # Credentials given as the target's storage options, none in the environment.
    monkeypatch.delenv("AWS_ACCESS_KEY_ID")
    monkeypatch.delenv("AWS_SECRET_ACCESS_KEY")
    keyed = "'s3://plans/t.parquet' with (access_key_id = 'testing', secret_access_key = 'testing')"
    assert rows(Plan(f"select id from {keyed} order by id limit 2").execute()) == [{"id": 0}, {"id": 3}]
    shown = Plan(f"select id from {keyed}")
    assert "testing" not in repr(shown) and "testing" in str(shown)


# ---- Record reads shaped by where, select and plan ------------------------------------------

def test_record_reads_take_where_select_and_plan(tmp_path):
    from kestrum._native import IOBase, Selector
    path = tmp_path / "r.parquet"
    pq.write_table(TABLE, path)
    h = IOBase(str(path))
    t = TABLE
    cases = [
        (dict(select="id, x * 2 as y", filter="x > 4"), "select id, x * 2 as y from t where x > 4"),
        # The filter reads a column only the selection publishes: it runs after it.
        (dict(select="x * 2 as y", filter="y > 20"), "select x * 2 as y from t where x * 2 > 20"),
        (dict(select=Selector("* exclude (s)"), where="s is null"), "select * exclude (s) from t where s is null"),
        (dict(plan="select id where x < 6 limit 2"), "select id from t where x < 6 limit 2"),
        (dict(select=["id", "s"]), "select id, s from t"),
    ]
    for keywords, sql in cases:
        assert rows(h.read_arrow_reader(**keywords)) == rows(duckdb.sql(sql).arrow()), keywords
    with pytest.raises(ValueError):
        h.read_arrow_reader(select="insert into 'file:///x'")


@pytest.mark.parametrize("plan, section", [
    ("select id order by x desc", "order by"),
    ("select id where x > 1 order by x desc limit 2", "order by"),
    ("select id limit 2 offset 1", "offset"),
    ("select id from other.x", "from"),
    ("select id from (select id from other.x)", "from"),
    ("insert into other.x select id", "a write target"),
    ("delete where x > 1", "delete"),
])
def test_a_read_refuses_a_plan_whose_source_order_or_offset_it_cannot_keep(tmp_path, plan, section):
    from kestrum._native import IOBase
    path = tmp_path / "r.parquet"
    pq.write_table(TABLE, path)
    message = rf"\$\.plan: expected a plan record options carry \(where, select, limit and merge keys\), got one with {section}$"
    with pytest.raises(ValueError, match=message):
        IOBase(str(path)).read_arrow_reader(plan=plan)
    options = IOBase(str(path)).record_options()
    with pytest.raises(ValueError, match=message):
        options.plan = plan


# ---- Threads and the interpreter lock ---------------------------------------------------

DEADLOCK_SCRIPT = r"""
import sys
import pyarrow as pa, pyarrow.compute as pc, pyarrow.parquet as pq
import kestrum._native as k
path = sys.argv[1]
n = 200_000
pq.write_table(pa.table({"id": pa.array(range(n), pa.int64()), "s": pa.array([str(i) for i in range(n)])}),
               path, row_group_size=5_000)
k.register_user_function("t", "odd", ["a: int64"], "boolean", lambda a: pc.equal(pc.bit_wise_and(a, 1), 1),
                         vectorized=True)
got = k.Plan(f"select id from '{path}' where t.odd(id)").execute().read_all()
assert got.num_rows == n // 2, got.num_rows
reader = k.IOBase(path).read_arrow_reader()
got = k.Plan("select id where t.odd(id) and id > 10").apply_arrow_reader(reader).read_all()
assert got.num_rows == n // 2 - 5, got.num_rows
print("ok")
"""


def test_vectorized_function_in_where_over_parallel_parquet_reads(tmp_path):
    import subprocess
    import sys
    path = (tmp_path / "many.parquet").as_uri()
    done = subprocess.run([sys.executable, "-c", DEADLOCK_SCRIPT, path], capture_output=True, text=True, timeout=120,
                          env={**os.environ})
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


HASH_SCRIPT = r"""
import kestrum._native as k
def hashes():
    out = []
    for cls, arg in ((k.RecordOptions, "application/vnd.apache.parquet"), (k.TextOptions, None)):
        base = cls(arg) if arg else cls()
        make, (state,) = base.__reduce__()
        for where, select in (("true", "*"), ("a > 1", "*"), ("true", "a, b * 2 as c"), ("a > 1", "a, b * 2 as c")):
            out.append(make({**state, "filter": where, "select": select}).stable_hash())
    return out
print(hashes())
"""


def test_stable_hash_of_options_follows_where_and_select():
    import ast
    import subprocess
    import sys
    runs = [ast.literal_eval(subprocess.run([sys.executable, "-c", HASH_SCRIPT], capture_output=True, text=True,
                                            check=True).stdout) for _ in range(2)]
    assert runs[0] == runs[1]
    for kind in (runs[0][:4], runs[0][4:]):
        assert len(set(kind)) == 4


# ---- One row per mended fault --------------------------------------------------------------

def fault_delete_removes_null_predicates(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(pa.table({"x": pa.array([5, None, 0], pa.int64())}), path)
    Plan(f"delete from '{path.as_uri()}' where x > 1").execute()
    assert pq.read_table(path).to_pylist() == [{"x": 0}]


def fault_delete_ignores_read_limits(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(TABLE, path)
    Plan(f"delete from '{path.as_uri()}' with (max_row_size = 1) where id = 11").execute()
    assert pq.read_table(path).num_rows == 11


def fault_offset_without_order_keys(tmp_path):
    path = tmp_path / "t.parquet"
    pq.write_table(TABLE, path)
    assert rows(Plan(f"select id from '{path.as_uri()}' offset 10").execute()) == [{"id": 10}, {"id": 11}]


def fault_plan_text_reads_back(tmp_path):
    for plan in (Plan().with_write("delete").with_source(["x"]), Plan().with_source(["with", "limit"])):
        assert Plan.parse(str(plan)) == plan


def fault_excluding_every_column(tmp_path):
    from kestrum._native import Field, Selector
    bound = Selector("* exclude (a, b)").bind(Field("row", "struct<a: int64, b: utf8>", False))
    assert not bound.is_identity and bound.apply_row({"a": 1, "b": "x"}) == {}
    batch = pa.record_batch({"a": [1], "b": ["x"]})
    reader = pa.RecordBatchReader.from_batches(batch.schema, [batch])
    assert bound.apply_arrow_reader(reader).schema.names == []


def fault_read_columns_of_exclusions(tmp_path):
    assert Plan("select * exclude (b) where a > 1").read_columns() is None


def fault_nan_rows_never_pruned(tmp_path):
    path = tmp_path / "f.parquet"
    t = pa.table({"f": pa.array([1.0, 2.0, float("nan"), 10.0], pa.float64())})
    pq.write_table(t, path, row_group_size=2)
    got = Plan(f"select f from '{path.as_uri()}' where f > 5").execute().read_all().column("f").to_pylist()
    assert len(got) == 2 and any(v != v for v in got)


@pytest.mark.parametrize("fault", [
    fault_delete_removes_null_predicates, fault_delete_ignores_read_limits, fault_offset_without_order_keys,
    fault_plan_text_reads_back, fault_excluding_every_column, fault_read_columns_of_exclusions,
    fault_nan_rows_never_pruned,
], ids=lambda f: f.__name__)
def test_fault_table(tmp_path, fault):
    fault(tmp_path)


def test_text_targets_match_duckdb(tmp_path):
    # A plain-text target holds one line per row in its `body` column.
    path = tmp_path / "lines.txt"
    url = f"'{path.as_uri()}'"
    lines = pa.table({"body": ["alpha", "beta", "gamma ray", "alps"]})
    Plan(f"create {url} (body utf8)").apply_arrow(lines)
    Plan(f"insert into {url}").apply_arrow(pa.table({"body": ["alto"]}))

    def duck(sql):
        read = f"read_csv('{path}', header = false, delim = '\\x1f', quote = '', columns = {{'body': 'VARCHAR'}})"
        return rows(duckdb.sql(sql.replace("{src}", read)).arrow())

    for text, sql in [
        ("select body from {src} where body like 'al%' order by body desc",
         "select body from {src} where body like 'al%' order by body desc"),
        ("select length(body) as n, body from {src} order by n, body limit 3 offset 1",
         "select length(body) as n, body from {src} order by n, body limit 3 offset 1"),
    ]:
        assert rows(Plan(text.format(src=url)).execute()) == duck(sql)
    Plan(f"delete from {url} where body like '%a'").execute()
    assert path.read_text() == "gamma ray\nalps\nalto\n"
    kept = pa.table({"body": ["alpha", "beta", "gamma ray", "alps", "alto"]})
    expected = rows(duckdb.sql("select body from kept where not (body like '%a') order by body").arrow())
    assert duck("select body from {src} order by body") == expected
