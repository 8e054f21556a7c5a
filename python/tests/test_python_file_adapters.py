"""The byte reader and writer over plain Python file objects, from native
code: in-memory files, raw and buffered files of the io module, and objects
that offer nothing but `read` or `write`, each read or written in pieces
smaller and larger than its own buffering."""
import io
import os

import pytest

import _kestrum_testing as hooks

CONTENT = os.urandom(70000) + b"tail"


class OnlyRead:
    def __init__(self, data):
        self.source = io.BytesIO(data)

    def read(self, n=-1):
        return self.source.read(n)


class OnlyWrite:
    def __init__(self):
        self.parts = []

    def write(self, data):
        self.parts.append(bytes(data))
        return len(data)

    def value(self):
        return b"".join(self.parts)


class ShortWrites(io.RawIOBase):
    """A raw file that takes at most 1000 bytes per call, as pipes and
    sockets may."""

    def __init__(self):
        self.taken = bytearray()

    def writable(self):
        return True

    def write(self, data):
        piece = bytes(data[:1000])
        self.taken += piece
        return len(piece)


def readers(tmp_path):
    path = tmp_path / "source.bin"
    path.write_bytes(CONTENT)
    return {
        "BytesIO": lambda: io.BytesIO(CONTENT),
        "raw FileIO": lambda: io.FileIO(path, "rb"),
        "BufferedReader": lambda: open(path, "rb"),
        "BufferedReader, tiny buffer": lambda: open(path, "rb", buffering=7),
        "only read": lambda: OnlyRead(CONTENT),
    }


@pytest.mark.parametrize("piece", [1, 4093, 65536, 1 << 20])
def test_every_reader_kind_hands_out_the_whole_content(tmp_path, piece):
    for name, make in readers(tmp_path).items():
        if piece == 1 and name != "only read":
            continue  # one byte at a time is covered once; the rest is slow
        source = make()
        try:
            assert hooks.pyfs_file_read(source, piece) == CONTENT, name
        finally:
            if hasattr(source, "close"):
                source.close()


def chunks():
    return [CONTENT[i:i + 5000] for i in range(0, len(CONTENT), 5000)]


@pytest.mark.parametrize(
    "make, written",
    [
        (lambda p: io.BytesIO(), lambda f, p: f.getvalue()),
        (lambda p: io.FileIO(p, "wb"), lambda f, p: (f.close(), p.read_bytes())[1]),
        (lambda p: open(p, "wb"), lambda f, p: (f.close(), p.read_bytes())[1]),
        (lambda p: open(p, "wb", buffering=3), lambda f, p: (f.close(), p.read_bytes())[1]),
        (lambda p: OnlyWrite(), lambda f, p: f.value()),
    ],
    ids=["BytesIO", "raw FileIO", "BufferedWriter", "BufferedWriter, tiny buffer", "only write"],
)
def test_every_writer_kind_receives_every_byte_once(tmp_path, make, written):
    target = tmp_path / "target.bin"
    sink = make(target)
    counts = hooks.pyfs_file_write(sink, chunks())
    assert sum(counts) == len(CONTENT)
    assert written(sink, target) == CONTENT


def test_a_raw_file_that_takes_part_of_a_write_reports_what_it_took():
    sink = ShortWrites()
    counts = hooks.pyfs_file_write(sink, [b"x" * 2500])
    assert counts == [1000] and bytes(sink.taken) == b"x" * 1000
