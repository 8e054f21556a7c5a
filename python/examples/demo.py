"""A first run of kestrum on the local disk, no server needed: one table
written as Parquet, an Arrow IPC file and Avro and read back by pyarrow,
polars, duckdb and fastavro; a partitioned write read by pyarrow.dataset; an
Iceberg table created, appended to, scanned with a filter and opened by
pyiceberg; an expression filter; captured FIX lines turned into Arrow rows;
then data types, digests and URLs.

Each part prints what it did in a line or two. A part whose peer package is
missing says so and the demo goes on."""
import contextlib
import tempfile
from pathlib import Path

import pyarrow as pa

import kestrum
import kestrum._native as native
from kestrum._native import IOBase


@contextlib.contextmanager
def part(title):
    print(f"\n== {title}")
    try:
        yield
    except ImportError as exc:
        print(f"   (left out: {exc.name} is not installed)")
    except Exception as exc:  # noqa: BLE001 - the demo goes on to the next part
        print(f"   (left out: {type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''})")


def show(label, value):
    print(f"   {label:<40} {value}")


TRADES = pa.table({
    "id": pa.array(range(1, 9), pa.int64()),
    "symbol": ["IBM", "AAPL", "MSFT", "IBM", "AAPL", "MSFT", "IBM", "AAPL"],
    "year": pa.array([2024, 2024, 2025, 2025, 2024, 2025, 2025, 2024], pa.int64()),
    "price": [181.5, 189.25, 415.0, 182.0, 190.5, 417.75, 180.25, 188.0],
})

print(f"kestrum {kestrum.__version__}: {TRADES.num_rows} trades, columns {', '.join(TRADES.column_names)}")

