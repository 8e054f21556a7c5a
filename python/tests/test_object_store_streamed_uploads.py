"""Output streams to objects that outgrow the multipart threshold, on S3
(multipart uploads), Azure (blocks and a block list) and Google Cloud
Storage (resumable sessions): their parts go to the store while the stream
is written, so memory stays near one part; the object appears only at
close, byte for byte; a stream never closed, or one whose part failed,
leaves neither an object nor an unfinished upload."""
import base64
import email.utils
import gc
import hashlib
import hmac
import io
import http.server
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import urllib.error
import urllib.parse
import urllib.request

import pytest

from kestrum._native import S3File, S3Folder
from store_servers import DEV_KEY, TOOL
from test_object_store_upload_metadata import (  # noqa: F401 (the store fixtures)
    azure_server, fresh, google_server, s3_server)

STORES = ["s3_server", "azure_server", "google_server"]

pytestmark = [pytest.mark.usefixtures("isolated_store_environment"),
              pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")]

MIB = 1 << 20
# The smallest part S3 takes; the other stores are given the same.
PARTED = {"multipart_threshold": "5MiB", "part_size": "5MiB"}


def boto(store):
    boto3 = pytest.importorskip("boto3")
    return boto3.client("s3", endpoint_url=store.url, aws_access_key_id="testing", aws_secret_access_key="testing",
                        region_name="us-east-1")


def pending_uploads(store, bucket):
    return boto(store).list_multipart_uploads(Bucket=bucket).get("Uploads", [])


def azure_uncommitted_blocks(store, bucket, key):
    """The sizes of the blocks Azurite holds for `key` that no block list
    committed, asked with a GET signed by the development account's key."""
    account = "devstoreaccount1"
    path = urllib.parse.urlsplit(store.endpoint).path + f"/{bucket}/{urllib.parse.quote(key)}"
    headers = {"x-ms-date": email.utils.formatdate(usegmt=True), "x-ms-version": "2021-08-06"}
    canonical = "".join(f"{k}:{v}\n" for k, v in sorted(headers.items()))
    to_sign = ("GET\n" + "\n" * 11 + canonical + f"/{account}{path}\nblocklisttype:uncommitted\ncomp:blocklist")
    signature = base64.b64encode(hmac.new(base64.b64decode(DEV_KEY), to_sign.encode(), hashlib.sha256).digest())
    headers["Authorization"] = f"SharedKey {account}:{signature.decode()}"
    url = store.endpoint.rsplit("/", 1)[0] + path + "?comp=blocklist&blocklisttype=uncommitted"
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers)) as answer:
            body = answer.read().decode()
    except urllib.error.HTTPError as refused:
        if refused.code == 404:
            return []
        raise
    uncommitted = re.search(r"<UncommittedBlocks>(.*)</UncommittedBlocks>", body, re.S)
    return [int(size) for size in re.findall(r"<Size>(\d+)</Size>", uncommitted.group(1) if uncommitted else "")]


def sent_so_far(server, store, bucket, key):
    """What the store shows of an upload still being written: the unfinished
    S3 multipart uploads of the bucket, or the sizes of the uncommitted Azure
    blocks of the key; the Google emulator shows nothing of an open session."""
    if server == "s3_server":
        return len(pending_uploads(store, bucket))
    if server == "azure_server":
        return azure_uncommitted_blocks(store, bucket, key)
    return None


@pytest.mark.parametrize("server", STORES)
def test_a_stream_of_several_parts_reads_back_byte_exact(request, server):
    store = request.getfixturevalue(server)
    bucket = fresh(store)
    handle = S3File(f"{store.scheme}://{bucket}/big.bin", options={**store.options, **PARTED})
    content = os.urandom(12 * MIB + 17)
    # Uneven writes, so parts are cut across them.
    with handle.open_output_stream(metadata={"owner": "ada", "content-type": "text/csv"}) as out:
        for at in range(0, len(content), 700_001):
            out.write(content[at:at + 700_001])
        # The first parts are in the store already, the object not yet.
        assert sent_so_far(server, store, bucket, "big.bin") in (1, [5 * MIB, 5 * MIB], None)
        assert not S3File(f"{store.scheme}://{bucket}/big.bin", options=store.options).exists()
        assert out.tell() == len(content)
    assert S3File(f"{store.scheme}://{bucket}/big.bin", options=store.options).read_bytes() == content
    assert store.stored(bucket, "big.bin") == ("text/csv", {"owner": "ada"})
    if server == "s3_server":
        assert boto(store).head_object(Bucket=bucket, Key="big.bin")["ETag"].endswith('-3"')
        assert pending_uploads(store, bucket) == []


