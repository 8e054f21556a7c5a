"""Text read through read_text_lines against a small Python `re` splitter
over the same bytes: terminators, byte-order marks, UTF-16 both orders,
windows-1252, leading fragments, content codings; and the windows-1252
fallback for bytes that are not UTF-8, equal to Python's cp1252 except on
the five bytes that page leaves unassigned."""
import gzip
import re

import pytest
import zstandard

from kestrum._native import IOBase, TextOptions

HEADER = r"^(?P<ts>\d\d:\d\d) (?P<level>[A-Z]+) "


def split_records(text, header, leading):
    """(index, body) of every logical record: a header line opens one, the
    lines after it join it with a line feed."""
    lines = re.split(r"\r\n|\r|\n", text)
    if lines and lines[-1] == "":
        lines.pop()
    records, current = [], None
    for i, line in enumerate(lines):
        if re.search(header, line):
            if current:
                records.append(current)
            current = (i, line)
        elif current:
            current = (current[0], current[1] + "\n" + line)
        elif leading == "keep":
            current = (i, line)
    if current:
        records.append(current)
    return records


def framed(leading):
    options = TextOptions()
    options.rowheader = HEADER
    options.framing = True
    options.leading_fragment = leading
    return options


def handle_of(data, media):
    handle = IOBase.from_bytes(data)
    handle.media_type = media
    return handle


TEXT = "lead one\nlead two\n10:00 INFO first\n  detail\r\n\r10:01 WARN second\rtail\n10:02 INFO third"
CASES = [
    ("text/plain", TEXT.encode()),
    ("text/plain", b"\xef\xbb\xbf" + TEXT.encode()),
    ("text/plain; charset=utf-16le", b"\xff\xfe" + TEXT.encode("utf-16-le")),
    ("text/plain; charset=utf-16le", TEXT.encode("utf-16-le")),
    ("text/plain; charset=utf-16be", b"\xfe\xff" + TEXT.encode("utf-16-be")),
    ("text/plain; charset=windows-1252", TEXT.replace("detail", "d\u00e9tail \u20ac").encode("cp1252")),
    ("t.txt.gz", gzip.compress(TEXT.encode())),
    ("t.txt.zst", zstandard.ZstdCompressor().compress(TEXT.encode())),
]


@pytest.mark.parametrize("media, data", CASES)
@pytest.mark.parametrize("leading", ["keep", "drop"])
def test_records_equal_the_python_splitter(tmp_path, media, data, leading):
    if media.startswith("t.txt"):
        # Coded content is named by its file.
        (tmp_path / media).write_bytes(data)
        handle = IOBase(str(tmp_path / media))
        text = TEXT
    else:
        handle = handle_of(data, media)
    if media.startswith("t.txt"):
        pass
    elif "windows-1252" in media:
        text = data.decode("cp1252")
    elif "utf-16" in media:
        text = data.decode("utf-16" if data[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-16-le")
    else:
        # A UTF-8 mark passes as the text it is.
        text = data.decode("utf-8")
    lines = handle.read_text_lines(options=framed(leading))
    got = [(line.index, line.body) for line in lines]
    assert got == split_records(text, HEADER, leading)


def test_physical_lines_equal_splitlines():
    data = b"a\r\nb\rc\n\nd"
    lines = [line.body for line in handle_of(data, "text/plain").read_text_lines()]
    assert lines == [line for line in data.decode().splitlines() if line]


def test_undecodable_bytes_fall_back_to_windows_1252():
    every = bytes(range(0x80, 0x100))
    line = next(iter(handle_of(b"x" + every + b"\n", "text/plain").read_text_lines()))
    assert line.decoded_byte_size == len(every)
    unassigned = {0x81, 0x8D, 0x8F, 0x90, 0x9D}
    expected = "x" + "".join(chr(b) if b in unassigned else bytes([b]).decode("cp1252") for b in every)
    assert line.body == expected
    valid = next(iter(handle_of("caf\u00e9\n".encode(), "text/plain").read_text_lines()))
    assert valid.body == "caf\u00e9" and valid.decoded_byte_size == 0


def test_retained_limit_keeps_the_head_and_counts_the_rest():
    options = framed("drop")
    options.max_record_byte_size = 4
    data = b"10:00 INFO first\nmore\n10:01 INFO x\n"
    lines = list(handle_of(data, "text/plain").read_text_lines(options=options))
    assert [line.index for line in lines] == [0, 2]
    assert all(line.dropped_byte_size is not None for line in lines[:1])
