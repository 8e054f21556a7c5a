"""A ranged read whose answer holds more than the range (a store that ignores
Range and sends the whole object): the reader takes its bytes, reads the rest
away when it is small so the connection carries the next request, and gives
a large rest up with its connection. Either way the bytes read are the range."""
import http.server
import threading

import pytest

from handle_script import run_steps
from store_servers import TOOL

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")

SMALL = bytes(i * 7 % 251 for i in range(40_000))     # a rest below the drain bound
LARGE = bytes(i * 11 % 251 for i in range(400_000))   # a rest far above it


class WholeObjects(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    objects = {"/b/small": SMALL, "/b/large": LARGE}
    peers = []  # (path, client port) of every GET

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        body = self.objects.get(self.path.split("?")[0])
        self.send_response(200 if body is not None else 404)
        self.send_header("ETag", '"v1"')
        self.send_header("Content-Length", str(len(body or b"")))
        self.end_headers()

    def do_GET(self):
        path = self.path.split("?")[0]
        self.peers.append((path, self.client_address[1]))
        body = self.objects[path]
        self.send_response(200)  # the Range header is ignored
        self.send_header("ETag", '"v1"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture(scope="module")
def endpoint():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), WholeObjects)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.parametrize("key, content, reused", [("small", SMALL, True), ("large", LARGE, False)])
def test_the_rest_of_a_ranged_answer_is_read_away_within_a_bound(endpoint, key, content, reused):
    WholeObjects.peers.clear()
    options = [("endpoint", endpoint), ("access_key_id", "AKID"), ("secret_access_key", "secret"),
               ("region", "us-east-1")]
    results = run_steps(options, [("open", "handle", f"s3://b/{key}"), (0, "range", 100, 1000),
                                  (0, "range", 5000, 10)])
    assert bytes.fromhex(results[1]) == content[100:1100]
    assert bytes.fromhex(results[2]) == content[5000:5010]
    gets = [port for path, port in WholeObjects.peers if path == f"/b/{key}"]
    assert len(gets) == 2
    assert (gets[0] == gets[1]) == reused
