"""Order books from captured market-data lines: VovEzova.parse_lines then
book_arrow_reader (every book state as a nested Arrow row), against
simplefix's FixParser feeding a plain Python reference book (price levels
per side, entries by MDEntryID) over the same bytes; and the book build
alone, book_arrow_reader over already-parsed FixMsg objects against the same
Python book over already-parsed simplefix messages, and the same build
against simplefix parsing and the Python book together. 1,000, 10,000 and
100,000 incremental refreshes, timed pair by pair in alternation and
reported as the median of per-pair ratios (kestrum / peer), with the 10x
inputs checked to cost about 10x. Last, one book state against a memcpy of its
bytes: book_arrow_reader's time per state over already-parsed messages,
against copying that state's share of the batches' Arrow buffers
(pyarrow's total buffer size per row) between two warm buffers, and into
freshly allocated memory.

Run:
  PYTHONPATH=build/pkg .venv/bin/python bench/fix_books.py"""
import json
import random
import resource
import statistics
import time
from decimal import Decimal

import simplefix

from kestrum._native import Field, FixRegistry, VovEzova
from paired import paired

MEMBERS = [("MDUpdateAction", 279), ("MDEntryType", 269), ("MDEntryID", 278), ("MDEntryPx", 270),
           ("MDEntrySize", 271)]
TOP = [("BeginString", 8), ("BodyLength", 9), ("MsgType", 35), ("SenderCompID", 49), ("TargetCompID", 56),
       ("MsgSeqNum", 34), ("SendingTime", 52), ("Symbol", 55), ("CheckSum", 10), ("NoMDEntries", 268)]


def registry():
    fields = []
    for name, tag in TOP + MEMBERS:
        f = Field(name, "int32" if tag == 268 else "utf8")
        f.metadata["FIX:tag"] = str(tag)
        fields.append(f)
    reg = FixRegistry.from_fields(fields)
    member = lambda n, t: {"name": n, "dtype": {"type": "string"}, "nullable": True, "metadata": {"FIX:tag": str(t)}}
    item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": [member(n, t) for n, t in MEMBERS]}}
    reg.insert(Field.from_json(json.dumps({"name": "MDEntries", "nullable": True, "metadata": {"FIX:counter": "268"},
                                           "dtype": {"type": "serie", "field": item}})))
    return reg


