"""Decoding gzip and Zstandard values against Python's gzip and zstandard
modules: the same stored bytes decoded by each side, timed pair by pair in
alternation and reported as the median of the per-pair ratios (kestrum /
peer; below 1 means kestrum is faster); a 10x larger value is checked to cost
about 10x.

The decoder is reached through the test-support module, so run with the
build's testing folder on the path:
  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/coding.py"""
import gzip
import random
import time

import zstandard

import _kestrum_testing as t
from rows_to_batches import paired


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


if __name__ == "__main__":
    main()
