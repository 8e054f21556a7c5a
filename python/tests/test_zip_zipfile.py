"""Zip archives cross-checked with Python's zipfile: what zipfile writes the
native archive code reads, what the native code writes zipfile reads and
tests, and refusals and failures leave clear errors and readable archives."""
import os
import pathlib
import random
import struct
import subprocess
import zipfile

import pytest

BUILD = pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR", "build"))
TOOL = BUILD / "core" / "kestrum_zip_check"


def tool(*args, check=True):
    if not TOOL.exists():
        pytest.skip("the native check tool is built only with the tests")
    done = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True)
    if check:
        assert done.returncode == 0, done.stderr
    return done


def hexed(key):
    return key.encode("utf-8").hex()


def content(size, seed=0):
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"\x00\x01\x02", b"zip"]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


def native_read(archive, key, tmp_path, offset=None):
    target = tmp_path / "out.bin"
    args = ["read", archive, hexed(key), target] + ([] if offset is None else [offset])
    tool(*args)
    return target.read_bytes()


def native_list(archive):
    rows = tool("list", archive).stdout.splitlines()
    return {bytes.fromhex(k).decode("utf-8"): int(size) for k, size, _method in (r.split("\t") for r in rows)}


MEMBERS = {
    "plain.txt": b"hello zip",
    "dir/nested/data.bin": content(300_000, 1),
    "caf\u00e9/\u65e5\u672c.txt": "unicode names".encode(),
    "empty": b"",
}


@pytest.mark.parametrize(
    "compression, force_zip64",
    [(zipfile.ZIP_STORED, False), (zipfile.ZIP_DEFLATED, False), (zipfile.ZIP_DEFLATED, True),
     (zipfile.ZIP_STORED, True)],
    ids=["stored", "deflate", "deflate-zip64", "stored-zip64"],
)
def test_archives_written_by_zipfile_mount_and_read(tmp_path, compression, force_zip64):
    archive = tmp_path / "peer.zip"
    with zipfile.ZipFile(archive, "w", compression=compression) as zf:
        zf.comment = b"archive comment"
        for name, data in MEMBERS.items():
            with zf.open(zipfile.ZipInfo(name, date_time=(2020, 5, 17, 10, 20, 30)), "w",
                         force_zip64=force_zip64) as f:
                f.write(data)
        zf.writestr("folder/", b"")
    assert native_list(archive) == {**{k: len(v) for k, v in MEMBERS.items()}, "folder/": 0}
    for name, data in MEMBERS.items():
        assert native_read(archive, name, tmp_path) == data
    big = MEMBERS["dir/nested/data.bin"]
    for offset in (1, 65_536, 200_001, len(big), len(big) + 5):
        assert native_read(archive, "dir/nested/data.bin", tmp_path, offset) == big[offset:]


def test_zip64_directory_of_many_members(tmp_path):
    archive = tmp_path / "many.zip"
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_STORED) as zf:
        for i in range(70_000):
            zf.writestr(f"m/{i}", b"")
        zf.writestr("last", b"the end")
    listed = native_list(archive)
    assert len(listed) == 70_001
    assert native_read(archive, "last", tmp_path) == b"the end"


@pytest.mark.parametrize("coding", ["stored", "deflate", "zstd"])
def test_archives_written_natively_pass_testzip(tmp_path, coding):
    archive = tmp_path / "ours.zip"
    for i, (name, data) in enumerate(MEMBERS.items()):
        source = tmp_path / f"src{i}"
        source.write_bytes(data)
        tool("write", archive, coding, hexed(name), source)
    # Rewrite one member, remove another, add a folder entry.
    replaced = tmp_path / "replaced"
    replaced.write_bytes(content(2_500_000, 7))
    tool("write", archive, coding, hexed("plain.txt"), replaced)
    tool("remove", archive, hexed("empty"))
    tool("folder", archive, hexed("made/here"))
    with zipfile.ZipFile(archive) as zf:
        names = set(zf.namelist())
        assert names == {"plain.txt", "dir/nested/data.bin", "caf\u00e9/\u65e5\u672c.txt", "made/here/"}
        if coding == "zstd":
            # zipfile knows no Zstandard method; the directory still reads.
            assert zf.getinfo("plain.txt").compress_type == 93
            return
        assert zf.testzip() is None
        assert zf.read("plain.txt") == replaced.read_bytes()
        assert zf.read("dir/nested/data.bin") == MEMBERS["dir/nested/data.bin"]
        info = zf.getinfo("caf\u00e9/\u65e5\u672c.txt")
        assert info.flag_bits & 0x800
        assert zf.getinfo("made/here/").is_dir()


