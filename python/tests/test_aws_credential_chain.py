"""The native AWS credential chain against a table of environments and
config files, each giving the credentials botocore gives for the same setup:
environment keys, profiles, credential processes, role assumption and web
identity through moto's STS, and container and instance metadata endpoints
played by local stand-in servers."""
import datetime
import hashlib
import http.server
import json
import os
import subprocess
import sys
import threading

import pytest

from store_servers import TOOL, moto_server, run_tool

pytest.importorskip("botocore")
pytest.importorskip("moto")
pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")

STATIC = {"AccessKeyId": "AKIDSTANDIN", "SecretAccessKey": "standin-secret", "Token": "standin-token",
          "Expiration": "2099-01-01T00:00:00Z"}


class Identity(http.server.BaseHTTPRequestHandler):
    """Container credentials at /creds (token "tok" required) and an
    instance metadata service with IMDSv2 tokens."""
    protocol_version = "HTTP/1.1"
    authorizations = []  # the Authorization headers of each request to /open-creds

    def log_message(self, *args):
        pass

    def send(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if self.path == "/token" and body == {"clientId": "cid", "clientSecret": "csecret",
                                              "grantType": "refresh_token", "refreshToken": "r1"}:
            return self.send(200, json.dumps({"accessToken": "sso-access", "expiresIn": 3600,
                                              "refreshToken": "r2"}).encode())
        self.send(400, b'{"error": "invalid_grant"}')

    def do_PUT(self):
        if self.path == "/latest/api/token" and self.headers.get("x-aws-ec2-metadata-token-ttl-seconds"):
            return self.send(200, b"imds-token")
        self.send(404)

    def do_GET(self):
        if self.path == "/federation/credentials?role_name=reader&account_id=123456789012":
            if self.headers.get("x-amz-sso_bearer_token") != "sso-access":
                return self.send(401, b'{"message": "bad token"}')
            return self.send(200, json.dumps({"roleCredentials": {
                "accessKeyId": "AKIDSSO", "secretAccessKey": "sso-secret", "sessionToken": "sso-token",
                "expiration": 4070908800000}}).encode())
        if self.path == "/creds":
            return self.send(200 if self.headers.get("Authorization") == "tok" else 403, json.dumps(STATIC).encode())
        if self.path == "/open-creds":
            Identity.authorizations.append(self.headers.get_all("Authorization"))
            return self.send(200, json.dumps(STATIC).encode())
        if self.headers.get("x-aws-ec2-metadata-token") != "imds-token":
            return self.send(401)
        if self.path == "/latest/meta-data/iam/security-credentials/":
            return self.send(200, b"role-a\n")
        if self.path == "/latest/meta-data/iam/security-credentials/role-a":
            return self.send(200, json.dumps({**STATIC, "Code": "Success", "Type": "AWS-HMAC"}).encode())
        self.send(404)


@pytest.fixture(scope="module")
def identity():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Identity)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()


@pytest.fixture(scope="module")
def moto():
    with moto_server() as url:
        yield url


BOTOCORE = """
import json, botocore.session
c = botocore.session.Session().get_credentials()
if c is None:
    print("null")
else:
    f = c.get_frozen_credentials()
    print(json.dumps({"access_key": f.access_key, "secret_key": f.secret_key, "token": f.token}))
"""


def clean_env(home, extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "BOTO_"))}
    env.update({"HOME": str(home), "AWS_EC2_METADATA_DISABLED": "true", "AWS_DEFAULT_REGION": "us-east-1"})
    env.update(extra)
    return env


def botocore_credentials(env):
    out = subprocess.run([sys.executable, "-c", BOTOCORE], capture_output=True, env=env, timeout=60, text=True)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def native_credentials(env):
    result = run_tool("s3://bucket/", "creds", env={**env, "KESTRUM_TEST_HOME": env["HOME"]})
    return result.json()


