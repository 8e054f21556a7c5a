"""IOBase.read_text_lines: the typed lines of a plain-text resource, equal to
Python's own decoding and splitting on local files, buffers, coded files and
foreign filesystems; the options it takes and refuses; provenance and
modification times; logical records framed by a row header; and an iterator
that owns its source, stays on its thread and ends for good after a
failure."""
import gzip
import os
import threading

import pyarrow.fs as pafs
import pytest

import kestrum._native as native
from kestrum._native import IOBase, TextOptions

TEXT = "first line\ncaf\u00e9 au lait\n  padded  \r\nlast"


def expected_lines(text):
    # Lines that hold nothing are no records.
    return [line for line in text.splitlines() if line]


def local(tmp_path, data, name="data.txt"):
    (tmp_path / name).write_bytes(data)
    return IOBase(str(tmp_path / name))


KINDS = {
    "local": lambda d, data: local(d, data),
    "buffer": lambda d, data: IOBase.from_bytes(data),
    "gzip": lambda d, data: local(d, gzip.compress(data), "data.txt.gz"),
    "pyarrow local": lambda d, data: (d.joinpath("data.txt").write_bytes(data),
                                      IOBase.from_fs(pafs.LocalFileSystem(), str(d / "data.txt")))[1],
    "zip member": lambda d, data: zip_member(d, data),
}


def zip_member(folder, data):
    import zipfile

    with zipfile.ZipFile(folder / "a.zip", "w") as archive:
        archive.writestr("inner/data.txt", data)
    return IOBase(f"{(folder / 'a.zip').as_uri()}#inner/data.txt")


@pytest.mark.parametrize("kind", list(KINDS))
def test_lines_equal_pythons_own_splitting(tmp_path, kind):
    handle = KINDS[kind](tmp_path, TEXT.encode())
    options = {"options": TextOptions()} if kind == "buffer" else {}
    lines = handle.read_text_lines(**options)
    assert isinstance(lines, native.TextLines) and iter(lines) is lines
    got = list(lines)
    assert all(isinstance(line, native.TextLine) for line in got)
    assert [line.body for line in got] == [str(line) for line in got] == expected_lines(TEXT)
    assert [line.index for line in got] == [0, 1, 2, 3]
    assert [line.decoded_byte_size for line in got] == [0, 0, 0, 0]


def test_a_declared_charset_is_decoded(tmp_path):
    handle = IOBase.from_bytes(TEXT.encode("utf-16-le"))
    handle.media_type = "text/plain;charset=utf-16le"
    assert [line.body for line in handle.read_text_lines()] == expected_lines(TEXT)


def test_bytes_that_are_not_utf8_are_decoded_and_counted(tmp_path):
    handle = local(tmp_path, b"ok\ncaf\xe9\n")
    got = list(handle.read_text_lines())
    assert [line.body for line in got] == ["ok", "caf\u00e9"]
    assert [line.decoded_byte_size for line in got] == [0, 1]


def test_provenance_and_modification_times(tmp_path):
    handle = local(tmp_path, TEXT.encode())
    first = next(handle.read_text_lines(parse_mtime=True))
    assert isinstance(first.sourceurl, native.Url)
    assert str(first.sourceuri) == str(first.sourceurl) == (tmp_path / "data.txt").as_uri()
    assert first.mtime == os.stat(tmp_path / "data.txt").st_mtime_ns
    assert first.crosscode == (tmp_path / "data.txt").as_uri()
    # Without parse_mtime the handle is not asked and a line has no instant.
    assert {line.mtime for line in handle.read_text_lines(parse_mtime=False)} == {None}
    assert repr(first) == "TextLine(index=0, body=first line)"


def test_options_that_are_not_plain_text_are_refused(tmp_path):
    handle = local(tmp_path, TEXT.encode(), "data.parquet")
    with pytest.raises(ValueError, match="^read_text_lines expects plain-text record options$"):
        handle.read_text_lines()
    # The same bytes read as text when the options say so.
    assert [line.body for line in handle.read_text_lines(options=TextOptions())] == expected_lines(TEXT)
    # Options are settled before the consumed check.
    handle.into_media()
    with pytest.raises(ValueError, match="^read_text_lines expects plain-text record options$"):
        handle.read_text_lines(options="application/vnd.apache.parquet")
    with pytest.raises(ValueError, match="this handle was consumed by a conversion"):
        handle.read_text_lines(options=TextOptions())
    with pytest.raises(AttributeError, match="no_such_setting"):
        local(tmp_path, b"x").read_text_lines(no_such_setting=1)


