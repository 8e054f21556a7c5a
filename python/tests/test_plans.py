"""Plans, selectors and expressions from Python: the statement grammar and its
canonical text, explain trees, documents, folding, and application to Arrow
batches, tables and readers checked against duckdb (and polars) running the
same SQL over the same table."""

import collections.abc
import copy
import json
import math
import pickle
import re

import pyarrow as pa
import pytest

from kestrum._native import BoundSelector, Expression, Field, Filter, Plan, Selector, Term

duckdb = pytest.importorskip("duckdb")


# ---- Grammar and canonical text ------------------------------------------------------

@pytest.mark.parametrize("text, canonical", [
    ("select a, b as c from t.events where a > 1 order by a desc nulls first limit 10 offset 5",
     "select a, b as c from t.events where a > 1 order by a desc nulls first limit 10 offset 5"),
    ("create table warehouse.ns.t (id int64 not null, name utf8) with (\"owner\" = 'ops', b = 2)",
     "create warehouse.ns.t (id int64 not null, name utf8) with (b = '2', owner = 'ops')"),
    ("upsert into 's3://bucket/data/' by (id) select *", "upsert into 's3://bucket/data/' by (id)"),
    ("delete from t where id = 3", "delete from t where id = 3"),
    ("select * from (select a from t where a > 0) limit 5", "select * from (select a from t where a > 0) limit 5"),
    ("limit 5", "select * limit 5"),
    ("where a > 1", "where a > 1"),
    ("SELECT A FROM T", "select A from T"),
    ("insert t", "insert into t"),
    ("insert", "insert"),
    ("insert overwrite into t", "insert overwrite t"),
    ("overwrite t", "insert overwrite t"),
    ("replace into t", "insert overwrite t"),
    ("append to t", "insert into t"),
    ("merge into t on (id)", "upsert into t by (id)"),
    ("upsert on (id)", "upsert by (id)"),
    ("delete select *", "delete"),
    ("offset 2 limit 5", "select * limit 5 offset 2"),
    ("select * except (a, b)", "select * exclude (a, b)"),
    ("select * EXCLUDE (a, b)", "select * exclude (a, b)"),
    ("select a as x as y", "select a as y"),
    ("select a int64 not null as x", "select a as x int64 not null"),
    ("select a as x int64 not null", "select a as x int64 not null"),
    ("order by a asc nulls last", "select * order by a"),
    ("order by a desc", "select * order by a desc"),
    ("from warehouse.[my dir].x", "select * from warehouse.\"my dir\".x"),
    ("from \"limit\"", "select * from \"limit\""),
    ("from t with (a.b = 1, \"c d\" = 'x', e = true)", "select * from t with (\"a.b\" = '1', \"c d\" = 'x', e = 'true')"),
    ("from t with (a = 1, a = 2)", "select * from t with (a = '2')"),
    ("select \"select\", \"a\"\"b\" from \"select\"", "select \"select\", \"a\"\"b\" from \"select\""),
    ("create (a int64 with (\"FIELD:partition\" = 'true'))", "create (a int64 with (\"FIELD:partition\" = 'true'))"),
])
def test_statements_read_and_write_back(text, canonical):
    plan = Plan.parse(text)
    assert str(plan) == canonical
    assert Plan.parse(str(plan)) == plan


@pytest.mark.parametrize("text, message", [
    ("", "at byte 0: expected `select`, `where`, `create`, `insert`, `upsert`, `delete` or `from` to open an "
         "expression, got $"),
    ("order a", "expected \"by\", got \"a\""),
    ("order by a nulls middle", "expected \"last\", got \"middle\""),
    ("upsert by id", "expected \"\\(\", got \"id\""),
    ("from (select a", "expected \"\\)\", got the end of the expression"),
    ("from ()", "got \\)$"),
    ("where a > 1 select b", "expected the end of the expression, got \"select\""),
    ("insert into t by (id)", "expected the end of the expression, got \"by\""),
    ("limit 5 limit 6", "expected the end of the expression, got \"limit\""),
    ("select a 5", "expected the end of the expression, got the number 5"),
    ("from select", "expected a location - a quoted URL or a catalog path - got \"select\""),
    ("from limit", "expected a location - a quoted URL or a catalog path - got \"limit\""),
    ("from []", "expected a name inside the brackets"),
    ("from [abc", "expected a closing \"\\]\""),
    ("from t with ('k' = 'v')", "expected a property name, got the text \"k\""),
    ("from t with (k = \"v\")", "expected a property value, got the quoted name \"v\""),
    ("from t with ()", "expected a property name, got \"\\)\""),
    ("limit 1.5", "expected a row count, got 1.5"),
    ("limit 18446744073709551616", "expected a row count, got 18446744073709551616"),
    ("limit -1", "expected a row count, got \"-\""),
    ("select * exclude ()", "expected a name, got \"\\)\""),
    ("select a int64 not", "expected \"null\", got the end of the expression"),
    ("select a null", "expected the end of the expression"),
    ("select " + "x" * 70 + " ;", None),
])
def test_statement_refusals(text, message):
    with pytest.raises(ValueError) as raised:
        Plan.parse(text)
    if message is not None:
        assert raised.match(message)


def test_no_clause_rest_is_cut_to_64_bytes():
    text = "'" + "é" * 40 + "'"
    with pytest.raises(ValueError) as raised:
        Plan.parse(text)
    # The 64th byte is inside the 32nd character: the quote, 31 characters
    # and the ellipsis.
    assert str(raised.value).endswith("got '" + "é" * 31 + "\u2026")


