"""Parquet C++ as linked into kestrum and pyarrow must agree on the ABI: a
file written by the former reads back exactly in the latter."""
import os
import pathlib
import subprocess

import pyarrow.parquet as pq
import pytest

BUILD = pathlib.Path(os.environ.get("KESTRUM_BUILD_DIR", "build"))


def test_parquet_written_natively_reads_in_pyarrow(tmp_path):
    tool = BUILD / "core" / "kestrum_parquet_check"
    if not tool.exists():
        pytest.skip("the native check tool is built only with the tests")
    path = tmp_path / "check.parquet"
    subprocess.run([str(tool), str(path)], check=True)
    table = pq.read_table(path)
    assert table.num_rows == 1000
    assert table.schema.field("id").nullable is False
    assert table.column("name")[999].as_py() == "row-999"
    prices = table.column("price")
    assert prices.null_count == 143
    assert prices[1].as_py() == 0.25
    assert pq.ParquetFile(path).metadata.num_row_groups == 4
