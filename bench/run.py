"""kestrum's benchmarks: each times kestrum against a peer in the same run
and prints the ratio (kestrum / peer; below 1 means kestrum is faster).

Run with `make bench`."""
import statistics
import subprocess
import sys
import time
import timeit

ROUNDS = 7


def time_subprocess(code: str) -> float:
    """Median wall time of a fresh interpreter running `code`, minus the
    interpreter's own start-up."""
    def once(src: str) -> float:
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", src], check=True)
        return time.perf_counter() - start

    base = statistics.median(once("pass") for _ in range(ROUNDS))
    return statistics.median(once(code) for _ in range(ROUNDS)) - base


def bench_import() -> tuple[str, float, float]:
    ours = time_subprocess("import kestrum._native")
    peer = time_subprocess("import pyarrow")
    return "import kestrum._native vs import pyarrow", ours, peer


CALLS = 200_000


def time_calls(stmt: str, setup: str) -> float:
    """Best time per call over ROUNDS runs of CALLS calls."""
    timer = timeit.Timer(stmt, setup=setup)
    return min(timer.repeat(repeat=ROUNDS, number=CALLS)) / CALLS


def bench_member_call() -> tuple[str, float, float]:
    ours = time_calls("utf8()", "from kestrum._native import DataType; utf8 = DataType.utf8")
    peer = time_calls("utf8()", "from pyarrow import utf8")
    return "DataType.utf8() vs pyarrow.utf8()", ours, peer


BENCHMARKS = [bench_import, bench_member_call]


def main() -> None:
    print(f"{'benchmark':<48} {'kestrum':>10} {'peer':>10} {'ratio':>7}")
    for bench in BENCHMARKS:
        name, ours, peer = bench()
        if ours < 1e-4:
            print(f"{name:<48} {ours * 1e9:>8.1f}ns {peer * 1e9:>8.1f}ns {ours / peer:>7.2f}")
        else:
            print(f"{name:<48} {ours * 1e3:>8.2f}ms {peer * 1e3:>8.2f}ms {ours / peer:>7.2f}")


if __name__ == "__main__":
    main()
