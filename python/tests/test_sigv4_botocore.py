"""Requests signed by the native AWS Signature Version 4 signer carry the same
headers as botocore's signer gives for the same request, credentials and
time."""
import datetime
import os
import pathlib
import subprocess

import pytest

botocore_auth = pytest.importorskip("botocore.auth")
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402

BUILD = pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR", "build"))
TOOL = BUILD / "core" / "kestrum_sign_check"

EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
KEY_ID = "AKIDEXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"

# (service, region, token, seconds, method, host, path, payload hash,
#  query pairs, header pairs)
REQUESTS = [
    ("s3", "us-east-1", None, 1369353600, "GET", "examplebucket.s3.amazonaws.com", "/test.txt", EMPTY,
     [], [("Range", "bytes=0-9")]),
    ("s3", "eu-west-1", "SESSION/TOKEN+==", 1700000000, "PUT", "b.s3.eu-west-1.amazonaws.com",
     "/folder/key%20with%20space.parquet", "UNSIGNED-PAYLOAD", [],
     [("Content-Type", "application/octet-stream"), ("Content-Length", "10")]),
    ("s3", "us-west-2", None, 1600000000, "GET", "b.s3.us-west-2.amazonaws.com", "/",
     EMPTY, [("list-type", "2"), ("prefix", "a/b c"), ("delimiter", "/"), ("continuation-token", "x+y=")], []),
    ("s3", "us-east-1", None, 1600000000, "GET", "localhost:9000", "/bucket/%C3%A9t%C3%A9", EMPTY,
     [("versionId", ""), ("k", "2"), ("k", "1"), ("\u00e9", "*~")], []),
    ("s3", "ap-south-1", None, 1234567890, "PUT", "b.s3.ap-south-1.amazonaws.com", "/k",
     "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03",
     [("partNumber", "3"), ("uploadId", "abc")],
     [("X-Amz-Meta-Note", "  two   words\t"), ("x-amz-meta-list", "b"), ("X-Amz-Meta-List", "a"),
      ("Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg==")]),
    ("sts", "us-east-1", None, 1700000000, "GET", "sts.amazonaws.com", "/", EMPTY,
     [("Action", "AssumeRole"), ("Version", "2011-06-15"), ("RoleArn", "arn:aws:iam::123456789012:role/r"),
      ("RoleSessionName", "kestrum-1")], []),
]


def hexed(text):
    return text.encode("utf-8").hex()


def native_headers(requests):
    if not TOOL.exists():
        pytest.skip("the native check tool is built only with the tests")
    lines = []
    for service, region, token, seconds, method, host, path, payload, query, headers in requests:
        fields = [service, region, KEY_ID, SECRET, token or "", str(seconds), method, host, path, payload]
        for name, value in query:
            fields += ["Q", name, value]
        for name, value in headers:
            fields += ["H", name, value]
        lines.append("\t".join(hexed(f) for f in fields))
    out = subprocess.run([str(TOOL)], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    blocks = out.stdout.split("\n\n")
    return [dict(line.split("\t", 1) for line in block.splitlines()) for block in blocks[: len(requests)]]


def botocore_headers(request, monkeypatch):
    service, region, token, seconds, method, host, path, payload, query, headers = request

    class FixedPayload(botocore_auth.S3SigV4Auth):
        def payload(self, _request):
            return payload

    stamp = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).replace(tzinfo=None)
    monkeypatch.setattr(botocore_auth, "get_current_datetime", lambda *a, **k: stamp)
    aws = AWSRequest(method=method, url=f"https://{host}{path}", params=query)
    for name, value in headers:
        aws.headers[name] = value  # a repeated name adds another header
    FixedPayload(Credentials(KEY_ID, SECRET, token), service, region).add_auth(aws)
    wanted = {"x-amz-date", "x-amz-content-sha256", "x-amz-security-token", "authorization"}
    return {k.lower(): v for k, v in aws.headers.items() if k.lower() in wanted}


def test_signatures_match_botocore(monkeypatch):
    native = native_headers(REQUESTS)
    for request, ours in zip(REQUESTS, native):
        assert ours == botocore_headers(request, monkeypatch), request[6]
