"""What kestrum does so far: the module and its constants, data types spelled
as text, exchanged with pyarrow and carried as JSON documents, refusals raised
as the Python exception of their kind, fields and schemas across pyarrow,
hashing of bytes and columns, locations, Python values as scalars, columns
taken from pyarrow and cast, and storage handles over local files."""
import pyarrow as pa

import kestrum
import kestrum._native as native
from kestrum._native import DataType

print(f"kestrum {kestrum.__version__}")
for name in native.__all__:
    value = getattr(native, name)
    if isinstance(value, (str, int)) and not isinstance(value, bool):
        print(f"  {name:<32} {value!r}")

dtype = DataType.from_str("struct(id: int64 not null, name: utf8, tags: list<ascii>, price: decimal128(18, 4))")
print("\ndata type:", dtype)
arrow_type = dtype.into_arrow()
print("as pyarrow:", arrow_type)
print("back from pyarrow equal:", DataType.from_arrow(arrow_type) == dtype)
print("as JSON:", dtype.into_json()[:96], "...")
print("from JSON equal:", DataType.from_json(dtype.into_json()) == dtype)
print("differences against a changed type:")
for line in DataType.from_str("struct(id: int64 not null, name: large_utf8)").show_diffs(dtype):
    print("  ", line)

for bad in ["decimal128(40, 2)", "struct(a: int8, a: utf8)", "timestamp(fortnight)"]:
    try:
        DataType.from_str(bad)
    except ValueError as exc:
        print(f"refused {bad!r} -> {type(exc).__name__}: {exc}")

# Fields and schemas cross pyarrow with their metadata.
schema = pa.schema([pa.field("id", pa.int64(), nullable=False), pa.field("name", pa.utf8())],
                   metadata={"source": "demo"})
root = native.Field.from_arrow_schema(schema)
print("\nroot field from a pyarrow schema:", root)
print("back to pyarrow equal:", root.into_arrow_schema().equals(schema, check_metadata=True))

# Hashing: one digest per cell of a pyarrow column, and the one-shot functions.
names = pa.array(["ada", None, "grace"])
print("\nXXH3 of b'kestrum':", native.xxh3(b"kestrum"))
digests = native.xxhash_column_digests(names, native.Field("name", "utf8"))
print("cell digests of", names.to_pylist(), "->", digests)

# Locations: URLs read, edited and shown without their secrets.
url = native.Url("s3://bucket/data/year=2026/part-0.parquet")
print("\nurl:", url, "| file name:", url.name, "| parent:", url.parent)
print("repr hides credentials:", repr(native.Url("https://user:secret@example.com/x?token=abc")))
value = native.Scalar.from_({"id": 1, "tags": ["a", "b"]})
print("scalar from a Python value:", value, "-> back:", value.as_py())

# Columns: pyarrow arrays become Serie columns without a copy, and casts
# follow the system's rules (safe: a value that does not fit becomes null).
column = native.Serie.from_arrow_array(pa.array([1, 300, None]), native.Field("n", "int64"))
print("\nserie:", column.as_py())
narrowed = column.cast(native.Field("n", "int8"))
print("cast to int8 (safe):", narrowed.as_py(), "| back in pyarrow:", narrowed.into_arrow_array().type)

# Storage: a local file written whole, read back, digested and listed; the
# same bytes through gzip, readable by Python's own gzip module.
import gzip
import tempfile

with tempfile.TemporaryDirectory() as folder:
    handle = native.IOBase(f"{folder}/hello.txt")
    handle.write_bytes(b"hello, kestrum\n" * 3)
    print("\nread back:", handle.read_bytes()[:15], "| size", len(handle))
    print("xxh3 digest of the file:", handle.read_digest("xxh3-64"))
    print("folder lists:", [str(child).rsplit("/", 1)[-1] for child in native.IOBase(folder)])
    packed = native.gzip_dumps(b"hello, kestrum\n" * 3)
    print("gzip_dumps opens in Python's gzip:", gzip.decompress(packed) == handle.read_bytes())
