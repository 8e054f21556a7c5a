"""The object-store handle classes over the system's own client, against
moto's server, the Google Cloud Storage emulator and Azurite: construction
from locations and from parts, the options mapping, writes, reads, listings,
globs, copies and moves between kinds, digests and removal."""
import io
import os
import re
import urllib.parse
import zipfile

import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import xxhash

import kestrum._native as native
from kestrum._native import IOBase, S3File, S3Folder, S3Path
from store_servers import TOOL, azurite_command, azurite_connection, gcs_server, moto_server, run_tool


# Nothing in the environment points the clients away from the test servers.
pytestmark = pytest.mark.usefixtures("isolated_store_environment")


class Store:
    """One running store: its scheme, provider name, options and the way
    to make a container on it."""

    def __init__(self, scheme, provider, options, environment):
        self.scheme, self.provider, self.options, self.environment = scheme, provider, options, environment

    def container(self, name):
        done = run_tool(f"{self.scheme}://any/", "mkbucket", name, options=list(self.options.items()))
        assert done.code == 0, done.err
        return name

    def uri(self, container, key=""):
        return f"{self.scheme}://{container}/{key}"


@pytest.fixture(scope="module")
def s3_store():
    with moto_server() as url:
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        environment = {"AWS_ENDPOINT_URL": url, "AWS_ACCESS_KEY_ID": "testing",
                       "AWS_SECRET_ACCESS_KEY": "testing", "AWS_REGION": "us-east-1"}
        yield Store("s3", "aws", options, environment)


@pytest.fixture(scope="module")
def gcs_store():
    pytest.importorskip("gcp_storage_emulator")
    with gcs_server() as url:
        options = {"endpoint": url.rstrip("/"), "project_id": "test-project", "region": "us-east1",
                   "anonymous": "true"}
        environment = {"GOOGLE_ENDPOINT": url.rstrip("/"), "GOOGLE_PROJECT_ID": "test-project",
                       "GOOGLE_ANONYMOUS": "true"}
        yield Store("gs", "google", options, environment)


@pytest.fixture(scope="module")
def azure_store(tmp_path_factory):
    if not azurite_command():
        pytest.skip("Azurite is not installed (tools/bootstrap.sh installs it)")
    with azurite_connection(tmp_path_factory.mktemp("azurite")) as connection:
        yield Store("az", "azure", {"connection_string": connection},
                    {"AZURE_STORAGE_CONNECTION_STRING": connection})


pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")


# The Google emulator fails our object uploads ("Empty reply from server",
# the emulator's own fault on objects.insert); the Google store is read here
# from objects the store tool put.
@pytest.fixture(params=["s3_store", "azure_store"])
def store(request):
    return request.getfixturevalue(request.param)


_containers = iter(range(10**6))


def fresh(store):
    return store.container(f"c{next(_containers)}-{os.getpid()}")


def leaf(handle):
    """The last segment of a listed handle's location, as the store holds it."""
    return str(handle.uri).rstrip("/").rsplit("/", 1)[1]


# ---- Construction ------------------------------------------------------------------------------


def test_each_constructor_gives_its_class_and_names_the_same_place(store):
    bucket = fresh(store)
    o = store.options
    made = {
        "file from a location": S3File(store.uri(bucket, "dir/a%20b.bin"), options=o),
        "file from parts": S3File(bucket, "dir/a b.bin", provider=store.provider, options=o),
        "path from a location": S3Path(store.uri(bucket, "dir/a%20b.bin"), options=o),
        "path from parts": S3Path(bucket, "dir/a b.bin", provider=store.provider, options=o),
        "folder from a location": S3Folder(store.uri(bucket, "dir"), options=o),
        "folder from parts": S3Folder(bucket, "dir/", provider=store.provider, options=o),
        "whole container": S3Folder(store.uri(bucket), options=o),
        "provider beside a location is not used": S3File(store.uri(bucket, "dir/a%20b.bin"), provider="nobody",
                                                         options=o),
    }
    kinds = {name: type(handle).__name__ for name, handle in made.items()}
    assert kinds == {
        "file from a location": "S3File", "file from parts": "S3File",
        "path from a location": "S3Path", "path from parts": "S3Path",
        "folder from a location": "S3Folder", "folder from parts": "S3Folder",
        "whole container": "S3Folder", "provider beside a location is not used": "S3File",
    }
    # Nothing was asked of the store: the object does not exist yet.
    assert not S3Path(store.uri(bucket, "dir/a%20b.bin"), options=o).exists()
    made["file from parts"].write_bytes(b"written through the parts")
    for name in ("file from a location", "path from a location", "path from parts",
                 "provider beside a location is not used"):
        assert made[name].read_bytes() == b"written through the parts", name
    assert made["file from a location"].uri == made["file from parts"].uri
    assert [leaf(entry) for entry in made["folder from parts"].iterdir()] == ["a%20b.bin"]


