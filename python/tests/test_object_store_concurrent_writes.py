"""Concurrent writers of one object-store object. The stores serialize
nothing, so an append or merge publishes on the condition that the object
still is the version it read: several processes appending records, text
lines or bytes to one object on moto (and Azurite) keep every row they were
told is stored, exactly once, and none they were told failed. A writer that
another keeps beating hears so instead of being told its rows are stored;
an overwrite replaces whatever stands."""
import http.server
import io
import json
import os
import subprocess
import sys
import textwrap
import threading
import urllib.parse

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kestrum._native import S3File, S3Path
from s3_standin import etag, standin
from store_servers import TOOL, azurite_command, azurite_connection, moto_bucket, run_tool

WORKERS, COUNT, ROWS = 4, 5, 3

WORKER = textwrap.dedent(
    """
    import json, sys
    import pyarrow as pa
    from kestrum._native import S3File, S3Path

    spec = json.loads(sys.argv[1])
    where, options, kind, worker = spec["where"], spec["options"], spec["kind"], spec["worker"]
    stored, failed, errors = [], [], []
    for i in range(spec["count"]):
        first = (worker * spec["count"] + i) * spec["rows"]
        ids = list(range(first, first + spec["rows"]))
        try:
            if kind == "bytes":
                S3File(where, options=options).append_bytes("".join(f"{n}\\n" for n in ids).encode())
            elif kind == "text":
                S3Path(where, options=options).append_arrow_table(pa.table({"body": [str(n) for n in ids]}))
            else:
                rows = pa.table({"id": pa.array(ids, pa.int64()), "w": [worker] * len(ids)})
                handle = S3Path(where, options=options)
                if kind == "merge":
                    handle.merge_arrow_table(rows, merge_by="id")
                else:
                    handle.append_arrow_table(rows)
        except OSError as error:
            failed.extend(ids)
            errors.append(str(error))
        else:
            stored.extend(ids)
    print(json.dumps({"stored": stored, "failed": failed, "errors": errors}))
    """
)


def child_environment():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "GOOGLE_", "AZURE_", "KESTRUM_"))}
    env["AWS_EC2_METADATA_DISABLED"] = "true"
    env["HOME"] = "/nonexistent"
    return env


def run_writers(where, options, kind):
    """WORKERS processes, each making COUNT appends of ROWS rows; answers the
    ids they were told are stored and those they were told failed."""
    procs = []
    for worker in range(WORKERS):
        spec = {"where": where, "options": options, "kind": kind, "worker": worker, "count": COUNT, "rows": ROWS}
        procs.append(subprocess.Popen([sys.executable, "-c", WORKER, json.dumps(spec)], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env=child_environment()))
    stored, failed = [], []
    for proc in procs:
        out, err = proc.communicate(timeout=240)
        assert proc.returncode == 0, err
        answer = json.loads(out.strip().splitlines()[-1])
        for message in answer["errors"]:
            assert "another writer published meanwhile" in message
        stored += answer["stored"]
        failed += answer["failed"]
    return stored, failed


def stored_ids(where, options, kind):
    data = S3File(where, options=options).read_bytes()
    if kind in ("bytes", "text"):
        return [int(line) for line in data.decode().splitlines()]
    return pq.read_table(io.BytesIO(data)).column("id").to_pylist()


KINDS = [("parquet", "t.parquet"), ("merge", "m.parquet"), ("text", "t.txt"), ("bytes", "t.log")]


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """Each store whose server runs here, with the bucket "race" made, as
    its scheme and the store options that reach it."""
    if not TOOL.exists():
        pytest.skip("the native store tool is not built")
    pytest.importorskip("moto")
    found = {}
    with moto_bucket("race") as (_, options):
        found["s3"] = options
        if not azurite_command():
            yield found
            return
        with azurite_connection(tmp_path_factory.mktemp("azurite")) as connection:
            aoptions = {"connection_string": connection}
            assert run_tool("az://any/", "mkbucket", "race", options=list(aoptions.items())).code == 0
            found["az"] = aoptions
            yield found


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("kind, name", KINDS, ids=[k for k, _ in KINDS])
@pytest.mark.parametrize("scheme", ["s3", "az"])
def test_processes_writing_one_object_lose_no_acknowledged_row(stores, scheme, kind, name):
    if scheme not in stores:
        pytest.skip(f"no {scheme} server here")
    options = stores[scheme]
    where = f"{scheme}://race/{scheme}-{name}"
    stored, failed = run_writers(where, options, kind)
    ids = stored_ids(where, options, kind)
    # Each acknowledged row once, no row of a failed write.
    assert sorted(ids) == sorted(stored)
    assert not set(ids) & set(failed)
    assert len(stored) + len(failed) == WORKERS * COUNT * ROWS


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("kind, name", [("parquet", "threads.parquet"), ("bytes", "threads.log")])
def test_threads_with_their_own_handles_lose_no_acknowledged_row(stores, kind, name):
    # The waits between attempts let the other threads run (a wait that kept
    # the interpreter lock would stall them all).
    options, where = stores["s3"], f"s3://race/{name}"
    stored, failed, errors = [], [], []

    def work(worker):
        for i in range(COUNT):
            first = (worker * COUNT + i) * ROWS
            ids = list(range(first, first + ROWS))
            try:
                if kind == "bytes":
                    S3File(where, options=options).append_bytes("".join(f"{n}\n" for n in ids).encode())
                else:
                    S3Path(where, options=options).append_arrow_table(pa.table({"id": pa.array(ids, pa.int64())}))
            except OSError as error:
                failed.extend(ids)
                errors.append(str(error))
            else:
                stored.extend(ids)

    threads = [threading.Thread(target=work, args=(w,)) for w in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=240)
    assert not any(t.is_alive() for t in threads)
    assert all("another writer published meanwhile" in e for e in errors)
    ids = stored_ids(where, options, kind)
    assert sorted(ids) == sorted(stored)
    assert not set(ids) & set(failed)


