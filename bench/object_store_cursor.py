"""Reading a 64 MiB object to its end through a cursor on moto's S3 server:
`S3File.cursor().read()` against pyarrow.fs.S3FileSystem's
`open_input_file().read()` on the same object and endpoint, timed pair by
pair in alternation and reported as the median of the per-pair ratios
(kestrum / pyarrow; below 1 means kestrum is faster). Also both sides
reading 1 MiB first and then the rest (two requests each). The server is
started here and stopped at the end."""
import os
import pathlib
import sys

import boto3
import botocore.config
import pyarrow.fs

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python" / "tests"))
from store_servers import moto_server  # noqa: E402
from paired import paired  # noqa: E402

from kestrum._native import S3File  # noqa: E402

MIB = 1024 * 1024
SIZE = 64 * MIB


def main():
    with moto_server() as url:
        config = botocore.config.Config(request_checksum_calculation="when_required")
        boto = boto3.client("s3", endpoint_url=url, aws_access_key_id="testing", aws_secret_access_key="testing",
                            region_name="us-east-1", config=config)
        boto.create_bucket(Bucket="bench")
        content = os.urandom(SIZE)
        boto.put_object(Bucket="bench", Key="cursor.bin", Body=content)
        options = {"endpoint": url, "access_key_id": "testing", "secret_access_key": "testing",
                   "region": "us-east-1"}
        fs = pyarrow.fs.S3FileSystem(access_key="testing", secret_key="testing", endpoint_override=url,
                                     scheme="http", region="us-east-1")

        def ours():
            return S3File("s3://bench/cursor.bin", options=options).cursor().read()

        def ours_after_a_piece():
            cursor = S3File("s3://bench/cursor.bin", options=options).cursor()
            return cursor.read(MIB) + cursor.read()

        def peer():
            with fs.open_input_file("bench/cursor.bin") as f:
                return f.read()

        def peer_after_a_piece():
            with fs.open_input_file("bench/cursor.bin") as f:
                return f.read(MIB) + f.read()

        assert ours() == content and ours_after_a_piece() == content
        assert peer() == content and peer_after_a_piece() == content
        print(f"{'read':>24} {'kestrum s':>10} {'pyarrow s':>10} {'ratio':>7}")
        for name, side, other in (("cursor().read()", ours, peer),
                                  ("read(1 MiB) + read()", ours_after_a_piece, peer_after_a_piece)):
            ratio, a, b = paired(side, other, 11)
            print(f"{name:>24} {a:>10.3f} {b:>10.3f} {ratio:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
