"""What kestrum does so far: the module and its constants, data types spelled
as text, exchanged with pyarrow and carried as JSON documents, and refusals
raised as the Python exception of their kind."""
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
