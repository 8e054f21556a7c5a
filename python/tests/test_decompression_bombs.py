"""Compressed content reads whole however long it is, whatever its name, and a
decompression bomb is refused by how far it expands, on every read path
(whole reads, cursors, streams, digests, copies) of gzip and Zstandard files
and of zip members."""
import gzip
import random
import zipfile
import zlib

import pytest

import kestrum._native as native
from kestrum._native import IOBase

zstandard = pytest.importorskip("zstandard")

FLOOR = 64 << 20
OLD = b"the target's old bytes"


@pytest.fixture(scope="module")
def ordinary():
    """72 MiB of log-like text that compresses some 60 to 90 times: past the
    64 MiB a bomb may reach freely, yet nothing like a bomb."""
    rng = random.Random(7)
    lines = [bytes(rng.randrange(97, 123) for _ in range(40)) + b"\n" for _ in range(2)]
    block = b"".join(rng.choice(lines) for _ in range(8 << 20 >> 5))[: 8 << 20]
    return block * 9


def gzip_value(data):
    return gzip.compress(data, compresslevel=6)


def zstd_value(data):
    return zstandard.ZstdCompressor(level=3).compress(data)


@pytest.mark.parametrize(
    "name",
    ["x.txt.zst", "x.csv.zst", "x.json.zst", "x.bin.zst", "x.zst", "x.csv.gz", "x.txt.gz", "x.gz"],
)
def test_a_long_compressed_file_reads_whole_whatever_its_name(tmp_path, ordinary, name):
    path = tmp_path / name
    path.write_bytes((zstd_value if name.endswith(".zst") else gzip_value)(ordinary))
    assert len(ordinary) / path.stat().st_size > 50
    got = IOBase(str(path)).read_bytes()
    assert len(got) == len(ordinary) and got == ordinary


@pytest.mark.parametrize("compression", [zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED], ids=["deflated", "stored"])
def test_a_long_zip_member_reads_whole(tmp_path, ordinary, compression):
    archive = tmp_path / "long.zip"
    with zipfile.ZipFile(archive, "w", compression=compression) as zf:
        zf.writestr("data.csv", ordinary)
    got = IOBase(f"{archive.as_uri()}#data.csv").read_bytes()
    assert len(got) == len(ordinary) and got == ordinary


@pytest.mark.parametrize("coding", ["gzip", "zlib", "deflate", "zstd"])
def test_the_loads_functions_answer_long_values(ordinary, coding):
    dumps = getattr(native, {"gzip": "gzip_dumps", "zlib": "zlib_dumps", "deflate": "zlib_dumps_raw",
                             "zstd": "zstd_dumps"}[coding])
    loads = getattr(native, {"gzip": "gzip_loads", "zlib": "zlib_loads", "deflate": "zlib_loads_raw",
                             "zstd": "zstd_loads"}[coding])
    assert loads(dumps(ordinary, 1)) == ordinary


# ---- Bombs -------------------------------------------------------------------------------------

BOMB = 192 << 20  # decoded bytes: three times the floor


def gzip_bomb(path):
    # Many members of zeros one after another: one gzip value, as gzip and
    # this system read it, some 1,000 times smaller than its content.
    member = gzip.compress(bytes(1 << 20), compresslevel=9)
    path.write_bytes(member * (BOMB >> 20))
    return IOBase(str(path))


def zstd_bomb(path):
    encoder = zstandard.ZstdCompressor(level=3).compressobj()
    zeros = bytes(1 << 20)
    path.write_bytes(b"".join(encoder.compress(zeros) for _ in range(BOMB >> 20)) + encoder.flush())
    return IOBase(str(path))


def zip_bomb(path):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf, zf.open("bomb", "w") as member:
        zeros = bytes(1 << 20)
        for _ in range(BOMB >> 20):
            member.write(zeros)
    return IOBase(f"{path.as_uri()}#bomb")


BOMBS = {"gzip": (gzip_bomb, "bomb.txt.gz"), "zstd": (zstd_bomb, "bomb.csv.zst"), "zip": (zip_bomb, "bomb.zip")}


def read_cursor(place, tmp_path):
    cursor = place.cursor()
    total = 0
    while chunk := cursor.read(8 << 20):
        total += len(chunk)
    return total


def read_copy(place, tmp_path):
    target = tmp_path / "copy.bin"
    target.write_bytes(OLD)
    try:
        return place.copy_into(IOBase(target.as_uri()))
    finally:
        assert target.read_bytes() == OLD, "a refused copy leaves its target as it was"


