"""A pyarrow array into a Serie and back out, against pyarrow's own crossing of
the Arrow C data interface (export, then pa.Array._import_from_c); and a
Python list into a column against pyarrow.array. The way in alone runs
against pyarrow's import of the same capsule pair. Timed pair by pair in
alternation and reported as the median of the per-pair ratios (kestrum /
pyarrow; below 1 means kestrum is faster); each input is also taken 10x
larger to see how the cost grows.

  PYTHONPATH=build/pkg .venv/bin/python bench/serie_exchange.py [part ...]"""
import resource
import sys
import time

import pyarrow as pa
from pyarrow.cffi import ffi

from kestrum._native import ChunkedSerie, Serie
from run import calls, paired


def timed(f):
    def run():
        t0 = time.perf_counter()
        f()
        return time.perf_counter() - t0

    return run


def pyarrow_crossing(array):
    c_schema = ffi.new("struct ArrowSchema*")
    c_array = ffi.new("struct ArrowArray*")
    schema_ptr = int(ffi.cast("uintptr_t", c_schema))
    array_ptr = int(ffi.cast("uintptr_t", c_array))
    array._export_to_c(array_ptr, schema_ptr)
    return pa.Array._import_from_c(array_ptr, schema_ptr)


def arrays(n):
    return {
        "int64": pa.array(range(n), pa.int64()),
        "int64 with nulls": pa.array([None if k % 7 == 0 else k for k in range(n)], pa.int64()),
        "string": pa.array([f"name-{k % 997}" for k in range(n)]),
        "large_string": pa.array([f"name-{k % 997}" for k in range(n)], pa.large_string()),
        "string_view": pa.array([f"name-{k % 997}" for k in range(n)], pa.string_view()),
        "binary": pa.array([f"name-{k % 997}".encode() for k in range(n)]),
        "list<int64>": pa.array([[k, k + 1] for k in range(n)]),
    }


def bench_arrays():
    sizes = (10_000, 100_000, 1_000_000)
    per_size = {}
    for n in sizes:
        for name, array in arrays(n).items():

            def ours(array=array):
                return Serie.from_arrow_array(array).into_arrow_array()

            def peer(array=array):
                return pyarrow_crossing(array)

            assert ours().equals(peer())
            a, b, ratio = paired(timed(ours), timed(peer), pairs=31)
            per_size[(name, n)] = a
            print(f"array in and out, {name}, {n} rows: ratio {ratio:.2f} "
                  f"(kestrum {a * 1e6:.0f} us, pyarrow {b * 1e6:.0f} us)")

            # The way in alone, against pyarrow's import of the same capsule
            # pair (which checks no buffer; ours checks them in full).
            def ours_in(array=array):
                return Serie.from_arrow_array(array)

            def peer_in(array=array):
                return pa.Array._import_from_c_capsule(*array.__arrow_c_array__())

            a, b, ratio = paired(timed(ours_in), timed(peer_in), pairs=31)
            print(f"array in, {name}, {n} rows: ratio {ratio:.2f} "
                  f"(kestrum {a * 1e6:.1f} us, pyarrow {b * 1e6:.1f} us)")
            if name in ("string", "large_string", "string_view"):
                # The peer doing the same check: the import, then pyarrow's
                # full validation (offsets or views, and every byte's UTF-8).
                def peer_checked(array=array):
                    imported = pa.Array._import_from_c_capsule(*array.__arrow_c_array__())
                    imported.validate(full=True)
                    return imported

                _, b_checked, ratio_checked = paired(timed(ours_in), timed(peer_checked), pairs=31)
                # What our check adds to the bare import (the pairing above),
                # as bytes of the array's buffers per second.
                size = array.get_total_buffer_size()
                rate = size / max(a - b, 1e-9)
                print(f"array in, {name}, {n} rows, against import and validate(full=True): "
                      f"ratio {ratio_checked:.2f} (pyarrow {b_checked * 1e6:.1f} us); "
                      f"our check {rate / 1e9:.1f} GB/s over {size / 1e6:.1f} MB")
    for name in arrays(1):
        print(f"array in and out, {name}: 10x rows cost {per_size[(name, sizes[2])] / per_size[(name, sizes[1])]:.1f}x")


def bench_lists():
    lists = {}
    for n in (10_000, 100_000):
        values = list(range(n))

        def ours(values=values):
            return Serie.from_(values)

        def peer(values=values):
            return pa.array(values)

        assert ours().into_arrow_array().equals(peer())
        a, b, ratio = paired(timed(ours), timed(peer), pairs=11)
        lists[n] = a
        print(f"list of ints into a column, {n} rows: ratio {ratio:.2f} "
              f"(kestrum {a * 1e3:.2f} ms, pyarrow.array {b * 1e3:.2f} ms)")
    print(f"list of ints: 10x rows cost {lists[100_000] / lists[10_000]:.1f}x")


