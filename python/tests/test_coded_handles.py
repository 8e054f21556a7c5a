"""Coded handles opened on .gz and .zst files: cursor reads and whole reads
match Python's gzip and zstandard, whole reads answer content of any length
as streams do, and coding into a target replaces
the target only with complete content (local files, memory buffers and S3
objects keep their old bytes when the source is missing or broken)."""
import gzip
import os
import random

import pytest

import kestrum._native as native
from kestrum._native import IOBase, S3File

zstandard = pytest.importorskip("zstandard")

CAP = 64 << 20
ENCODE = {
    "gzip": (".gz", lambda b, level=6: gzip.compress(b, compresslevel=level)),
    "zstd": (".zst", lambda b, level=3: zstandard.ZstdCompressor(level=level).compress(b)),
}


def read_all(cursor, piece):
    pieces = []
    while chunk := cursor.read(piece):
        pieces.append(chunk)
    return b"".join(pieces)


@pytest.mark.parametrize("coding", ENCODE)
def test_cursor_and_whole_reads_match_the_peer(tmp_path, coding):
    suffix, encode = ENCODE[coding]
    plain = b"".join(b"row %d of a log\n" % i for i in range(200_000))
    path = tmp_path / f"v.txt{suffix}"
    path.write_bytes(encode(plain))
    handle = IOBase(str(path))
    assert handle.read_bytes() == plain
    cursor = handle.cursor()
    assert read_all(cursor, 1 << 16) == plain
    cursor.seek(10)
    assert cursor.read(5) == plain[10:15], "a read behind the last one"
    # Stored bytes rewritten behind the handle are read as they are now, also
    # at an offset past where the last read stopped.
    path.write_bytes(encode(b"a short value, read anew"))
    assert handle.cursor(15).read(4) == b"read"
    assert handle.read_bytes() == b"a short value, read anew"
    # The size the stored bytes claim is of one member or frame only.
    for name, stored, value in [("longer", encode(plain) + encode(b"a tail"), plain + b"a tail"),
                                ("shorter", encode(b"head ") + encode(plain), b"head " + plain)]:
        (tmp_path / f"{name}{suffix}").write_bytes(stored)
        assert IOBase(str(tmp_path / f"{name}{suffix}")).read_bytes() == value


@pytest.mark.parametrize("coding", ENCODE)
def test_whole_reads_past_64_mib_answer_what_streams_answer(tmp_path, coding):
    suffix, encode = ENCODE[coding]
    rng = random.Random(3)
    rows = [bytes(rng.randrange(97, 123) for _ in range(40)) + b"\n" for _ in range(8)]
    block = b"".join(rng.choice(rows) for _ in range(1 << 16))
    content = (block * (CAP // len(block) + 2))[: CAP + 1]
    over = tmp_path / f"over.bin{suffix}"
    over.write_bytes(encode(content, 1))
    handle = IOBase(str(over))
    for read in (handle.read_bytes, lambda: handle.read_range(0, CAP + 1)):
        assert read() == content
    assert handle.cursor(CAP - 3).read(100) == content[CAP - 3:]
    assert b"".join(handle.pstream_bytes(batch_size=8 << 20)) == content


# ---- Coding into a target ------------------------------------------------------------------

OLD = b"the target's old bytes"


@pytest.fixture(scope="module")
def s3_bucket():
    from store_servers import moto_bucket

    with moto_bucket("coded") as (url, options):
        yield lambda key: S3File(f"s3://coded/{key}", options=options)


def local_target(tmp_path, request):
    path = tmp_path / "target.bin"
    path.write_bytes(OLD)
    return native.LocalPath(path), path.read_bytes


def memory_target(tmp_path, request):
    target = IOBase.from_bytes(OLD)
    return target, target.read_bytes


def s3_target(tmp_path, request):
    make = request.getfixturevalue("s3_bucket")
    key = "target-" + "".join(c if c.isalnum() else "-" for c in request.node.name)
    make(key).write_bytes(OLD)
    return make(key), lambda: make(key).read_bytes()


def missing(tmp_path):
    return native.LocalPath(tmp_path / "missing.bin.gz")


def broken(tmp_path, stored):
    path = tmp_path / "broken.bin.gz"
    path.write_bytes(stored)
    return native.LocalPath(path)


VALUE = os.urandom(300_000)
GZ = gzip.compress(VALUE)
SOURCES = {
    "missing": (missing, "expected a file"),
    "not gzip": (lambda d: broken(d, b"not gzip at all"), "invalid gzip header"),
    "cut short": (lambda d: broken(d, GZ[: len(GZ) // 2]), "ends early"),
    "bad checksum": (lambda d: broken(d, GZ[:-8] + b"\1\2\3\4" + GZ[-4:]), "checksum"),
}


@pytest.mark.parametrize("make_target", [local_target, memory_target, s3_target], ids=["local", "memory", "s3"])
@pytest.mark.parametrize("source", SOURCES)
def test_a_failed_decompress_leaves_the_target_as_it_was(tmp_path, request, make_target, source):
    make_source, message = SOURCES[source]
    target, stored = make_target(tmp_path, request)
    with pytest.raises((ValueError, OSError), match=message):
        make_source(tmp_path).decompress_into(target, codec="gzip")
    assert stored() == OLD


@pytest.mark.parametrize("make_target", [local_target, memory_target, s3_target], ids=["local", "memory", "s3"])
def test_compress_from_a_missing_source_leaves_the_target_and_a_good_one_replaces_it(tmp_path, request, make_target):
    target, stored = make_target(tmp_path, request)
    with pytest.raises((ValueError, OSError), match="expected a file"):
        native.LocalPath(tmp_path / "missing.bin").compress_into(target, codec="gzip")
    assert stored() == OLD
    (tmp_path / "good.bin").write_bytes(VALUE)
    assert native.LocalPath(tmp_path / "good.bin").compress_into(target, codec="gzip") == len(stored())
    assert gzip.decompress(stored()) == VALUE
    assert broken(tmp_path, GZ).decompress_into(target, codec="gzip") == len(VALUE)
    assert stored() == VALUE
