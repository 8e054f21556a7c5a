"""The native object-store client against moto's S3 server: buckets, writes,
ranged reads, listings with delimiters and pages, multipart uploads, batched
deletes and error answers, cross-checked with boto3 on the same server."""
import json
import os
import urllib.request

import pytest

from kestrum._native import S3File
from store_servers import TOOL, moto_server, run_tool

boto3 = pytest.importorskip("boto3")
pytest.importorskip("moto")

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")


@pytest.fixture(scope="module")
def moto():
    with moto_server() as url:
        yield url


@pytest.fixture
def on(moto):
    """Runs the tool on a location of the moto server."""
    options = [("endpoint", moto), ("access_key_id", "testing"), ("secret_access_key", "testing"),
               ("region", "us-east-1")]

    def run(location, op, *args, data=b"", extra=()):
        return run_tool(location, op, *args, options=options + list(extra), data=data)

    return run


@pytest.fixture
def s3(on):
    return lambda op, *args, data=b"", extra=(): on("s3://any/", op, *args, data=data, extra=extra)


@pytest.fixture
def boto(moto):
    return boto3.client("s3", endpoint_url=moto, aws_access_key_id="testing", aws_secret_access_key="testing",
                        region_name="us-east-1")


def test_objects_round_trip_and_open_in_boto3(s3, boto):
    assert s3("mkbucket", "round").json() == {}
    assert s3("mkbucket", "round").json() == {}  # already ours
    content = bytes(range(256)) * 40
    assert s3("put", "round", "dir/a b+c.bin", data=content).json()["etag"]
    assert boto.get_object(Bucket="round", Key="dir/a b+c.bin")["Body"].read() == content
    boto.put_object(Bucket="round", Key="from-boto/\u00e9t\u00e9.txt", Body=b"written by boto3")
    assert s3("get", "round", "from-boto/\u00e9t\u00e9.txt").out == b"written by boto3"
    assert s3("head", "round", "dir/a b+c.bin").json()["size"] == len(content)
    assert s3("head", "round", "missing").json() is None
    for offset, length in [(0, 1), (100, 1000), (10230, 100), (10240, 5), (0, 20000)]:
        assert s3("range", "round", "dir/a b+c.bin", offset, length).out == content[offset:offset + length]


def test_listing_with_delimiters_and_pages(s3, boto):
    s3("mkbucket", "listing").json()
    keys = [f"p/{i:02}.txt" for i in range(7)] + ["p/sub/x", "p/sub/y", "q/z", "top"]
    for key in keys:
        boto.put_object(Bucket="listing", Key=key, Body=key.encode())
    everything = s3("list", "listing", "", "-", 3).json()
    assert [k for k, _ in everything["objects"]] == sorted(keys)
    assert everything["pages"] == 4
    folder = s3("list", "listing", "p/", "/", 2).json()
    assert [k for k, _ in folder["objects"]] == [f"p/{i:02}.txt" for i in range(7)]
    assert folder["prefixes"] == ["p/sub/"]
    top = s3("list", "listing", "", "/", 1000).json()
    assert top == {"pages": 1, "objects": [["top", 3]], "prefixes": ["p/", "q/"]}


def test_listed_keys_are_the_keys_stored(s3, boto):
    # Keys that XML cannot carry as they are (control characters, a carriage
    # return) or that URL decoding could confuse ("%", "+", spaces).
    s3("mkbucket", "odd-keys").json()
    keys = ["d\x01r/a b.txt", "d\x01r/100%25 +1.txt", "d\x01r/\u00e9t\u00e9\u4e2d.txt", "d\x01r/tab\there",
            "d\x01r/cr\rlf", "d\x01r/%zz+.txt", "plus+dir/x"]
    for key in keys:
        boto.put_object(Bucket="odd-keys", Key=key, Body=b"k")
    everything = s3("list", "odd-keys", "", "-", 2).json()
    assert [k for k, _ in everything["objects"]] == sorted(keys)
    folders = s3("list", "odd-keys", "", "/", 1000).json()
    assert folders["prefixes"] == ["d\x01r/", "plus+dir/"]
    below = s3("list", "odd-keys", "d\x01r/", "/", 1000).json()
    assert [k for k, _ in below["objects"]] == sorted(keys[:-1])


