"""Order books from sorted FIX messages through VovEzova.book_arrow_reader."""

import datetime
import json
import re
import threading
from decimal import Decimal

import duckdb
import pyarrow as pa
import pytest
import simplefix as sf
import xxhash

from kestrum._native import Field, FixRegistry, VovEzova

BASE = datetime.datetime(2024, 1, 31, 8, 0, 0, tzinfo=datetime.timezone.utc)


def fixed(name, tag, dtype="utf8"):
    f = Field(name, dtype)
    f.metadata["FIX:tag"] = str(tag)
    return f


def member(name, tag, dtype="string"):
    dtype = dtype if isinstance(dtype, dict) else {"type": dtype}
    return {"name": name, "dtype": dtype, "nullable": True, "metadata": {"FIX:tag": str(tag)}}


# The typed member kinds of the entries group (text for the others).
MEMBER_TYPES = {273: {"type": "time64", "unit": "nanosecond"}}
MEMBER_KINDS = {273: "time64(ns)"}


def group(name, counter, members):
    item = {"name": "item", "nullable": False, "dtype": {"type": "struct", "fields": members}}
    return {"name": name, "nullable": True, "metadata": {"FIX:counter": str(counter)},
            "dtype": {"type": "serie", "field": item}}


MD_MEMBERS = [("MDUpdateAction", 279), ("MDEntryType", 269), ("MDEntryID", 278), ("MDEntryRefID", 280),
              ("Symbol", 55), ("MDEntryPx", 270), ("MDEntrySize", 271), ("MDEntryPositionNo", 290),
              ("OrderID", 37), ("MDEntryTime", 273), ("MDBookType", 1021), ("Side", 54)]
SIDE_MEMBERS = [("Side", 54), ("OrderID", 37), ("SideExecID", 1427), ("SideLastQty", 1009)]
TOP = [("BeginString", 8), ("MsgType", 35), ("SenderCompID", 49), ("TargetCompID", 56), ("MsgSeqNum", 34),
       ("SendingTime", 52), ("Symbol", 55), ("Side", 54), ("ClOrdID", 11), ("OrderID", 37), ("OrdType", 40),
       ("OrderQty", 38), ("Price", 44), ("ExpireTime", 126), ("TradeReportID", 571), ("LastQty", 32),
       ("LastPx", 31), ("MDBookType", 1021), ("NoMDEntries", 268), ("NoSides", 552), ("ExecType", 150),
       ("OrdStatus", 39), ("ExecID", 17), ("MDEntryDate", 272), ("PossDupFlag", 43), ("OrigSendingTime", 122)]


INSTRUMENT = [("SecurityID", 48), ("SecurityIDSource", 22), ("CFICode", 461), ("NoSecurityAltID", 454)]
ALT_MEMBERS = [("securityaltid", 455), ("securityaltidsource", 456)]


def book_registry(text_times=False, instrument=False, amounts=None):
    """The book dictionary; `text_times` types MDEntryDate and MDEntryTime as
    text, `instrument` adds the instrument's identifiers and classification,
    `amounts` names the data type of the prices and sizes (a FIX 4.4
    dictionary's Price and Qty), text when None."""
    top = TOP + (INSTRUMENT if instrument else [])
    held = {t for _, t in top}
    names = {n for n, _ in top}
    kinds = {268: "int32", 552: "int32", 454: "int32", 126: "timestamp(3, timezone = UTC)", 272: "date32",
             122: "timestamp(3, timezone = UTC)"}
    member_kinds, member_types = MEMBER_KINDS, MEMBER_TYPES
    if text_times:
        kinds, member_kinds, member_types = {**kinds, 272: "utf8"}, {}, {}
    if amounts is not None:
        typed = {tag: amounts for tag in (270, 271, 44, 38, 31, 32)}
        kinds = {**kinds, **typed}
        member_kinds = {**member_kinds, **typed}
        member_types = {**member_types, **{tag: {"type": amounts} for tag in typed}}
    fields = [fixed(n, t, kinds.get(t, "utf8")) for n, t in top]
    fields += [fixed(n, t, member_kinds.get(t, "utf8"))
               for n, t in MD_MEMBERS + SIDE_MEMBERS + (ALT_MEMBERS if instrument else [])
               if t not in held and n not in names]
    reg = FixRegistry.from_fields(fields)
    md = [member(n, t, member_types.get(t, "string")) for n, t in MD_MEMBERS]
    reg.insert(Field.from_json(json.dumps(group("MDEntries", 268, md))))
    reg.insert(Field.from_json(json.dumps(group("Sides", 552, [member(n, t) for n, t in SIDE_MEMBERS]))))
    if instrument:
        reg.insert(Field.from_json(json.dumps(group("secaltids", 454, [member(n, t) for n, t in ALT_MEMBERS]))))
    return reg


@pytest.fixture(scope="module")
def registry():
    return book_registry()


@pytest.fixture(scope="module")
def codec(registry):
    return VovEzova(registry, threads=1, batch_row_size=1000)


def stamp(ms):
    return (BASE + datetime.timedelta(milliseconds=ms)).strftime("%Y%m%d-%H:%M:%S.%f")[:-3]


def header(m, msgtype, ms, seq):
    m.append_pair(8, "FIX.4.4")
    m.append_pair(35, msgtype)
    m.append_pair(49, "FEED")
    m.append_pair(56, "CLIENT")
    m.append_pair(34, seq)
    m.append_pair(52, stamp(ms))


def md_message(msgtype, ms, entries, symbol="EURUSD", seq=1, extra=()):
    """entries: dicts with keys action, type, id, ref, px, size, pos, symbol, book."""
    m = sf.FixMessage()
    header(m, msgtype, ms, seq)
    if symbol is not None:
        m.append_pair(55, symbol)
    for tag, value in extra:
        m.append_pair(tag, value)
    m.append_pair(268, len(entries))
    for e in entries:
        if msgtype == "X":
            m.append_pair(279, e["action"])
        m.append_pair(269, e["type"])
        for key, tag in (("id", 278), ("ref", 280), ("symbol", 55), ("px", 270), ("size", 271), ("pos", 290),
                         ("order", 37), ("book", 1021)):
            if key in e:
                m.append_pair(tag, e[key])
    return m.encode()


def parse(codec, raws):
    return [codec.parse_fix_line(r) for r in raws]


def read_books(codec, raws, **kw):
    return codec.book_arrow_reader(iter(parse(codec, raws)), **kw).read_all()


def level_view(side):
    """[(price, quantity)] per live entry, book order."""
    return [(e["price"], e["quantity"]) for e in side["live"]]


