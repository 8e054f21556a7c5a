"""User metadata and content types of what object-store handles store, read
back from moto (through boto3), Azurite (a signed HEAD) and the Google
Cloud Storage emulator (its JSON interface): the metadata an output stream
is opened with is sent, or refused, never dropped; a handle's media type is
the stored content type."""
import base64
import email.utils
import hashlib
import hmac
import json
import os
import urllib.parse
import urllib.request

import pytest

from kestrum._native import IOBase, S3File, S3Path
from store_servers import DEV_KEY, TOOL, azurite_command, azurite_connection, gcs_server, moto_server, run_tool

pytestmark = [pytest.mark.usefixtures("isolated_store_environment"),
              pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")]

_buckets = iter(range(10**6))


class S3:
    scheme = "s3"

    def __init__(self, url):
        self.url = url
        self.options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                        "region": "us-east-1"}

    def stored(self, bucket, key):
        boto3 = pytest.importorskip("boto3")
        client = boto3.client("s3", endpoint_url=self.url, aws_access_key_id="testing",
                              aws_secret_access_key="testing", region_name="us-east-1")
        head = client.head_object(Bucket=bucket, Key=key)
        return head["ContentType"], head["Metadata"]


class Azure:
    scheme = "az"

    def __init__(self, connection):
        self.options = {"connection_string": connection}
        self.endpoint = connection.split("BlobEndpoint=")[1].rstrip(";")

    def stored(self, bucket, key):
        # A HEAD signed with the development account's Shared Key.
        account = "devstoreaccount1"
        path = urllib.parse.urlsplit(self.endpoint).path + f"/{bucket}/{urllib.parse.quote(key)}"
        headers = {"x-ms-date": email.utils.formatdate(usegmt=True), "x-ms-version": "2021-08-06"}
        canonical = "".join(f"{k}:{v}\n" for k, v in sorted(headers.items()))
        to_sign = "HEAD\n" + "\n" * 11 + canonical + f"/{account}{path}"
        signature = base64.b64encode(hmac.new(base64.b64decode(DEV_KEY), to_sign.encode(), hashlib.sha256).digest())
        headers["Authorization"] = f"SharedKey {account}:{signature.decode()}"
        url = self.endpoint.rsplit("/", 1)[0] + path
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD", headers=headers)) as answer:
            got = {k.lower(): v for k, v in answer.headers.items()}
        return got["content-type"], {k[len("x-ms-meta-"):]: v for k, v in got.items() if k.startswith("x-ms-meta-")}


class Google:
    scheme = "gs"

    def __init__(self, url):
        self.url = url.rstrip("/")
        self.options = {"endpoint": self.url, "project_id": "test-project", "region": "us-east1",
                        "anonymous": "true"}

    def stored(self, bucket, key):
        name = urllib.parse.quote(key, safe="")
        with urllib.request.urlopen(f"{self.url}/storage/v1/b/{bucket}/o/{name}") as answer:
            resource = json.loads(answer.read())
        return resource.get("contentType"), resource.get("metadata", {})


@pytest.fixture(scope="module")
def s3_server():
    with moto_server() as url:
        yield S3(url)


@pytest.fixture(scope="module")
def azure_server(tmp_path_factory):
    if not azurite_command():
        pytest.skip("Azurite is not installed (tools/bootstrap.sh installs it)")
    with azurite_connection(tmp_path_factory.mktemp("azurite")) as connection:
        yield Azure(connection)


@pytest.fixture(scope="module")
def google_server():
    pytest.importorskip("gcp_storage_emulator")
    with gcs_server() as url:
        yield Google(url)


@pytest.fixture(params=["s3_server", "azure_server", "google_server"])
def store(request):
    return request.getfixturevalue(request.param)


def fresh(store):
    name = f"m{next(_buckets)}-{os.getpid()}"
    done = run_tool(f"{store.scheme}://any/", "mkbucket", name, options=list(store.options.items()))
    assert done.code == 0, done.err
    return name


def stored_or_skip(store, bucket, key, write):
    try:
        write()
    except OSError as failure:
        if isinstance(store, Google) and "objects.insert" in str(failure):
            pytest.skip(f"the Google emulator refused the upload: {failure}")
        raise
    return store.stored(bucket, key)


@pytest.mark.parametrize("cls", [S3File, S3Path])
def test_an_output_stream_sends_the_metadata_it_was_opened_with(store, cls):
    bucket = fresh(store)
    handle = cls(f"{store.scheme}://{bucket}/report.bin", options=store.options)

    def write():
        with handle.open_output_stream(metadata={"Owner": "ada", " Content-Type ": "text/plain",
                                                 b"build": b"42"}) as out:
            out.write(b"hello")

    content_type, metadata = stored_or_skip(store, bucket, "report.bin", write)
    assert content_type == "text/plain"
    assert metadata == {"owner": "ada", "build": "42"}
    assert handle.read_bytes() == b"hello"


