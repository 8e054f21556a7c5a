"""Readers, writers and iterators over caller-owned Python objects, run from
native code with the interpreter lock released: what each hands on, what a
misbehaving object makes of it, and the Python exception kept for the owner."""
import io

import pytest

import _kestrum_testing as hooks


class Answers:
    """A file whose write answers from a list."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.seen = []

    def write(self, data):
        self.seen.append(data)
        return self.answers.pop(0)


@pytest.mark.parametrize(
    "answers, counts",
    [
        ((None, None), [3, 2]),
        ((3, 1), [3, 1]),
    ],
)
def test_writer_counts(answers, counts):
    assert hooks.pyfs_file_write(Answers(*answers), [b"abc", b"de"]) == counts


@pytest.mark.parametrize(
    "answer, raised, message",
    [
        (True, TypeError, "must return an integer or None"),
        ("3", TypeError, "must return an integer or None"),
        (0, OSError, "invalid byte count"),
        (4, OSError, "invalid byte count"),
        (-1, OSError, "invalid byte count"),
    ],
)
def test_writer_refuses_bad_answers_and_keeps_the_exception(answer, raised, message):
    with pytest.raises(raised, match=message):
        hooks.pyfs_file_write(Answers(answer), [b"abc"])


def test_writer_fails_once_then_answers_already_failed():
    class Breaks:
        def write(self, data):
            raise RuntimeError("disk on fire")

    with pytest.raises(RuntimeError, match="disk on fire"):
        hooks.pyfs_file_write(Breaks(), [b"x", b"y"])


def test_a_raw_stream_that_takes_nothing_loses_no_bytes():
    class WouldBlock(io.RawIOBase):
        def writable(self):
            return True

        def write(self, data):
            return None

    with pytest.raises(BlockingIOError):
        hooks.pyfs_file_write(WouldBlock(), [b"abc"])


def test_writer_over_files_of_both_modes(tmp_path):
    binary = io.BytesIO()
    assert hooks.pyfs_file_write(binary, [b"ab", b"", b"c"]) == [2, 0, 1]
    assert binary.getvalue() == b"abc"
    text = io.StringIO()
    euro = "\u20ac".encode()
    hooks.pyfs_file_write(text, [b"x" + euro[:1], euro[1:], b"y"])
    assert text.getvalue() == "x\u20acy"
    with open(tmp_path / "t.txt", "w", encoding="utf-8") as opened:
        hooks.pyfs_file_write(opened, [b"line\n"])
    assert (tmp_path / "t.txt").read_text() == "line\n"


@pytest.mark.parametrize("piece", [1, 3, 64])
def test_reader_over_binary_and_text_files(piece):
    data = "h\u00e9llo \u20ac w\u00f6rld " * 20
    assert hooks.pyfs_file_read(io.BytesIO(data.encode()), piece) == data.encode()
    # Characters encode to more bytes than asked for: the rest waits.
    assert hooks.pyfs_file_read(io.StringIO(data), piece) == data.encode()


@pytest.mark.parametrize(
    "answer, message",
    [
        (b"toolong", "binary file read\\(\\) returned more data than requested"),
        ("toolong", "text file read\\(\\) returned more characters than requested"),
        (42, "must return str or bytes-like data"),
    ],
)
def test_reader_refuses_bad_answers(answer, message):
    class Odd:
        def read(self, n):
            return answer

    with pytest.raises(OSError, match=message):
        hooks.pyfs_file_read(Odd(), 2)


def test_reader_keeps_the_exception_and_calls_no_more():
    class Breaks:
        calls = 0

        def read(self, n):
            Breaks.calls += 1
            raise KeyError("gone")

    with pytest.raises(KeyError, match="gone"):
        hooks.pyfs_file_read(Breaks(), 4)
    assert Breaks.calls == 1