def test_nesting_limit_of_sources():
    inner = "limit 1"
    for _ in range(31):
        inner = f"from ({inner})"
    Plan.parse(inner)
    with pytest.raises(ValueError, match="expected nesting within the hard limit of 32"):
        Plan.parse(f"from (from ({inner}))")


def test_long_property_lists_keep_first_places_and_last_values():
    # Every key twice, the second time with another value: one pass over the
    # list, whatever its length.
    count = 20_000
    keys = [f"k{i}" for i in range(count)]
    text = "from t with (" + ", ".join([f"{k} = 1" for k in keys] + [f"{k} = 2" for k in keys]) + ")"
    assert str(Plan.parse(text)) == "select * from t with (" + ", ".join(f"{k} = '2'" for k in keys) + ")"


def test_plan_text_of_builders_reads_back():
    # A target-less delete before a source, and clause keywords in catalog
    # paths, still read back as the plan they came from.
    plan = Plan().with_write("delete").with_source(["x"])
    assert str(plan) == "delete select * from x"
    assert Plan.parse(str(plan)) == plan
    plan = Plan().with_source(["by", "limit", "order"])
    assert str(plan) == "select * from \"by\".\"limit\".\"order\""
    assert Plan.parse(str(plan)) == plan


# ---- Explain -----------------------------------------------------------------------------

def test_explain_trees():
    assert Plan().explain() == "plan"
    text = Plan("select a from t where a > 1 order by a desc limit 3").explain()
    assert text.splitlines()[1:] == [
        "├─ from",
        "│  └─ t",
        "├─ where",
        "│  └─ >",
        "│     ├─ column a",
        "│     └─ literal 1",
        "├─ select",
        "│  └─ column a",
        "├─ order by",
        "│  └─ desc",
        "│     └─ column a",
        "└─ limit 3",
    ]
    assert "select * exclude\n│  ├─ a\n│  └─ b" in Plan("select * exclude (a, b) limit 1").explain()
    assert "asc nulls first" in Plan("order by a nulls first").explain()
    lines = Plan("limit 5 offset 2").explain().splitlines()
    assert lines[1:] == ["├─ offset 2", "└─ limit 5"]
    assert Plan("from (select * from t)").explain().splitlines()[1:] == [
        "└─ from", "   └─ plan", "      └─ from", "         └─ t"]
    assert Plan("create (*)").explain() == "plan\n└─ create"


# ---- Plans as values -----------------------------------------------------------------------

def test_plan_sections_and_tests():
    assert Plan().is_empty and Plan().is_identity
    assert str(Plan().into_expression()) == "select *"
    only_from = Plan("from t")
    assert only_from.is_identity and not only_from.is_empty
    create = Plan().with_create(None, "t")
    assert not create.is_empty and not create.is_identity
    upsert = Plan("insert into t").with_merge_by("id")
    assert str(upsert) == "upsert into t by (id)"
    assert Plan("upsert into t by (id)").with_merge_by(None).verb is None
    assert Plan("insert into t").with_merge_by(None).verb == "insert into"
    assert Plan("select a where true").into_expression().kind == "select"
    assert Plan("select a limit 5").into_expression().kind == "plan"
    assert Plan("where a > 1").into_expression().kind == "where"
    plan = Plan("select b, a * 2 as c from t where a > 1 and x order by y desc, z nulls first limit 3 offset 1")
    assert plan.columns() == ["a", "x", "b", "y", "z"]
    assert plan.read_columns() == ["a", "x", "b", "y", "z"]
    assert Plan("where a > 1").read_columns() is None
    assert Plan("select b where a > 1").read_columns() == ["a", "b"]
    assert plan.ordering[0][1:] == ("desc", "last") and plan.ordering[1][1:] == ("asc", "first")
    assert (plan.limit, plan.offset, plan.source, plan.root_name) == (3, 1, "t", "row")
    assert str(plan.read_sections()) == "select b, a * 2 as c where a > 1 and x order by y desc, z nulls first limit 3 offset 1"
    assert Plan("select a + :q, :p where :p > 1").parameters() == ["p", "q"]


def test_builders():
    plan = (Plan().with_select(["a", (Term("b + 1"), "c")]).with_filter("a > 1").with_source("db.t")
            .with_ordering([("a", "DESC", "first"), ("c", "asc"), "b"]).with_limit(10).with_offset(2))
    assert str(plan) == "select a, b + 1 as c from db.t where a > 1 order by a desc nulls first, c, b limit 10 offset 2"
    assert str(plan.with_limit().with_offset(None)) == "select a, b + 1 as c from db.t where a > 1 order by a desc nulls first, c, b"
    assert plan.with_write("  Merge   INTO ", "t", "id").verb == "upsert into"
    with pytest.raises(ValueError, match="unknown write verb"):
        plan.with_write("upsert over")
    with pytest.raises(ValueError, match="unknown sort direction"):
        plan.with_ordering([("a", "up")])
    nested = Plan().with_source(Plan("select a from t"))
    assert str(nested) == "select * from (select a from t)"
    assert nested.source_plan == Plan("select a from t")


