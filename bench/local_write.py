"""Whole writes of a local file through IOBase(path).write_bytes(data)
against plain Python: open('wb').write(data) (no durability: the bytes may
still be only in the page cache), and the same write followed by fsync into
a sibling that os.replace moves over the file (the durability a handle
gives: the old content or the new one, never a mix, once the call returns).
Sizes 16, 64 and 256 MiB; the sides alternate pair by pair and each ratio
printed is the median of the per-pair ratios (kestrum / peer; below 1 means
kestrum is faster); the growth of each side is printed against the growth
of the input.

Then streamed writes: IOBase(path).open_output_stream() fed 1 MiB pieces
against the same pieces written to open('wb') and to a sibling that is
fsynced and moved over the file, at three sizes 10x apart (10, 100 and
1000 MiB by default), with the peak RSS after the largest.

  PYTHONPATH=build/pkg .venv/bin/python bench/local_write.py [largest MiB] [largest streamed MiB]"""
import os
import resource
import sys
import tempfile

from kestrum._native import IOBase
from paired import paired


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 256
    sizes = [max(1, largest // 16), max(1, largest // 4), largest]
    medians = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("KESTRUM_BENCH_DIR")) as folder:
        for mib in sizes:
            data = os.urandom(1 << 20) * mib
            path = os.path.join(folder, "target.bin")

            def ours():
                IOBase(path).write_bytes(data)

            def plain():
                with open(path, "wb") as out:
                    out.write(data)

            def durable():
                staged = path + ".peer"
                with open(staged, "wb") as out:
                    out.write(data)
                    out.flush()
                    os.fsync(out.fileno())
                os.replace(staged, path)

            ours()
            with open(path, "rb") as f:
                assert f.read() == data
            pairs = 5 if mib >= 256 else 9
            for name, peer in (("open('wb').write()", plain), ("write + fsync + os.replace", durable)):
                ratio, ours_s, peer_s = paired(ours, peer, pairs)
                medians[(mib, name)] = (ours_s, peer_s)
                print(f"{mib:5d} MiB  write_bytes vs {name:28s} ratio {ratio:5.2f}  "
                      f"(ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
    small, large = sizes[0], sizes[-1]
    for name in ("open('wb').write()", "write + fsync + os.replace"):
        ours_growth = medians[(large, name)][0] / medians[(small, name)][0]
        peer_growth = medians[(large, name)][1] / medians[(small, name)][1]
        print(f"growth {small} -> {large} MiB (paired with {name}): ours {ours_growth:.1f}x, peer "
              f"{peer_growth:.1f}x for {large / small:.0f}x input")



def streamed(largest):
    piece = os.urandom(1 << 20)
    with tempfile.TemporaryDirectory(dir=os.environ.get("KESTRUM_BENCH_DIR")) as folder:
        path = os.path.join(folder, "streamed.bin")
        for mib in (max(1, largest // 100), max(1, largest // 10), largest):

            def ours():
                with IOBase(path).open_output_stream() as out:
                    for _ in range(mib):
                        out.write(piece)

            def plain():
                with open(path, "wb") as out:
                    for _ in range(mib):
                        out.write(piece)

            def durable():
                staged = path + ".peer"
                with open(staged, "wb") as out:
                    for _ in range(mib):
                        out.write(piece)
                    out.flush()
                    os.fsync(out.fileno())
                os.replace(staged, path)

            ours()
            assert os.path.getsize(path) == mib << 20
            pairs = 3 if mib >= 1000 else 7
            for name, peer in (("open('wb') loop", plain), ("loop + fsync + os.replace", durable)):
                ratio, ours_s, peer_s = paired(ours, peer, pairs)
                print(f"{mib:5d} MiB  open_output_stream in 1 MiB pieces vs {name:26s} ratio {ratio:5.2f}  "
                      f"(ours {ours_s * 1e3:8.1f} ms, peer {peer_s * 1e3:8.1f} ms)")
    print(f"peak RSS after {largest} MiB streamed: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10} MiB")


if __name__ == "__main__":
    main()
    streamed(int(sys.argv[2]) if len(sys.argv) > 2 else 1000)
