"""Parsing a predicate of many conditions: `Filter.parse` against duckdb's
parser (`duckdb.extract_statements` of the same predicate in a `SELECT ...
WHERE`, which parses without binding). Timed pair by pair in alternation and
reported as the median of the per-pair ratios (kestrum / duckdb; below 1
means kestrum is faster); 10x the conditions are checked to cost about 10x.

  PYTHONPATH=build/pkg .venv/bin/python bench/expression_parse.py"""
import duckdb

from kestrum._native import Filter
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


if __name__ == "__main__":
    main()
