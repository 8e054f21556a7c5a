"""Appends of 100 bytes to a local file: LocalFile(path).append_bytes(data)
(a new handle each time, dropped after the append) against plain Python:
open(path, 'ab').write(data). The files hold 1, 10, 100 and 1000 MiB before
the appends (the largest is skipped when the disk has not the room); an
append must cost the bytes it writes, so the ratio stays flat in the file's
size. Then IOBase(path).pwrite(0, data) of 100 bytes against
open(path, 'r+b').write at offset 0, on the largest file. The sides
alternate pair by pair; each ratio printed is the median of the per-pair
ratios (kestrum / peer; below 1 means kestrum is faster).

Then the calls a user makes, at 100 B, 1 KiB and 10 KiB, each on a new
handle as a user names the file: IOBase(path).append_bytes(data) (which
takes the writers' turn of the file) against open(path, 'ab').write(data),
and IOBase(path).pwrite(0, data) against os.pwrite on a descriptor
os.open gave (and closed after), with the spread of the per-pair ratios
(first and third quartiles), the peak RSS at the largest and the load.

  PYTHONPATH=build/pkg .venv/bin/python bench/local_append.py [largest MiB]"""
import os
import resource
import shutil
import sys
import tempfile

from kestrum._native import IOBase, LocalFile
from paired import paired, paired_spread

CALL_PAIRS = 2001
CALL_SIZES = (100, 1024, 10240)

PAIRS = 301
DATA = b"x" * 99 + b"\n"


def filled(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for _ in range(mib):
            out.write(block)


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    sizes = [mib for mib in (1, 10, 100, 1000) if mib <= largest]
    ratios = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("KESTRUM_BENCH_DIR")) as folder:
        room = shutil.disk_usage(folder).free
        sizes = [mib for mib in sizes if (2 * mib + 64) << 20 < room]
        for mib in sizes:
            ours_path = os.path.join(folder, f"ours-{mib}.log")
            peer_path = os.path.join(folder, f"peer-{mib}.log")
            filled(ours_path, mib)
            filled(peer_path, mib)

            def ours():
                LocalFile(ours_path).append_bytes(DATA)

            def peer():
                with open(peer_path, "ab") as out:
                    out.write(DATA)

            ratio, ours_s, peer_s = paired(ours, peer, PAIRS)
            assert os.path.getsize(ours_path) == os.path.getsize(peer_path)
            assert not [e for e in os.listdir(folder) if e.startswith(".kestrum")]
            ratios[mib] = ratio
            print(f"{mib:5d} MiB  append_bytes(100 B) vs open('ab').write  ratio {ratio:5.2f}  "
                  f"(ours {ours_s * 1e6:7.1f} us, peer {peer_s * 1e6:7.1f} us)")

            if mib == sizes[-1]:
                def ours_pwrite():
                    IOBase(ours_path).pwrite(0, DATA)

                def peer_pwrite():
                    with open(peer_path, "r+b") as out:
                        out.write(DATA)

                ratio, ours_s, peer_s = paired(ours_pwrite, peer_pwrite, PAIRS)
                print(f"{mib:5d} MiB  pwrite(0, 100 B) vs open('r+b').write    ratio {ratio:5.2f}  "
                      f"(ours {ours_s * 1e6:7.1f} us, peer {peer_s * 1e6:7.1f} us)")
            os.remove(ours_path)
            os.remove(peer_path)
    if len(ratios) > 1:
        small, large = sizes[0], sizes[-1]
        print(f"append ratio at {large} MiB over the ratio at {small} MiB: {ratios[large] / ratios[small]:.2f} "
              f"(the file is {large // small}x larger)")
    calls()


def calls():
    with tempfile.TemporaryDirectory(dir=os.environ.get("KESTRUM_BENCH_DIR")) as folder:
        ours_path = os.path.join(folder, "ours.log")
        peer_path = os.path.join(folder, "peer.log")
        for size in CALL_SIZES:
            data = b"x" * (size - 1) + b"\n"
            for path in (ours_path, peer_path):
                with open(path, "wb") as out:
                    out.write(data)

            def ours():
                IOBase(ours_path).append_bytes(data)

            def peer():
                with open(peer_path, "ab") as out:
                    out.write(data)

            ratio, (low, high), ours_s, peer_s = paired_spread(ours, peer, CALL_PAIRS)
            assert os.path.getsize(ours_path) == os.path.getsize(peer_path)
            print(f"{size:6d} B  IOBase(p).append_bytes vs open(p, 'ab').write  ratio {ratio:5.2f} "
                  f"[{low:.2f}-{high:.2f}]  (ours {ours_s * 1e6:6.1f} us, peer {peer_s * 1e6:6.1f} us)")

            def ours_pwrite():
                IOBase(ours_path).pwrite(0, data)

            def peer_pwrite():
                fd = os.open(peer_path, os.O_WRONLY)
                try:
                    os.pwrite(fd, data, 0)
                finally:
                    os.close(fd)

            ratio, (low, high), ours_s, peer_s = paired_spread(ours_pwrite, peer_pwrite, CALL_PAIRS)
            print(f"{size:6d} B  IOBase(p).pwrite(0, d) vs os.open + os.pwrite  ratio {ratio:5.2f} "
                  f"[{low:.2f}-{high:.2f}]  (ours {ours_s * 1e6:6.1f} us, peer {peer_s * 1e6:6.1f} us)")
            assert not [e for e in os.listdir(folder) if e.startswith(".")]
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak RSS {peak:.0f} MiB; load average {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} cores "
          f"this process may use")


if __name__ == "__main__":
    main()
