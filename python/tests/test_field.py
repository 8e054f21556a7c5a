"""The Python Field: construction, the write gate, the free-text annotations,
comparison, hashing, copies, pickling and the text forms."""
import copy
import inspect
import pickle
import subprocess
import sys

import pytest
import xxhash

from kestrum._native import DataType, Field, FieldMetadata

FROZEN = "frozen fields are read-only"
HASHED = "a hashed Field is frozen; copy it before mutation"


def hashed(field):
    hash(field)
    return field


def frozen(field):
    field._freeze()
    return field


# ---- Construction ------------------------------------------------------------------------

def test_defaults_and_keyword_arguments():
    f = Field("a", "int32")
    assert (f.name, f.nullable, str(f.dtype), dict(f.metadata.items())) == ("a", True, "int32", {})
    assert Field(name="a", dtype="int32", nullable=False).nullable is False


@pytest.mark.parametrize("dtype", ["int64", DataType.from_str("int64"), __import__("pyarrow").int64()])
def test_data_type_forms(dtype):
    assert Field("a", dtype) == Field.from_str("a: int64")


@pytest.mark.parametrize("kwargs, name", [
    ({"name": 1, "dtype": "int32"}, "name"),
    ({"name": "a", "dtype": "int32", "nullable": 1}, "nullable"),
    ({"name": "a", "dtype": "int32", "nullable": None}, "nullable"),
])
def test_argument_errors_name_the_argument(kwargs, name):
    with pytest.raises(TypeError) as info:
        Field(**kwargs)
    assert f"while processing '{name}'" in "".join(getattr(info.value, "__notes__", []))


def test_metadata_forms_agree():
    plain = Field("a", "int32")
    assert plain == Field("a", "int32", metadata=None) == Field("a", "int32", metadata={})
    pairs = Field("a", "int32", metadata=[("k", "v"), ("j", "w")])
    assert pairs == Field("a", "int32", metadata={"j": "w", "k": "v"})
    # A later pair with the same key wins.
    assert Field("a", "int32", metadata=[("k", "1"), ("k", "2")]).metadata["k"] == "2"


@pytest.mark.parametrize("metadata, exc, message", [
    ([("k", 1)], TypeError, None),
    ([("k",)], ValueError, "expected tuple of length 2"),
    (5, TypeError, None),
    ({"": "v"}, ValueError, None),
    ({"comment": ""}, ValueError, "value must not be empty"),
    ({"HTTP:Content-Type": "a", "HTTP:content-type": "b"}, ValueError, "duplicate metadata key"),
])
def test_metadata_refusals(metadata, exc, message):
    with pytest.raises(exc, match=message):
        Field("a", "int32", metadata=metadata)


def test_the_data_type_is_converted_before_the_metadata():
    with pytest.raises(ValueError) as info:
        Field("a", "no_such_type", metadata=[("k", 1)])
    assert "no_such_type" in str(info.value)


def test_from_str_reads_the_short_and_the_long_form():
    assert Field.from_str("a: int64") == Field("a", "int64")
    assert Field.from_str('field("a",int64,nullable=false,metadata={"k":"v"})') == Field(
        "a", "int64", False, {"k": "v"})
    with pytest.raises(ValueError):
        Field.from_str("a: ")
    with pytest.raises(TypeError):
        Field.from_str(1)


# ---- Reading and changing ------------------------------------------------------------------

def test_properties_are_read_only():
    f = Field("a", "int32")
    for name in ("name", "nullable", "dtype", "metadata", "comment"):
        with pytest.raises(AttributeError):
            setattr(f, name, None)


def test_setters_change_the_field():
    f = Field("a", "int32")
    f.set_name("b")
    f.set_nullable(False)
    f.set_dtype("utf8")
    assert f == Field("b", "utf8", False)


def test_dtype_is_a_fresh_snapshot():
    f = Field("a", "struct<x: int32>")
    one, two = f.dtype, f.dtype
    assert one is not two and one == two
    f.set_dtype("int8")
    assert str(one) != str(f.dtype)


def test_set_metadata_replaces_everything_at_once():
    f = Field("a", "int32", metadata={"old": "1"})
    f.set_metadata({"a": "1"}, a="2")
    assert dict(f.metadata.items()) == {"a": "2"}
    with pytest.raises(ValueError):
        f.set_metadata({"x": "1", "comment": ""})
    assert dict(f.metadata.items()) == {"a": "2"}
    f.set_metadata()
    assert len(f.metadata) == 0


def test_validate():
    assert Field("a", "int32").validate() is None


# ---- The write gate --------------------------------------------------------------------------

