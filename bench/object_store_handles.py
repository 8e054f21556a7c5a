"""Whole reads of an object on moto's S3 server through the Python handles:
`S3File(uri, options=...).read_bytes()` (the system's own client) and
`IOBase.from_uri(uri, options=...).read_bytes()` (an FsPath over pyarrow's
S3 filesystem), each against pyarrow.fs.S3FileSystem reading the same
object. The sides alternate pair by pair (who goes first swaps each pair) and
each ratio is the median of the per-pair ratios (kestrum / pyarrow; below 1
means kestrum is faster); a 10x larger object is checked to cost about 10x.

  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/object_store_handles.py [MiB]"""
import os
import pathlib
import sys
import time
from urllib.parse import urlparse

import boto3
import botocore.config
import pyarrow.fs

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from store_servers import moto_server  # noqa: E402
from paired import paired  # noqa: E402

from kestrum._native import IOBase, S3File  # noqa: E402

MIB = 1024 * 1024


def main():
    large = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    sizes = {f"{large // 10}": large // 10 * MIB, f"{large}": large * MIB}
    for name in [n for n in os.environ if n.startswith(("AWS_", "KESTRUM_"))]:
        del os.environ[name]
    os.environ["AWS_EC2_METADATA_DISABLED"] = "true"
    with moto_server() as url:
        config = botocore.config.Config(request_checksum_calculation="when_required")
        boto = boto3.client("s3", endpoint_url=url, aws_access_key_id="testing", aws_secret_access_key="testing",
                            region_name="us-east-1", config=config)
        boto.create_bucket(Bucket="bench")
        for key, size in sizes.items():
            boto.put_object(Bucket="bench", Key=key, Body=os.urandom(size))
        own_options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                       "region": "us-east-1"}
        arrow_options = {"endpoint_override": urlparse(url).netloc, "scheme": "http", "access_key": "testing",
                         "secret_key": "testing", "region": "us-east-1", "force_path_style": True}
        fs = pyarrow.fs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url,
                                     scheme="http", region="us-east-1")

        sides = {
            "S3File(uri, options).read_bytes()":
                lambda key: lambda: S3File(f"s3://bench/{key}", options=own_options).read_bytes(),
            "IOBase.from_uri(uri, options).read_bytes()":
                lambda key: lambda: IOBase.from_uri(f"s3://bench/{key}", options=arrow_options).read_bytes(),
        }

        def peer(key):
            def read():
                with fs.open_input_file(f"bench/{key}") as f:
                    return f.read()
            return read

        for side, ours in sides.items():
            medians = {}
            for key, size in sizes.items():
                started = time.perf_counter()
                assert ours(key)() == peer(key)()
                if time.perf_counter() - started > 120:
                    print(f"{side}: one read of {size // MIB} MiB took over two minutes; stopped at this size")
                    break
                ratio, a, b = paired(ours(key), peer(key), 5 if size >= 100 * MIB else 9)
                medians[key] = a
                print(f"{size // MIB:5d} MiB  {side:44s} vs pyarrow S3FileSystem  ratio {ratio:5.2f}  "
                      f"(ours {a:7.3f} s, peer {b:7.3f} s)", flush=True)
            if len(medians) == 2:
                small, big = medians.values()
                print(f"scaling ({side}): {big / small:.1f}x for 10x input")


if __name__ == "__main__":
    main()