class ReferenceBook:
    """A plain book per symbol: entries by identity, levels best first, queue order within a level."""

    def __init__(self):
        self.books = {}
        self.seq = 0

    def side(self, symbol, kind):
        return self.books.setdefault(symbol, {"0": {}, "1": {}})[kind]

    def put(self, symbol, kind, key, px, size):
        self.seq += 1
        self.side(symbol, kind)[key] = (Decimal(px), Decimal(size), self.seq)

    def delete(self, symbol, kind, key):
        self.side(symbol, kind).pop(key, None)

    def clear(self, symbol):
        self.books[symbol] = {"0": {}, "1": {}}

    def view(self, symbol):
        out = {}
        for kind, name in (("0", "bid"), ("1", "ask")):
            entries = self.side(symbol, kind).values()
            order = sorted(entries, key=lambda e: ((-e[0]) if kind == "0" else e[0], e[2]))
            out[name] = [(px, size) for px, size, _ in order]
        return out


def stream_one():
    """A snapshot, then incremental refreshes, each message at its own instant."""
    ref = ReferenceBook()
    raws, views = [], []
    snap = [{"type": "0", "id": "B1", "px": "1.0850", "size": "1000000"},
            {"type": "0", "id": "B2", "px": "1.0849", "size": "500000"},
            {"type": "1", "id": "A1", "px": "1.0852", "size": "700000"},
            {"type": "1", "id": "A2", "px": "1.0853", "size": "300000"}]
    raws.append(md_message("W", 0, snap))
    ref.clear("EURUSD")
    for e in snap:
        ref.put("EURUSD", e["type"], e["id"], e["px"], e["size"])
    views.append(ref.view("EURUSD"))
    steps = [
        [{"action": "0", "type": "0", "id": "B3", "px": "1.0850", "size": "200000"}],
        [{"action": "1", "type": "1", "id": "A1", "px": "1.0851", "size": "650000"}],
        [{"action": "2", "type": "0", "id": "B1"}],
        [{"action": "0", "type": "1", "id": "A3", "px": "1.0851", "size": "100000"},
         {"action": "0", "type": "0", "id": "B4", "px": "1.0848", "size": "900000"}],
        [{"action": "2", "type": "1", "id": "A1"}, {"action": "1", "type": "0", "id": "B2", "size": "550000"}],
    ]
    for i, entries in enumerate(steps, start=1):
        raws.append(md_message("X", 1000 * i, entries, seq=i + 1))
        for e in entries:
            if e["action"] == "2":
                ref.delete("EURUSD", e["type"], e["id"])
            elif e["action"] == "1" and "px" not in e:
                px, _, _ = ref.side("EURUSD", e["type"])[e["id"]]
                ref.put("EURUSD", e["type"], e["id"], str(px), e["size"])
            else:
                ref.put("EURUSD", e["type"], e["id"], e["px"], e["size"])
        views.append(ref.view("EURUSD"))
    return raws, views


def test_books_equal_the_reference_at_every_instant_and_duckdb_bbo(codec):
    raws, views = stream_one()
    table = read_books(codec, raws)
    assert table.num_rows == len(views)
    rows = table.to_pylist()
    for row, view in zip(rows, views):
        assert row["ticker"] == "EURUSD"
        assert level_view(row["bid"]) == view["bid"]
        assert level_view(row["ask"]) == view["ask"]
        best_bid = view["bid"][0][0] if view["bid"] else None
        best_ask = view["ask"][0][0] if view["ask"] else None
        assert row["bid"]["price"] == best_bid
        assert row["ask"]["price"] == best_ask
        if best_bid is not None:
            level_qty = sum(q for p, q in view["bid"] if p == best_bid)
            assert row["bid"]["quantity"] == level_qty
        if best_bid is not None and best_ask is not None and best_ask >= best_bid:
            assert row["price"] == (best_bid + best_ask) / 2
    currunix = [r["currunix"] for r in rows]
    assert currunix == sorted(currunix) and len(set(currunix)) == len(currunix)
    # duckdb's best bid and offer per instant over the batches.
    books = pa.table({"currunix": table.column("currunix"),
                      "bid": table.column("bid"), "ask": table.column("ask")})
    got = duckdb.sql("""
        select currunix,
               (select max(e.price) from (select unnest(bid.live) as e)) as bb,
               (select min(e.price) from (select unnest(ask.live) as e)) as bo
        from books order by currunix
    """).fetchall()
    expected = [(v["bid"][0][0] if v["bid"] else None, v["ask"][0][0] if v["ask"] else None) for v in views]
    assert [(bb, bo) for _, bb, bo in got] == expected
    # Every operation the snapshot states is a delta of the first state, the
    # book's own identity a UUIDv7 and the sides' content identities UUIDv8.
    first = rows[0]
    assert [d["mdupdateaction"] for d in first["bid"]["deltas"]] == ["snapshot", "snapshot"]
    assert first["curruuid"].version == 7
    assert first["bid"]["curruuid"].version == 8
    assert first["snapshotpartitions"] == [{"symbol": "EURUSD", "scope": "Symbol=EURUSD"}]
    assert rows[1]["snapshotpartitions"] is None


def test_books_read_the_same_whether_prices_and_sizes_are_typed_floats_or_text():
    # A FIX 4.4 dictionary types MDEntryPx and MDEntrySize (Price, Qty) as
    # float64: each entry reads as the decimal its value spells, so the books
    # equal those of text-typed fields, simplefix frames for both.
    raws, views = stream_one()
    raws += [md_message("X", 9000, [{"action": "0", "type": "0", "id": "B9", "px": 1.1, "size": 2.5}], seq=9)]
    views.append({"bid": [(Decimal("1.1"), Decimal("2.5"))] + views[-1]["bid"], "ask": views[-1]["ask"]})
    text = read_books(VovEzova(book_registry(), threads=1), raws).to_pylist()
    floats = read_books(VovEzova(book_registry(amounts="float64"), threads=1), raws).to_pylist()
    assert [(level_view(r["bid"]), level_view(r["ask"])) for r in floats] == \
        [(v["bid"], v["ask"]) for v in views] == [(level_view(r["bid"]), level_view(r["ask"])) for r in text]
    assert [(r["price"], r["bid"]["price"], r["ask"]["quantity"]) for r in floats] == \
        [(r["price"], r["bid"]["price"], r["ask"]["quantity"]) for r in text]