MUTATIONS = [
    ("set_name", lambda f: f.set_name("b")),
    ("set_nullable", lambda f: f.set_nullable(False)),
    ("set_dtype", lambda f: f.set_dtype("int8")),
    ("set_metadata", lambda f: f.set_metadata(k="v")),
    ("set_comment", lambda f: f.set_comment("c")),
    ("remove_display", lambda f: f.remove_display()),
    ("metadata.update", lambda f: f.metadata.update()),
    ("metadata.clear", lambda f: f.metadata.clear()),
    ("metadata[]", lambda f: f.metadata.__setitem__("k", "v")),
    ("set_field_at", lambda f: f.set_field_at(0, "z: int8")),
    ("remove_field_by_path", lambda f: f.remove_field_by_path("x")),
]


@pytest.mark.parametrize("state, message", [
    (hashed, HASHED),
    (frozen, FROZEN),
    (lambda f: frozen(hashed(f)), FROZEN),
    (lambda f: hashed(frozen(f)), FROZEN),
])
@pytest.mark.parametrize("label, mutate", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_a_locked_field_refuses_every_change(state, message, label, mutate):
    f = state(Field("a", "struct<x: int32>", metadata={"k": "v"}))
    before = str(f)
    with pytest.raises(TypeError, match=message):
        mutate(f)
    assert str(f) == before


def test_conversion_or_gate_first_by_member():
    f = frozen(Field("a", "int32"))
    with pytest.raises(TypeError) as info:
        f.set_name(1)
    assert str(info.value) != FROZEN
    with pytest.raises(TypeError) as info:
        f.set_alias(1)
    assert str(info.value) != FROZEN
    with pytest.raises(TypeError, match=FROZEN):
        f.set_dtype(1)
    with pytest.raises(TypeError) as info:
        f.metadata.update([("k", 1)])
    assert str(info.value) != FROZEN


def test_a_callback_that_changes_the_field_meets_the_borrow():
    f = Field("a", "int32")

    class Printer:
        def text(self, _):
            f.set_name("b")

    with pytest.raises(RuntimeError, match="Already borrowed"):
        f._repr_pretty_(Printer(), False)
    assert f.name == "a"


# ---- Free-text annotations -------------------------------------------------------------------

@pytest.mark.parametrize("key", ["comment", "display", "description", "alias"])
def test_text_annotations(key):
    f = Field("a", "int32")
    assert getattr(f, key) is None
    assert getattr(f, f"set_{key}")("one line") is None
    assert getattr(f, key) == "one line" and f.metadata[key] == "one line"
    assert getattr(f, f"remove_{key}")() == "one line"
    assert getattr(f, f"remove_{key}")() is None
    for bad, reason in [("", "value must not be empty"), ("two\nlines", "control characters"),
                        ("tab\there", "control characters"), ("next\u0085line", "control characters")]:
        with pytest.raises(ValueError, match=reason) as info:
            getattr(f, f"set_{key}")(bad)
        assert f'"{key}"' in str(info.value)
    assert len(f.metadata) == 0


def test_a_copy_does_not_see_later_writes():
    f = Field("a", "int32")
    f.set_comment("c")
    before = copy.copy(f)
    f.set_comment("d")
    assert before.comment == "c"


# ---- Comparison, hashing, copies, pickling -----------------------------------------------------

def test_comparison_with_other_objects():
    f = Field("a", "int32")
    assert (f == 1) is False and f != 1
    with pytest.raises(TypeError):
        f < 1


def test_order_is_by_name_first():
    fields = [Field("b", "int8"), Field("a", "utf8"), Field("c", "int64")]
    assert [f.name for f in sorted(fields)] == ["a", "b", "c"]
    assert Field("a", "int32", False) < Field("a", "int32", True)


def test_metadata_and_name_differences():
    a = Field("a", "struct<x: int32>", metadata={"k": "1"})
    b = Field("a", "struct<x: int32>", metadata={"k": "2"})
    assert a != b and a.equals(b, with_metadata=False) and not a.equals(b)
    assert a.layout_eq(b)
    assert a.stable_hash() != b.stable_hash()
    assert a.stable_layout_hash() == b.stable_layout_hash()
    renamed = Field("b", "struct<x: int32>", metadata={"k": "1"})
    assert not a.layout_eq(renamed)
    assert a.stable_layout_hash() != renamed.stable_layout_hash()
    assert Field("a", "int32").layout_eq("a: int32")
    with pytest.raises(TypeError) as info:
        a.equals("a: int32")
    assert "while processing 'other'" in "".join(info.value.__notes__)


def test_hashes_are_xxh3_of_the_texts():
    f = Field('q"x', "int32", metadata={"k": "v"})
    assert f.stable_hash() == xxhash.xxh3_64_intdigest(str(f).encode())
    assert f.stable_layout_hash() == xxhash.xxh3_64_intdigest(b'field("q\\"x",int32,nullable=true)')
    signed = f.stable_hash() - (1 << 64) if f.stable_hash() >= 1 << 63 else f.stable_hash()
    assert hash(f) == signed


def test_stable_hash_is_the_same_in_a_new_process():
    f = Field("a", "list<int32>", metadata={"k": "v"})
    code = "from kestrum._native import Field; print(Field.from_str(%r).stable_hash())" % str(f)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert int(out.stdout) == f.stable_hash()


@pytest.mark.parametrize("lock, copied_frozen", [(hashed, False), (frozen, True)])
def test_copies_and_pickles_keep_read_only_and_drop_the_hash_lock(lock, copied_frozen):
    f = lock(Field("a", "int32", metadata={"k": "v"}))
    for made in (copy.copy(f), copy.deepcopy(f), pickle.loads(pickle.dumps(f))):
        assert type(made) is Field and made == f and hash(made) == hash(f)
    for made in (copy.copy(f), copy.deepcopy(f), pickle.loads(pickle.dumps(f))):
        if copied_frozen:
            with pytest.raises(TypeError, match=FROZEN):
                made.set_name("b")
        else:
            made.set_name("b")
            assert made.name == "b"


def test_reduce_names_from_pickle():
    f = frozen(Field("a", "int32"))
    assert f.__reduce__() == (Field._from_pickle, (str(f), True))
    assert Field._from_pickle(str(f), False) == f
    with pytest.raises(TypeError):
        Field._from_pickle(str(f), 1)
    with pytest.raises(ValueError):
        Field._from_pickle("field(", False)


def test_equal_fields_serve_as_keys():
    assert {Field("a", "int32"): 1}[Field("a", "int32")] == 1


# ---- Text forms and differences ------------------------------------------------------------------

ODD_NAMES = ['quote"d', "back\\slash", "n\u00efve \u6f22\u5b57", "tab\tand\nline", "emoji \U0001f600"]


@pytest.mark.parametrize("name", ODD_NAMES)
def test_text_forms_round_trip(name):
    f = Field(name, "struct<x: int32>", metadata={"k": name})
    assert Field.from_str(str(f)) == f
    assert eval(repr(f), {"Field": Field}) == f


def test_repr_escapes_twice():
    assert repr(Field('a"b', "int8")) == 'Field.from_str("field(\\"a\\\\\\"b\\",int8,nullable=true,metadata={})")'


def test_pretty_and_repr_pretty():
    f = Field("s", "struct<x: int32>")
    assert "x" in f.pretty() and "\n" in f.pretty()
    got = []

    class Printer:
        def text(self, value):
            got.append(value)

    assert f._repr_pretty_(Printer(), False) is None
    assert got == [f.pretty()]
    with pytest.raises(TypeError):
        f._repr_pretty_(Printer(), 1)
    with pytest.raises(AttributeError):
        f._repr_pretty_(object(), False)


def test_differences():
    a = Field("a", "int32", metadata={"k": "1"})
    assert a.show_diff(copy.copy(a)) == "\u2713 equal"
    assert a.show_diff(copy.copy(a), return_equal=False) == ""
    assert list(a.show_diffs(copy.copy(a))) == []
    assert list(a.show_diffs(copy.copy(a), return_equal=True)) == ["\u2713 equal"]
    b = Field("a", "int32", metadata={"k": "2"})
    assert a.show_diff(b, with_metadata=False) == "\u2713 equal"
    c = Field("b", "int64", metadata={"k": "1"})
    lines = list(a.show_diffs(c))
    assert len(lines) == 2 and a.show_diff(c) == "\n".join(lines)
    with pytest.raises(TypeError):
        a.show_diff("a: int32")


# ---- The class -------------------------------------------------------------------------------------

def test_class_surface():
    assert Field.__text_signature__ == "(name, dtype, nullable=True, metadata=None)"
    assert Field.__doc__.endswith("A Kestrum field whose mapping protocol directly manages core metadata.")
    with pytest.raises(TypeError):
        type("Sub", (Field,), {})
    with pytest.raises(TypeError):
        FieldMetadata()
    walk = iter(Field("a", "int32").metadata)
    assert type(walk).__doc__ == "Snapshot iterator over a field's sorted metadata."
    with pytest.raises(TypeError):
        type(walk)()
    assert str(inspect.signature(Field.set_metadata)) == "(self, values=None, /, **kwargs)"
    assert str(inspect.signature(Field.field)) == "(self, /, key=None, *, idx=None, path=None)"
    for name, member in vars(Field).items():
        if callable(member) and not name.startswith("__"):
            inspect.signature(getattr(Field, name))


# ---- HTTP header annotations ------------------------------------------------------------------------

HEADERS = ["accept", "accept_encoding", "accept_language", "accept_ranges", "cache_control", "content_disposition",
           "content_encoding", "content_language", "content_location", "content_range", "content_type", "etag",
           "expires", "last_modified", "range", "vary"]


@pytest.mark.parametrize("name", HEADERS)
def test_http_header_annotations(name):
    key = "HTTP:" + name.replace("_", "-")
    f = Field("a", "int32")
    assert getattr(f, name) is None
    getattr(f, f"set_{name}")("v\tw \u00e9")
    assert getattr(f, name) == "v\tw \u00e9" and f.metadata[key] == "v\tw \u00e9"
    getattr(f, f"set_{name}")("")
    assert getattr(f, name) == ""
    with pytest.raises(ValueError):
        getattr(f, f"set_{name}")("a\r\nb")
    assert getattr(f, f"remove_{name}")() == "" and getattr(f, f"remove_{name}")() is None
    hash(f)
    with pytest.raises(TypeError) as info:
        getattr(f, f"set_{name}")(1)
    assert str(info.value) != HASHED
    with pytest.raises(TypeError, match=HASHED):
        getattr(f, f"remove_{name}")()


def test_header_written_through_metadata_lands_on_the_property():
    f = Field("a", "int32", metadata={"HTTP:Content-Type": "text/csv"})
    assert f.content_type == "text/csv" and f.http["CONTENT-TYPE"] == "text/csv"


def test_content_length():
    f = Field("a", "int32")
    assert f.content_length is None
    f.set_content_length(0)
    assert f.content_length == 0 and f.metadata["HTTP:content-length"] == "0"
    f.set_content_length(2**64 - 1)
    assert f.metadata["HTTP:content-length"] == "18446744073709551615"
    for bad in (2**64, -1):
        with pytest.raises(OverflowError):
            f.set_content_length(bad)
    with pytest.raises(TypeError, match="content length must be an unsigned integer, not bool"):
        f.set_content_length(True)
    assert f.remove_content_length() == 2**64 - 1 and f.remove_content_length() is None
    f.metadata["HTTP:content-length"] = "007"
    assert f.metadata["HTTP:content-length"] == "7" and f.content_length == 7
    frozen = Field("z", "int32")
    frozen._freeze()
    with pytest.raises(TypeError) as info:
        frozen.set_content_length("x")
    assert str(info.value) != FROZEN


# ---- Reference counts --------------------------------------------------------------------------------

def test_views_iterators_and_refusals_leak_nothing():
    import gc
    from kestrum._native import ProtocolField
    f = Field("r", "struct<a: int8, b: utf8>", metadata={"k": "v", "FIX:tag": "35"})
    locked = Field("l", "int8")
    hash(locked)
    arg = "a distinct argument text"
    default = object()
    cases = {
        "metadata view": lambda: f.metadata.get("nope", default),
        "metadata items": lambda: list(f.metadata.items()),
        "metadata miss": lambda: f.metadata[arg],
        "metadata assign": lambda: f.metadata.__setitem__("z", arg),
        "protocol view": lambda: f.fix.get(arg, default),
        "protocol items": lambda: list(f.protocol("fix").items()),
        "protocol miss": lambda: f.fix[arg],
        "children": lambda: [c.name for c in f],
        "child by path": lambda: f[arg],
        "locked write": lambda: locked.set_comment(arg),
        "documents": lambda: Field.from_json(f.into_json()),
        "pickle": lambda: f.__reduce__(),
        "bad child": lambda: f.set_field_at(0, default),
    }
    for name, call in cases.items():
        for _ in range(2):
            before = (sys.getrefcount(arg), sys.getrefcount(f), sys.getrefcount(default), sys.getrefcount(Field),
                      sys.getrefcount(ProtocolField))
            for _ in range(200):
                try:
                    call()
                except (TypeError, ValueError, KeyError, IndexError):
                    pass
            gc.collect()
            after = (sys.getrefcount(arg), sys.getrefcount(f), sys.getrefcount(default), sys.getrefcount(Field),
                     sys.getrefcount(ProtocolField))
        assert after == before, name
