"""The native object-store client against a Google Cloud Storage emulator
and Azurite: bucket (container) creation and deletion, writes, ranged reads,
listings with delimiters and pages, resumable and block uploads of objects
larger than one part, batched deletes and error answers."""
import os

import pytest

from store_servers import TOOL, azurite_command, azurite_connection, gcs_server, run_tool

pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")

@pytest.fixture(scope="module")
def gcs():
    pytest.importorskip("gcp_storage_emulator")
    with gcs_server() as url:
        options = [("endpoint", url.rstrip("/")), ("project_id", "test-project"), ("region", "us-east1"),
                   ("anonymous", "true")]

        def run(op, *args, data=b"", extra=()):
            return run_tool("gs://any/", op, *args, options=options + list(extra), data=data)

        yield run


@pytest.fixture(scope="module")
def azure(tmp_path_factory):
    if not azurite_command():
        pytest.skip("Azurite is not installed (tools/bootstrap.sh installs it)")
    with azurite_connection(tmp_path_factory.mktemp("azurite")) as connection:
        options = [("connection_string", connection)]

        def run(op, *args, data=b"", extra=()):
            return run_tool("az://any/", op, *args, options=options + list(extra), data=data)

        yield run


@pytest.fixture(params=["gcs", "azure"])
def store(request):
    run = request.getfixturevalue(request.param)
    run.kind = request.param
    return run


def test_objects_round_trip(store):
    assert store("mkbucket", "round").json() == {}
    content = bytes(range(256)) * 40
    assert store("put", "round", "dir/a b+c.bin", data=content).code == 0
    assert store("get", "round", "dir/a b+c.bin").out == content
    assert store("head", "round", "dir/a b+c.bin").json()["size"] == len(content)
    assert store("head", "round", "missing").json() is None
    for offset, length in [(0, 1), (100, 1000), (10230, 100), (0, 20000)]:
        assert store("range", "round", "dir/a b+c.bin", offset, length).out == content[offset:offset + length]


def test_listing_with_delimiters_and_pages(store):
    store("mkbucket", "listing").json()
    keys = [f"p/{i:02}.txt" for i in range(5)] + ["p/sub/x", "q/z", "top"]
    for key in keys:
        assert store("put", "listing", key, data=key.encode()).code == 0
    everything = store("list", "listing", "", "-", 3).json()
    assert sorted(k for k, _ in everything["objects"]) == sorted(keys)
    # The Google emulator answers every listing in one page (paging is
    # shown against a stand-in in test_object_store_faults.py).
    assert everything["pages"] == (1 if store.kind == "gcs" else 3)
    folder = store("list", "listing", "p/", "/", 2).json()
    assert sorted(k for k, _ in folder["objects"]) == [f"p/{i:02}.txt" for i in range(5)]
    assert folder["prefixes"] == ["p/sub/"]


def test_upload_in_parts_larger_than_one_part(store):
    store("mkbucket", "multi").json()
    content = os.urandom(3 * 262144 + 1000)
    assert store("parts", "multi", "big.bin", 262144, data=content).code == 0
    assert store("get", "multi", "big.bin").out == content


def test_batched_delete_and_bucket_removal(store):
    store("mkbucket", "gone").json()
    keys = [f"k{i}" for i in range(4)]
    for key in keys:
        store("put", "gone", key, data=b"x").json()
    assert store("delete", "gone", *keys, "never-there").json() == {}
    assert store("list", "gone", "", "-", 10).json()["objects"] == []
    assert store("rmbucket", "gone").json() == {}
    assert store("rmbucket", "gone").json() == {}


def test_error_answers(store):
    store("mkbucket", "errs").json()
    assert store("get", "errs", "missing").error_kind == "Absent"
    assert store("list", "no-such-bucket", "", "-", 10).error_kind == "Absent"
