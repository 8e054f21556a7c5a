"""Copies of local files: LocalFile(a).copy_into(LocalFile(b)) against
shutil.copyfile(a, b), and against shutil.copyfile followed by os.fsync of
the copy (a copy replaces its target in one step, synced before it is
moved over the old one, so a crash leaves the old file or the new one,
never a part: the synced peer makes the same promise). Sources of 16 MiB,
256 MiB and 1 GiB (the largest is skipped when the disk has not the room);
the sides alternate pair by pair and each ratio is the median of the
per-pair ratios (kestrum / peer; below 1 means kestrum is faster), with the
spread of the middle half. Then the peak memory of a child process copying
the largest source into a local file, a gzip file, a Zstandard file, and
from the gzip file back (VmHWM above what the process held before).

  PYTHONPATH=build/pkg .venv/bin/python bench/copy_into.py [largest MiB]"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from kestrum._native import LocalFile

MIB = 1 << 20

PEAK = """
import json, os, sys
from kestrum._native import IOBase, LocalFile
source, target, folder = sys.argv[1], sys.argv[2], sys.argv[3]
small = os.path.join(folder, "small" + os.path.splitext(source)[1])
IOBase(small).write_bytes(b"warm-up" * 1000)
IOBase(small).copy_into(IOBase(os.path.join(folder, "small-copy" + os.path.splitext(target)[1])))
def peak():
    return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM")) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = peak()
IOBase(source).copy_into(IOBase(target))
print(json.dumps({"growth": peak() - before}))
"""


def filled(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for i in range(mib):
            out.write(block[:8] + i.to_bytes(8, "little") + block[16:])


def pairs_of(ours, peer, pairs):
    ratios, a, b = [], [], []
    for i in range(pairs):
        first, second = (ours, peer) if i % 2 == 0 else (peer, ours)
        t0 = time.perf_counter()
        first()
        t1 = time.perf_counter()
        second()
        t2 = time.perf_counter()
        t_ours, t_peer = (t1 - t0, t2 - t1) if i % 2 == 0 else (t2 - t1, t1 - t0)
        ratios.append(t_ours / t_peer)
        a.append(t_ours)
        b.append(t_peer)
    quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
    return statistics.median(ratios), quartiles[0], quartiles[2], statistics.median(a), statistics.median(b)


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    sizes = [mib for mib in (16, 256, 1024) if mib <= largest]
    print(f"load average {os.getloadavg()[0]:.1f} on {len(os.sched_getaffinity(0))} cores")
    with tempfile.TemporaryDirectory(dir=os.environ.get("KESTRUM_BENCH_DIR")) as folder:
        room = shutil.disk_usage(folder).free
        sizes = [mib for mib in sizes if (4 * mib + 256) * MIB < room]
        for mib in sizes:
            source = os.path.join(folder, f"source-{mib}.bin")
            filled(source, mib)
            ours_target, peer_target = os.path.join(folder, "ours.bin"), os.path.join(folder, "peer.bin")

            def ours():
                LocalFile(source).copy_into(LocalFile(ours_target))

            def peer():
                shutil.copyfile(source, peer_target)

            def peer_synced():
                shutil.copyfile(source, peer_target)
                fd = os.open(peer_target, os.O_RDONLY)
                os.fsync(fd)
                os.close(fd)

            pairs = 21 if mib < 256 else 7 if mib < 1024 else 5
            for name, other in (("shutil.copyfile", peer), ("copyfile + fsync", peer_synced)):
                ratio, low, high, ours_s, peer_s = pairs_of(ours, other, pairs)
                print(f"{mib:5d} MiB  copy_into vs {name:17s} ratio {ratio:5.2f} [{low:.2f}-{high:.2f}]  "
                      f"(ours {ours_s:.3f} s, peer {peer_s:.3f} s)", flush=True)
            assert os.path.getsize(ours_target) == mib * MIB
            if mib != sizes[-1]:
                os.remove(source)
        mib = sizes[-1]
        source = os.path.join(folder, f"source-{mib}.bin")
        for target in ("copy.bin", "copy.bin.gz", "copy.bin.zst"):
            done = subprocess.run([sys.executable, "-c", PEAK, source, os.path.join(folder, target), folder],
                                  capture_output=True, text=True, check=True)
            growth = json.loads(done.stdout)["growth"] / MIB
            print(f"{mib:5d} MiB  peak growth of a copy into {target:13s} {growth:6.1f} MiB", flush=True)
        done = subprocess.run([sys.executable, "-c", PEAK, os.path.join(folder, "copy.bin.gz"),
                               os.path.join(folder, "back.bin"), folder], capture_output=True, text=True, check=True)
        print(f"{mib:5d} MiB  peak growth of a copy from copy.bin.gz  {json.loads(done.stdout)['growth'] / MIB:6.1f} MiB")


if __name__ == "__main__":
    main()
