"""One metadata version, one document: writers that change the metadata codec while others commit
never publish two documents under the two names of a version, on local disk and on the object
stores, and every acknowledged commit stays in the table's history."""
import gzip
import json
import multiprocessing
import os
import time

import pyarrow as pa
import pytest

import kestrum._native as native

from store_servers import azurite_command, azurite_connection, moto_bucket_fixture, run_tool

s3_store = moto_bucket_fixture("names")


@pytest.fixture(scope="module")
def az_store(tmp_path_factory):
    if not azurite_command():
        pytest.skip("Azurite is not installed (tools/bootstrap.sh installs it)")
    with azurite_connection(tmp_path_factory.mktemp("azurite")) as connection:
        options = {"connection_string": connection}
        assert run_tool("az://any/", "mkbucket", "names", options=list(options.items())).code == 0
        yield None, options

RETRYING = dict(commit_retries=100000, commit_min_backoff_ms=1, commit_max_backoff_ms=20,
                commit_total_timeout_ms=600000)
APPENDS, SWITCHES, WRITERS = 10, 15, 3


def open_root(where):
    kind, place = where
    if kind == "local":
        return native.LocalFolder(place)
    return native.S3Path(f"{kind}://names/{place[1]}/", options=place[0])


def _appends(where, writer, start, queue):
    table = native.Table.open(open_root(where))
    done = []
    while time.time() < start:
        pass
    for i in range(APPENDS):
        try:
            table.append(pa.table({"id": pa.array([writer * 1000 + i], pa.int64())}),
                         options=native.IcebergOptions(**RETRYING))
            done.append(writer * 1000 + i)
        except Exception:  # noqa: BLE001 - only acknowledged appends are checked
            pass
    queue.put(("appends", done))


def _switches(where, writer, start, queue):
    table = native.Table.open(open_root(where))
    table.set_options(native.IcebergOptions(**RETRYING))
    done = []
    while time.time() < start:
        pass
    for i in range(SWITCHES):
        codec = "gzip" if (i + writer) % 2 == 0 else "none"
        try:
            table.update_properties({"write.metadata.compression-codec": codec, f"switch-{writer}": str(i)})
            done.append((writer, i, table.version))
        except Exception:  # noqa: BLE001 - only acknowledged commits are checked
            pass
    queue.put(("switches", done))


def documents(where):
    """Each stored version file by name, as its JSON document."""
    kind, place = where
    if kind == "local":
        folder = os.path.join(place, "metadata")
        stored = {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)}
    else:
        options, prefix = place
        listed = native.S3Path(f"{kind}://names/{prefix}/metadata/", options=options).iterdir()
        stored = {c.name: c.read_bytes() for c in listed}
    return {name: json.loads(gzip.decompress(data) if data[:2] == b"\x1f\x8b" else data)
            for name, data in stored.items() if name.startswith("v") and name.endswith(".metadata.json")}


@pytest.fixture(params=["local", "s3", "az"])
def where(request, tmp_path):
    if request.param == "local":
        return ("local", str(tmp_path / "t"))
    _, options = request.getfixturevalue(f"{request.param}_store")
    return (request.param, (options, f"t-{time.time_ns()}"))


@pytest.mark.usefixtures("isolated_store_environment")
def test_codec_changes_racing_commits_leave_one_document_per_version(where):
    native.Table.create(open_root(where), pa.schema([("id", pa.int64())]))
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    start = time.time() + 2
    workers = [ctx.Process(target=_appends, args=(where, w, start, queue)) for w in range(WRITERS)]
    workers += [ctx.Process(target=_switches, args=(where, w, start, queue)) for w in range(WRITERS)]
    for w in workers:
        w.start()
    outcomes = [queue.get(timeout=600) for _ in workers]
    for w in workers:
        w.join(60)
    appended = sorted(i for kind, done in outcomes if kind == "appends" for i in done)
    switched = [s for kind, done in outcomes if kind == "switches" for s in done]
    assert appended and switched
    # A version changing the codec is published under both of its names,
    # with one document.
    stored = documents(where)
    for name, document in stored.items():
        if name.endswith(".gz.metadata.json") and name.replace(".gz", "") in stored:
            assert stored[name.replace(".gz", "")] == document, name
    final = native.Table.open(open_root(where))
    assert sorted(final.scan().read_all()["id"].to_pylist()) == appended
    # Each acknowledged property commit is the version it answered.
    by_version = {int(name[1:].split(".")[0]): d for name, d in stored.items()}
    for writer, i, version in switched:
        assert by_version[version]["properties"][f"switch-{writer}"] == str(i)