@pytest.mark.parametrize("server", STORES)
def test_a_stream_dropped_without_close_leaves_nothing(request, server):
    store = request.getfixturevalue(server)
    bucket = fresh(store)
    handle = S3File(f"{store.scheme}://{bucket}/dropped.bin", options={**store.options, **PARTED})
    out = handle.open_output_stream()
    out.write(os.urandom(11 * MIB))
    assert sent_so_far(server, store, bucket, "dropped.bin") in (1, [5 * MIB, 5 * MIB], None)
    del out, handle
    gc.collect()
    assert not S3File(f"{store.scheme}://{bucket}/dropped.bin", options=store.options).exists()
    assert [entry for entry in S3Folder(f"{store.scheme}://{bucket}/", options=store.options).iterdir()] == []
    if server == "s3_server":
        assert pending_uploads(store, bucket) == []


def test_two_block_streams_to_one_blob_never_mix(azure_server):
    # Two writers of one blob each put blocks before either commits: the
    # blob is one writer's content whole, never blocks of both.
    bucket = fresh(azure_server)
    location = f"az://{bucket}/shared.bin"
    first, second = os.urandom(8 * MIB), os.urandom(8 * MIB)
    a = S3File(location, options={**azure_server.options, **PARTED}).open_output_stream()
    b = S3File(location, options={**azure_server.options, **PARTED}).open_output_stream()
    a.write(first[:6 * MIB])
    b.write(second[:6 * MIB])
    a.write(first[6 * MIB:])
    a.close()
    assert S3File(location, options=azure_server.options).read_bytes() == first
    b.write(second[6 * MIB:])
    try:
        b.close()
    except (OSError, ValueError):
        pass  # the store may drop the second writer's blocks with the first commit
    assert S3File(location, options=azure_server.options).read_bytes() in (first, second)


# Memory of a 256 MiB stream, in a child process so the figure is its own.
MEMORY_PROBE = textwrap.dedent("""
    import json, resource, sys
    from kestrum._native import S3File
    options = json.loads(sys.argv[1])
    handle = S3File(sys.argv[2], options=options)
    chunk = bytes(range(256)) * 4096  # 1 MiB
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with handle.open_output_stream() as out:
        for _ in range(256):
            out.write(chunk)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"growth_kib": after - before}))
""")


@pytest.mark.parametrize("server", STORES)
def test_peak_memory_of_a_long_stream_stays_near_the_part_size(request, server):
    store = request.getfixturevalue(server)
    bucket = fresh(store)
    part = 16 * MIB
    options = {**store.options, "multipart_threshold": str(part), "part_size": str(part)}
    env = dict(os.environ)
    location = f"{store.scheme}://{bucket}/long.bin"
    done = subprocess.run([sys.executable, "-c", MEMORY_PROBE, json.dumps(options), location],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    growth = json.loads(done.stdout)["growth_kib"] * 1024
    assert growth < 3 * part + 64 * MIB, growth
    assert S3File(location, options=store.options).size == 256 * MIB


class PartRefusingStore(http.server.BaseHTTPRequestHandler):
    """An S3 stand-in that starts uploads, takes the first part and refuses
    every later one."""
    protocol_version = "HTTP/1.1"
    log = []

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def take_body(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def do_POST(self):
        self.take_body()
        self.log.append(("POST", self.path))
        if "uploads" in urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True):
            return self.answer(200, b"<InitiateMultipartUploadResult><UploadId>U1</UploadId>"
                                    b"</InitiateMultipartUploadResult>")
        self.answer(200, b'<CompleteMultipartUploadResult><ETag>"E"</ETag></CompleteMultipartUploadResult>')

    def do_PUT(self):
        self.take_body()
        self.log.append(("PUT", self.path))
        if "partNumber=1&" in self.path or self.path.endswith("partNumber=1"):
            return self.answer(200, headers=[("ETag", '"p1"')])
        self.answer(500, b"<Error><Code>InternalError</Code><Message>no</Message></Error>")

    def do_DELETE(self):
        self.log.append(("DELETE", self.path))
        self.answer(204)


def comp(path):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(path).query).get("comp", [None])[0]


class BlockRefusingStore(PartRefusingStore):
    """An Azure stand-in that takes the first block and refuses every later
    one (and would take a block list)."""
    log = []

    def do_PUT(self):
        self.take_body()
        self.log.append(("PUT", self.path))
        if comp(self.path) == "block" and [comp(path) for _, path in self.log].count("block") > 1:
            return self.answer(500, b"<Error><Code>InternalError</Code><Message>no</Message></Error>")
        self.answer(201, headers=[("ETag", '"E"')])


class ChunkRefusingStore(PartRefusingStore):
    """A Google stand-in that opens a session, keeps the first chunk and
    refuses every later one with 503."""
    log = []

    def do_POST(self):
        self.take_body()
        self.log.append(("POST", self.path))
        port = self.server.server_address[1]
        self.answer(200, headers=[("Location", f"http://127.0.0.1:{port}/session/S1")])

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", 0))
        self.rfile.read(length)
        self.log.append(("PUT", self.path, self.headers.get("Content-Range")))
        if len([entry for entry in self.log if entry[0] == "PUT"]) == 1:
            return self.answer(308, headers=[("Range", f"bytes=0-{length - 1}")])
        self.answer(503, b'{"error": {"code": 503, "message": "no"}}')