@pytest.mark.parametrize("build, message", [
    (lambda p: p.with_write("insert-into"),
     'unknown write verb "insert-into"; expected "insert into", "insert overwrite", "upsert into", "delete from", '
     'or one of their aliases'),
    (lambda p: p.with_write("Upsert\tOVER"), 'unknown write verb "Upsert\\tOVER"; expected'),
    (lambda p: p.with_write("in\x01\0"), 'unknown write verb "in\\u{1}\\0"; expected'),
    (lambda p: p.with_ordering([("b", "d\x7f")]), 'unknown sort direction "d\\u{7f}"; expected'),
    (lambda p: p.with_ordering([("b", "DOWN")]), 'unknown sort direction "down"; expected "asc" or "desc"'),
    (lambda p: p.with_ordering([("b", "asc", "Middle")]), 'unknown null placement "middle"; expected "first" or "last"'),
    (lambda p: p.with_source(3), "expected the text of a target - a quoted URL or a catalog path - got another object"),
    (lambda p: p.with_source(None), "expected the text of a target - a quoted URL or a catalog path - got another object"),
    (lambda p: p.with_write("insert", 3), "expected the text of a target"),
])
def test_builder_refusals(build, message):
    plan = Plan("select a from t")
    with pytest.raises(ValueError) as raised:
        build(plan)
    assert str(raised.value).startswith(message)
    assert str(plan) == "select a from t"


def test_write_verbs_split_at_any_white_space():
    assert Plan().with_write("insert\u3000 into").verb == "insert into"
    assert Plan().with_write(" APPEND\n").verb == "insert into"


def test_fold_and_sequences():
    assert Plan(Expression("where x > 1; select a")) == Plan("select a where x > 1")
    for text, step in [("select a; where x > 1", "where x > 1"), ("select a; select b", "select b")]:
        with pytest.raises(ValueError, match=r"at \$\.plan: expected one plan, got a sequence that `"
                                             + step + "` cannot fold into"):
            Plan(Expression(text))
    assert Plan(None) == Plan()
    with pytest.raises(ValueError, match=r"expected the text of a plan or null, got Int64"):
        Plan(3)
    assert Expression(["where a"]).kind == "where"
    assert Expression([]).kind == "sequence" and len(Expression([])) == 0
    assert Expression("select a;").kind == "select"
    assert len(Expression("select a; where b; limit 3")) == 3
    with pytest.raises(ValueError, match="got ;"):
        Expression("select a;; where b")
    with pytest.raises(ValueError, match=r"expected the text of an expression"):
        Expression(3.5)


def test_a_long_sequence_of_repeated_statements_reads_back():
    # Statements that repeat share what they spell alike; each step is still
    # its own kind, and the whole reads back through every written form.
    e = Expression.parse("select a; where a > 1; select a, a + 1 as b; limit 2; " * 2000)
    assert len(e) == 8000 and e.kind == "sequence"
    assert str(e) == "; ".join(["select a", "where a > 1", "select a, a + 1 as b", "select * limit 2"] * 2000)
    assert Expression.parse(str(e)) == e and Expression.from_json(e.into_json()) == e
    assert pickle.loads(pickle.dumps(e)) == e and e.stable_hash() == Expression.parse(str(e)).stable_hash()


def test_expression_clauses_in_and_out():
    select = Expression.select("a, b as c")
    where = Expression.filter("a > 1")
    assert (select.kind, where.kind) == ("select", "where")
    assert select.as_selector() == Selector("a, b as c") and select.as_filter() is None and select.as_plan() is None
    assert where.as_filter() == Filter("a > 1") and where.as_selector() is None
    # select and filter never collapse; plan collapses a lone clause into it
    assert Expression.select(None) == Expression(None) and Expression.select(None).kind == "select"
    assert Expression.filter(True).kind == "where"
    assert Expression.plan("select a").kind == "select"
    assert Expression.plan("where a > 1").kind == "where"
    assert Expression.plan(Plan()).kind == "select"
    limited = Expression.plan("select a where b limit 2")
    assert limited.kind == "plan" and limited.as_plan() == Plan("select a where b limit 2")
    assert limited.as_selector() is None
    assert Expression(["select a", "where b"]).as_plan() is None
    # a sequence of one step is that step; of none, an empty sequence
    assert Expression.sequence([Selector("a")]) == select.sequence(["select a"]) == Expression.select("a")
    assert Expression.sequence(["where a > 1"]).kind == "where"
    assert Expression.sequence([]).kind == "sequence" and Expression.sequence([]).steps == []
    # a sequence inside a sequence is held flat: its text cannot tell the two apart
    nested = Expression.sequence([Expression.sequence(["select a", "where a > 1"]), "select b"])
    assert nested == Expression.sequence(["select a", "where a > 1", "select b"])
    assert len(nested.steps) == 3 and Expression(str(nested)) == nested
    assert pickle.loads(pickle.dumps(nested)) == nested
    for make in (Expression.select, Expression.filter, Expression.plan):
        with pytest.raises((TypeError, ValueError)):
            make(3.5)
    for cls in (Expression, Selector):
        with pytest.raises(TypeError):
            cls()


def test_field_roundtrip_and_declared_roots():
    plan = Plan("create orders (id int64 not null, name utf8) with (owner = 'ops')")
    field = plan.field()
    assert field.name == "orders"
    assert Plan.from_field(field).field() == field
    with pytest.raises(ValueError, match=r"at \$\.b: expected a declared datatype for a column declared without "
                                         r"rows to type it against, got `a \+ 1`"):
        Plan("create (a + 1 as b)").field()
    assert Plan("where a > 1").field() is None


# A cast to a data type at its nesting limit is written as a document deeper
# than a term's own nesting; plans, selectors and expressions holding it
# read back.
@pytest.mark.parametrize("cls, text", [
    (Plan, "select cast(a as {dt}) as c from (select * from t) where a > 1"),
    (Selector, "cast(a as {dt}) as c"),
    (Expression, "where a > 1; select cast(a as {dt}) as c"),
])
def test_documents_holding_the_deepest_data_types_read_back(cls, text):
    dt = "int64"
    for _ in range(63):
        dt = f"list<{dt}>"
    value = cls(text.format(dt=dt))
    assert cls.from_json(value.into_json()) == value


