"""Ctrl-C during long transfers: a digest, a streamed copy and a whole read
of an object released the interpreter lock and run in chunks; a SIGINT
arriving meanwhile stops them between chunks with KeyboardInterrupt, and
the copy publishes nothing."""
import os
import signal
import subprocess
import sys
import time

import pytest

from s3_standin import standin

CHILD = r"""
import sys
import pyarrow.fs as pafs
from kestrum._native import IOBase

op, folder = sys.argv[1], sys.argv[2]
source = IOBase.from_fs(pafs.LocalFileSystem(), folder + "/sparse.bin")
if op == "object":
    from kestrum._native import S3File
    options = {"endpoint": sys.argv[3], "access_key_id": "testing", "secret_access_key": "testing",
               "region": "us-east-1"}
    run = lambda: S3File("s3://bkt/slow.bin", options=options).read_bytes()
elif op == "digest":
    run = lambda: source.read_digest()
else:
    target = IOBase.from_fs(pafs.SubTreeFileSystem(folder, pafs.LocalFileSystem()), "copy.bin")
    run = lambda: source.copy_into(target)
print("start", flush=True)
try:
    run()
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(0)
print("finished", flush=True)
"""

# Holes read as zeros without touching a disk, yet take many seconds to
# stream through whole.
SPARSE_SIZE = 64 << 30


@pytest.fixture
def slow_object():
    """A stand-in serving a 64 MiB object in one answer at 4 MiB/s: 16 s."""
    with standin() as store:
        store.put("bkt", "slow.bin", bytes(64 << 20))
        store.modes["bkt/slow.bin"] = "slow"
        yield store.url


@pytest.mark.parametrize("op", ["digest", "copy", "object"])
def test_sigint_stops_a_long_transfer_between_chunks(tmp_path, op, request):
    with open(tmp_path / "sparse.bin", "wb") as sparse:
        sparse.truncate(SPARSE_SIZE)
    env = dict(os.environ)
    url = [request.getfixturevalue("slow_object")] if op == "object" else []
    child = subprocess.Popen([sys.executable, "-c", CHILD, op, str(tmp_path), *url], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
    try:
        assert child.stdout.readline() == b"start\n", child.stderr.read().decode()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        stopped_after = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out == b"interrupted\n", err.decode()
    assert child.returncode == 0
    assert stopped_after < 10
    # Nothing half-published: neither the target nor a transfer file stays.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sparse.bin"]
