"""Local store servers and stand-ins for the object-store tests, each started
by a test fixture on a free port of the loopback interface and stopped after
the session; and a runner of the native store tool."""
import contextlib
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

BUILD = pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR", "build"))
TOOL = BUILD / "core" / "kestrum_store_check"
ROOT = pathlib.Path(__file__).resolve().parents[2]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(url, process, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{url}: the server exited with {process.returncode}")
        try:
            urllib.request.urlopen(url, timeout=1)
            return
        except urllib.error.HTTPError:
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"{url}: the server did not start")


@contextlib.contextmanager
def running(command, url, env=None):
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env={**os.environ, **(env or {})})
    try:
        wait_for(url, process)
        yield url
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def moto_server(env=None):
    port = free_port()
    return running([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                   f"http://127.0.0.1:{port}", env=env)


@contextlib.contextmanager
def moto_bucket(bucket):
    """moto's S3 server with one bucket made by the store tool; yields the
    server's URL and the store options that reach it."""
    with moto_server() as url:
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        done = run_tool("s3://any/", "mkbucket", bucket, options=list(options.items()))
        assert done.code == 0, done.err
        yield url, options


def moto_bucket_fixture(bucket):
    """A module fixture of moto's S3 server with `bucket` made, giving the
    server's URL and the store options that reach it."""
    @pytest.fixture(scope="module")
    def store():
        with moto_bucket(bucket) as found:
            yield found
    return store


# pyiceberg's S3 file IO properties for moto at `url`.
def pyiceberg_s3_io(url):
    return {"s3.endpoint": url, "s3.access-key-id": "testing", "s3.secret-access-key": "testing",
            "s3.region": "us-east-1"}


def azurite_command():
    """The project-local Azurite installed by the bootstrap, or none."""
    found = ROOT / "tools" / "node" / "node_modules" / ".bin" / "azurite-blob"
    return str(found) if found.exists() and shutil.which("node") else None


def azurite_server(folder):
    port = free_port()
    command = [azurite_command(), "--blobHost", "127.0.0.1", "--blobPort", str(port), "--inMemoryPersistence",
               "--skipApiVersionCheck", "--loose", "--debug", str(folder / "debug.log")]
    return running(command, f"http://127.0.0.1:{port}/devstoreaccount1")


# The published key of Azurite's development account.
DEV_KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="


@contextlib.contextmanager
def azurite_connection(folder):
    """Azurite started in `folder`; yields the connection string of its
    development account."""
    with azurite_server(folder) as url:
        yield (f"DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey={DEV_KEY};"
               f"BlobEndpoint={url}")


def gcs_server():
    port = free_port()
    return running([sys.executable, "-m", "gcp_storage_emulator", "start", "--host", "127.0.0.1",
                    "--port", str(port), "--in-memory"], f"http://127.0.0.1:{port}/")


class Result:
    def __init__(self, completed):
        self.code = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr.decode("utf-8", "replace")

    def json(self):
        assert self.code == 0, self.err
        return json.loads(self.out)

    @property
    def counts(self):
        """The request counters the tool printed (run with counts=True)."""
        line = [l for l in self.err.splitlines() if l.startswith("counts ")][-1]
        return json.loads(line.removeprefix("counts "))

    @property
    def error_kind(self):
        assert self.code == 1, (self.code, self.err)
        return self.err.split(":", 1)[0].removeprefix("error ")


def run_tool(location, op, *args, options=(), data=b"", env=None, timeout=120, counts=False):
    command = [str(TOOL)] + (["-c"] if counts else [])
    for key, value in options:
        command += ["-o", f"{key}={value}"]
    command += [location, op, *map(str, args)]
    base = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "GOOGLE_", "AZURE_", "KESTRUM_"))}
    base["HOME"] = os.environ.get("KESTRUM_TEST_HOME", "/nonexistent")
    base["AWS_EC2_METADATA_DISABLED"] = "true"
    completed = subprocess.run(command, input=data, capture_output=True, timeout=timeout, env={**base, **(env or {})})
    return Result(completed)
