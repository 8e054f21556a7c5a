import pathlib

import pytest

from kestrum._native import MimeType, Uri, Url


def test_constructors():
    assert type(Url.from_str("s3://b/k")) is Url
    with pytest.raises(ValueError, match="URN values are not URLs"):
        Url.from_str("urn:ab:c")
    assert Url.from_uri(Uri.from_str("s3://b/k")) == Uri("s3://b/k")
    assert Url.from_json(Uri("s3://b/k").into_json()) == Uri("s3://b/k")
    assert str(Url.from_path("/tmp/a b")) == "file:///tmp/a%20b"
    u = Url.from_str("s3://b/k")
    assert type(u.into_uri()) is Uri and u.as_uri() == "s3://b/k" and u.as_posix() == "/k" and u.is_absolute()


def test_names_and_suffixes():
    assert Url.from_str("s3://b/dir/").name == ""
    assert Url.from_str("s3://b/x.tar.gz").suffix == ".gz"
    assert Url.from_str("s3://b/x.tar.gz").suffixes == (".tar", ".gz")
    assert Url.from_str("s3://b/.env").suffix == ""
    x = Url.from_str("s3://b/x.csv")
    assert str(x.with_suffix("")) == "s3://b/x" and str(x.with_suffix(".")) == "s3://b/x"
    assert str(x.with_suffix(".json")) == "s3://b/x.json" and str(x.with_suffix("json")) == "s3://b/x.json"
    assert str(x.with_name("y.txt")) == "s3://b/y.txt" and str(x.with_stem("z")) == "s3://b/z.csv"
    with pytest.raises(ValueError):
        x.with_name("a/b")
    assert str(x) == "s3://b/x.csv"


def test_parents_and_joining():
    assert str(Url.from_str("s3://b/a/b").parent) == "s3://b/a"
    assert Url.from_str("s3://b/").parent == Url.from_str("s3://b/")
    assert type(Url.from_str("s3://b/a/b").parent) is Url
    assert [str(p) for p in Url.from_str("s3://b/a/b").parents] == ["s3://b/a", "s3://b/"]
    base = Url.from_str("s3://b/t/")
    assert str(base / "x" / "y.csv") == "s3://b/t/x/y.csv" and type(base / "x") is Url
    assert str(base.joinpath(pathlib.PurePosixPath("a b"))) == "s3://b/t/a%20b"


# A path-like value is an operating-system path, joined component by
# component: an absolute one names a local file, and each component is one
# segment whatever characters it holds.
@pytest.mark.parametrize(
    "path, joined",
    [
        (pathlib.PurePosixPath("/abs/q"), "file:///abs/q"),
        (pathlib.PurePosixPath("/abs/a b"), "file:///abs/a%20b"),
        (pathlib.PurePosixPath("a\\b"), "s3://b/t/k/a%5Cb"),
        (pathlib.PurePosixPath("x/../y"), "s3://b/t/k/y"),
        (pathlib.PurePosixPath("a%2Fb/c"), "s3://b/t/k/a%252Fb/c"),
    ],
    ids=["absolute", "absolute_escaped", "backslash_in_a_name", "parent", "percent"],
)
def test_path_like_values_join_as_operating_system_paths(path, joined):
    base = Url.from_str("s3://b/t/k?v=1")
    for result in (base.joinpath(path), base / path):
        assert type(result) is Url
        assert str(result) == (joined if joined.startswith("file:") else joined + "?v=1")


def test_globs_and_relative_paths():
    f = Url.from_str("s3://b/dir/x.csv")
    assert f.match("*.csv") and f.full_match("*.csv")
    assert not f.match("dir/*.json") and not f.full_match("dir/*.json")
    g = Url.from_str("s3://b/t/*/part-*.parquet")
    assert g.is_glob() and not g.is_recursive_glob() and Url.is_pattern("a[b")
    root, pattern = g.glob_parts()
    assert str(root) == "s3://b/t" and pattern == "*/part-*.parquet"
    assert Url.from_str("s3://b/t/x.parquet").glob_parts()[1] is None
    assert Url.from_str("s3://b/t/2024/part-1.parquet").full_match_under(root, pattern)
    assert Url.from_str("s3://b/t/a/b").relative_to("s3://b/t") == "a/b"
    with pytest.raises(ValueError, match="s3://b/t/a/b is not in the subpath of s3://c/t"):
        Url.from_str("s3://b/t/a/b").relative_to("s3://c/t")
    assert Url.from_str("s3://b/t/a").is_relative_to(Uri("s3://b/t"))