def stream_random(count, seed=3):
    """Incremental refreshes that add, change and delete entries anywhere in both sides, some naming an order."""
    import random
    rnd = random.Random(seed)
    ref = ReferenceBook()
    ref.clear("EURUSD")
    raws, views, live, orders, next_id = [], [], [], {}, 0
    for i in range(count):
        kind = rnd.choice("01")
        if len(live) < 6 or rnd.random() < 0.3:
            next_id += 1
            key = (kind, f"E{next_id}")
            live.append(key)
            action = "0"
        else:
            key = rnd.choice(live)
            action = rnd.choice("12")
        entry = {"action": action, "type": key[0], "id": key[1]}
        if action == "2":
            live.remove(key)
            ref.delete("EURUSD", key[0], key[1])
        else:
            px = f"1.08{rnd.randrange(10, 30)}"
            entry.update(px=px, size=str(rnd.randrange(1, 9) * 100000))
            if action == "0" and rnd.random() < 0.4:
                orders[key] = f"O{i}"
            if key in orders:
                entry["order"] = orders[key]
            ref.put("EURUSD", key[0], key[1], px, entry["size"])
        raws.append(md_message("X", i, [entry], seq=i + 1))
        views.append(ref.view("EURUSD"))
    return raws, views


def test_long_streams_list_every_live_entry_in_every_state_whatever_the_batches(registry):
    """Entries shared with the state before, at the front, the back or both, in batches of any size."""
    raws, views = stream_random(400)
    tables = []
    for rows in (1, 3, 1000):
        codec = VovEzova(registry, threads=1, batch_row_size=rows)
        table = codec.book_arrow_reader(iter(parse(codec, raws))).read_all()
        tables.append(table)
    assert tables[1].equals(tables[0]) and tables[2].equals(tables[0])
    live = {s: tables[0].column(s).combine_chunks().field("live") for s in ("bid", "ask")}
    got = [{s: list(zip(live[s][i].values.field("price").to_pylist(), live[s][i].values.field("quantity").to_pylist()))
            for s in live} for i in range(len(views))]
    assert got == views
    # Changed entries follow the entry they replace, new ones none: a column of both.
    followed = live["bid"].flatten().field("prevuuid")
    assert 0 < followed.null_count < len(followed)


def test_each_state_lists_the_deltas_of_its_instant_whatever_the_batches(registry):
    """A new or changed entry's delta states that live entry as it is; a delete's states no live entry."""
    import re
    raws, _ = stream_random(400)
    actions = [re.search(rb"\x01279=(\d)\x01", r).group(1).decode() for r in raws]
    tables = [VovEzova(registry, threads=1, batch_row_size=rows).book_arrow_reader(iter(parse(VovEzova(registry), raws)))
              .read_all() for rows in (1, 3, 1000)]
    assert tables[1].equals(tables[0]) and tables[2].equals(tables[0])
    for row, action in zip(tables[0].to_pylist(), actions):
        deltas = [(side, d) for side in ("bid", "ask") for d in row[side]["deltas"]]
        assert len(deltas) == 1
        side, delta = deltas[0]
        assert delta["mdupdateaction"] == action
        live = [e for e in row[side]["live"] if e["curruuid"] == delta["curruuid"]]
        assert live == ([] if action == "2" else [delta])


def test_deep_books_copy_long_runs_of_the_state_before(registry):
    """A side far deeper than a machine word: each state repeats long runs of the one before, at any bit offset,
    in columns that mix nulls and values."""
    import random
    rnd = random.Random(5)
    ref = ReferenceBook()
    ref.clear("EURUSD")
    raws, views, live = [], [], []
    for i in range(300):
        if i < 150 or rnd.random() < 0.2:
            key = (rnd.choice("01"), f"D{i}")
            live.append(key)
            entry = {"action": "0", "type": key[0], "id": key[1]}
        else:
            key = rnd.choice(live)
            entry = {"action": rnd.choice("12"), "type": key[0], "id": key[1]}
        if entry["action"] == "2":
            live.remove(key)
            ref.delete("EURUSD", key[0], key[1])
        else:
            px = f"1.0{rnd.randrange(800, 900)}"
            entry.update(px=px, size=str(rnd.randrange(1, 9) * 1000))
            ref.put("EURUSD", key[0], key[1], px, entry["size"])
        raws.append(md_message("X", i, [entry], seq=i + 1))
        views.append(ref.view("EURUSD"))
    parsed = parse(VovEzova(registry), raws)
    tables = [VovEzova(registry, threads=1, batch_row_size=rows).book_arrow_reader(iter(parsed)).read_all()
              for rows in (1, 7, 1000)]
    assert tables[1].equals(tables[0]) and tables[2].equals(tables[0])
    live = {s: tables[0].column(s).combine_chunks().field("live") for s in ("bid", "ask")}
    got = [{s: list(zip(live[s][i].values.field("price").to_pylist(), live[s][i].values.field("quantity").to_pylist()))
            for s in live} for i in range(len(views))]
    assert got == views
    assert max(len(v["bid"]) for v in views) > 64
    # Batches of one state copy nothing from a state before: the others must lay out the same nulls.
    followed = live["bid"].flatten().field("prevuuid")
    assert 0 < followed.null_count < len(followed)


def test_schema_read_by_pyarrow(codec):
    reader = codec.book_arrow_reader(iter([]))
    schema = reader.schema
    assert schema.names[0] == "currunix" and schema.names[-1] == "snapshotpartitions"
    assert len(schema.names) == 39
    assert schema.field("currunix").type == pa.timestamp("ns", tz="UTC")
    assert not schema.field("currunix").nullable
    assert schema.field("price").type == pa.decimal128(38, 18)
    assert schema.field("snapshotpartitions").nullable and not schema.field("executions").nullable
    bid = schema.field("bid").type
    assert bid.num_fields == 27
    live = bid.field("live").type.value_type
    assert live.num_fields == 50 and live.field(0).name == "operationkind"
    assert schema.field("price").metadata[b"display"] == b"Price"
    assert reader.read_all().num_rows == 0


# Whatever the row target, the states before a failure come first, as a
# batch of their own, then the failure, then nothing.
@pytest.mark.parametrize("rows", [0, 1000])
def test_atomic_group_failure_leaves_the_book_and_is_reported_in_order(registry, rows):
    codec = VovEzova(registry, batch_row_size=rows)
    snap = [{"type": "0", "id": "B1", "px": "10", "size": "5"}]
    bad = [{"action": "0", "type": "0", "id": "B2", "px": "11", "size": "1"},
           {"action": "1", "type": "0", "ref": "NOPE", "px": "9", "size": "1"}]
    raws = [md_message("W", 0, snap), md_message("X", 1000, bad, seq=2)]
    reader = codec.book_arrow_reader(iter(parse(codec, raws)))
    first = reader.read_next_batch()
    assert first.num_rows == 1
    assert level_view(first.to_pylist()[0]["bid"]) == [(Decimal(10), Decimal(5))]
    with pytest.raises(Exception, match="MDENTRYREFID.*referenced live entry does not exist"):
        reader.read_next_batch()
    with pytest.raises(StopIteration):
        reader.read_next_batch()