def test_row_bounds_and_selections_do_not_reduce_the_lines(tmp_path):
    handle = local(tmp_path, TEXT.encode())
    assert len(list(handle.read_text_lines(max_row_size=1, batch_row_size=1))) == 4


def test_framing_needs_a_row_header_and_frames_logical_records(tmp_path):
    handle = local(tmp_path, b"2024-01-02T03:04:05Z one\n continued\n2024-01-02T03:04:06Z two\n")
    with pytest.raises(ValueError, match=r"invalid record value at \$.rowheader: logical-record framing requires a "
                                         "rowheader expression"):
        handle.read_text_lines(framing=True)
    header = r"^(?P<mtime>\S+Z) "
    got = list(handle.read_text_lines(framing=True, rowheader=header))
    assert [(line.index, line.body) for line in got] == [
        (0, "2024-01-02T03:04:05Z one\n continued"), (2, "2024-01-02T03:04:06Z two")]
    assert [line.captures for line in got] == [("2024-01-02T03:04:05Z",), ("2024-01-02T03:04:06Z",)]
    # The captured instant wins over the handle's modification time.
    assert [line.mtime for line in got] == [1704164645000000000, 1704164646000000000]
    assert got[0].currunix == got[0].mtime
    assert got[0].curruuid != got[1].curruuid and got[0].crossuuid == got[1].crossuuid


def test_the_iterator_owns_its_source_and_leaves_the_handle_free(tmp_path):
    handle = local(tmp_path, TEXT.encode())
    lines = handle.read_text_lines()
    assert next(lines).body == "first line"
    # The handle object takes other calls, and even writes, while lines are read.
    assert handle.read_bytes() == TEXT.encode()
    handle.write_bytes(b"replaced\n")
    assert [line.body for line in lines] == expected_lines(TEXT)[1:]


def test_a_buffer_is_copied_when_the_iterator_is_made(tmp_path):
    handle = IOBase.from_bytes(TEXT.encode())
    lines = handle.read_text_lines(options=TextOptions())
    handle.write_bytes(b"other\n")
    assert [line.body for line in lines] == expected_lines(TEXT)


def test_a_text_lines_iterator_stays_on_its_thread(tmp_path):
    lines = local(tmp_path, TEXT.encode()).read_text_lines()
    failures = []

    def pull():
        try:
            next(lines)
        except BaseException as failure:  # the runtime's panic derives from BaseException
            failures.append(failure)

    worker = threading.Thread(target=pull)
    worker.start()
    worker.join()
    assert failures and "TextLines is unsendable" in str(failures[0])
    assert next(lines).index == 0


def test_a_failed_read_ends_the_iterator(tmp_path):
    handle = local(tmp_path, b"stray\n#1 a\n#2 b\n")
    lines = handle.read_text_lines(rowheader=r"^#\d", framing=True, leading_fragment="error")
    with pytest.raises(ValueError, match="expected the leading physical line to match rowheader"):
        next(lines)
    with pytest.raises(StopIteration):
        next(lines)
    # A coded file cut short is refused.
    stored = gzip.compress("".join(f"{os.urandom(16).hex()}\n" for _ in range(5000)).encode())
    (tmp_path / "cut.txt.gz").write_bytes(stored[: len(stored) // 2])
    with pytest.raises(ValueError, match="the gzip stream ends early"):
        list(IOBase(str(tmp_path / "cut.txt.gz")).read_text_lines())


def test_a_missing_file_is_not_an_empty_one(tmp_path):
    with pytest.raises(FileNotFoundError):
        IOBase(str(tmp_path / "missing.txt")).read_text_lines()
    assert list(local(tmp_path, b"").read_text_lines()) == []