def test_partitions():
    u = Url.from_str("s3://b/t/year=2024/month=01/x.parquet")
    assert u.partitions == (("year", "2024"), ("month", "01"))
    assert u.partition("day") is None and u.partition("year") == "2024" and u.is_partitioned()
    assert u.partitions_under("s3://b/t/year=2024") == (("month", "01"),)
    assert str(Url.from_str("s3://b/t/year=2024").with_partition("month", "01")) == "s3://b/t/year=2024/month=01"
    with pytest.raises(ValueError, match="a partition must not hold a dot segment"):
        Url.from_str("s3://b/t").with_partition("dt", "x/../..")


def test_local_facts(tmp_path):
    s3 = Url.from_str("s3://b/data")
    assert not s3.exists() and not s3.is_local() and s3.local_mime_type == MimeType.OCTET_STREAM
    d = Url.from_path(tmp_path)
    assert d.is_local() and d.exists() and d.is_dir() and not d.is_file()
    assert d.local_mime_type == MimeType.DIRECTORY
    assert Url.from_path(tmp_path / "x.parquet").local_mime_type == MimeType.PARQUET
    assert Url.from_str("s3://b/.cache/").is_private() and not Url.from_str("s3://b/c").is_private()


def test_locations_of_names(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    here = Url.from_path(tmp_path)
    assert Url("urn:lake:a:b.csv") == here / "lake" / "a" / "b.csv"
    assert Uri("urn:lake:a").locator() == here / "lake" / "a"
    assert str(Url("arn:aws:s3:::bucket/k.csv")) == "s3://bucket/k.csv"
    assert Url("file:rel/x") == here / "rel" / "x"
    assert type(Url("s3://b/k")) is Url and Url.from_value("s3://b/k") == Url("s3://b/k")
    with pytest.raises(ValueError):
        Url("mailto:someone")
    with pytest.raises(ValueError, match="only an Amazon S3 bucket"):
        Uri("arn:aws:iam::1:root").locator()


def test_narrowed_constructors():
    from kestrum._native import Arn, Urn

    assert type(Urn("urn:ab:c")) is Urn and type(Arn("arn:aws:s3:::b")) is Arn
    with pytest.raises(ValueError, match="URN scheme must be"):
        Urn("s3://b/k")
    with pytest.raises(ValueError, match="ARN scheme must be"):
        Arn.from_value("s3://b/k")


@pytest.mark.parametrize(
    ("receiver", "other", "below"),
    [
        # An ARN, as object or text, names the bucket location it addresses.
        ("s3://bucket/t/a", "Arn:arn:aws:s3:::bucket/t", "a"),
        ("s3://bucket/t/a", "arn:aws:s3:::bucket/t", "a"),
        ("s3://bucket/t/a/b", "Url:s3://bucket/t", "a/b"),
        ("s3://bucket/t/a/b", "Uri:s3://bucket/t", "a/b"),
        # A path-like value is the file location of the path.
        ("file:///srv/data/x/y", "path:/srv/data", "x/y"),
    ],
)
def test_location_arguments_resolve_to_the_location_they_name(receiver, other, below):
    from kestrum._native import Arn

    kinds = {"Arn": Arn.from_str, "Url": Url.from_str, "Uri": Uri, "path": pathlib.PurePosixPath}
    kind, _, text = other.partition(":")
    value = kinds[kind](text) if kind in kinds else other
    url = Url.from_str(receiver)
    assert url.relative_to(value) == below
    assert url.is_relative_to(value)
    assert url.partitions_under(value) == ()


@pytest.mark.parametrize("call", [
    lambda: Url.from_str("s3://b/t").relative_to(3),
    # The class call and from_value take a location argument as well.
    lambda: Url(3),
    lambda: Url.from_value(b"s3://b/t"),
])
def test_location_argument_of_a_wrong_type_is_refused(call):
    with pytest.raises(
        TypeError, match=r"^expected a kestrum.Url, kestrum.Uri, kestrum.Urn, kestrum.Arn, URL string, or path-like value$"
    ):
        call()


def test_relative_file_location_argument_resolves_against_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    inside = Url.from_path(tmp_path / "data" / "x.csv")
    assert inside.relative_to(pathlib.Path("data")) == "x.csv"
    assert inside.relative_to("file:data") == "x.csv"
