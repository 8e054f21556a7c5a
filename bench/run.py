"""kestrum's benchmarks: each times kestrum against a peer in the same run
and prints the ratio (kestrum / peer; below 1 means kestrum is faster).

Run with `make bench`."""
import statistics
import subprocess
import sys
import time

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


BENCHMARKS = [bench_import]


def main() -> None:
    print(f"{'benchmark':<48} {'kestrum':>10} {'peer':>10} {'ratio':>7}")
    for bench in BENCHMARKS:
        name, ours, peer = bench()
        print(f"{name:<48} {ours * 1e3:>8.2f}ms {peer * 1e3:>8.2f}ms {ours / peer:>7.2f}")


if __name__ == "__main__":
    main()
