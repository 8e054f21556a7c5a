"""Protocol properties of a Field: the property API by scheme and name, and the
ProtocolField views."""
import pytest

from kestrum._native import Field, ProtocolField

FROZEN = "frozen fields are read-only"
HASHED = "a hashed Field is frozen; copy it before mutation"


@pytest.fixture
def f():
    return Field("a", "int32")


# ---- By scheme and name --------------------------------------------------------------------

def test_schemes_share_or_keep_namespaces(f):
    assert f.set_property("http", "ETag", "x") is None
    assert f.metadata["HTTP:etag"] == "x"
    assert f.get_property("HTTPS", "etag") == f.get_property("http", "ETAG") == "x"
    f.set_property("POSTGRES", "type", "int8")
    assert f.get_property("postgresql", "type") is None and f.get_property("Postgres", "type") == "int8"
    f.set_property("file", "Owner", "x")
    assert f.get_property("file", "owner") is None and f.has_property("file", "Owner")
    f.set_property("My-Proto", "k", "")
    assert f.metadata["MY-PROTO:k"] == "" and f.has_property("my-proto", "k")


def test_set_answers_the_previous_value(f):
    assert f.set_property("s3", "region", "a") is None
    assert f.set_property("s3", "region", "a") == "a"
    assert f.set_property("s3", "region", "b") == "a"
    assert f.remove_property("s3", "region") == "b"
    assert f.remove_property("s3", "region") is None


@pytest.mark.parametrize("scheme, position, reason", [
    ("", 0, "scheme must start with an ASCII letter"),
    ("1x", 0, "scheme must start with an ASCII letter"),
    ("my_proto", 2, "scheme may contain only ASCII letters, digits, plus, hyphen, or dot"),
])
def test_scheme_refusals(f, scheme, position, reason):
    with pytest.raises(ValueError, match=f"invalid scheme expression at byte {position}: {reason}"):
        f.get_property(scheme, "x")
    with pytest.raises(ValueError, match=reason):
        f.protocol(scheme)


def test_entry_rules(f):
    with pytest.raises(ValueError, match="property name must not be empty") as info:
        f.set_property("s3", "", "v")
    assert '"S3:"' in str(info.value)
    with pytest.raises(ValueError, match="HTTP field value"):
        f.set_property("http", "etag", "a\nb")


def test_gate_comes_before_the_scheme(f):
    hash(f)
    with pytest.raises(TypeError, match=HASHED):
        f.set_property("%", "x", "y")
    with pytest.raises(TypeError, match=HASHED):
        f.clear_properties("%")
    assert f.get_property("s3", "x") is None


def test_clear_and_iterate(f):
    f.set_metadata({"S3:b": "2", "S3:a": "1", "S3A:c": "3", "S3TABLES:d": "4", "HTTP:etag": "e", "comment": "c"})
    it = f.property_iter("s3")
    assert it.__length_hint__() == 2
    f.clear_properties("s3")
    assert list(it) == [("a", "1"), ("b", "2")]
    assert sorted(f.metadata.keys()) == ["HTTP:etag", "S3A:c", "S3TABLES:d", "comment"]
    assert f.clear_properties("https") is None and f.clear_properties("https") is None
    assert sorted(f.metadata.keys()) == ["S3A:c", "S3TABLES:d", "comment"]


# ---- Views -----------------------------------------------------------------------------------

def test_views_of_one_namespace(f):
    f.http["Content-Type"] = "text/plain"
    for view in (f.protocol("HTTPS"), f.protocol("http"), f.http):
        assert view["content-type"] == "text/plain" and view.prefix == "HTTP"
    assert f.protocol("https").scheme == "https"
    assert f.http.key("Content-Type") == "HTTP:Content-Type"
    f.gs["k"] = "g"
    assert "k" not in f.protocol("gcs")
    assert f.protocol("Custom-1").prefix == "CUSTOM-1"
    with pytest.raises(TypeError):
        f.protocol(3)


