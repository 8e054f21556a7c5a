"""Appends of 100 bytes to a local file: LocalFile(path).append_bytes(data)
(a new handle each time, dropped after the append) against plain Python:
open(path, 'ab').write(data). The files hold 1, 10, 100 and 1000 MiB before
the appends (the largest is skipped when the disk has not the room); an
append must cost the bytes it writes, so the ratio stays flat in the file's
size. Then IOBase(path).pwrite(0, data) of 100 bytes against
open(path, 'r+b').write at offset 0, on the largest file. The sides
alternate pair by pair; each ratio printed is the median of the per-pair
ratios (kestrum / peer; below 1 means kestrum is faster).

  PYTHONPATH=build/pkg .venv/bin/python bench/local_append.py [largest MiB]"""
import os
import shutil
import sys
import tempfile

from kestrum._native import IOBase, LocalFile
from paired import paired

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


if __name__ == "__main__":
    main()
