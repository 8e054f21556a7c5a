"""Zip members read through locations are held to what their records say,
on every read path, with Python's zipfile as the reference: damaged or lying
members are refused, names other readers would read differently are not
written, and decoded content reads whole unless its records claim a bomb."""
import io
import random
import re
import struct
import zipfile

import pytest

from kestrum._native import IOBase

CAP = 64 << 20


def build(members, compression=zipfile.ZIP_STORED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression=compression) as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return bytearray(out.getvalue())


def central(data, name):
    """The position of the central record of `name`."""
    at = data.index(b"PK\x01\x02")
    while True:
        (length,) = struct.unpack_from("<H", data, at + 28)
        if bytes(data[at + 46:at + 46 + length]) == name.encode():
            return at
        at = data.index(b"PK\x01\x02", at + 4)


def flip_crc(data, name):
    at = central(data, name) + 16
    struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] ^ 1)


def record_sizes(data, name, compressed=None, uncompressed=None):
    at = central(data, name)
    if compressed is not None:
        struct.pack_into("<I", data, at + 20, compressed)
    if uncompressed is not None:
        struct.pack_into("<I", data, at + 24, uncompressed)


def rename_local(data, name, other):
    assert len(other) == len(name)
    at = data.index(b"PK\x03\x04")
    while bytes(data[at + 30:at + 30 + len(name)]) != name.encode():
        at = data.index(b"PK\x03\x04", at + 4)
    data[at + 30:at + 30 + len(name)] = other.encode()


TEXT = bytes(range(256)) * 40


def stored_crc():
    data = build({"m": TEXT})
    flip_crc(data, "m")
    return data


def stored_size():
    # Stored bytes recorded far past the member: they would run into the
    # central directory's own records.
    data = build({"m": TEXT})
    record_sizes(data, "m", 0xFFFFFFFE, 0xFFFFFFFE)
    return data


def deflated_crc():
    data = build({"m": TEXT}, zipfile.ZIP_DEFLATED)
    flip_crc(data, "m")
    return data


def deflated_runs_on():
    # The record says 1,000 bytes; the stream decodes to 2 MiB.
    data = build({"m": bytes(2 << 20)}, zipfile.ZIP_DEFLATED)
    record_sizes(data, "m", uncompressed=1000)
    return data


def deflated_cut_short():
    # The record gives the stream 20 bytes: decoding stops at them.
    data = build({"m": TEXT}, zipfile.ZIP_DEFLATED)
    record_sizes(data, "m", compressed=20)
    return data


def local_name_differs():
    data = build({"m": TEXT})
    rename_local(data, "m", "n")
    return data


FAULTS = {
    "stored-crc": stored_crc,
    "stored-size": stored_size,
    "deflated-crc": deflated_crc,
    "deflated-runs-on": deflated_runs_on,
    "deflated-cut-short": deflated_cut_short,
    "local-name-differs": local_name_differs,
}


def read_whole(place, tmp_path):
    return place.read_bytes()


def read_cursor(place, tmp_path):
    cursor = place.cursor()
    out = bytearray()
    while chunk := cursor.read(1 << 16):
        out += chunk
    return bytes(out)


def read_stream(place, tmp_path):
    return b"".join(place.pstream_bytes())


def read_digest(place, tmp_path):
    return place.read_digest()


def read_copy(place, tmp_path):
    target = IOBase((tmp_path / "copy.bin").as_uri())
    return place.copy_into(target)


PATHS = {"whole": read_whole, "cursor": read_cursor, "stream": read_stream, "digest": read_digest, "copy": read_copy}


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("fault", FAULTS)
def test_a_damaged_or_lying_member_is_refused_on_every_path(tmp_path, fault, path):
    archive = tmp_path / "faulty.zip"
    archive.write_bytes(bytes(FAULTS[fault]()))
    with zipfile.ZipFile(archive) as zf, pytest.raises((zipfile.BadZipFile, EOFError)):
        zf.read("m")
    with pytest.raises((ValueError, OSError), match="member m"):
        PATHS[path](IOBase(f"{archive.as_uri()}#m"), tmp_path)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED], ids=["stored", "deflated"])
