"""The module's whole-value compression functions against Python's gzip,
zlib and zstandard modules, both ways, with the level scale, the argument
refusals, multi-member gzip and the cap on what a decode may produce."""
import gzip
import random
import shutil
import subprocess
import zlib

import pytest

from kestrum import _native as k

zstandard = pytest.importorskip("zstandard")

rng = random.Random(11)
CONTENTS = {
    "empty": b"",
    "one byte": b"x",
    "text": b"".join(b"row %d of a csv file\n" % i for i in range(5000)),
    "noise": bytes(rng.getrandbits(8) for _ in range(40_000)),
}

# (ours encode, ours decode, peer encode, peer decode)
CODINGS = {
    "gzip": (k.gzip_dumps, k.gzip_loads, lambda d: gzip.compress(d), gzip.decompress),
    "zlib": (k.zlib_dumps, k.zlib_loads, zlib.compress, zlib.decompress),
    "raw": (
        k.zlib_dumps_raw,
        k.zlib_loads_raw,
        lambda d: (lambda c: c.compress(d) + c.flush())(zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)),
        lambda d: zlib.decompress(d, -zlib.MAX_WBITS),
    ),
    "zstd": (
        k.zstd_dumps,
        k.zstd_loads,
        lambda d: zstandard.ZstdCompressor().compress(d),
        lambda d: zstandard.ZstdDecompressor().decompressobj().decompress(d),
    ),
}


@pytest.mark.parametrize("coding", CODINGS)
@pytest.mark.parametrize("content", CONTENTS)
def test_round_trips_and_peers_read_each_other(coding, content):
    dumps, loads, peer_dumps, peer_loads = CODINGS[coding]
    data = CONTENTS[content]
    for level in (None, 0, 1, 9):
        ours = dumps(data, level)
        assert type(ours) is bytes
        assert loads(ours) == data
        assert peer_loads(ours) == data
    assert loads(peer_dumps(data)) == data


def test_gzip_reads_every_member_like_gzip_decompress():
    joined = gzip.compress(b"first ") + k.gzip_dumps(b"second ") + gzip.compress(b"")
    joined += gzip.compress(b"third")
    assert gzip.decompress(joined) == b"first second third"
    assert k.gzip_loads(joined) == b"first second third"
    assert k.gzip_loads(b"") == gzip.decompress(b"") == b""


def test_gzip_header_follows_the_level():
    payload = b"abc" * 100
    for level, extra_flags in ((0, 4), (1, 4), (6, 0), (9, 2), (200, 2)):
        member = k.gzip_dumps(payload, level)
        assert member[:4] == b"\x1f\x8b\x08\x00"
        assert member[4:8] == b"\0\0\0\0"
        assert member[8] == extra_flags, level
        assert member[9] == 255


def test_levels_on_the_shared_scale():
    data = CONTENTS["text"]
    assert k.zlib_dumps(data, 42) == k.zlib_dumps(data, 9) == zlib.compress(data, 9)
    assert k.zlib_dumps(data, None) == k.zlib_dumps(data) == zlib.compress(data, 6)
    assert k.zlib_dumps(data, 0) == zlib.compress(data, 0)


@pytest.mark.skipif(shutil.which("zstd") is None, reason="the zstd command links the same libzstd")
def test_zstd_levels_map_onto_libzstd_levels():
    # The zstd command streams stdin through the same libzstd: one frame,
    # no content size, no checksum, byte for byte what the mapped level writes.
    data = CONTENTS["text"]
    for ours, theirs in ((0, 1), (1, 3), (5, 11), (8, 17), (9, 19)):
        made = subprocess.run(["zstd", f"-{theirs}", "--no-check", "-q", "-c"], input=data, capture_output=True)
        assert k.zstd_dumps(data, ours) == made.stdout, (ours, theirs)


@pytest.mark.parametrize("level", [-1, 256, 10**30])
def test_levels_out_of_range_are_refused(level):
    with pytest.raises(OverflowError) as caught:
        k.gzip_dumps(b"x", level)
    assert "while processing 'level'" in caught.value.__notes__


@pytest.mark.parametrize("function", [k.gzip_loads, k.zstd_loads, k.zlib_dumps, k.zlib_loads_raw])
@pytest.mark.parametrize("value", [bytearray(b"x"), memoryview(b"x"), "x"])
def test_only_bytes_are_accepted(function, value):
    with pytest.raises(TypeError) as caught:
        function(value)
    assert "while processing 'data'" in caught.value.__notes__


def test_bytes_subclasses_and_keywords():
    class Sub(bytes):
        pass

    assert k.zlib_loads(data=Sub(zlib.compress(b"sub"))) == b"sub"
    assert k.zstd_loads(k.zstd_dumps(data=b"kw", level=3)) == b"kw"


@pytest.mark.parametrize(
    "loads, stored",
    [
        (k.zlib_loads, k.zlib_dumps_raw(b"raw data")),
        (k.gzip_loads, b"not gzip at all"),
        (k.gzip_loads, gzip.compress(b"cut short")[:-6]),
        (k.gzip_loads, gzip.compress(b"crc")[:-8] + b"\0\0\0\0\3\0\0\0"),
        (k.zlib_loads, zlib.compress(b"adler")[:-1] + b"\0"),
        (k.zstd_loads, b"\x28\xb5\x2f\xfd garbage"),
        (k.zlib_loads, b""),
    ],
)
def test_bad_input_is_a_value_error(loads, stored):
    with pytest.raises(ValueError):
        loads(stored)


def test_raw_deflate_is_not_zlib():
    raw = k.zlib_dumps_raw(b"raw data")
    assert k.zlib_loads_raw(raw) == b"raw data"
    assert zlib.decompress(raw, -zlib.MAX_WBITS) == b"raw data"


# Zeros past the floor: far past 1,032 to 1 in Zstandard, a bomb; DEFLATE
# cannot pass that ratio, and its peers read them.
@pytest.mark.parametrize("coding", CODINGS)
def test_a_small_bomb_is_refused_past_the_floor(coding):
    dumps, loads, _, peer_loads = CODINGS[coding]
    zeros = b"\0" * (64 * 1024 * 1024 + 1)
    small = dumps(zeros, 9)
    assert len(small) < 1024 * 1024
    if coding == "zstd":
        with pytest.raises(ValueError, match="refused as a decompression bomb"):
            loads(small)
    else:
        assert peer_loads(small) == zeros
        assert loads(small) == zeros
    assert len(loads(dumps(b"\0" * (64 * 1024 * 1024), 1))) == 64 * 1024 * 1024
