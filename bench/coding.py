"""Decoding gzip and Zstandard values against Python's gzip and zstandard
modules: the same stored bytes decoded by each side, timed pair by pair in
alternation and reported as the median of the per-pair ratios (kestrum /
peer; below 1 means kestrum is faster); a 10x larger value is checked to cost
about 10x.

Then the coded handles a user opens on a .gz or .zst file, at 16, 64 and
256 MiB of decoded content: the whole read (`IOBase(path).read_bytes()`
against `gzip.open(path).read()` and zstandard's stream reader) and the
streamed read (a cursor read in 1 MiB pieces against the peer's file object
read the same way, and IOBase.pstream_bytes in 1 MiB batches against the
same), each with its cost per MiB so that growth shows; for
Zstandard the whole read is also set against the peer's fastest whole read,
`zstandard.decompress(open(path).read())`. Peak RSS is printed after the
largest size.

The decoder is reached through the test-support module, so run with the
build's testing folder on the path:
  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/coding.py"""
import gzip
import os
import random
import resource
import sys
import tempfile

import zstandard

import _kestrum_testing as t
from kestrum._native import IOBase
from rows_to_batches import paired

MIB = 1 << 20


def content(n):
    rng = random.Random(1)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"%d" % 12345, b"ts=2026-12-18T00:00:00Z", b"\n"]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words) + b" "
    return bytes(out[:n])


def main():
    zd = zstandard.ZstdDecompressor()
    cases = {
        "gzip": (lambda b: gzip.compress(b, compresslevel=6), gzip.decompress),
        "zstd": (lambda b: zstandard.ZstdCompressor(level=3).compress(b), zd.decompress),
    }
    for name, (encode, peer_decode) in cases.items():
        timings = {}
        for n in (4 << 20, 40 << 20):
            plain = content(n)
            stored = encode(plain)
            assert t.decode_coded(name, stored) == plain
            pairs = 15 if n < (10 << 20) else 5
            ratio, ours, peer = paired(lambda: t.decode_coded(name, stored), lambda: peer_decode(stored), pairs)
            timings[n] = ours
            print(f"{name} decode {n >> 20} MiB: ratio {ratio:.2f} (ours {ours * 1e3:.1f} ms, peer {peer * 1e3:.1f} ms)")
        sizes = sorted(timings)
        print(f"{name} decode scaling 10x input: {timings[sizes[1]] / timings[sizes[0]]:.1f}x time")


def large_content(n):
    """n bytes of log-like text: one generated MiB, each further MiB a
    different rotation of it (so long values are quick to make)."""
    block = content(MIB)
    rng = random.Random(2)
    parts = []
    for _ in range(n // MIB):
        cut = rng.randrange(MIB)
        parts.append(block[cut:] + block[:cut])
    return b"".join(parts)


def read_pieces(f):
    total = 0
    while True:
        piece = f.read(MIB)
        if not piece:
            return total
        total += len(piece)


def handle_reads(sizes_mib):
    zc = zstandard.ZstdCompressor(level=3)
    zd = zstandard.ZstdDecompressor()
    codings = {
        "gzip": (".gz", lambda b: gzip.compress(b, compresslevel=6), lambda p: gzip.open(p, "rb")),
        "zstd": (".zst", zc.compress, lambda p: zd.stream_reader(open(p, "rb"), closefd=True)),
    }
    with tempfile.TemporaryDirectory() as folder:
        for name, (suffix, encode, peer_open) in codings.items():
            per_mib = {"whole": {}, "streamed": {}, "pstream_bytes": {}}
            for mib in sizes_mib:
                plain = large_content(mib * MIB)
                path = os.path.join(folder, f"{mib}.bin{suffix}")
                with open(path, "wb") as out:
                    out.write(encode(plain))
                del plain

                def peer_whole():
                    with peer_open(path) as f:
                        return f.read()

                def ours_streamed():
                    return read_pieces(IOBase(path).cursor())

                def ours_batches():
                    return sum(len(piece) for piece in IOBase(path).pstream_bytes(batch_size=MIB))

                def peer_streamed():
                    with peer_open(path) as f:
                        return read_pieces(f)

                assert ours_streamed() == peer_streamed() == mib * MIB
                def peer_one_shot():
                    with open(path, "rb") as f:
                        return zstandard.decompress(f.read())

                pairs = 7 if mib <= 16 else 3
                assert IOBase(path).read_bytes() == peer_whole()
                assert ours_batches() == mib * MIB
                runs = [("whole", lambda: IOBase(path).read_bytes(), peer_whole),
                        ("streamed", ours_streamed, peer_streamed),
                        ("pstream_bytes", ours_batches, peer_streamed)]
                if name == "zstd":
                    per_mib["whole vs one-shot"] = per_mib.get("whole vs one-shot", {})
                    runs.insert(1, ("whole vs one-shot", lambda: IOBase(path).read_bytes(), peer_one_shot))
                for way, ours, peer in runs:
                    ratio, t_ours, t_peer = paired(ours, peer, pairs)
                    per_mib[way][mib] = t_ours / mib
                    print(f"{name} {way} read {mib} MiB: ratio {ratio:.2f} "
                          f"(ours {t_ours * 1e3 / mib:.2f} ms/MiB, peer {t_peer * 1e3 / mib:.2f} ms/MiB)")
                os.remove(path)
            print(f"{name} peak RSS after {sizes_mib[-1]} MiB: "
                  f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10} MiB")
            for way, costs in per_mib.items():
                sizes = sorted(costs)
                if len(sizes) > 1:
                    growth = costs[sizes[-1]] / costs[sizes[0]]
                    print(f"{name} {way} read cost per MiB, {sizes[-1]} MiB over {sizes[0]} MiB: {growth:.2f}x")


if __name__ == "__main__":
    main()
    handle_reads([int(a) for a in sys.argv[1:]] or [2, 16, 128])