# A whole bucket or container is a directory by its name, but whether it is
# there is the store's answer; so is a key in a bucket that is not there.
@pytest.mark.parametrize("store_name", ["s3_store", "gcs_store", "azure_store"])
def test_a_bucket_root_exists_only_when_the_store_holds_it(store_name, request):
    store = request.getfixturevalue(store_name)
    bucket, o = fresh(store), store.options
    missing = f"gone-{os.getpid()}"
    for make in (S3Folder, S3Path):
        held, absent = make(store.uri(bucket), options=o), make(store.uri(missing), options=o)
        assert (held.exists(), held.is_dir(), held.is_file()) == (True, True, False)
        assert (absent.exists(), absent.is_dir(), absent.is_file()) == (False, False, False)
    assert not S3Path(store.uri(missing, "k.bin"), options=o).exists()


# A key prefix is there while some key starts with it: asked with one
# listing of at most one key, never answered by the name alone.
@pytest.mark.parametrize("store_name", ["s3_store", "gcs_store", "azure_store"])
def test_a_prefix_exists_only_while_a_key_is_below_it(store_name, request):
    store = request.getfixturevalue(store_name)
    bucket, o = fresh(store), store.options
    done = run_tool(f"{store.scheme}://any/", "put", bucket, "some/prefix/deep/k.bin", options=list(o.items()),
                    data=b"k")
    assert done.code == 0, done.err
    missing = f"gone-{os.getpid()}"
    for make, held, empty in [(S3Folder, "some/prefix", "some/other"), (S3Folder, "some/", "some/pre"),
                              (S3Path, "some/prefix/", "some/other/")]:
        held, empty = make(store.uri(bucket, held), options=o), make(store.uri(bucket, empty), options=o)
        assert (held.exists(), held.is_dir(), held.is_file()) == (True, True, False)
        assert (empty.exists(), empty.is_dir(), empty.is_file()) == (False, False, False)
    assert not S3Folder(store.uri(missing, "some/prefix"), options=o).exists()


def test_google_objects_are_read_listed_and_removed(gcs_store):
    bucket = fresh(gcs_store)
    o = gcs_store.options
    for key in ("d/a.txt", "d/b.bin"):
        done = run_tool("gs://any/", "put", bucket, key, options=list(o.items()), data=key.encode() * 100)
        assert done.code == 0, done.err
    a = S3File(bucket, "d/a.txt", provider="google", options=o)
    assert type(a) is S3File and a.read_bytes() == b"d/a.txt" * 100
    assert str(a.read_digest("xxh64")) == f"xxh64:{xxhash.xxh64_hexdigest(b'd/a.txt' * 100)}"
    folder = S3Folder(gcs_store.uri(bucket, "d/"), options=o)
    assert sorted(leaf(entry) for entry in folder.iterdir()) == ["a.txt", "b.bin"]
    assert [leaf(entry) for entry in folder.glob("*.bin")] == ["b.bin"]
    assert S3Path(gcs_store.uri(bucket, "d"), options=o).is_dir()
    a.remove()
    assert not S3Path(gcs_store.uri(bucket, "d/a.txt"), options=o).exists()