def test_a_sound_member_reads_the_same_on_every_path(tmp_path, compression, path):
    content = TEXT * 300
    archive = tmp_path / "sound.zip"
    archive.write_bytes(bytes(build({"m": content, "other": b"x"}, compression)))
    got = PATHS[path](IOBase(f"{archive.as_uri()}#m"), tmp_path)
    if path == "copy":
        assert got == len(content)
        got = (tmp_path / "copy.bin").read_bytes()
    if path == "digest":
        plain = tmp_path / "plain.bin"
        plain.write_bytes(content)
        content = IOBase(plain.as_uri()).read_digest()
    assert got == content


@pytest.mark.parametrize("path", PATHS)
def test_a_member_within_its_expansion_bound_reads_on_every_path_whatever_its_runs(tmp_path, path):
    # 80 MiB of zeros, then 256 KiB that do not compress: some 250 to 1 in
    # all, though the zeros alone run past the floor at 1,000 to 1.
    content = bytes(CAP + (16 << 20)) + random.Random(9).randbytes(256 << 10)
    archive = tmp_path / "runs.zip"
    archive.write_bytes(bytes(build({"m": content}, zipfile.ZIP_DEFLATED)))
    assert len(content) / archive.stat().st_size < 500
    got = PATHS[path](IOBase(f"{archive.as_uri()}#m"), tmp_path)
    if path == "copy":
        assert got == len(content)
        got = (tmp_path / "copy.bin").read_bytes()
    if path == "digest":
        plain = tmp_path / "plain.bin"
        plain.write_bytes(content)
        content = IOBase(plain.as_uri()).read_digest()
    assert got == content


def test_a_file_beside_a_folder_of_the_same_name_reads_as_the_file(tmp_path):
    archive = tmp_path / "both.zip"
    archive.write_bytes(bytes(build({"a": b"the file a", "a/b.txt": b"below"})))
    place = IOBase(f"{archive.as_uri()}#a")
    assert place.read_bytes() == b"the file a"
    assert place.cursor().read() == b"the file a"
    assert IOBase(f"{archive.as_uri()}#a/b.txt").read_bytes() == b"below"


@pytest.mark.parametrize(
    "fragment",
    ["nul%00x.txt", "C:%5Cevil.txt", "sub/a%5Cb.txt"],
    ids=["nul", "backslash", "backslash-below"],
)
def test_names_other_readers_would_read_differently_are_not_written(tmp_path, fragment):
    archive = tmp_path / "names.zip"
    archive.write_bytes(bytes(build({"keep.txt": b"kept"})))
    with pytest.raises((ValueError, OSError)):
        IOBase(f"{archive.as_uri()}#{fragment}").write_bytes(b"content")
    with zipfile.ZipFile(archive) as zf:
        assert zf.namelist() == ["keep.txt"]
        assert zf.read("keep.txt") == b"kept"


# A name given with a trailing "/" is a folder of the archive, never a file:
# a whole write first adds the folder's directory entry, then refuses any
# bytes with the folder's refusal (the entry stays); empty content is the
# entry alone. No member of the name without the "/" is made.
@pytest.mark.parametrize("data", [b"content", b""], ids=["bytes", "empty"])
def test_a_whole_write_to_a_folder_name_adds_its_entry_and_refuses_bytes(tmp_path, data):
    archive = tmp_path / "names.zip"
    archive.write_bytes(bytes(build({"keep.txt": b"kept"})))
    folder = IOBase(f"{archive.as_uri()}#dir/")
    if data:
        with pytest.raises(IsADirectoryError, match=re.escape(
                f"expected a file to write 7 bytes into, got the directory {archive.as_uri()}#dir")):
            folder.write_bytes(data)
    else:
        folder.write_bytes(data)
    with zipfile.ZipFile(archive) as zf:
        assert sorted(zf.namelist()) == ["dir/", "keep.txt"]
        assert zf.read("keep.txt") == b"kept" and zf.getinfo("dir/").is_dir()