PROCESS = json.dumps({"Version": 1, "AccessKeyId": "AKIDPROCESS", "SecretAccessKey": "process-secret"})

CASES = {
    "environment": ({}, {}, {"AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": "env-secret",
                             "AWS_SESSION_TOKEN": "env-token"}),
    "credentials file": ({}, {"credentials": "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n"}, {}),
    "a secret without a key id in the environment": (
        {}, {"credentials": "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n"},
        {"AWS_SECRET_ACCESS_KEY": "env-secret"}),
    "named profile": ({}, {"config": "[profile dev]\naws_access_key_id = AKIDDEV\naws_secret_access_key = d\n",
                           "credentials": "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n"},
                      {"AWS_PROFILE": "dev"}),
    "credential process": ({}, {"script": f"print({PROCESS!r})",
                                "config": f"[default]\ncredential_process = {sys.executable} {{script}}\n"}, {}),
    "container": ({"identity"}, {}, {"AWS_CONTAINER_CREDENTIALS_FULL_URI": "{identity}/creds",
                                     "AWS_CONTAINER_AUTHORIZATION_TOKEN": "tok"}),
    "instance metadata": ({"identity"}, {}, {"AWS_EC2_METADATA_DISABLED": "false",
                                             "AWS_EC2_METADATA_SERVICE_ENDPOINT": "{identity}/"}),
    "instance metadata from the profile": ({"identity"}, {"config": "[default]\nec2_metadata_service_endpoint = {identity}\n"},
                                           {"AWS_EC2_METADATA_DISABLED": "false"}),
    "assumed role": ({"moto"}, {"config": "[default]\nrole_arn = arn:aws:iam::123456789012:role/r\n"
                                          "source_profile = base\n[profile base]\n"
                                          "aws_access_key_id = AKIDBASE\naws_secret_access_key = b\n"},
                     {"AWS_ENDPOINT_URL_STS": "{moto}"}),
    "sso": ({"identity"}, {"config": "[default]\nsso_start_url = https://start.example/start\nsso_region = us-east-1\n"
                                      "sso_account_id = 123456789012\nsso_role_name = reader\n",
                           "sso-token": json.dumps({"accessToken": "sso-access",
                                                    "expiresAt": "2099-01-01T00:00:00Z"})},
            {"AWS_ENDPOINT_URL_SSO": "{identity}"}),
    "web identity": ({"moto"}, {"token": "header.payload.signature"},
                     {"AWS_ROLE_ARN": "arn:aws:iam::123456789012:role/w", "AWS_WEB_IDENTITY_TOKEN_FILE": "{token}",
                      "AWS_ROLE_SESSION_NAME": "web-session", "AWS_ENDPOINT_URL_STS": "{moto}"}),
}


@pytest.mark.parametrize("name", list(CASES))
def test_chain_gives_what_botocore_gives(tmp_path, request, name):
    servers, files, variables = CASES[name]
    places = {"token": str(tmp_path / "token"), "script": str(tmp_path / "process.py")}
    for server in servers:
        places[server] = request.getfixturevalue(server)
    (tmp_path / ".aws").mkdir()
    for kind, text in files.items():
        if kind == "sso-token":
            cache = tmp_path / ".aws" / "sso" / "cache"
            cache.mkdir(parents=True)
            (cache / (hashlib.sha1(b"https://start.example/start").hexdigest() + ".json")).write_text(text)
            continue
        target = {"token": tmp_path / "token", "script": tmp_path / "process.py"}.get(kind, tmp_path / ".aws" / kind)
        target.write_text(text.format(**places) if kind == "config" else text)
    env = clean_env(tmp_path, {k: v.format(**places) for k, v in variables.items()})
    expected = botocore_credentials(env)
    got = native_credentials(env)
    if "moto" in servers:
        # STS hands out new temporary credentials on every call.
        for c in (expected, got):
            assert c["access_key"].startswith("ASIA") and c["secret_key"] and c["token"]
    else:
        assert got == expected