PATHS = {
    "whole": lambda place, tmp_path: place.read_bytes(),
    "cursor": read_cursor,
    "stream": lambda place, tmp_path: sum(len(piece) for piece in place.pstream_bytes(batch_size=8 << 20)),
    "digest": lambda place, tmp_path: place.read_digest(),
    "copy": read_copy,
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("bomb", BOMBS)
def test_a_bomb_is_refused_on_every_path(tmp_path, bomb, path):
    make, name = BOMBS[bomb]
    place = make(tmp_path / name)
    assert (tmp_path / name).stat().st_size * 500 < BOMB
    with pytest.raises((ValueError, OSError), match="refused as a decompression bomb") as refused:
        PATHS[path](place, tmp_path)
    if bomb != "zip":
        # Refused soon after the floor, long before the end of the content.
        decoded = int(str(refused.value).split(" decodes to ")[1].split(" ")[0])
        assert FLOOR < decoded < FLOOR + (16 << 20)


def encoded_zeros(coding, size):
    zeros = bytes(1 << 20)
    if coding == "zstd":
        encoder = zstandard.ZstdCompressor(level=3).compressobj()
    else:
        encoder = zlib.compressobj(9, zlib.DEFLATED, {"gzip": 31, "zlib": 15, "deflate": -15}[coding])
    return b"".join(encoder.compress(zeros) for _ in range(size >> 20)) + encoder.flush()


LOADS = {"gzip": "gzip_loads", "zlib": "zlib_loads", "deflate": "zlib_loads_raw", "zstd": "zstd_loads"}


@pytest.mark.parametrize("coding", LOADS)
def test_the_loads_functions_refuse_a_bomb_past_the_floor(coding):
    loads = getattr(native, LOADS[coding])
    with pytest.raises(ValueError, match="refused as a decompression bomb"):
        loads(encoded_zeros(coding, FLOOR + (32 << 20)))
    # The same zeros up to the floor are content like any other.
    assert loads(encoded_zeros(coding, FLOOR)) == bytes(FLOOR)


# ---- Stated sizes ------------------------------------------------------------------------------

STATED = FLOOR + (16 << 20)  # past the floor, far past 500 to 1 as Zstandard
REPETITIVE = {
    "zeros": lambda: bytes(STATED),
    "one-row": lambda: (b"2026-12-29,ACME,101.25,300,XNAS\n" * (STATED // 32 + 1))[:STATED],
}


# A Zstandard frame that states its content size reads whole whatever its
# ratio (logs and sparse files are this repetitive); only frames that state
# nothing are held to the expansion bound.
@pytest.mark.parametrize("level", [1, 3, 19])
@pytest.mark.parametrize("content", REPETITIVE)
def test_a_frame_that_states_its_size_reads_whole_whatever_its_ratio(tmp_path, content, level):
    data = REPETITIVE[content]()
    path = tmp_path / "data.csv.zst"
    path.write_bytes(zstandard.ZstdCompressor(level=level, write_content_size=True).compress(data))
    assert zstandard.get_frame_parameters(path.read_bytes()).content_size == len(data)
    assert len(data) / path.stat().st_size > 500
    place = IOBase(str(path))
    assert place.read_bytes() == data
    assert sum(len(piece) for piece in place.pstream_bytes(batch_size=8 << 20)) == len(data)
    assert native.zstd_loads(path.read_bytes()) == data


def lying_frame(data, stated):
    """A frame of `data` whose header states `stated` bytes instead."""
    frame = bytearray(zstandard.ZstdCompressor(level=3, write_content_size=True).compress(data))
    descriptor = frame[4]
    assert descriptor >> 6 == 2, "a four-byte content size"
    at = 5 + (0 if descriptor & 0x20 else 1) + (0, 1, 2, 4)[descriptor & 3]
    frame[at:at + 4] = stated.to_bytes(4, "little")
    return bytes(frame)


# A frame whose decoded bytes run past the size it states is refused there,
# on every path.
@pytest.mark.parametrize("path", ["whole", "cursor", "stream", "digest"])
def test_a_frame_that_lies_about_its_size_is_refused(tmp_path, path):
    bomb = tmp_path / "bomb.csv.zst"
    bomb.write_bytes(lying_frame(bytes(STATED), 1 << 20))
    with pytest.raises((ValueError, OSError), match="past its stated 1048576 bytes|corrupt Zstandard stream"):
        PATHS[path](IOBase(str(bomb)), tmp_path)