def test_view_reads():
    f = Field("a", "int32", metadata={"FIX:tag": "35", "FIX:names": "a", "FIXED:x": "1", "FIX": "2",
                                      "comment": "plain"})
    view = f.fix
    assert len(view) == 2 and list(view) == ["names", "tag"] and "x" not in view
    assert list(view.values()) == ["a", "35"] and list(view.items()) == [("names", "a"), ("tag", "35")]
    with pytest.raises(KeyError) as info:
        view["missing"]
    assert info.value.args == ("FIX:missing",)
    assert view.get("missing") is None and view.get("missing", 0) == 0
    assert 5 not in view
    with pytest.raises(TypeError):
        view.get(5)
    assert view.comment == "plain" and view.get("comment") is None and "comment" not in view
    assert f.s3.get("Region") is None


def test_view_text_forms_and_comparison(f):
    assert str(f.s3) == "{}" and not f.s3 and len(f.s3) == 0
    assert repr(f.s3) == 'ProtocolField("S3", {})'
    f.fix["tag"] = "35"
    assert repr(f.fix) == 'ProtocolField("FIX", {"tag":"35"})'
    f.fix["v"] = 'q"b\\n\nc\x01\u00e9'
    assert str(f.fix) == '{"tag":"35","v":"q\\"b\\\\n\\nc\\u0001\u00e9"}'
    assert f.gs == f.s3
    f.gs["k"] = "1"
    f.s3["k"] = "1"
    assert f.gs == f.s3 and f.fix != f.gs
    assert (f.fix == {}) is False
    with pytest.raises(TypeError):
        f.fix < f.fix
    with pytest.raises(TypeError):
        hash(f.fix)
    with pytest.raises(TypeError):
        ProtocolField()


def test_views_are_live_and_iterators_are_snapshots(f):
    view = f.fix
    f.set_metadata({"FIX:tag": "1"})
    assert view["tag"] == "1"
    it = iter(view)
    items = view.items()
    view["more"] = "x"
    assert list(it) == ["tag"] and list(items) == [("tag", "1")]
    import copy
    other = copy.copy(f)
    f.fix["late"] = "y"
    assert "late" not in other.fix


def test_item_assignment_and_deletion(f):
    view = f.s3
    view["a"] = "1"
    del view["a"]
    with pytest.raises(KeyError) as info:
        del view["a"]
    assert info.value.args == ("S3:a",)
    with pytest.raises(TypeError):
        view["a"] = 1
    f._freeze()
    assert len(f.s3) == 0
    with pytest.raises(TypeError, match=FROZEN):
        f.s3["a"] = "1"


# ---- View writers -----------------------------------------------------------------------------

def test_update_and_set():
    f = Field("a", "int32", metadata={"FIX:tag": "1", "FIX:names": "n", "HTTP:etag": "e", "comment": "c"})
    f.fix.update({"a": "1"}, a="2")
    assert f.fix["a"] == "2"
    f.fix.update([("b", "1"), ("b", "2")])
    assert f.fix["b"] == "2"
    f.fix.set(tag="35")
    assert dict(f.metadata.items()) == {"FIX:tag": "35", "HTTP:etag": "e", "comment": "c"}
    f.fix.set()
    assert dict(f.metadata.items()) == {"HTTP:etag": "e", "comment": "c"}


@pytest.mark.parametrize("call, exc, match", [
    (lambda v: v.update([["a", "1"]]), TypeError, None),
    (lambda v: v.update(a=1), TypeError, None),
    (lambda v: v.update({"Content-Type": "a", "content-type": "b"}), ValueError, "HTTP:content-type"),
    (lambda v: v.set([("a", "1"), ("b", "2"), ("c", "x\ny")]), ValueError, None),
    (lambda v: v.merge_with({}), TypeError, "^'dict' object is not an instance of 'ProtocolField'"),
])
def test_writer_refusals_change_nothing(call, exc, match):
    f = Field("a", "int32", metadata={"HTTP:a": "old"})
    with pytest.raises(exc, match=match):
        call(f.http)
    assert dict(f.metadata.items()) == {"HTTP:a": "old"}


def test_collection_comes_before_the_gate(f):
    f._freeze()
    with pytest.raises(TypeError) as info:
        f.fix.update(5)
    assert str(info.value) != FROZEN
    with pytest.raises(TypeError, match=FROZEN):
        f.fix.update()
    g = Field("g", "int32")
    hash(g)
    with pytest.raises(TypeError, match=HASHED):
        g.fix.clear()


