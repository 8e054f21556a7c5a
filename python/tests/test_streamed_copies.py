"""Copies between handles run through bounded buffers, whatever the length
of what they copy: local files, coded files and objects (moto) are copied
with the peak memory of a child process well under the content's size,
and the copy keeps its outcomes (the target old or new, never partly
written)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from kestrum._native import IOBase, LocalFile, S3File
from store_servers import TOOL, moto_server, run_tool

MIB = 1 << 20
# Large enough that holding the content once, or twice, passes the bound.
COPIED = 128 * MIB
BOUND = 64 * MIB

# Runs in a child: writes the source, copies it, and reports how far the
# process's peak memory rose above what it held before the copy.
PROBE = textwrap.dedent("""
    import gzip, json, os, sys
    from kestrum._native import IOBase, LocalFile, S3File

    source_kind, target_kind, folder, size, options = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), \\
        json.loads(sys.argv[5])
    block = os.urandom(32768).hex().encode()  # 64 KiB that codes to about half

    def pieces():
        for i in range(size // len(block)):
            yield b"%08d" % i + block[8:]

    def handle(kind, name):
        if kind == "local":
            return LocalFile(os.path.join(folder, name))
        if kind in ("gz", "zst"):
            return IOBase(os.path.join(folder, name + "." + kind))
        return S3File(options["bucket"] + name, options=options["store"])

    def write_source(name, size):
        chunks = (piece for piece, _ in zip(pieces(), range(size // len(block))))
        if source_kind == "local":
            with open(os.path.join(folder, name), "wb") as out:
                out.writelines(chunks)
        elif source_kind == "gz":
            with gzip.open(os.path.join(folder, name + ".gz"), "wb", compresslevel=1) as out:
                out.writelines(chunks)
        else:
            with S3File(options["bucket"] + name, options=options["store"]).open_output_stream() as out:
                out.writelines(chunks)

    # A small copy of the same kinds first: the libraries and codecs it
    # loads are the process's, not the copy's.
    write_source("small", 1 << 20)
    handle(source_kind, "small").copy_into(handle(target_kind, "small-copy"))
    write_source("source", size)

    def peak():
        return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM")) * 1024

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = peak()
    copied = handle(source_kind, "source").copy_into(handle(target_kind, "target"))
    growth = peak() - before
    print(json.dumps({"copied": copied, "growth": growth}))
""")


@pytest.fixture(scope="module")
def s3():
    if not TOOL.exists():
        pytest.skip("the native store tool is not built")
    with moto_server() as url:
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        done = run_tool("s3://any/", "mkbucket", "copies", options=list(options.items()))
        assert done.code == 0, done.err
        yield options


def probe(source, target, folder, options=None):
    done = subprocess.run([sys.executable, "-c", PROBE, source, target, str(folder), str(COPIED),
                           json.dumps(options or {})], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs /proc/self/clear_refs")
@pytest.mark.parametrize("source, target", [("local", "local"), ("local", "gz"), ("local", "zst"),
                                            ("gz", "local"), ("local", "s3"), ("s3", "local")])
def test_a_copy_holds_a_bounded_buffer_not_the_content(request, tmp_path, source, target):
    options = None
    if "s3" in (source, target):
        # Parts of 16 MiB from the first one on: what the store's upload holds
        # is one part, and the copy's own share is what the bound measures.
        store = {**request.getfixturevalue("s3"), "multipart_threshold": "16MiB", "part_size": "16MiB"}
        options = {"bucket": f"s3://copies/{tmp_path.name}/", "store": store}
    report = probe(source, target, tmp_path, options)
    assert report["copied"] == COPIED // 65536 * 65536
    assert report["growth"] <= BOUND, f"the copy's peak rose by {report['growth'] / MIB:.0f} MiB"
    if target == "local":
        assert os.path.getsize(tmp_path / "target") == report["copied"]
    elif target == "gz":
        assert IOBase(str(tmp_path / "target.gz")).read_digest() == LocalFile(str(tmp_path / "source")).read_digest()


def damaged_gzip(path, size):
    """A gzip file whose trailer is wrong: it decodes to `size` bytes, then fails."""
    import gzip
    stored = gzip.compress(os.urandom(size), compresslevel=1)
    path.write_bytes(stored[:-8] + bytes(8))


TARGETS = {
    "local": lambda folder, s3: LocalFile(str(folder / "target.bin")),
    "gz": lambda folder, s3: IOBase(str(folder / "target.txt.gz")),
    "zst": lambda folder, s3: IOBase(str(folder / "target.txt.zst")),
    "s3": lambda folder, s3: S3File(f"s3://copies/{folder.name}/target.bin", options=s3),
}


# A source that fails after megabytes have streamed into the target: the
# target keeps its old content and media type, and nothing of the copy stays
# beside it.
@pytest.mark.parametrize("target", list(TARGETS))
def test_a_copy_that_fails_midway_leaves_the_target_as_it_was(request, tmp_path, target):
    s3 = {**request.getfixturevalue("s3"), "multipart_threshold": "5MiB", "part_size": "5MiB"} if target == "s3" else None
    damaged_gzip(tmp_path / "source.bin.gz", 12 * MIB)
    TARGETS[target](tmp_path, s3).write_bytes(b"old content")
    before = sorted(os.listdir(tmp_path))
    handle = TARGETS[target](tmp_path, s3)
    media = handle.media_type
    with pytest.raises(OSError, match="checksum"):
        IOBase(str(tmp_path / "source.bin.gz")).copy_into(handle)
    assert handle.media_type == media
    assert TARGETS[target](tmp_path, s3).read_bytes() == b"old content"
    assert sorted(os.listdir(tmp_path)) == before


# Two handles on one file: the copy reads the file as it stands, never what
# the target stages, so the file keeps its bytes.
@pytest.mark.parametrize("name", ["same.bin", "same.txt.gz"])
def test_a_copy_onto_the_same_file_keeps_its_bytes(tmp_path, name):
    content = bytes(range(256)) * 8192
    IOBase(str(tmp_path / name)).write_bytes(content)
    assert IOBase(str(tmp_path / name)).copy_into(IOBase(str(tmp_path / name))) == len(content)
    assert IOBase(str(tmp_path / name)).read_bytes() == content
    assert sorted(os.listdir(tmp_path)) == [name]
