"""kestrum: Arrow data across Parquet, IPC, Avro, text and documents, object
stores, Iceberg tables, hashing, FIX messages and a column expression language."""

from kestrum import _native
from kestrum._native import __version__

__all__ = ["__version__"]
