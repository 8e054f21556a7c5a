"""Bearer tokens of Google Cloud Storage and Azure Blob Storage obtained by
the native client from stand-in token endpoints: a service-account assertion
signed with RS256 (verified here with the account's public key), an
authorized user's refresh token, the Google metadata server, an Azure client
secret and an Azure managed identity; each token then authorizes the store
request, and a refused token request names no secret."""
import base64
import http.server
import json
import socket
import threading
import time
import urllib.parse

import pytest

from store_servers import TOOL, run_tool

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")
crypto = pytest.importorskip("cryptography.hazmat.primitives.asymmetric.rsa")
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402

KEY = crypto.generate_private_key(public_exponent=65537, key_size=2048)
PEM = KEY.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                        serialization.NoEncryption()).decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Tokens(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []  # (method, path, authorization)

    def log_message(self, *args):
        pass

    def send(self, status, body):
        data = json.dumps(body).encode() if not isinstance(body, bytes) else body
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def token(self, value):
        self.send(200, {"access_token": value, "expires_in": 3599, "token_type": "Bearer"})

    def do_POST(self):
        raw = self.rfile.read(int(self.headers["Content-Length"])).decode()
        self.seen.append(("POST", self.path, self.headers.get("Authorization")))
        if self.path == "/iam/sa:generateAccessToken":
            assert self.headers["Authorization"] == "Bearer g-user"
            assert json.loads(raw) == {"delegates": ["d1"], "lifetime": "3600s",
                                       "scope": ["https://www.googleapis.com/auth/devstorage.full_control"]}
            return self.send(200, {"accessToken": "g-impersonated", "expireTime": "2099-01-01T00:00:00Z"})
        form = urllib.parse.parse_qs(raw)
        if self.path == "/google/token":
            if form["grant_type"] == ["urn:ietf:params:oauth:grant-type:jwt-bearer"]:
                header, claims, signature = form["assertion"][0].split(".")
                KEY.public_key().verify(unb64(signature), f"{header}.{claims}".encode(), padding.PKCS1v15(),
                                        hashes.SHA256())
                c = json.loads(unb64(claims))
                assert json.loads(unb64(header)) == {"alg": "RS256", "typ": "JWT", "kid": "kid-1"}
                assert c["iss"] == "sa@example.iam" and c["aud"].endswith("/google/token")
                assert c["scope"] == "https://www.googleapis.com/auth/devstorage.full_control"
                assert c["exp"] - c["iat"] == 3600
                return self.token("g-service-account")
            assert form == {"grant_type": ["refresh_token"], "client_id": ["cid"], "client_secret": ["csecret"],
                            "refresh_token": ["rtoken"]}
            return self.token("g-user")
        if self.path == "/tenant-1/oauth2/v2.0/token":
            assert form == {"client_id": ["app"], "client_secret": ["APPSECRET"],
                            "scope": ["https://storage.azure.com/.default"], "grant_type": ["client_credentials"]}
            return self.token("az-client-secret")
        if self.path == "/garbled/oauth2/v2.0/token":
            return self.send(200, b"<html>busy</html>")
        self.send(401, b'{"error":"invalid_client","error_description":"bad client"}\nmore')

    def do_GET(self):
        self.seen.append(("GET", self.path, self.headers.get("Authorization")))
        if self.path == "/computeMetadata/v1/instance/service-accounts/default/token":
            assert self.headers["Metadata-Flavor"] == "Google"
            return self.token("g-metadata")
        if self.path.startswith("/msi?"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            assert query == {"api-version": ["2019-08-01"], "resource": ["https://storage.azure.com"]}
            assert self.headers["x-identity-header"] == "ihdr" and self.headers["metadata"] == "true"
            return self.token("az-managed")
        self.send(200, b"stored bytes")


@pytest.fixture(scope="module")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tokens)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()


def service_account(server):
    return json.dumps({"type": "service_account", "client_email": "sa@example.iam", "private_key": PEM,
                       "private_key_id": "kid-1", "token_uri": f"{server}/google/token"})


def impersonated(server):
    return json.dumps({"type": "impersonated_service_account", "delegates": ["d1", 7],
                       "service_account_impersonation_url": f"{server}/iam/sa:generateAccessToken",
                       "source_credentials": json.loads(authorized_user(server))})


def authorized_user(server):
    return json.dumps({"type": "authorized_user", "client_id": "cid", "client_secret": "csecret",
                       "refresh_token": "rtoken", "token_uri": f"{server}/google/token"})


@pytest.mark.parametrize("location, options, env, token", [
    ("gs://b/", lambda s: [("service_account_json", service_account(s))], {}, "g-service-account"),
    ("gs://b/", lambda s: [("service_account_json", authorized_user(s))], {}, "g-user"),
    ("gs://b/", lambda s: [("service_account_json", impersonated(s))], {}, "g-impersonated"),
    ("gs://b/", lambda s: [], lambda s: {"GCE_METADATA_HOST": s.removeprefix("http://")}, "g-metadata"),
    ("gs://b/", lambda s: [("oauth2_token", "g-fixed")], {}, "g-fixed"),
    ("az://b/", lambda s: [("account_name", "acct"), ("tenant_id", "tenant-1"), ("client_id", "app"),
                           ("client_secret", "APPSECRET"), ("authority_host", s)], {}, "az-client-secret"),
    ("az://b/", lambda s: [("account_name", "acct"), ("use_managed_identity", "true")],
     lambda s: {"IDENTITY_ENDPOINT": f"{s}/msi", "IDENTITY_HEADER": "ihdr"}, "az-managed"),
])
def test_tokens_authorize_store_requests(server, tmp_path, location, options, env, token):
    Tokens.seen.clear()
    environment = env(server) if callable(env) else env
    result = run_tool(location, "get", "b", "obj", options=[("endpoint", server)] + options(server),
                      env={**environment, "KESTRUM_TEST_HOME": str(tmp_path)})
    assert result.code == 0, result.err
    assert result.out == b"stored bytes"
    store_requests = [auth for method, path, auth in Tokens.seen if "/obj" in path]
    assert store_requests == [f"Bearer {token}"]


def test_refused_token_requests_name_no_secret(server, tmp_path):
    result = run_tool("az://b/", "get", "b", "obj",
                      options=[("endpoint", server), ("account_name", "acct"), ("tenant_id", "bad"),
                               ("client_id", "app"), ("client_secret", "APPSECRET"), ("authority_host", server)],
                      env={"KESTRUM_TEST_HOME": str(tmp_path)})
    assert result.error_kind == "Remote"
    assert "az GetAccessToken at" in result.err and "failed with 401 TokenError: " in result.err
    assert "APPSECRET" not in result.err and "more" not in result.err


# A token answer that is no JSON document is reported in the reader's own
# words: the text after "access token:" is a reason, not a secret to hide.
def test_an_unreadable_token_answer_keeps_its_reason(server, isolated_store_environment):
    from kestrum._native import S3File

    handle = S3File("az://b/obj", options={"endpoint": server, "account_name": "acct", "tenant_id": "garbled",
                                           "client_id": "app", "client_secret": "APPSECRET",
                                           "authority_host": server})
    with pytest.raises(OSError) as raised:
        handle.read_bytes()
    text = str(raised.value)
    assert "expected an access token: " in text and "access token: ***" not in text, text
    assert "APPSECRET" not in text


class Oversized(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b'{"access_token": "' + b"x" * 300_000 + b'"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


# A metadata server answers at once where there is one: a host that holds
# the request open is given up on after 2 seconds, not after the minutes a
# store request may take, and an answer past the token size is refused.
@pytest.mark.parametrize("kind", ["silent", "oversized"])
def test_a_metadata_server_that_does_not_answer_a_token_is_given_up_on(tmp_path, kind):
    if kind == "silent":
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)  # connections are taken, never answered
        port, stop = listener.getsockname()[1], listener.close
        expected = "answered no token"
    else:
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Oversized)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        port, stop = httpd.server_address[1], httpd.shutdown
        expected = "could not read the metadata answer: answer body over 262144 bytes"
    host = f"127.0.0.1:{port}"
    started = time.monotonic()
    try:
        result = run_tool("gs://b/", "get", "b", "obj", options=[("endpoint", "http://127.0.0.1:9")],
                          env={"GCE_METADATA_HOST": host, "KESTRUM_TEST_HOME": str(tmp_path)}, timeout=60)
    finally:
        stop()
    assert result.code != 0
    assert expected in result.err, result.err
    if kind == "silent":
        assert f"the Google metadata server at {host} answered no token" in result.err, result.err
        assert time.monotonic() - started < 20
