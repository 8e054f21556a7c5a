import copy
import pathlib
import pickle

import pytest

from kestrum._native import Arn, Uri, Url, Urn

# text, class Uri(text) answers, str() of it
READS = [
    ("s3://bucket/a.csv", Url, "s3://bucket/a.csv"),
    ("HTTP://Host/a%2fb?x=%7e#Top", Url, "http://Host/a%2Fb?x=%7E#Top"),
    ("urn:Example:a", Urn, "urn:example:a"),
    ("arn:AWS:s3:::b/k", Arn, "arn:aws:s3:::b/k"),
    ("mailto:someone", Uri, "mailto:someone"),
    ("urn:x", Uri, "urn:x"),
    ("/tmp/a b", Url, "file:///tmp/a%20b"),
    ("C:\\data\\x.csv", Url, "file:///C:/data/x.csv"),
    ("file:rel/x", Uri, "file:rel/x"),
    ("x:?#", Uri, "x:?#"),
]


@pytest.mark.parametrize("text, cls, shown", READS)
def test_every_class_reads_prints_pickles_and_compares(text, cls, shown):
    u = Uri(text)
    assert type(u) is cls
    assert str(u) == shown
    assert repr(u) == f'{cls.__name__}.from_str("{shown}")'
    # The narrowing normalises (a URN namespace, ARN fields); the plain
    # reading of the normalised text is the same value in another class.
    plain = Uri.from_str(shown)
    assert type(plain) is Uri and plain == u and hash(plain) == hash(u)
    back = pickle.loads(pickle.dumps(u))
    assert type(back) is cls and back == u
    assert copy.copy(u) == u and type(copy.deepcopy(u)) is cls
    assert Uri.from_json(u.into_json()) == u
    assert u.stable_hash() == Uri(shown).stable_hash()


def test_each_class_states_what_it_views_first():
    assert [cls.__doc__.splitlines()[0] for cls in (Uri, Url, Urn, Arn)] == [
        "A normalized URI with sequence access to its path segments.",
        "A URL view validated and normalized by the core URI model.",
        "A URN view with namespace-specific accessors.",
        "An AWS ARN view with field and resource accessors.",
    ]
    assert Arn.from_parts.__doc__.splitlines()[2] == (
        "A service that names no region or account is given the empty string for them.")


def test_refusals():
    with pytest.raises(ValueError, match="invalid uri expression at byte 8: character is not permitted"):
        Uri("http://a b/")
    with pytest.raises(TypeError, match="expected a kestrum.Uri, kestrum.Url, kestrum.Urn, kestrum.Arn, or URI string"):
        Uri(3)
    with pytest.raises(TypeError):
        Uri.from_str(pathlib.Path("/x"))
    assert Uri(pathlib.Path("/tmp/x")) == Uri("file:///tmp/x")
    with pytest.raises(ValueError, match="URN values are not URLs"):
        Uri("urn:ab:c").into_url()
    with pytest.raises(ValueError, match="URN namespace"):
        Urn.from_str("urn:a:b")


def test_from_parts():
    assert str(Uri.from_parts("file", "", "/tmp/a.csv")) == "file:///tmp/a.csv"
    assert str(Uri.from_parts("S3", "b", "/k", "v=1", None)) == "s3://b/k?v=1"
    with pytest.raises(ValueError, match="a path following an authority must be empty or start with slash"):
        Uri.from_parts("s3", "bucket", "key")
    with pytest.raises(ValueError, match="authority port"):
        Uri.from_parts("http", "h:x", "/")


def test_credentials_stay_out_of_repr():
    u = Uri("https://user:s3cret@host:8080/p?token=abc")
    assert "s3cret" not in repr(u) and "abc" not in repr(u)
    assert repr(u) == 'Url.from_str("https://***@host:8080/p?token=***")'
    assert str(u) == "https://user:s3cret@host:8080/p?token=abc"
    assert (u.user, u.password, u.host_port, u.port, u.hostname) == ("user", "s3cret", "host:8080", 8080, "host")
    assert u.default_port == 443
    assert Uri("s3://b/k").default_port is None and Uri("s3://b/k").port is None
    v = Uri("ftp://user@h")
    assert (v.user, v.password) == ("user", None)
    w = Uri("ftp://u:@h")
    assert w.password == ""
    assert Uri("ftp://h").user is None