def test_multipart_upload_of_an_object_larger_than_one_part(s3, boto):
    s3("mkbucket", "multi").json()
    content = os.urandom(11 * 1024 * 1024 + 17)
    assert s3("parts", "multi", "big.bin", 5 * 1024 * 1024, data=content).json()["etag"].endswith('-3"')
    assert boto.get_object(Bucket="multi", Key="big.bin")["Body"].read() == content
    assert s3("get", "multi", "big.bin").out == content
    # The threshold option sends large writes in parts as well.
    options = [("multipart_threshold", "6MiB"), ("part_size", "5MiB")]
    assert s3("put", "multi", "auto.bin", data=content, extra=options).json()["etag"].endswith('-3"')
    assert boto.get_object(Bucket="multi", Key="auto.bin")["Body"].read() == content


@pytest.mark.parametrize("size, parted", [(5 * 1024 * 1024, True), (5 * 1024 * 1024 - 1, False)])
def test_content_that_reaches_the_threshold_goes_in_parts(s3, boto, size, parted):
    s3("mkbucket", "edge").json()
    content = os.urandom(size)
    options = [("multipart_threshold", "5MiB"), ("part_size", "5MiB")]
    etag = s3("put", "edge", "at.bin", data=content, extra=options).json()["etag"]
    assert etag.endswith('-1"') is parted
    assert boto.get_object(Bucket="edge", Key="at.bin")["Body"].read() == content


def test_batched_delete_and_bucket_removal(s3, boto):
    s3("mkbucket", "gone").json()
    keys = [f"k{i}" for i in range(1203)]
    for key in keys[:5]:
        boto.put_object(Bucket="gone", Key=key, Body=b"x")
    assert s3("rmbucket", "gone").error_kind == "Conflict"  # not empty
    assert s3("delete", "gone", *keys).json() == {}
    assert boto.list_objects_v2(Bucket="gone")["KeyCount"] == 0
    assert s3("rmbucket", "gone").json() == {}
    assert s3("rmbucket", "gone").json() == {}  # already gone
    assert "gone" not in [b["Name"] for b in boto.list_buckets()["Buckets"]]


@pytest.mark.parametrize("op, args, kind, text", [
    ("get", ("errs", "missing"), "Absent", 'expected a object at "s3://errs/missing", got nothing'),
    ("range", ("errs", "missing", 0, 10), "Absent", 'expected a object at "s3://errs/missing"'),
    ("list", ("no-such-bucket", "", "-", 10), "Absent", 'expected a bucket at "s3://no-such-bucket/"'),
    ("put", ("no-such-bucket", "k"), "Absent", 'expected a object at "s3://no-such-bucket/k"'),
])
def test_error_answers(s3, op, args, kind, text):
    s3("mkbucket", "errs").json()
    result = s3(op, *args)
    assert result.error_kind == kind
    assert text in result.err


def test_bucket_operations_honour_the_permission_options(s3):
    result = s3("rmbucket", "anything", extra=[("allow_bucket_deletion", "false")])
    assert result.error_kind == "Io"
    assert "this client is not allowed to delete the bucket anything" in result.err


def test_server_side_encryption_headers_reach_the_store(s3, boto):
    import base64
    s3("mkbucket", "sse").json()
    key = bytes(range(32))
    customer = [("sse_type", "sse-c"), ("sse_key", base64.b64encode(key).decode())]
    assert s3("put", "sse", "c.bin", data=b"secret rows", extra=customer).code == 0
    assert s3("get", "sse", "c.bin", extra=customer).out == b"secret rows"
    assert boto.get_object(Bucket="sse", Key="c.bin", SSECustomerAlgorithm="AES256",
                           SSECustomerKey=key)["Body"].read() == b"secret rows"
    assert s3("put", "sse", "m.bin", data=b"x", extra=[("sse_type", "AES256")]).code == 0
    assert boto.head_object(Bucket="sse", Key="m.bin")["ServerSideEncryption"] == "AES256"
    refused = s3("get", "sse", "c.bin", extra=[("sse_type", "sse-c"), ("sse_key", "c2hvcnQ=")])
    assert refused.error_kind == "Io" and "expected an AES256 key of 32 bytes, got 5" in refused.err