def test_assumed_roles_are_kept_in_the_role_credential_cache(tmp_path, moto):
    (tmp_path / ".aws").mkdir()
    (tmp_path / ".aws" / "config").write_text(
        "[default]\nrole_arn = arn:aws:iam::123456789012:role/r\nsource_profile = base\n"
        "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = b\n")
    env = clean_env(tmp_path, {"AWS_ENDPOINT_URL_STS": moto})
    first, second = native_credentials(env), native_credentials(env)
    assert first == second
    key = hashlib.sha1(b'{"RoleArn": "arn:aws:iam::123456789012:role/r"}').hexdigest()
    cached = tmp_path / ".aws" / "cli" / "cache" / f"{key}.json"
    assert oct(cached.stat().st_mode & 0o777) == "0o600"
    document = json.loads(cached.read_text())
    assert document["Credentials"]["AccessKeyId"] == first["access_key"]
    assert document["Credentials"]["Expiration"].endswith("UTC")


def test_nothing_configured_is_an_error_not_an_unsigned_request(tmp_path):
    env = clean_env(tmp_path, {})
    assert botocore_credentials(env) is None
    result = run_tool("s3://bucket/", "creds", env={**env, "KESTRUM_TEST_HOME": str(tmp_path)})
    assert result.error_kind == "Io"
    assert "no AWS credentials could be obtained: nothing configured in: environment, profile default" in result.err
    anonymous = run_tool("s3://bucket/", "creds", options=[("anonymous", "true")], env=env)
    assert anonymous.json() is None


def test_sign_in_tokens_near_their_end_are_refreshed_and_filed_again(tmp_path, identity):
    (tmp_path / ".aws").mkdir()
    (tmp_path / ".aws" / "config").write_text(
        "[default]\nsso_start_url = https://start.example/start\nsso_region = us-east-1\n"
        "sso_account_id = 123456789012\nsso_role_name = reader\n")
    cache = tmp_path / ".aws" / "sso" / "cache"
    cache.mkdir(parents=True)
    filed = cache / (hashlib.sha1(b"https://start.example/start").hexdigest() + ".json")
    soon = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=120)
    filed.write_text(json.dumps({"accessToken": "old", "expiresAt": soon.strftime("%Y-%m-%dT%H:%M:%SZ"),
                                 "refreshToken": "r1", "clientId": "cid", "clientSecret": "csecret",
                                 "startUrl": "https://start.example/start"}))
    env = clean_env(tmp_path, {"AWS_ENDPOINT_URL_SSO": identity, "AWS_ENDPOINT_URL_SSO_OIDC": identity})
    assert native_credentials(env)["access_key"] == "AKIDSSO"
    document = json.loads(filed.read_text())
    assert document["accessToken"] == "sso-access" and document["refreshToken"] == "r2"
    assert document["clientId"] == "cid" and list(document) == sorted(document)
    assert oct(filed.stat().st_mode & 0o777) == "0o600"