def test_components_and_decoding():
    u = Uri("s3://b/a%20b?a=%26#f%2F")
    assert u.query() == "a=%26" and u.query(decode=True) == "a=&"
    assert u.fragment(True) == "f/" and u.path_text(decode=True) == "/a b"
    assert Uri("x:").query() is None and Uri("x:").query(True) is None
    with pytest.raises(ValueError, match="percent escapes must decode to UTF-8"):
        Uri("x:y?%FF").query(decode=True)
    assert Uri("x:y?%FF").query() == "%FF"
    with pytest.raises(TypeError):
        u.query(decode=1)
    assert u.is_storage() and not Uri("s3tables://b").is_storage() and not Uri("foo://b").is_storage()


def test_store_location():
    u = Uri("s3://my.bucket.s3.us-east-1.amazonaws.com/k/x")
    assert (u.bucket, u.key, u.region, u.store_endpoint) == ("my.bucket", "k/x", "us-east-1", "s3.us-east-1.amazonaws.com")
    assert u.is_virtual_hosted()
    a = Uri("abfs://box@acct.dfs.core.windows.net/dir/f")
    assert (a.bucket, a.account, a.key) == ("box", "acct", "dir/f")
    h = Uri("https://h/x")
    assert h.bucket is None and h.key is None and not h.is_virtual_hosted() and h.hostname == "h"


def test_path_structure():
    u = Uri("s3://b/a//b/./c/")
    assert len(u) == 4 and u.path_segments == ("a", "b", ".", "c")
    assert u[-1] == "c" and "." in u and 3 not in u
    for index in (4, -5):
        with pytest.raises(IndexError) as raised:
            u[index]
        assert raised.value.args == (index,)
    for bad in ("a", slice(0, 1)):
        with pytest.raises(TypeError):
            u[bad]
    assert u.parts == ("a", "b", "c")
    it = iter(u)
    assert it.__length_hint__() == 4
    u.set_query("q")
    assert list(it) == ["a", "b", ".", "c"] and it.__length_hint__() == 0
    assert Uri("x:a/../../b").parts == ("..", "b")
    assert Uri("s3://b/a/../../b").parts == ("b",)
    v = Uri("s3://b/x/./y/../z?v=1")
    assert str(v.parent) == "s3://b/x?v=1"
    assert [str(p) for p in v.parents] == ["s3://b/x?v=1", "s3://b/?v=1"]
    assert str(Uri("s3://b").parent) == "s3://b" and Uri("s3://b/").parents == ()
    assert type(Uri("urn:ab:c").parent) is Uri


def test_joining():
    base = Uri.from_str("s3://bucket/")
    assert str(base.joinpath("key")) == "s3://bucket/key"
    assert str(base / "a" / "b.csv") == "s3://bucket/a/b.csv"
    assert str(base.joinpath("a", pathlib.PurePosixPath("b"))) == "s3://bucket/a/b"
    with pytest.raises(ValueError, match="a path following an authority must be empty or start with slash"):
        Uri("s3://bucket").joinpath("key")
    with pytest.raises(TypeError, match=r"expected str or os.PathLike\[str\]"):
        base.joinpath(3)
    assert type(base.joinpath()) is Uri
    # A Url joins into a Url.
    assert type(Uri("s3://bucket/").joinpath("k")) is Url


def test_local_paths(tmp_path):
    f = tmp_path / "a b.txt"
    f.write_text("hi")
    u = Uri.from_path(f)
    assert u.into_path() == str(f)
    with open(u) as handle:
        assert handle.read() == "hi"
    with pytest.raises(ValueError, match="only a file URI can be converted to a platform path"):
        Uri("s3://b/k").into_path()


def test_freezing_and_mutation():
    u = Uri("s3://b/k")
    u.set_query("")
    assert str(u).endswith("?")
    u.set_query(None)
    assert str(u) == "s3://b/k"
    with pytest.raises(TypeError):
        u.set_query(query="x")
    with pytest.raises(ValueError, match="invalid uri query expression at byte 1"):
        u.set_query("a b")
    hash(u)
    with pytest.raises(TypeError, match="a hashed identifier is frozen; copy it before mutation"):
        u.set_query("x")
    c = copy.copy(u)
    c.set_query("x")
    assert str(c) == "s3://b/k?x" and str(u) == "s3://b/k"
    n = Uri("urn:ab:c")
    with pytest.raises(ValueError, match="URN query must start"):
        n.set_query("x")
    assert str(n) == "urn:ab:c"