STAND_INS = {
    "s3": (PartRefusingStore, "s3://b/refused.bin",
           {"access_key_id": "AKID", "secret_access_key": "secret", "region": "us-east-1"}, "UploadPart .* 500"),
    "azure": (BlockRefusingStore, "az://b/refused.bin", {"account_name": "acct", "account_key": "c2VjcmV0"},
              "PutBlock .* 500"),
    "google": (ChunkRefusingStore, "gs://b/refused.bin", {"project_id": "p", "anonymous": "true"},
               "objects.insert .* 503"),
}


@pytest.mark.parametrize("kind", list(STAND_INS))
def test_a_refused_part_aborts_the_upload_and_fails_every_later_step(kind):
    handler, location, credentials, refusal = STAND_INS[kind]
    handler.log.clear()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        options = {"endpoint": f"http://127.0.0.1:{httpd.server_address[1]}", "max_attempts": "1",
                   **credentials, **PARTED}
        out = S3File(location, options=options).open_output_stream()
        out.write(bytes(6 * MIB))  # the first part goes while the stream is open
        assert len([entry for entry in handler.log if entry[0] == "PUT"]) == 1
        with pytest.raises(Exception, match=refusal):
            out.write(bytes(5 * MIB))  # the second is refused
        deletes = [entry[1] for entry in handler.log if entry[0] == "DELETE"]
        # S3 aborts the upload and Google cancels the session; Azure has no
        # request for it: blocks no list commits are never the blob.
        assert [re.sub(r"^.*uploadId=", "uploadId=", path) for path in deletes] == {
            "s3": ["uploadId=U1"], "azure": [], "google": ["/session/S1"]}[kind]
        # Nothing is stored later: not by another write, not at close.
        with pytest.raises(Exception, match="could not be sent"):
            out.close()
        completions = [entry for entry in handler.log
                       if (entry[0] == "POST" and "uploadId=" in entry[1]) or comp(entry[1]) == "blocklist"]
        assert completions == []
        if kind == "google":
            # Chunks before the last leave the total open, in whole 256 KiB units.
            assert [entry[2] for entry in handler.log if entry[0] == "PUT"] == [
                f"bytes 0-{5 * MIB - 1}/*", f"bytes {5 * MIB}-{10 * MIB - 1}/*"]
    finally:
        httpd.shutdown()


@pytest.mark.parametrize("server", STORES)
def test_a_record_write_goes_in_parts_as_it_is_encoded(request, server):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    from kestrum._native import S3Path
    store = request.getfixturevalue(server)
    bucket = fresh(store)
    rows = pa.table({"id": pa.array(range(48), pa.int64()),
                     "blob": pa.array([os.urandom(256 * 1024) for _ in range(48)], pa.binary())})
    location = f"{store.scheme}://{bucket}/rows.parquet"
    S3Path(location, options={**store.options, **PARTED}).overwrite_arrow_table(rows)
    stored = S3File(location, options=store.options).read_bytes()
    assert pq.read_table(io.BytesIO(stored)).equals(rows)
    if server == "s3_server":
        etag = boto(store).head_object(Bucket=bucket, Key="rows.parquet")["ETag"]
        assert not etag.endswith('-1"') and "-" in etag
        assert pending_uploads(store, bucket) == []


@pytest.mark.parametrize("server", STORES)
def test_writes_in_an_open_scope_stay_at_hand_until_it_ends(request, server):
    # A block's record writers may go back over what they wrote, so nothing
    # of it is sent in parts before the block publishes it whole.
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    from kestrum._native import S3Path
    store = request.getfixturevalue(server)
    bucket = fresh(store)
    rows = pa.table({"id": pa.array(range(48), pa.int64()),
                     "blob": pa.array([os.urandom(256 * 1024) for _ in range(48)], pa.binary())})
    location = f"{store.scheme}://{bucket}/rows.parquet"
    handle = S3Path(location, options={**store.options, **PARTED})
    with handle:
        handle.overwrite_arrow_table(rows, commit_row_size=8)
        assert sent_so_far(server, store, bucket, "rows.parquet") in (0, [], None)
    assert pq.read_table(io.BytesIO(S3File(location, options=store.options).read_bytes())).equals(rows)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
@pytest.mark.parametrize("server", STORES)
def test_a_forked_child_that_drops_the_stream_leaves_the_parents_upload_alone(request, server):
    store = request.getfixturevalue(server)
    bucket = fresh(store)
    location = f"{store.scheme}://{bucket}/forked.bin"
    handle = S3File(location, options={**store.options, **PARTED})
    content = os.urandom(11 * MIB)
    out = handle.open_output_stream()
    out.write(content[:6 * MIB])
    child = os.fork()
    if child == 0:
        try:
            del out, handle
            gc.collect()
        finally:
            os._exit(0)
    os.waitpid(child, 0)
    out.write(content[6 * MIB:])
    out.close()
    assert S3File(location, options=store.options).read_bytes() == content