def test_documents():
    plan = Plan("create t (id int64 not null) with (k = 'v') upsert into 's3://b/x/' by (id) select a, b as c "
                "from (select * from s limit 2) where a > 1 order by a desc nulls first limit 10 offset 0")
    doc = json.loads(plan.into_json())
    assert list(doc) == ["create", "schema", "root_metadata", "write", "selector", "from", "filter", "order_by",
                         "limit", "offset"]
    assert doc["write"]["verb"] == "upsert" and doc["order_by"][0]["descending"] is True
    assert doc["schema"]["projections"][0] == {"term": {"path": [{"field": "id"}]}, "dtype": doc["schema"]["projections"][0]["dtype"],
                                               "nullable": False}
    assert Plan.from_json(plan.into_json()) == plan
    assert Plan().into_json() == "{}"
    assert Selector(None).into_json() == "{}"
    assert json.loads(Selector("* exclude (a)").into_json()) == {"exclude": ["a"]}
    for e in [Expression("select a"), Expression("where a"), Expression("limit 1"), Expression("select a; limit 2")]:
        assert Expression.from_json(e.into_json()) == e
    assert list(json.loads(Expression("where a").into_json())) == ["filter"]
    with pytest.raises(ValueError, match="unknown variant `nope`"):
        Expression.from_json('{"nope": {}}')
    with pytest.raises(ValueError, match="missing field `verb`"):
        Plan.from_json('{"write": {}}')
    # Struct documents also read as arrays of their members in declaration order.
    members = ["create", "schema", "root_metadata", "write", "selector", "from", "filter", "order_by", "limit",
               "offset"]
    as_array = [doc.get(m) for m in members]
    assert Plan.from_json(json.dumps(as_array)) == plan
    assert str(Selector.from_json('[[[{"path":[{"field":"a"}]}, "x"]], []]')) == "a as x"
    with pytest.raises(ValueError, match="trailing characters"):
        Selector.from_json("[[], [], 1]")


def test_pickles_copies_and_hashes():
    for value in [Plan("select a from t where a > 1"), Selector("a as b, c"), Expression("where a; select b")]:
        assert pickle.loads(pickle.dumps(value)) == value
        assert copy.copy(value) == value and copy.deepcopy(value) == value
        assert hash(value) == hash(type(value)(str(value)))
        assert isinstance(value.stable_hash(), int)


# ---- Selectors ------------------------------------------------------------------------

@pytest.mark.parametrize("build", [
    lambda names: Selector.from_columns(names),
    lambda names: Selector.all_except(names),
    lambda names: Selector("a, b, c").without_columns(names),
])
def test_selector_names_refuse_one_string(build):
    with pytest.raises(TypeError, match="^names must be an iterable of strings, not one string$"):
        build("abc")
    assert build(iter(["a"])) == build(["a"])