def test_comparison():
    assert (Uri.from_str("s3://b/k") == "s3://b/k") is False
    with pytest.raises(TypeError):
        Uri.from_str("s3://b/k") < "s3://b/k"
    texts = ["https:x", "http://a", "http:x"]
    assert [str(u) for u in sorted(Uri(t) for t in texts)] == ["http:x", "http://a", "https:x"]


def test_python_subclass_gets_the_four_classes():
    class Mine(Uri):
        pass

    assert type(Mine("s3://b/k")) is Url
    with pytest.raises(TypeError):
        class Sub(Url):
            pass


@pytest.mark.parametrize(
    "name, extension, stem, extensions",
    [("report.csv", "csv", "report", ("csv",)),
     ("archive.tar.gz", "gz", "archive.tar", ("tar", "gz")),
     (".bashrc", None, ".bashrc", ()),
     (".config.json", "json", ".config", ("json",)),
     ("name.", None, "name.", ()),
     ("a..b", "b", "a.", ("b",)),
     ("a.b.", None, "a.b.", ("b",)),
     ("..b", "b", ".", ("b",))],
)
def test_file_name_readers(name, extension, stem, extensions):
    u = Uri("s3://b/d/" + name)
    assert (u.file_name, u.extension, u.stem, u.extensions) == (name, extension, stem, extensions)


def test_file_name_writers():
    from kestrum._native import MediaType, MimeType

    d = Uri("s3://b/dir/")
    assert d.file_name is None and d.stem is None and d.extension is None and d.extensions == ()
    assert d.mime_type is None and str(d.media_type) == "application/octet-stream"
    with pytest.raises(ValueError, match="file stem requires an existing file name"):
        d.set_stem("x")
    with pytest.raises(ValueError, match="filename extension requires an existing file name"):
        d.set_extension("csv")
    d.set_file_name("x.csv")
    assert str(d) == "s3://b/dir/x.csv" and d.mime_type == MimeType.CSV
    for value, message in [("", "filename extension must not be empty"),
                           (".gz", "invalid uri extension expression at byte 0: filename extension must not contain a dot"),
                           ("a/b", "byte 1: resource path value must contain exactly one segment")]:
        with pytest.raises(ValueError, match=message):
            d.set_extension(value)
    for value, message in [("..", "a dot segment addresses a directory"), ("a%2", "byte 1: percent escape"),
                           ("a b", "byte 1: character is not permitted")]:
        with pytest.raises(ValueError, match=message):
            d.set_file_name(value)
    d.set_file_name("a%2f")
    assert str(d) == "s3://b/dir/a%2F"
    a = Uri("s3://b/archive.tar.gz")
    a.set_stem("x")
    assert a.file_name == "x.gz"
    a = Uri("s3://b/archive.tar.gz")
    a.set_extensions(["parquet"])
    assert a.file_name == "archive.parquet"
    a.set_extensions([])
    assert a.file_name == "archive"
    with pytest.raises(TypeError, match="extensions must be an iterable of strings, not one string"):
        a.set_extensions("csv")
    a = Uri("s3://b/archive.tar.gz")
    assert [a.remove_extension(), a.file_name, a.remove_extension(), a.remove_extension()] == [
        True, "archive.tar", True, False]
    assert Uri("s3://b/..b").clear_extensions() is False
    c = Uri("s3://b/a.b.")
    assert c.clear_extensions() is True and c.file_name == "a"
    m = Uri("s3://b/data")
    m.set_media_type("text/csv;encodings=gzip")
    assert m.file_name == "data.csv.gz"
    m.set_media_type(MediaType("text/csv;encodings=gzip"))
    assert m.file_name == "data.csv.gz"
    with pytest.raises(ValueError, match="invalid MIME type expression at byte 0: MIME type has no preferred filename extension"):
        m.set_mime_type(MimeType.FIX)
    e = Uri("s3://bucket")
    e.set_file_name("x")
    assert str(e) == "s3://bucket/x"
    hash(m)
    for call in (lambda: m.set_file_name("y"), m.remove_extension, m.clear_extensions):
        with pytest.raises(TypeError, match="frozen"):
            call()
    copy.copy(m).set_file_name("y")


