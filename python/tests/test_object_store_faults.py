"""A table of store faults met by the native object-store client, played by a
local stand-in server: connections dropped mid-read, retried failures, a
vanished or changed object on reconnection, refusals, a region correction,
and Google resumable uploads whose session does not take every byte. No
truncated data may be reported as complete and no failed upload as done."""
import http.server
import json
import re
import threading
import urllib.parse

import pytest

from store_servers import TOOL, run_tool

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")

CONTENT = bytes(i * 7 % 251 for i in range(200_000))
ETAG = '"v1"'


# Answers of an S3 DeleteObjects request, by name.
DELETE_ANSWERS = {
    "ok": "<?xml version=\"1.0\"?><DeleteResult></DeleteResult>",
    "gone": "<DeleteResult><Error><Key>a&amp;b</Key><Code>NoSuchKey</Code><Message>gone</Message></Error>"
            "</DeleteResult>",
    "refused": "<DeleteResult><Deleted><Key>x&lt;y</Key></Deleted>"
               "<Error><Key>a&amp;b</Key><Code>AccessDenied</Code><Message>Access Denied\r\nsecond line</Message></Error>"
               "<Error><Key>x&lt;y</Key><Code>InternalError</Code><Message>later</Message></Error></DeleteResult>",
    "other-root": "<ListBucketResult></ListBucketResult>",
    "no-key": "<DeleteResult><Error><Code>AccessDenied</Code></Error></DeleteResult>",
    "not-xml": "<html>busy",
}

# Answers of a listing request, by name.
LIST_ANSWERS = {
    "s3": "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a</Key><Size> 12 </Size></Contents>"
          "<CommonPrefixes><Prefix>d/</Prefix></CommonPrefixes></ListBucketResult>",
    "s3-error-root": "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
    "s3-no-key": "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
    "s3-no-size": "<ListBucketResult><Contents><Key>a</Key></Contents></ListBucketResult>",
    "s3-bad-size": "<ListBucketResult><Contents><Key>a</Key><Size>12a</Size></Contents></ListBucketResult>",
    "s3-no-prefix": "<ListBucketResult><CommonPrefixes></CommonPrefixes></ListBucketResult>",
    "s3-no-key-no-size": "<ListBucketResult><Contents><ETag>e</ETag></Contents></ListBucketResult>",
    # URL-encoded names: decoded only when the answer says it encoded them
    "s3-url": "<ListBucketResult><EncodingType> url </EncodingType><IsTruncated>false</IsTruncated>"
              "<CommonPrefixes><Prefix>p%20q+/</Prefix></CommonPrefixes>"
              "<Contents><Key>a%2Fb+c</Key><Size>1</Size></Contents><Contents><Key>a%ZZ%4</Key><Size>2</Size></Contents>"
              "<Contents><Key>bad%FF</Key><Size>3</Size></Contents><Contents><Key>%c3%a9%0D</Key><Size>4</Size>"
              "</Contents></ListBucketResult>",
    "s3-plain": "<ListBucketResult><Contents><Key>a%2Fb+c</Key><Size>1</Size></Contents>"
                "<CommonPrefixes><Prefix>p%20q+/</Prefix></CommonPrefixes></ListBucketResult>",
    # a token with a truncation flag other than "true" asks for no further page
    "s3-not-truncated": "<ListBucketResult><IsTruncated>True</IsTruncated><NextContinuationToken>t</NextContinuationToken>"
                        "<Contents><Key>a</Key><Size>1</Size></Contents></ListBucketResult>",
    "az": "<EnumerationResults><Blobs><Blob><Name>a</Name></Blob><BlobPrefix><Name>d/</Name></BlobPrefix></Blobs>"
          "<NextMarker>  </NextMarker></EnumerationResults>",
    "az-no-name": "<EnumerationResults><Blobs><Blob><Properties/></Blob></Blobs></EnumerationResults>",
    "az-prefix-no-name": "<EnumerationResults><Blobs><BlobPrefix/></Blobs></EnumerationResults>",
    "gs": '{"items": [{"name": "a", "size": "7"}], "prefixes": ["d/", 3]}',
    "gs-no-name": '{"items": [{"size": "7"}, {"name": "a", "size": "7"}]}',
}

