"""Local Arrow IPC files and streams read through their own map: the columns
a read hands out are the file's bytes, not a copy, and they keep the content
the read saw whatever happens to the file afterwards (a write published by
rename, a clear or cut in this process, a write in place through a second
link), never touching a page past the end of the file."""
import gc
import os

import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from kestrum._native import IOBase

TABLE = pa.table({
    "id": pa.array(range(200_000), pa.int64()),
    "name": pa.array([f"n{i % 97}" for i in range(200_000)]),
    "tag": pa.array(["a", "b"] * 100_000).dictionary_encode(),
})
OTHER = pa.table({"id": pa.array([7], pa.int64()), "name": ["x"], "tag": pa.array(["z"]).dictionary_encode()})


def write(path, table, file_format):
    make = ipc.new_file if file_format else ipc.new_stream
    with make(str(path), table.schema) as writer:
        for batch in table.to_batches(max_chunksize=65_536):
            writer.write_batch(batch)


def mapped_ranges(path):
    """The address ranges of this process mapped from `path`."""
    wanted = os.stat(path)
    ranges = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) < 6:
                continue
            inode = int(fields[4])
            if inode != wanted.st_ino:
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            ranges.append((start, end))
    return ranges


def inside(address, ranges):
    return any(start <= address < end for start, end in ranges)


@pytest.mark.parametrize("suffix, file_format", [(".arrow", True), (".arrows", False)], ids=["file", "stream"])
def test_a_local_read_hands_out_the_files_own_bytes(tmp_path, suffix, file_format):
    path = tmp_path / f"t{suffix}"
    write(path, TABLE, file_format)
    read = IOBase(str(path)).read_arrow_reader().read_all()
    assert read.equals(TABLE)
    ranges = mapped_ranges(path)
    for column in ("id", "name"):
        for chunk in read.column(column).chunks:
            assert inside(chunk.buffers()[1].address, ranges)
    # The map lives as long as the columns do.
    del read, column, chunk
    gc.collect()
    assert mapped_ranges(path) == []


def rewrite_by_rename(path, other_link):
    IOBase(str(path)).overwrite_arrow_table(OTHER)


def clear_here(path, other_link):
    IOBase(str(path)).clear()


def write_in_place_through_a_link(path, other_link):
    os.link(path, other_link)
    handle = IOBase(str(other_link))
    handle.pwrite(0, b"\0" * 4096)
    handle.truncate(64)
    handle.close()


@pytest.mark.parametrize("change", [rewrite_by_rename, clear_here, write_in_place_through_a_link],
                         ids=["rewritten by rename", "cleared in this process", "written in place through a link"])
@pytest.mark.parametrize("suffix, file_format", [(".arrow", True), (".arrows", False)], ids=["file", "stream"])
def test_what_a_read_handed_out_keeps_its_content(tmp_path, suffix, file_format, change):
    path = tmp_path / f"t{suffix}"
    write(path, TABLE, file_format)
    read = IOBase(str(path)).read_arrow_reader().read_all()
    change(path, tmp_path / f"link{suffix}")
    assert read.equals(TABLE)
    assert read.column("name").to_pylist()[-3:] == TABLE.column("name").to_pylist()[-3:]


@pytest.mark.parametrize("suffix, file_format", [(".arrow", True), (".arrows", False)], ids=["file", "stream"])
def test_a_stream_read_reads_on_from_the_file_it_opened(tmp_path, suffix, file_format):
    path = tmp_path / f"t{suffix}"
    write(path, TABLE, file_format)
    reader = IOBase(str(path)).read_arrow_reader()
    first = reader.read_next_batch()
    IOBase(str(path)).clear()
    rest = reader.read_all()
    assert pa.Table.from_batches([first, *rest.to_batches()]).equals(TABLE)
