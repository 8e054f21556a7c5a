"""Eight Python threads sharing one storage handle, for every handle kind:
object-store objects on moto, the Google Cloud Storage emulator and Azurite,
a stored object read through a gzip layer, local files, in-memory buffers,
zip members and gzip files. Each thread reads, digests, asks for existence
and size, and rewrites or appends while the others run. Nothing may freeze
the interpreter: each run is a child process with a deadline, so a hang
fails its case instead of stopping the suite. Every read sees the content
whole; a call refused because another holds the handle exclusively is the
one failure allowed."""
import gzip
import json
import os
import subprocess
import sys
import zipfile

import pytest
import xxhash

from store_servers import TOOL, azurite_command, azurite_connection, gcs_server, moto_server, run_tool

CONTENT = bytes(i * 13 % 251 for i in range(1 << 18))
THREADS = 8
DEADLINE = 120

CHILD = r"""
import json, sys, threading
from kestrum._native import IOBase, S3File, S3Path

spec = json.loads(sys.argv[1])
content = bytes(i * 13 % 251 for i in range(1 << 18))
kind, where, options = spec["kind"], spec["where"], spec.get("options")
if kind == "object":
    handle = S3File(where, options=options)
elif kind == "object-path":
    handle = S3Path(where, options=options)
elif kind == "object-gzip":
    handle = S3File(where, options=options).into_coded("gzip")
elif kind == "memory":
    handle = IOBase.from_bytes(content)
elif kind == "gzip":
    handle = IOBase(where).into_coded("gzip")
else:
    handle = IOBase(where)

ops = {
    "read": lambda: handle.read_bytes() == content,
    "digest": lambda: int(str(handle.read_digest("xxh64")).split(":")[-1], 16) == spec["digest"],
    "exists": lambda: handle.exists() is True,
    "size": lambda: handle.size == spec["size"],
    "write": lambda: handle.write_bytes(content) in (None, len(content)),
    "append": lambda: handle.append_bytes(b"") in (None, len(content)),
}
start = threading.Barrier(8)
outcomes = []

def work(i):
    start.wait()
    for n in range(spec["rounds"]):
        name = spec["ops"][(i + n) % len(spec["ops"])]
        try:
            outcomes.append((name, "ok" if ops[name]() else "wrong"))
        except RuntimeError as e:
            outcomes.append((name, "busy" if "borrowed" in str(e) else f"{type(e).__name__}: {e}"))
        except Exception as e:
            outcomes.append((name, f"{type(e).__name__}: {e}"))

threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
final = handle.read_bytes() == content
print(json.dumps({"outcomes": outcomes, "final": final}))
"""

READS = ["read", "digest", "exists", "size"]
EVERYTHING = READS + ["write", "append"]


def run_shared(kind, where, ops, options=None, size=len(CONTENT), rounds=6):
    spec = {"kind": kind, "where": where, "options": options, "ops": ops, "rounds": rounds,
            "digest": xxhash.xxh64_intdigest(CONTENT), "size": size}
    env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "GOOGLE_", "AZURE_", "KESTRUM_"))}
    env["AWS_EC2_METADATA_DISABLED"] = "true"
    env["HOME"] = "/nonexistent"
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(spec)], capture_output=True,
                              timeout=DEADLINE, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{THREADS} threads sharing one {kind} handle did not finish within {DEADLINE} s")
    assert done.returncode == 0, done.stderr.decode()
    answer = json.loads(done.stdout.decode().strip().splitlines()[-1])
    failures = [o for o in answer["outcomes"] if o[1] not in ("ok", "busy")]
    assert failures == []
    assert len(answer["outcomes"]) == THREADS * rounds
    assert answer["final"]
    return answer


# ---- Object stores ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """Each store running, with one bucket holding the content (and its
    gzip form), as (location of the object, its options, what it allows)."""
    if not TOOL.exists():
        pytest.skip("the native store tool is not built")
    found = {}
    with moto_server() as url:
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        found["s3"] = ("s3", options, EVERYTHING)
        _fill("s3", options)
        google = _google()
        with google as gurl:
            if gurl:
                goptions = {"endpoint": gurl.rstrip("/"), "project_id": "test-project", "region": "us-east1",
                            "anonymous": "true"}
                _fill("gs", goptions)
                # The emulator fails this client's object uploads (its own
                # fault): the Google object is only read here.
                found["gs"] = ("gs", goptions, READS)
            azure = _azure(tmp_path_factory)
            with azure as connection:
                if connection:
                    aoptions = {"connection_string": connection}
                    _fill("az", aoptions)
                    found["az"] = ("az", aoptions, EVERYTHING)
                yield found


class _Nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


def _google():
    try:
        import gcp_storage_emulator  # noqa: F401
    except ImportError:
        return _Nothing()
    return gcs_server()


def _azure(tmp_path_factory):
    if not azurite_command():
        return _Nothing()
    return azurite_connection(tmp_path_factory.mktemp("azurite"))


def _fill(scheme, options):
    pairs = list(options.items())
    assert run_tool(f"{scheme}://any/", "mkbucket", "shared", options=pairs).code == 0
    for key, data in (("obj.bin", CONTENT), ("obj.bin.gz", gzip.compress(CONTENT))):
        done = run_tool(f"{scheme}://any/", "put", "shared", key, options=pairs, data=data)
        assert done.code == 0, done.err


@pytest.mark.parametrize("scheme", ["s3", "gs", "az"])
@pytest.mark.parametrize("kind", ["object", "object-path", "object-gzip"])
def test_eight_threads_share_one_object_store_handle(stores, scheme, kind):
    if scheme not in stores:
        pytest.skip(f"no {scheme} server here")
    _, options, ops = stores[scheme]
    key = "obj.bin.gz" if kind == "object-gzip" else "obj.bin"
    run_shared(kind, f"{scheme}://shared/{key}", ops, options)


# ---- Local kinds --------------------------------------------------------------------------


def test_eight_threads_share_one_local_file(tmp_path):
    path = tmp_path / "local.bin"
    path.write_bytes(CONTENT)
    run_shared("local", str(path), EVERYTHING)


def test_eight_threads_share_one_memory_buffer():
    run_shared("memory", None, EVERYTHING)


def test_eight_threads_share_one_zip_member(tmp_path):
    archive = tmp_path / "shared.zip"
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("member.bin", CONTENT)
    run_shared("zip", f"{archive.as_uri()}#member.bin", EVERYTHING)


def test_eight_threads_share_one_gzip_file(tmp_path):
    path = tmp_path / "local.bin.gz"
    path.write_bytes(gzip.compress(CONTENT))
    run_shared("gzip", str(path), EVERYTHING)