# ---- What is asked of the store ------------------------------------------------------------


@pytest.fixture
def store():
    with standin() as s:
        s.buckets["bkt"] = {}
        yield s


def standin_options(store):
    return {"endpoint": store.url, "access_key_id": "testing", "secret_access_key": "testing",
            "region": "us-east-1", "max_attempts": "1"}


def parquet_bytes(table):
    sink = io.BytesIO()
    pq.write_table(table, sink)
    return sink.getvalue()


ROWS_A = pa.table({"id": pa.array([1, 2], pa.int64())})
ROWS_B = pa.table({"id": pa.array([3], pa.int64())})

# (what stands before, the write, the condition its publication carries);
# "in parts" cases upload in parts, whose completion carries the condition.
CONDITIONS = {
    "bytes appended in parts": (b"a\n", lambda h: h.append_bytes(b"b\n"), "if-match"),
    "bytes appended in parts where none stands": (None, lambda h: h.append_bytes(b"b\n"), "if-none-match"),
    "bytes appended to an object": (b"a\n", lambda h: h.append_bytes(b"b\n"), "if-match"),
    "bytes appended where none stands": (None, lambda h: h.append_bytes(b"b\n"), "if-none-match"),
    "records appended": (parquet_bytes(ROWS_A), lambda h: S3Path(h.url, options=h.options).append_arrow_table(ROWS_B),
                         "if-match"),
    "records merged": (parquet_bytes(ROWS_A),
                       lambda h: S3Path(h.url, options=h.options).merge_arrow_table(ROWS_B, merge_by="id"),
                       "if-match"),
    "an object written whole": (b"a\n", lambda h: h.write_bytes(b"b\n"), None),
}


class Target:
    def __init__(self, store, key, parts=False):
        self.url, self.options = f"s3://bkt/{key}", standin_options(store)
        if parts:
            self.options["multipart_threshold"] = "1"
        self.handle = S3File(self.url, options=self.options)

    def append_bytes(self, data):
        return self.handle.append_bytes(data)

    def write_bytes(self, data):
        return self.handle.write_bytes(data)


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("case", list(CONDITIONS))
def test_a_rewrite_publishes_on_the_version_it_read(store, case):
    before, write, condition = CONDITIONS[case]
    key = "t.parquet" if "records" in case else "t.log"
    if before is not None:
        store.put("bkt", key, before)
    tag = None if before is None else etag(before)
    parts = "in parts" in case
    write(Target(store, key, parts))
    puts = store.requests("complete" if parts else "put")
    assert len(puts) == 1
    headers = puts[0][3]
    assert store.buckets["bkt"][key][0] != before  # the write landed
    if condition == "if-match":
        assert headers.get("if-match") == tag
    elif condition == "if-none-match":
        assert headers.get("if-none-match") == "*"
    else:
        assert "if-match" not in headers and "if-none-match" not in headers


def rival_lines(n):
    return f"rival {n}\n".encode()


def rival_rows(n):
    return parquet_bytes(pa.table({"id": pa.array([100 + n], pa.int64())}))


# Writes whose publication a rival always beats (each GET of the object is
# followed by the rival's PUT): the key, what stands before, the write, and
# the rival's n-th content.
BEATEN = {
    "bytes appended": ("t.log", b"a\n", lambda t: t.append_bytes(b"mine\n"), rival_lines),
    "bytes appended in parts": ("t.log", b"a\n", lambda t: t.append_bytes(b"mine\n"), rival_lines),
    "records appended": ("t.parquet", parquet_bytes(ROWS_A),
                         lambda t: S3Path(t.url, options=t.options).append_arrow_table(ROWS_B), rival_rows),
    "records merged": ("t.parquet", parquet_bytes(ROWS_A),
                       lambda t: S3Path(t.url, options=t.options).merge_arrow_table(ROWS_B, merge_by="id"),
                       rival_rows),
    "text lines appended": ("t.txt", b"a\n", lambda t: S3Path(t.url, options=t.options).append_arrow_table(
        pa.table({"body": ["mine"]})), rival_lines),
}


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("case", list(BEATEN))
def test_a_write_always_beaten_fails_and_stores_nothing(store, case):
    key, before, write, rival_content = BEATEN[case]
    store.put("bkt", key, before)
    rivals = []

    def rival(bucket, k):
        rivals.append(1)
        store.put(bucket, k, rival_content(len(rivals)))

    store.after_get = rival
    with pytest.raises(OSError, match="another writer published meanwhile; nothing was written"):
        write(Target(store, key, "in parts" in case))
    # The rival's content stands, untouched by the writer that lost.
    assert store.buckets["bkt"][key][0] == rival_content(len(rivals))
    # Tried again before giving up.
    assert len(store.requests("complete" if "in parts" in case else "put")) > 1


