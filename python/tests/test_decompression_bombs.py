"""Compressed content reads whole however long it is, whatever its name, and a
decompression bomb is refused by how far the whole stream expands, whatever
sizes its frames state, on every read path (whole reads, cursors, streams,
digests, copies) of gzip and Zstandard files and of zip members. DEFLATE
cannot pass 1,032 to 1, the bound: its runs of one byte, which gzip and
zipfile read, read here too."""
import gzip
import random
import struct
import zipfile
import zlib

import pytest

import kestrum._native as native
from kestrum._native import IOBase

zstandard = pytest.importorskip("zstandard")

FLOOR = 64 << 20
RATIO = 1032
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


def stated_zero_frames(frames, stated):
    """Zstandard frames of RLE blocks of zeros, each stating `stated` bytes
    in its header and decoding to them, from 4 bytes per 128 KiB."""
    frame = b"\x28\xb5\x2f\xfd\xc0" + bytes([(17 - 10) << 3]) + struct.pack("<Q", stated)
    blocks, left = [], stated
    while left:
        n = min(left, 1 << 17)
        left -= n
        blocks.append(((1 if left == 0 else 0) | 1 << 1 | n << 3).to_bytes(3, "little") + b"\0")
    return (frame + b"".join(blocks)) * frames


def zstd_bomb(path):
    encoder = zstandard.ZstdCompressor(level=3).compressobj()
    zeros = bytes(1 << 20)
    path.write_bytes(b"".join(encoder.compress(zeros) for _ in range(BOMB >> 20)) + encoder.flush())
    return IOBase(str(path))


def zstd_stated_frames(path):
    # Frames that each state less than the floor, which pass it together.
    path.write_bytes(stated_zero_frames(4, BOMB // 4))
    return IOBase(str(path))


def zstd_stated_4gib(path):
    # One frame of 131 KB stating (and holding) 4 GiB: never allocated.
    path.write_bytes(stated_zero_frames(1, 4 << 30))
    return IOBase(str(path))


BOMBS = {"zstd": (zstd_bomb, "bomb.csv.zst"), "zstd-stated-frames": (zstd_stated_frames, "frames.csv.zst"),
         "zstd-stated-4GiB": (zstd_stated_4gib, "claim.bin.zst")}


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
    assert (tmp_path / name).stat().st_size * RATIO < BOMB
    with pytest.raises((ValueError, OSError), match="refused as a decompression bomb") as refused:
        PATHS[path](place, tmp_path)
    # Refused soon after the floor, long before the end of the content.
    decoded = int(str(refused.value).split(" decodes to ")[1].split(" ")[0])
    assert FLOOR < decoded < FLOOR + (16 << 20)


# Runs of one byte near DEFLATE's own ceiling, past the floor: gzip files of
# every level and zip members (whose recorded sizes claim them), as gzip and
# zipfile read them.
def gzip_run(level):
    def make(path):
        path.write_bytes(gzip.compress(bytes(BOMB), compresslevel=level))
        return IOBase(str(path))
    return make


def zip_run(path):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf, zf.open("zeros", "w") as member:
        zeros = bytes(1 << 20)
        for _ in range(BOMB >> 20):
            member.write(zeros)
    assert zipfile.ZipFile(path).read("zeros") == bytes(BOMB)
    return IOBase(f"{path.as_uri()}#zeros")


DEFLATE_RUNS = {"gzip-6": (gzip_run(6), "zeros.bin.gz"), "gzip-9": (gzip_run(9), "zeros.txt.gz"),
                "zip": (zip_run, "zeros.zip")}
COUNTED = {
    "whole": lambda got: len(got),
    "cursor": lambda got: got,
    "stream": lambda got: got,
    "digest": lambda got: BOMB if str(got) == str(IOBase.from_bytes(bytes(BOMB)).read_digest()) else -1,
    "copy": lambda got: got,
}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("run", DEFLATE_RUNS)
def test_a_deflate_run_reads_whole_on_every_path(tmp_path, run, path):
    make, name = DEFLATE_RUNS[run]
    place = make(tmp_path / name)
    assert BOMB / (tmp_path / name).stat().st_size > 1000
    if path == "copy":
        target = tmp_path / "copy.bin"
        assert place.copy_into(IOBase(target.as_uri())) == BOMB
        assert target.read_bytes() == bytes(BOMB)
        return
    assert COUNTED[path](PATHS[path](place, tmp_path)) == BOMB


def encoded_zeros(coding, size):
    zeros = bytes(1 << 20)
    if coding == "zstd-stated":
        return stated_zero_frames(size // (16 << 20), 16 << 20)
    if coding == "zstd":
        encoder = zstandard.ZstdCompressor(level=3).compressobj()
    else:
        encoder = zlib.compressobj(9, zlib.DEFLATED, {"gzip": 31, "zlib": 15, "deflate": -15}[coding])
    return b"".join(encoder.compress(zeros) for _ in range(size >> 20)) + encoder.flush()


LOADS = {"gzip": "gzip_loads", "zlib": "zlib_loads", "deflate": "zlib_loads_raw", "zstd": "zstd_loads",
         "zstd-stated": "zstd_loads"}


@pytest.mark.parametrize("coding", ["zstd", "zstd-stated"])
def test_the_loads_functions_refuse_a_bomb_past_the_floor(coding):
    loads = getattr(native, LOADS[coding])
    with pytest.raises(ValueError, match="refused as a decompression bomb"):
        loads(encoded_zeros(coding, FLOOR + (32 << 20)))
    # The same zeros up to the floor are content like any other.
    assert loads(encoded_zeros(coding, FLOOR)) == bytes(FLOOR)


@pytest.mark.parametrize("coding", ["gzip", "zlib", "deflate"])
def test_the_loads_functions_read_deflate_runs_past_the_floor(coding):
    stored = encoded_zeros(coding, FLOOR + (32 << 20))
    assert (FLOOR + (32 << 20)) / len(stored) > 1000
    assert getattr(native, LOADS[coding])(stored) == bytes(FLOOR + (32 << 20))


# ---- Stated sizes ------------------------------------------------------------------------------

STATED = FLOOR + (16 << 20)  # past the floor, far past 1,032 to 1 as Zstandard
REPETITIVE = {
    "zeros": lambda: bytes(STATED),
    "one-row": lambda: (b"2026-12-29,ACME,101.25,300,XNAS\n" * (STATED // 32 + 1))[:STATED],
}


# A Zstandard frame that states its content size is held to the expansion
# bound like one that states nothing: the size it states is a claim.
@pytest.mark.parametrize("level", [1, 3, 19])
@pytest.mark.parametrize("content", REPETITIVE)
def test_a_frame_that_states_its_size_is_held_to_the_bound(tmp_path, content, level):
    data = REPETITIVE[content]()
    path = tmp_path / "data.csv.zst"
    path.write_bytes(zstandard.ZstdCompressor(level=level, write_content_size=True).compress(data))
    assert zstandard.get_frame_parameters(path.read_bytes()).content_size == len(data)
    assert len(data) / path.stat().st_size > RATIO
    place = IOBase(str(path))
    for read in (lambda: place.read_bytes(), lambda: sum(len(p) for p in place.pstream_bytes(batch_size=8 << 20)),
                 lambda: native.zstd_loads(path.read_bytes())):
        with pytest.raises((ValueError, OSError), match="refused as a decompression bomb"):
            read()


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
