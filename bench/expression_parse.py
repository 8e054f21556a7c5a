"""Parsing a predicate of many conditions: `Filter.parse` against duckdb's
parser (`duckdb.extract_statements` of the same predicate in a `SELECT ...
WHERE`, which parses without binding). Timed pair by pair in alternation and
reported as the median of the per-pair ratios (kestrum / duckdb; below 1
means kestrum is faster); 10x the conditions are checked to cost about 10x.
Then long paths and property lists at three sizes 10x apart (their cost
grows with their length), and the memory parsed texts hold at three sizes
10x apart, each in a fresh process: the resident growth across the parse
(the text is built before it) against the size of the text, the parse time
and the process's peak, for

  - statements `select a;` repeated (`Expression.parse`, a sequence);
  - filters: `where aN > N;` statements repeated, the shape of many filters
    in one text, and one predicate of conditions joined by `and` (the shape a
    user sends; the term limit of 100,000 nodes bounds it to about 33,000
    conditions, so its sizes are 300, 3,000 and 30,000);
  - terms: a select list of computed terms `aN + N`, and one call of many
    arguments (`Term.parse`, bounded by the same limit);
  - select lists of bare columns;
  - separate objects: one `Filter.parse` per condition, held in a list (the
    Python objects and the list count with the terms).

Where duckdb's parser reads the same text, `duckdb.extract_statements` is
timed against the parse, pair by pair.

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
    big = (10000, 100000, 1000000)
    for shape, sizes in [("statements", big), ("where statements", big), ("predicate", (300, 3000, 30000)),
                         ("computed select list", big), ("call arguments", (1000, 10000, 99999)),
                         ("column select list", big), ("separate filters", big)]:
        for n in sizes:
            print(f"{shape} x {n}: {held_memory(shape, n)}")
        if shape in PEER_TEXT:
            for n in sizes:
                ours, peer = parse_pair(shape, n)
                pairs = 3 if n == sizes[-1] else 7
                ratio, a, b = paired(ours, peer, pairs=pairs)
                print(f"  {shape} x {n}: parse time ratio {ratio:.2f} (kestrum {a * 1e3:.1f} ms, duckdb {b * 1e3:.1f} ms)")


# The text each shape parses (kestrum's, and duckdb's when it reads one).
SHAPES = """
from kestrum._native import Expression, Filter, Plan, Term
def text_of(shape, n):
    if shape == "statements":
        return "select a;" * n
    if shape == "where statements":
        return "".join(f"where a{i % 50} > {i};" for i in range(n))
    if shape == "predicate":
        return " and ".join(f"a{i % 50} > {i}" for i in range(n))
    if shape == "computed select list":
        return "select " + ", ".join(f"a{i % 50} + {i}" for i in range(n))
    if shape == "call arguments":
        return "coalesce(" + ", ".join(f"c{i}" for i in range(n)) + ")"
    if shape == "column select list":
        return "select " + ", ".join(f"c{i}" for i in range(n))
    if shape == "separate filters":
        return [f"a{i % 50} > {i}" for i in range(n)]
def parser_of(shape):
    return {"statements": Expression.parse, "where statements": Expression.parse, "predicate": Filter.parse,
            "computed select list": Plan.parse, "call arguments": Term.parse, "column select list": Plan.parse,
            "separate filters": lambda texts: [Filter.parse(t) for t in texts]}[shape]
"""
exec(SHAPES)
PEER_TEXT = {
    "statements": lambda text: text,
    "predicate": lambda text: "SELECT * FROM t WHERE " + text,
    "computed select list": lambda text: text,
    "call arguments": lambda text: "SELECT " + text,
}


def parse_pair(shape, n):
    text = text_of(shape, n)
    parse = parser_of(shape)
    query = PEER_TEXT[shape](text)
    return (lambda: parse(text)), (lambda: duckdb.extract_statements(query))


HELD = SHAPES + """
import os, sys, time
shape, n = sys.argv[1], int(sys.argv[2])
text = text_of(shape, n)
size = len(text) if isinstance(text, str) else sum(map(len, text))
parse = parser_of(shape)
parse(text_of(shape, 3))  # first-use work outside the measure
page = os.sysconf("SC_PAGE_SIZE")
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
before = resident()
start = time.perf_counter()
parsed = parse(text)
took = time.perf_counter() - start
held = resident() - before
# The peak of this process image: getrusage's figure keeps the parent's peak
# across the fork.
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(f"text {size / 1e6:.2f} MB, held {held / 2**20:.1f} MB ({held / size:.1f}x the text), "
      f"parse {took * 1e3:.1f} ms, peak RSS {peak / 1024:.0f} MB")
"""


def held_memory(shape, n):
    return subprocess.run([sys.executable, "-c", HELD, shape, str(n)], capture_output=True, text=True,
                          check=True).stdout.strip()


if __name__ == "__main__":
    main()