@pytest.mark.parametrize("store_name", ["s3_store", "gcs_store", "azure_store"])
def test_a_location_with_no_options_takes_its_settings_from_the_environment(store_name, request, monkeypatch):
    # The Google environment asks for anonymous access: without it the client
    # would ask the metadata server for a token.
    store = request.getfixturevalue(store_name)
    bucket = fresh(store)
    S3File(store.uri(bucket, "k.txt"), options=store.options).write_bytes(b"from the mapping")
    for name, value in store.environment.items():
        monkeypatch.setenv(name, value)
    # The generic constructor presents a text name's records over the path.
    opened = IOBase(store.uri(bucket, "k.txt"))
    assert type(opened) is native.Text and opened.read_bytes() == b"from the mapping"
    for handle in (opened.into_handle(), S3Path(store.uri(bucket, "k.txt"))):
        assert type(handle) is S3Path
        assert handle.read_bytes() == b"from the mapping"


@pytest.mark.parametrize(
    "scheme, expected",
    [("s3a", "S3Path"), ("s3n", "S3Path"), ("gcs", "S3Path"), ("abfs", "S3Path"), ("abfss", "S3Path"),
     ("wasbs", "S3Path")],
)
def test_every_object_store_scheme_opens_an_object_store_path(scheme, expected, monkeypatch):
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "x")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "y")
    monkeypatch.setenv("GOOGLE_ANONYMOUS", "true")
    monkeypatch.setenv("AZURE_STORAGE_ACCOUNT_NAME", "account")
    monkeypatch.setenv("AZURE_ANONYMOUS", "true")
    assert type(IOBase(f"{scheme}://container/key.bin")).__name__ == expected


def test_a_name_declaring_a_coding_is_read_through_it(s3_store, monkeypatch):
    bucket = fresh(s3_store)
    S3File(s3_store.uri(bucket, "t.csv.gz"), options=s3_store.options).write_bytes(native.gzip_dumps(b"a,b\n1,2\n"))
    for name, value in s3_store.environment.items():
        monkeypatch.setenv(name, value)
    handle = IOBase(s3_store.uri(bucket, "t.csv.gz"))
    assert type(handle) is native.Gzip
    assert handle.read_bytes() == b"a,b\n1,2\n"


def refused_options(**changes):
    return lambda store, bucket: S3File(store.uri(bucket, "k"), options={**store.options, **changes})


@pytest.mark.parametrize(
    "call, exception, message",
    [
        (lambda s, b: S3File(b, "k", options=s.options), ValueError,
         "expected provider= alongside a container and a key: a raw name, unlike a location, does not say which "
         "store holds it"),
        (lambda s, b: S3File(b, "k", provider="dropbox", options=s.options), ValueError,
         'expected aws, google, or azure, got "dropbox"'),
        (lambda s, b: S3File(b, "k", provider=3, options=s.options), TypeError, "while processing 'provider'"),
        (lambda s, b: S3File(s.uri(b, "k"), options=[("region", "x")]), TypeError, "while processing 'options'"),
        (lambda s, b: S3File("https://example.com/b/k", options=s.options), ValueError,
         "expected an object-store location naming a container, got https://example.com/b/k"),
        (lambda s, b: S3File(s.uri(b), options=s.options), ValueError, "expected an object key"),
        (lambda s, b: S3Folder("", "k", provider="aws", options=s.options), ValueError,
         'codec I/O error: expected Amazon S3 bucket name, got ""'),
        (lambda s, b: S3Folder("", "k", provider="gcs", options=s.options), ValueError,
         'codec I/O error: expected Google Cloud Storage bucket name, got ""'),
        (lambda s, b: S3Folder("", "k", provider="azure", options=s.options), ValueError,
         'codec I/O error: expected Azure Blob Storage container name, got ""'),
        (lambda s, b: S3Folder(f"{b}/elsewhere", "k", provider="aws", options=s.options), ValueError,
         "expected a container name"),
        (refused_options(max_attempts="many"), ValueError, "many"),
        (refused_options(sse_type="sse-c"), ValueError, "expected a customer key alongside an sse type of sse-c"),
        (refused_options(sso_start_url="https://start.example/start"), ValueError,
         "an IAM Identity Center sign-in needs sso_region, sso_account_id, sso_role_name"),
        (refused_options(sso_region="eu-west-1"), ValueError,
         "an IAM Identity Center sign-in needs sso_start_url, sso_account_id, sso_role_name"),
        (refused_options(sso_session="corp"), ValueError,
         "an IAM Identity Center sign-in needs sso_start_url, sso_region, sso_account_id, sso_role_name"),
        # An incomplete sign-in is named before a bad encryption word.
        (refused_options(sso_session="corp", sse_type="bogus"), ValueError,
         "an IAM Identity Center sign-in needs sso_start_url, sso_region, sso_account_id, sso_role_name"),
        (lambda s, b: S3File(12), TypeError, "expected str or os.PathLike[str]"),
        (lambda s, b: S3File(s.uri(b, "k"), options=s.options).joinpath("a"), NotADirectoryError,
         "expected a container to resolve a against, got the file s3://bucket/k"),
        (lambda s, b: S3File(s.uri(b, "k"), options=s.options) / "", NotADirectoryError,
         "expected a container to resolve  against, got the file s3://bucket/k"),
    ],
)
def test_construction_refusals(s3_store, call, exception, message):
    with pytest.raises(exception) as raised:
        call(s3_store, "bucket")
    assert message in " ".join([str(raised.value), *getattr(raised.value, "__notes__", [])])