def test_merge_with_only_adds():
    f = Field("a", "int32", metadata={"S3:k": "s3", "GS:k": "gs", "GS:n": "new"})
    f.s3.merge_with(f.gs)
    assert dict(f.s3.items()) == {"k": "s3", "n": "new"}
    f.s3.merge_with(f.s3)
    f.fix.update(f.gs)
    assert dict(f.fix.items()) == {"k": "gs", "n": "new"}
    assert type(f.s3).merge_with.__doc__.endswith(
        "Merges another protocol view's properties into this one, in place.\n\nA name this view already carries "
        "keeps its value, so the merge only\never adds. Properties of other protocols are untouched.")


# ---- Declarations --------------------------------------------------------------------------------

def test_string_enum_declaration():
    from kestrum._native import StringEnum
    e = StringEnum("Side", {"BUY": "B", "SELL": "S"})
    f = Field("side", "fixed_ascii(4)")
    assert f.string_enum is None
    f.set_string_enum(e)
    got = f.string_enum
    assert got == e and got is not e and "FIELD:enum" in f.metadata
    assert f.field_properties["enum"] == f.metadata["FIELD:enum"]
    with pytest.raises(ValueError):
        f.set_string_enum(StringEnum("Long", {"X": "ABCDE"}))
    assert f.string_enum == e
    with pytest.raises(ValueError, match="invalid ascii datatype"):
        Field("n", "int64").set_string_enum(e)
    with pytest.raises(TypeError):
        f.set_string_enum(42)
    assert f.remove_string_enum() == e and f.remove_string_enum() is None


def test_init_marker():
    f = Field("a", "int32")
    assert f.is_init is True
    f.set_init(False)
    assert f.is_init is False and f.metadata["FIELD:init"] == "false"
    f.set_init(True)
    assert "FIELD:init" not in f.metadata and f == Field("a", "int32")
    with pytest.raises(TypeError):
        f.set_init(1)


def test_dictionary_options():
    d = Field("d", "dictionary<int32, utf8>")
    assert (d.dictionary_id, d.dictionary_is_ordered) == (0, False)
    assert d.set_dictionary_options(-7, True) is None
    assert (d.dictionary_id, d.dictionary_is_ordered) == (-7, True)
    assert Field.from_str(str(d)) == d
    s = Field("s", "utf8")
    assert (s.dictionary_id, s.dictionary_is_ordered) == (None, None)
    with pytest.raises(ValueError, match="dictionary options require a dictionary datatype"):
        s.set_dictionary_options(1, False)
    with pytest.raises(OverflowError) as info:
        d.set_dictionary_options(2**63, False)
    assert "while processing 'id'" in "".join(info.value.__notes__)


# ---- Python class properties ---------------------------------------------------------------------

def test_python_class_declaration():
    from kestrum._native import PythonMetadata
    f = Field("a", "struct<x: int8>")
    view = f.python
    assert view.class_metadata is None and view.import_path is None
    view.class_metadata = ("pkg.models", "Order", "dataclass")
    assert f.metadata["PYTHON:module"] == "pkg.models" and f.metadata["PYTHON:kind"] == "dataclass"
    got = view.class_metadata
    assert isinstance(got, PythonMetadata) and (got.module, got.qualname, got.kind) == ("pkg.models", "Order",
                                                                                           "dataclass")
    assert (view.class_name, view.import_path, view.kind) == ("Order", "pkg.models.Order", "dataclass")
    view.class_metadata = PythonMetadata("m", "f.<locals>.Inner")
    assert (view.kind, view.class_name) == ("class", "Inner")
    view.class_metadata = None
    assert not any(k.startswith("PYTHON:") for k in f.metadata)


@pytest.mark.parametrize("value, exc, match", [
    (("pkg", "Order", "Dataclass"), ValueError, "PYTHON:kind"),
    (("pkg", "Order", 3), TypeError, "expected a Python class kind, one of field, dataclass, typed_dict, "
                                     "named_tuple, enum, newtype, type_alias, class"),
    (("pkg", "Order"), TypeError, r"expected a PythonMetadata or a \(module, qualname, kind\) tuple"),
    (["pkg", "Order", "class"], TypeError, "expected a PythonMetadata"),
    (("pkg.1bad", "Order", "class"), ValueError, "PYTHON:module"),
    (("pkg", "1Order", "class"), ValueError, "PYTHON:qualname"),
])
def test_python_class_refusals_store_nothing(value, exc, match):
    f = Field("a", "int8")
    with pytest.raises(exc, match=match):
        f.python.class_metadata = value
    assert len(f.metadata) == 0


