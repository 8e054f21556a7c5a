"""The module's whole-value compression functions against Python's gzip,
zlib and zstandard modules on the same bytes: each side timed pair by pair in
alternation, reported as the median of the per-pair ratios (kestrum / peer;
below 1 means kestrum is faster); a 10x larger value is checked to cost about
10x. Encoders run at the same effective level on both sides.

  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/compression.py"""
import gzip
import zlib

import zstandard

from kestrum import _native as k
from coding import content
from rows_to_batches import paired


def main():
    zc = zstandard.ZstdCompressor(level=13)  # kestrum level 6 maps to Zstandard 13
    zd = zstandard.ZstdDecompressor()
    cases = {
        "gzip_dumps": (lambda b: k.gzip_dumps(b, 6), lambda b: gzip.compress(b, compresslevel=6, mtime=0)),
        "gzip_loads": (k.gzip_loads, gzip.decompress),
        "zlib_dumps": (lambda b: k.zlib_dumps(b, 6), lambda b: zlib.compress(b, 6)),
        "zlib_loads": (k.zlib_loads, zlib.decompress),
        "zstd_dumps": (lambda b: k.zstd_dumps(b, 6), zc.compress),
        "zstd_loads": (k.zstd_loads, zd.decompress),
    }
    encoded = {"gzip_loads": gzip.compress, "zlib_loads": zlib.compress, "zstd_loads": zc.compress}
    for name, (ours, peer) in cases.items():
        timings = {}
        for n in ((2 << 20, 20 << 20) if name != "zstd_loads" else (640 << 10, 6400 << 10, 64000 << 10)):
            plain = content(n)
            value = encoded[name](plain) if name in encoded else plain
            if name in encoded:
                assert ours(value) == plain
            pairs = 11 if n < (10 << 20) else 5 if n < (40 << 20) else 3
            ratio, t_ours, t_peer = paired(lambda: ours(value), lambda: peer(value), pairs)
            timings[n] = t_ours
            print(f"{name} {n >> 20} MiB: ratio {ratio:.2f} (ours {t_ours * 1e3:.1f} ms, peer {t_peer * 1e3:.1f} ms)")
        sizes = sorted(timings)
        print(f"{name} scaling 10x input: {timings[sizes[-1]] / timings[sizes[-2]]:.1f}x time")


if __name__ == "__main__":
    main()