# A name and password written into the endpoint's address never leave the
# process: the endpoint sees only the authorization token, and a refused
# address is reported without them.
@pytest.mark.parametrize("token, sent", [(None, None), ("tok", ["tok"])])
def test_container_endpoint_user_information_is_not_sent(tmp_path, identity, token, sent):
    Identity.authorizations.clear()
    host = identity.removeprefix("http://")
    variables = {"AWS_CONTAINER_CREDENTIALS_FULL_URI": f"http://user:hunter2@{host}/open-creds"}
    if token:
        variables["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = token
    assert native_credentials(clean_env(tmp_path, variables))["access_key"] == "AKIDSTANDIN"
    assert Identity.authorizations == [sent]


def test_a_refused_container_endpoint_is_reported_without_its_user_information(tmp_path):
    env = clean_env(tmp_path, {"AWS_CONTAINER_CREDENTIALS_FULL_URI": "http://user:hunter2@example.com/creds"})
    result = run_tool("s3://bucket/", "creds", env={**env, "KESTRUM_TEST_HOME": str(tmp_path)})
    assert result.error_kind == "Io"
    assert "AWS_CONTAINER_CREDENTIALS_FULL_URI http://***@example.com/creds is neither https" in result.err
    assert "hunter2" not in result.err


@pytest.mark.parametrize("variables", [{"AWS_ACCESS_KEY_ID": "AKIDENV"},
                                       {"AWS_ACCESS_KEY_ID": "AKIDENV", "AWS_SECRET_ACCESS_KEY": ""}])
def test_half_a_key_pair_in_the_environment_is_refused_as_botocore_refuses_it(tmp_path, variables):
    (tmp_path / ".aws").mkdir()
    (tmp_path / ".aws" / "credentials").write_text("[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n")
    env = clean_env(tmp_path, variables)
    peer = subprocess.run([sys.executable, "-c", BOTOCORE], capture_output=True, env=env, timeout=60, text=True)
    assert peer.returncode != 0 and "PartialCredentialsError" in peer.stderr
    result = run_tool("s3://bucket/", "creds", env={**env, "KESTRUM_TEST_HOME": str(tmp_path)})
    assert result.error_kind == "Io"
    assert "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY" in result.err
    assert "AKIDFILE" not in result.err


class Metadata(http.server.BaseHTTPRequestHandler):
    """An instance metadata service whose behaviour is named by the first
    path segment of its endpoint, which is also the role it lists: "long"
    sends a credentials body past the read limit, "busy" answers 503 until
    the third try, "down" always answers 503, "gone" answers 404, and
    "bigtoken" hands out a token answer past its read limit."""
    protocol_version = "HTTP/1.1"
    tries = {}

    def log_message(self, *args):
        pass

    def send(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        big = self.path.startswith("/bigtoken/")
        self.send(200, b"t" * 10485761 if big else b"imds-token")

    def do_GET(self):
        key = self.path.split("/")[1]  # the endpoint's path names the behaviour
        if self.path.endswith("/security-credentials/"):
            return self.send(200, f"{key}\n".encode())
        tries = Metadata.tries[self.path] = Metadata.tries.get(self.path, 0) + 1
        body = json.dumps({**STATIC, "Code": "Success"}).encode()
        if key == "long":
            return self.send(200, b" " * 70000 + body)
        if key == "down" or (key == "busy" and tries < 3):
            return self.send(503)
        if key == "gone":
            return self.send(404)
        self.send(200, body)


@pytest.fixture(scope="module")
def metadata():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Metadata)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()


@pytest.mark.parametrize("role, attempts, expected", [
    ("long", "1", "instance metadata: codec I/O error: reading instance metadata failed: answer body over 65536 bytes"),
    ("down", "2", "instance metadata: codec I/O error: the instance metadata service answered 503"),
    ("busy", "3", None),
    ("bigtoken", "1", None),  # an unreadable token answer: tokenless requests follow
    ("gone", "1", "nothing configured in: environment, profile default"),
])
def test_instance_metadata_answers_and_read_failures(tmp_path, metadata, role, attempts, expected):
    Metadata.tries.clear()
    env = clean_env(tmp_path, {"AWS_EC2_METADATA_DISABLED": "false", "AWS_METADATA_SERVICE_NUM_ATTEMPTS": attempts,
                               "AWS_EC2_METADATA_SERVICE_ENDPOINT": f"{metadata}/{role}"})
    result = run_tool("s3://bucket/", "creds", env={**env, "KESTRUM_TEST_HOME": str(tmp_path)})
    if expected is None:
        assert result.json()["access_key"] == "AKIDSTANDIN"
    else:
        assert result.error_kind == "Io" and expected in result.err, result.err
        assert "standin-secret" not in result.err