def test_python_single_entries():
    f = Field("a", "int8")
    f.python.kind = "class"
    assert f.python.kind == "class" and f.python.class_metadata is None and f.python.import_path is None
    f.python.module = "pkg"
    assert f.python.import_path is None
    with pytest.raises(TypeError):
        f.python.module = None
    with pytest.raises(ValueError):
        f.python.kind = "Class"
    f.python.qualname = "Outer.<locals>.Inner"
    assert f.python.class_name == "Inner" and f.python.import_path == "pkg.Outer.<locals>.Inner"
    with pytest.raises(ValueError, match="PYTHON:qualname"):
        f.python.qualname = "A."
    with pytest.raises(TypeError, match="kind is a python property, and this is a fix view"):
        f.fix.kind
    with pytest.raises(TypeError, match="class_metadata is a python property, and this is a s3 view"):
        f.s3.class_metadata = None
    frozen = Field("z", "int8")
    frozen._freeze()
    with pytest.raises(TypeError, match="module is a python property, and this is a fix view"):
        frozen.fix.module = "x"
    with pytest.raises(TypeError, match="frozen fields are read-only"):
        frozen.python.module = "x"


# ---- Partition properties ------------------------------------------------------------------------

@pytest.mark.parametrize("spelling, canonical", [("LCASE", "lower"), ("char_length", "length"), ("year", "year"),
                                                 ("DayOfMonth", "day"), ("cardinality", "size")])
def test_transform_names(spelling, canonical):
    f = Field("p", "int32")
    f.partition.transform = spelling
    assert f.partition.transform == canonical and f.metadata["PARTITION:transform"] == canonical


@pytest.mark.parametrize("value, exc, match", [
    ("nosuch", ValueError, "expected one of lower, upper, length"),
    ("substring", ValueError, "expected a transform of one argument, got substring taking 2 to 3"),
    ("starts_with", ValueError, "taking 2 to 2"),
    (None, TypeError, None),
])
def test_transform_refusals(value, exc, match):
    f = Field("p", "int32")
    with pytest.raises(exc, match=match):
        f.partition.transform = value
    assert f.partition.transform is None


@pytest.mark.parametrize("value", ["", "median"])
def test_an_unknown_transform_is_refused_by_name_before_the_field(value):
    names = ("lower, upper, length, substring, trim, starts_with, ends_with, contains, concat, year, month, day, "
             "hour, truncate, coalesce, if_null, size, get, slice")
    f = Field("p", "int32")
    f._freeze()
    with pytest.raises(ValueError) as raised:
        f.partition.transform = value
    assert str(raised.value) == f'expected one of {names}, got "{value}"'


def test_sources():
    f = Field("p", "int32")
    assert f.partition.sources is None
    f.partition.sources = ["event.time", "b"]
    assert f.partition.sources == ["event.time", "b"]
    f.partition.sources = "event"
    assert f.partition.sources == ["event"]
    f.partition.sources = []
    assert f.partition.sources == []
    for bad in (["a", "a"], [""], ["*", "a"]):
        with pytest.raises(ValueError, match="PARTITION:sources"):
            f.partition.sources = bad
    with pytest.raises(TypeError):
        f.partition.sources = [1]
    with pytest.raises(ValueError, match='"DIGEST:sources": requires DIGEST:role=holder'):
        f.digest.sources = ["x"]
    f.digest["role"] = "holder"
    f.digest.sources = ["x"]
    assert f.metadata["DIGEST:sources"] == '["x"]' and f.digest.sources == ["x"]
    with pytest.raises(TypeError, match="sources is a partition or digest property, and this is a fix view"):
        f.fix.sources
    with pytest.raises(TypeError, match="transform is a partition property, and this is a digest view"):
        f.digest.transform = "lower"


def test_view_text_escapes_del_and_the_c1_controls():
    f = Field("a", "utf8")
    f.fix["x"] = "\x7f\x80\x85\x9f\xa0\u00e9"
    assert str(f.fix) == '{"x":"\\u007f\\u0080\\u0085\\u009f\xa0\u00e9"}'
    assert repr(f.fix) == 'ProtocolField("FIX", {"x":"\\u007f\\u0080\\u0085\\u009f\xa0\u00e9"})'
