"""Processes forked from one that already talked to a store: after the
parent has read an object (leaving a kept-alive connection behind), each
child makes its own handles and writes and reads its own objects. A child
that used its parent's connection would read answers meant for its siblings
(a missing object just written, another child's bytes, an upload's status on
a read) or wait forever; every child must answer right, and soon."""
import json
import os
import select
import time
import warnings

import pytest

from kestrum._native import S3File
from s3_standin import standin
from store_servers import (TOOL, azurite_command, azurite_connection, gcs_server, moto_server, run_tool)

pytestmark = [pytest.mark.usefixtures("isolated_store_environment"),
              pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built"),
              pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")]

CHILDREN, ROUNDS, SECONDS = 8, 5, 60


@pytest.fixture(scope="module", params=["moto", "standin", "azurite", "gcs"])
def store(request, tmp_path_factory):
    """(scheme, options) of a store holding an empty bucket named "forks"."""
    if request.param == "moto":
        with moto_server() as url:
            options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                       "region": "us-east-1"}
            yield "s3", options
    elif request.param == "standin":
        with standin() as server:
            server.buckets["forks"] = {}
            yield "s3", {"endpoint": server.url, "access_key_id": "testing", "secret_access_key": "testing",
                         "region": "us-east-1"}
    elif request.param == "azurite":
        if not azurite_command():
            pytest.skip("Azurite is not installed (tools/bootstrap.sh installs it)")
        with azurite_connection(tmp_path_factory.mktemp("azurite")) as connection:
            yield "az", {"connection_string": connection}
    else:
        pytest.importorskip("gcp_storage_emulator")
        with gcs_server() as url:
            yield "gs", {"endpoint": url.rstrip("/"), "project_id": "test-project", "region": "us-east1",
                         "anonymous": "true"}


def child_work(scheme, options, child):
    """What one child does; answers the wrong answers it met."""
    wrong = []
    for n in range(ROUNDS):
        key = f"{scheme}://forks/child{child}/{n}.bin"
        content = f"child {child} round {n}\n".encode() * (n + 1)
        try:
            S3File(key, options=options).write_bytes(content)
            got = S3File(key, options=options).read_bytes()
            if got != content:
                wrong.append(f"{key}: read {got[:40]!r}")
            shared = S3File(f"{scheme}://forks/shared.bin", options=options).read_bytes()
            if shared != b"shared" * 100:
                wrong.append(f"shared: read {shared[:40]!r}")
        except Exception as failure:  # every failure is an answer meant for someone else
            wrong.append(f"{key}: {type(failure).__name__}: {failure}")
    return wrong


def fork_children(scheme, options):
    children = {}
    for child in range(CHILDREN):
        read_end, write_end = os.pipe()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the test's own server threads
            pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.close(read_end)
                os.write(write_end, json.dumps(child_work(scheme, options, child)).encode())
            except BaseException:
                code = 1
            finally:
                os._exit(code)
        os.close(write_end)
        children[pid] = (read_end, b"")
    return children


def collect(children):
    """Every child's report; a child silent past the deadline is killed and
    reported as such."""
    deadline = time.monotonic() + SECONDS
    reports = {}
    while children and time.monotonic() < deadline:
        ready, _, _ = select.select([fd for fd, _ in children.values()], [], [], 0.2)
        for pid, (fd, got) in list(children.items()):
            if fd not in ready:
                continue
            chunk = os.read(fd, 1 << 16)
            if chunk:
                children[pid] = (fd, got + chunk)
                continue
            os.close(fd)
            os.waitpid(pid, 0)
            reports[pid] = json.loads(got) if got else ["the child ended without a report"]
            del children[pid]
    for pid, (fd, _) in children.items():
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        os.close(fd)
        reports[pid] = [f"no answer within {SECONDS} s"]
    return reports


def test_forked_children_never_use_the_parents_connections(store):
    scheme, options = store
    assert run_tool(f"{scheme}://any/", "mkbucket", "forks", options=list(options.items())).code == 0
    shared = S3File(f"{scheme}://forks/shared.bin", options=options)
    shared.write_bytes(b"shared" * 100)
    # The parent's read leaves its connection open in the pool the children
    # inherit.
    assert S3File(f"{scheme}://forks/shared.bin", options=options).read_bytes() == b"shared" * 100
    reports = collect(fork_children(scheme, options))
    assert {pid: wrong for pid, wrong in reports.items() if wrong} == {}
    # And the parent's own connection still answers the parent.
    assert S3File(f"{scheme}://forks/shared.bin", options=options).read_bytes() == b"shared" * 100