# ---- Google Cloud Storage -------------------------------------------------------------------
# The Google emulator honours no generation condition, so a small stand-in
# that does shows what the uploads ask: the generation read, 0 for none.


class GoogleStandin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    objects = {}      # key -> (bytes, generation)
    uploads = []      # the query of every upload
    rival = None      # called with the key after each read of an object's bytes
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def target(self):
        parts = urllib.parse.urlsplit(self.path)
        return parts.path, dict(urllib.parse.parse_qsl(parts.query, keep_blank_values=True))

    def do_GET(self):
        path, query = self.target()
        key = urllib.parse.unquote(path.split("/o/", 1)[1])
        found = self.objects.get(key)
        if found is None:
            return self.send(404, b'{"error": {"code": 404, "message": "No such object"}}')
        data, generation = found
        if "ifGenerationMatch" in query and query["ifGenerationMatch"] != str(generation):
            return self.send(412, b'{"error": {"code": 412, "message": "Precondition Failed"}}')
        if query.get("alt") != "media":
            return self.send(200, json.dumps({"size": str(len(data)), "generation": str(generation),
                                              "etag": f"e{generation}"}).encode())
        self.send(200, data, [("x-goog-generation", str(generation)), ("Content-Type", "text/plain")])
        if GoogleStandin.rival:
            GoogleStandin.rival(key)

    def do_POST(self):
        _, query = self.target()
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.uploads.append(query)
        boundary = self.headers["Content-Type"].split("boundary=", 1)[1].strip('"').encode()
        content = body.split(b"--" + boundary)[2].split(b"\r\n\r\n", 1)[1].removesuffix(b"\r\n")
        key = query["name"]
        with self.lock:
            standing = self.objects.get(key)
            wanted = query.get("ifGenerationMatch")
            if wanted is not None and wanted != str(standing[1] if standing else 0):
                return self.send(412, b'{"error": {"code": 412, "message": "Precondition Failed"}}')
            generation = (standing[1] if standing else 0) + 1
            self.objects[key] = (content, generation)
        self.send(200, json.dumps({"name": key, "size": str(len(content)), "generation": str(generation),
                                   "etag": f"e{generation}"}).encode())


@pytest.fixture
def google():
    GoogleStandin.objects.clear()
    GoogleStandin.uploads.clear()
    GoogleStandin.rival = None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), GoogleStandin)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield {"endpoint": f"http://127.0.0.1:{server.server_address[1]}", "project_id": "p", "region": "us-east1",
               "anonymous": "true", "max_attempts": "1"}
    finally:
        server.shutdown()
        server.server_close()


@pytest.mark.usefixtures("isolated_store_environment")
@pytest.mark.parametrize("standing, condition", [(None, "0"), ((b"a\n", 7), "7")], ids=["new", "standing"])
def test_google_uploads_replace_the_generation_read(google, standing, condition):
    if standing:
        GoogleStandin.objects["t.log"] = standing
    S3File("gs://bkt/t.log", options=google).append_bytes(b"b\n")
    assert [u.get("ifGenerationMatch") for u in GoogleStandin.uploads] == [condition]
    assert GoogleStandin.objects["t.log"][0] == (standing[0] if standing else b"") + b"b\n"
    # An overwrite replaces whatever stands.
    S3File("gs://bkt/t.log", options=google).write_bytes(b"c\n")
    assert "ifGenerationMatch" not in GoogleStandin.uploads[-1]


@pytest.mark.usefixtures("isolated_store_environment")
def test_google_appends_go_after_a_rival_or_fail(google):
    GoogleStandin.objects["t.log"] = (b"a\n", 1)
    beaten = []

    def once(key):
        # One rival publication, after the first read only.
        if not beaten:
            beaten.append(key)
            data, generation = GoogleStandin.objects[key]
            GoogleStandin.objects[key] = (data + b"rival\n", generation + 1)

    GoogleStandin.rival = once
    S3File("gs://bkt/t.log", options=google).append_bytes(b"mine\n")
    assert GoogleStandin.objects["t.log"][0] == b"a\nrival\nmine\n"

    def always(key):
        data, generation = GoogleStandin.objects[key]
        GoogleStandin.objects[key] = (data + b"rival\n", generation + 1)

    GoogleStandin.rival = always
    with pytest.raises(OSError, match="another writer published meanwhile; nothing was written"):
        S3File("gs://bkt/t.log", options=google).append_bytes(b"lost\n")
    assert b"lost" not in GoogleStandin.objects["t.log"][0]