# ---- The options mapping -----------------------------------------------------------------------


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_blank_and_none_values_leave_a_setting_unset_and_values_are_taken_by_their_text(s3_store):
    bucket = fresh(s3_store)
    given = {**s3_store.options, "max_attempts": None, "part_size": "   ", "proxy": "",
             "allow_bucket_creation": True, "list_page_size": 2, "region": Text(" us-east-1 ")}
    S3File(s3_store.uri(bucket, "k"), options=given).write_bytes(b"x")
    assert S3File(bucket, "k", provider="aws", options=given).read_bytes() == b"x"
    # Another spelling of a known key reaches the same setting.
    spelled = {"AWS-ENDPOINT": s3_store.options["endpoint"], "aws.access-key-id": "testing",
               "Secret_Access_Key": "testing", "region": "us-east-1"}
    assert S3File(s3_store.uri(bucket, "k"), options=spelled).read_bytes() == b"x"


@pytest.mark.parametrize("spelling, environment", [
    # A scheme option stands before an endpoint that names none.
    (lambda url: {"endpoint": url.removeprefix("http://"), "scheme": "http"}, {}),
    # The S3 endpoint wins over the general one on Amazon S3.
    (lambda url: {"endpoint": "http://127.0.0.1:9", "endpoint_url_s3": url}, {}),
    # An endpoint the options give is not displaced by the environment's.
    (lambda url: {"endpoint": url}, {"KESTRUM_ENDPOINT_URL_S3": "http://127.0.0.1:9"}),
])
def test_each_spelling_of_an_endpoint_reaches_the_store_it_names(s3_store, monkeypatch, spelling, environment):
    bucket = fresh(s3_store)
    S3File(s3_store.uri(bucket, "k"), options=s3_store.options).write_bytes(b"x")
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    options = {**s3_store.options, "max_attempts": "1", **spelling(s3_store.options["endpoint"])}
    assert S3File(s3_store.uri(bucket, "k"), options=options).read_bytes() == b"x"


def test_a_mapping_changed_while_it_is_read_is_refused():
    options = {}

    class Grows:
        def __str__(self):
            options["added"] = "1"
            return "true"

    options.update({"anonymous": Grows(), "region": "us-east-1"})
    with pytest.raises(BaseException, match="dictionary changed size during iteration") as raised:
        S3File("s3://bucket/key", options=options)
    assert type(raised.value).__name__ == "PanicException"

    class Fails:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        S3File("s3://bucket/key", options={"region": Fails()})


UNREACHABLE = {"endpoint": "http://127.0.0.1:9", "access_key_id": "x", "secret_access_key": "y",
               "region": "us-east-1", "max_attempts": "1"}


def test_a_failed_write_is_raised_and_not_lost_to_the_log():
    with pytest.raises(OSError):
        # The dropped handle logs its unpublished content while the failure
        # propagates.
        S3File("s3://bucket/k.bin", options=UNREACHABLE).write_bytes(b"lost?")


def test_a_read_from_a_store_that_cannot_be_reached_fails_rather_than_reading_empty():
    with pytest.raises(OSError):
        S3File("s3://bucket/k.bin", options=UNREACHABLE).read_bytes()


def test_locations_and_secrets_are_masked_in_text_forms(s3_store):
    secret = "sig-SECRET-VALUE"
    handle = S3File(f"s3://bucket/key.bin?X-Amz-Signature={secret}", options=s3_store.options)
    for shown in (str(handle), repr(handle)):
        assert secret not in shown and "bucket" in shown