def test_a_published_object_carries_the_media_type_of_its_name(store):
    bucket = fresh(store)
    handle = S3File(f"{store.scheme}://{bucket}/rows.csv", options=store.options)
    content_type, metadata = stored_or_skip(store, bucket, "rows.csv", lambda: handle.write_bytes(b"a,b\n1,2\n"))
    assert content_type.split(";")[0] == "text/csv"
    assert metadata == {}


@pytest.mark.parametrize("metadata, error", [
    ({"owner": "a\nb"}, ValueError),
    ({"  ": "x"}, ValueError),
    ({1: "x"}, TypeError),
    ({"owner": 2}, TypeError),
])
def test_metadata_that_cannot_travel_is_refused_before_anything_is_sent(s3_server, metadata, error):
    bucket = fresh(s3_server)
    handle = S3File(f"s3://{bucket}/refused.bin", options=s3_server.options)
    with pytest.raises(error):
        handle.open_output_stream(metadata=metadata)
    assert not handle.exists()


def test_handles_with_nowhere_to_keep_metadata_refuse_it(tmp_path):
    for handle in (IOBase.from_bytes(b""), IOBase(str(tmp_path / "local.bin"))):
        with pytest.raises(Exception, match="metadata"):
            handle.open_output_stream(metadata={"owner": "ada"})


def test_two_metadata_names_differing_in_case_are_refused_before_anything_is_sent(store):
    # No store keeps both: S3 and Azure headers would keep one without a
    # word, a Google object description cannot hold both.
    bucket = fresh(store)
    handle = S3File(f"{store.scheme}://{bucket}/twice.bin", options=store.options)
    with pytest.raises(ValueError, match="record contains a duplicate field name"):
        handle.open_output_stream(metadata={"Owner": "first", "owner": "second"})
    assert not handle.exists()


def test_a_metadata_value_outside_ascii(store):
    # S3 and Azure carry metadata in headers, which hold ASCII only: refused
    # when the stream opens. A Google object description holds any text.
    bucket = fresh(store)
    handle = S3File(f"{store.scheme}://{bucket}/accent.bin", options=store.options)
    if isinstance(store, Google):
        def write():
            with handle.open_output_stream(metadata={"owner": "Zoë"}) as out:
                out.write(b"x")
        assert stored_or_skip(store, bucket, "accent.bin", write)[1] == {"owner": "Zoë"}
        return
    with pytest.raises(ValueError, match="ASCII"):
        handle.open_output_stream(metadata={"owner": "Zoë"})
    assert not handle.exists()


@pytest.mark.parametrize("client_metadata, metadata, expected", [
    # the client's metadata goes with an upload that names none of its own
    ({"team": "ledger"}, {}, {"team": "ledger"}),
    # both go, and a name the upload gives itself keeps the upload's value
    ({"team": "ledger", "Owner": "client"}, {"owner": "ada"}, {"owner": "ada", "team": "ledger"}),
])
def test_every_upload_carries_the_client_metadata(store, t, client_metadata, metadata, expected):
    bucket = fresh(store)
    location = f"{store.scheme}://{bucket}/"

    def write():
        t.object_store_write(location, store.options, client_metadata, bucket, "client.bin", b"body", metadata)

    assert stored_or_skip(store, bucket, "client.bin", write)[1] == expected


# A write that changes a stored object keeps what it does not write: the
# object's user metadata and content type stay with the content appended
# or written into it; content written whole starts afresh.
@pytest.mark.parametrize("cls", [S3File, S3Path])
@pytest.mark.parametrize("change", ["append_bytes", "pwrite"])
def test_a_change_of_a_stored_object_keeps_its_metadata(store, cls, change):
    bucket = fresh(store)
    location = f"{store.scheme}://{bucket}/kept.bin"

    def write():
        with S3File(location, options=store.options).open_output_stream(
                metadata={"owner": "ada", "content-type": "text/csv"}) as out:
            out.write(b"a,b\n")

    assert stored_or_skip(store, bucket, "kept.bin", write) == ("text/csv", {"owner": "ada"})
    handle = cls(location, options=store.options)
    if change == "append_bytes":
        assert handle.append_bytes(b"1,2\n") == 4
    else:
        handle.pwrite(0, b"A")
        handle.flush()
    assert store.stored(bucket, "kept.bin") == ("text/csv", {"owner": "ada"})
    assert S3File(location, options=store.options).read_bytes() == (b"a,b\n1,2\n" if change == "append_bytes"
                                                                    else b"A,b\n")
    cls(location, options=store.options).write_bytes(b"whole")
    assert store.stored(bucket, "kept.bin")[1] == {}