def test_central_records_sharing_one_local_entry_are_not_read_as_members(tmp_path):
    data = build({"x000": b"the one member"})
    first = central(data, "x000")
    end = data.index(b"PK\x05\x06")
    record = bytes(data[first:end])
    records = b"".join(record[:46] + f"x{i:03d}".encode() + record[50:] for i in range(200))
    tail = bytearray(data[end:])
    struct.pack_into("<HHII", tail, 8, 200, 200, len(records), first)
    archive = tmp_path / "shared.zip"
    archive.write_bytes(bytes(data[:first]) + records + bytes(tail))
    with zipfile.ZipFile(archive) as zf:
        assert len(zf.namelist()) == 200
        with pytest.raises(zipfile.BadZipFile):
            zf.read("x007")
    assert IOBase(f"{archive.as_uri()}#x000").read_bytes() == b"the one member"
    for name in ("x001", "x007", "x199"):
        with pytest.raises((ValueError, OSError), match=f"member {name}"):
            IOBase(f"{archive.as_uri()}#{name}").read_bytes()


def test_decoded_content_past_the_floor_reads_whole_unless_it_claims_a_bomb(tmp_path):
    size = CAP + (16 << 20)
    # Rows that repeat in no fixed period: some 30 to 1 in DEFLATE.
    rng = random.Random(5)
    rows = [bytes(rng.randrange(97, 123) for _ in range(40)) + b"\n" for _ in range(8)]
    block = b"".join(rng.choice(rows) for _ in range(1 << 16))
    content = (block * (size // len(block) + 1))[:size]
    archive = tmp_path / "long.zip"
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("long", content)
        zf.writestr("zeros", bytes(size))
    long = IOBase(f"{archive.as_uri()}#long")
    assert long.read_bytes() == content
    assert read_cursor(long, tmp_path) == content
    # 80 MiB of zeros in some 80 KB, near DEFLATE's own ceiling of 1,032 to
    # 1: content like any other, read whole on every path, as zipfile reads it.
    zeros = IOBase(f"{archive.as_uri()}#zeros")
    assert zipfile.ZipFile(archive).read("zeros") == bytes(size)
    expected = {"whole": bytes(size), "cursor": bytes(size), "stream": bytes(size),
                "digest": str(IOBase.from_bytes(bytes(size)).read_digest()), "copy": size}
    for name, path in PATHS.items():
        got = path(zeros, tmp_path)
        assert (str(got) if name == "digest" else got) == expected[name], name
    # Recorded sizes that claim more than DEFLATE can expand the stored bytes
    # to are a bomb, refused on every path before any decoding.
    data = bytearray(archive.read_bytes())
    at = central(data, "zeros")
    (stored,) = struct.unpack_from("<I", data, at + 20)
    record_sizes(data, "zeros", uncompressed=stored * 1033)
    claims = tmp_path / "claims.zip"
    claims.write_bytes(bytes(data))
    bomb = IOBase(f"{claims.as_uri()}#zeros")
    for path in PATHS.values():
        with pytest.raises((ValueError, OSError), match="refused as a decompression bomb"):
            path(bomb, tmp_path)


def test_a_stored_member_past_the_cap_reads_whole(tmp_path):
    content = TEXT * ((CAP // len(TEXT)) + 10)
    archive = tmp_path / "large.zip"
    archive.write_bytes(bytes(build({"large": content})))
    assert IOBase(f"{archive.as_uri()}#large").read_bytes() == content


def test_a_wrong_directory_offset_is_named_in_the_refusal(tmp_path):
    data = build({"m": b"content"})
    end = data.index(b"PK\x05\x06")
    struct.pack_into("<I", data, end + 16, 0x7FFFFFFF)
    archive = tmp_path / "offset.zip"
    archive.write_bytes(bytes(data))
    with pytest.raises((ValueError, OSError), match="recorded offset of 2147483647"):
        IOBase(f"{archive.as_uri()}#m").read_bytes()