@pytest.mark.parametrize("location, shown", [
    # an Azure location keeps its container and account; a token after the
    # container is a secret and goes
    ("abfss://box@acct.dfs.core.windows.net/dir/f.bin", "abfss://box@acct.dfs.core.windows.net/dir/f.bin"),
    ("abfss://box:sv=2024&sig=SECRET@acct.dfs.core.windows.net/dir/f.bin",
     "abfss://box@acct.dfs.core.windows.net/dir/f.bin"),
    ("wasbs://box@acct.blob.core.windows.net/f.bin", "wasbs://box@acct.blob.core.windows.net/f.bin"),
    # a user and a password go, and so does the query
    ("s3://AKID:SECRET@bucket/dir/f.bin?versionId=7", "s3://bucket/dir/f.bin"),
    # a "%" that starts no escape is the character itself
    ("s3://bucket/a%zz", "s3://bucket/a%25zz"),
    ("s3://bucket/a%20b", "s3://bucket/a%20b"),
])
def test_a_handle_shows_its_location_without_its_secrets(location, shown, monkeypatch):
    monkeypatch.setenv("AZURE_ANONYMOUS", "true")
    handle = S3File(location, options=UNREACHABLE if location.startswith("s3") else None)
    assert str(handle) == shown and str(handle.url) == shown
    assert "SECRET" not in repr(handle)


def test_children_of_an_azure_folder_keep_its_account(monkeypatch):
    monkeypatch.setenv("AZURE_ANONYMOUS", "true")
    folder = S3Folder("abfss://box@acct.dfs.core.windows.net/dir/")
    assert str(folder / "x.csv") == "abfss://box@acct.dfs.core.windows.net/dir/x.csv"


def test_a_key_holding_a_percent_that_starts_no_escape(s3_store):
    bucket = fresh(s3_store)
    S3File(s3_store.uri(bucket, "a%zz"), options=s3_store.options).write_bytes(b"literal")
    assert S3File(bucket, "a%zz", provider="aws", options=s3_store.options).read_bytes() == b"literal"
    assert S3File(s3_store.uri(bucket, "a%25zz"), options=s3_store.options).read_bytes() == b"literal"


@pytest.mark.parametrize("location, message", [
    ("https://user:secret@example.com/b/k?sig=x", "naming a container, got https://example.com/b/k"),
    ("s3tables://b/k", "naming a container, got s3tables://b/k"),
    ("/tmp/k", "naming a container, got file:///tmp/k"),
])
def test_a_location_that_names_no_store_container_is_refused_without_its_secrets(location, message):
    with pytest.raises(ValueError, match="^codec I/O error: expected an object-store location " + re.escape(message) + "$"):
        S3File(location)


# ---- Bytes, listings, tree changes, digests ----------------------------------------------------


def test_write_read_list_glob_digest_and_remove(store):
    bucket = fresh(store)
    o = store.options
    root = S3Folder(store.uri(bucket), options=o)
    content = os.urandom(70000)
    for key in ("data/a.txt", "data/b.txt", "data/c.bin", "data/sub/d.txt", "top.txt"):
        S3Path(store.uri(bucket, key), options=o).write_bytes(key.encode() + content)
    data = S3Path(store.uri(bucket, "data"), options=o)
    assert data.is_dir() and not data.is_file()
    a = data / "a.txt"  # a folder's child is a path that learns its kind when asked
    assert type(a) is native.Text and a.is_file() and not a.is_dir()  # presented by its text name
    assert type((data / "a.txt").into_handle()) is S3Path
    assert a.read_bytes() == b"data/a.txt" + content and a.size == len(content) + 10
    assert a.read_range_bytes(5, 100) == (b"data/a.txt" + content)[5:105]
    assert str(a.read_digest("xxh64")) == f"xxh64:{xxhash.xxh64_hexdigest(b'data/a.txt' + content)}"
    assert sorted(leaf(entry) for entry in data.iterdir()) == ["a.txt", "b.txt", "c.bin", "sub"]
    assert sorted(leaf(entry) for entry in data.glob("*.txt")) == ["a.txt", "b.txt"]
    assert sorted(leaf(entry) for entry in root.rglob("*.txt")) == ["a.txt", "b.txt", "d.txt", "top.txt"]
    assert str(a.parent.uri).rstrip("/") == str(data.uri).rstrip("/")
    missing = S3Path(store.uri(bucket, "data/missing.txt"), options=o)
    assert not missing.exists()
    with pytest.raises(FileNotFoundError):
        missing.read_bytes()
    a.remove()
    assert not S3Path(store.uri(bucket, "data/a.txt"), options=o).exists()
    data.remove(recursive=True)
    assert sorted(leaf(entry) for entry in root.iterdir()) == ["top.txt"]


