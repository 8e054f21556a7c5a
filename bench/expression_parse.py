"""Parsing a predicate of many conditions: `Filter.parse` against duckdb's
parser (`duckdb.extract_statements` of the same predicate in a `SELECT ...
WHERE`, which parses without binding). Timed pair by pair in alternation and
reported as the median of the per-pair ratios (kestrum / duckdb; below 1
means kestrum is faster); 10x the conditions are checked to cost about 10x.
Then long paths and property lists at three sizes 10x apart (their cost
grows with their length), and the peak memory of parsing select lists at
three sizes, each in a fresh process: what the parsed plan holds against the
size of the text, and the process's peak.

  PYTHONPATH=build/pkg .venv/bin/python bench/expression_parse.py"""
import subprocess
import sys
import time

import duckdb

from kestrum._native import Filter, Plan, Term
from paired import paired


def predicate(conditions):
    parts = []
    for i in range(conditions):
        kind = i % 4
        if kind == 0:
            parts.append(f"a{i % 50} > {i}")
        elif kind == 1:
            parts.append(f"b{i % 50} < {i}.5")
        elif kind == 2:
            parts.append(f"s{i % 50} like 'ab{i}%'")
        else:
            parts.append(f"(c{i % 50} = {i} or d{i % 50} in (1, 2, {i}))")
    return " and ".join(parts)


def main():
    timings = {}
    for conditions in (1000, 10000):
        text = predicate(conditions)
        query = "SELECT * FROM t WHERE " + text
        assert len(Filter.parse(text).conjuncts()) == conditions
        ratio, a, b = paired(lambda: Filter.parse(text), lambda: duckdb.extract_statements(query), pairs=21 if conditions == 1000 else 7)
        timings[conditions] = a
        print(f"parse of a {conditions}-condition predicate: ratio {ratio:.2f} "
              f"(kestrum {a * 1e3:.2f} ms, duckdb {b * 1e3:.2f} ms)")
    print(f"10x conditions cost {timings[10000] / timings[1000]:.1f}x")
    for label, text_of, parse in [
        ("path of {} segments", lambda n: "a" + ".b" * n, Term.parse),
        ("property list of {} entries", lambda n: "from t with (" + ", ".join(f"k{i} = v" for i in range(n)) + ")",
         Plan.parse),
    ]:
        for n in (1000, 10000, 99999):
            text = text_of(n)
            start = time.perf_counter()
            parse(text)
            print(f"{label.format(n)}: {(time.perf_counter() - start) * 1e3:.2f} ms")
    for n in (10000, 100000, 1000000):
        print(f"select list of {n} columns: {peak_memory(n)}")


PEAK = """
import os, resource, sys
from kestrum._native import Plan
n = int(sys.argv[1])
text = "select " + ", ".join(f"c{i}" for i in range(n))
page = os.sysconf("SC_PAGE_SIZE")
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
before = resident()
plan = Plan.parse(text)
held = resident() - before
print(f"text {len(text) / 1e6:.2f} MB, held after parsing {held / 2**20:.1f} MB ({held / len(text):.0f}x the text), "
      f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")
"""


def peak_memory(n):
    return subprocess.run([sys.executable, "-c", PEAK, str(n)], capture_output=True, text=True, check=True).stdout.strip()


if __name__ == "__main__":
    main()
