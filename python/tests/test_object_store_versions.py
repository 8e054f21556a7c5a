"""Reads of one object in several requests read one version: an object
replaced between two requests of one cursor is the error "changed while it
was read", never the head of one version spliced onto the tail of another;
and a cursor reading to the end asks for what is left in one request, not
in 64 KiB windows."""
import pytest

from kestrum._native import S3File
from s3_standin import etag, standin
from store_servers import TOOL, azurite_command, azurite_connection, moto_server, run_tool

pytestmark = [pytest.mark.usefixtures("isolated_store_environment"),
              pytest.mark.skipif(not TOOL.exists(), reason="the native store tool is not built")]

KIB = 1024
FIRST = bytes(i % 251 for i in range(300 * KIB))
SECOND = bytes(250 - i % 251 for i in range(300 * KIB))  # the same size, other bytes


# The Google emulator neither honours ifGenerationMatch on a read nor names
# the generation it serves, so it cannot show a changed object.
@pytest.fixture(scope="module", params=["moto", "azurite"])
def store(request, tmp_path_factory):
    if request.param == "moto":
        with moto_server() as url:
            options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                       "region": "us-east-1"}
            scheme = "s3"
            assert run_tool("s3://any/", "mkbucket", "versions", options=list(options.items())).code == 0
            yield scheme, options
    elif request.param == "azurite":
        if not azurite_command():
            pytest.skip("Azurite is not installed (tools/bootstrap.sh installs it)")
        with azurite_connection(tmp_path_factory.mktemp("azurite")) as connection:
            options = {"connection_string": connection}
            assert run_tool("az://any/", "mkbucket", "versions", options=list(options.items())).code == 0
            yield "az", options


@pytest.mark.parametrize("first_read", [64 * KIB, 1])
def test_a_cursor_never_splices_two_versions(store, first_read):
    scheme, options = store
    location = f"{scheme}://versions/replaced-{first_read}.bin"
    S3File(location, options=options).write_bytes(FIRST)
    cursor = S3File(location, options=options).cursor()
    head = cursor.read(first_read)
    assert head == FIRST[:first_read]
    S3File(location, options=options).write_bytes(SECOND)
    with pytest.raises(OSError, match="changed while it was read"):
        cursor.read()
    # A fresh handle reads the new version whole.
    assert S3File(location, options=options).cursor().read() == SECOND


def test_a_cursor_reads_what_is_left_in_few_requests_of_one_version():
    # 20 MiB to the end: at most one GET per 8 MiB, each of the version the
    # size was asked of, where 64 KiB windows took 320 GETs of any version.
    content = bytes(i % 253 for i in range(20 << 20))
    with standin() as server:
        server.put("b", "big.bin", content)
        options = {"endpoint": server.url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        cursor = S3File("s3://b/big.bin", options=options).cursor()
        assert cursor.read(1000) == content[:1000]
        server.clear_log()
        assert cursor.read() == content[1000:]
        gets = server.requests("get")
        assert len(gets) <= 3
        assert {r[3].get("if-match") for r in gets} == {etag(content)}
        ranges = sorted(tuple(map(int, r[3]["range"][len("bytes="):].split("-"))) for r in gets)
        assert ranges[0][0] == 1000 and ranges[-1][1] == len(content) - 1
        assert all(a[1] + 1 == b[0] for a, b in zip(ranges, ranges[1:]))


def test_a_byte_stream_never_splices_two_versions(store):
    scheme, options = store
    location = f"{scheme}://versions/streamed.bin"
    S3File(location, options=options).write_bytes(FIRST)
    batches = S3File(location, options=options).pstream_bytes(0, 1000)
    assert next(batches) == FIRST[:1000]
    S3File(location, options=options).write_bytes(SECOND)
    with pytest.raises(OSError, match="changed while it was read"):
        b"".join(batches)


def test_a_byte_stream_reads_its_batches_from_one_stream():
    # 300 KiB in batches of 1,000 bytes from byte 5: windows of the one
    # stream (64, 128, 256 KiB), not a fresh ranged GET for every batch.
    with standin() as server:
        server.put("b", "o.bin", FIRST)
        options = {"endpoint": server.url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        batches = list(S3File("s3://b/o.bin", options=options).pstream_bytes(5, 1000))
        assert b"".join(batches) == FIRST[5:] and {len(b) for b in batches[:-1]} == {1000}
        gets = server.requests("get")
        assert 1 < len(gets) <= 3, [r[3]["range"] for r in gets]
        # each request after the first names the version the first one read
        assert {r[3].get("if-match") for r in gets[1:]} == {etag(FIRST)}