def test_snapshot_replaces_only_the_partitions_it_restates(codec):
    a = [{"type": "0", "id": "A1", "px": "10", "size": "1", "book": "1"}]
    b = [{"type": "0", "id": "B1", "px": "10", "size": "2", "book": "2"}]
    a2 = [{"type": "0", "id": "A9", "px": "10", "size": "3", "book": "1"}]
    raws = [md_message("W", 0, a), md_message("W", 1000, b, seq=2), md_message("W", 2000, a2, seq=3)]
    rows = read_books(codec, raws).to_pylist()
    last = rows[-1]
    scopes = [(e["bookscope"], e["quantity"]) for e in last["bid"]["live"]]
    # B's entry keeps its place ahead of the restated partition's.
    assert scopes == [("Symbol=EURUSD|MDBookType=2", Decimal(2)), ("Symbol=EURUSD|MDBookType=1", Decimal(3))]
    assert last["snapshotpartitions"] == [{"symbol": "EURUSD", "scope": "Symbol=EURUSD|MDBookType=1"}]
    assert last["bid"]["quantity"] == Decimal(5)


def resent(raw, ms):
    """The message again, marked a possible duplicate sent at `ms`, stating when it was first sent."""
    m = sf.FixParser()
    m.append_buffer(raw)
    first = m.get_message()
    again = sf.FixMessage()
    for tag, value in first.pairs:
        if tag in (b"9", b"10"):
            continue
        again.append_pair(tag, value)
        if tag == b"34":
            again.append_pair(43, "Y")
        if tag == b"52":
            again.pairs[-1] = (b"52", stamp(ms).encode())
            again.append_pair(122, value)
    return again.encode()