class _ItemsMapping(collections.abc.Mapping):
    """A mapping that answers items() by what it was given."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return iter(self._items)

    def __getitem__(self, key):
        return dict(self._items)[key]

    def __iter__(self):
        return iter(dict(self._items))

    def __len__(self):
        return len(self._items)


@pytest.mark.parametrize("items, message", [
    ([("y", "a", "extra")], "a mapping items() iterator must yield key/value pairs"),
    ([["y", "a"]], "'list' object is not an instance of 'tuple'"),
])
def test_selector_mapping_items_must_be_pairs(items, message):
    with pytest.raises(TypeError) as info:
        Selector(_ItemsMapping(items))
    assert str(info.value) == message


def test_selector_takes_any_mapping_as_aliases():
    assert Selector(_ItemsMapping([("y", "a")])) == Selector({"y": "a"})


@pytest.mark.parametrize("read", [Selector.parse, Selector, lambda text: Plan().with_select(text)])
@pytest.mark.parametrize("text, at", [("select a where b > 1", 9), ("a, b where b > 1", 5)])
def test_selector_text_ends_with_its_select_list(read, text, at):
    with pytest.raises(ValueError, match=f'^invalid expression expression at byte {at}: expected the end of the '
                                         'expression, got "where"$'):
        read(text)


def test_selector_names_and_refusals():
    s = Selector("a, b.c, m['k'], a + 1, x as y")
    assert s.names == ["a", "c", "k", "a + 1", "y"]
    assert s.columns() == ["a", "b", "m", "x"]
    assert len(s) == 5 and not s.is_columns
    assert Selector.from_columns(["a", "b"]).is_columns
    root = Field("row", "struct<a: int64, b: utf8>", False)
    assert Selector("* exclude (B, nope)").apply_arrow(pa.table({"a": [1], "b": ["x"]})).column_names == ["a"]
    for text, name in [("a, A", "A"), ("a as y, b as y", "y")]:
        with pytest.raises(ValueError, match=r"at \$\." + name + r": expected every projection to publish its own "
                                             r"name, got \"" + name + r"\" twice"):
            Selector(text).apply_field(root)
    assert str(Selector("* exclude (a)").without_columns(["x"])) == "*"
    assert str(Selector("a, b, c + 1").without_columns(["B"])) == "a, c + 1"
    assert str(Selector("a as a, b + 0 as c").simplify()) == "a, b + 0 as c"


def test_bound_selector():
    schema = Field("row", "struct<a: int64, b: utf8>", False)
    assert Selector(None).bind(schema).is_identity
    with pytest.raises(TypeError):
        hash(Selector(None).bind(schema))
    assert Selector("a, b").bind(schema).is_identity
    assert not Selector("b, a").bind(schema).is_identity
    assert not Selector("a as a2, b").bind(schema).is_identity
    none = Selector("* exclude (a, b)").bind(schema)
    assert not none.is_identity and len(none) == 0 and none.is_all
    assert none.apply_row({"a": 1, "b": "x"}) == {}
    batch = pa.record_batch({"a": [1, 2], "b": ["x", "y"]})
    assert none.apply_arrow_batch(batch).num_rows == 2 and none.apply_arrow_batch(batch).num_columns == 0
    assert none.apply_arrow_reader(pa.RecordBatchReader.from_batches(batch.schema, [batch])).read_all().num_columns == 0
    bound = Selector("a + 1 as c, b").bind(schema)
    assert bound.apply_row({"a": 1, "b": "x"}) == {"c": 2, "b": "x"}
    assert bound.apply_arrow_batch(batch).to_pydict() == {"c": [2, 3], "b": ["x", "y"]}
    assert isinstance(bound, BoundSelector)


def test_bound_selector_explain():
    schema = Field("row", "struct<a: int64 not null, b: utf8>", False)
    assert Selector("*").bind(schema).explain() == "select * (identity, skipped)"
    lines = Selector("a + 1 as c, b").bind(schema).explain().splitlines()
    assert lines[0] == "select"
    branches = [line for line in lines if line[:1] in ("├", "└")]
    assert len(branches) == 2
    assert branches[0].endswith("c : int64 not null") and branches[1].endswith("b : utf8 null")
    # Each branch carries the bound term's own tree beneath it.
    assert len(lines) > 3
    # Excluding every column publishes an empty root: not an identity.
    assert Selector("* exclude (a, b)").bind(schema).explain() == "select"


def test_bound_selector_reader_passes_a_source_failure_through():
    schema = pa.schema([("a", pa.int64())])

    def batches():
        yield pa.record_batch({"a": [1, 2]}, schema=schema)
        raise pa.ArrowInvalid("source broke")

    bound = Selector("a * 2 as d").bind(Field.from_arrow(pa.field("row", pa.struct(list(schema)), False)))
    reader = bound.apply_arrow_reader(pa.RecordBatchReader.from_batches(schema, batches()))
    assert reader.read_next_batch().to_pydict() == {"d": [2, 4]}
    with pytest.raises(pa.ArrowInvalid, match="source broke"):
        reader.read_next_batch()


def test_bound_selector_casts_and_required_columns():
    schema = Field("row", "struct<a: utf8>", False)
    batch = pa.record_batch({"a": ["1", "x"]})
    nullable = Selector("a int64 null").bind(schema)
    assert nullable.apply_arrow_batch(batch).to_pydict() == {"a": [1, None]}
    assert nullable.apply_row({"a": "x"}) == {"a": None}
    strict = Selector("a int64 not null").bind(schema)
    with pytest.raises(ValueError, match=r"at \$\.a: expected every value to fit the required column \"a\""):
        strict.apply_arrow_batch(batch)
    with pytest.raises(ValueError):
        strict.apply_row({"a": "x"})
    required = Selector("case when a = '1' then null else a end as c utf8 not null").bind(schema)
    with pytest.raises(ValueError, match=r"at \$\.c: expected a value for the required column \"c\", got null"):
        required.apply_arrow_batch(batch)


# ---- Application against duckdb ---------------------------------------------------------

def sample_table():
    import random
    rng = random.Random(7)
    n = 500
    a = [rng.choice([None, *range(-20, 20)]) for _ in range(n)]
    f = [rng.choice([None, float("nan"), 0.0, math.inf, -math.inf, 1.5, -2.25, 3.0]) for _ in range(n)]
    s = [rng.choice([None, "x", "y", "zz", "", "Ab"]) for _ in range(n)]
    return pa.table({"id": list(range(n)), "a": pa.array(a, pa.int64()), "f": pa.array(f, pa.float64()),
                     "s": pa.array(s, pa.utf8())})


# (plan text, the same query in SQL over the table `t`)
PLANS = [
    ("select a, id where a > 3", "select a, id from t where a > 3"),
    ("select a * 2 as b, id where b > 10", "select * from (select a * 2 as b, id from t) where b > 10"),
    ("select id, s order by a desc nulls first, id", "select id, s from t order by a desc nulls first, id"),
    ("select id order by f, id", "select id from t order by f nulls last, id"),
    ("select id order by f desc, id", "select id from t order by f desc nulls last, id"),
    ("select id, f order by f desc nulls first, id limit 40 offset 7",
     "select id, f from t order by f desc nulls first, id limit 40 offset 7"),
    ("select id, a + 1 as b order by b, id limit 25", "select id, a + 1 as b from t order by b nulls last, id limit 25"),
    ("where s = 'x' or a < 0 order by id limit 100 offset 130",
     "select * from t where s = 'x' or a < 0 order by id limit 100 offset 130"),
    ("select id, upper(s) as u where s is not null order by u desc, id",
     "select id, upper(s) as u from t where s is not null order by u desc nulls last, id"),
    ("select id, s order by id desc limit 10 offset 3", "select id, s from t order by id desc limit 10 offset 3"),
    ("select id * 2 as k, s order by k, s limit 12", "select id * 2 as k, s from t order by k, s nulls last limit 12"),
    ("select * exclude (f) where a between -3 and 3 order by id", "select * exclude (f) from t where a between -3 and 3 order by id"),
]


def arrow_inputs(table):
    return {
        "batch": table.combine_chunks().to_batches()[0],
        "table": table,
        "reader": pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=64)),
    }


def as_rows(value):
    if isinstance(value, pa.RecordBatchReader):
        value = value.read_all()
    table = value if isinstance(value, pa.Table) else pa.Table.from_batches([value])
    rows = table.to_pylist()
    return [{k: ("nan" if isinstance(v, float) and math.isnan(v) else v) for k, v in r.items()} for r in rows]


@pytest.mark.parametrize("text, sql", PLANS)
@pytest.mark.parametrize("kind", ["batch", "table", "reader"])
def test_plans_match_duckdb(text, sql, kind):
    t = sample_table()
    expected = as_rows(duckdb.sql(sql).arrow())
    got = Plan(text).apply_arrow(arrow_inputs(t)[kind])
    if "order by" not in text:
        key = lambda r: r.get("id", 0)
        assert sorted(as_rows(got), key=key) == sorted(expected, key=key)
    else:
        assert as_rows(got) == expected


def test_float_keys_order_negative_zero_before_zero_and_nan_highest():
    t = pa.table({"id": [0, 1, 2, 3, 4], "f": [0.0, float("nan"), -0.0, None, math.inf]})
    ids = Plan("select id order by f").apply_arrow(t).column("id").to_pylist()
    assert ids == [2, 0, 4, 1, 3]
    ids = Plan("select id order by f desc nulls first").apply_arrow(t).column("id").to_pylist()
    assert ids == [3, 1, 4, 0, 2]


def test_simple_plans_match_polars():
    pl = pytest.importorskip("polars")
    t = sample_table()
    got = Plan("select id, a * 2 as b where a > 3 order by b desc, id limit 20").apply_arrow(t)
    expected = (pl.from_arrow(t).lazy().filter(pl.col("a") > 3)
                .select(pl.col("id"), (pl.col("a") * 2).alias("b"))
                .sort(["b", "id"], descending=[True, False]).head(20).collect().to_arrow())
    assert got.to_pylist() == expected.to_pylist()


def test_sequences_apply_in_order():
    t = sample_table()
    got = Expression("where a > 0; select a * 10 as b, id; where b > 100; limit 5 offset 1").apply_arrow(t)
    expected = duckdb.sql("select a * 10 as b, id from t where a > 0 and a * 10 > 100 limit 5 offset 1").arrow()
    assert as_rows(got) == as_rows(expected)
    assert Expression([]).apply_arrow(t) .num_rows == t.num_rows


def test_slicing_across_batches():
    batches = [pa.record_batch({"x": [1, 2, 3, 4]}), pa.record_batch({"x": pa.array([], pa.int64())}),
               pa.record_batch({"x": [5, 6, 7, 8]})]
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    out = Plan("offset 5 limit 3").apply_arrow_reader(reader)
    got = list(out)
    assert [b.num_rows for b in got] == [3] and got[0].column(0).to_pylist() == [6, 7, 8]
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    assert Plan("limit 0").apply_arrow_reader(reader).read_all().num_rows == 0
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    assert [b.num_rows for b in Plan("limit 6").apply_arrow_reader(reader)] == [4, 2]


def test_read_section_order():
    t = pa.table({"a": [1, 20, 3], "c": [9, 8, 7]})
    assert Plan("select a * 2 as b where b > 10").apply_arrow(t).to_pydict() == {"b": [40]}
    assert Plan("select c where a > 2").apply_arrow(t).to_pydict() == {"c": [8, 7]}
    assert Plan("select a order by c").apply_arrow(t).to_pydict() == {"a": [3, 20, 1]}
    assert Plan("select a as b order by b desc").apply_arrow(t).to_pydict() == {"b": [20, 3, 1]}
    assert Plan("select a as b where b > 1 order by c").apply_arrow(t).to_pydict() == {"b": [3, 20]}
    with pytest.raises(ValueError, match="nope"):
        Plan("select a where nope > 1").apply_arrow(t)


def test_create_without_target_reshapes():
    t = pa.table({"a": ["1", "2"], "b": [1, None]})
    out = Plan("create (a int64 not null, b + 1 as c int32)").apply_arrow(t)
    assert out.schema.field("a").type == pa.int64() and not out.schema.field("a").nullable
    assert out.to_pydict() == {"a": [1, 2], "c": [2, None]}
    with pytest.raises(ValueError, match=r"expected a value for the required column \"b\"|required column"):
        Plan("create (b int64 not null)").apply_arrow(t)
    assert Plan("insert").apply_arrow(t).equals(t)


@pytest.mark.parametrize("column", [pa.array([None, None], pa.null()), pa.array([None, 2], pa.int32())],
                         ids=["null-typed", "int32"])
def test_a_required_column_refuses_a_null_that_a_cast_would_fill(column):
    # The cast to the declared type would fill the null with a default: the
    # null is refused before it, on the table road and on the rows road.
    t = pa.table({"x": column})
    plan = Plan("create (x as total int64 not null)")
    message = r"at \$\.total: expected a value for the required column \"total\", got null"
    with pytest.raises(ValueError, match=message):
        plan.apply_arrow(t)
    with pytest.raises(ValueError, match=message):
        list(plan.apply_records(t.to_pylist(), Field.from_arrow(pa.field("row", pa.struct(list(t.schema)), False))))


def test_execute_without_source():
    assert Plan().execute().read_all().num_columns == 0
    reader = Plan("create (a int64 not null, b utf8)").execute()
    assert reader.schema.names == ["a", "b"] and reader.read_all().num_rows == 0


# ---- Record shaping and faults -----------------------------------------------------------

def test_read_columns_of_exclusions_read_every_column():
    # A read decodes every column `select * exclude (...)` publishes, not only
    # those the filter names.
    assert Plan("select * exclude (b) where a > 1").read_columns() is None


def test_struct_array_application():
    arr = pa.StructArray.from_arrays([pa.array([1, 2, 3]), pa.array(["x", "y", "z"])], names=["a", "b"])
    out = Expression("where a > 1; select b").apply_arrow_array(arr)
    assert out.to_pylist() == [{"b": "y"}, {"b": "z"}]


def test_generated_plans_read_back_from_text_documents_and_pickles():
    import random
    rng = random.Random(5)
    names = ["a", "b", "select", "my col", "x\"y", "by", "order"]
    terms = ["a", "a + 1", "upper(b)", "\"my col\" * 2", "cast(a as int32)", "coalesce(a, 0)", "a between 1 and 3",
             "b like 'x%'", "case when a > 1 then 'big' else 'small' end", "[1, 2]", "a in (1, 2, 3)"]
    targets = ["t", "db.\"order\"", "'file:///tmp/x.parquet'", "'s3://bucket/p/'", "w.[my dir]"]
    for _ in range(300):
        plan = Plan()
        if rng.random() < 0.3:
            plan = plan.with_create(Selector(f"{rng.choice(names[:2])} int64 not null"),
                                    rng.choice(targets + [None]))
        if rng.random() < 0.4:
            verb = rng.choice(["insert", "overwrite", "upsert", "delete"])
            plan = plan.with_write(verb, rng.choice(targets + [None]), "a" if verb == "upsert" else None)
        if rng.random() < 0.6:
            k = rng.randint(1, 3)
            plan = plan.with_select([(Term(rng.choice(terms)), rng.choice(names)) for _ in range(k)]
                                    if rng.random() < 0.7 else Selector.all_except(rng.sample(names, 2)))
        if rng.random() < 0.5:
            plan = plan.with_source(rng.choice(targets) if rng.random() < 0.7 else Plan("select a from t limit 2"))
        if rng.random() < 0.5:
            plan = plan.with_filter(rng.choice(terms[6:8] + ["a > 1 and b is not null", "not (a = 1)"]))
        if rng.random() < 0.4:
            plan = plan.with_ordering([(rng.choice(terms[:4]), rng.choice(["asc", "desc"]), rng.choice(["first", "last"]))])
        if rng.random() < 0.4:
            plan = plan.with_limit(rng.randint(0, 10))
        if rng.random() < 0.3:
            plan = plan.with_offset(rng.randint(0, 10))
        text = str(plan)
        assert Plan.parse(text) == plan, text
        assert Plan.from_json(plan.into_json()) == plan, text
        assert pickle.loads(pickle.dumps(plan)) == plan, text
        assert Expression.parse(text) == plan.into_expression(), text


@pytest.mark.parametrize("text, bare", [
    ("a, b", True), ("a as a", True), ("*", True),
    ("a as b", False), ("a int64", False), ("a int64 not null as a", False), ("a with (k = 'v')", False),
])
def test_is_columns_means_every_projection_publishes_a_column_as_it_is(text, bare):
    assert Selector(text).is_columns is bare


NESTED = pa.table({
    "s": pa.array([{"q": 3, "r": "x"}], pa.struct([("q", pa.int64()), ("r", pa.string())])),
    "items": pa.array([[{"q": 1}, {"q": 5}]], pa.list_(pa.struct([("q", pa.int64())]))),
    "m": pa.array([[("k", 1)]], pa.map_(pa.string(), pa.int64())),
})


@pytest.mark.parametrize("text", ["s", "s as t", "items", "items[q > 2] as big", "s.q, items[0]", "m as n"])
def test_bound_selector_rows_keep_nested_records_as_the_batch_does(text):
    # A row read off pyarrow holds its records as dicts: they stay records,
    # and come back as dicts, as the batch road answers them; a dict under
    # a map column stays a map.
    bound = Selector(text).bind(Field.from_arrow(pa.field("row", pa.struct(NESTED.schema), False)))
    [want] = bound.apply_arrow_batch(NESTED.to_batches()[0]).to_pylist()
    [row] = NESTED.to_pylist()
    row["m"] = dict(row["m"])
    if text == "m as n":
        want["n"] = dict(want["n"])
    assert bound.apply_row(row) == want
    assert Selector(text).apply_records([row], bound.schema).collect() == [want]


@pytest.mark.parametrize("row", [{1, 2}, 7, "ab", frozenset(["a"])])
def test_bound_selector_rows_are_mappings_or_sequences(row):
    bound = Selector("a + 1 as c, b").bind(Field("row", "struct<a: int64, b: utf8>", False))
    with pytest.raises(ValueError, match="^expected a sequence of column values in schema order, or a mapping of "
                                         "column to value$"):
        bound.apply_row(row)


def test_bound_selector_repr_shows_the_published_root():
    bound = Selector("a + 1 as c").bind(Field("row", "struct<a: int64>", False))
    assert repr(bound) == 'BoundSelector("' + str(bound.output).replace("\\", "\\\\").replace('"', '\\"') + '")'


@pytest.mark.parametrize("make, verb", [
    (lambda: Filter("a > 1"), "filter"),
    (lambda: Selector("a"), "select from"),
    # An expression names the array by what its kind would do with it.
    (lambda: Expression("select a"), "select from"),
    (lambda: Expression("where a > 1"), "filter"),
    (lambda: Expression("select a where a > 1"), "run a plan over"),
    (lambda: Expression("where a > 1; select a"), "run a plan over"),
])
def test_struct_array_refusals_name_the_verb(make, verb):
    # One refusal for every class: the Arrow error of the system's own text.
    with pytest.raises(ValueError, match="^Arrow schema error: .*expected a struct array to " + verb + ", got int64$"):
        make().apply_arrow_array(pa.array([1, 2], pa.int64()))


def test_expressions_order_by_kind_then_by_their_own_order():
    # Texts would put `where` after `select ... limit` and the sequence first.
    ordered = [Expression("select b"), Expression("where a > 1"), Expression("where b > 1"),
               Expression("select a limit 1"), Expression(["select a", "where a > 1"]),
               Expression(["select a", "where a > 1", "where b > 1"]), Expression(["select b", "where a > 1"])]
    assert sorted(reversed(ordered)) == ordered
    assert all(a < b and not b < a for a, b in zip(ordered, ordered[1:]))
    assert Expression("select a").__lt__(Selector("a")) is NotImplemented


@pytest.mark.parametrize("verb, answer", [
    ('"delete"', "delete"),
    ('{"delete": null}', "delete"),
    ('{"upsert": null}', "upsert"),
    ('{"delete": 1}', "invalid type: integer `1`, expected unit variant"),
    ('{"merge": null}', "unknown variant `merge`, expected one of `insert`, `overwrite`, `upsert`, `delete`"),
    ('{}', "expected value"),
    ('{"delete": null, "insert": null}', "expected value"),
    ('5', "expected value"),
    ('null', "expected value"),
])
def test_write_verbs_read_as_names_or_one_member_objects(verb, answer):
    for document in ['{"write": {"verb": %s}}' % verb, '{"write": [%s]}' % verb]:
        if answer in ("delete", "upsert"):
            assert str(Plan.from_json(document)) == answer
        else:
            with pytest.raises(ValueError, match=re.escape(answer)):
                Plan.from_json(document)


_TERM = '{"path":[{"field":"a"}]}'


@pytest.mark.parametrize("document, message", [
    ('{"order_by": [[]]}', "invalid length 0, expected struct Ordering with 3 elements"),
    ('{"order_by": [[%s, true, true, 1]]}' % _TERM, "trailing characters"),
    ('{"write": []}', "invalid length 0, expected struct Write with 3 elements"),
    ('{"write": ["insert", []]}', "invalid length 0, expected struct Target with 2 elements"),
    ('{"selector": [[[]]]}', "invalid length 0, expected struct Projection with 5 elements"),
    ('{"selector": [[], [], []]}', "trailing characters"),
    # The object form names the missing member, also around an array form.
    ('{"write": {"target": [{"parts": ["t"]}]}}', "missing field `verb`"),
    ('{"write": {"target": {"properties": []}}}', "missing field `location`"),
    ('{"from": {"target": {"location": {"parts": ["t"]}, "properties": [["a"]]}}}',
     "invalid length 1, expected a tuple of size 2"),
    ('{"from": {"target": {"location": {"parts": ["t"]}, "properties": [5]}}}',
     "invalid type: integer `5`, expected a tuple of size 2"),
    ('{"root_metadata": null}', "invalid type: null, expected an object with unique, non-empty string keys"),
    ('{"root_metadata": {"a": "1", "a": "2"}}', 'duplicate metadata key "a" at line 1 column 38'),
    ('{"selector": {"projections": [{"term": %s, "metadata": []}]}}' % _TERM,
     "invalid type: sequence, expected an object with unique, non-empty string keys"),
])
def test_plan_documents_in_array_form_are_held_to_their_members(document, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        Plan.from_json(document)


@pytest.mark.parametrize("read, document, message", [
    # Every variant carries content: its bare name is a unit variant where a
    # newtype variant was due; any other bare name is an unknown variant.
    (Expression.from_json, '"plan"', "invalid type: unit variant, expected newtype variant at line 1 column 6"),
    (Expression.from_json, '"select"',
     "unknown variant `select`, expected one of `selector`, `filter`, `plan`, `sequence` at line 1 column 8"),
    (Expression.from_json, '1', "expected value at line 1 column 1"),
    (Plan.from_json, '{"from": "plan"}', "invalid type: unit variant, expected newtype variant"),
    (Plan.from_json, '{"from": "table"}', "unknown variant `table`, expected `target` or `plan`"),
    (Plan.from_json, '{"write": {"verb": "insert", "target": {"location": "url"}}}',
     "invalid type: unit variant, expected newtype variant"),
    # A member of the struct's own comes once; unknown ones may repeat.
    (Plan.from_json, '{"limit": 1, "limit": 2}', "duplicate field `limit` at line 1 column 20"),
    (Plan.from_json, '{"write": {"verb": "delete", "verb": "insert"}}', "duplicate field `verb`"),
    (Plan.from_json, '{"selector": {"exclude": ["a"], "exclude": ["b"]}}', "duplicate field `exclude`"),
])
def test_enum_and_struct_documents_refuse_bare_names_and_repeated_members(read, document, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        read(document)
    assert str(Plan.from_json('{"limit": 1, "note": 1, "note": 2}')) == "select * limit 1"


@pytest.mark.parametrize("make, expression, answer", [
    (Filter, "where a > 1", "a > 1"),
    (Filter, "select a", "expected a `where` clause, got `select a`"),
    (Filter, "select a limit 2", "expected a `where` clause, got `select a limit 2`"),
    (Selector, "select a, b as c", "a, b as c"),
    (Selector, "where a > 1", "expected a `select` clause, got `where a > 1`"),
    (Selector, "select a; where a > 1", "expected a `select` clause, got `select a; where a > 1`"),
])
def test_an_expression_is_taken_as_the_clause_it_is(make, expression, answer):
    if answer.startswith("expected"):
        with pytest.raises(ValueError, match="^invalid record value at \\$: " + re.escape(answer) + "$"):
            make(Expression(expression))
    else:
        assert make(Expression(expression)) == make(answer)
