"""Captured tag=value lines to Arrow batches of FIX rows: VovEzova.parse_text_arrow_reader over a pyarrow table
of capture rows (two carried columns and the line), against simplefix's FixParser parsing the same lines into
Python objects. 100,000 and 1,000,000 lines at 1 thread and at all cores, the two sides timed pair by pair in
alternation and reported as the median of the per-pair ratios (kestrum / peer); the 10x input checked to cost
about 10x; memory: the peak resident memory of the parse, each size and thread count in a process of its own,
against the Arrow bytes of the FIX rows it answers; per million messages the batches' Arrow bytes and the growth of
peak resident memory, beside the bytes simplefix's objects hold.

Run:
  PYTHONPATH=build/pkg .venv/bin/python bench/fix_capture_arrow.py"""
import multiprocessing
import os
import resource
import tracemalloc

import pyarrow as pa
import simplefix

from kestrum._native import VovEzova
from fix_lines import lines, registry
from paired import paired


def capture(n):
    raw = lines(n)
    return pa.table({"host": pa.array([f"gw{i % 4}" for i in range(n)]),
                     "line": pa.array(range(n), pa.int64()),
                     "body": pa.array(raw, pa.binary())}), raw


def ours(codec, table):
    rows = 0
    for batch in codec.parse_text_arrow_reader(table):
        rows += batch.num_rows
    return rows


def peer(raw):
    parser = simplefix.FixParser()
    out = []
    for line in raw:
        parser.append_buffer(line)
        while (msg := parser.get_message()) is not None:
            out.append(msg)
    return len(out)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def memory_probe(n, threads, answers):
    """In a process of its own, so that its peak is the parse's: the capture table is built a chunk at a
    time (no list of a million lines beside it), then parsed into one table of FIX rows."""
    reg = registry()
    chunk = 100_000
    body = pa.chunked_array([pa.array(lines(chunk), pa.binary()) for _ in range(n // chunk)])
    table = pa.table({"host": pa.array([f"gw{i % 4}" for i in range(n)]),
                      "line": pa.array(range(n), pa.int64()), "body": body})
    before = peak_mib()
    out = VovEzova(reg, threads=threads).parse_text_arrow_reader(table).read_all()
    answers.put((table.nbytes / 2**20, out.nbytes / 2**20, before, peak_mib()))


def memory(n, threads):
    context = multiprocessing.get_context("spawn")
    answers = context.Queue()
    probe = context.Process(target=memory_probe, args=(n, threads, answers))
    probe.start()
    source, output, before, peak = answers.get()
    probe.join()
    print(f"{n} lines, {threads} threads: capture table {source:.0f} MiB, FIX rows {output:.0f} MiB; peak resident "
          f"{peak:.0f} MiB, {peak - before:.0f} MiB of it the parse ({(peak - before) / output:.2f}x the rows)")


def main():
    reg = registry()
    cores = os.cpu_count() or 1
    for n in (100_000, 1_000_000):
        for threads in (1, cores):
            memory(n, threads)
    # Memory first, while the process's peak is still its own.
    table, raw = capture(1_000_000)
    before = peak_mib()
    out = VovEzova(reg, threads=cores).parse_text_arrow_reader(table).read_all()
    print(f"per million messages: Arrow batches {out.nbytes / 2**20:.0f} MiB, "
          f"peak resident growth {peak_mib() - before:.0f} MiB")
    del out
    tracemalloc.start()
    parser = simplefix.FixParser()
    held = []
    for line in raw[:100_000]:
        parser.append_buffer(line)
        held.append(parser.get_message())
    size = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    print(f"simplefix objects per million messages: {size * 10 / 2**20:.0f} MiB")
    del table, raw, held
    timings = {}
    for n in (100_000, 1_000_000):
        table, raw = capture(n)
        for label, threads in (("1 thread", 1), (f"{cores} threads", cores)):
            codec = VovEzova(reg, threads=threads)
            assert ours(codec, table.slice(0, 1000)) == peer(raw[:1000]) == 1000
            ratio, t_ours, t_peer = paired(lambda: ours(codec, table), lambda: peer(raw), 3 if n < 1_000_000 else 2)
            timings[(n, label)] = t_ours
            print(f"parse_text_arrow_reader {n} lines, {label}: {t_peer / t_ours:.1f}x faster, ratio {ratio:.3f} "
                  f"(ours {t_ours:.2f} s, simplefix {t_peer:.2f} s)")
    for label in ("1 thread", f"{cores} threads"):
        print(f"scaling 10x input, {label}: {timings[(1_000_000, label)] / timings[(100_000, label)]:.1f}x time")


if __name__ == "__main__":
    main()