def test_copies_from_the_store_to_other_kinds(store, tmp_path):
    bucket = fresh(store)
    o = store.options
    content = os.urandom(300000)
    stored = S3File(store.uri(bucket, "copied.bin"), options=o)
    stored.write_bytes(content)
    back = IOBase(str(tmp_path / "back.bin"))
    assert stored.copy_into(back) == len(content)
    back.close()
    assert (tmp_path / "back.bin").read_bytes() == content
    memory = IOBase.from_bytes()
    assert stored.copy_into(memory) == len(content) and memory.read_bytes() == content


def test_an_append_to_an_object_of_several_read_ranges_keeps_every_byte(store):
    bucket = fresh(store)
    content = os.urandom((20 << 20) + 12345)  # read back in three ranges
    S3File(store.uri(bucket, "big.bin"), options=store.options).write_bytes(content)
    for cls in (S3File, S3Path):
        appended = cls.__name__.encode()
        handle = cls(store.uri(bucket, "big.bin"), options=store.options)
        assert handle.append_bytes(appended) == len(content)
        handle.close()
        content += appended
    assert S3File(store.uri(bucket, "big.bin"), options=store.options).read_bytes() == content


def test_a_copy_of_a_handle_keeps_its_store_settings(store):
    bucket = fresh(store)
    original = S3File(store.uri(bucket, "k.bin"), options=store.options)
    original.write_bytes(b"kept settings")
    copy = IOBase(original)
    assert type(copy) is S3Path and copy.read_bytes() == b"kept settings"
    copy.write_bytes(b"changed")
    assert S3File(store.uri(bucket, "k.bin"), options=store.options).read_bytes() == b"changed"


