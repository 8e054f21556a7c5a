"""IAM Identity Center device sign-in (the OAuth 2.0 device authorization
grant) against a local stand-in of the OIDC service and the portal: the
client registration, the prompt, polling through pending and slow-down
answers, the filed token, and the answers that end a sign-in."""
import hashlib
import http.server
import json
import threading

import pytest

from store_servers import TOOL, run_tool

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")

START = "https://start.example/start"
CONFIG = (f"[default]\nsso_start_url = {START}\nsso_region = us-east-1\n"
          "sso_account_id = 123456789012\nsso_role_name = reader\n")


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = {}   # path -> list of (status, body) answers, the last one repeated
    seen = []     # (path, body) of every POST
    peers = []    # the client port of every request, POST or GET

    def log_message(self, *args):
        pass

    def send(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.seen.append((self.path, body))
        self.peers.append(self.client_address[1])
        answers = self.script[self.path]
        status, answer = answers.pop(0) if len(answers) > 1 else answers[0]
        self.send(status, answer)

    ROLE = (200, {"roleCredentials": {"accessKeyId": "AKIDDEVICE", "secretAccessKey": "device-secret",
                                      "expiration": 4070908800000}})
    role_answer = ROLE

    def do_GET(self):
        self.peers.append(self.client_address[1])
        if self.headers.get("x-amz-sso_bearer_token") != "device-access":
            return self.send(401, {"message": "bad token"})
        self.send(*self.role_answer)


@pytest.fixture(scope="module")
def service():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()


REGISTERED = (200, {"clientId": "dev-cid", "clientSecret": "dev-secret", "clientSecretExpiresAt": 4102444800})
STARTED = (200, {"verificationUri": "https://device.example/", "userCode": "ABCD-EFGH", "deviceCode": "device-code-9",
                 "expiresIn": 600, "interval": 0})
PENDING = (400, {"error": "authorization_pending"})
CONFIRMED = (200, {"accessToken": "device-access", "expiresIn": 3600, "refreshToken": "dev-refresh"})


def sign_in(tmp_path, service, script, prompt=True):
    Service.script = {path: list(answers) for path, answers in script.items()}
    Service.seen = []
    Service.peers = []
    (tmp_path / ".aws").mkdir(exist_ok=True)
    (tmp_path / ".aws" / "config").write_text(CONFIG)
    env = {"HOME": str(tmp_path), "KESTRUM_TEST_HOME": str(tmp_path), "AWS_ENDPOINT_URL_SSO": service,
           "AWS_ENDPOINT_URL_SSO_OIDC": service}
    return run_tool("s3://bucket/", "creds", options=[("sso_login", "stderr")] if prompt else [], env=env)


def token_file(tmp_path):
    return tmp_path / ".aws" / "sso" / "cache" / (hashlib.sha1(START.encode()).hexdigest() + ".json")


def test_a_device_sign_in_files_its_token_and_gets_the_role(tmp_path, service):
    done = sign_in(tmp_path, service, {
        "/client/register": [(503, {}), REGISTERED],  # a 5xx answer is tried again
        "/device_authorization": [STARTED],
        "/token": [PENDING, PENDING, CONFIRMED]})
    assert done.json()["access_key"] == "AKIDDEVICE"
    assert done.err.strip() == "Open https://device.example/ and confirm the code ABCD-EFGH"
    paths = [path for path, _ in Service.seen]
    assert paths == ["/client/register"] * 2 + ["/device_authorization"] + ["/token"] * 3
    # one agent per session: the sign-in and the role request share its
    # connection
    assert len(Service.peers) == 7 and len(set(Service.peers)) == 1
    assert Service.seen[0][1] == {"clientName": "kestrum", "clientType": "public", "scopes": ["sso:account:access"]}
    assert Service.seen[2][1] == {"clientId": "dev-cid", "clientSecret": "dev-secret", "startUrl": START}
    assert Service.seen[3][1] == {"clientId": "dev-cid", "clientSecret": "dev-secret", "deviceCode": "device-code-9",
                                  "grantType": "urn:ietf:params:oauth:grant-type:device_code"}
    filed = token_file(tmp_path)
    document = json.loads(filed.read_text())
    assert list(document) == sorted(document) and " " not in filed.read_text()
    assert document["accessToken"] == "device-access" and document["refreshToken"] == "dev-refresh"
    assert document["clientId"] == "dev-cid" and document["registrationExpiresAt"] == "2100-01-01T00:00:00Z"
    assert document["startUrl"] == START and document["region"] == "us-east-1"
    assert oct(filed.stat().st_mode & 0o777) == "0o600"
    # the role set is kept under the key botocore gives it; while it stands
    # no token is needed at all
    role_key = hashlib.sha1(json.dumps({"accountId": "123456789012", "roleName": "reader", "startUrl": START},
                                       sort_keys=True, separators=(",", ":")).encode()).hexdigest()
    cached = tmp_path / ".aws" / "cli" / "cache" / f"{role_key}.json"
    assert json.loads(cached.read_text())["Credentials"]["AccessKeyId"] == "AKIDDEVICE"
    filed.unlink()
    again = sign_in(tmp_path, service, {}, prompt=False)
    assert again.json()["access_key"] == "AKIDDEVICE" and Service.seen == []


@pytest.mark.parametrize("script, message", [
    ({"/device_authorization": [(200, {**STARTED[1], "expiresIn": 0})], "/token": [PENDING]},
     "the sign-in at https://device.example/ was not confirmed before it expired"),
    ({"/device_authorization": [STARTED], "/token": [(400, {"error": "access_denied",
                                                            "error_description": "the user said no"})]},
     "access_denied"),
    ({"/device_authorization": [STARTED], "/token": [(400, {})]}, "CreateTokenFailed"),
    ({"/device_authorization": [(200, {"userCode": "X", "deviceCode": "d"})]},
     "StartDeviceAuthorization answered without verificationUri"),
    ({"/device_authorization": [(503, {})]}, "503"),
])
def test_sign_ins_that_end_without_a_token(tmp_path, service, script, message):
    done = sign_in(tmp_path, service, {"/client/register": [REGISTERED], **script})
    assert done.code == 1 and message in done.err
    assert not token_file(tmp_path).exists()
    error = [line for line in done.err.splitlines() if line.startswith("error ")]
    assert len(error) == 1 and "dev-secret" not in error[0] and "device-code-9" not in error[0]


def test_without_a_prompt_no_sign_in_starts(tmp_path, service):
    done = sign_in(tmp_path, service, {}, prompt=False)
    assert done.code == 1 and "run `aws sso login`" in done.err and Service.seen == []


@pytest.mark.parametrize("answer, message", [
    ((200, {"roleCredentials": {"secretAccessKey": "s"}}), "GetRoleCredentials answered without accessKeyId"),
    ((200, {"roleCredentials": "AKID"}), "GetRoleCredentials answered without accessKeyId"),
    ((200, {"roleCredentials": {"accessKeyId": "AKIDX"}}), "GetRoleCredentials answered without secretAccessKey"),
    ((200, {}), "MalformedAnswer"),
    ((403, {"message": "no such role"}), "GetRoleCredentialsFailed"),
])
def test_role_answers_that_give_no_credential_set(tmp_path, service, answer, message):
    token = token_file(tmp_path)
    token.parent.mkdir(parents=True)
    token.write_text(json.dumps({"accessToken": "device-access", "expiresAt": "2099-01-01T00:00:00Z"}))
    Service.role_answer = answer
    try:
        done = sign_in(tmp_path, service, {}, prompt=False)
    finally:
        Service.role_answer = Service.ROLE
    assert done.code == 1 and message in done.err
    assert Service.seen == []  # the filed token was used as it stands
    assert not (tmp_path / ".aws" / "cli" / "cache").exists()
