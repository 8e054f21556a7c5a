"""Appends of 100 bytes to a local coded file: IOBase(path).append_bytes(data)
(a new handle each time) on a .gz file against gzip.open(path, 'ab').write,
and on a .zst file against appending a frame of zstandard's one-shot
compressor (made for the call, at the level a coded handle writes) with
open(path, 'ab'). The files hold 1, 10 and 100 MiB of log lines before the
appends (written by the peer); an append adds one gzip member or Zstandard
frame and costs what it writes, so the ratio stays flat in the content's
size. The sides alternate pair by pair; each ratio printed is the median of
the per-pair ratios (kestrum / peer; below 1 means kestrum is faster) with
the spread of the middle half. The first append of a process to a file it
has not written counts the content once; it is timed apart.

  PYTHONPATH=build/pkg .venv/bin/python bench/coded_append.py"""
import gzip
import os
import statistics
import tempfile
import time

import zstandard

from kestrum._native import IOBase

PAIRS = 201
DATA = b"x" * 99 + b"\n"


def lines(mib):
    line = b"2024-05-01T12:00:00.000Z INFO request served in 12 ms from host-%06d\n"
    count = (mib << 20) // len(line % 0)
    return b"".join(line % (i % 1_000_000) for i in range(count))


def pairs_of(ours, peer, pairs):
    ratios, a, b = [], [], []
    for i in range(pairs):
        first, second = (ours, peer) if i % 2 == 0 else (peer, ours)
        t0 = time.perf_counter()
        first()
        t1 = time.perf_counter()
        second()
        t2 = time.perf_counter()
        t_ours, t_peer = (t1 - t0, t2 - t1) if i % 2 == 0 else (t2 - t1, t1 - t0)
        ratios.append(t_ours / t_peer)
        a.append(t_ours)
        b.append(t_peer)
    q = statistics.quantiles(ratios, n=4)
    return statistics.median(ratios), q[0], q[2], statistics.median(a), statistics.median(b)


def main():
    print(f"load average {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} cores")
    ratios = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("KESTRUM_BENCH_DIR")) as folder:
        for mib in (1, 10, 100):
            content = lines(mib)
            for ext in ("gz", "zst"):
                ours_path = os.path.join(folder, f"ours-{mib}.log.{ext}")
                peer_path = os.path.join(folder, f"peer-{mib}.log.{ext}")
                stored = gzip.compress(content) if ext == "gz" else zstandard.ZstdCompressor().compress(content)
                for path in (ours_path, peer_path):
                    with open(path, "wb") as out:
                        out.write(stored)

                t0 = time.perf_counter()
                first = IOBase(ours_path).append_bytes(DATA)
                first_s = time.perf_counter() - t0
                assert first == len(content)

                def ours():
                    IOBase(ours_path).append_bytes(DATA)

                if ext == "gz":
                    def peer():
                        with gzip.open(peer_path, "ab") as out:
                            out.write(DATA)
                else:
                    def peer():
                        with open(peer_path, "ab") as out:
                            out.write(zstandard.ZstdCompressor(level=13).compress(DATA))

                ratio, low, high, ours_s, peer_s = pairs_of(ours, peer, PAIRS)
                ratios[(ext, mib)] = ratio
                print(f"{mib:4d} MiB .{ext:3s} append_bytes(100 B) ratio {ratio:5.2f} [{low:.2f}-{high:.2f}]  "
                      f"(ours {ours_s * 1e6:6.1f} us, peer {peer_s * 1e6:6.1f} us; first append {first_s * 1e3:.1f} ms)",
                      flush=True)
                assert IOBase(ours_path).size == len(content) + (PAIRS + 1) * len(DATA)
    for ext in ("gz", "zst"):
        print(f".{ext}: ratio at 100 MiB over the ratio at 1 MiB: {ratios[(ext, 100)] / ratios[(ext, 1)]:.2f}")


if __name__ == "__main__":
    main()