def test_a_member_that_climbs_out_of_the_archive_is_refused(tmp_path):
    archive = tmp_path / "evil.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("ok.txt", b"fine")
        zf.writestr("../../etc/evil", b"bad")
    done = tool("read", archive, hexed("ok.txt"), tmp_path / "out", check=False)
    assert done.returncode == 1
    assert "expected a path inside the archive, got ../../etc/evil under" in done.stderr


def test_a_decompression_bomb_is_refused(tmp_path):
    archive = tmp_path / "bomb.zip"
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("bomb", bytes(200 << 20))
    assert archive.stat().st_size < 1 << 20
    # Zeros near DEFLATE's ceiling of 1,032 to 1 read as zipfile reads them.
    done = tool("read", archive, hexed("bomb"), tmp_path / "out", check=False)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out").read_bytes() == bytes(200 << 20)
    # A directory that claims more than DEFLATE can reach is a bomb.
    data = bytearray(archive.read_bytes())
    at = data.rindex(b"PK\x01\x02")
    (stored,) = struct.unpack_from("<I", data, at + 20)
    struct.pack_into("<I", data, at + 24, stored * 1100)
    archive.write_bytes(bytes(data))
    done = tool("read", archive, hexed("bomb"), tmp_path / "out", check=False)
    assert done.returncode == 1
    assert f"records {stored * 1100} bytes of content in {stored} stored bytes" in done.stderr
    assert "refused as a decompression bomb" in done.stderr

    # A directory that understates the size: decoding stops at the record.
    data = bytearray(archive.read_bytes())
    at = data.rindex(b"PK\x01\x02")
    struct.pack_into("<I", data, at + 24, 1000)
    archive.write_bytes(bytes(data))
    done = tool("read", archive, hexed("bomb"), tmp_path / "out", 0, check=False)
    assert done.returncode == 1
    assert "decodes past its recorded size of 1000 bytes" in done.stderr


@pytest.mark.parametrize("fail_after", [0, 1, 2, 3, 4])
def test_a_failed_write_back_leaves_the_stored_archive_readable(tmp_path, fail_after):
    archive = tmp_path / "stable.zip"
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("keep.txt", b"kept")
        zf.writestr("m", b"old content")
    source = tmp_path / "new"
    # Incompressible: the member reaches the file in several writes.
    source.write_bytes(random.Random(3).randbytes(3_000_000))
    done = tool("write", archive, "deflate", hexed("m"), source, fail_after, check=False)
    assert done.returncode == 1
    assert "injected failure" in done.stderr
    with zipfile.ZipFile(archive) as zf:
        assert zf.testzip() is None
        assert zf.read("m") == b"old content"
        assert zf.read("keep.txt") == b"kept"


class _Unseekable:
    """A write-only stream: zipfile then writes sizes in data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def write(self, b):
        self.data += b
        return len(b)

    def flush(self):
        pass


def test_members_with_data_descriptors_read_and_compact(tmp_path):
    sink = _Unseekable()
    with zipfile.ZipFile(sink, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for name, data in MEMBERS.items():
            zf.writestr(name, data)
    archive = tmp_path / "streamed.zip"
    archive.write_bytes(bytes(sink.data))
    with zipfile.ZipFile(archive) as zf:
        assert zf.getinfo("plain.txt").flag_bits & 0x08
    for name, data in MEMBERS.items():
        assert native_read(archive, name, tmp_path) == data
    tool("remove", archive, hexed("plain.txt"))
    with zipfile.ZipFile(archive) as zf:
        assert zf.testzip() is None
        assert set(zf.namelist()) == set(MEMBERS) - {"plain.txt"}
        for info in zf.infolist():
            assert not info.flag_bits & 0x08
        assert zf.read("dir/nested/data.bin") == MEMBERS["dir/nested/data.bin"]


def test_names_the_directory_normalises_are_written_back_as_stored(tmp_path):
    # The local headers keep the stored name: a write-back that renamed the
    # central records would leave every other reader two names per member.
    archive = tmp_path / "names.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr("./x//y.txt", b"kept name")
        zf.writestr("gone", b"removed below")
    source = tmp_path / "src"
    source.write_bytes(b"new")
    tool("write", archive, "deflate", hexed("new.txt"), source)
    tool("remove", archive, hexed("gone"))
    with zipfile.ZipFile(archive) as zf:
        assert sorted(zf.namelist()) == ["./x//y.txt", "new.txt"]
        assert zf.testzip() is None
        assert zf.read("./x//y.txt") == b"kept name"
    assert native_read(archive, "x/y.txt", tmp_path) == b"kept name"