def bench_chunks():
    # A chunked array of 100 chunks in, against pyarrow's own import of the
    # same stream capsule: the cost per chunk, at 10x and 100x the cells.
    per_cells = {}
    for cells in (100, 1_000, 10_000):
        peer_chunked = pa.chunked_array([pa.array(range(k, k + cells), pa.int64()) for k in range(100)])

        def ours(peer_chunked=peer_chunked):
            return ChunkedSerie.from_arrow_chunked_array(peer_chunked)

        def peer(peer_chunked=peer_chunked):
            return pa.ChunkedArray._import_from_c_capsule(peer_chunked.__arrow_c_stream__())

        a, b, ratio = paired(timed(ours), timed(peer), pairs=31)
        per_cells[cells] = a
        print(f"chunked array in, 100 chunks of {cells} cells: ratio {ratio:.2f} "
              f"(kestrum {a * 1e6:.0f} us, pyarrow {b * 1e6:.0f} us)")
    print(f"chunked array in: 100x the cells cost {per_cells[10_000] / per_cells[100]:.1f}x")


def bench_string_chunks():
    # The same for 100 string chunks, at 10k, 100k and 1M cells in all: the
    # ratio stays flat when each chunk costs in proportion to its bytes.
    for cells in (10_000, 100_000, 1_000_000):
        per = cells // 100
        peer_chunked = pa.chunked_array([pa.array([f"name-{k}-{i % 997}" for i in range(per)]) for k in range(100)])

        def ours(peer_chunked=peer_chunked):
            return ChunkedSerie.from_arrow_chunked_array(peer_chunked)

        def peer(peer_chunked=peer_chunked):
            return pa.ChunkedArray._import_from_c_capsule(peer_chunked.__arrow_c_stream__())

        # The peer doing the same check: the import, then pyarrow's full
        # validation of every chunk (offsets, and every byte's UTF-8).
        def peer_checked(peer_chunked=peer_chunked):
            imported = pa.ChunkedArray._import_from_c_capsule(peer_chunked.__arrow_c_stream__())
            imported.validate(full=True)
            return imported

        assert ours().into_arrow_chunked_array().equals(peer())
        a, b, ratio = paired(timed(ours), timed(peer), pairs=31)
        print(f"chunked string array in, 100 chunks, {cells} cells: ratio {ratio:.2f} "
              f"(kestrum {a * 1e6:.0f} us, pyarrow {b * 1e6:.0f} us)")
        _, b_checked, ratio_checked = paired(timed(ours), timed(peer_checked), pairs=31)
        print(f"chunked string array in, 100 chunks, {cells} cells, against import and validate(full=True): "
              f"ratio {ratio_checked:.2f} (pyarrow {b_checked * 1e6:.0f} us)")


def bench_rows():
    # One row of a chunked column against pyarrow.ChunkedArray indexing: the
    # chunk is found by its cumulative end, so 10,000 chunks cost about what
    # one does.
    per_chunks = {}
    for chunks in (1, 10_000):
        peer_chunked = pa.chunked_array([pa.array(range(k * 10, k * 10 + 10), pa.int64()) for k in range(chunks)])
        ours_chunked = ChunkedSerie.from_arrow_chunked_array(peer_chunked)
        middle = len(peer_chunked) // 2 + 3
        assert ours_chunked[middle].as_py() == peer_chunked[middle].as_py()
        a, b, ratio = paired(calls("c[i]", {"c": ours_chunked, "i": middle}),
                             calls("c[i]", {"c": peer_chunked, "i": middle}), pairs=11)
        per_chunks[chunks] = a
        print(f"one row of a chunked column, {chunks} chunks: ratio {ratio:.2f} "
              f"(kestrum {a * 1e9:.0f} ns, pyarrow {b * 1e9:.0f} ns)")
    print(f"one row: 10,000 chunks cost {per_chunks[10_000] / per_chunks[1]:.1f}x one chunk")


PARTS = {"arrays": bench_arrays, "lists": bench_lists, "chunks": bench_chunks,
         "string_chunks": bench_string_chunks, "rows": bench_rows}


if __name__ == "__main__":
    # `serie_exchange.py string_chunks` (or any other name above) runs one part alone.
    for part in sys.argv[1:] or PARTS:
        PARTS[part]()
    print(f"peak RSS: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")
