"""Reading a whole object from moto's S3 server: `S3File.read_bytes` against
pyarrow.fs.S3FileSystem on the same object and endpoint,
timed pair by pair in alternation and reported as the median of the
per-pair ratios (kestrum / pyarrow; below 1 means kestrum is faster), at
three sizes 10x apart; each 10x larger object is checked to cost about 10x.
The peak resident memory of each side reading the largest object is
measured in a fresh process of its own. The server is started here and
stopped at the end."""
import os
import pathlib
import subprocess
import sys
import time

import boto3
import botocore.config
import pyarrow.fs

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from store_servers import moto_server  # noqa: E402
from hashing import paired  # noqa: E402  (the pairing of bench/hashing.py)

from kestrum._native import S3File  # noqa: E402

MIB = 1024 * 1024
SIZES = {"2.56": 256 * MIB // 100, "25.6": 256 * MIB // 10, "256": 256 * MIB}


def ours(url, key):
    options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing", "region": "us-east-1"}
    return lambda: S3File(f"s3://bench/{key}", options=options).read_bytes()


# A random-access file reads the whole object in one ranged GET (a
# sequential stream reads in pieces, each of which costs moto a copy of the
# whole object).
def peer(url, key):
    fs = pyarrow.fs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url,
                                 scheme="http", region="us-east-1")

    def read():
        with fs.open_input_file(f"bench/{key}") as f:
            return f.read()
    return read


def peak_rss(url, key, side):
    """The resident memory of a fresh process before and at its peak while
    one side reads the object once, in MiB. VmHWM belongs to the process
    image: unlike ru_maxrss it does not carry the parent's peak across the
    fork and exec."""
    code = ("import sys; sys.path.insert(0, 'bench'); import object_store_read as b; "
            f"read = b.{side}({url!r}, {key!r}); "
            "status = lambda name: next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith(name)); "
            "before = status('VmRSS'); data = read(); "
            "print(before, status('VmHWM'), len(data))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         cwd=pathlib.Path(__file__).resolve().parents[1])
    before, peak, length = map(int, out.stdout.split())
    assert length == SIZES[key]
    return before / 1024, peak / 1024


def main():
    with moto_server() as url:
        # Plain uploads (no streamed checksums), which the server takes quickly.
        config = botocore.config.Config(request_checksum_calculation="when_required")
        boto = boto3.client("s3", endpoint_url=url, aws_access_key_id="testing", aws_secret_access_key="testing",
                            region_name="us-east-1", config=config)
        boto.create_bucket(Bucket="bench")
        for name, size in SIZES.items():
            t0 = time.perf_counter()
            boto.put_object(Bucket="bench", Key=name, Body=os.urandom(size))
            print(f"stored {size / MIB:.2f} MiB in {time.perf_counter() - t0:.1f} s", flush=True)
        assert ours(url, "25.6")() == peer(url, "25.6")()
        print(f"{'object':>10} {'kestrum s':>10} {'pyarrow s':>10} {'ratio':>7} {'MiB/s':>8}")
        medians = {}
        for name, size in SIZES.items():
            ratio, a, b = paired(ours(url, name), peer(url, name), 5 if size >= 100 * MIB else 11)
            medians[name] = a
            print(f"{name:>6} MiB {a:>10.3f} {b:>10.3f} {ratio:>7.2f} {size / MIB / a:>8.0f}", flush=True)
        names = list(SIZES)
        for small, big in zip(names, names[1:]):
            print(f"{big} MiB costs {medians[big] / medians[small]:.1f}x of {small} MiB")
        largest = names[-1]
        for side in ("ours", "peer"):
            before, peak = peak_rss(url, largest, side)
            label = "kestrum" if side == "ours" else "pyarrow"
            print(f"peak RSS reading {largest} MiB, {label}: {peak:.0f} MiB ({peak - before:.0f} MiB over the "
                  f"{before:.0f} MiB of the idle process)", flush=True)


if __name__ == "__main__":
    main()
