"""Whole reads through the Python storage handles: IOBase.from_uri(...)
.read_bytes() and IOBase(path).read_bytes() of a local file against
pyarrow.fs.LocalFileSystem().open_input_stream(...).read() on the same
bytes, then IOBase.from_uri("s3://...").read_bytes() of an object on moto's
server against pyarrow's S3FileSystem reading the same object. The sides alternate pair by pair and each ratio printed is the median
of the per-pair ratios (kestrum / peer; below 1 means kestrum is faster);
the larger file is checked to cost about 10x the smaller one. The file stays
in the page cache, so this measures the handle, the copy out of the cache
and the bytes object.

  PYTHONPATH=build/pkg:build/python/testing .venv/bin/python bench/storage_read.py [MiB]"""
import os
import pathlib
import sys
import tempfile

import pyarrow.fs as pafs

from kestrum._native import IOBase
from rows_to_batches import paired


def main():
    large_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    sizes = [max(1, large_mib // 10), large_mib]
    local = pafs.LocalFileSystem()
    medians = {}
    with tempfile.TemporaryDirectory() as folder:
        for mib in sizes:
            path = os.path.join(folder, f"{mib}.bin")
            block = os.urandom(1 << 20)
            with open(path, "wb") as out:
                for _ in range(mib):
                    out.write(block)
            uri = pathlib.Path(path).as_uri()

            def from_uri():
                return IOBase.from_uri(uri).read_bytes()

            def from_path():
                return IOBase(path).read_bytes()

            def arrow():
                with local.open_input_stream(path) as stream:
                    return stream.read()

            assert from_uri() == arrow() == from_path()
            pairs = 7 if mib >= 256 else 15
            for name, ours in (("IOBase.from_uri(uri).read_bytes()", from_uri), ("IOBase(path).read_bytes()", from_path)):
                ratio, ours_s, peer_s = paired(ours, arrow, pairs)
                medians[(mib, name)] = ours_s
                print(f"{mib:5d} MiB  {name:36s} vs pyarrow open_input_stream().read()  ratio {ratio:5.2f}  "
                      f"(ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
            os.remove(path)
    small, large = sizes
    for name in ("IOBase.from_uri(uri).read_bytes()", "IOBase(path).read_bytes()"):
        scale = medians[(large, name)] / medians[(small, name)]
        print(f"scaling {small} -> {large} MiB ({name}): {scale:.1f}x for {large / small:.1f}x input")


def object_store(mib):
    """The same read of one object of `mib` MiB on moto's server, when moto
    is installed."""
    import logging
    import socket

    try:
        import boto3
        from moto.server import ThreadedMotoServer
    except ImportError:
        print("object store: moto is not installed, skipped")
        return
    logging.getLogger("werkzeug").setLevel(logging.ERROR)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    try:
        client = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{port}", aws_access_key_id="testing",
                              aws_secret_access_key="testing", region_name="us-east-1")
        client.create_bucket(Bucket="bench")
        client.put_object(Bucket="bench", Key="object.bin", Body=os.urandom(1 << 20) * mib)
        options = {"endpoint_override": f"127.0.0.1:{port}", "scheme": "http", "access_key": "testing",
                   "secret_key": "testing", "region": "us-east-1", "force_path_style": True}
        s3 = pafs.S3FileSystem(access_key="testing", secret_key="testing", region="us-east-1", scheme="http",
                               endpoint_override=f"127.0.0.1:{port}", force_virtual_addressing=False)

        def ours():
            return IOBase.from_uri("s3://bench/object.bin", options=options).read_bytes()

        def arrow():
            with s3.open_input_stream("bench/object.bin") as stream:
                return stream.read()

        assert ours() == arrow()
        ratio, ours_s, peer_s = paired(ours, arrow, 5)
        print(f"{mib:5d} MiB  object on moto: from_uri(...).read_bytes() vs pyarrow S3FileSystem read  "
              f"ratio {ratio:5.2f}  (ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
    object_store(int(sys.argv[2]) if len(sys.argv) > 2 else 32)
