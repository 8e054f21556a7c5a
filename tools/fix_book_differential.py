"""Builds the same order-book states with two builds of kestrum and says
whether they lay them out alike, byte for byte: every stream goes through
book_arrow_reader under several batch row counts and byte budgets, and the
batches come back as Arrow IPC stream bytes (schema, batch boundaries and
every buffer), hashed. Streams: the bench's one-entry refreshes, interleaved
symbols with several entries a message, the same on a snapshot grid and as
one global book, random adds/changes/deletes naming orders, orders that
replace, cancel and expire, trades against orders, and full snapshots (35=W,
some empty) between refreshes. A stream that fails compares its batches up
to the failure and the failure's text.

Run:
  .venv/bin/python tools/fix_book_differential.py OLD_PKG_DIR NEW_PKG_DIR
(each a directory holding the `kestrum` package, e.g. build/pkg)."""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HELPERS = [os.path.join(HERE, "..", "python", "tests"), os.path.join(HERE, "..", "bench")]

PROBE = r'''
import hashlib, json, random, sys
import pyarrow as pa
from kestrum._native import VovEzova
import fix_books as bench
from test_fix_books import book_registry, md_message, order, trade_report, stream_random, stamp

reg = book_registry()


def interleaved(count, seed, symbols=("EURUSD", "GBPUSD", "USDJPY"), snapshots=0.0):
    """Several entries a message over several symbols; now and then a full snapshot of one symbol."""
    rnd = random.Random(seed)
    live = {s: [] for s in symbols}
    raws, next_id, ms = [], 0, 0
    for i in range(count):
        ms += rnd.choice([0, 1, 7, 40])
        symbol = rnd.choice(symbols)
        if rnd.random() < snapshots:
            ms += 1  # a snapshot at an instant of its own
            entries = []
            live[symbol] = []
            for _ in range(rnd.randrange(0, 6)):
                next_id += 1
                kind = rnd.choice("01")
                live[symbol].append((kind, f"S{next_id}", None))
                entries.append({"type": kind, "id": f"S{next_id}", "px": f"1.0{rnd.randrange(800, 900)}",
                                "size": str(rnd.randrange(1, 50) * 1000)})
            raws.append(md_message("W", ms, entries, symbol=symbol, seq=i + 1))
            continue
        entries = []
        for _ in range(rnd.randrange(1, 4)):
            ids = live[symbol]
            if len(ids) < 8 or rnd.random() < 0.3:
                next_id += 1
                key = (rnd.choice("01"), f"E{next_id}", "2" if rnd.random() < 0.2 else None)
                ids.append(key)
                action = "0"
            else:
                key = rnd.choice(ids)
                action = rnd.choice("12")
            entry = {"action": action, "type": key[0], "id": key[1]}
            if key[2]:
                entry["book"] = key[2]
            if action == "2":
                ids.remove(key)
            else:
                entry.update(px=f"1.0{rnd.randrange(800, 900)}", size=str(rnd.randrange(1, 50) * 1000))
            entries.append(entry)
        raws.append(md_message("X", ms, entries, symbol=symbol, seq=i + 1))
    return raws


def orders(count, seed):
    """New orders, replacements, cancels and expiries on one instrument, with trades between."""
    rnd = random.Random(seed)
    raws, open_, ms = [], [], 0
    for i in range(count):
        ms += rnd.choice([1, 10, 300])
        r = rnd.random()
        if open_ and r < 0.15:
            sides = [(rnd.choice("12"), rnd.choice(open_), f"X{i}a"), (rnd.choice("12"), f"O-{i}", f"X{i}b")]
            raws.append(trade_report(ms, i + 1, sides))
        elif open_ and r < 0.35:
            oid = rnd.choice(open_)
            raws.append(order(ms, i + 1, oid, rnd.choice("12"), str(100 + rnd.randrange(20)),
                              str(rnd.randrange(1, 30)), msgtype="G"))
        elif open_ and r < 0.45:
            oid = rnd.choice(open_)
            open_.remove(oid)
            raws.append(order(ms, i + 1, oid, "1", "100", "1", msgtype="F"))
        else:
            oid = f"O{i}"
            open_.append(oid)
            extra = [(126, stamp(ms + rnd.randrange(50, 3000)))] if rnd.random() < 0.4 else []
            raws.append(order(ms, i + 1, oid, rnd.choice("12"), str(100 + rnd.randrange(20)),
                              str(rnd.randrange(1, 30)), extra=extra))
    return raws


def streams():
    yield "bench", bench.registry(), bench.lines(1500), {}
    yield "interleaved", reg, interleaved(800, 5), {}
    yield "grid", reg, interleaved(400, 6), {"snapshot_millis": 50}
    yield "global", reg, interleaved(700, 7), {"global_": True}
    yield "global_grid", reg, interleaved(400, 8), {"global_": True, "snapshot_millis": 100}
    yield "random", reg, stream_random(800, seed=11)[0], {}
    yield "orders", reg, orders(500, 12), {}
    yield "orders_grid", reg, orders(300, 13), {"snapshot_millis": 250}
    yield "snapshots", reg, interleaved(800, 14, snapshots=0.15), {}


BATCHES = [{}, {"batch_row_size": 1}, {"batch_row_size": 7}, {"batch_row_size": 1000},
           {"batch_byte_size": 0}, {"batch_byte_size": 40_000}, {"batch_byte_size": 400_000, "batch_row_size": 64}]

out = {}
for name, registry, raws, kw in streams():
    for options in BATCHES:
        codec = VovEzova(registry, threads=1, **options)
        messages = [codec.parse_fix_line(r) for r in raws]
        reader = codec.book_arrow_reader(iter(messages), **kw)
        sink = pa.BufferOutputStream()
        rows, sizes, failure = 0, [], None
        with pa.ipc.new_stream(sink, reader.schema) as writer:
            while True:
                try:
                    batch = reader.read_next_batch()
                except StopIteration:
                    break
                except Exception as e:
                    failure = type(e).__name__ + ": " + str(e)
                    break
                rows += batch.num_rows
                sizes.append(batch.num_rows)
                writer.write_batch(batch)
        digest = hashlib.sha256(sink.getvalue().to_pybytes())
        digest.update(repr(failure).encode())
        key = name + " " + ",".join(f"{k}={v}" for k, v in sorted(options.items()))
        out[key] = [rows, len(sizes), digest.hexdigest(), failure]
print(json.dumps(out))
'''


def start(pkg):
    env = {"PYTHONPATH": os.pathsep.join([pkg] + HELPERS), "PATH": os.environ.get("PATH", "")}
    return subprocess.Popen([sys.executable, "-c", PROBE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)


def answer(pkg, probe):
    out, err = probe.communicate(timeout=1800)
    if probe.returncode != 0:
        sys.exit(f"{pkg}: {err}")
    return json.loads(out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    old, new = sys.argv[1], sys.argv[2]
    # Both builds at once, each in a process of its own.
    probes = start(old), start(new)
    a, b = answer(old, probes[0]), answer(new, probes[1])
    same = True
    for key in a:
        agree = a[key] == b.get(key)
        same &= agree
        rows, batches, digest, failure = a[key]
        note = f"  fails: {failure[:60]}" if failure else ""
        print(f"{key:<58} rows {rows:>5} batches {batches:>5}  {'same' if agree else 'DIFFERENT'}  {digest[:16]}{note}")
    missing = set(b) - set(a)
    if missing:
        same = False
        print("only in the new build:", sorted(missing))
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