def test_handles_append_list_and_remove(on, boto):
    handle = on
    boto.create_bucket(Bucket="handles")
    boto.put_object(Bucket="handles", Key="t/rows.csv", Body=b"a,b\n1,2\n")
    assert handle("s3://handles/t/rows.csv", "h-append", data=b"3,4\n").json() == {"end": 8}
    assert handle("s3://handles/t/rows.csv", "h-read").out == b"a,b\n1,2\n3,4\n"
    assert handle("s3://handles/t/new.bin", "h-append", data=b"first").json() == {"end": 0}
    assert handle("s3://handles/t/sub/x.bin", "h-write-close", data=b"closed").json() == {}
    assert boto.get_object(Bucket="handles", Key="t/sub/x.bin")["Body"].read() == b"closed"
    assert handle("s3://handles/t/", "h-ls").json() == [
        "s3://handles/t/new.bin", "s3://handles/t/rows.csv", "s3://handles/t/sub/"]
    assert handle("s3://handles/t/", "h-ls", "recursive").json() == [  # each folder just before its contents
        "s3://handles/t/new.bin", "s3://handles/t/rows.csv", "s3://handles/t/sub/", "s3://handles/t/sub/x.bin"]
    assert handle("s3://handles/t/", "h-rm").error_kind == "Io"
    assert handle("s3://handles/t/", "h-rm", "recursive").json() == {}
    assert handle("s3://handles/", "h-ls").json() == []
    assert handle("s3://handles/t/rows.csv", "h-read").out == b""  # a missing object reads as empty


def test_paths_learn_what_their_location_holds(on, boto):
    path = on
    boto.create_bucket(Bucket="paths")
    boto.put_object(Bucket="paths", Key="d/x.txt", Body=b"x")
    boto.put_object(Bucket="paths", Key="d/sub/y.txt", Body=b"y")
    boto.put_object(Bucket="paths", Key="d.txt", Body=b"not under d/")
    cases = {"s3://paths/d/x.txt": "file", "s3://paths/d": "directory", "s3://paths/d/": "directory",
             "s3://paths/nothing": "unknown", "s3://paths/d/su": "unknown"}
    for location, kind in cases.items():
        assert path(location, "p-kind").json() == kind, location
    assert path("s3://paths/nothing", "p-read").out == b""
    assert path("s3://paths/d", "p-ls").json() == ["s3://paths/d/x.txt", "s3://paths/d/sub/"]
    assert path("s3://paths/nothing", "p-ls").json() == []
    assert path("s3://paths/new/file.bin", "p-append", data=b"created").json() == {"end": 0}
    assert boto.get_object(Bucket="paths", Key="new/file.bin")["Body"].read() == b"created"
    assert path("s3://paths/d", "p-rm", "recursive").json() == {}
    assert [o["Key"] for o in boto.list_objects_v2(Bucket="paths")["Contents"]] == ["d.txt", "new/file.bin"]


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("size", [0, 3 << 20, 20 << 20])
def test_a_whole_read_asks_the_size_once_and_the_bytes_in_one_get(tmp_path, size):
    # moto's request recorder shows what the read asked: some stores copy
    # the whole object for every GET they serve, ranged or not.
    record = tmp_path / "requests.jsonl"
    with moto_server(env={"MOTO_RECORDER_FILEPATH": str(record)}) as url:
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        assert run_tool("s3://any/", "mkbucket", "whole", options=list(options.items())).code == 0
        content = os.urandom(size)
        S3File("s3://whole/o.bin", options=options).write_bytes(content)
        recorder = url + "/moto-api/recorder/"
        urllib.request.urlopen(urllib.request.Request(recorder + "start-recording", method="POST"))
        assert S3File("s3://whole/o.bin", options=options).read_bytes() == content
        urllib.request.urlopen(urllib.request.Request(recorder + "stop-recording", method="POST"))
    asked = [json.loads(line) for line in record.read_text().splitlines()]
    assert [(r["method"], r["url"].split("?")[0].rsplit("/", 2)[-2:]) for r in asked] == [
        ("HEAD", ["whole", "o.bin"]), ("GET", ["whole", "o.bin"])]
    # The GET names the version the size was stated of.
    assert asked[1]["headers"].get("If-Match") or asked[1]["headers"].get("if-match")