@pytest.mark.parametrize("name,repeat", [
    ("the same bytes again", lambda raws: raws[:3] + [raws[2]] + raws[3:]),
    ("every message twice", lambda raws: [r for raw in raws for r in (raw, raw)]),
    ("a resent copy later", lambda raws: raws[:4] + [resent(raws[2], 3500)] + raws[4:]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_repeated_delivery_does_not_change_the_books(codec, name, repeat):
    raws, _ = stream_one()
    assert read_books(codec, repeat(raws)).equals(read_books(codec, raws))


def test_a_message_that_repeats_only_part_of_another_is_kept(codec):
    raws, _ = stream_one()
    # The same entries under another sequence number are a message of their own.
    again = md_message("X", 2500, [{"action": "1", "type": "1", "id": "A1", "px": "1.0851", "size": "650000"}], seq=9)
    assert read_books(codec, raws[:3] + [again]).num_rows == read_books(codec, raws[:3]).num_rows + 1


def test_global_book_takes_every_symbol(codec):
    raws = [md_message("W", 0, [{"type": "0", "id": "X", "px": "10", "size": "1"}], symbol="AAA"),
            md_message("W", 0, [{"type": "1", "id": "Y", "px": "20", "size": "2"}], symbol="BBB", seq=2)]
    rows = read_books(codec, raws, global_=True).to_pylist()
    assert [r["ticker"] for r in rows] == ["GLOBAL"]
    assert rows[0]["crosscode"] == "GLOBAL"
    assert [e["ticker"] for e in rows[0]["bid"]["live"] + rows[0]["ask"]["live"]] == ["AAA", "BBB"]
    assert {p["symbol"] for p in rows[0]["snapshotpartitions"]} == {"AAA", "BBB"}
    per_symbol = read_books(codec, raws).to_pylist()
    assert [r["ticker"] for r in per_symbol] == ["AAA", "BBB"]


def test_grid_snapshots_fall_on_epoch_aligned_instants(codec):
    raws = [md_message("W", 500, [{"type": "0", "id": "X", "px": "10", "size": "1"}]),
            md_message("X", 3200, [{"action": "0", "type": "1", "id": "Y", "px": "11", "size": "1"}], seq=2)]
    rows = read_books(codec, raws, snapshot_millis=1000).to_pylist()
    base = BASE.replace(tzinfo=None)
    got = [((r["currunix"].replace(tzinfo=None) - base).total_seconds(), r["snapunix"] is not None) for r in rows]
    assert got == [(0.5, False), (1.0, True), (2.0, True), (3.0, True), (3.2, False)]
    # Grid states carry the live entries, not the deltas of earlier instants.
    assert [len(r["bid"]["deltas"]) for r in rows] == [1, 0, 0, 0, 0]
    assert all(len(r["bid"]["live"]) == 1 for r in rows)


def test_snapshot_millis_bound(codec):
    codec.book_arrow_reader(iter([]), snapshot_millis=9_223_372_036_854)
    with pytest.raises(ValueError, match=r"\$\.snapshot_millis.*9223372036855 milliseconds exceeds an i64"):
        codec.book_arrow_reader(iter([]), snapshot_millis=9_223_372_036_855)


# The options are read before the messages, each refusal naming its argument.
@pytest.mark.parametrize("options, error, argument", [
    ({"snapshot_millis": -1}, OverflowError, "snapshot_millis"),
    ({"snapshot_millis": "1"}, TypeError, "snapshot_millis"),
    ({"global_": 1}, TypeError, "global_"),
])
def test_book_options_are_checked_before_the_messages(codec, options, error, argument):
    with pytest.raises(error) as raised:
        codec.book_arrow_reader(5, **options)
    assert raised.value.__notes__ == [f"while processing '{argument}'"]


def test_a_numpy_boolean_switches_the_global_book(codec):
    np = pytest.importorskip("numpy")
    raws = [md_message("W", 0, [{"type": "0", "id": "X", "px": "10", "size": "1"}], symbol="AAA"),
            md_message("W", 0, [{"type": "1", "id": "Y", "px": "20", "size": "2"}], symbol="BBB", seq=2)]
    assert [r["ticker"] for r in read_books(codec, raws, global_=np.True_).to_pylist()] == ["GLOBAL"]
    assert [r["ticker"] for r in read_books(codec, raws, global_=np.False_).to_pylist()] == ["AAA", "BBB"]


def order(ms, seq, orderid, side, px, qty, msgtype="D", extra=()):
    m = sf.FixMessage()
    header(m, msgtype, ms, seq)
    m.append_pair(11, f"C-{orderid}-{seq}")
    m.append_pair(37, orderid)
    m.append_pair(55, "IBM")
    m.append_pair(54, side)
    m.append_pair(40, "2")
    m.append_pair(38, qty)
    m.append_pair(44, px)
    for tag, value in extra:
        m.append_pair(tag, value)
    return m.encode()


def test_orders_replace_and_expire(codec):
    expire = stamp(5000)
    raws = [order(0, 1, "O1", "1", "100", "10", extra=[(126, expire)]),
            order(1000, 2, "O2", "2", "101", "7"),
            order(2000, 3, "O1", "1", "100.5", "12", msgtype="G", extra=[(126, expire)])]
    rows = read_books(codec, raws).to_pylist()
    assert [level_view(r["bid"]) for r in rows] == [[(Decimal(100), Decimal(10))], [(Decimal(100), Decimal(10))],
                                                     [(Decimal("100.5"), Decimal(12))],
                                                     []]
    assert [level_view(r["ask"]) for r in rows][-1] == [(Decimal(101), Decimal(7))]
    expired = rows[-1]
    base = BASE.replace(tzinfo=None)
    assert (expired["currunix"].replace(tzinfo=None) - base).total_seconds() == 5.0
    delta = expired["bid"]["deltas"][0]
    assert delta["state"] == "95EXPIRED" and delta["mdupdateaction"] == "2"
    # The replacement continued the first order: it follows it in its chain.
    replaced = rows[2]["bid"]["live"][0]
    assert replaced["prevuuid"] == rows[0]["bid"]["live"][0]["curruuid"]
    assert replaced["seqnum"] == 1


def test_an_expiry_joining_a_side_that_had_none_still_falls_due(codec):
    # The bid side holds an entry without expiry for two instants (the ask
    # side changing at the second), then takes one that expires.
    raws = [order(0, 1, "O1", "1", "100", "10"),
            order(1000, 2, "O2", "2", "101", "7"),
            order(2000, 3, "O3", "1", "99", "5", extra=[(126, stamp(5000))])]
    rows = read_books(codec, raws).to_pylist()
    assert len(rows) == 4
    expired = rows[-1]
    base = BASE.replace(tzinfo=None)
    assert (expired["currunix"].replace(tzinfo=None) - base).total_seconds() == 5.0
    assert level_view(expired["bid"]) == [(Decimal(100), Decimal(10))]
    assert [(d["state"], d["price"]) for d in expired["bid"]["deltas"]] == [("95EXPIRED", Decimal(99))]


def trade_report(ms, seq, sides, extra=(), count=None):
    m = sf.FixMessage()
    header(m, "AE", ms, seq)
    m.append_pair(571, f"T-{seq}")
    m.append_pair(55, "IBM")
    m.append_pair(32, "5")
    m.append_pair(31, "100.25")
    for tag, value in extra:
        m.append_pair(tag, value)
    m.append_pair(552, len(sides) if count is None else count)
    for side, orderid, execid in sides:
        m.append_pair(54, side)
        m.append_pair(37, orderid)
        m.append_pair(1427, execid)
    return m.encode()


def test_trades_become_sided_executions_of_the_book(codec):
    raws = [order(0, 1, "O1", "1", "100", "10"), trade_report(1000, 2, [("2", "O9", "X2"), ("1", "O-7", "X1")])]
    rows = read_books(codec, raws).to_pylist()
    executions = rows[-1]["executions"]
    assert [e["crosscode"] for e in executions] in (
        ["3:O-7|TradeSide=BUY|1427:2:X1", "2:O9|TradeSide=SELL|1427:2:X2"],
        ["2:O9|TradeSide=SELL|1427:2:X2", "3:O-7|TradeSide=BUY|1427:2:X1"])
    assert {e["side"] for e in executions} == {"BUY", "SELL"}
    assert all(e["lastqty"] == Decimal(5) for e in executions)
    assert level_view(rows[-1]["bid"]) == [(Decimal(100), Decimal(10))]
    assert rows[-1]["executions"] and rows[0]["executions"] == []


def test_executions_and_partitions_read_alike_however_the_batches_cut_them(registry):
    """The states' own columns are written batch after batch by the same writers: every cut of a stream of
    snapshots, orders and trades gives the same states, each batch whole on its own."""
    raws = [md_message("W", 0, [{"type": "0", "id": "B1", "px": "10", "size": "5"}]),
            order(1, 2, "O1", "1", "100", "10"),
            trade_report(1000, 3, [("2", "O9", "X2"), ("1", "O-7", "X1")]),
            md_message("W", 1500, [], seq=4),
            trade_report(2000, 5, [("1", "O5", "X3")], count=1),
            md_message("W", 2500, [{"type": "1", "id": "A1", "px": "11", "size": "5"}], seq=6)]
    whole = read_books(VovEzova(registry, threads=1), raws)
    assert [len(e) for e in whole.column("executions").to_pylist()] == [0, 0, 2, 0, 1, 0]
    assert [p is None for p in whole.column("snapshotpartitions").to_pylist()] == [False, True, True, False, True,
                                                                                    False]
    for options in ({"batch_row_size": 1}, {"batch_row_size": 2}, {"batch_byte_size": 1}):
        codec = VovEzova(registry, threads=1, **options)
        batches = list(codec.book_arrow_reader(iter(parse(codec, raws))))
        assert len(batches) > 1, options
        for b in batches:
            b.validate(full=True)
        assert pa.Table.from_batches(batches, schema=whole.schema).equals(whole), options


# The count a report states is checked against the sides it holds, also when
# the reading kept the sides it found and only noted the contradiction.
@pytest.mark.parametrize("count, sides, reason", [
    ("2", [("1", "O-7", "X1")], "expected 2 occurrences, got 1"),
    ("3", [("2", "O9", "X2"), ("1", "O-7", "X1")], "expected 3 occurrences, got 2"),
    ("-1", [("2", "O9", "X2"), ("1", "O-7", "X1")], "expected a non-negative group count"),
    ("two", [("1", "O-7", "X1")], "expected a non-negative group count"),
    # A minus sign is refused even on zero, whose number has no sign.
    ("-0", [("1", "O-7", "X1")], "expected a non-negative group count"),
    ("-0", [], "expected a non-negative group count"),
    # Blanks around the digits: no count, even one matching the sides.
    (" 1", [("1", "O-7", "X1")], "expected a non-negative group count"),
    ("1 ", [("1", "O-7", "X1")], "expected a non-negative group count"),
])
def test_a_report_whose_sides_differ_from_its_count_is_refused(codec, count, sides, reason):
    raw = trade_report(1000, 2, sides, count=count)
    with pytest.raises(pa.ArrowInvalid, match=re.escape(f"at $.NoSides(552): {reason}")):
        read_books(codec, [order(0, 1, "O1", "1", "100", "10"), raw])


def occurrence_digest(members):
    """The XXH3-128 of one group occurrence as a message digest feeds its
    entries: tag, the unnamed occurrence's name, value, child count, big-endian."""
    def u32(n):
        return n.to_bytes(4, "big")
    fed = u32(0) + u32(4) + b"item" + u32(0) + u32(len(members))
    for tag, value in members:
        fed += u32(tag) + u32(len(value)) + value.encode() + u32(0)
    return xxhash.xxh3_128(fed, seed=0).hexdigest()


# A side stating no identifier is named by the digest of its occurrence, the
# one every message digest uses, so unlike sides never share a cross code.
@pytest.mark.parametrize("sides", [
    [[("54", "1")], [("54", "2")]],
    [[("54", "1"), ("1009", "2")], [("54", "1"), ("1009", "3")]],
])
def test_a_side_without_identifiers_is_named_by_its_occurrence_digest(codec, sides):
    m = sf.FixMessage()
    header(m, "AE", 1000, 2)
    for tag, value in ((571, "T-2"), (55, "IBM"), (32, "5"), (31, "100.25"), (552, len(sides))):
        m.append_pair(tag, value)
    for side in sides:
        for tag, value in side:
            m.append_pair(tag, value)
    executions = read_books(codec, [m.encode()]).to_pylist()[-1]["executions"]
    tokens = sorted(e["crosscode"].rsplit("|", 1)[1] for e in executions)
    assert tokens == sorted(f"content:{occurrence_digest([(int(t), v) for t, v in side])}" for side in sides)
    assert all(len(token) == 40 for token in tokens)


def test_reader_over_a_generator_pulled_on_another_thread(codec):
    raws, views = stream_one()
    messages = parse(codec, raws)

    def generate():
        yield from messages

    reader = codec.book_arrow_reader(generate())
    out = {}

    def pull():
        out["table"] = reader.read_all()

    t = threading.Thread(target=pull)
    t.start()
    t.join(timeout=30)
    assert not t.is_alive()
    assert out["table"].num_rows == len(views)


def test_a_generator_may_change_each_message_once_the_next_is_asked_for(codec):
    """The reader is done with a message before it asks for the next, so the
    generator may change (or reuse) the messages it yielded before."""
    raws, views = stream_one()

    def generate():
        for m in parse(codec, raws):
            yield m
            m.set(58, "read")

    assert codec.book_arrow_reader(generate()).read_all() == read_books(codec, raws)


def test_threads_give_identical_batches(registry):
    raws, _ = stream_one()
    lines = b"".join(r + b"\n" for r in raws)
    tables = []
    for threads in (1, 8):
        codec = VovEzova(registry, threads=threads, batch_row_size=2)
        messages = list(codec.parse_lines([lines]))
        tables.append(codec.book_arrow_reader(iter(messages)).read_all())
    assert tables[0].equals(tables[1])
    assert [b.num_rows for b in tables[0].to_batches()] == [2, 2, 2]


def test_batches_cut_on_bytes_hold_the_same_states(registry):
    """Live entries shared between the states of a batch, and between batches, come out in every state."""
    raws, _ = stream_one()
    lines = b"".join(r + b"\n" for r in raws)
    whole = VovEzova(registry, threads=1).book_arrow_reader(iter(parse(VovEzova(registry), raws))).read_all()
    assert whole.num_rows == 6 and len(whole.to_batches()) == 1
    for options, sizes in (({"batch_byte_size": 0}, [1] * 6), ({"batch_byte_size": 1, "batch_row_size": 4}, [1] * 6),
                           ({"batch_row_size": 4}, [4, 2]), ({"batch_row_size": 0}, [1] * 6)):
        codec = VovEzova(registry, threads=1, **options)
        batches = list(codec.book_arrow_reader(iter(codec.parse_lines([lines]))))
        assert [b.num_rows for b in batches] == sizes, options
        assert pa.Table.from_batches(batches, schema=whole.schema).equals(whole)


def ipc_bytes(batch):
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def test_batches_dropped_as_they_are_read_leave_the_later_and_the_kept_ones_whole(registry):
    """Batches with big buffers, every other one dropped as soon as it is read: the later batches lay out
    the same bytes as when every batch is kept, and the ones kept still hold their bytes at the end."""
    raws, _ = stream_random(3000, seed=5)
    codec = VovEzova(registry, threads=1, batch_row_size=400)
    messages = parse(codec, raws)
    every = list(codec.book_arrow_reader(iter(messages)))
    assert len(every) >= 6 and max(b.column("bid").field("live").values.nbytes for b in every) > 1 << 20
    expected = [ipc_bytes(b) for b in every]
    del every
    kept, seen = [], []
    for at, batch in enumerate(codec.book_arrow_reader(iter(messages))):
        seen.append(ipc_bytes(batch))
        if at % 2 == 0:
            kept.append((at, batch))
        del batch
    assert seen == expected
    assert all(ipc_bytes(batch) == expected[at] for at, batch in kept)


# ---- Faults ------------------------------------------------------------------------

def no_entries_group():
    m = sf.FixMessage()
    header(m, "W", 0, 1)
    m.append_pair(55, "EURUSD")
    return m.encode()


FAULTS = [
    ("unsorted", [md_message("W", 1000, [{"type": "0", "id": "X", "px": "1", "size": "1"}]),
                  md_message("W", 0, [{"type": "0", "id": "Y", "px": "1", "size": "1"}], seq=2)],
     r"\$\.operations.*expected nondecreasing effective timestamps"),
    ("bad entry type", [md_message("W", 0, [{"type": "7", "id": "X", "px": "1", "size": "1"}])],
     r"MDEntryType\(269\).*expected 0 \(bid\), 1 \(offer\) or 2 \(trade\), got \"7\""),
    ("missing action", [md_message("X", 0, [{"action": "", "type": "0", "id": "X", "px": "1", "size": "1"}])],
     r"MDUpdateAction\(279\).*got no value"),
    ("partial without predecessor", [md_message("X", 0, [{"action": "1", "type": "0", "id": "X", "px": "1"}])],
     r"mdentrysize.*partial update without a live predecessor must state its size"),
    ("anonymous change", [md_message("X", 0, [{"action": "1", "type": "0", "px": "1", "size": "1"}])],
     r"MDEntryID\(278\).*anonymous incremental update"),
    ("anonymous entry at a taken position",
     [md_message("X", 0, [{"action": "0", "type": "0", "px": "10", "size": "1", "pos": "1"}]),
      md_message("X", 1000, [{"action": "0", "type": "0", "px": "11", "size": "2", "pos": "1"}], seq=2)],
     r"at \$\.operation\.book\.mdentrypositionno: a new anonymous entry cannot occupy an existing position; "
     r"state MDEntryID or send a snapshot"),
    ("no entries group", [no_entries_group()], r"NoMDEntries\(268\): expected a repeating group, got none"),
    ("price that does not read", [md_message("W", 0, [{"type": "0", "id": "X", "px": "abc", "size": "1"}])],
     r"NoMDEntries\(268\)\[0\]\.MDEntryPx\(270\): expected an exact decimal, got"),
    ("price past 38 digits", [md_message("W", 0, [{"type": "0", "id": "X", "px": "150000000000000000000",
                                                   "size": "1"}])],
     r"NoMDEntries\(268\)\[0\]\.MDEntryPx\(270\): expected an exact decimal, got .*\"150000000000000000000\""),
    ("before the epoch", [md_message("W", -86_400_000 * 20000, [{"type": "0", "id": "X", "px": "1", "size": "1"}])],
     r"currunix.*UUIDv7"),
]


@pytest.mark.parametrize("name,raws,message", FAULTS, ids=[f[0] for f in FAULTS])
def test_faults_are_reported(codec, name, raws, message):
    with pytest.raises(Exception, match=message):
        read_books(codec, raws)


def test_an_anonymous_entry_at_a_taken_position_leaves_the_book(registry):
    codec = VovEzova(registry, batch_row_size=0)
    held = {"action": "0", "type": "0", "px": "10", "size": "1", "pos": "1"}
    raws = [md_message("X", 0, [held]),
            # Another book type is another book: its position 1 is free.
            md_message("X", 1000, [dict(held, px="12", book="2")], seq=2),
            md_message("X", 2000, [dict(held, px="11", size="2")], seq=3)]
    reader = codec.book_arrow_reader(iter(parse(codec, raws)))
    rows = reader.read_next_batch().to_pylist() + reader.read_next_batch().to_pylist()
    assert [level_view(r["bid"]) for r in rows] == [[(Decimal(10), Decimal(1))],
                                                    [(Decimal(12), Decimal(1)), (Decimal(10), Decimal(1))]]
    with pytest.raises(ValueError, match="mdentrypositionno: a new anonymous entry cannot occupy"):
        reader.read_next_batch()


def test_an_empty_snapshot_resets_its_partition(codec):
    raws = [md_message("W", 0, [{"type": "0", "id": "B1", "px": "10", "size": "5"},
                                {"type": "1", "id": "A1", "px": "11", "size": "5"}]),
            md_message("W", 1000, [], seq=2)]
    rows = read_books(codec, raws).to_pylist()
    assert [len(r["bid"]["live"]) + len(r["ask"]["live"]) for r in rows] == [2, 0]
    assert rows[1]["snapshotpartitions"] == [{"symbol": "EURUSD", "scope": "Symbol=EURUSD"}]
    assert rows[1]["price"] is None and rows[1]["quantity"] is None


def execution_report(ms, seq, exectype, execid):
    m = sf.FixMessage()
    header(m, "8", ms, seq)
    for tag, value in ((37, "O1"), (17, execid), (150, exectype), (55, "IBM"), (54, "1"), (32, "10"), (31, "100")):
        m.append_pair(tag, value)
    return m.encode()


def test_only_actual_executions_and_book_messages_are_admitted(codec):
    status = md_message("V", 0, [{"type": "0", "id": "B1", "px": "10", "size": "5"}])
    raws = [status, execution_report(500, 2, "0", "E0"), execution_report(600, 3, "F", "E1")]
    rows = read_books(codec, raws).to_pylist()
    assert len(rows) == 1 and rows[0]["ticker"] == "IBM"
    (execution,) = rows[0]["executions"]
    assert execution["lastqty"] == Decimal(10) and execution["side"] == "BUY"
    assert rows[0]["bid"]["live"] == [] and rows[0]["bid"]["deltas"] == []


def test_a_replayed_snapshot_restates_its_partition_at_its_instant(codec):
    first = parse(codec, [md_message("W", 0, [{"type": "0", "id": "B1", "px": "10", "size": "5"}])])
    replay = parse(codec, [md_message("W", 2000, [{"type": "0", "id": "B2", "px": "11", "size": "2"},
                                                   {"type": "1", "id": "A2", "px": "12", "size": "3"}], seq=2)])
    replay[0].set("snapunix", BASE + datetime.timedelta(seconds=3))
    rows = codec.book_arrow_reader(iter(first + replay)).read_all().to_pylist()
    assert len(rows) == 2
    last = rows[1]
    assert last["snapunix"] == last["currunix"] == BASE + datetime.timedelta(seconds=3)
    assert level_view(last["bid"]) == [(Decimal(11), Decimal(2))]
    assert level_view(last["ask"]) == [(Decimal(12), Decimal(3))]
    assert last["snapshotpartitions"] == [{"symbol": "EURUSD", "scope": "Symbol=EURUSD"}]


# What one market-data entry becomes: (message type, entry, expected facts of its delta).
ENTRY_CASES = [
    ("W bid with OrderID is an order", "W", {"type": "0", "id": "E1", "px": "10", "size": "1", "order": "O7"},
     {"operationkind": "order", "side": "BUY", "state": "20NEW", "mdupdateaction": "snapshot",
      "crosscode": "Symbol=EURUSD|MDEntryID=E1"}),
    ("W bid without OrderID is a quote", "W", {"type": "0", "id": "E1", "px": "10", "size": "1"},
     {"operationkind": "quote", "side": "BUY"}),
    ("X offer overlay", "X", {"action": "overlay", "type": "1", "id": "E2", "px": "10", "size": "1"},
     {"operationkind": "quote", "side": "SELL", "state": "70REPLACED", "mdupdateaction": "5"}),
    ("X action with blanks", "X", {"action": " 0 ", "type": "1", "id": "E2", "px": "10", "size": "1"},
     {"state": "20NEW", "mdupdateaction": "0"}),
    ("anonymous new keys on its price", "X", {"action": "0", "type": "0", "px": "10.5", "size": "1"},
     {"crosscode": "Symbol=EURUSD|MDEntryType=0|MDEntryPx=10.5", "altids": None}),
    ("position with a plus sign", "X", {"action": "0", "type": "0", "px": "10", "size": "1", "pos": "+7"},
     {"mdentrypositionno": 7, "crosscode": "Symbol=EURUSD|MDEntryType=0|MDEntryPositionNo=+7"}),
    ("entry symbol and escaped scope", "W", {"type": "1", "id": "E|1", "px": "10", "size": "1", "symbol": "A|B"},
     {"ticker": "A|B", "bookscope": "Symbol=A%7CB", "crosscode": "Symbol=A%7CB|MDEntryID=E%7C1"}),
    ("book type joins the scope", "W", {"type": "0", "id": "E1", "px": "10", "size": "1", "book": "2"},
     {"bookscope": "Symbol=EURUSD|MDBookType=2"}),
]


@pytest.mark.parametrize("name,msgtype,entry,expected", ENTRY_CASES, ids=[c[0] for c in ENTRY_CASES])
def test_market_data_entries_become_operations(codec, name, msgtype, entry, expected):
    rows = read_books(codec, [md_message(msgtype, 0, [entry])]).to_pylist()
    (row,) = rows
    (delta,) = row["bid"]["deltas"] + row["ask"]["deltas"]
    for key, value in expected.items():
        assert delta[key] == value, key
    assert delta["executions"] is None


def test_entry_times_move_an_incremental_entry(codec):
    trade = md_message("X", 5000, [{"action": "0", "type": "0", "id": "E1", "px": "10", "size": "1"}])
    m = sf.FixMessage()
    header(m, "X", 7000, 2)
    m.append_pair(55, "EURUSD")
    m.append_pair(268, 1)
    for tag, value in ((279, "0"), (269, "1"), (278, "E2"), (270, "11"), (271, "1"), (273, "08:00:06.250")):
        m.append_pair(tag, value)
    rows = read_books(codec, [trade, m.encode()]).to_pylist()
    # The entry time on the message's day places the ask at 08:00:06.250.
    assert rows[1]["currunix"] == BASE + datetime.timedelta(seconds=6.25)
    assert rows[1]["ask"]["live"][0]["currunix"] == BASE + datetime.timedelta(seconds=6.25)


def test_entries_take_the_message_date_and_their_own_typed_time(codec):
    # The message states the day once; each entry its time of day, typed by the registry.
    m = sf.FixMessage()
    header(m, "X", 0, 1)
    m.append_pair(55, "EURUSD")
    m.append_pair(272, "20240202")
    m.append_pair(268, 2)
    for tag, value in ((279, "0"), (269, "0"), (278, "E1"), (270, "10"), (271, "1"), (273, "09:30:00.5"),
                       (279, "0"), (269, "1"), (278, "E2"), (270, "11"), (271, "1"), (273, "09:30:01")):
        m.append_pair(tag, value)
    rows = read_books(codec, [m.encode()]).to_pylist()
    day = datetime.datetime(2024, 2, 2, 9, 30, tzinfo=datetime.timezone.utc)
    assert [r["currunix"] for r in rows] == [day + datetime.timedelta(seconds=0.5), day + datetime.timedelta(seconds=1)]
    assert rows[0]["bid"]["live"][0]["price"] == Decimal(10)
    assert rows[1]["ask"]["live"][0]["price"] == Decimal(11)


@pytest.mark.parametrize("text_times", [False, True], ids=["typed", "text"])
@pytest.mark.parametrize("day,clock,expected", [
    ("20240202", "09:30:00.5", datetime.datetime(2024, 2, 2, 9, 30, 0, 500000)),
    ("20240202", "09:30:01", datetime.datetime(2024, 2, 2, 9, 30, 1)),
    (None, "08:00:06.250", datetime.datetime(2024, 1, 31, 8, 0, 6, 250000)),
])
def test_entry_dates_and_times_read_whether_the_dictionary_types_them_or_not(text_times, day, clock, expected):
    # A dictionary that types MDEntryDate and MDEntryTime as text states them
    # in their FIX spelling all the same: the book places the entry by them.
    codec = VovEzova(book_registry(text_times), threads=1)
    m = sf.FixMessage()
    header(m, "X", 0, 1)
    m.append_pair(55, "EURUSD")
    if day is not None:
        m.append_pair(272, day)
    m.append_pair(268, 1)
    for tag, value in ((279, "0"), (269, "0"), (278, "E1"), (270, "10"), (271, "1"), (273, clock)):
        m.append_pair(tag, value)
    [row] = read_books(codec, [m.encode()]).to_pylist()
    assert row["currunix"] == expected.replace(tzinfo=datetime.timezone.utc)
    assert row["bid"]["live"][0]["price"] == Decimal(10)


@pytest.mark.parametrize("top,member,error", [
    ((), ((273, "soon"),), r"NoMDEntries\(268\)\[0\]\.MDEntryTime\(273\): expected a temporal value exactly "
                           r"representable as ns, got"),
    (((272, "2024-13-45"),), (), r"\$\.MDEntryDate\(272\): expected a temporal value exactly representable as d"),
], ids=["entry time", "message date"])
def test_an_entry_date_or_time_in_text_that_does_not_read_is_refused(top, member, error):
    codec = VovEzova(book_registry(text_times=True), threads=1)
    m = sf.FixMessage()
    header(m, "X", 0, 1)
    m.append_pair(55, "EURUSD")
    for t, v in top:
        m.append_pair(t, v)
    m.append_pair(268, 1)
    for t, v in ((279, "0"), (269, "0"), (278, "E1"), (270, "10"), (271, "1")) + member:
        m.append_pair(t, v)
    with pytest.raises(Exception, match=error):
        read_books(codec, [m.encode()])


def test_a_reference_continues_the_entry_it_names(codec):
    raws = [md_message("X", 0, [{"action": "0", "type": "0", "id": "R1", "px": "10", "size": "1"}]),
            md_message("X", 1000, [{"action": "1", "type": "0", "ref": "R1", "size": "4"}], seq=2)]
    rows = read_books(codec, raws).to_pylist()
    (live,) = rows[1]["bid"]["live"]
    assert live["crosscode"] == "Symbol=EURUSD|MDEntryID=R1"
    assert (live["price"], live["quantity"]) == (Decimal(10), Decimal(4))
    assert live["prevuuid"] == rows[0]["bid"]["live"][0]["curruuid"]


def test_an_instrument_is_completed_from_what_earlier_messages_stated():
    """Per ISIN the stream remembers the classification and the other
    identifiers, and completes later messages of the ISIN with them: a
    classification stated two ways is a conflict that fills nothing, and an
    identifier joins the alternative identifiers when the message's own
    SecurityID holds the ISIN."""
    codec = VovEzova(book_registry(instrument=True), threads=1, batch_row_size=1000)
    entry = [{"type": "0", "id": "B1", "px": "10", "size": "1"}]
    isin = [(48, "GB0002634946"), (22, "4")]
    alt = [(454, 2), (455, "BBG000BDTBL9"), (456, "R"), (455, "VOD.L"), (456, "5")]
    stated = [isin + [(461, "ESVUFR")] + alt, isin, isin + [(461, "ESNUFR")], isin]
    raws = [md_message("W", 1000 * i, entry, seq=i + 1, extra=extra) for i, extra in enumerate(stated)]
    messages = parse(codec, raws)
    rows = codec.book_arrow_reader(iter(messages)).read_all().to_pylist()
    everything = [("FIGI", "BBG000BDTBL9"), ("ISIN", "GB0002634946"), ("RIC", "VOD.L"), ("SEDOL", "0263494")]
    assert [(r["bid"]["live"][0]["cficode"], r["bid"]["live"][0]["securityids"]) for r in rows] == [
        ("ESVUFR", everything), ("ESVUFR", everything), ("ESNUFR", everything), (None, everything)]
    # The completion is the reader's own: the messages passed in are as they were.
    assert messages == parse(codec, raws)
    assert messages[1].get(461) is None