def test_file_names_of_urns_and_arns():
    n = Uri("urn:lake:trades/part.csv")
    n.set_extension("json")
    assert str(n) == "urn:lake:trades/part.json"
    n.set_file_name("a:b")
    assert str(n) == "urn:lake:trades/a:b" and n.file_name == "a:b"
    a = Uri("arn:aws:s3:::bucket/data.csv")
    assert a.file_name == "data.csv" and a.stem == "data"
    a.set_extension("parquet")
    assert str(a) == "arn:aws:s3:::bucket/data.parquet" and type(a) is Arn


def test_urn_members():
    n = Urn.from_str("urn:Example:Part-7")
    assert (n.namespace, n.namespace_specific, str(n)) == ("example", "Part-7", "urn:example:Part-7")
    assert type(n.into_uri()) is Uri
    assert Urn.from_str("urn:lake:trades:2026:part.parquet").locator_path() == "lake/trades/2026/part.parquet"
    assert str(Urn.from_str("urn:lake:trades:part.parquet").resolve("s3://bucket/root")) == (
        "s3://bucket/root/lake/trades/part.parquet")
    with pytest.raises(ValueError, match="a URN name part must not be a dot segment"):
        Urn.from_str("urn:ab:..:..:etc").resolve("s3://bucket/root")
    with pytest.raises(ValueError, match="a URN with an empty name part spells no path"):
        Urn.from_str("urn:ab:c::d").locator_path()
    assert type(Urn.from_uri(Uri.from_str("urn:ab:c"))) is Urn
    assert Urn.from_json(n.into_json()) == n


def test_a_name_resolves_under_any_location_argument(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = Urn.from_str("urn:lake:x")
    assert name.resolve(Urn.from_str("urn:ab:root")) == Url.from_path(tmp_path / "ab" / "root" / "lake" / "x")
    assert name.resolve("file:rel") == Url.from_path(tmp_path / "rel" / "lake" / "x")
    with pytest.raises(
        TypeError, match=r"^expected a kestrum.Url, kestrum.Uri, kestrum.Urn, kestrum.Arn, URL string, or path-like value$"
    ):
        name.resolve(5)


def test_arn_members():
    a = Arn.from_str("arn:aws:lambda:us-east-1:123456789012:function:f:1")
    assert (a.partition, a.service, a.region, a.account, a.resource) == (
        "aws", "lambda", "us-east-1", "123456789012", "function:f:1")
    assert (a.resource_type, a.resource_separator, a.resource_id) == ("function", ":", "f:1")
    assert a.bucket is None and a.key is None and a.table is None
    b = Arn.from_parts("aws", "s3", "", "", "my-bucket/data/part-0.csv")
    assert (b.region, b.account, b.bucket, b.key) == (None, None, "my-bucket", "data/part-0.csv")
    assert Arn.from_str("arn:aws:s3:::only").key == ""
    t = Arn.from_str("arn:aws:s3tables:us-east-1:111122223333:bucket/analytics/table/orders")
    assert (t.bucket, t.table, t.key) == ("analytics", "orders", None)
    m = Arn.from_str("arn:aws:iam::123:root")
    assert m.resource_type is None and m.resource_separator is None and m.resource_id == "root"
    with pytest.raises(ValueError, match="invalid uri path expression at byte 11"):
        Arn.from_parts("aws", "s3", "", "", "my bucket")
    assert type(Arn.from_uri("arn:aws:s3:::b")) is Arn and Arn.from_json(b.into_json()) == b


class _FsPath:
    def __init__(self, answer):
        self.answer = answer

    def __fspath__(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (_FsPath(b"/tmp/x"), TypeError, r"^path-like __fspath__ must return str, not bytes$"),
        (_FsPath(3), TypeError, r"^path-like __fspath__ must return str, not bytes$"),
        (_FsPath(KeyError("from the caller")), KeyError, "from the caller"),
        (b"/tmp/x", TypeError, r"^expected str or os.PathLike\[str\]$"),
    ],
)
def test_path_arguments_hold_to_str(value, error, message):
    with pytest.raises(error, match=message):
        Uri.from_path(value)


def test_path_argument_text_from_fspath():
    assert str(Uri.from_path(_FsPath("/tmp/a b"))) == "file:///tmp/a%20b"


