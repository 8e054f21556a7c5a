"""What the system's content codings write opens in Python's gzip, zlib and
zstandard modules, and what those write opens in ours: every coding, levels
across the scale, multi-member gzip and multi-frame Zstandard included."""
import gzip
import os
import pathlib
import random
import subprocess
import zlib

import pytest

zstandard = pytest.importorskip("zstandard")

BUILD = pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR", "build"))
TOOL = BUILD / "core" / "kestrum_coding_check"

rng = random.Random(7)
CONTENTS = {
    "empty": b"",
    "one byte": b"x",
    "text": b"".join(b"line %d of a log file\n" % i for i in range(20000)),
    "noise": bytes(rng.getrandbits(8) for _ in range(150_000)),
}


def tool(*args):
    if not TOOL.exists():
        pytest.skip("the native check tool is built only with the tests")
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)


def ours_encode(tmp_path, coding, level, data):
    src, dst = tmp_path / "in", tmp_path / "out"
    src.write_bytes(data)
    run = tool("encode", coding, level, src, dst)
    assert run.returncode == 0, run.stderr
    return dst.read_bytes()


def ours_decode(tmp_path, coding, stored):
    src, dst = tmp_path / "in", tmp_path / "out"
    src.write_bytes(stored)
    run = tool("decode", coding, src, dst)
    if run.returncode != 0:
        raise ValueError(run.stderr.strip())
    return dst.read_bytes()


def zstd_level(level):
    return 1 if level == 0 else (19 * level + 8) // 9


PEER_DECODE = {
    "gzip": gzip.decompress,
    "zlib": zlib.decompress,
    "deflate": lambda b: zlib.decompress(b, wbits=-15),
    "zstd": lambda b: zstandard.ZstdDecompressor().decompressobj().decompress(b),
}
PEER_ENCODE = {
    "gzip": lambda b, l: gzip.compress(b, compresslevel=l, mtime=0),
    "zlib": lambda b, l: zlib.compress(b, l),
    "deflate": lambda b, l: (lambda c: c.compress(b) + c.flush())(zlib.compressobj(l, zlib.DEFLATED, -15)),
    "zstd": lambda b, l: zstandard.ZstdCompressor(level=zstd_level(l)).compress(b),
}


@pytest.mark.parametrize("coding", sorted(PEER_DECODE))
@pytest.mark.parametrize("level", [0, 1, 6, 9])
@pytest.mark.parametrize("name", sorted(CONTENTS))
def test_each_coding_round_trips_with_the_peer_both_ways(tmp_path, coding, level, name):
    data = CONTENTS[name]
    ours = ours_encode(tmp_path, coding, level, data)
    assert PEER_DECODE[coding](ours) == data
    assert ours_decode(tmp_path, coding, ours) == data
    theirs = PEER_ENCODE[coding](data, level)
    assert ours_decode(tmp_path, coding, theirs) == data


def test_deflate_and_gzip_levels_write_what_zlib_writes(tmp_path):
    # Level 0 is left out: where stored blocks split depends on buffer sizes.
    data = CONTENTS["text"]
    for level in (1, 6, 9):
        assert ours_encode(tmp_path, "zlib", level, data) == zlib.compress(data, level)
        ours = ours_encode(tmp_path, "gzip", level, data)
        theirs = gzip.compress(data, compresslevel=level, mtime=0)
        # The operating-system byte: ours says unknown (255).
        assert ours[9] == 255
        assert ours[:9] + ours[10:] == theirs[:9] + theirs[10:]


def test_identity_copies(tmp_path):
    data = CONTENTS["noise"]
    assert ours_encode(tmp_path, "identity", 6, data) == data
    assert ours_decode(tmp_path, "identity", data) == data


def test_every_member_and_frame_is_decoded(tmp_path):
    a, b = CONTENTS["text"], CONTENTS["noise"]
    members = gzip.compress(a) + gzip.compress(b)
    assert gzip.decompress(members) == a + b
    assert ours_decode(tmp_path, "gzip", members) == a + b
    ours = ours_encode(tmp_path, "gzip", 6, a) + ours_encode(tmp_path, "gzip", 1, b)
    assert gzip.decompress(ours) == a + b
    frames = zstandard.ZstdCompressor().compress(a) + zstandard.ZstdCompressor(level=3).compress(b)
    assert ours_decode(tmp_path, "zstd", frames) == a + b
    # A stream written without a content size in its frame header decodes too.
    stream = zstandard.ZstdCompressor(write_content_size=False).compressobj()
    unsized = stream.compress(a) + stream.flush()
    assert ours_decode(tmp_path, "zstd", unsized) == a


@pytest.mark.parametrize(
    "coding, stored, message",
    [
        ("zlib", PEER_ENCODE["deflate"](b"abc", 6), "invalid zlib header"),
        ("gzip", gzip.compress(b"abc")[:-4], "ends early"),
        ("gzip", gzip.compress(b"abc") + b"junk", "invalid gzip header"),
        ("zstd", zstandard.ZstdCompressor().compress(b"abc" * 1000)[:-5], "incomplete frame"),
        ("zstd", gzip.compress(b"abc"), "corrupt Zstandard stream"),
    ],
)
def test_broken_or_mislabelled_bytes_are_refused(tmp_path, coding, stored, message):
    with pytest.raises(ValueError, match=message):
        ours_decode(tmp_path, coding, stored)


def test_an_unknown_coding_name_is_refused(tmp_path):
    (tmp_path / "in").write_bytes(b"")
    run = tool("decode", "br", tmp_path / "in", tmp_path / "out")
    assert run.returncode == 1
    assert 'expected one of identity, gzip, zlib, deflate, zstd, got "br"' in run.stderr
