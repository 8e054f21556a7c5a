"""Bytes written through one storage handle kind and copied into another
read back unchanged across local files and paths, a foreign filesystem,
zip members, coded handles and page-cached handles. What lands on disk
opens in the peers (zipfile, gzip, zstandard), and every digest equals the
xxhash module's over the same bytes."""
import gzip
import itertools
import os
import zipfile

import pytest

zstandard = pytest.importorskip("zstandard")


def stored_by_peer(kind, folder, name):
    """What a peer reads of the content a kind left on disk (None: nothing on disk)."""
    path = folder / name
    if kind in ("file", "path", "buffered"):
        return path.read_bytes()
    if kind == "zip-member":
        with zipfile.ZipFile(folder / f"{name}.zip") as archive:
            assert archive.testzip() is None
            return archive.read(f"inner/{name}")
    if kind in ("gzip", "buffered-gzip"):
        return gzip.decompress((folder / f"{name}.gz").read_bytes())
    if kind == "zstd":
        return zstandard.ZstdDecompressor().decompressobj().decompress((folder / f"{name}.zst").read_bytes())
    return None


KINDS = ["buffer", "file", "path", "memory", "zip-member", "gzip", "zstd", "buffered", "buffered-gzip"]


# Empty content included: a whole write of no bytes still makes the resource.
CASES = [
    (source, target, size)
    for size in (0, 70_001)
    for source, target in itertools.product(KINDS, KINDS)
]


@pytest.mark.parametrize("source,target,size", CASES)
def test_round_trip_across_kinds_matches_the_peers(t, tmp_path, peer_digests, source, target, size):
    data = os.urandom(size // 2) + bytes(size - size // 2)
    got, source_digests, target_digests = t.handle_round_trip(source, target, str(tmp_path), data)
    assert got == data
    assert source_digests == peer_digests(data)
    assert target_digests == peer_digests(data)
    for kind, name in ((source, "source.bin"), (target, "target.bin")):
        on_disk = stored_by_peer(kind, tmp_path, name)
        if on_disk is not None:
            assert on_disk == data, kind
