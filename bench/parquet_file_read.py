"""Reading Parquet files from the local disk and from an object store.

Local: a table of orders (an int64 key, an int32 quantity and a float64
price with some nulls, a symbol of 5,000 values and an order text of many,
both with some nulls, and a UTC timestamp) of 400,000, 4,000,000 and
40,000,000 rows written by pyarrow (its defaults: snappy, row groups of
1,048,576 rows), read as Arrow by `IOBase(path).read_arrow_reader()
.read_all()` against `pyarrow.parquet.read_table(path)`, and as one polars
frame by `IOBase(path).read_polars_frame()` against `polars.read_parquet(path)`
(every side on the processors the process may use; the thread counts of
each are printed). The sides alternate pair by pair; each
ratio is the median of the per-pair ratios (kestrum / peer; below 1 means
kestrum is faster), with the chunks a column holds on each side and the
processor time each side spends (every thread of the process, the median
of its calls): once both sides keep every free processor busy, as at the
largest size on a shared machine, the time ratio follows the ratio of the
work each side does. The peak
resident memory of each side reading the two larger files is measured in
a process of its own.

Object store: a small Parquet file (1,000 rows) on moto's S3 server, started
here, read by `S3File(url).read_arrow_reader().read_all()` against
`pq.read_table(key, filesystem=S3FileSystem(...))`, with the requests each
side sends.

  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/parquet_file_read.py [largest rows]"""
import io
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from kestrum._native import IOBase, S3File
from paired import paired

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def counting_cpu(read, spent):
    """`read` with the processor time of each call appended to `spent`."""
    def counted():
        start = cpu_seconds()
        result = read()
        spent.append(cpu_seconds() - start)
        return result
    return counted


def orders(rows):
    """`rows` orders: integers, floats, texts of few and of many values, a
    timestamp, and nulls in four of the six columns."""
    rng = np.random.default_rng(7)

    def nulls(share):
        return rng.random(rows) < share

    ids = np.arange(rows, dtype=np.int64)
    symbols = pc.binary_join_element_wise("S", pc.cast(pa.array(rng.integers(0, 5000, rows)), pa.string()), "")
    notes = pc.binary_join_element_wise("order-", pc.cast(pa.array(rng.integers(0, 10**12, rows)), pa.string()), "")
    times = np.datetime64("2026-01-01", "us") + np.cumsum(rng.integers(0, 2000, rows)).astype("timedelta64[us]")
    return pa.table({
        "id": ids,
        "quantity": pa.array(rng.integers(1, 1000, rows, dtype=np.int32), mask=nulls(0.03)),
        "price": pa.array(rng.lognormal(3.0, 1.0, rows), mask=nulls(0.05)),
        "symbol": pc.if_else(pa.array(nulls(0.02)), pa.scalar(None, pa.string()), symbols),
        "note": pc.if_else(pa.array(nulls(0.1)), pa.scalar(None, pa.string()), notes),
        "at": pa.array(times, pa.timestamp("us", tz="UTC")),
    })


# The high-water mark of the process's own memory (VmHWM starts anew at
# exec, unlike the rusage peak, which a child inherits from its parent).
PEAK = """
import sys
side, path = sys.argv[1], sys.argv[2]
if side == "ours arrow":
    from kestrum._native import IOBase
    rows = IOBase(path).read_arrow_reader().read_all().num_rows
elif side == "ours polars":
    from kestrum._native import IOBase
    rows = IOBase(path).read_polars_frame().height
elif side == "peer polars":
    import polars as pl
    rows = pl.read_parquet(path).height
else:
    import pyarrow.parquet as pq
    rows = pq.read_table(path).num_rows
peak = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print(rows, int(peak) // 1024)
"""


def peak_mib(side, path):
    out = subprocess.run([sys.executable, "-c", PEAK, side, str(path)], check=True, capture_output=True, text=True,
                         env=os.environ)
    return int(out.stdout.split()[1])