def _doc(scheme, path, tail=""):
    return ('{"scheme":"%s","authority":"","path":"%s","has_authority":false,"query":null,"fragment":null}%s'
            % (scheme, path, tail))


@pytest.mark.parametrize("cls, text, shown", [
    (Urn, _doc("URN", "Example:x", "\n"), "urn:example:x"),
    (Arn, _doc("arn", "AWS:S3:::b/k", " "), "arn:aws:s3:::b/k"),
])
def test_narrowed_from_json(cls, text, shown):
    value = cls.from_json(text)
    assert type(value) is cls and str(value) == shown


@pytest.mark.parametrize("cls, text, message", [
    (Urn, _doc("urn", "a:b"), "invalid urn expression at byte 5: URN namespace must contain"),
    (Urn, _doc("urn", "ab:x", " x"), "trailing characters"),
    (Arn, _doc("arn", "aws:s3"), "invalid arn expression at byte 10: ARN must contain a partition"),
    (Arn, _doc("arn", "aws:s3:::b", " ]"), "trailing characters"),
    (Arn, '{"scheme":"arn"}', "missing field"),
])
def test_narrowed_from_json_refusals(cls, text, message):
    with pytest.raises(ValueError, match=message):
        cls.from_json(text)


# Values whose text from_str reads as something else (a one-letter scheme
# without authority reads as a Windows drive path) next to plain ones: the
# repr, pickle and copies rebuild an equal value either way.
AWKWARD = [
    Uri.from_parts("x", "", "/a/b"),
    Uri.from_parts("c", "", "/"),
    Uri.from_parts("x", "", "a/b", "q=1", "frag"),
    Uri.from_parts("x", "", "", "", ""),
    Uri.from_parts("X", "", "/a%22b%5C"),
    Uri.from_parts("file", "", "/C:/data/x.csv"),
    Uri.from_parts("s3", "bucket", "/k:ey/=v"),
    Uri.from_str("mailto:some%22one"),
    Uri("urn:Example:a"),
    Uri("arn:aws:s3:::b/k"),
    Uri("s3://bucket/key.csv"),
]


@pytest.mark.parametrize("u", AWKWARD, ids=str)
def test_repr_pickle_and_copies_rebuild_an_equal_value(u):
    namespace = {"Uri": Uri, "Url": Url, "Urn": Urn, "Arn": Arn}
    assert eval(repr(u), namespace) == u
    assert pickle.loads(pickle.dumps(u)) == u
    assert copy.copy(u) == u and copy.deepcopy(u) == u


def test_repr_spells_the_parts_only_when_the_text_would_read_back_otherwise():
    assert repr(Uri.from_parts("x", "", "/a/b")) == 'Uri.from_parts("x", "", "/a/b", None, None)'
    assert repr(Uri.from_parts("xy", "", "/a/b")) == 'Uri.from_str("xy:/a/b")'
    masked = Uri.from_parts("x", "", "/a;token=abc")
    assert repr(masked) == 'Uri.from_parts("x", "", "/a;token=***", None, None)'


# A file URI's user information is credentials: every surface of a storage
# handle shows it as "***", as str and repr do.
@pytest.mark.parametrize("text, shown", [
    ("file://user:hunter2@localhost/tmp/x.txt", "file://***@localhost/tmp/x.txt"),
    ("file://hunter2@localhost/tmp/x.txt", "file://***@localhost/tmp/x.txt"),
    ("file://localhost/tmp/x.txt", "file://localhost/tmp/x.txt"),
])
def test_storage_handles_show_no_file_uri_credentials(text, shown):
    import os

    from kestrum._native import IOBase

    handle = IOBase(text)
    surfaces = {"str": str(handle), "repr": repr(handle), "uri": str(handle.uri), "url": str(handle.url),
                "fspath": os.fspath(handle), "parent": str(handle.parent.uri)}
    for name, value in surfaces.items():
        assert "hunter2" not in value, name
    assert str(handle.uri) == str(handle.url) == shown
    assert os.fspath(handle) == Url(shown).into_path()
    bound = IOBase.from_uri(text)
    for name, value in {"repr": repr(bound), "uri": str(bound.uri), "url": str(bound.url),
                        "fspath": os.fspath(bound), "masked_uri": bound.masked_uri}.items():
        assert "hunter2" not in value, name