AZURE = [("account_name", "acct"), ("account_key", "c2VjcmV0")]

# Answers (status 200) of starting and of completing an S3 multipart upload, by name.
MULTIPART_ANSWERS = {
    "ok": "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>",
    "done": '<CompleteMultipartUploadResult><ETag>"E"</ETag></CompleteMultipartUploadResult>',
    "error-root": "<Error><Code>SlowDown</Code><Message>reduce your rate</Message></Error>",
    "no-id": "<InitiateMultipartUploadResult><Bucket>b</Bucket></InitiateMultipartUploadResult>",
    "empty-id": "<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>",
    "other-root": "<ListBucketResult></ListBucketResult>",
}


class Store(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log = []          # (method, path, headers) of every request
    script = {}       # key -> list of behaviours, one consumed per request
    uploads = {}      # session -> received bytes
    batches = []      # bodies of batch requests

    def log_message(self, *args):
        pass

    def take(self, key):
        steps = self.script.get(key) or ["ok"]
        return steps.pop(0) if len(steps) > 1 else steps[0]

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, code):
        self.send(status, f"<Error><Code>{code}</Code><Message>{code} here</Message></Error>".encode())

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length)

    def do_GET(self):
        self.log.append(("GET", self.path, {k.lower(): v for k, v in self.headers.items()}))
        if self.path.startswith("/storage/v1/b/pages/o?"):
            return self.google_page()
        if "list-type=2" in self.path or "comp=list" in self.path or self.path.startswith("/storage/v1/b/odd/o?"):
            return self.send(200, LIST_ANSWERS[self.take("listing")].encode())
        key = self.path.split("?")[0]
        step = self.take(key)
        start, end, ranged = 0, len(CONTENT) - 1, False
        if m := re.match(r"bytes=(\d+)-(\d*)", self.headers.get("range", "")):
            start, ranged = int(m[1]), True
            if m[2]:
                end = min(end, int(m[2]))
        if step in ("drop", "drop0"):
            # Promise the range asked, send a part, and cut the connection.
            self.send_response(206 if ranged else 200)
            self.send_header("ETag", ETAG)
            self.send_header("Content-Length", str(end + 1 - start))
            if ranged:
                self.send_header("Content-Range", f"bytes {start}-{end}/{len(CONTENT)}")
            self.end_headers()
            self.wfile.write(CONTENT[start:start + (50_000 if step == "drop" else 0)])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if step in ("404", "412", "403", "500", "503"):
            codes = {"404": "NoSuchKey", "412": "PreconditionFailed", "403": "AccessDenied", "500": "InternalError",
                     "503": "SlowDown"}
            return self.error(int(step), codes[step])
        if step == "301":
            return self.send(301, b"", [("x-amz-bucket-region", "eu-west-1")])
        if step == "expired":
            return self.error(400, "ExpiredToken")
        if self.headers.get("if-match") not in (None, ETAG):
            return self.error(412, "PreconditionFailed")
        part = CONTENT[start:end + 1]
        headers = [("ETag", ETAG)]
        if ranged:
            headers.append(("Content-Range", f"bytes {start}-{end}/{len(CONTENT)}"))
        self.send(206 if ranged else 200, part, headers)

    def google_page(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        page = int(query.get("pageToken", ["0"])[0])
        names = [f"k{i}" for i in range(page * 2, min(5, page * 2 + 2))]
        answer = {"items": [{"name": n, "size": "1"} for n in names], "prefixes": [f"d{page}/"]}
        if page < 2:
            answer["nextPageToken"] = str(page + 1)
        self.send(200, json.dumps(answer).encode())

    def do_HEAD(self):
        self.log.append(("HEAD", self.path, {k.lower(): v for k, v in self.headers.items()}))
        step = self.take(self.path.split("?")[0])
        status = int(step) if step.isdigit() else 200
        self.send_response(status)
        self.send_header("Content-Length", str(len(CONTENT) if status == 200 else 0))
        self.send_header("ETag", ETAG)
        self.end_headers()

    def do_POST(self):
        self.log.append(("POST", self.path, {k.lower(): v for k, v in self.headers.items()}))
        data = self.body()
        if self.path.startswith("/batch/storage/v1"):
            Store.batches.append(data.decode())
            statuses = self.take("batch").split(",")
            parts = "".join(f"--r\r\nContent-Type: application/http\r\n\r\nHTTP/1.1 {s} X\r\n\r\n" for s in statuses)
            return self.send(200, (parts + "--r--").encode())
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        if self.path.startswith("/storage/v1/b?"):
            Store.batches.append(data.decode())
            return self.send(200, data)
        if "delete" in query:
            Store.batches.append(data.decode())
            return self.send(200, DELETE_ANSWERS[self.take("delete-objects")].encode())
        if "uploads" in query:
            return self.send(200, MULTIPART_ANSWERS[self.take("create-multipart")].encode())
        if "uploadId" in query:
            step = self.take("complete-multipart")
            return self.send(200, MULTIPART_ANSWERS["done" if step == "ok" else step].encode())
        session = f"/session/{len(self.uploads)}"
        self.uploads[session] = bytearray()
        host = self.headers["Host"]
        self.send(200, b"{}", [("Location", f"http://{host}{session}")])

    def do_PUT(self):
        self.log.append(("PUT", self.path, {k.lower(): v for k, v in self.headers.items()}))
        data = self.body()
        if not self.path.startswith("/session/"):
            step = self.take("upload-part" if "partNumber=" in self.path else "upload-put")
            if step == "drop":
                # The body was taken; the connection closes without an answer.
                self.close_connection = True
                self.connection.shutdown(2)
                return
            return self.error(500, "InternalError") if step == "500" else self.send(200, b"", [("ETag", ETAG)])
        got = self.uploads[self.path]
        step = self.take("upload")
        m = re.match(r"bytes (\d+)-(\d+)/(\d+)", self.headers.get("Content-Range", ""))
        total = int(self.headers["Content-Range"].rsplit("/", 1)[1])
        if m:
            first = int(m[1])
            assert first == len(got), (first, len(got))
            keep = data if step != "half" else data[:max(1, len(data) // 2)]
            got.extend(keep)
        if len(got) == total and step != "never-done":
            return self.send(200, json.dumps({"name": "o", "size": str(total), "etag": "E"}).encode())
        headers = [("Range", f"bytes=0-{len(got) - 1}")] if got else []
        self.send(308, b"", headers)

    def do_DELETE(self):
        self.log.append(("DELETE", self.path, {k.lower(): v for k, v in self.headers.items()}))
        self.send(204)


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Store)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()


@pytest.fixture
def store(server):
    Store.log.clear()
    Store.script.clear()
    Store.uploads.clear()

    def run(location, op, *args, script=None, data=b"", options=(), counts=False):
        Store.script.update({k: list(v) for k, v in (script or {}).items()})
        base = [("endpoint", server), ("access_key_id", "AKID"), ("secret_access_key", "secret"),
                ("region", "us-east-1"), ("project_id", "p")]
        if location.startswith("gs://"):
            base.append(("anonymous", "true"))
        return run_tool(location, op, *args, options=base + list(options), data=data, counts=counts)

    return run


def requests_to(path):
    return [(method, headers) for method, p, headers in Store.log if p.split("?")[0] == path]


@pytest.mark.parametrize("script, outcome, sends", [
    # A dropped connection resumes where the body stopped, on the same version.
    (["drop", "ok"], CONTENT, 2),
    (["drop", "drop", "ok"], CONTENT, 3),
    # A retried failure before any byte.
    (["500", "ok"], CONTENT, 2),
    # Reconnection meets a missing or changed object: an error, never a short read.
    (["drop", "404"], "vanished while it was read", 2),
    (["drop", "412"], "changed while it was read", 2),
    # A body that breaks off and then yields nothing more ends in the
    # transport error once the attempts are spent (each resumption is sent
    # with its own retries).
    (["drop", "drop0"], "failed:", 7),
    (["403"], "AccessDenied: AccessDenied here", 1),
    (["503"], "failed with 503 SlowDown", 3),
])
def test_reads_never_report_truncated_data_as_complete(store, script, outcome, sends):
    result = store("s3://b/", "get", "b", "obj", script={"/b/obj": script})
    if isinstance(outcome, bytes):
        assert result.code == 0, result.err
        assert result.out == outcome
    else:
        assert result.code == 1
        assert outcome in result.err
    sent = requests_to("/b/obj")
    assert len(sent) == sends
    for method, headers in sent[1:]:
        if script[0] == "drop":
            assert headers.get("if-match") == ETAG
            assert headers.get("range", "").startswith("bytes=")


def test_ranged_reads_resume_inside_their_range(store):
    result = store("s3://b/", "range", "b", "obj", 1000, 120_000, script={"/b/obj": ["drop", "ok"]})
    assert result.code == 0, result.err
    assert result.out == CONTENT[1000:121_000]
    (_, first), (_, second) = requests_to("/b/obj")
    assert first["range"] == "bytes=1000-120999"
    assert second["range"] == "bytes=51000-120999"


def test_region_correction_and_expired_token_resend_once(store):
    result = store("s3://b/", "get", "b", "obj", script={"/b/obj": ["301", "ok"]})
    assert result.code == 0, result.err
    first, second = requests_to("/b/obj")
    assert "/us-east-1/s3/" in first[1]["authorization"]
    assert "/eu-west-1/s3/" in second[1]["authorization"]
    assert store("s3://b/", "get", "b", "obj", script={"/b/obj": ["expired", "ok"]}).out == CONTENT
    twice = store("s3://b/", "get", "b", "obj", script={"/b/obj": ["expired"]})
    assert twice.code == 1 and "ExpiredToken" in twice.err


@pytest.mark.parametrize("script, done", [
    (["ok"], True),
    # The session keeps half of each part: the rest is sent again from where it ends.
    (["half", "half", "half", "ok"], True),
    # The last part is answered 308 as if more were expected: not done.
    (["never-done"], False),
])
def test_resumable_uploads_are_done_only_when_confirmed(store, script, done):
    content = bytes(range(256)) * 2048  # 524,288 bytes: two parts of 262,144
    result = store("gs://bkt/", "parts", "bkt", "o", 262144, data=content, script={"upload": script})
    if done:
        assert result.code == 0, result.err
        session = next(iter(Store.uploads))
        assert bytes(Store.uploads[session]) == content
    else:
        assert result.code == 1
        assert "takes no more" in result.err
        assert any(method == "DELETE" for method, _, _ in Store.log)  # the session is cancelled
    puts = [h for m, p, h in Store.log if m == "PUT"]
    assert puts[0]["content-range"] == "bytes 0-262143/524288"


def test_google_listings_follow_page_tokens(store):
    result = store("gs://pages/", "list", "pages", "", "/", 2).json()
    assert result == {"pages": 3, "objects": [[f"k{i}", 1] for i in range(5)], "prefixes": ["d0/", "d1/", "d2/"]}
    tokens = [urllib.parse.parse_qs(urllib.parse.urlsplit(p).query).get("pageToken") for _, p, _ in Store.log]
    assert tokens == [None, ["1"], ["2"]]


@pytest.mark.parametrize("location, answer, listed", [
    ("s3://b/", "s3", {"pages": 1, "objects": [["a", 12]], "prefixes": ["d/"]}),
    ("s3://b/", "s3-error-root", "expected <ListBucketResult>, found <Error>"),
    ("s3://b/", "s3-no-key", "<Contents> without <Key>"),
    ("s3://b/", "s3-no-size", "<Contents> without <Size>"),
    ("s3://b/", "s3-bad-size", "<Size> is not a number: `12a`"),
    ("s3://b/", "s3-no-prefix", "<CommonPrefixes> without <Prefix>"),
    ("s3://b/", "s3-no-key-no-size", "<Contents> without <Size>"),
    ("s3://b/", "s3-url", {"pages": 1, "objects": [["a/b c", 1], ["a%ZZ%4", 2], ["bad%FF", 3], ["\u00e9\r", 4]],
                           "prefixes": ["p q /"]}),
    ("s3://b/", "s3-plain", {"pages": 1, "objects": [["a%2Fb+c", 1]], "prefixes": ["p%20q+/"]}),
    ("s3://b/", "s3-not-truncated", {"pages": 1, "objects": [["a", 1]], "prefixes": []}),
    ("az://b/", "az", {"pages": 1, "objects": [["a", 0]], "prefixes": ["d/"]}),
    ("az://b/", "s3", "expected <EnumerationResults>, found <ListBucketResult>"),
    ("az://b/", "az-no-name", "<Blob> without <Name>"),
    ("az://b/", "az-prefix-no-name", "<BlobPrefix> without <Name>"),
    ("gs://odd/", "gs", {"pages": 1, "objects": [["a", 7]], "prefixes": ["d/"]}),
    ("gs://odd/", "gs-no-name", "an object without a name"),
])
def test_listing_pages_that_cannot_be_read_are_refused(store, location, answer, listed):
    bucket = location.split("/")[2]
    result = store(location, "list", bucket, "", "/", 10, script={"listing": [answer]},
                   options=AZURE if location.startswith("az") else ())
    if isinstance(listed, dict):
        assert result.code == 0, result.err
        assert result.json() == listed
    else:
        assert result.error_kind == "Remote"
        assert f"failed with 200 MalformedResponse: {listed}" in result.err


@pytest.mark.parametrize("prefix, delimiter, sent", [
    ("logs/", "/", [("delimiter", "/"), ("encoding-type", "url"), ("list-type", "2"), ("max-keys", "10"),
                    ("prefix", "logs/")]),
    # no prefix sends none; an empty delimiter is still sent
    ("", "", [("delimiter", ""), ("encoding-type", "url"), ("list-type", "2"), ("max-keys", "10")]),
    ("", "-", [("encoding-type", "url"), ("list-type", "2"), ("max-keys", "10")]),
])
def test_s3_listings_ask_for_url_encoded_keys(store, prefix, delimiter, sent):
    assert store("s3://b/", "list", "b", prefix, delimiter, 10, script={"listing": ["s3"]}).code == 0
    query = urllib.parse.urlsplit(Store.log[-1][1]).query
    assert urllib.parse.parse_qsl(query, keep_blank_values=True) == sent


SECRETS = ["SUPERSECRET", "SECRETSIG", "SECRETTOKEN", "SECRETKEYBYTES"]


@pytest.mark.parametrize("location, options, env, script", [
    # Keys in the location's user information, refused and unreachable.
    ("s3://AKID:SUPERSECRET@b/", [], {}, {"/b/obj": ["403"]}),
    ("s3://AKID:SUPERSECRET@b/", [("endpoint", "http://127.0.0.1:9")], {}, {}),
    ("s3://b/", [("session_token", "SECRETTOKEN")], {}, {"/b/obj": ["500"]}),
    # An Azure shared access signature and an account key.
    ("az://b/", [("account_name", "acct"), ("sas_token", "sv=1&sig=SECRETSIG")], {}, {"/acct/b/obj": ["403"]}),
    ("az://b/", [("account_name", "acct"), ("sas_token", "sv=1&sig=SECRETSIG"), ("endpoint", "http://127.0.0.1:9")],
     {}, {}),
    ("az://b/", [("account_name", "acct"), ("account_key", "U0VDUkVUS0VZQllURVM=")], {}, {"/acct/b/obj": ["403"]}),
    # Credential sources that carry tokens.
    ("s3://b/", [("access_key_id", ""), ("secret_access_key", "")],
     {"AWS_CONTAINER_CREDENTIALS_FULL_URI": "http://127.0.0.1:9/creds", "AWS_CONTAINER_AUTHORIZATION_TOKEN": "SECRETTOKEN"},
     {}),
])
def test_secrets_stay_out_of_messages(server, location, options, env, script):
    Store.script.update({k: list(v) for k, v in script.items()})
    base = [("endpoint", server), ("region", "us-east-1")]
    if location.startswith("s3://b/") and not env:
        base += [("access_key_id", "AKID"), ("secret_access_key", "secret")]
    result = run_tool(location, "get", "b", "obj", options=base + options, env=env)
    assert result.code == 1
    for secret in SECRETS:
        assert secret not in result.err, result.err


@pytest.mark.parametrize("script", [
    ["500"],                    # every request fails
    ["500", "500", "500", "ok"],  # the size question fails, the content read would succeed
])
def test_a_failed_read_never_lets_an_append_rewrite_the_object(store, script):
    result = store("s3://b/obj", "h-append", script={"/b/obj": script}, data=b"tail")
    assert result.code == 1 and "500" in result.err
    assert [m for m, _, _ in Store.log if m == "PUT"] == []


def test_close_reports_a_failed_publication(store):
    Store.script["upload-put"] = ["500"]
    result = store("s3://b/fresh", "h-write-close", data=b"content")
    assert result.code == 1
    assert "failed with 500" in result.err


@pytest.mark.parametrize("statuses, refused", [("204,404", None), ("204,403,500", "403")])
def test_google_batched_deletes_report_the_first_refusal(store, statuses, refused):
    Store.batches.clear()
    result = store("gs://bkt/", "delete", "bkt", "a/b", "c", script={"batch": [statuses]})
    body = Store.batches[0]
    assert "DELETE /storage/v1/b/bkt/o/a%2Fb HTTP/1.1\r\n" in body and "Content-ID: <kestrum-1>" in body
    if refused is None:
        assert result.code == 0, result.err
    else:
        assert result.error_kind == "Remote"
        assert f"DeleteObjects at \"gs://bkt/\" failed with {refused} AccessDenied: a batched delete was refused" in result.err


@pytest.mark.parametrize("answer, message", [
    ("ok", None),
    ("gone", None),
    ("refused", 's3 DeleteObjects at "s3://b/a&b" failed with 200 AccessDenied: Access Denied'),
    ("other-root", 's3 DeleteObjects at "s3://b/" failed with 200 MalformedResponse: '
                   'expected <DeleteResult>, found <ListBucketResult>'),
    ("no-key", 's3 DeleteObjects at "s3://b/" failed with 200 MalformedResponse: <Error> without <Key>'),
    ("not-xml", 's3 DeleteObjects at "s3://b/" failed with 200 MalformedResponse: '),
])
def test_s3_batched_deletes_are_done_only_when_the_answer_says_so(store, answer, message):
    Store.batches.clear()
    result = store("s3://b/", "delete", "b", "a&b", "x<y", script={"delete-objects": [answer]})
    assert "<Key>a&amp;b</Key>" in Store.batches[0] and "<Key>x&lt;y</Key>" in Store.batches[0]
    if message is None:
        assert result.code == 0, result.err
    else:
        assert result.error_kind == "Remote"
        assert message in result.err
        assert "second line" not in result.err


@pytest.mark.parametrize("options, body", [
    ([("region", "europe-west3")], {"name": "made", "location": "EUROPE-WEST3"}),
    ([("region", "us"), ("storage_class", "NEARLINE")], {"name": "made", "location": "US", "storageClass": "NEARLINE"}),
])
def test_google_bucket_creation_sends_its_location_and_storage_class(store, options, body):
    Store.batches.clear()
    result = store("gs://made/", "mkbucket", "made", options=[("allow_bucket_creation", "true")] + options)
    assert result.code == 0, result.err
    assert [json.loads(b) for b in Store.batches] == [body]
    assert [p.split("?")[1] for m, p, _ in Store.log if m == "POST"] == ["project=p"]


@pytest.mark.parametrize("script, sends", [(["503"], 1), (["500", "ok"], 1), (["drop", "ok"], 1)])
def test_a_single_attempt_is_never_repeated(store, script, sends):
    result = store("s3://b/", "get", "b", "obj", script={"/b/obj": script}, options=[("max_attempts", "1")])
    assert result.code == 1
    assert len(requests_to("/b/obj")) == sends


PART = 5 << 20


# Each failed request is sent as often as the attempts allow, and no more,
# whether it is a whole upload or one part of an upload in parts, and
# whether the store answers with a failure or closes the connection on it.
@pytest.mark.parametrize("failure", ["500", "drop"])
@pytest.mark.parametrize("attempts", [1, 2, 3])
@pytest.mark.parametrize("op, script_key, marker", [
    ("put", "upload-put", "/b/whole"),
    ("parts", "upload-part", "partNumber="),
])
def test_a_failed_upload_request_is_sent_once_per_attempt(store, failure, attempts, op, script_key, marker):
    key = "whole" if op == "put" else "inparts"
    args = ("b", key) if op == "put" else ("b", key, PART)
    result = store("s3://b/", op, *args, script={script_key: [failure]}, data=bytes(PART + 10 if op == "parts" else 10),
                   options=[("max_attempts", str(attempts))])
    assert result.code == 1
    sent = [path for method, path, _ in Store.log if method == "PUT" and marker in path]
    assert len(sent) == attempts, sent
    # The failure told is the store's, whichever connection the request went on.
    assert ("Empty reply from server" if failure == "drop" else "500") in result.err, result.err


def test_the_client_counts_each_request_it_sends_by_method(store):
    # Three parts, the first refused once and sent again: every send counts.
    result = store("s3://b/", "parts", "b", "counted", PART, data=bytes(2 * PART + 1),
                   script={"upload-part": ["500", "ok"]}, counts=True)
    assert result.code == 0, result.err
    sent = [method for method, _, _ in Store.log]
    assert result.counts == {"all": len(sent), "HEAD": 0, "GET": 0, "PUT": sent.count("PUT"),
                             "POST": sent.count("POST"), "DELETE": 0}
    assert (sent.count("PUT"), sent.count("POST")) == (4, 2)


# An answer that cannot start or complete an upload in parts fails it with
# what was wrong; a completion that failed aborts the upload it started.
@pytest.mark.parametrize("script, message, aborted", [
    ({"create-multipart": ["error-root"]},
     "CreateMultipartUpload at \"s3://b/inparts\" failed with 200 MalformedResponse: "
     "expected <InitiateMultipartUploadResult>, found <Error>", False),
    ({"create-multipart": ["no-id"]}, "200 MalformedResponse: <InitiateMultipartUploadResult> without <UploadId>",
     False),
    ({"create-multipart": ["empty-id"]}, "200 MalformedResponse: empty <UploadId>", False),
    ({"complete-multipart": ["error-root"]},
     "CompleteMultipartUpload at \"s3://b/inparts\" failed with 200 InternalError: SlowDown: reduce your rate", True),
    ({"complete-multipart": ["other-root"]},
     "200 InternalError: expected <CompleteMultipartUploadResult>, found <ListBucketResult>", True),
    ({"complete-multipart": ["done"]}, None, False),
])
def test_multipart_answers_that_cannot_be_used_fail_the_upload(store, script, message, aborted):
    result = store("s3://b/", "parts", "b", "inparts", PART, data=bytes(PART + 10), script=script)
    if message is None:
        assert result.code == 0, result.err
    else:
        assert result.code == 1 and message in result.err, result.err
    assert [m for m, path, _ in Store.log if m == "DELETE" and "uploadId=U1" in path] == (["DELETE"] if aborted else [])


def sent_headers(names):
    put = [headers for method, path, headers in Store.log if method == "PUT"][-1]
    return {name: put.get(name) for name in names}


# A single-request upload carries the settings that say how the store keeps
# the object: S3's checksum (CRC-32 big-endian) and storage class, Azure's
# blob type, length and access tier.
@pytest.mark.parametrize("location, options, content, expected", [
    ("s3://b/", [("checksum_algorithm", "crc32")], b"",
     {"x-amz-sdk-checksum-algorithm": "CRC32", "x-amz-checksum-crc32": "AAAAAA=="}),
    ("s3://b/", [("checksum_algorithm", "CRC-32")], b"hello world",
     {"x-amz-sdk-checksum-algorithm": "CRC32", "x-amz-checksum-crc32": "DUoRhQ=="}),
    ("s3://b/", [("checksum_algorithm", "sha_256"), ("storage_class", "STANDARD_IA")], b"",
     {"x-amz-checksum-sha256": "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", "x-amz-storage-class": "STANDARD_IA"}),
    ("s3://b/", [], b"x", {"x-amz-sdk-checksum-algorithm": None, "x-amz-storage-class": None}),
    ("az://b/", AZURE + [("blob_type", "Append_Blob"), ("access_tier", "Cool")], b"",
     {"x-ms-blob-type": "AppendBlob", "content-length": "0", "x-ms-access-tier": "Cool"}),
    ("az://b/", AZURE, b"abc", {"x-ms-blob-type": "BlockBlob", "content-length": "3", "x-ms-access-tier": None}),
])
def test_a_single_upload_carries_how_the_store_keeps_the_object(store, location, options, content, expected):
    result = store(location, "put", "b", "whole", data=content, options=options)
    assert result.code == 0, result.err
    assert sent_headers(expected) == expected
