"""Output streams to objects that outgrow the multipart threshold: their parts
go to the store while the stream is written, so memory stays near one part;
the object appears only at close, byte for byte; a stream never closed, or
one whose part failed, leaves neither an object nor an unfinished upload."""
import gc
import io
import http.server
import json
import os
import subprocess
import sys
import textwrap
import threading
import urllib.parse

import pytest

from kestrum._native import S3File
from store_servers import TOOL
from test_object_store_upload_metadata import (  # noqa: F401 (the store fixtures)
    azure_server, fresh, google_server, s3_server)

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


@pytest.mark.parametrize("server", ["s3_server", "azure_server", "google_server"])
def test_a_stream_of_several_parts_reads_back_byte_exact(request, server):
    store = request.getfixturevalue(server)
    bucket = fresh(store)
    handle = S3File(f"{store.scheme}://{bucket}/big.bin", options={**store.options, **PARTED})
    content = os.urandom(12 * MIB + 17)
    # Uneven writes, so parts are cut across them.
    with handle.open_output_stream() as out:
        for at in range(0, len(content), 700_001):
            out.write(content[at:at + 700_001])
        if server == "s3_server":
            # The first parts are in the store already, the object not yet.
            assert len(pending_uploads(store, bucket)) == 1
            assert "Contents" not in boto(store).list_objects_v2(Bucket=bucket)
        assert out.tell() == len(content)
    assert S3File(f"{store.scheme}://{bucket}/big.bin", options=store.options).read_bytes() == content
    if server == "s3_server":
        assert boto(store).head_object(Bucket=bucket, Key="big.bin")["ETag"].endswith('-3"')
        assert pending_uploads(store, bucket) == []


def test_a_stream_dropped_without_close_leaves_nothing(s3_server):
    bucket = fresh(s3_server)
    handle = S3File(f"s3://{bucket}/dropped.bin", options={**s3_server.options, **PARTED})
    out = handle.open_output_stream()
    out.write(os.urandom(11 * MIB))
    assert len(pending_uploads(s3_server, bucket)) == 1
    del out, handle
    gc.collect()
    assert pending_uploads(s3_server, bucket) == []
    assert "Contents" not in boto(s3_server).list_objects_v2(Bucket=bucket)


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


def test_peak_memory_of_a_long_stream_stays_near_the_part_size(s3_server):
    bucket = fresh(s3_server)
    part = 16 * MIB
    options = {**s3_server.options, "multipart_threshold": str(part), "part_size": str(part)}
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", MEMORY_PROBE, json.dumps(options), f"s3://{bucket}/long.bin"],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stderr
    growth = json.loads(done.stdout)["growth_kib"] * 1024
    assert growth < 3 * part + 64 * MIB, growth
    assert boto(s3_server).head_object(Bucket=bucket, Key="long.bin")["ContentLength"] == 256 * MIB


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


def test_a_refused_part_aborts_the_upload_and_fails_every_later_step():
    PartRefusingStore.log.clear()
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PartRefusingStore)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        options = {"endpoint": f"http://127.0.0.1:{httpd.server_address[1]}", "access_key_id": "AKID",
                   "secret_access_key": "secret", "region": "us-east-1", "max_attempts": "1", **PARTED}
        out = S3File("s3://b/refused.bin", options=options).open_output_stream()
        out.write(bytes(6 * MIB))  # the first part goes
        with pytest.raises(Exception, match="UploadPart .* 500 InternalError"):
            out.write(bytes(5 * MIB))  # the second is refused
        assert [m for m, path in PartRefusingStore.log if m == "DELETE" and "uploadId=U1" in path] == ["DELETE"]
        # Nothing is stored later: not by another write, not at close.
        with pytest.raises(Exception, match="could not be sent"):
            out.close()
        assert not [path for m, path in PartRefusingStore.log if m == "POST" and "uploads" not in path]
    finally:
        httpd.shutdown()


def test_a_record_write_to_s3_goes_in_parts_as_it_is_encoded(s3_server):
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    from kestrum._native import S3Path
    bucket = fresh(s3_server)
    rows = pa.table({"id": pa.array(range(48), pa.int64()),
                     "blob": pa.array([os.urandom(256 * 1024) for _ in range(48)], pa.binary())})
    S3Path(f"s3://{bucket}/rows.parquet", options={**s3_server.options, **PARTED}).overwrite_arrow_table(rows)
    stored = boto(s3_server).get_object(Bucket=bucket, Key="rows.parquet")
    assert not stored["ETag"].endswith('-1"') and "-" in stored["ETag"]
    assert pq.read_table(io.BytesIO(stored["Body"].read())).equals(rows)
    assert pending_uploads(s3_server, bucket) == []


def test_writes_in_an_open_scope_stay_at_hand_until_it_ends(s3_server):
    # A block's record writers may go back over what they wrote, so nothing
    # of it is sent in parts before the block publishes it whole.
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    from kestrum._native import S3Path
    bucket = fresh(s3_server)
    rows = pa.table({"id": pa.array(range(48), pa.int64()),
                     "blob": pa.array([os.urandom(256 * 1024) for _ in range(48)], pa.binary())})
    handle = S3Path(f"s3://{bucket}/rows.parquet", options={**s3_server.options, **PARTED})
    with handle:
        handle.overwrite_arrow_table(rows, commit_row_size=8)
        assert pending_uploads(s3_server, bucket) == []
    stored = boto(s3_server).get_object(Bucket=bucket, Key="rows.parquet")
    assert pq.read_table(io.BytesIO(stored["Body"].read())).equals(rows)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
@pytest.mark.filterwarnings("ignore:.*fork.*:DeprecationWarning")
def test_a_forked_child_that_drops_the_stream_leaves_the_parents_upload_alone(s3_server):
    bucket = fresh(s3_server)
    handle = S3File(f"s3://{bucket}/forked.bin", options={**s3_server.options, **PARTED})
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
    assert S3File(f"s3://{bucket}/forked.bin", options=s3_server.options).read_bytes() == content
