"""Hashing against the xxhash module: one-shot and streamed digests of the
same buffers, timed pair by pair in alternation (kestrum, then the peer,
then kestrum ...) and reported as the median of the per-pair ratios
(kestrum / peer; below 1 means kestrum is faster). A 10x larger input is
checked to cost about 10x. The machine's memory read bandwidth, measured in
the same run, stands beside the large-buffer throughput. One-shot XXH3-64
and XXH64 of 4 KiB, 16 KiB and 2 MiB take more pairs, and XXH3-64 of 1 GiB
stands beside the machine's copy bandwidth. Column digests run against
polars' `Series.hash` on one thread, and one-shot digests of 16 bytes show
the cost of a call."""
import os
import resource
import subprocess
import sys
import time

# Polars reads its thread count once, at import: one thread, like ours.
os.environ.setdefault("POLARS_MAX_THREADS", "1")

import numpy as np
import xxhash

import kestrum._native as native
from paired import paired

KIB = 1024
MIB = 1024 * KIB


def repeat(fn, n):
    def run():
        for _ in range(n):
            fn()

    return run


def streamed(cls, feed, finish, data, piece):
    """Feed `data` in pieces of `piece` bytes (memoryview slices, no copies)
    and answer the integer digest."""
    view = memoryview(data)

    def run():
        state = cls()
        write = getattr(state, feed)
        for at in range(0, len(data), piece):
            write(view[at : at + piece])
        return getattr(state, finish)()

    return run