def test_cursors_serve_the_python_peers(store):
    bucket = fresh(store)
    o = store.options
    table = pa.table({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    sink = io.BytesIO()
    pq.write_table(table, sink)
    parquet = S3File(store.uri(bucket, "t.parquet"), options=o)
    parquet.write_bytes(sink.getvalue())
    assert pq.read_table(parquet.cursor()).equals(table)
    csv = S3File(store.uri(bucket, "t.csv"), options=o)
    csv.write_bytes(b"a,b\n1,x\n2,y\n")
    assert pd.read_csv(csv.cursor()).to_dict("list") == {"a": [1, 2], "b": ["x", "y"]}
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("m.txt", "member")
    zipped = S3File(store.uri(bucket, "z.zip"), options=o)
    zipped.write_bytes(archive.getvalue())
    with zipfile.ZipFile(zipped.cursor()) as z:
        assert z.read("m.txt") == b"member"


def test_an_object_handle_exists_only_while_something_is_stored_or_written(store):
    bucket = fresh(store)
    f = S3File(store.uri(bucket, "k/absent.bin"), options=store.options)
    assert not f.exists() and not f.is_file()
    f.write_bytes(b"abc")
    assert f.exists() and f.is_file()
    assert S3File(store.uri(bucket, "k/absent.bin"), options=store.options).exists()
    f.remove()
    assert not S3File(store.uri(bucket, "k/absent.bin"), options=store.options).exists()


# ---- Keys stay inside their container ----------------------------------------------------------


@pytest.mark.parametrize("key", ["../{other}/secret.txt", "user1/../../{other}/secret.txt", "./../{other}/secret.txt"])
def test_a_key_with_dot_segments_never_reaches_another_container(store, key):
    own, other = fresh(store), fresh(store)
    S3File(store.uri(other, "secret.txt"), options=store.options).write_bytes(b"tenant secret")
    escaping = S3File(own, key.format(other=other), provider=store.provider, options=store.options)
    try:
        read = escaping.read_bytes()
    except (OSError, ValueError):  # a store that checks signatures may refuse such a key
        read = None
    assert read != b"tenant secret"
    try:
        escaping.write_bytes(b"pwned")
    except (OSError, ValueError):
        pass
    assert S3File(store.uri(other, "secret.txt"), options=store.options).read_bytes() == b"tenant secret"
    assert [leaf(entry) for entry in S3Folder(store.uri(other), options=store.options).iterdir()] == ["secret.txt"]


# ---- Every operation uses the client the handle's options built --------------------------------

# Settings in the environment that lead elsewhere: a handle given its options
# must never fall back on them.
MISLEADING = {"AWS_ACCESS_KEY_ID": "wrong", "AWS_SECRET_ACCESS_KEY": "wrong", "AWS_ENDPOINT_URL": "http://127.0.0.1:9",
              "AWS_REGION": "eu-west-3", "AZURE_STORAGE_CONNECTION_STRING":
                  "DefaultEndpointsProtocol=http;AccountName=nobody;AccountKey=d3Jvbmc=;"
                  "BlobEndpoint=http://127.0.0.1:9/nobody",
              "GOOGLE_ENDPOINT": "http://127.0.0.1:9", "STORAGE_EMULATOR_HOST": "http://127.0.0.1:9"}


def folder_mkdir(store, container):
    made = S3Folder(store.uri(container), options=store.options).mkdir()
    assert type(made) is S3Folder and list(made.iterdir()) == []


def file_round_trip(store, container):
    root = S3Folder(store.uri(container), options=store.options)
    child = root / "dir/k.txt"
    child.write_bytes(b"through the options")
    assert child.exists() and child.size == 19 and child.read_bytes() == b"through the options"
    assert [leaf(entry) for entry in child.parent.iterdir()] == ["k.txt"]
    assert str(child.read_digest("xxh64")) == f"xxh64:{xxhash.xxh64_hexdigest(b'through the options')}"
    copy = IOBase(child)
    assert copy.read_bytes() == b"through the options"
    child.parent.remove(recursive=True)
    assert not child.exists()


@pytest.mark.parametrize("operation", [folder_mkdir, file_round_trip])
@pytest.mark.parametrize("provider", ["s3_store", "azure_store", "gcs_store"])
def test_every_operation_uses_the_client_of_the_handle_options(request, monkeypatch, provider, operation):
    store = request.getfixturevalue(provider)
    if provider == "gcs_store" and operation is file_round_trip:
        pytest.skip("the Google emulator fails object uploads (see above)")
    container = f"c{next(_containers)}-{os.getpid()}"
    if operation is not folder_mkdir:
        store.container(container)
    for name, value in MISLEADING.items():
        monkeypatch.setenv(name, value)
    operation(store, container)


@pytest.mark.parametrize("key", [".", ".."])
def test_a_google_object_name_that_is_a_dot_segment_is_refused(gcs_store, key):
    bucket = fresh(gcs_store)
    with pytest.raises((OSError, ValueError)) as raised:
        S3File(bucket, key, provider="google", options=gcs_store.options).read_bytes()
    assert "such a name addresses the bucket itself" in str(raised.value)


# ---- A name written is the name it spells ------------------------------------------------------


# A key holding "?", "[" or "*" is a pattern where a folder lists, but the
# name of the object a write makes: joined onto a folder it is written as
# that key, read back as itself, and leaves its neighbours alone.
@pytest.mark.parametrize("name", ["q?.bin", "b[1].bin", "s*.bin"])
def test_a_name_holding_a_pattern_character_is_written_as_that_key(store, name):
    bucket = fresh(store)
    root = S3Folder(store.uri(bucket), options=store.options)
    (root / "qx.bin").write_bytes(b"neighbour")
    root.joinpath(name).write_bytes(b"v")
    assert S3File(bucket, name, provider=store.provider, options=store.options).read_bytes() == b"v"
    assert root.joinpath(name).read_bytes() == b"v"
    assert (root / "qx.bin").read_bytes() == b"neighbour"
    assert sorted(urllib.parse.unquote(leaf(entry)) for entry in root.iterdir()) == sorted([name, "qx.bin"])