def lines(n, live=20):
    """One entry per message: a new entry, a change of a live one or a delete, keeping about `live` entries."""
    rnd = random.Random(7)
    ids, out, next_id = [], [], 0
    for i in range(n):
        m = simplefix.FixMessage()
        m.append_pair(8, "FIX.4.4", header=True)
        m.append_pair(35, "X", header=True)
        m.append_pair(49, "FEED", header=True)
        m.append_pair(56, "CLIENT", header=True)
        m.append_pair(34, i + 1, header=True)
        ms = i
        m.append_pair(52, "20240131-08:%02d:%02d.%03d" % (ms // 60000 % 60, ms // 1000 % 60, ms % 1000), header=True)
        m.append_pair(55, "EURUSD")
        m.append_pair(268, 1)
        side = rnd.choice("01")
        if len(ids) < live or rnd.random() < 0.3:
            next_id += 1
            key = (side, f"E{next_id}")
            ids.append(key)
            action, px = "0", Decimal(10850 + (-rnd.randrange(1, 20) if side == "0" else rnd.randrange(1, 20))) / 10000
        else:
            key = rnd.choice(ids)
            side = key[0]
            if rnd.random() < 0.5:
                ids.remove(key)
                action, px = "2", None
            else:
                action = "1"
                px = Decimal(10850 + (-rnd.randrange(1, 20) if side == "0" else rnd.randrange(1, 20))) / 10000
        m.append_pair(279, action)
        m.append_pair(269, side)
        m.append_pair(278, key[1])
        if px is not None:
            m.append_pair(270, str(px))
            m.append_pair(271, str(rnd.randrange(1, 100) * 10000))
        out.append(m.encode())
    return out


def ours(codec, source):
    rows = 0
    for batch in codec.book_arrow_reader(codec.parse_lines(source)):
        rows += batch.num_rows
    return rows


def built(codec, messages):
    rows = 0
    for batch in codec.book_arrow_reader(iter(messages)):
        rows += batch.num_rows
    return rows


def parsed(source):
    parser = simplefix.FixParser()
    for line in source:
        parser.append_buffer(line)
        yield parser.get_message()


def peer(source):
    """simplefix parses; the Python book follows."""
    return book(parsed(source))


def book(messages):
    """A dict per side keeps the entries; each message's state lists every live entry of both sides in level
    order (the state the book rows carry)."""
    sides = {"0": {}, "1": {}}
    states = 0
    for msg in messages:
        action, side, key = msg.get(279).decode(), msg.get(269).decode(), msg.get(278).decode()
        if action == "2":
            sides[side].pop(key, None)
        else:
            sides[side].pop(key, None)
            sides[side][key] = (Decimal(msg.get(270).decode()), Decimal(msg.get(271).decode()))
        bids = sorted(sides["0"].items(), key=lambda e: -e[1][0])
        asks = sorted(sides["1"].items(), key=lambda e: e[1][0])
        state = {"bid": [{"id": k, "price": p, "quantity": q} for k, (p, q) in bids],
                 "ask": [{"id": k, "price": p, "quantity": q} for k, (p, q) in asks],
                 "best": (bids[0][1][0] if bids else None, asks[0][1][0] if asks else None)}
        states += bool(state)
    return states


def state_against_memcpy(codec, n):
    """Seconds per state of book_arrow_reader over parsed messages, seconds to memcpy one state's bytes, and the
    bytes of one state."""
    messages = list(codec.parse_lines(lines(n)))
    total = rows = 0
    for batch in codec.book_arrow_reader(iter(messages)):
        total += batch.get_total_buffer_size()
        rows += batch.num_rows
    source, target = bytearray(b"\x01" * total), bytearray(total)
    states, copies, fresh = [], [], []
    for _ in range(3):
        t0 = time.perf_counter()
        built(codec, messages)
        t1 = time.perf_counter()
        target[:] = source
        t2 = time.perf_counter()
        copied = bytearray(source)
        t3 = time.perf_counter()
        del copied
        states.append((t1 - t0) / rows)
        copies.append((t2 - t1) / rows)
        fresh.append((t3 - t2) / rows)
    return statistics.median(states), statistics.median(copies), statistics.median(fresh), total / rows


def main():
    reg = registry()
    codec = VovEzova(reg, threads=1)
    timings = {}
    sizes = (1_000, 10_000, 100_000)
    for n in sizes:
        source = lines(n)
        assert ours(codec, source[:500]) == peer(source[:500]) == 500
        ratio, t_ours, t_peer = paired(lambda: ours(codec, source), lambda: peer(source), 3)
        timings["parse", n] = (t_ours, t_peer)
        print(f"parse_lines + book_arrow_reader {n} refreshes: ratio {ratio:.2f} (ours {t_ours:.3f} s, "
              f"simplefix + Python reference book {t_peer:.3f} s)")
        ours_messages, peer_messages = list(codec.parse_lines(source)), list(parsed(source))
        assert built(codec, ours_messages) == book(peer_messages) == n
        ratio, t_ours, t_peer = paired(lambda: built(codec, ours_messages), lambda: book(peer_messages), 3)
        timings["build", n] = (t_ours, t_peer)
        print(f"book_arrow_reader over parsed messages {n} refreshes: ratio {ratio:.2f} (ours {t_ours:.3f} s, "
              f"Python reference book {t_peer:.3f} s)")
        # The same build against the peer's whole road from the bytes: what a user who holds parsed messages
        # saves over one who parses with simplefix and keeps the Python book.
        ratio, t_ours, t_peer = paired(lambda: built(codec, ours_messages), lambda: peer(source), 3)
        print(f"book_arrow_reader over parsed messages {n} refreshes against simplefix + the Python book: ratio "
              f"{ratio:.2f} (ours {t_ours:.3f} s, simplefix + Python reference book {t_peer:.3f} s)")
        del ours_messages, peer_messages
    print(f"peak RSS after {sizes[-1]} refreshes (both sides, the parsed messages of both held): "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
    for work in ("parse", "build"):
        for small, large in zip(sizes, sizes[1:]):
            print(f"{work} scaling {small} -> {large}: {timings[work, large][0] / timings[work, small][0]:.1f}x time "
                  f"(peer {timings[work, large][1] / timings[work, small][1]:.1f}x)")
    per_state, per_copy, per_fresh, size = state_against_memcpy(codec, 10_000)
    print(f"one book state (10000 refreshes, {size / 1024:.1f} KiB a state): {per_state * 1e6:.1f} us laid out, "
          f"{per_copy * 1e6:.2f} us to memcpy its bytes: {per_state / per_copy:.1f}x "
          f"(into fresh memory, as a batch's output is: {per_fresh * 1e6:.2f} us, {per_state / per_fresh:.1f}x)")


if __name__ == "__main__":
    main()