def peak_rss_mb():
    """The process's peak resident size in MiB: its own high-water mark
    (VmHWM), which a child does not inherit from its parent as it does
    ru_maxrss across the exec."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def memory_read_bandwidth(buffer):
    """Bytes per second of a full read of `buffer` (a numpy sum over 64-bit
    words, best of five)."""
    words = np.frombuffer(buffer, dtype=np.uint64)
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        words.sum()
        best = min(best, time.perf_counter() - t0)
    return len(buffer) / best


def main():
    sizes = [("1 KiB", KIB, 20000, 101), ("64 KiB", 64 * KIB, 400, 41), ("256 MiB", 256 * MIB, 1, 7)]
    buffers = {size: os.urandom(size) for _, size, _, _ in sizes}
    algorithms = [
        ("xxh32", native.xxh32, xxhash.xxh32_intdigest, native.Xxh32, xxhash.xxh32),
        ("xxh64", native.xxh64, xxhash.xxh64_intdigest, native.Xxh64, xxhash.xxh64),
        ("xxh3-64", native.xxh3, xxhash.xxh3_64_intdigest, native.Xxh3, xxhash.xxh3_64),
        ("xxh3-128", native.xxh128, xxhash.xxh3_128_intdigest, native.Xxh128, xxhash.xxh3_128),
    ]
    print(f"{'benchmark':<40} {'kestrum':>12} {'xxhash':>12} {'ratio':>7}")
    for label, size, loops, pairs in sizes:
        data = buffers[size]
        for name, ours, peer, ours_cls, peer_cls in algorithms:
            assert ours(data) == peer(data)
            ratio, t_ours, t_peer = paired(repeat(lambda: ours(data), loops), repeat(lambda: peer(data), loops), pairs)
            gbps = size * loops / t_ours / 1e9
            print(f"{'one-shot ' + name + ' ' + label:<40} {gbps:>9.2f}GB/s {size * loops / t_peer / 1e9:>9.2f}GB/s {ratio:>7.2f}")
            piece = max(size // 16, 64)
            s_ours = streamed(ours_cls, "write_bytes", "as_int", data, piece)
            s_peer = streamed(peer_cls, "update", "intdigest", data, piece)
            assert s_ours() == s_peer()
            ratio, t_ours, t_peer = paired(repeat(s_ours, loops), repeat(s_peer, loops), pairs)
            print(f"{'streamed ' + name + ' ' + label:<40} {size * loops / t_ours / 1e9:>9.2f}GB/s "
                  f"{size * loops / t_peer / 1e9:>9.2f}GB/s {ratio:>7.2f}")

    # Scaling: 10x the input costs about 10x.
    small, large = os.urandom(25 * MIB), os.urandom(250 * MIB)
    t_small = min(timeit_once(lambda: native.xxh3(small)) for _ in range(5))
    t_large = min(timeit_once(lambda: native.xxh3(large)) for _ in range(5))
    print(f"{'xxh3 250 MiB / 25 MiB time':<40} {t_large / t_small:>31.2f}")

    bandwidth = memory_read_bandwidth(buffers[256 * MIB])
    ours = min(timeit_once(lambda: native.xxh3(buffers[256 * MIB])) for _ in range(5))
    print(f"{'memory read bandwidth (numpy sum)':<40} {bandwidth / 1e9:>9.2f}GB/s")
    print(f"{'xxh3 of 256 MiB, share of bandwidth':<40} {256 * MIB / ours / 1e9:>9.2f}GB/s {256 * MIB / ours / bandwidth:>19.2f}")
    bench_binary_column(bandwidth)
    bench_one_shot_sizes()
    bench_small_calls()
    # In a process of its own, so that its peak RSS is its own.
    subprocess.run([sys.executable, __file__, "columns"], check=True)
    # Row digests share their rows out over threads, and polars' hash_rows
    # over its pool: that comparison runs in a process of its own, where
    # polars has as many threads as the process may use processors.
    subprocess.run([sys.executable, __file__, "rows"], check=True,
                   env={**os.environ, "POLARS_MAX_THREADS": str(len(os.sched_getaffinity(0)))})


def bench_binary_column(bandwidth):
    """A large binary column digested cell by cell, as payload GB/s."""
    import pyarrow as pa

    cells, width = 1 << 20, 256
    payload = os.urandom(cells * width)
    offsets = pa.py_buffer(np.arange(0, (cells + 1) * width, width, dtype=np.int32).tobytes())
    column = pa.Array.from_buffers(pa.binary(), cells, [None, offsets, pa.py_buffer(payload)])
    best = min(timeit_once(lambda: native.xxhash_column_digests(column, "v: bytes")) for _ in range(5))
    small = column.slice(0, cells // 10)
    best_small = min(timeit_once(lambda: native.xxhash_column_digests(small, "v: bytes")) for _ in range(5))
    rate = len(payload) / best
    print(f"{'binary column 1 Mi x 256 B, cell digests':<40} {rate / 1e9:>9.2f}GB/s {rate / bandwidth:>19.2f}")
    print(f"{'column of 10x the cells, time ratio':<40} {best / best_small:>31.2f}")


def bench_one_shot_sizes():
    """One-shot XXH3-64 and XXH64 of 4 KiB, 16 KiB and 2 MiB against the
    xxhash module, each timed block about 2 ms; then XXH3-64 of 1 GiB against
    the machine's copy bandwidth (numpy copying the same bytes into memory
    already touched, best of five), and the peak RSS."""
    print(f"{'one-shot digests':<40} {'kestrum':>12} {'xxhash':>12} {'ratio':>7}")
    for label, size in [("4 KiB", 4 * KIB), ("16 KiB", 16 * KIB), ("2 MiB", 2 * MIB)]:
        data = os.urandom(size)
        loops = max(1, 64 * MIB // size)
        for name, ours, peer in [("xxh3-64", native.xxh3, xxhash.xxh3_64_intdigest),
                                 ("xxh64", native.xxh64, xxhash.xxh64_intdigest)]:
            assert ours(data) == peer(data)
            ratio, t_ours, t_peer = paired(repeat(lambda: ours(data), loops), repeat(lambda: peer(data), loops), 61)
            print(f"{'one-shot ' + name + ' ' + label:<40} {size * loops / t_ours / 1e9:>9.2f}GB/s "
                  f"{size * loops / t_peer / 1e9:>9.2f}GB/s {ratio:>7.2f}")
    size = 1 << 30
    data = np.random.default_rng(3).integers(0, 1 << 63, size // 8, dtype=np.uint64).tobytes()
    source = np.frombuffer(data, dtype=np.uint8)
    target = np.ones(size, dtype=np.uint8)
    assert native.xxh3(data) == xxhash.xxh3_64_intdigest(data)
    ratio, t_ours, t_peer = paired(lambda: native.xxh3(data), lambda: xxhash.xxh3_64_intdigest(data), 5)
    # The copy and the digest alternate too, pair by pair: on a shared
    # machine the bandwidth either one sees drifts between runs.
    shares, copies, hashes = [], [], []
    for i in range(7):
        steps = [lambda: timeit_once(lambda: np.copyto(target, source)), lambda: timeit_once(lambda: native.xxh3(data))]
        if i % 2:
            steps.reverse()
        first, second = (step() for step in steps)
        copy, ours = (first, second) if i % 2 == 0 else (second, first)
        copies.append(copy)
        hashes.append(ours)
        shares.append(copy / ours)
    del target
    copies.sort()
    hashes.sort()
    shares.sort()
    print(f"{'copy bandwidth, 1 GiB (numpy copyto)':<40} {size / copies[3] / 1e9:>9.2f}GB/s")
    print(f"{'one-shot xxh3-64 1 GiB':<40} {size / t_ours / 1e9:>9.2f}GB/s {size / t_peer / 1e9:>9.2f}GB/s {ratio:>7.2f}")
    print(f"{'xxh3-64 of 1 GiB, share of copy bandwidth':<40} {size / hashes[3] / 1e9:>9.2f}GB/s {shares[3]:>19.2f}")
    # A plain read of the same bytes (a sum over its words) is what a digest
    # can reach on one thread; on some machines a copy streams faster.
    read = memory_read_bandwidth(data)
    print(f"{'read bandwidth, 1 GiB (numpy sum)':<40} {read / 1e9:>9.2f}GB/s")
    print(f"{'xxh3-64 of 1 GiB, share of read bandwidth':<40} {size / hashes[3] / 1e9:>9.2f}GB/s {size / hashes[3] / read:>19.2f}")
    print(f"{'peak RSS after 1 GiB':<40} {peak_rss_mb():>10.0f}MB")


def bench_small_calls():
    """One-shot digests of 16 bytes: the cost of the call itself."""
    data = os.urandom(16)
    loops = 20000
    for name, ours, peer in [("xxh32", native.xxh32, xxhash.xxh32_intdigest),
                             ("xxh64", native.xxh64, xxhash.xxh64_intdigest),
                             ("xxh3-64", native.xxh3, xxhash.xxh3_64_intdigest)]:
        assert ours(data) == peer(data)
        ratio, t_ours, t_peer = paired(repeat(lambda: ours(data), loops), repeat(lambda: peer(data), loops), 41)
        print(f"{'one-shot ' + name + ' 16 B (ns per call)':<40} {t_ours / loops * 1e9:>10.0f}ns {t_peer / loops * 1e9:>10.0f}ns {ratio:>7.2f}")
    # The same call answering a Digest under an algorithm named at run time.
    ratio, t_ours, t_peer = paired(repeat(lambda: native.xxhash_digest(data, "xxh3-64"), loops),
                                   repeat(lambda: xxhash.xxh3_64_intdigest(data), loops), 41)
    print(f"{'xxhash_digest xxh3-64 16 B (ns per call)':<40} {t_ours / loops * 1e9:>10.0f}ns {t_peer / loops * 1e9:>10.0f}ns {ratio:>7.2f}")


def bench_column_digests_polars():
    """Cell digests of an int64 and a string column against polars'
    Series.hash of the same data, at 1M and 10M cells, and the growth from
    one to the other (1.0 is linear)."""
    import polars as pl
    import pyarrow as pa

    rng = np.random.default_rng(7)
    print(f"{'column digests vs polars Series.hash':<40} {'kestrum':>12} {'polars':>12} {'ratio':>7}")
    for label, make, text in [
        ("int64", lambda n: pa.array(rng.integers(-(1 << 62), 1 << 62, n, dtype=np.int64)), "v: int64"),
        ("utf8", lambda n: pa.array([f"s{i % 100003}-{i}" for i in range(n)], type=pa.utf8()), "v: utf8"),
    ]:
        times = {}
        for cells in (1_000_000, 10_000_000):
            column = make(cells)
            series = pl.from_arrow(column)
            ours = lambda: native.xxhash_column_digests(column, text)
            peer = lambda: series.hash()
            ratio, t_ours, t_peer = paired(ours, peer, 7)
            times[cells] = t_ours
            print(f"{label + f' {cells // 1_000_000}M cells (ns per cell)':<40} {t_ours / cells * 1e9:>10.1f}ns "
                  f"{t_peer / cells * 1e9:>10.1f}ns {ratio:>7.2f}")
        print(f"{label + ' 10M / 1M time, over 10':<40} {times[10_000_000] / times[1_000_000] / 10:>31.2f}")
    print(f"{'peak RSS after 10M cells':<40} {peak_rss_mb():>10.0f}MB")


def bench_row_digests_polars():
    """Row digests of an int64, a utf8 and a float64 column against polars'
    DataFrame.hash_rows, at 10k, 100k and 1M rows, with the peak RSS after
    the largest."""
    import polars as pl
    import pyarrow as pa

    rng = np.random.default_rng(7)
    print(f"{'row digests vs polars hash_rows':<40} {'kestrum':>12} {'polars':>12} {'ratio':>7}")
    print(f"{'(polars threads: ' + str(pl.thread_pool_size()) + ')':<40}")
    for rows in (10_000, 100_000, 1_000_000):
        table = pa.table({"a": rng.integers(0, 1 << 40, rows), "b": pa.array([f"s{i % 1000}" for i in range(rows)]),
                          "c": rng.random(rows)})
        batch = table.to_batches()[0]
        frame = pl.from_arrow(table)
        ratio, t_ours, t_peer = paired(lambda: native.xxhash_row_digests(batch), lambda: frame.hash_rows(), 21)
        print(f"{f'3 columns, {rows // 1000}k rows (ns per row)':<40} {t_ours / rows * 1e9:>10.1f}ns "
              f"{t_peer / rows * 1e9:>10.1f}ns {ratio:>7.2f}")
    peak = peak_rss_mb()
    print(f"{'peak RSS after 1M rows':<40} {peak:>10.0f}MB")


def timeit_once(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


if __name__ == "__main__":
    # `hashing.py calls` / `sizes` / `columns` / `rows` run one part alone.
    part = sys.argv[1] if len(sys.argv) > 1 else None
    if part == "calls":
        bench_small_calls()
    elif part == "sizes":
        bench_one_shot_sizes()
    elif part == "columns":
        bench_column_digests_polars()
    elif part == "rows":
        bench_row_digests_polars()
    else:
        main()
