"""Zip member reads through locations against Python's zipfile on the same
archive: whole reads (IOBase("file.zip#m").read_bytes() against
ZipFile(path).read("m")) and streamed reads in 1 MiB pieces (a cursor's
read(1 MiB) until the end against ZipFile(path).open("m").read(1 MiB)),
for stored and deflated members of 16, 64 and 256 MiB. The sides alternate pair by pair and each
ratio printed is the median of the per-pair ratios (kestrum / zipfile; below
1 means kestrum is faster); the cost per MiB of every read is printed for
each size to show that it stays flat.

  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/zip_read.py"""
import os
import pathlib
import random
import sys
import tempfile
import zipfile

from kestrum._native import IOBase
from rows_to_batches import paired

PIECE = 1 << 20


def content(mib):
    # Text-like bytes that DEFLATE shrinks about threefold.
    rng = random.Random(mib)
    words = [bytes(rng.choices(b"abcdefghijklmnopqrstuvwxyz0123456789 ,;\n", k=rng.randint(2, 12))) for _ in range(4096)]
    block = b" ".join(rng.choices(words, k=150_000))[: 1 << 20]
    return block * mib


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [16, 64, 256]
    per_mib = {}
    with tempfile.TemporaryDirectory() as folder:
        for mib in sizes:
            data = content(mib)
            for label, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
                path = os.path.join(folder, f"{label}-{mib}.zip")
                with zipfile.ZipFile(path, "w", compression=method) as zf:
                    zf.writestr("m", data)
                location = f"{pathlib.Path(path).as_uri()}#m"

                def ours_whole():
                    return IOBase(location).read_bytes()

                def peer_whole():
                    with zipfile.ZipFile(path) as zf:
                        return zf.read("m")

                def ours_streamed():
                    cursor = IOBase(location).cursor()
                    total = 0
                    while piece := cursor.read(PIECE):
                        total += len(piece)
                    return total

                def peer_streamed():
                    with zipfile.ZipFile(path) as zf, zf.open("m") as member:
                        total = 0
                        while piece := member.read(PIECE):
                            total += len(piece)
                        return total

                modes = [("whole", ours_whole, peer_whole), ("streamed", ours_streamed, peer_streamed)]
                assert ours_whole() == data
                assert ours_streamed() == peer_streamed() == len(data)
                pairs = 5 if mib >= 256 else 9
                for mode, ours, peer in modes:
                    ratio, ours_s, peer_s = paired(ours, peer, pairs)
                    per_mib[(label, mode, mib)] = ours_s / mib
                    print(f"{mib:4d} MiB {label:8s} {mode:8s} ratio {ratio:5.2f}  (ours {ours_s * 1e3:8.1f} ms, "
                          f"{ours_s * 1e3 / mib:6.2f} ms/MiB; zipfile {peer_s * 1e3:8.1f} ms, "
                          f"{peer_s * 1e3 / mib:6.2f} ms/MiB)")
                os.remove(path)
    for (label, mode) in sorted({(k[0], k[1]) for k in per_mib}):
        costs = [f"{mib} MiB {per_mib[(label, mode, mib)] * 1e3:.2f}" for mib in sizes if (label, mode, mib) in per_mib]
        print(f"ms per MiB, {label} {mode}: " + ", ".join(costs))


if __name__ == "__main__":
    main()