with tempfile.TemporaryDirectory() as tmp:
    folder = Path(tmp)

    with part("One table in three formats, read back by their own tools"):
        paths = {name: folder / f"trades.{name}" for name in ("parquet", "arrow", "avro")}
        for path in paths.values():
            IOBase(str(path)).overwrite_arrow_table(TRADES)
        for name, path in paths.items():
            show(f"wrote {path.name}", f"{path.stat().st_size:>6} bytes")
        for path in paths.values():
            back = IOBase(str(path)).read_arrow_reader().read_all()
            show(f"kestrum reads {path.name}", f"{back.num_rows} rows, equal: {back.equals(TRADES)}")

        import pyarrow.parquet as pq
        show("pyarrow.parquet reads trades.parquet", f"equal: {pq.read_table(paths['parquet']).equals(TRADES)}")
        ipc_file = pa.ipc.open_file(str(paths["arrow"])).read_all()
        show("pyarrow.ipc.open_file reads trades.arrow", f"equal: {ipc_file.equals(TRADES)}")
        with contextlib.suppress(ImportError):
            import polars as pl
            frame = pl.read_parquet(paths["parquet"])
            show("polars reads trades.parquet", f"{frame.shape[0]} rows, mean price {frame['price'].mean():.2f}")
        with contextlib.suppress(ImportError):
            import duckdb
            top = duckdb.sql(f"select symbol, count(*) n from '{paths['parquet']}' group by symbol order by n desc, "
                             "symbol limit 1").fetchall()[0]
            show("duckdb reads trades.parquet", f"most traded: {top[0]} ({top[1]} trades)")
        import fastavro
        with open(paths["avro"], "rb") as f:
            records = list(fastavro.reader(f))
        show("fastavro reads trades.avro", f"{len(records)} records, first {records[0]}")
        frame = IOBase(str(paths["parquet"])).read_polars_frame()
        show("kestrum hands polars a frame", f"{type(frame).__module__}.{type(frame).__name__} {frame.shape}")

    with part("A partitioned write, read by pyarrow.dataset"):
        import pyarrow.dataset as ds
        options = native.RecordOptions("application/vnd.apache.parquet")
        options.field = pa.schema([pa.field(f.name, f.type, metadata={"FIELD:partition": "true"} if f.name == "year"
                                            else None) for f in TRADES.schema])
        tree = folder / "by_year"
        IOBase(str(tree) + "/").overwrite_arrow_table(TRADES, options=options)
        for leaf in sorted(p.relative_to(folder) for p in tree.rglob("*.parquet")):
            show("leaf", leaf)
        dataset = ds.dataset(tree, format="parquet", partitioning="hive")
        count = dataset.count_rows(filter=ds.field("year") == 2025)
        show("pyarrow.dataset, year = 2025", f"{count} rows of {dataset.count_rows()}")

    with part("An Iceberg table: created, appended to, scanned with a filter"):
        warehouse = folder / "warehouse"
        warehouse.mkdir()
        table = native.Table.create(native.LocalFolder(str(warehouse)), TRADES.schema, ["symbol"])
        table.append(TRADES.slice(0, 5))
        table.append(TRADES.slice(5))
        show("snapshots after two appends", len(table.snapshots))
        show("scan, every row", f"{table.scan().read_all().num_rows} rows")
        ibm = table.scan_where({"symbol": "IBM"}).read_all()
        show("scan where symbol = IBM", f"ids {sorted(ibm.column('id').to_pylist())}")
        from pyiceberg.table import StaticTable
        theirs = StaticTable.from_metadata(table.metadata_location)
        seen = theirs.scan(row_filter="price > 400").to_arrow()
        show("pyiceberg opens it, price > 400", f"ids {sorted(seen.column('id').to_pylist())}")

    with part("An expression filter"):
        where = native.Filter("price > 185 and symbol <> 'MSFT'")
        kept = where.apply_arrow(TRADES)
        show(f"where {where}", f"ids {kept.column('id').to_pylist()}")
        read = IOBase(str(folder / "trades.parquet")).read_arrow_reader(where="year = 2024 and price < 189")
        show("read trades.parquet where year = 2024 and price < 189", f"ids {read.read_all().column('id').to_pylist()}")

    with part("Captured FIX lines into Arrow rows"):
        def tagged(name, tag, dtype="utf8"):
            f = native.Field(name, dtype)
            f.metadata["FIX:tag"] = str(tag)
            return f

        registry = native.FixRegistry.from_fields([
            tagged("BeginString", 8), tagged("MsgType", 35), tagged("SenderCompID", 49), tagged("TargetCompID", 56),
            tagged("MsgSeqNum", 34, "uint64"), tagged("ClOrdID", 11), tagged("Symbol", 55), tagged("Side", 54),
            tagged("OrderQty", 38, "decimal(18,4)"), tagged("Price", 44, "decimal(18,4)")])

        def order(seq, symbol, qty, price):
            body = f"35=D\x0149=BUY\x0156=SELL\x0134={seq}\x0111=ORD-{seq}\x0155={symbol}\x0154=1\x0138={qty}\x01" \
                   f"44={price}\x01"
            head = f"8=FIX.4.4\x019={len(body)}\x01"
            return head + body + f"10={sum((head + body).encode()) % 256:03d}\x01"

        capture = pa.table({"host": ["gw1", "gw2", "gw1"], "line": [1, 2, 3],
                            "body": [order(1, "IBM", 100, "181.5"), order(2, "AAPL", 50, "189.25"),
                                     order(3, "MSFT", 10, "415")]})
        rows = native.VovEzova(registry, threads=1).parse_text_arrow_reader(capture).read_all()
        show("Arrow rows", f"{rows.num_rows} rows, {rows.num_columns} columns")
        for row in rows.select(["host", "Symbol", "OrderQty", "Price"]).to_pylist():
            show("  row", "  ".join(f"{k}={v}" for k, v in row.items()))

with part("Data types, digests and URLs"):
    dtype = native.DataType.from_str("struct(id: int64 not null, name: utf8, price: decimal128(18, 4))")
    show("data type", dtype)
    show("as pyarrow", dtype.into_arrow())
    show("XXH3 of b'kestrum'", native.xxh3(b"kestrum"))
    url = native.Url("s3://bucket/data/year=2026/part-0.parquet")
    show("url file name / parent", f"{url.name} / {url.parent}")
    show("secrets stay hidden", repr(native.Url("https://user:secret@example.com/x?token=abc")))
