"""The paired timing every benchmark here uses: the two sides alternate pair by
pair (who goes first swaps each pair), and the figure is the median of the
per-pair time ratios (ours / peer), with the median time of each side."""
import statistics
import time


def timed_pairs(ours, peer, pairs):
    """Per-pair time ratios (ours / peer) and the times of each side."""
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
    return ratios, a, b


def paired(ours, peer, pairs):
    """Median of per-pair time ratios and the median time of each side."""
    ratios, a, b = timed_pairs(ours, peer, pairs)
    return statistics.median(ratios), statistics.median(a), statistics.median(b)


def paired_spread(ours, peer, pairs):
    """Median of per-pair time ratios, their first and third quartiles (the
    spread), and the median time of each side."""
    ratios, a, b = timed_pairs(ours, peer, pairs)
    q1, _, q3 = statistics.quantiles(ratios, n=4)
    return statistics.median(ratios), (q1, q3), statistics.median(a), statistics.median(b)