def local(largest):
    sizes = [largest // 100, largest // 10, largest]
    print(f"threads: pyarrow {pa.cpu_count()}, polars {pl.thread_pool_size()}, "
          f"processors of the process {len(os.sched_getaffinity(0))}", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        for rows in sizes:
            path = pathlib.Path(folder) / f"orders-{rows}.parquet"
            pq.write_table(orders(rows), path)
            pairs = 5 if rows >= 10_000_000 else 7
            sides = {
                "arrow table": (lambda: IOBase(str(path)).read_arrow_reader().read_all(),
                                lambda: pq.read_table(path)),
                "polars frame": (lambda: IOBase(str(path)).read_polars_frame(), lambda: pl.read_parquet(path)),
            }
            for label, (ours, peer) in sides.items():
                mine, theirs = ours(), peer()
                if label == "arrow table":
                    assert mine.equals(theirs), "the Arrow tables differ"
                    chunks = (mine.column(0).num_chunks, theirs.column(0).num_chunks)
                else:
                    assert mine.equals(theirs), "the polars frames differ"
                    chunks = (mine.n_chunks(), theirs.n_chunks())
                del mine, theirs
                ours_cpu, peer_cpu = [], []
                ratio, ours_s, peer_s = paired(counting_cpu(ours, ours_cpu), counting_cpu(peer, peer_cpu), pairs)
                print(f"{rows:>10,} rows {path.stat().st_size / 2**20:6.0f} MiB  {label:12s} ratio {ratio:5.2f}  "
                      f"(ours {ours_s * 1e3:7.1f} ms, peer {peer_s * 1e3:7.1f} ms; chunks {chunks[0]} / {chunks[1]}; "
                      f"cpu ours {statistics.median(ours_cpu) * 1e3:6.0f} ms, peer "
                      f"{statistics.median(peer_cpu) * 1e3:6.0f} ms)", flush=True)
            if rows >= largest // 10:
                print(f"peak resident memory reading {rows:,} rows: arrow table ours {peak_mib('ours arrow', path)} "
                      f"MiB, pyarrow {peak_mib('peer arrow', path)} MiB; polars frame ours "
                      f"{peak_mib('ours polars', path)} MiB, polars {peak_mib('peer polars', path)} MiB", flush=True)


def object_store():
    import boto3
    import pyarrow.fs
    from s3_standin import standin
    from store_servers import moto_server

    sink = io.BytesIO()
    table = pa.table({"id": pa.array(range(1000), pa.int64()), "name": [f"n{i % 7}" for i in range(1000)]})
    pq.write_table(table, sink)
    with moto_server() as url:
        boto = boto3.client("s3", endpoint_url=url, aws_access_key_id="testing", aws_secret_access_key="testing",
                            region_name="us-east-1")
        boto.create_bucket(Bucket="bench")
        boto.put_object(Bucket="bench", Key="small.parquet", Body=sink.getvalue())
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing", "region": "us-east-1"}
        fs = pyarrow.fs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url,
                                     scheme="http", region="us-east-1")

        def ours():
            return S3File("s3://bench/small.parquet", options=options).read_arrow_reader().read_all()

        def peer():
            return pq.read_table("bench/small.parquet", filesystem=fs)

        assert ours().equals(peer())
        ratio, ours_s, peer_s = paired(ours, peer, 21)
        print(f"S3 small Parquet read vs pyarrow S3FileSystem  ratio {ratio:5.2f}  "
              f"(ours {ours_s * 1e3:6.1f} ms, peer {peer_s * 1e3:6.1f} ms)", flush=True)
    # The requests of one read of ours, counted by the recording stand-in.
    with standin() as store:
        store.buckets["bench"] = {}
        store.put("bench", "small.parquet", sink.getvalue())
        S3File("s3://bench/small.parquet", options={**options, "endpoint": store.url}).read_arrow_reader().read_all()
        kinds = [r[4] for r in store.log]
        print(f"requests of one read: {json.dumps({k: kinds.count(k) for k in sorted(set(kinds))})}")


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 40_000_000
    local(largest)
    object_store()


if __name__ == "__main__":
    main()
