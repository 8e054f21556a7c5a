"""Reading a Parquet object whole from moto's S3 server, started here:
`S3File(url).read_arrow_reader().read_all()` against
`pq.read_table(key, filesystem=S3FileSystem(...))` on the same object and
endpoint. The objects are pyarrow's (its defaults: snappy, row groups of
1,048,576 rows) of a narrow table (int64, float64, a repeating string) of
100,000, 1,000,000 and 10,000,000 rows (about 1.1, 8.5 and 83 MiB). The
sides alternate pair by pair; each ratio is the median of the per-pair
ratios (kestrum / peer; below 1 means kestrum is faster).

The requests of one read of each side are counted by the recording S3
stand-in of the tests (both sides pointed at it, outside the timing): all
of them, the object GETs with their ranges' total, the HEADs and listings. At the largest size the peak
resident memory of each side's read is measured in a process of its own.

  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/s3_parquet_read.py [largest rows] [pairs]"""
import io
import os
import pathlib
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.fs
import pyarrow.parquet as pq

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from paired import paired  # noqa: E402
from s3_standin import standin  # noqa: E402
from store_servers import moto_server  # noqa: E402

from kestrum._native import S3File  # noqa: E402

KEYS = {"access_key_id": "testing", "secret_access_key": "testing", "region": "us-east-1"}


def narrow(rows):
    ids = np.arange(rows, dtype=np.int64)
    texts = pc.binary_join_element_wise("v", pc.cast(pa.array(ids % 1000), pa.string()), "")
    return pa.table({"id": ids, "x": ids * 0.5, "s": texts})


def sides(url, key):
    options = {"endpoint": url, **KEYS}
    fs = pyarrow.fs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url, scheme="http",
                                 region="us-east-1")
    return (lambda: S3File(f"s3://bench/{key}", options=options).read_arrow_reader().read_all(),
            lambda: pq.read_table(f"bench/{key}", filesystem=fs))


def requests(store, read):
    store.clear_log()
    read()
    gets = [r for r in store.log if r[4] == "get"]
    ranged = 0
    for r in gets:
        spec = {k.lower(): v for k, v in r[3].items()}.get("range", "")
        if spec.startswith("bytes=") and "-" in spec:
            start, _, end = spec[6:].partition("-")
            if start and end:
                ranged += int(end) - int(start) + 1
    heads = sum(1 for r in store.log if r[4] == "head")
    lists = sum(1 for r in store.log if r[4] == "list")
    others = len(store.log) - len(gets) - heads - lists
    return (f"{len(store.log)} requests: {len(gets)} object GETs ({ranged / 2**20:.1f} MiB in ranges), {heads} HEAD, "
            f"{lists} list" + (f", {others} other" if others else ""))


PEAK = """
import sys
side, url, key = sys.argv[1], sys.argv[2], sys.argv[3]
if side == "ours":
    from kestrum._native import S3File
    rows = S3File(f"s3://bench/{key}", options={"endpoint": url, "access_key_id": "testing",
                  "secret_access_key": "testing", "region": "us-east-1"}).read_arrow_reader().read_all().num_rows
else:
    import pyarrow.fs, pyarrow.parquet as pq
    fs = pyarrow.fs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url, scheme="http",
                                 region="us-east-1")
    rows = pq.read_table(f"bench/{key}", filesystem=fs).num_rows
peak = [line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:")][0]
print(rows, int(peak) // 1024)
"""


def peak_mib(side, url, key):
    out = subprocess.run([sys.executable, "-c", PEAK, side, url, key], check=True, capture_output=True, text=True,
                         env=os.environ)
    return int(out.stdout.split()[1])


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    sizes = [largest // 100, largest // 10, largest]
    import boto3
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    objects = {}
    for rows in sizes:
        sink = io.BytesIO()
        pq.write_table(narrow(rows), sink)
        objects[f"narrow-{rows}.parquet"] = (rows, sink.getvalue())
    with moto_server() as url, standin() as store:
        boto = boto3.client("s3", endpoint_url=url, aws_access_key_id="testing", aws_secret_access_key="testing",
                            region_name="us-east-1")
        boto.create_bucket(Bucket="bench")
        store.buckets["bench"] = {}
        for key, (_, data) in objects.items():
            boto.put_object(Bucket="bench", Key=key, Body=data)
            store.put("bench", key, data)
        for key, (rows, data) in objects.items():
            ours, peer = sides(url, key)
            assert ours().equals(peer())
            n = pairs or (7 if rows == largest else 21)
            ratio, a, b = paired(ours, peer, n)
            counted_ours, counted_peer = sides(store.url, key)
            print(f"{rows:>11,d} rows {len(data) / 2**20:6.1f} MiB  S3 Parquet read  ratio {ratio:5.2f}  "
                  f"(ours {a * 1e3:7.1f} ms, peer {b * 1e3:7.1f} ms; ours {requests(store, counted_ours)}; "
                  f"peer {requests(store, counted_peer)})", flush=True)
            if rows == largest:
                print(f"  peak RSS, MiB: ours {peak_mib('ours', url, key)}, peer {peak_mib('peer', url, key)}")


if __name__ == "__main__":
    main()
